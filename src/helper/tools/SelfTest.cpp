/*
 * Records the microphone or the system audio for a given time, writes it as a WAV file, measures
 * it and reports as JSON. Each recording follows the same path: a collector takes the PCM the
 * capture's callback delivers, the thread sleeps cancellably, the capture is stopped, and only
 * then are the samples copied out. The recorders throw, and capture() turns what they throw into
 * an error object. The measuring functions work on PCM or tone ratios alone, so they need no
 * device.
 */
#include "helper/tools/SelfTest.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/DSP.h"
#include "core/Rounding.h"
#include "core/Uplink.h"
#include "core/WAV.h"
#include "helper/audio/AudioDevices.h"
#include "helper/audio/VoiceProcessingCapture.h"
#include "helper/session/HelperSession.h"
#include "helper/tools/Collector.h"
#include "helper/tools/ToolFiles.h"
#include "platform/Permissions.h"
#include "runtime/Cancellation.h"

namespace ovra::SelfTest {

namespace {

nlohmann::json optionalText(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// HelperSession::describe supplies the code and message, so a tool words an error as the session
// does.
nlohmann::json failure(const std::exception& error) {
    auto [code, message] = HelperSession::describe(error);
    return {{"error", code}, {"detail", message}};
}

// Stops the capture on every way out of the recording.
template <class Capture>
struct StopOnExit {
    Capture& capture;
    // Runs on normal exit and when the sleep throws on cancellation. The guard holds only a
    // reference, so the capture must be declared before it.
    ~StopOnExit() { capture.stop(); }
};

}  // namespace

double roundedDbfs(double rms) {
    return Rounding::round(DSP::dbfs(rms), 1);
}

nlohmann::json listDevices(ToolEnvironment& env) {
    nlohmann::json report = AudioDevices(env.hardware).listJSON();
    report["ok"] = true;
    report["screenRecordingPreflight"] = env.permissions.screenCapturePreflight();
    report["microphonePermission"] = authorizationWord(env.permissions.microphoneStatus());
    return report;
}

MicRecording captureMic(ToolEnvironment& env, double seconds,
                        const std::optional<std::string>& device) {
    // Declared before the capture because the callback keeps a reference to it: locals are
    // destroyed in reverse order, so the collector outlives the capture.
    Collector collector;
    MicCapture capture(env.hardware);
    MicRecording recording;
    {
        recording.info =
            capture.start(device, [&collector](const Bytes& pcm) { collector.append(pcm); });
        // Made after start() has returned, so a start that throws is not followed by stop(). The
        // inner block ends before the copy below, which therefore reads the samples of a stopped
        // capture.
        StopOnExit<MicCapture> stop{capture};
        env.cancellation.sleepFor(std::chrono::duration<double>(seconds));
    }
    recording.pcm = collector.copy();
    return recording;
}

SystemRecording captureSystem(ToolEnvironment& env, double seconds,
                              const std::vector<int32_t>& excludePids, bool excludeCurrentProcess) {
    Collector collector;
    SystemCapture capture(env.systemTap, env.permissions);
    SystemRecording recording;
    {
        recording.info = capture.start(excludePids, excludeCurrentProcess,
                                       [&collector](const Bytes& pcm) { collector.append(pcm); });
        StopOnExit<SystemCapture> stop{capture};
        env.cancellation.sleepFor(std::chrono::duration<double>(seconds));
    }
    recording.pcm = collector.copy();
    return recording;
}

// The report is filled step by step, but a failure returns a fresh object: a caller sees either
// "error" and "detail" or the full report, never a mixture.
nlohmann::json capture(ToolEnvironment& env, CaptureSource source, double seconds,
                       const std::string& out, const std::optional<std::string>& device,
                       const std::vector<int32_t>& excludePids, bool echoCancellation) {
    nlohmann::json report = {{"source", rawValue(source)}, {"seconds", seconds}, {"out", out}};
    Bytes pcm;
    try {
        switch (source) {
            case CaptureSource::dual:
                return {{"error", "bad_args"}, {"detail", "capture supports --source mic|system"}};
            case CaptureSource::system: {
                // The last argument leaves this process's own sound out of the recording, in
                // addition to the given pids.
                auto recording = captureSystem(env, seconds, excludePids, true);
                report["excludedPids"] = recording.info.excludedPids;
                report["unlistedPids"] = recording.info.unlistedPids;
                pcm = std::move(recording.pcm);
                break;
            }
            case CaptureSource::mic: {
                // Asked before any device is opened; the detail then names the permission state as
                // it stands after the request.
                if (!MicCapture::ensurePermission(env.permissions)) {
                    return {{"error", "microphone_permission"},
                            {"detail", std::string("microphone access is ") +
                                           authorizationWord(env.permissions.microphoneStatus())}};
                }
                if (!echoCancellation) {
                    auto recording = captureMic(env, seconds, device);
                    const auto& info = recording.info;
                    report["inputDevice"] = optionalText(info.deviceUID);
                    report["inputDeviceName"] = optionalText(info.deviceName);
                    report["inputDeviceFallback"] = info.fellBack;
                    report["hardwareSampleRate"] = info.hardwareSampleRate;
                    report["hardwareChannels"] = info.hardwareChannels;
                    pcm = std::move(recording.pcm);
                } else {
                    // The same order as in captureMic, written out here because the echo-cancelled
                    // start also reports its output device, gain control and ducking.
                    Collector collector;
                    VoiceProcessingCapture capture(env.hardware);
                    VoiceProcessingCapture::StartInfo info;
                    {
                        info = capture.start(
                            device, [&collector](const Bytes& chunk) { collector.append(chunk); });
                        StopOnExit<VoiceProcessingCapture> stop{capture};
                        env.cancellation.sleepFor(std::chrono::duration<double>(seconds));
                    }
                    pcm = collector.copy();
                    report["echoCancellation"] = true;
                    report["inputDevice"] = optionalText(info.deviceUID);
                    report["inputDeviceName"] = optionalText(info.deviceName);
                    report["inputDeviceFallback"] = info.fellBack;
                    report["aecOutputDevice"] = optionalText(info.outputDeviceUID);
                    report["agcDisabled"] = info.agcDisabled;
                    report["ducking"] = info.ducking;
                }
                break;
            }
        }
    } catch (const std::exception& error) {
        return failure(error);
    }

    // Integer division counts whole uplink frames only; a partial frame at the end is missing from
    // this count but is still in the file and in "bytes".
    const auto frames = pcm.size() / static_cast<size_t>(UplinkFormat::frameBytes);
    try {
        writeFile(out, WAV::pcm16Mono(16000, pcm), env.cancellation);
    } catch (const std::exception& error) {
        return failure(error);
    }
    const double rms = DSP::rms(DSP::int16Samples(pcm));
    report["ok"] = true;
    report["bytes"] = pcm.size();
    // Two bytes make one sample, hence the half: 48,000 bytes are 24,000 samples, or 1.5 s at 16
    // kHz.
    report["capturedSeconds"] = Rounding::round(static_cast<double>(pcm.size()) * 0.5 / 16000, 3);
    report["frames"] = frames;
    report["rms"] = Rounding::round(rms, 4);
    report["dbfs"] = roundedDbfs(rms);
    return report;
}

nlohmann::json analyse(const Bytes& pcm) {
    const auto samples = DSP::int16Samples(pcm);
    const double rms = DSP::rms(samples);
    return {{"toneRatio", Rounding::round(DSP::toneRatio(samples, 16000, 1000, 1600), 4)},
            {"rms", Rounding::round(rms, 4)},
            {"dbfs", roundedDbfs(rms)},
            {"capturedSeconds", Rounding::round(static_cast<double>(samples.size()) / 16000, 3)}};
}

// The order of the tests matters. The two recordings without exclusion are the controls: unless
// both reach 0.3, a low ratio with exclusion proves nothing, so they are judged first. The
// excluded ratios must then lie below 0.05. For example, 0.01, 0.6, 0.5 and 0.2 pass the controls
// and the self test but fail on the last ratio, as "partial" if the foreign process was unlisted
// and as "fail" otherwise. An unlisted process whose tone is absent anyway still passes.
std::string verdict(double self, double selfNotExcluded, double foreignNotExcluded,
                    double foreignExcluded, bool foreignUnlisted) {
    if (foreignNotExcluded < tonePresent) return "inconclusive_capture_missed_foreign_tone";
    if (selfNotExcluded < tonePresent) return "inconclusive_player_not_audible_to_sck";
    if (self >= toneAbsent) return "fail_self_audio_leaks_into_capture";
    if (foreignExcluded >= toneAbsent && foreignUnlisted) {
        return "partial_self_excluded_but_afplay_not_listed_by_sck";
    }
    if (foreignExcluded >= toneAbsent) return "fail_pid_exclusion_not_effective";
    return "pass";
}

}  // namespace ovra::SelfTest
