#pragma once
#include <cstdint>
#include <vector>

namespace mira {
// A byte array: packets, keys, digests.
using Bytes = std::vector<uint8_t>;
}  // namespace mira
