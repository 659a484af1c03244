/*
 * Watches the network for services of one type and hands the caller a complete new list after
 * changes. Avahi calls onBrowse and onResolved on its poll thread; they update BrowseResults, and
 * when its visible list differs, changed() stores a copy in Delivery and posts a task that passes
 * it to the handler. Delivery is shared between the poll thread and the caller's queue under its
 * own mutex; the rest of Impl belongs to the poll thread while that runs. Cancelling therefore
 * marks Delivery first, then ends the thread, then frees the Avahi objects.
 */
#include "Platform/Desktop/ServiceBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <tuple>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {

// ---- BrowseResults

bool BrowseResults::add(const Key& key) {
    // A service seen on a second interface takes the order of its first instance, so it keeps its
    // place. With A on interface 2 (order 1), B (order 2), then A on interface 3, that third
    // instance also gets order 1.
    uint64_t order = ++sightings_;
    for (auto& i : instances_) {
        if (i.key == key) return false;
        if (i.key.name == key.name && i.key.type == key.type && i.key.domain == key.domain) order = i.order;
    }
    if (instances_.size() >= maxInstances) return false;
    // With wantTXT_ the new instance is not ready yet, so the lists are equal and this returns
    // false; the service shows up through resolved().
    auto before = results();
    instances_.push_back(Instance{key, order, !wantTXT_, std::nullopt});
    return results() != before;
}

bool BrowseResults::remove(const Key& key) {
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Instance& i) { return i.key == key; });
    if (it == instances_.end()) return false;
    auto before = results();
    instances_.erase(it);
    return results() != before;
}

// Can run many times for one key, as a resolver stays open and reports again. An absent txt still
// marks the instance ready, which lists the service without a record.
bool BrowseResults::resolved(const Key& key, std::optional<TXTRecord> txt) {
    if (!wantTXT_) return false;
    for (auto& i : instances_) {
        if (i.key != key) continue;
        auto before = results();
        i.ready = true;
        // A later failed look-up (the service went quiet) keeps the record already known.
        if (txt) i.txt = std::move(txt);
        return results() != before;
    }
    return false;
}

std::vector<BrowseResult> BrowseResults::results() const {
    std::vector<const Instance*> sorted;
    for (const auto& i : instances_) sorted.push_back(&i);
    // Instances of one service share an order; the stable sort leaves them in order of arrival,
    // which decides whose record is used below.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<BrowseResult> out;
    std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
    for (const Instance* p : sorted) {
        const Instance& i = *p;
        if (!i.ready) continue;
        auto [at, fresh] = index.try_emplace({i.key.name, i.key.type, i.key.domain}, out.size());
        if (fresh) {
            out.push_back(BrowseResult{Endpoint::service(i.key.name, i.key.type, i.key.domain), i.txt});
        } else if (!out[at->second].txt && i.txt) {
            out[at->second].txt = i.txt;
        }
    }
    return out;
}

// For example "Fn=Den", "fn=Hall", "ca", "=x" and "u=a=b" become fn "Den", ca with an empty value
// and u "a=b", since only the first "=" splits.
TXTRecord BrowseResults::parseTXT(const std::vector<std::string>& items) {
    TXTRecord txt;
    for (const auto& item : items) {
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        if (key.empty()) continue;
        for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        txt.emplace(std::move(key), std::move(value));  // emplace keeps the first
    }
    return txt;
}

// ---- ServiceBrowser (Avahi)

namespace {

void logUnavailableOnce(const std::string& why) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) Log::info("Bonjour browsing is unavailable (" + why + "); only other ways find TVs");
}

}  // namespace

struct ServiceBrowser::Impl {
    // What the delivery queue reads; shared with posted tasks.
    struct Delivery {
        // Guards latest, posted and cancelled. The handler and queue are set before the poll
        // thread starts and only read afterwards.
        std::mutex mu;
        std::vector<BrowseResult> latest;
        bool posted = false;
        bool cancelled = false;
        Handler handler;
        std::shared_ptr<Queue> queue;
    };

    std::string type;
    bool wantTXT = false;
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();

    // Touched only on the poll thread (or before it starts / after it stops).
    BrowseResults results{false};
    std::map<BrowseResults::Key, AvahiServiceResolver*> resolvers;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    bool stopped = false;

    // Three quick changes before the queue reaches the task overwrite latest three times but post
    // once, so the handler sees only the last list. The task holds Delivery rather than Impl, so
    // it can run after the browser is gone.
    void changed() {
        auto d = delivery;
        std::lock_guard lk(d->mu);
        d->latest = results.results();
        if (d->posted || d->cancelled) return;
        d->posted = true;
        d->queue->async([d] {
            std::vector<BrowseResult> set;
            {
                std::lock_guard lk2(d->mu);
                // Cleared under the same lock as the copy: a change that comes later posts a new
                // task instead of being lost.
                d->posted = false;
                if (d->cancelled) return;
                set = d->latest;
            }
            // Called without the lock, because the handler may call cancel(), which takes it.
            d->handler(set);
        });
    }

