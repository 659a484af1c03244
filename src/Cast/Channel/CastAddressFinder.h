#pragma once
// Finds Cast TVs and their IPv4 addresses without Bonjour: an SSDP search, each candidate's
// information page on HTTP port 8008, and the last address at which each Bonjour service was
// reached (user default "castDeviceIPv4").
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mira {

class CastAddressFinder {
public:
    struct Info {
        std::string name;
        std::string castID;
        bool operator==(const Info&) const = default;
    };
    struct Device {
        std::string ip;
        std::string name;
        std::string castID;
        bool operator==(const Device&) const = default;
    };
    struct Target {
        std::string host;
        uint16_t port = 0;
    };

    // Strangers on the network decide how much we hold: cap both.
    static constexpr size_t maxResponders = 64;
    static constexpr size_t maxInfoBytes = 64 * 1024;
    static constexpr uint16_t infoPort = 8008;

    // Blocks for `timeout` seconds; the distinct IPv4 addresses that answered the search, in
    // order of first arrival (at most maxResponders). Empty when no socket can be made.
    static std::vector<std::string> ssdpResponders(double timeout);
    // The TV's name and cast id from its information page, or absent. Blocks for at most
    // timeout + 0.5 s.
    static std::optional<Info> info(const std::string& ip, double timeout);
    // The 32 lower-case hex digits after the service name's last "-", or absent.
    static std::optional<std::string> castID(std::string_view serviceName);
    // The address last remembered for the service name.
    static std::optional<std::string> cached(const std::string& serviceName);
    // Keeps an IPv4 address for the service name (others are ignored).
    static void remember(const std::string& serviceName, const std::string& ip);
    // Returns at once; `completion` runs once, on a background queue, with the TV's address or none.
    static void find(std::string serviceName, std::function<void(std::optional<std::string>)> completion);
    // Every TV that answers the search and its information query (about 1.5 s + 2 s).
    static std::vector<Device> discover();

    // Tests: the search goes to these unicast targets instead of the SSDP multicast group.
    // An empty list restores the multicast group.
    static void setSearchTargetsForTesting(std::vector<Target> targets);
};

}  // namespace mira
