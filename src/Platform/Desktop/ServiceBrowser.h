#pragma once
// Bonjour browsing of one service type through the Avahi daemon. After every change the whole
// current result set is handed to the caller's queue. Without a reachable daemon the browser
// finds nothing (logged once per process).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/Endpoint.h"

namespace mira {

class Queue;

using TXTRecord = std::map<std::string, std::string>;

struct BrowseResult {
    Endpoint endpoint;              // a service endpoint: instance name, type, domain
    std::optional<TXTRecord> txt;   // absent when not asked for or not obtainable
    bool operator==(const BrowseResult&) const = default;
};

// The bookkeeping behind a browser, apart from the daemon: instances seen per interface, their
// TXT records, and the one result per service that they make.
class BrowseResults {
public:
    struct Key {
        int interface = 0;
        int protocol = 0;
        std::string name, type, domain;
        auto operator<=>(const Key&) const = default;
    };

    // Strangers on the network decide how many services appear: cap what we hold.
    static constexpr size_t maxInstances = 512;

    // With `wantTXT` a service joins the set only once its TXT record was looked up (found or not),
    // so a service that its record excludes never flickers into view.
    explicit BrowseResults(bool wantTXT) : wantTXT_(wantTXT) {}

    // Each returns true when the result set changed.
    bool add(const Key& key);
    bool remove(const Key& key);
    bool resolved(const Key& key, std::optional<TXTRecord> txt);

    // One result per (name, type, domain), in order of first sighting.
    std::vector<BrowseResult> results() const;

    // TXT strings ("key=value", or a bare "key") as a record: keys in lower case (they are
    // case-insensitive), the first of repeated keys wins, empty keys are dropped.
    static TXTRecord parseTXT(const std::vector<std::string>& items);

private:
    struct Instance {
        Key key;
        uint64_t order = 0;  // the service's first sighting while any instance of it stays
        bool ready = false;
        std::optional<TXTRecord> txt;
    };
    bool wantTXT_;
    uint64_t sightings_ = 0;
    std::vector<Instance> instances_;
};

class ServiceBrowser {
public:
    using Handler = std::function<void(const std::vector<BrowseResult>&)>;

    // Browses `type` (for example "_googlecast._tcp") in the default domain over IPv4. `onChange`
    // runs on `queue` with the whole set after changes (quick successive changes may be delivered
    // as one). With `wantTXT` each result carries its TXT record.
    static std::shared_ptr<ServiceBrowser> start(std::string type, bool wantTXT, std::shared_ptr<Queue> queue,
                                                 Handler onChange);
    ~ServiceBrowser();
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    // Stops browsing. Once it returns on the delivery queue, `onChange` runs no more.
    void cancel();

    struct Impl;

private:
    ServiceBrowser() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mira
