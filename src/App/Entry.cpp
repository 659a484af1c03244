/*
 * Picks the run mode and, for the command-line caster, carries one session from its options to the
 * process's exit status. The caster sets everything up on the main thread, then blocks in the main
 * loop while queued work drives the session. Control-C and the time limit only ask the session to
 * stop; its end handler is what quits the loop. After that the clean-up runs in a fixed order.
 */
#include "App/Entry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "App/CommandLine.h"
#include "Cast/Channel/CastChannel.h"
#include "Cast/Mirror/CastSession.h"
#include "Cast/Mirror/MirrorEnvironment.h"
#include "Media/AudioTap.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Signals.h"
#include "Support/AudioPermission.h"

namespace mira::Entry {

void giveSoundBack() {
    MacSpeakers::restore();
    SystemAudioTap::removeLeftovers();
}

int runCLI(const std::vector<std::string>& args) {
    auto parsed = parseCasterOptions(args);
    if (auto* error = std::get_if<CasterUsageError>(&parsed)) {
        if (!error->message.empty()) std::fprintf(stdout, "miravellon: %s\n", error->message.c_str());
        std::fprintf(stdout, "%s\n", kCasterUsage);
        std::fflush(stdout);
        return 2;
    }
    const CasterOptions& o = std::get<CasterOptions>(parsed);

    CastSession::Config config;
    // Applied before the options are copied in, so the command line wins for a field that both
    // set.
    MirrorEnvironment::applyTo(config);
    config.testPattern = o.testPattern;
    config.audio = o.audio;
    config.fps = o.fps;
    config.bitrateMbps = o.bitrateMbps;
    config.delayMs = o.delayMs;
    config.maxHeight = o.height;
    config.muteMac = o.muteMac;

    // Comes before the session exists, so the clean-up meets only what earlier runs left and not
    // this session's own sound changes.
    giveSoundBack();
    auto session = CastSession::make(Endpoint::hostPort(o.host, CastChannel::port), config);
    // Set before start(), so that even a session that ends at once finds the handler that quits
    // the loop.
    session->onEnded = [](const std::optional<std::string>&) {
        // The session has logged its reason; leave time for STOP, the speakers and the channel.
        Queue::main()->asyncAfter(0.6, [] { Dispatch::quitMain(0); });
    };
    // Every Control-C asks the session to stop, on the main queue, instead of killing the process.
    auto interrupts = std::make_unique<Signals::Watcher>(
        std::vector<int>{Signals::interrupt}, [session](int) { Queue::main()->async([session] { session->stop(); }); });
    // The time runs from here, before the session starts, so connecting counts towards it.
    if (o.seconds) Queue::main()->asyncAfter(*o.seconds, [session] { session->stop(); });
    session->start();
    int status = Dispatch::runMain();
    // The watcher's handler holds the session too, so it goes first; otherwise the reset below
    // could not release the last reference.
    interrupts.reset();
    session.reset();
    std::fflush(stdout);
    if (!Dispatch::shutdown()) {
        // A thread is stuck in a call that cannot be woken: end without the static destructors it may still use.
        std::fprintf(stderr, "miravellon: a worker thread did not end; exiting without waiting for it\n");
        std::fflush(stderr);
        // _Exit does not flush the standard streams, which is why both are flushed by hand before
        // it.
        std::_Exit(status);
    }
    return status;
}

int main(int argc, char** argv) {
    Signals::ignoreBrokenPipes();
    std::vector<std::string> args(argv, argv + argc);
    ModeChoice choice = chooseMode(args);
    switch (choice.mode) {
    case ModeChoice::Mode::caster: return runCLI(args);
    case ModeChoice::Mode::renderer:
        std::fprintf(stderr, "miravellon: this build has no screenshot renderer (--render-ui).\n");
        return 1;
    case ModeChoice::Mode::application: break;
    }
    std::fprintf(stderr,
                 "miravellon: this build has no window application yet; use the command-line caster:\n%s\n",
                 kCasterUsage);
    return 1;
}

}  // namespace mira::Entry
