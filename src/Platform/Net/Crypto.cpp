/*
 * Wraps OpenSSL's one-shot digest and random generator, turning a failure of either into
 * std::runtime_error so that callers never get a partial result.
 */
#include "Platform/Net/Crypto.h"
#include "Platform/Net/OpenSsl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace mira {

// Keeps OpenSSL from registering its own atexit cleanup, so code still running during exit can go
// on using it.
void detail::keepOpenSslUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace

}  // namespace mira

namespace mira::Crypto {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) || len != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::array<uint8_t, 32> sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    // Zero bytes ask nothing of the generator and give an empty result.
    if (count && RAND_bytes(out.data(), int(count)) != 1) throw std::runtime_error("no secure random bytes");
    return out;
}

std::string uuid() {
    Bytes b = randomBytes(16);
    // Only the high half changes: 0xAB becomes 0x4B.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace mira::Crypto
