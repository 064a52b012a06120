/*
 * Builds the audio-server objects behind their abstract interfaces, each call giving the caller a
 * new one to own.
 */
#include "platform/pulse/PulseBackend.h"

#include "platform/pulse/PulseHardware.h"
#include "platform/pulse/PulseSystemAudioTap.h"

namespace ovra {

std::unique_ptr<AudioHardware> makePulseAudioHardware() {
    return std::make_unique<PulseHardware>();
}

std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap() {
    return std::make_unique<PulseSystemAudioTap>();
}

}  // namespace ovra
