/*
 * Chooses the code to report, passing two failure codes through and folding the rest into one.
 */
#include "core/EchoCancellationFallback.h"

namespace ovra::EchoCancellationFallback {

std::string errorCode(const std::string& failureCode) {
    if (failureCode == "microphone_permission" || failureCode == "no_input_device")
        return failureCode;
    return "aec_failed";
}

}  // namespace ovra::EchoCancellationFallback
