/*
 * Cleans, cuts and normalizes UTF-8 text with ICU. Splitting, counting and prefixing share one
 * list of byte offsets where user-perceived characters begin and end, so they agree on what a
 * character is. Trimming and filtering instead walk the bytes scalar by scalar, and normalizing
 * goes through UTF-16 and back. The views handed out by the splitter point into the caller's text,
 * which must outlive them.
 */
#include "core/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace ovra::UnicodeText {

namespace {

// Offsets of the grapheme boundaries of a UTF-8 text, 0 and the end included.
std::vector<size_t> boundaries(std::string_view text) {
    // The leading 0 is there even for empty text, so the list holds one entry more than there are
    // characters and callers can subtract 1 without wrapping.
    std::vector<size_t> out{0};
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> utHolder(ut, &utext_close);
    // ICU calls do nothing when status already holds a failure, so one check after the set-up
    // covers the steps before it. The iterator's holder is declared after the text's and so closes
    // first, while the text it reads is still open.
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> biHolder(bi, &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
    if (U_FAILURE(status)) {
        // Without ICU data every byte would be a character; never split inside a scalar instead.
        int32_t i = 0;
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        const auto n = static_cast<int32_t>(text.size());
        while (i < n) {
            UChar32 c;
            // Moves i past one scalar or one malformed sequence, so the loop ends on any input.
            U8_NEXT(s, i, n, c);
            (void)c;
            out.push_back(static_cast<size_t>(i));
        }
        return out;
    }
    // Over a UTF-8 UText the iterator reports native indexes, which are byte offsets and need no
    // conversion from UTF-16.
    for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi)) {
        out.push_back(static_cast<size_t>(b));
    }
    if (out.back() != text.size()) out.push_back(text.size());
    return out;
}

}  // namespace

std::string trimmed(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, n, c);
        // A malformed sequence gives a negative c and ends the trimming there, so broken bytes are
        // kept. The same holds at the other end.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = n;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        // Steps back from prev but not below start, so the two trims cannot overlap.
        U8_PREV(s, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string removingControlAndFormat(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a malformed sequence
            continue;
        }
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        // Copies the scalar's original bytes; nothing is encoded anew.
        out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

std::vector<std::string_view> graphemes(std::string_view text) {
    const auto b = boundaries(text);
    std::vector<std::string_view> out;
    out.reserve(b.size() - 1);
    for (size_t i = 1; i < b.size(); ++i) out.push_back(text.substr(b[i - 1], b[i] - b[i - 1]));
    return out;
}

size_t graphemeCount(std::string_view text) {
    return boundaries(text).size() - 1;
}

std::string prefix(std::string_view text, size_t n) {
    const auto b = boundaries(text);
    // b[n] is the end of the n-th character. With 3 characters b has 4 entries: n = 2 cuts at
    // b[2], while n = 3 gives 4 >= 4 and returns the whole text.
    if (n + 1 >= b.size()) return std::string(text);
    return std::string(text.substr(0, b[n]));
}

std::string canonical(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not deleted here. If it cannot be had, or
    // normalizing fails, the text comes back unchanged.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normal = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace ovra::UnicodeText
