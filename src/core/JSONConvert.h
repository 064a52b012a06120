#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::JSONConvert {

// A JSON value that may be absent: nullptr stands for a missing member.
using Value = const nlohmann::json*;

// The member `key` of an object; nullptr when `object` is absent, not an object, or lacks it.
Value member(Value object, std::string_view key);
Value member(const nlohmann::json& object, std::string_view key);

// The strict rule: a JSON boolean is never a number and a JSON number never a boolean.
// Texts are never converted.
std::optional<double> strictNumber(Value value);
std::optional<bool> strictBool(Value value);

// The text of a JSON string; absent for every other kind.
std::optional<std::string_view> string(Value value);

// `number` as an integer when it is integral and within [lower, upper]; the range is checked
// on the double before any conversion, so NaN, infinities and 1e300 simply give absent.
std::optional<int64_t> exactInteger(double number, int64_t lower, int64_t upper);

// The conversions of control requests and of the caption model.

// Deeper input is refused before any value is built.
inline constexpr int maxDepth = 512;

// Standard JSON text to a value; absent when the text is not JSON or nests deeper than maxDepth.
std::optional<nlohmann::json> parse(std::string_view text);

// Nesting depth of the arrays and objects in a JSON text (strings skipped); stops counting as
// soon as the limit is passed, so a hostile text costs one linear scan.
int nestingDepth(std::string_view text, int limit = maxDepth);

// Peer numbers never overflow: out-of-range values saturate, NaN gives 0, fractions are cut
// toward zero.
int64_t saturatingInt64(double value);
int32_t saturatingInt32(int64_t value);
float saturatingFloat(double value);

// Control-request numbers: any JSON number, and true and false as 1 and 0.
bool isNumeric(const nlohmann::json& value);
// The value of a numeric JSON value (call only when isNumeric holds).
double numericDouble(const nlohmann::json& value);
int64_t numericInt64(const nlohmann::json& value);
int32_t numericInt32(const nlohmann::json& value);
float numericFloat(const nlohmann::json& value);
bool numericBool(const nlohmann::json& value);

// Caption-model booleans: true and false, or a number equal to 1 or 0; nothing else.
std::optional<bool> flexibleBool(const nlohmann::json* value);

// Decimal text of a numeric value: 42 gives "42", 1.5 gives "1.5", true gives "1".
std::string numberText(const nlohmann::json& value);

}  // namespace ovra::JSONConvert
