#pragma once
// The software-update wrapper. Linux has no update framework for this program, so the updater
// is never configured: no check ever runs, update commands stay disabled and settings show no
// update controls. Nothing is ever downloaded or run.
#include <functional>

namespace mira {

class Updater {
   public:
    static Updater& shared();

    // Whether the build names an update feed and a signing key (never, on Linux).
    bool isConfigured() const { return false; }
    // Whether a check for updates can start now; follows the framework, so always false here.
    bool canCheck() const { return false; }
    // Called on the main queue when canCheck changes (never, while unconfigured).
    std::function<void(bool)> onCanCheckChanged;

    // Checks for updates now: does nothing while unconfigured.
    void checkForUpdates() {}
    // The framework's automatic-check flag: off, and setting it does nothing while unconfigured.
    bool automaticallyChecksForUpdates() const { return false; }
    void setAutomaticallyChecksForUpdates(bool) {}

   private:
    Updater() = default;
};

}  // namespace mira
