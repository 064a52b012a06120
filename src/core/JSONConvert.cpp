#include "core/JSONConvert.h"

#include <cmath>

namespace ovra::JSONConvert {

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

std::optional<std::string_view> string(Value value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<int64_t> exactInteger(double number, int64_t lower, int64_t upper) {
    if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
    // Compare as doubles first: both bounds round to the nearest double, and the final
    // integer comparison settles the cases that rounding blurs near ±2^63.
    if (number < static_cast<double>(lower) || number > static_cast<double>(upper)) {
        return std::nullopt;
    }
    if (number >= 9223372036854775808.0 || number < -9223372036854775808.0) return std::nullopt;
    const auto integer = static_cast<int64_t>(number);
    if (integer < lower || integer > upper) return std::nullopt;
    return integer;
}

}  // namespace ovra::JSONConvert
