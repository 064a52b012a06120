#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/JSONConvert.h"

namespace ovra {

// Enumerations whose cases travel as JSON words specialise this with `table`: every case with its
// word, in declaration order. The table is the only place a word is spelled.
template <class E>
struct EnumWords;

template <class E>
concept HasEnumWords = requires {
    EnumWords<E>::table;
};

namespace detail {
// A table that skips or reorders a case would silently change `allCases` and the words read.
template <class E>
constexpr bool wordsInDeclarationOrder() {
    size_t i = 0;
    for (const auto& entry : EnumWords<E>::table) {
        if (entry.first != static_cast<E>(i++)) return false;
    }
    return true;
}
}  // namespace detail

template <HasEnumWords E>
constexpr std::string_view rawValue(E value) {
    static_assert(detail::wordsInDeclarationOrder<E>());
    for (const auto& [e, word] : EnumWords<E>::table) {
        if (e == value) return word;
    }
    return {};
}

// Exact, case-sensitive; any other text is absent.
template <HasEnumWords E>
constexpr std::optional<E> fromRawValue(std::string_view word) {
    static_assert(detail::wordsInDeclarationOrder<E>());
    for (const auto& [e, w] : EnumWords<E>::table) {
        if (w == word) return e;
    }
    return std::nullopt;
}

// A JSON string holding one of the words; anything else is absent.
template <HasEnumWords E>
std::optional<E> wordFromJSON(const nlohmann::json* value) {
    const auto text = JSONConvert::string(value);
    if (!text) return std::nullopt;
    return fromRawValue<E>(*text);
}

template <HasEnumWords E>
constexpr auto allCases() {
    static_assert(detail::wordsInDeclarationOrder<E>());
    std::array<E, EnumWords<E>::table.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = EnumWords<E>::table[i].first;
    return out;
}

}  // namespace ovra
