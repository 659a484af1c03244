#pragma once
// The program's one JSON library: code above the platform layer includes this, not the library,
// so that swapping or pinning it stays a change in one place.
#include <nlohmann/json.hpp>

#include "Platform/Runtime/JsonFwd.h"
