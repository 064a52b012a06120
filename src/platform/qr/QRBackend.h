#pragma once

#include <memory>

#include "platform/QRDetector.h"

namespace ovra {

// The zbar detector, restricted to QR codes.
std::unique_ptr<QRDetector> makeZBarQRDetector();

}  // namespace ovra
