#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/CaptureSource.h"
#include "helper/audio/MicCapture.h"
#include "helper/audio/SystemCapture.h"
#include "helper/tools/ToolEnvironment.h"

namespace ovra::SelfTest {

// "list-devices": the device list with "ok", "screenRecordingPreflight" and
// "microphonePermission".
nlohmann::json listDevices(ToolEnvironment& env);

// "capture": records the microphone (plain or echo-cancelled) or the system audio and writes it
// as a 16 kHz mono WAV file. Never throws: a failure is {"error", "detail"}.
nlohmann::json capture(ToolEnvironment& env, CaptureSource source, double seconds,
                       const std::string& out, const std::optional<std::string>& device,
                       const std::vector<int32_t>& excludePids, bool echoCancellation);

struct MicRecording {
    Bytes pcm;
    MicCapture::StartInfo info;
};
struct SystemRecording {
    Bytes pcm;
    SystemCapture::StartInfo info;
};

// Record for `seconds`; they throw the capture's start error or Cancellation::Cancelled, with
// the capture stopped.
MicRecording captureMic(ToolEnvironment& env, double seconds,
                        const std::optional<std::string>& device);
SystemRecording captureSystem(ToolEnvironment& env, double seconds,
                              const std::vector<int32_t>& excludePids, bool excludeCurrentProcess);

// "selftest-echo": whether the system capture leaves out this process's sound and a child's
// whose pid it is told. Never throws.
nlohmann::json echo(ToolEnvironment& env, double seconds);

// The measures of one system recording (16 kHz mono 16-bit): "toneRatio" at 1 kHz, "rms",
// "dbfs", "capturedSeconds".
nlohmann::json analyse(const Bytes& pcm);

inline constexpr double tonePresent = 0.3;
inline constexpr double toneAbsent = 0.05;

// The verdict word for the four tone ratios.
std::string verdict(double self, double selfNotExcluded, double foreignNotExcluded,
                    double foreignExcluded, bool foreignUnlisted);

// The level of 16-bit samples in dBFS to one decimal, -120 for silence.
double roundedDbfs(double rms);

}  // namespace ovra::SelfTest
