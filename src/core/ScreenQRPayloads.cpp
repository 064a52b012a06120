#include "core/ScreenQRPayloads.h"

#include <algorithm>

#include "core/UnicodeText.h"

namespace ovra::ScreenQRPayloads {

std::vector<std::string> normalize(const std::vector<std::string>& decoded) {
    std::vector<std::string> out;
    std::vector<std::string> seen;  // canonical forms: composed and decomposed accents are equal
    for (const auto& raw : decoded) {
        if (out.size() >= limit) break;
        std::string text = UnicodeText::trimmed(UnicodeText::removingControlAndFormat(raw));
        if (text.empty()) continue;
        // A cheap bound first: every character takes at least one byte.
        if (text.size() > maxCharacters && UnicodeText::graphemeCount(text) > maxCharacters)
            continue;
        std::string key = UnicodeText::canonical(text);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace ovra::ScreenQRPayloads
