/*
 * Reads JSON values under several sets of rules: strict readers that give absent for the wrong
 * kind, and numeric ones that also take booleans and saturate. Lookups return pointers into the
 * document, and the readers taking such a pointer accept null, so a missing member flows through
 * as absent without checks in between. The numeric functions take references instead and need a
 * value that exists. Parsing runs the depth scan before the real parser.
 */
#include "core/JSONConvert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace ovra::JSONConvert {

Value member(const nlohmann::json& object, std::string_view key) {
    return member(&object, key);
}

// Accepting null lets lookups be nested: a missing outer member simply gives null again. The
// result points into the object and is valid only while that object lives unchanged. A member
// whose value is JSON null gives a non-null pointer, unlike a missing one.
Value member(Value object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::optional<double> strictNumber(Value value) {
    // nlohmann keeps booleans apart from numbers, so is_number() already excludes them.
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<bool> strictBool(Value value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// The view refers to the string inside the JSON value, so it must not outlive that value.
std::optional<std::string_view> string(Value value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<int64_t> exactInteger(double number, int64_t lower, int64_t upper) {
    // Infinity equals its own truncation, so the finiteness test is needed besides the comparison.
    // 3.0 passes and 3.5 does not.
    if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
    // Compare as doubles first: both bounds round to the nearest double, and the final
    // integer comparison settles the cases that rounding blurs near ±2^63.
    if (number < static_cast<double>(lower) || number > static_cast<double>(upper)) {
        return std::nullopt;
    }
    // With upper at the int64 maximum, the bound above rounds up to 2^63 and lets exactly 2^63
    // through; casting that would be undefined.
    if (number >= 9223372036854775808.0 || number < -9223372036854775808.0) return std::nullopt;
    const auto integer = static_cast<int64_t>(number);
    if (integer < lower || integer > upper) return std::nullopt;
    return integer;
}

// Counts brackets only and does not check that they match: [[1],{}] gives 2.
int nestingDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // A backslash shields just the next character, so an escaped quote does not end the
            // string, while a quote after an escaped backslash does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                // The result is then limit + 1, which is enough for the caller to see that the
                // limit was passed.
                if (deepest > limit) return deepest;
                break;
            case ']':
            case '}':
                // Without the floor at zero, stray closing brackets at the front would hide the
                // depth of what follows.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    // A raw NUL is never valid JSON, but nlohmann takes it for the end of the input and would
    // accept whatever follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (nestingDepth(text) > maxDepth) return std::nullopt;
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Casting a double that does not fit is undefined in C++, so NaN and both ends are handled before
// the cast.
int64_t saturatingInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// 3000000000 becomes 2147483647.
int32_t saturatingInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Infinities stay infinite, but a finite value too large for a float, such as 1e39, becomes
// FLT_MAX.
float saturatingFloat(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::isinf(value)) return static_cast<float>(value);
    return static_cast<float>(std::clamp<double>(value, -FLT_MAX, FLT_MAX));
}

bool isNumeric(const nlohmann::json& value) {
    return value.is_number() || value.is_boolean();
}

double numericDouble(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float())
        return value.get<double>();
    return 0;
}

int64_t numericInt64(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the signed test, which is true for unsigned numbers as well; read as
    // signed, 2^63 would turn negative instead of saturating.
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return saturatingInt64(value.get<double>());
    return 0;
}

// Saturates in two steps: 1e300 becomes the int64 maximum, then the int32 maximum.
int32_t numericInt32(const nlohmann::json& value) {
    return saturatingInt32(numericInt64(value));
}

float numericFloat(const nlohmann::json& value) {
    return saturatingFloat(numericDouble(value));
}

bool numericBool(const nlohmann::json& value) {
    // Floats are compared before any conversion, since 0.5 would be cut to 0 and read as false.
    if (value.is_number_float()) return value.get<double>() != 0;
    return numericInt64(value) != 0;
}

std::optional<bool> flexibleBool(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) {
        // 1.0 counts as true like 1; a 2 matches neither test and gives absent.
        const double d = numericDouble(*value);
        if (d == 1) return true;
        if (d == 0) return false;
    }
    return std::nullopt;
}

std::string numberText(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    // nlohmann counts unsigned numbers as integers too: ask for unsigned first.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    const double d = numericDouble(value);
    // Whole numbers read as integers (42.0 is 42); others in their shortest round-trip form.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    // Infinities fail the size bound and NaN the equality, so they end here, where nlohmann writes
    // null.
    return nlohmann::json(d).dump();
}

}  // namespace ovra::JSONConvert
