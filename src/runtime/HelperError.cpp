#include "runtime/HelperError.h"

#include <cstring>

namespace ovra {

HelperError HelperError::osStatus(int32_t status, const std::string& step) {
    return HelperError("coreaudio", step + " failed (OSStatus " + std::to_string(status) + ")");
}

std::string errnoText(int error) {
    char buffer[256];
    // The GNU form: returns the buffer or a constant text, never storage shared between threads.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace ovra
