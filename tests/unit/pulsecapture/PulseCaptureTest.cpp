#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>

#include "core/DSP.h"
#include "core/WAV.h"
#include "fakes/FakePermissions.h"
#include "helper/MicCapture.h"
#include "helper/SystemCapture.h"
#include "platform/pulse/PulseHardware.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseSystemAudioTap.h"
#include "runtime/HelperError.h"
#include "unit/pulsehardware/PulseTestSupport.h"

extern char** environ;

namespace ovra {
namespace {

using namespace std::chrono_literals;

// A tone played by a process of its own, as another application would; ended by its pid.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double frequency, double seconds = 6) {
        char dir[] = "/tmp/ovra-tone-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        path_ = dir_ + "/tone.wav";
        const Bytes wav =
            WAV::pcm16Mono(48000, DSP::pcm16Data(DSP::sine(frequency, 48000, seconds, 0.5)));
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()),
                   static_cast<std::streamsize>(wav.size()));
        const std::string device = "--device=" + sink;
        const char* argv[] = {"/usr/bin/paplay", device.c_str(), path_.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
    }
    ~TonePlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string path_;
    pid_t pid_ = -1;
};

class Collector {
public:
    void add(const Bytes& b) {
        std::lock_guard guard(mutex_);
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }
    size_t size() {
        std::lock_guard guard(mutex_);
        return bytes_.size();
    }
    // Samples gathered after `skip` bytes.
    std::vector<int16_t> samples(size_t skip = 0) {
        std::lock_guard guard(mutex_);
        skip = std::min(skip, bytes_.size());
        return DSP::int16Samples(bytes_.data() + skip, bytes_.size() - skip);
    }

private:
    std::mutex mutex_;
    Bytes bytes_;
};

// What a desktop mixer does to end someone's recording (pactl has no such command).
bool killSourceOutput(uint32_t index) {
    PulseLoop loop;
    PulseLock lock(loop);
    return loop.waitOperationUnderLock(
        pa_context_kill_source_output(
            loop.contextUnderLock(), index,
            [](pa_context*, int, void* l) { static_cast<PulseLoop*>(l)->signalUnderLock(); },
            &loop),
        PulseLoop::operationTimeout);
}

bool serverHas(AudioHardware& hw, const std::string& uid) {
    const auto snapshot = hw.snapshot();
    if (!snapshot) return false;
    for (const HardwareDevice& d : snapshot->devices)
        if (d.uid == uid) return true;
    return false;
}

double ratio(const std::vector<int16_t>& samples, double frequency) {
    return DSP::toneRatio(samples, 16000, frequency, 1600);
}

class PulseCaptureTest : public PulseServerTest {
protected:
    // Waits until the server lists the process as one of its clients.
    bool listed(pid_t pid) {
        return waitFor([&] {
            try {
                const auto pids = tap.shareableContent().applicationPids;
                return std::find(pids.begin(), pids.end(), pid) != pids.end();
            } catch (const SystemAudioTapError&) {
                return false;
            }
        });
    }
    // Gathers about `seconds` of 16 kHz audio (bounded by twice that time).
    bool gather(Collector& c, double seconds) {
        const size_t target = c.size() + static_cast<size_t>(seconds * 32000);
        return waitFor([&] { return c.size() >= target; },
                       std::chrono::milliseconds(static_cast<int>(seconds * 2000) + 2000));
    }

    PulseHardware hw;
    PulseSystemAudioTap tap;
    FakePermissions permissions;
};

TEST_F(PulseCaptureTest, MicrophoneToneArrivesAtSixteenKilohertz) {
    MicCapture mic(hw);
    Collector c;
    const MicCapture::StartInfo info = mic.start("ovra_mic", [&](const Bytes& b) { c.add(b); });
    // The rate below counts every byte since the start, so the time does too.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(info.deviceUID, "ovra_mic");
    EXPECT_EQ(info.deviceName, "Ovra Test Microphone");
    EXPECT_FALSE(info.fellBack);
    EXPECT_EQ(info.hardwareSampleRate, 48000);
    EXPECT_EQ(info.hardwareChannels, 1);
    TonePlayer tone("ovra_mic_feed", 1000);
    ASSERT_GT(tone.pid(), 0);
    ASSERT_TRUE(gather(c, 2.0));
    mic.stop();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t bytes = c.size();
    EXPECT_EQ(bytes % 2, 0u);
    // 16,000 samples a second, give or take the converter's latency and the server's buffering.
    EXPECT_LT(static_cast<double>(bytes), 32000 * (elapsed + 0.5));
    EXPECT_GE(ratio(c.samples(), 1000), 0.9);
    EXPECT_EQ(c.size(), bytes);  // nothing after stop
}

TEST_F(PulseCaptureTest, MicrophoneUnknownUIDFallsBackToTheDefault) {
    MicCapture mic(hw);
    const MicCapture::StartInfo info = mic.start("no_such_mic", [](const Bytes&) {});
    EXPECT_TRUE(info.fellBack);
    EXPECT_EQ(info.deviceUID, "ovra_mic");
}

