#include "runtime/HelperError.h"

namespace ovra {

HelperError HelperError::osStatus(int32_t status, const std::string& step) {
    return HelperError("coreaudio", step + " failed (OSStatus " + std::to_string(status) + ")");
}

}  // namespace ovra
