#pragma once

#include <string>
#include <string_view>

namespace ovra::Log {

// One line per call on standard error: "[OvraDavazAzuzed] <UTC time> <LEVEL> <message>".
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

// The line as written, for a given level and time in milliseconds since the epoch.
std::string formatLine(std::string_view level, std::string_view message, int64_t epochMillis);

}  // namespace ovra::Log
