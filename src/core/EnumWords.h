#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace ovra {

// Enumerations whose cases travel as JSON words specialise this with `table`: every case with its
// word, in declaration order.
template <class E>
struct EnumWords;

template <class E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [e, word] : EnumWords<E>::table) {
        if (e == value) return word;
    }
    return {};
}

// Exact, case-sensitive; any other text is absent.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view word) {
    for (const auto& [e, w] : EnumWords<E>::table) {
        if (w == word) return e;
    }
    return std::nullopt;
}

// A JSON string holding one of the words; anything else is absent.
template <class E>
std::optional<E> wordFromJSON(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return fromRawValue<E>(value->get_ref<const std::string&>());
}

template <class E>
constexpr auto allCases() {
    std::array<E, EnumWords<E>::table.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = EnumWords<E>::table[i].first;
    return out;
}

}  // namespace ovra
