#pragma once

#include <exception>
#include <string>

namespace ovra {

// A refused control request: the code word and message the application receives. The message is
// kept whole as bytes: a word from the peer may hold a NUL, which what() would cut.
class ControlParseError : public std::exception {
public:
    ControlParseError(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)) {}
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string code_;
    std::string message_;
};

}  // namespace ovra
