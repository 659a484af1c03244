#pragma once
// OpenSSL's own clean-up at exit frees per-thread state while our queue and receive threads may
// still be running (and may still be using it); the process is ending anyway, so the system
// takes it back. Every file that uses OpenSSL, directly or through libcurl, holds one
// OpenSslAtStart, so the choice is made before OpenSSL is first used.
namespace mira::detail {

void keepOpenSslUntilExit();

struct OpenSslAtStart {
    OpenSslAtStart() { keepOpenSslUntilExit(); }
};

}  // namespace mira::detail
