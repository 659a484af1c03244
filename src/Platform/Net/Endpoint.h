#pragma once
// What a connection is made to: a Bonjour service (name, type, domain) or a host and port.
#include <cstdint>
#include <string>

namespace mira {

struct Endpoint {
    enum class Kind { hostPort, service };

    Kind kind = Kind::hostPort;
    // hostPort: an IPv4 address or a host name, and the TCP port.
    std::string host;
    uint16_t port = 0;
    // service: the Bonjour instance name, its type ("_googlecast._tcp") and domain ("local.").
    std::string name;
    std::string type;
    std::string domain;

    static Endpoint hostPort(std::string host, uint16_t port);
    static Endpoint service(std::string name, std::string type = "_googlecast._tcp", std::string domain = "local.");

    bool isService() const { return kind == Kind::service; }
    // "host:port" ("[host]:port" for an IPv6 literal), or the service's "name.type.domain".
    std::string description() const;

    bool operator==(const Endpoint&) const = default;
};

}  // namespace mira
