// TV discovery and the device list: Bonjour browsing, the network search without Bonjour,
// TVs added by address, and their merge into the one sorted list the views show.

#include <QCollator>
#include <QString>
#include <algorithm>
#include <charconv>
#include <climits>
#include <set>

#include "App/AppModel.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/SystemInfo.h"

namespace mira {

namespace {

// Keeps two device lists and builds the visible one from them: each Bonjour report replaces
// bonjourDevices_ whole, while the network search and the addresses that answer a probe go into
// extraDevices_. Searches and probes block on background queues, then hand their results to the
// main queue, where the model is changed if it still exists. Each such change ends in
// mergeDevices, which also repairs the selection. startBrowsing sets all of this going; AirPlay
// names take a separate path and do not enter the merged list.
constexpr const char* castServiceType = "_googlecast._tcp";
constexpr const char* airPlayServiceType = "_airplay._tcp";
constexpr uint16_t castPort = 8009;
constexpr double probeTimeout = 3.0;

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    // Blank text gives an empty string, which the callers take as no address. Once a first
    // character is found, the search for the last one cannot fail.
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A decimal capability number with bit 0 clear marks a device without video: it is left out.
// Text that is not such a number keeps the device.
bool lacksVideo(const std::string& ca) {
    std::string_view digits = ca;
    // from_chars accepts a minus but no plus, so one plus is removed by hand. The next check then
    // refuses "+-5", which would otherwise pass as -5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && ca.front() == '+')) return false;
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be a number that fits 64 bits. "4101" is odd and keeps the device,
    // "4100" is even and drops it, and "12a" or an overflowing number keeps it.
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    return (value & 1) == 0;
}

std::optional<CastDevice> deviceFromResult(const BrowseResult& result) {
    CastDevice d;
    if (result.endpoint.isService()) {
        // The service name serves as the id, and the Cast id is derived from it below; a "fn"
        // record replaces only the displayed name.
        d.id = result.endpoint.name;
        d.name = result.endpoint.name;
    } else {
        d.id = result.endpoint.description();
        d.name = "Cast device";
    }
    if (result.txt) {
        const TXTRecord& txt = *result.txt;
        if (auto fn = txt.find("fn"); fn != txt.end()) d.name = fn->second;
        if (auto md = txt.find("md"); md != txt.end()) d.model = md->second;
        if (auto ca = txt.find("ca"); ca != txt.end() && lacksVideo(ca->second)) return std::nullopt;
    }
    d.castID = CastAddressFinder::castID(d.id);
    d.endpoint = result.endpoint;
    return d;
}

// A TV found by address; a TV that reports no id has none (so two such TVs stay apart).
CastDevice addressDevice(const std::string& address, const std::string& name, const std::string& castID) {
    CastDevice d;
    // The id follows from the address alone, so a later answer from the same address can be
    // matched to the earlier entry.
    d.id = "ip:" + address;
    d.name = name;
    d.endpoint = Endpoint::hostPort(address, castPort);
    if (!castID.empty()) d.castID = castID;
    return d;
}

}  // namespace

void AppModel::startBrowsing() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The model is touched only inside the block on the main queue, whichever queue the browser
    // calls this on. The weak reference keeps the browser, which the model holds, from keeping the
    // model alive.
    ServiceBrowser::Handler onChange = [weak](const std::vector<BrowseResult>& results) {
        std::vector<CastDevice> found;
        for (const auto& r : results)
            if (auto d = deviceFromResult(r)) found.push_back(std::move(*d));
        Queue::main()->async([weak, found = std::move(found)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // Replacing the whole list lets a TV that Bonjour no longer reports disappear, while
            // extraDevices_ stays as it is.
            self->bonjourDevices_ = std::move(found);
            self->mergeDevices();
        });
    };
    // Only one branch of the conditional runs, so the handler is moved once.
    browser_ = platform_.browse ? platform_.browse(castServiceType, true, std::move(onChange))
                                : ServiceBrowser::start(castServiceType, true, Queue::main(), std::move(onChange));
    loadManualDevices();
    // One search runs after four seconds whatever Bonjour has found; the timer below repeats it
    // only under its conditions.
    Queue::main()->asyncAfter(4.0, [weak] {
        if (auto self = weak.lock()) self->networkSearch();
    });
    // Searching disturbs a running cast and is needless once Bonjour works.
    discoveryTimer_ = Timer::repeating(Queue::main(), 20.0, [weak] {
        auto self = weak.lock();
        if (self && self->bonjourDevices_.empty() && self->phase() == Phase::idle) self->networkSearch();
    });
}

void AppModel::startAirPlayBrowsing() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    ServiceBrowser::Handler onChange = [weak, own = SystemInfo::hostName()](const std::vector<BrowseResult>& results) {
        std::set<std::string> names;  // distinct, in character-code order
        // The computer's own name is left out, so it is not offered as a receiver.
        for (const auto& r : results)
            if (r.endpoint.isService() && r.endpoint.name != own) names.insert(r.endpoint.name);
        Queue::main()->async([weak, list = std::vector<std::string>(names.begin(), names.end())]() mutable {
            if (auto self = weak.lock()) self->setAirPlayDevices(std::move(list));
        });
    };
    airPlayBrowser_ = platform_.browse
                          ? platform_.browse(airPlayServiceType, false, std::move(onChange))
                          : ServiceBrowser::start(airPlayServiceType, false, Queue::main(), std::move(onChange));
}

