#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ovra::SubtitleTail {

inline constexpr std::string_view ellipsis = "…";

// The longest end of the text, behind a leading ellipsis, that `fits` accepts; the whole text
// when it fits. Never splits a user-perceived character. `fits` must accept every shorter tail
// of a tail it accepts.
std::string fit(std::string_view text, const std::function<bool(const std::string&)>& fits);

}  // namespace ovra::SubtitleTail
