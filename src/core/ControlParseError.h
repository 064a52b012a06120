#pragma once

#include <stdexcept>
#include <string>

namespace ovra {

// A refused control request: the code word and message the application receives.
class ControlParseError : public std::runtime_error {
public:
    ControlParseError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }
    std::string message() const { return what(); }

private:
    std::string code_;
};

}  // namespace ovra
