#pragma once
// The JSON type's name alone, for headers that only pass values along: cheaper to include than
// the whole library.
#include <nlohmann/json_fwd.hpp>

namespace mira {
using Json = nlohmann::json;
}  // namespace mira
