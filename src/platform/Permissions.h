#pragma once

#include <chrono>

namespace ovra {

// The microphone grant as the system reports it.
enum class MicrophoneAuthorization { undetermined, restricted, denied, granted };

// The status word used in messages: "undetermined", "restricted", "denied", "granted".
inline const char* authorizationWord(MicrophoneAuthorization status) {
    switch (status) {
        case MicrophoneAuthorization::undetermined:
            return "undetermined";
        case MicrophoneAuthorization::restricted:
            return "restricted";
        case MicrophoneAuthorization::denied:
            return "denied";
        case MicrophoneAuthorization::granted:
            return "granted";
    }
    return "unknown";
}

// The system's privacy grants for the microphone and for capturing what the screen shows and
// the computer plays.
class Permissions {
public:
    virtual ~Permissions() = default;

    virtual MicrophoneAuthorization microphoneStatus() = 0;
    // Asks the user and waits at most `timeout` for the answer; true only when granted.
    virtual bool requestMicrophone(std::chrono::milliseconds timeout) = 0;

    // Whether screen and system-audio capture is granted, without asking.
    virtual bool screenCapturePreflight() = 0;
    // Asks the user for screen capture; returns at once, the answer is not awaited.
    virtual void requestScreenCapture() = 0;
};

}  // namespace ovra
