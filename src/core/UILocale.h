#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/RawValue.h"

namespace ovra {

// The interface languages; the order is also the order of the table's columns after the key.
enum class UILocale { zhHans, zhHant, en, ja, ko };

inline constexpr std::array<UILocale, 5> allUILocales{UILocale::zhHans, UILocale::zhHant,
                                                      UILocale::en, UILocale::ja, UILocale::ko};

constexpr std::string_view rawValue(UILocale locale) {
    switch (locale) {
        case UILocale::zhHans:
            return "zh-Hans";
        case UILocale::zhHant:
            return "zh-Hant";
        case UILocale::en:
            return "en";
        case UILocale::ja:
            return "ja";
        case UILocale::ko:
            return "ko";
    }
    return "zh-Hans";
}

constexpr std::optional<UILocale> uiLocale(std::string_view raw) {
    return caseWithRawValue(allUILocales, raw);
}

}  // namespace ovra
