#pragma once

#include "platform/Permissions.h"

namespace ovra {

// A Linux desktop has no privacy grants for audio or the screen: everything is granted.
class LinuxPermissions final : public Permissions {
public:
    MicrophoneAuthorization microphoneStatus() override { return MicrophoneAuthorization::granted; }
    bool requestMicrophone(std::chrono::milliseconds) override { return true; }
    bool screenCapturePreflight() override { return true; }
    void requestScreenCapture() override {}
};

}  // namespace ovra
