#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ovra {

// The error value used everywhere: a snake_case code and a message for people.
class HelperError : public std::exception {
public:
    HelperError(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)), text_(code_ + ": " + message_) {}

    // A failed platform audio step: "<step> failed (OSStatus <status>)".
    static HelperError osStatus(int32_t status, const std::string& step);

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    // "<code>: <message>"
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const HelperError& other) const {
        return code_ == other.code_ && message_ == other.message_;
    }

private:
    std::string code_;
    std::string message_;
    std::string text_;
};

// The system's text for an error number. Safe on any thread, which strerror is not.
std::string errnoText(int error);

}  // namespace ovra
