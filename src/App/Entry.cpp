#include "App/Entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "App/CommandLine.h"
#include "Cast/CastChannel.h"
#include "Cast/CastSession.h"
#include "Cast/MirrorEnvironment.h"
#include "Media/AudioTap.h"
#include "Platform/Dispatch.h"
#include "Platform/Signals.h"
#include "Support/AudioPermission.h"

namespace mira::Entry {

namespace {

int selfPipe[2] = {-1, -1};

void onInterrupt(int) {
    char c = 1;
    // Only async-signal-safe work here: wake the watcher thread.
    [[maybe_unused]] ssize_t n = ::write(selfPipe[1], &c, 1);
}

// Every Control-C asks `stop` on the main queue instead of killing the process.
void routeInterrupts(std::function<void()> stop) {
    if (::pipe2(selfPipe, O_CLOEXEC) != 0) return;
    std::thread([stop = std::move(stop)] {
        char c;
        while (::read(selfPipe[0], &c, 1) > 0 || errno == EINTR) Queue::main()->async(stop);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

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
    MirrorEnvironment::applyTo(config);
    config.testPattern = o.testPattern;
    config.audio = o.audio;
    config.fps = o.fps;
    config.bitrateMbps = o.bitrateMbps;
    config.delayMs = o.delayMs;
    config.maxHeight = o.height;
    config.muteMac = o.muteMac;

    giveSoundBack();
    auto session = CastSession::make(Endpoint::hostPort(o.host, CastChannel::port), config);
    session->onEnded = [](const std::optional<std::string>&) {
        // The session has logged its reason; leave time for STOP, the speakers and the channel.
        Queue::main()->asyncAfter(0.6, [] { Dispatch::quitMain(0); });
    };
    routeInterrupts([session] { session->stop(); });
    if (o.seconds) Queue::main()->asyncAfter(*o.seconds, [session] { session->stop(); });
    session->start();
    int status = Dispatch::runMain();
    std::fflush(stdout);
    // Worker threads may still be winding down; end the process without waiting for them.
    std::_Exit(status);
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
