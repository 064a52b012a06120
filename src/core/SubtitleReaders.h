#pragma once

#include <cstdint>
#include <optional>

#include "core/JSONConvert.h"

namespace ovra {

// The lenient readers of the subtitle settings and of the reverse action reader. Each takes a
// possibly absent value (nullptr) and gives absent for anything it does not accept.

// A JSON number that is finite; booleans and texts are never numbers.
std::optional<double> parseFiniteNumber(JSONConvert::Value value);
// A JSON boolean; numbers (also 0 and 1) are never booleans.
std::optional<bool> parseBool(JSONConvert::Value value);
// An integral number in 0...4294967295.
std::optional<uint32_t> parseDisplayId(JSONConvert::Value value);

}  // namespace ovra