    static BrowseResults::Key key(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                                  const char* domain) {
        return BrowseResults::Key{iface, proto, name ? name : "", type ? type : "", domain ? domain : ""};
    }

    static void onResolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                           const char* name, const char* type, const char* domain, const char*, const AvahiAddress*,
                           uint16_t, AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::optional<TXTRecord> record;
        if (event == AVAHI_RESOLVER_FOUND) {
            std::vector<std::string> items;
            // TXT strings may hold any bytes, zero included, so the length comes from Avahi and
            // not from a terminator.
            for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s))
                items.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                                   avahi_string_list_get_size(s));
            record = BrowseResults::parseTXT(items);
        }
        if (self->results.resolved(key(iface, proto, name, type, domain), std::move(record))) self->changed();
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user) {
        auto* self = static_cast<Impl*>(user);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                auto k = key(iface, proto, name, type, domain);
                bool grew = self->results.add(k);
                // The same instance can be announced again; count(k) keeps it from getting a
                // second resolver, which would push the first out of the map and leave it unfreed.
                if (self->wantTXT && !self->resolvers.count(k) && self->resolvers.size() < BrowseResults::maxInstances) {
                    auto* r = avahi_service_resolver_new(self->client, iface, proto, name, type, domain,
                                                         AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS, &Impl::onResolved,
                                                         self);
                    if (r) self->resolvers[k] = r;
                    else grew = self->results.resolved(k, std::nullopt);  // listed without a record
                }
                if (grew) self->changed();
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto k = key(iface, proto, name, type, domain);
                if (auto it = self->resolvers.find(k); it != self->resolvers.end()) {
                    // Freed before the instance is removed, so no later answer arrives for it.
                    avahi_service_resolver_free(it->second);
                    self->resolvers.erase(it);
                }
                if (self->results.remove(k)) self->changed();
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                logUnavailableOnce(avahi_strerror(avahi_client_errno(self->client)));
                break;
            default:
                break;
        }
    }

    static void onClientState(AvahiClient* c, AvahiClientState state, void*) {
        // The daemon went away: the last results stay, nothing more arrives.
        if (state == AVAHI_CLIENT_FAILURE) logUnavailableOnce(avahi_strerror(avahi_client_errno(c)));
    }

    // The thread must end first, since the frees below take no lock; then resolvers and browser go
    // before the client they belong to, and the client before its poll loop. Must not run on the
    // poll thread, which cannot stop itself.
    void stop() {
        if (stopped) return;
        stopped = true;
        if (poll) avahi_threaded_poll_stop(poll);
        for (auto& [k, r] : resolvers) avahi_service_resolver_free(r);
        resolvers.clear();
        if (browser) avahi_service_browser_free(browser);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
        browser = nullptr;
        client = nullptr;
        poll = nullptr;
    }
};

std::shared_ptr<ServiceBrowser> ServiceBrowser::start(std::string type, bool wantTXT, std::shared_ptr<Queue> queue,
                                                      Handler onChange) {
    std::shared_ptr<ServiceBrowser> b(new ServiceBrowser);
    b->impl_ = std::make_shared<Impl>();
    Impl& im = *b->impl_;
    im.type = std::move(type);
    im.wantTXT = wantTXT;
    im.results = BrowseResults(wantTXT);
    im.delivery->handler = std::move(onChange);
    im.delivery->queue = std::move(queue);
    im.poll = avahi_threaded_poll_new();
    if (!im.poll) {
        logUnavailableOnce("no poll loop");
        return b;
    }
    int error = 0;
    im.client = avahi_client_new(avahi_threaded_poll_get(im.poll), AvahiClientFlags(0), &Impl::onClientState, &im, &error);
    if (!im.client) {
        logUnavailableOnce(avahi_strerror(error));
        return b;
    }
    im.browser = avahi_service_browser_new(im.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, im.type.c_str(), nullptr,
                                           AvahiLookupFlags(0), &Impl::onBrowse, &im);
    if (!im.browser) {
        logUnavailableOnce(avahi_strerror(avahi_client_errno(im.client)));
        return b;
    }
    avahi_threaded_poll_start(im.poll);
    return b;
}

// The flag is set first so that changes arriving during the stop post nothing. The lock is
// released before stop(): the poll thread may be waiting for it in changed(), and stop() waits for
// that thread.
void ServiceBrowser::cancel() {
    if (!impl_) return;
    {
        std::lock_guard lk(impl_->delivery->mu);
        impl_->delivery->cancelled = true;
    }
    impl_->stop();
}

ServiceBrowser::~ServiceBrowser() { cancel(); }

}  // namespace mira
