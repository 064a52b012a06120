#pragma once

#include <atomic>

#include "platform/Permissions.h"

namespace ovra {

// Grants whose answers a test sets; counts what was asked.
class FakePermissions final : public Permissions {
public:
    std::atomic<MicrophoneAuthorization> status{MicrophoneAuthorization::granted};
    // What the user answers to a microphone prompt; the status becomes granted or denied.
    std::atomic<bool> userGrants{true};
    std::atomic<bool> screenGranted{true};
    std::atomic<int> microphoneRequests{0};
    std::atomic<int> screenRequests{0};

    MicrophoneAuthorization microphoneStatus() override { return status.load(); }
    bool requestMicrophone(std::chrono::milliseconds) override {
        ++microphoneRequests;
        if (status.load() != MicrophoneAuthorization::undetermined)
            return status.load() == MicrophoneAuthorization::granted;
        status =
            userGrants.load() ? MicrophoneAuthorization::granted : MicrophoneAuthorization::denied;
        return userGrants.load();
    }
    bool screenCapturePreflight() override { return screenGranted.load(); }
    void requestScreenCapture() override { ++screenRequests; }
};

}  // namespace ovra