// Bonjour entries win. An extra TV is dropped when its Cast id is among the Bonjour ones, or when
// its id is already in the list; one without a Cast id can be dropped only by the second test.
// Must run on the main queue.
void AppModel::mergeDevices() {
    if (demoMedia_) return;
    std::set<std::string> bonjourIDs;
    for (const auto& d : bonjourDevices_)
        if (d.castID) bonjourIDs.insert(*d.castID);
    std::vector<CastDevice> list = bonjourDevices_;
    for (const auto& extra : extraDevices_) {
        if (extra.castID && bonjourIDs.count(*extra.castID)) continue;
        if (std::any_of(list.begin(), list.end(), [&](const CastDevice& d) { return d.id == extra.id; })) continue;
        list.push_back(extra);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Being stable, the sort keeps TVs with equal names in merge order, Bonjour entries first, so
    // they do not change places between merges.
    std::stable_sort(list.begin(), list.end(), [&](const CastDevice& a, const CastDevice& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    setDevices(std::move(list));
    bool listed = selectedDevice() && std::any_of(devices().begin(), devices().end(),
                                                 [&](const CastDevice& d) { return d.id == *selectedDevice(); });
    // A selection that is still listed is kept. Otherwise the first TV in sorted order is
    // selected, or none when the list is empty.
    if (!listed) setSelectedDevice(devices().empty() ? std::nullopt : std::optional(devices().front().id));
    startPendingCastIfReady();
}

// Stored addresses are probed again, not listed directly, so a TV that is off does not appear.
// These probes are not interactive and fail silently.
void AppModel::loadManualDevices() {
    auto stored = defaults_.value(SettingsKey::manualTVs);
    if (!stored || !stored->is_array()) return;
    for (const auto& entry : *stored) {
        if (!entry.is_string()) continue;
        std::string address = trimmed(entry.get<std::string>());
        if (!address.empty()) probeAddress(address, false);
    }
}

void AppModel::networkSearch() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The search function is copied here on the main queue, so the background block does not need
    // the model while it runs.
    auto discover = platform_.discoverTVs ? platform_.discoverTVs : [] { return CastAddressFinder::discover(); };
    Queue::global(Priority::utility)->async([weak, discover] {
        auto found = discover();
        Queue::main()->async([weak, found = std::move(found)] {
            auto self = weak.lock();
            // An empty search changes nothing, and a TV missing from a later search is not removed
            // from extraDevices_.
            if (!self || found.empty()) return;
            auto& extra = self->extraDevices_;
            for (const auto& tv : found) {
                CastDevice d = addressDevice(tv.ip, tv.name, tv.castID);
                // A TV already known by its Cast id keeps its first address.
                if (d.castID && std::any_of(extra.begin(), extra.end(),
                                            [&](const CastDevice& e) { return e.castID == d.castID; }))
                    continue;
                // One entry per address (every search finds the same TVs again): the latest answer.
                auto same = std::find_if(extra.begin(), extra.end(), [&](const CastDevice& e) { return e.id == d.id; });
                if (same != extra.end())
                    *same = std::move(d);
                else
                    extra.push_back(std::move(d));
            }
            self->mergeDevices();
        });
    });
}

void AppModel::addDevice(const std::string& ip, bool interactive) {
    std::string address = trimmed(ip);
    if (!address.empty()) probeAddress(address, interactive);
}

// The query may wait up to probeTimeout, so it runs in the background. Several probes can be under
// way at once and finish in any order.
void AppModel::probeAddress(const std::string& address, bool interactive) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    Queue::global(Priority::userInitiated)->async([weak, address, interactive] {
        auto answer = CastAddressFinder::info(address, probeTimeout);
        Queue::main()->async([weak, address, interactive, answer] {
            if (auto self = weak.lock()) self->addressProbed(address, interactive, answer);
        });
    });
}

void AppModel::addressProbed(const std::string& address, bool interactive,
                             const std::optional<CastAddressFinder::Info>& answer) {
    // An address that gives no answer is not stored, so the saved list gains only addresses that
    // have answered at least once.
    if (!answer) {
        if (interactive)
            setLastError("No Chromecast-enabled TV answered at " + address + ". Check the address and that the TV is on.");
        return;
    }
    CastDevice d = addressDevice(address, answer->name, answer->castID);
    // Unlike in networkSearch, the new address wins: a TV known by the same Cast id at another
    // address is replaced. The test of d.castID matters, because two empty optionals compare equal
    // and every TV without an id would be erased.
    std::erase_if(extraDevices_, [&](const CastDevice& e) { return e.id == d.id || (d.castID && e.castID == d.castID); });
    extraDevices_.push_back(d);

    // Other entries of another shape are kept as they are.
    auto stored = defaults_.value(SettingsKey::manualTVs);
    nlohmann::json manual = stored && stored->is_array() ? *stored : nlohmann::json::array();
    // Probes of stored addresses also arrive here, so the check keeps each start from adding them
    // again.
    if (std::find(manual.begin(), manual.end(), nlohmann::json(address)) == manual.end()) {
        manual.push_back(address);
        defaults_.set(SettingsKey::manualTVs, manual);
    }
    // The merge comes before the selection because the search below needs the finished list, where
    // the new entry may have given way to a Bonjour one.
    mergeDevices();
    if (!interactive) return;
    // A TV that Bonjour also lists is selected under its Bonjour entry.
    auto same = std::find_if(devices().begin(), devices().end(),
                             [&](const CastDevice& e) { return d.castID && e.castID == d.castID; });
    setSelectedDevice(same != devices().end() ? same->id : d.id);
    setLastError(std::nullopt);
}

void AppModel::promptAddDevice() {
    if (dialogs.activate) dialogs.activate();
    if (!dialogs.askTVAddress) return;
    if (auto typed = dialogs.askTVAddress()) addDevice(*typed, true);
}

}  // namespace mira
