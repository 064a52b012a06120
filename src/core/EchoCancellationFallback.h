#pragma once

#include <string>

namespace ovra::EchoCancellationFallback {

// The "echoCancellationError" of a start whose echo cancellation failed and fell back to the
// plain microphone: a missing permission or device keeps its own code (the plain microphone
// will meet it too), every other failure is "aec_failed".
std::string errorCode(const std::string& failureCode);

}  // namespace ovra::EchoCancellationFallback
