/*
 * Asks logind for an inhibitor on a background queue and holds the descriptor it returns; closing
 * that descriptor lifts the inhibition. The request and the Activity share a State, whose mutex
 * settles whether the answer or end() comes first.
 */
#include "Platform/Desktop/Activity.h"

#include <unistd.h>

#include <atomic>

#include "Platform/Desktop/DBusCall.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {

// Owned jointly with the queued request, so it outlives an Activity destroyed before the answer
// arrives.
struct Activity::State {
    mutable std::mutex mu;
    int fd = -1;
    bool ended = false;
};

namespace {

// Can block for up to five seconds waiting for the reply, hence the background queue.
DBusCall::Result inhibit(const std::string& what, const std::string& reason) {
    return DBusCall::call(DBusCall::Bus::system, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "Inhibit",
                          {what, std::string("Miravellon"), reason, std::string("block")}, 5000);
}

}  // namespace

std::shared_ptr<Activity> Activity::begin(const std::string& reason) {
    std::shared_ptr<Activity> a(new Activity);
    a->state_ = std::make_shared<State>();
    Queue::global(Priority::utility)->async([state = a->state_, reason] {
        auto r = inhibit("idle:sleep", reason);
        // Some policies allow holding off the idle action but not sleep.
        if (!r.ok()) r = inhibit("idle", reason);
        // Without a descriptor there is nothing to hold, so such a reply counts as a failure.
        if (r.ok() && r.fd < 0) r.error = "no descriptor in the answer";
        if (!r.ok()) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) Log::info("The computer may sleep while casting: " + r.error);
            return;
        }
        std::lock_guard lk(state->mu);
        // end() came first and found no descriptor to close, so it is closed here.
        if (state->ended) ::close(r.fd);
        else state->fd = r.fd;
    });
    return a;
}

void Activity::end() {
    std::lock_guard lk(state_->mu);
    state_->ended = true;
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
}

bool Activity::held() const {
    std::lock_guard lk(state_->mu);
    return state_->fd >= 0;
}

Activity::~Activity() { end(); }

}  // namespace mira
