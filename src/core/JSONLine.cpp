/*
 * Writes a JSON value as compact text on a single line. The writers append to one shared string
 * and return false for a value that cannot be written; that result travels up through the
 * recursion, and string then drops the partial text and returns the fallback. A caller thus gets a
 * complete text in either case, and data gives the same text as bytes.
 */
#include "core/JSONLine.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace ovra::JSONLine {

namespace {

// Checks the whole string before adding anything. Bytes from 0x80 up are copied as they are, so
// the output stays UTF-8 and is not escaped to ASCII.
bool writeString(std::string& out, const std::string& s) {
    if (!isValidUTF8(s)) return false;
    out += '"';
    // Unsigned matters: as a signed char, a byte such as 0xC3 would be negative and be taken for a
    // control character below.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    // Byte 0x1f becomes a backslash and u001f: six characters plus the terminator,
                    // which fit in buf.
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return true;
}

bool writeDouble(std::string& out, double d) {
    // JSON has no notation for NaN or infinity. nlohmann would write null; here the whole text
    // fails instead.
    if (!std::isfinite(d)) return false;
    // 2^63: whole numbers below it print exactly as integers.
    if (d == std::trunc(d) && std::fabs(d) < 9.2233720368547758e18) {
        out += std::to_string(static_cast<int64_t>(d));
        return true;
    }
    out += nlohmann::json(d).dump();
    return true;
}

// When this returns false, out may hold the start of an unfinished text, which the caller must
// discard.
bool write(std::string& out, const nlohmann::json& v, int depth) {
    // The reader refuses deeper input, so nothing legitimate gets near this.
    if (depth > 10000) return false;
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
            out += "null";
            return true;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return true;
        case T::number_integer:
            out += std::to_string(v.get<int64_t>());
            return true;
        case T::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return true;
        case T::number_float:
            return writeDouble(out, v.get<double>());
        case T::string:
            return writeString(out, v.get_ref<const std::string&>());
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                // One unwritable element fails the entire array, and with it everything around it.
                if (!write(out, e, depth + 1)) return false;
            }
            out += ']';
            return true;
        }
        case T::object: {
            // nlohmann keeps object members in a std::map: already sorted by key bytes.
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.items()) {
                if (!first) out += ',';
                first = false;
                // Keys pass the same UTF-8 check and escaping as string values.
                if (!writeString(out, key)) return false;
                out += ':';
                if (!write(out, value, depth + 1)) return false;
            }
            out += '}';
            return true;
        }
        default:
            return false;  // binary and discarded values
    }
}

}  // namespace

// Takes one sequence at a time: the lead byte gives the length and the top bits, and each
// following byte adds six more. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        uint32_t cp;
        // C0 and C1 are left out because they could only begin an overlong form of an ASCII
        // character.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text before its missing bytes are read.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0 and is overlong, ED A0
        // 80 is the surrogate 0xD800, and F4 90 80 80 is 0x110000, past the last code point.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

std::string string(const nlohmann::json& object) {
    std::string out;
    if (!write(out, object, 0)) return std::string(fallback);
    return out;
}

Bytes data(const nlohmann::json& object) {
    const std::string s = string(object);
    return Bytes(s.begin(), s.end());
}

}  // namespace ovra::JSONLine
