#pragma once
// Resolves one Bonjour service instance (name, type, domain) to an IPv4 address and port
// through the Avahi daemon. Without a reachable daemon it simply never resolves.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mira {

class ServiceResolver {
public:
    struct Result {
        std::string host;  // dotted IPv4
        uint16_t port = 0;
    };

    // `found` runs at most once, on the resolver's own thread.
    static std::unique_ptr<ServiceResolver> start(const std::string& name, const std::string& type,
                                                  const std::string& domain, std::function<void(Result)> found);
    // Stops the look-up; must not be called from inside `found`.
    ~ServiceResolver();
    ServiceResolver(const ServiceResolver&) = delete;
    ServiceResolver& operator=(const ServiceResolver&) = delete;

    struct Impl;

private:
    ServiceResolver() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
