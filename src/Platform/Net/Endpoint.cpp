/*
 * Builds the two kinds of endpoint, filling only the fields of the chosen kind, and formats them
 * as text.
 */
#include "Platform/Net/Endpoint.h"

namespace mira {

Endpoint Endpoint::hostPort(std::string host, uint16_t port) {
    Endpoint e;
    e.kind = Kind::hostPort;
    e.host = std::move(host);
    e.port = port;
    return e;
}

Endpoint Endpoint::service(std::string name, std::string type, std::string domain) {
    Endpoint e;
    e.kind = Kind::service;
    e.name = std::move(name);
    e.type = std::move(type);
    e.domain = std::move(domain);
    return e;
}

std::string Endpoint::description() const {
    if (isService()) return name + "." + type + "." + domain;
    // Only an IPv6 literal holds a colon: ::1 with port 8009 gives [::1]:8009.
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace mira
