/*
 * Plays a 1 kHz tone and records the system's audio to see whether the capture leaves out the
 * sources it is told to leave out. The tone comes first from a player inside this process and then
 * from a child process, each recorded with and without the exclusion. The phases run one after
 * another, so one phase's tone is stopped before the next recording starts. Each phase yields an
 * analysis whose tone ratio goes into the final verdict, and an exception in any phase replaces
 * the whole report with an error.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/DSP.h"
#include "core/WAV.h"
#include "helper/audio/TTSPlayer.h"
#include "helper/session/HelperSession.h"
#include "helper/tools/SelfTest.h"
#include "helper/tools/Slices.h"
#include "helper/tools/ToolFiles.h"
#include "platform/Permissions.h"
#include "runtime/Cancellation.h"
#include "runtime/ChildProcess.h"
#include "runtime/HelperError.h"

namespace ovra::SelfTest {

namespace {

// Stops the player on every way out of its phase.
struct PlayerPhase {
    TTSPlayer player;
    explicit PlayerPhase(AudioHardware& hardware) : player(hardware, 24000) {}
    ~PlayerPhase() { player.shutdown(); }
};

nlohmann::json selfPlayerPhase(ToolEnvironment& env, double seconds, bool excludeSelf) {
    PlayerPhase phase(env.hardware);
    // Three seconds longer than the recording, so the tone outlasts the wait before it: for 6
    // seconds, 9 seconds of tone against 0.3 + 6.
    const Bytes tone = DSP::pcm16Data(DSP::sine(1000, 24000, seconds + 3, 0.2));
    forEachSlice(tone, playerSliceBytes,
                 [&phase](Bytes slice) { phase.player.enqueue(std::move(slice)); });
    // Gives the player time to be heard, so that the recording does not open on silence and lower
    // the ratio.
    env.cancellation.sleepFor(std::chrono::milliseconds(300));
    const auto recording = captureSystem(env, seconds, {}, excludeSelf);
    nlohmann::json result = analyse(recording.pcm);
    result["excludesCurrentProcessAudio"] = excludeSelf;
    result["playerQueuedMsAfterCapture"] = phase.player.queuedMs();
    return result;
}

nlohmann::json foreignPhase(ToolEnvironment& env, const std::string& wav, double seconds,
                            bool exclude) {
    // Ended by its pid when the phase ends with the tone still playing, on every way out.
    ChildProcess child(env.paths.player, {wav});
    // Longer than the wait for the built-in player, because a new process has to start and open
    // the file before it sounds.
    env.cancellation.sleepFor(std::chrono::milliseconds(600));
    std::vector<int32_t> pids;
    if (exclude) pids.push_back(static_cast<int32_t>(child.pid()));
    // This process is excluded in both foreign phases, so the pid list is the one thing that
    // differs between them.
    const auto recording = captureSystem(env, seconds, pids, true);
    nlohmann::json result = analyse(recording.pcm);
    result["afplayPid"] = child.pid();
    if (exclude) {
        result["excludedPids"] = recording.info.excludedPids;
        result["unlistedPids"] = recording.info.unlistedPids;
    }
    child.terminate();
    return result;
}

// A phase without a numeric ratio counts as 0, the same as a recording without the tone.
double ratioOf(const nlohmann::json& phase) {
    const auto it = phase.find("toneRatio");
    return it != phase.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

nlohmann::json echo(ToolEnvironment& env, double seconds) {
    nlohmann::json phases = nlohmann::json::object();
    std::string phaseName;
    try {
        // Lives until the try block ends, so the tone file outlasts both foreign phases and is
        // removed before the report is built.
        WorkingFolder folder("ovra-helper-selftest-", "write_failed");
        const std::string wav = folder.file("tone-1khz.wav");
        writeFile(wav,
                  WAV::pcm16Mono(48000, DSP::pcm16Data(DSP::sine(1000, 48000, seconds + 3, 0.2))),
                  env.cancellation);
        // Set before each phase starts, so the handler below can tell which one threw; still empty
        // while the file is being written.
        phaseName = "self";
        phases["self"] = selfPlayerPhase(env, seconds, true);
        phaseName = "selfNotExcluded";
        phases["selfNotExcluded"] = selfPlayerPhase(env, seconds, false);
        phaseName = "foreignNotExcluded";
        phases["foreignNotExcluded"] = foreignPhase(env, wav, seconds, false);
        phaseName = "foreignExcluded";
        phases["foreignExcluded"] = foreignPhase(env, wav, seconds, true);
    } catch (const std::exception& error) {
        auto [code, message] = HelperSession::describe(error);
        nlohmann::json result = {{"error", code}, {"detail", message}};
        // The permission state is added for the two phases that use the built-in player; a later
        // phase reports the code and detail alone.
        if (code == "screen_recording_permission" &&
            (phaseName == "self" || phaseName == "selfNotExcluded")) {
            result["screenRecordingPreflight"] = env.permissions.screenCapturePreflight();
        }
        return result;
    }

    const double self = ratioOf(phases["self"]);
    const double selfNotExcluded = ratioOf(phases["selfNotExcluded"]);
    const double foreignNotExcluded = ratioOf(phases["foreignNotExcluded"]);
    const double foreignExcluded = ratioOf(phases["foreignExcluded"]);
    // A pid the capture could not list may not have been excluded, so a non-empty list is passed
    // to the verdict as a flag beside the ratios.
    const auto unlisted = phases["foreignExcluded"].value("unlistedPids", nlohmann::json::array());
    return {{"ok", true},
            {"selfToneRatio", self},
            {"selfNotExcludedRatio", selfNotExcluded},
            {"foreignNotExcludedRatio", foreignNotExcluded},
            {"foreignExcludedRatio", foreignExcluded},
            {"verdict", verdict(self, selfNotExcluded, foreignNotExcluded, foreignExcluded,
                                unlisted.is_array() && !unlisted.empty())},
            {"thresholds", {{"present", tonePresent}, {"absent", toneAbsent}}},
            {"secondsPerPhase", seconds},
            {"phases", phases}};
}

}  // namespace ovra::SelfTest
