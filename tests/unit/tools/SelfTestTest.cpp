/*
 * Runs the capture, device listing, echo and echo-cancellation tools against fake audio hardware,
 * a fake system tap and fake permissions, and compares the JSON reports they return. The fixture
 * joins the fakes into one ToolEnvironment, so a test arranges a failure by changing a fake or a
 * tool path and then calls the tool. Shell scripts written into a private TMPDIR stand in for
 * external programs, and the same directory shows whether a tool left a working folder behind. The
 * verdict table needs none of this and passes plain numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/LogCapture.h"
#include "helper/tools/SelfTest.h"
#include "helper/tools/SelfTestAEC.h"
#include "runtime/Cancellation.h"

using namespace ovra;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(SelfTestVerdictTest, FirstMatchingRuleWins) {
    struct Case {
        double self, selfNot, foreignNot, foreignEx;
        bool unlisted;
        const char* verdict;
    };
    // The first row meets two rules at once, since neither tone was heard, and expects the missed
    // foreign tone, so that rule is tried first. The thresholds sit on the edges: 0.3 counts as
    // heard and 0.2999 does not, 0.05 counts as a leak and 0.0499 does not. The unlisted flag
    // matters only once foreignEx is a leak: at 0.0499 the verdict is still a pass.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, false, "inconclusive_capture_missed_foreign_tone"},
        {0, 0.92, 0.95, 0, false, "pass"},
        {0, 0.9, 0.2999, 0, false, "inconclusive_capture_missed_foreign_tone"},
        {0, 0.9, 0.3, 0, false, "pass"},
        {0.9, 0.2, 0.9, 0, false, "inconclusive_player_not_audible_to_sck"},
        {0.05, 0.9, 0.9, 0, false, "fail_self_audio_leaks_into_capture"},
        {0.0499, 0.9, 0.9, 0.0499, true, "pass"},
        {0, 0.9, 0.9, 0.6, true, "partial_self_excluded_but_afplay_not_listed_by_sck"},
        {0, 0.9, 0.9, 0.6, false, "fail_pid_exclusion_not_effective"},
        {0, 0.9, 0.9, 0.05, false, "fail_pid_exclusion_not_effective"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelfTest::verdict(c.self, c.selfNot, c.foreignNot, c.foreignEx, c.unlisted),
                  c.verdict)
            << c.self << " " << c.selfNot << " " << c.foreignNot << " " << c.foreignEx;
    }
}

// A private temporary directory, so that a working folder left behind is seen.
class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/ovra-tools-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        // The old value is copied before setenv, which may invalidate the pointer from getenv. The
        // optional keeps an unset variable apart from an empty one.
        const char* old = std::getenv("TMPDIR");
        if (old) savedTmp = old;
        setenv("TMPDIR", dir.c_str(), 1);
        // The last two numbers are the ids of the default input and output: the reports below name
        // "mic" (3) and "speakers" (2).
        hardware.setDevices({FakeAudioHardware::output(2, "speakers", "Speakers"),
                             FakeAudioHardware::input(3, "mic", "Mic")},
                            3, 2);
    }
    void TearDown() override {
        if (savedTmp) {
            setenv("TMPDIR", savedTmp->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        fs::remove_all(dir);
    }

    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before it can be run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    // Entries of the temporary directory other than the test's own scripts and files.
    size_t workingFolders() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.is_directory()) ++n;
        }
        return n;
    }

    std::string dir;
    std::optional<std::string> savedTmp;
    FakeAudioHardware hardware;
    FakeSystemAudioTap tap;
    FakePermissions permissions;
    Cancellation cancellation;
    // Declared after the fakes because members are initialised in declaration order. Tests change
    // a fake after this point and expect the tools to notice.
    ToolEnvironment env{hardware, tap, permissions, cancellation};
};

using CaptureToolTest = ToolFixture;

TEST_F(CaptureToolTest, SilentRecordingWritesAnEmptyWavFile) {
    const std::string out = dir + "/silent.wav";
    // Zero seconds record no samples. The level then reports the floor of -120 instead of the
    // logarithm of zero, and the file is the 44-byte WAV header alone.
    const json report = SelfTest::capture(env, CaptureSource::mic, 0, out, std::nullopt, {}, false);
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["bytes"], 0);
    EXPECT_EQ(report["frames"], 0);
    EXPECT_EQ(report["rms"], 0);
    EXPECT_EQ(report["dbfs"], -120);
    EXPECT_EQ(report["inputDevice"], "mic");
    EXPECT_FALSE(report.contains("echoCancellation"));
    EXPECT_EQ(fs::file_size(out), 44u);
}

TEST_F(CaptureToolTest, FailuresReplaceTheReport) {
    const json dual = SelfTest::capture(env, CaptureSource::dual, 0, dir + "/x.wav", {}, {}, false);
    EXPECT_EQ(dual,
              json({{"error", "bad_args"}, {"detail", "capture supports --source mic|system"}}));

    // The first path lacks its parent folder and the second is itself a folder, so neither can be
    // opened for writing.
    for (const std::string& out : {dir + "/missing/x.wav", dir}) {
        const json r = SelfTest::capture(env, CaptureSource::mic, 0, out, {}, {}, false);
        // Two keys mean that no field of a successful report is mixed into the error.
        EXPECT_EQ(r.size(), 2u) << r.dump();
        EXPECT_EQ(r["error"], "write_failed");
        EXPECT_NE(r["detail"].get<std::string>().find(out), std::string::npos);
    }

    // An undetermined grant makes the tool ask once; the refusal is then reported as denied.
    permissions.status = MicrophoneAuthorization::undetermined;
    permissions.userGrants = false;
    const json refused =
        SelfTest::capture(env, CaptureSource::mic, 0, dir + "/x.wav", {}, {}, false);
    EXPECT_EQ(refused, json({{"error", "microphone_permission"},
                             {"detail", "microphone access is denied"}}));
    EXPECT_EQ(permissions.microphoneRequests, 1);
    // The dual call above named this path too, so neither refusal may create the output file.
    EXPECT_FALSE(fs::exists(dir + "/x.wav"));

    // With the grant in place the run gets as far as opening the device, whose error supplies both
    // the code and the detail.
    permissions.status = MicrophoneAuthorization::granted;
    hardware.failRecordOpen(HelperError("no_input_device", "no microphone"));
    const json failed =
        SelfTest::capture(env, CaptureSource::mic, 0, dir + "/x.wav", {}, {}, false);
    EXPECT_EQ(failed, json({{"error", "no_input_device"}, {"detail", "no microphone"}}));
}

TEST_F(CaptureToolTest, ListDevicesAddsTheGrants) {
    permissions.status = MicrophoneAuthorization::undetermined;
    const json report = SelfTest::listDevices(env);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["microphonePermission"], "undetermined");
    EXPECT_EQ(report["screenRecordingPreflight"], true);
    EXPECT_EQ(report["defaultOutput"], "speakers");
    // Listing reports an undetermined grant as it is and must not prompt the user for it.
    EXPECT_EQ(permissions.microphoneRequests, 0);
}

using EchoToolTest = ToolFixture;

TEST_F(EchoToolTest, MissingScreenGrantEndsTheTestInItsFirstPhase) {
    LogCapture quiet;
    permissions.screenGranted = false;
    tap.failStart(
        SystemAudioTapError("The user declined TCCs for application, window, display "
                            "capture"));
    const json r = SelfTest::echo(env, 0.2);
    EXPECT_EQ(r,
              json({{"error", "screen_recording_permission"},
                    {"detail", "The user declined TCCs for application, window, display capture"},
                    {"screenRecordingPreflight", false}}));
    // No later phase ran, the player is shut down and the tone file's folder is gone.
    EXPECT_EQ(hardware.playbackStreams().size(), 1u);
    EXPECT_TRUE(hardware.lastPlaybackStream()->closed);
    EXPECT_EQ(workingFolders(), 0u);
}

TEST_F(EchoToolTest, AFailingPlayerLaunchIsAnInternalError) {
    LogCapture quiet;
    // Nothing creates this path, so the launch itself fails and the detail carries the system's
    // text for a missing file.
    env.paths.player = dir + "/absent";
    const json r = SelfTest::echo(env, 0);
    EXPECT_EQ(r,
              json({{"error", "internal"},
                    {"detail", "could not start " + dir + "/absent: No such file or directory"}}));
    EXPECT_EQ(workingFolders(), 0u);
}

using AECPrepareTest = ToolFixture;

TEST_F(AECPrepareTest, FailingToolsGiveThePrepareErrorAndLeaveNoFolder) {
    LogCapture quiet;
    const std::string ok = script("ok", "exit 0");
    const std::string fails = script("fails", "exit 1");
    // A converter that writes no WAV data.
    const std::string empty = script("empty", "for last; do :; done; : > \"$last\"");
    struct Case {
        ToolPaths paths;
        std::string detail;
    };
    // The rows follow the order of preparation: speech first, then the converter. Where speech is
    // `ok`, the error can only come from the converter step. An exit status gets the
    // "prepare_failed: " prefix in the detail, while a failed launch or an unreadable clip does
    // not.
    const std::vector<Case> cases = {
        {{.speech = fails}, "prepare_failed: " + fails + " exited 1"},
        {{.converter = fails, .speech = ok}, "prepare_failed: " + fails + " exited 1"},
        {{.speech = dir + "/absent"},
         "could not start " + dir + "/absent: No such file or directory"},
        {{.converter = empty, .speech = ok}, "could not read the converted speech clip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        env.paths = c.paths;
        const json r = SelfTestAEC::run(env, 0.5f, false, 1);
        EXPECT_EQ(r, json({{"error", "prepare_failed"}, {"detail", c.detail}}));
        // The rows share one directory, so a folder left by an earlier row would fail the later
        // ones too.
        EXPECT_EQ(workingFolders(), 0u);
    }
}

TEST_F(AECPrepareTest, RefusedMicrophoneRunsNothing) {
    permissions.status = MicrophoneAuthorization::restricted;
    // The speech program leaves a file when it runs; its absence shows that the permission is
    // checked before any program starts.
    env.paths.speech = script("marker", "touch " + dir + "/ran");
    EXPECT_EQ(
        SelfTestAEC::run(env, 0.5f, false, 1),
        json({{"error", "microphone_permission"}, {"detail", "microphone access is restricted"}}));
    EXPECT_FALSE(fs::exists(dir + "/ran"));
    EXPECT_EQ(workingFolders(), 0u);
}

}  // namespace
