#pragma once

#include <memory>

#include "platform/AudioHardware.h"
#include "platform/SystemAudioTap.h"

namespace ovra {

// The only door to the audio-server backend (PulseAudio, or PipeWire's pulse server): its
// system headers stay inside this folder.
std::unique_ptr<AudioHardware> makePulseAudioHardware();
std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap();

}  // namespace ovra
