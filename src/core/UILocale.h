#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"

namespace ovra {

// The interface languages; the order is also the order of the table's columns after the key.
enum class UILocale { zhHans, zhHant, en, ja, ko };

template <>
struct EnumWords<UILocale> {
    static constexpr std::array<std::pair<UILocale, std::string_view>, 5> table{{
        {UILocale::zhHans, "zh-Hans"},
        {UILocale::zhHant, "zh-Hant"},
        {UILocale::en, "en"},
        {UILocale::ja, "ja"},
        {UILocale::ko, "ko"},
    }};
};

constexpr std::optional<UILocale> uiLocale(std::string_view raw) {
    return fromRawValue<UILocale>(raw);
}

}  // namespace ovra
