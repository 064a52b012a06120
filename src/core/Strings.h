#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/UILocale.h"

namespace ovra::Strings {

// Keys whose Simplified Chinese wording is ours; every lookup of these rows uses the constant so
// that the table key and what zh-Hans shows never drift apart.
namespace Keys {
inline constexpr std::string_view statusIdle = "未开始";
inline constexpr std::string_view statusFinished = "已结束";
inline constexpr std::string_view statusError = "出错了";
inline constexpr std::string_view microphoneButtonOn = "关麦";
inline constexpr std::string_view alignmentRight = "右对齐";
}  // namespace Keys

// The text of `key` (the Simplified Chinese text) in `locale`; a key missing from the table
// shows as itself in every language.
std::string text(std::string_view key, UILocale locale);

// text(key, locale) with "{0}", "{1}", ... replaced by the arguments in turn. Plain replacement:
// an argument holding "{1}" is replaced again when argument 1 is substituted; placeholders
// without an argument stay.
std::string format(std::string_view key, UILocale locale, const std::vector<std::string>& args);

// Every key of the table, in no particular order.
std::vector<std::string> keys();

}  // namespace ovra::Strings
