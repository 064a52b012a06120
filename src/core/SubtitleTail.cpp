/*
 * Cuts a text from the front until an ellipsis plus its remaining end passes the caller's `fits`
 * test, by binary search over the number of whole characters kept.
 */
#include "core/SubtitleTail.h"

#include "core/UnicodeText.h"

namespace ovra::SubtitleTail {

std::string fit(std::string_view text, const std::function<bool(const std::string&)>& fits) {
    if (text.empty()) return std::string();
    std::string whole(text);
    if (fits(whole)) return whole;

    const auto characters = UnicodeText::graphemes(text);
    const size_t n = characters.size();
    // The last k characters start at this byte offset.
    auto tail = [&](size_t k) {
        const size_t start =
            k == 0 ? text.size() : static_cast<size_t>(characters[n - k].data() - text.data());
        return std::string(ellipsis) + std::string(text.substr(start));
    };
    // The whole text was just refused, so at most n - 1 characters are kept. If even the bare
    // ellipsis is refused, low stays 0 and it is returned all the same.
    size_t low = 0;
    size_t high = n - 1;
    while (low < high) {
        // Rounded up so that `low = mid` moves forward: with low 3 and high 4, rounding down would
        // give 3 again and loop forever.
        const size_t mid = (low + high + 1) / 2;
        if (fits(tail(mid))) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return tail(low);
}

}  // namespace ovra::SubtitleTail
