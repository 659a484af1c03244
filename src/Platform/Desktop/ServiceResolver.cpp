/*
 * Looks up one service instance through Avahi and reports its first IPv4 address. start() builds a
 * poll loop, a client and a resolver in that order and starts the thread only when all three
 * exist; onResolved then calls the callback on that thread. When a step fails, the object is still
 * returned and the callback never runs. The destructor stops the thread before it frees anything.
 */
#include "Platform/Desktop/ServiceResolver.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/thread-watch.h>

#include <atomic>

namespace mira {

struct ServiceResolver::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    std::function<void(Result)> found;
    std::atomic<bool> done{false};

    static void onResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Failures and other address families leave done unset, so a later answer can still count.
        if (event != AVAHI_RESOLVER_FOUND || !address || address->proto != AVAHI_PROTO_INET) return;
        // The resolver stays open and may report again, for another interface or after a change;
        // the first answer wins.
        if (self->done.exchange(true)) return;
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        self->found(Result{text, port});
    }
};

std::unique_ptr<ServiceResolver> ServiceResolver::start(const std::string& name, const std::string& type,
                                                        const std::string& domain,
                                                        std::function<void(Result)> found) {
    std::unique_ptr<ServiceResolver> r(new ServiceResolver);
    r->impl_ = std::make_unique<Impl>();
    Impl& im = *r->impl_;
    im.found = std::move(found);
    im.poll = avahi_threaded_poll_new();
    if (!im.poll) return r;
    int error = 0;
    // No daemon (or no system bus): the look-up never succeeds; the caller's fallback decides.
    im.client = avahi_client_new(avahi_threaded_poll_get(im.poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!im.client) return r;
    im.resolver = avahi_service_resolver_new(im.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(),
                                             type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                             AVAHI_PROTO_INET, AvahiLookupFlags(0), &Impl::onResolved, &im);
    if (im.resolver) avahi_threaded_poll_start(im.poll);
    return r;
}

// Stopping waits for a running callback, so found is not destroyed while in use; the frees then go
// from resolver to client to poll loop, each before what it depends on.
ServiceResolver::~ServiceResolver() {
    if (!impl_) return;
    if (impl_->poll) avahi_threaded_poll_stop(impl_->poll);
    if (impl_->resolver) avahi_service_resolver_free(impl_->resolver);
    if (impl_->client) avahi_client_free(impl_->client);
    if (impl_->poll) avahi_threaded_poll_free(impl_->poll);
}

}  // namespace mira