TEST_F(PulseCaptureTest, MicrophoneThatGoesAwayIsReported) {
    auto load = [](const std::string& args) {
        std::string index = pactl("load-module " + args);
        while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back())))
            index.pop_back();
        return index;
    };
    const std::string sinkModule =
        load("module-null-sink sink_name=ovra_gone rate=48000 channels=1");
    const std::string sourceModule =
        load("module-remap-source source_name=ovra_gone_mic master=ovra_gone.monitor");
    ASSERT_TRUE(waitFor([&] { return serverHas(hw, "ovra_gone_mic"); }));
    MicCapture mic(hw);
    std::atomic<int> errors{0};
    mic.onError = [&](const HelperError& e) {
        EXPECT_EQ(e.code(), "coreaudio");
        ++errors;
    };
    const MicCapture::StartInfo info = mic.start("ovra_gone_mic", [](const Bytes&) {});
    EXPECT_EQ(info.deviceUID, "ovra_gone_mic");
    pactl("unload-module " + sourceModule);
    pactl("unload-module " + sinkModule);
    EXPECT_TRUE(waitFor([&] { return errors.load() == 1; }));
    mic.stop();
    EXPECT_EQ(errors, 1);
}

TEST_F(PulseCaptureTest, ToneOnTheDefaultSinkArrivesAsSystemAudio) {
    SystemCapture system(tap, permissions);
    Collector c;
    system.start({}, false, [&](const Bytes& b) { c.add(b); });
    TonePlayer tone("ovra_speakers", 440);
    ASSERT_TRUE(gather(c, 2.0));
    system.stop();
    EXPECT_GE(ratio(c.samples(), 440), 0.9);
}

TEST_F(PulseCaptureTest, ExcludedProcessIsAbsentWhileOthersArePresent) {
    TonePlayer excluded("ovra_speakers", 440);
    ASSERT_TRUE(listed(excluded.pid()));
    SystemCapture system(tap, permissions);
    Collector c;
    const SystemCapture::StartInfo info =
        system.start({excluded.pid(), 999999}, true, [&](const Bytes& b) { c.add(b); });
    EXPECT_EQ(info.excludedPids, std::vector<int32_t>{excluded.pid()});
    EXPECT_EQ(info.unlistedPids, std::vector<int32_t>{999999});
    // A stream that starts after the capture is followed.
    TonePlayer other("ovra_speakers", 1000);
    ASSERT_TRUE(listed(other.pid()));
    ASSERT_TRUE(gather(c, 0.5));
    const size_t settled = c.size();
    ASSERT_TRUE(gather(c, 2.0));
    system.stop();
    const auto samples = c.samples(settled);
    EXPECT_LT(ratio(samples, 440), 0.05);
    EXPECT_GE(ratio(samples, 1000), 0.3);
}

// The whole mix and the filtered capture, each a case of its own so that they run side by side.
class PulseCaptureModeTest : public PulseCaptureTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, PulseCaptureModeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Filtered" : "WholeMix"; });

TEST_P(PulseCaptureModeTest, CaptureMovesToANewDefaultOutput) {
    const bool filtering = GetParam();
    ASSERT_TRUE(setDefaultSink("ovra_speakers"));
    SystemCapture system(tap, permissions);
    Collector c;
    std::atomic<int> errors{0};
    system.onError = [&](const HelperError&) { ++errors; };
    system.start({}, filtering, [&](const Bytes& b) { c.add(b); });
    ASSERT_TRUE(setDefaultSink("ovra_headphones"));
    TonePlayer tone("ovra_headphones", 1000);
    ASSERT_TRUE(gather(c, 0.5));
    const size_t settled = c.size();
    ASSERT_TRUE(gather(c, 1.5));
    system.stop();
    EXPECT_GE(ratio(c.samples(settled), 1000), 0.9);
    EXPECT_EQ(errors, 0);
}

TEST_P(PulseCaptureModeTest, KilledStreamIsReportedAsAFailure) {
    const bool filtering = GetParam();
    SystemCapture system(tap, permissions);
    std::atomic<int> errors{0};
    std::optional<HelperError> last;
    std::mutex mutex;
    system.onError = [&](const HelperError& e) {
        std::lock_guard guard(mutex);
        last = e;
        ++errors;
    };
    system.start({}, filtering, [](const Bytes&) {});
    // The capture's own record stream, by its name.
    const std::string list = pactl("list source-outputs");
    std::smatch m;
    const std::regex entry(R"(Source Output #(\d+)[^#]*?media\.name = "system audio")");
    ASSERT_TRUE(std::regex_search(list, m, entry)) << list;
    ASSERT_TRUE(killSourceOutput(static_cast<uint32_t>(std::stoul(m[1].str()))));
    ASSERT_TRUE(waitFor([&] { return errors.load() == 1; }));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(last->code(), "system_capture_failed");
        EXPECT_NE(last->message().find("record stream failed"), std::string::npos);
    }
    system.stop();
    EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace ovra
