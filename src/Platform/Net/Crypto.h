#pragma once
// Digests and secure randomness (OpenSSL underneath).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Runtime/Bytes.h"

namespace mira::Crypto {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256(std::string_view text);
// Cryptographically secure random bytes; throws std::runtime_error if the generator fails.
Bytes randomBytes(size_t count);
// A random (version 4) UUID as upper-case text with hyphens, 36 characters.
std::string uuid();

}  // namespace mira::Crypto
