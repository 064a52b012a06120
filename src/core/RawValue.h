#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ovra {

// The case of `allCases` whose rawValue (found by argument-dependent lookup) is exactly `raw`;
// the JSON words of every enumeration are matched case-sensitively.
template <typename E, size_t N>
constexpr std::optional<E> caseWithRawValue(const std::array<E, N>& allCases,
                                            std::string_view raw) {
    for (const E value : allCases) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

}  // namespace ovra
