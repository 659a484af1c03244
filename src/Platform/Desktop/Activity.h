#pragma once
// Keeps the computer awake while a cast runs: a login-manager (logind) inhibitor of idle and
// sleep, held as the descriptor it hands out. Where there is no login manager nothing is held.
#include <memory>
#include <mutex>
#include <string>

namespace mira {

class Activity {
public:
    // Returns at once; the inhibitor is asked for in the background.
    static std::shared_ptr<Activity> begin(const std::string& reason);
    ~Activity();  // ends it
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    // Releases the inhibitor (or drops it on arrival when it is still being asked for). Idempotent.
    void end();
    // True while an inhibitor is held (tests).
    bool held() const;

    struct State;

private:
    Activity() = default;
    std::shared_ptr<State> state_;
};

}  // namespace mira
