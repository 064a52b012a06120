#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovra::ScreenQRPayloads {

inline constexpr size_t limit = 8;
inline constexpr size_t maxCharacters = 2048;

// Decoded QR texts cleaned for the application: control and format characters removed, trimmed,
// empty, overlong and repeated texts skipped, at most `limit` kept, in input order.
std::vector<std::string> normalize(const std::vector<std::string>& decoded);

}  // namespace ovra::ScreenQRPayloads
