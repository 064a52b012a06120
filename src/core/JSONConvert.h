#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace ovra::JSONConvert {

// A JSON value that may be absent: nullptr stands for a missing member.
using Value = const nlohmann::json*;

// The member `key` of an object; nullptr when `object` is absent, not an object, or lacks it.
Value member(Value object, std::string_view key);
inline Value member(const nlohmann::json& object, std::string_view key) {
    return member(&object, key);
}

// The strict rule: a JSON boolean is never a number and a JSON number never a boolean.
// Texts are never converted.
std::optional<double> strictNumber(Value value);
std::optional<bool> strictBool(Value value);

// The text of a JSON string; absent for every other kind.
std::optional<std::string_view> string(Value value);

// `number` as an integer when it is integral and within [lower, upper]; the range is checked
// on the double before any conversion, so NaN, infinities and 1e300 simply give absent.
std::optional<int64_t> exactInteger(double number, int64_t lower, int64_t upper);

}  // namespace ovra::JSONConvert
