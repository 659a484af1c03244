#pragma once
// The desktop's ScreenCast portal on the session bus. On Wayland a program sees no other
// program's pixels: it asks the portal, whose own chooser lets the person pick a monitor or a
// window, and gets a PipeWire remote that carries that picture. The portal's answer is the
// screen-capture permission. Every wait is bounded and can be cut short.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira {

class PortalScreenCast {
public:
    // Source types as the portal numbers them.
    enum SourceType : uint32_t { monitor = 1, window = 2, virtualMonitor = 4 };

    static constexpr const char* kDomain = "PortalScreenCast";
    // unavailable: no session bus, or no portal on it; refused: the person said no, closed the
    // chooser or left it open past the wait (or the caller cancelled); failed: the portal or
    // the bus misbehaved.
    enum Failure : int { unavailable = 1, refused = 2, failed = 3 };

    struct Started {
        uint32_t nodeId = 0;        // the PipeWire node of the picture
        int width = 0, height = 0;  // its size, when the portal told it
        std::string restoreToken;   // lets a later session skip the chooser
    };

    static mira::Result<std::unique_ptr<PortalScreenCast>> connect();
    ~PortalScreenCast();  // closes the session
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // The source types this desktop offers (bits of SourceType); 0 when it does not say.
    uint32_t availableSourceTypes();

    // Creates a session, selects one source of `types` (the cursor drawn into the picture) and
    // starts it. Each answer is waited for at most `timeoutSeconds`; `cancelled` is asked while
    // waiting and ends the wait when it says true.
    mira::Result<Started> start(uint32_t types, const std::string& restoreToken, double timeoutSeconds,
                 const std::function<bool()>& cancelled = {});

    // A descriptor for the PipeWire remote of the started session, which the caller owns.
    mira::Result<int> openPipeWireRemote();

    // True once the desktop has closed the session ("stop sharing"). Reads the bus without waiting.
    bool closed();

    struct Impl;

private:
    explicit PortalScreenCast(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
