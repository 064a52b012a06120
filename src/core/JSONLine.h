#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace ovra::JSONLine {

// Written whenever an object cannot be: non-finite numbers, invalid UTF-8, binary values.
inline constexpr std::string_view fallback =
    R"({"event":"error","code":"internal","message":"unserializable JSON"})";

// Compact JSON, keys sorted, "/" unescaped, UTF-8 as is, whole-number doubles without ".0".
// Never fails: an unwritable value gives the fallback text. No trailing line feed.
std::string string(const nlohmann::json& object);
Bytes data(const nlohmann::json& object);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

}  // namespace ovra::JSONLine
