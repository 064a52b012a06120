#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::UnicodeText {

// White space and line breaks (the Unicode White_Space property) removed at both ends.
std::string trimmed(std::string_view text);

// Every scalar of general category Cc or Cf removed; a malformed UTF-8 sequence becomes U+FFFD, so
// the result is always valid UTF-8.
std::string removingControlAndFormat(std::string_view text);

// User-perceived characters (extended grapheme clusters), in order.
std::vector<std::string_view> graphemes(std::string_view text);
size_t graphemeCount(std::string_view text);
// The first n characters of the text (all of it when it has fewer).
std::string prefix(std::string_view text, size_t n);

// The canonical (NFC) form: two texts that read the same compare equal by it.
std::string canonical(std::string_view text);

}  // namespace ovra::UnicodeText
