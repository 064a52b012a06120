#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/DSP.h"
#include "core/WAV.h"
#include "fakes/FakePermissions.h"
#include "helper/audio/MicCapture.h"
#include "helper/audio/SystemCapture.h"
#include "platform/pulse/PulseHardware.h"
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

// The longest stretch, in ms, over which a steady 1 kHz tone at 16 kHz drops below half its
// usual level, between its first and last loud moment.
double longestGapMillis(const std::vector<int16_t>& samples) {
    const size_t window = 48;  // three periods
    std::vector<double> levels;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        double energy = 0;
        for (size_t i = at; i < at + window; ++i) energy += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(energy / window));
    }
    if (levels.empty()) return 0;
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double quiet = sorted[sorted.size() / 2] / 2;
    size_t first = 0, last = levels.size();
    while (first < levels.size() && levels[first] < quiet) ++first;
    while (last > first && levels[last - 1] < quiet) --last;
    size_t longest = 0, run = 0;
    for (size_t i = first; i < last; ++i) {
        run = levels[i] < quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest * window) / 16.0;
}

// The largest step, as a share of full scale, away from how a steady tone at `frequency` (16 kHz)
// goes on from its last two samples: a click where the capture switches, or where a stream
// joins or leaves the mix, shows as such a step; a fade does not.
double largestStep(const std::vector<int16_t>& samples, double frequency) {
    const double c = 2 * std::cos(2 * M_PI * frequency / 16000);
    double largest = 0;
    for (size_t i = 2; i < samples.size(); ++i)
        largest = std::max(largest, std::abs(samples[i] - c * samples[i - 1] + samples[i - 2]));
    return largest / 32768;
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
    ASSERT_TRUE(gather(c, 1.0));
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
    const auto sinkModule =
        server.loadModule("module-null-sink", "sink_name=ovra_gone rate=48000 channels=1");
    ASSERT_TRUE(sinkModule);
    const auto sourceModule = server.loadModule(
        "module-remap-source", "source_name=ovra_gone_mic master=ovra_gone.monitor");
    ASSERT_TRUE(sourceModule);
    ASSERT_TRUE(waitFor([&] { return serverHas(hw, "ovra_gone_mic"); }));
    MicCapture mic(hw);
    std::atomic<int> errors{0};
    mic.onError = [&](const HelperError& e) {
        EXPECT_EQ(e.code(), "coreaudio");
        ++errors;
    };
    const MicCapture::StartInfo info = mic.start("ovra_gone_mic", [](const Bytes&) {});
    EXPECT_EQ(info.deviceUID, "ovra_gone_mic");
    ASSERT_TRUE(server.unloadModule(*sourceModule));
    ASSERT_TRUE(server.unloadModule(*sinkModule));
    EXPECT_TRUE(waitFor([&] { return errors.load() == 1; }));
    mic.stop();
    EXPECT_EQ(errors, 1);
}

TEST_F(PulseCaptureTest, ToneOnTheDefaultSinkArrivesAsSystemAudio) {
    SystemCapture system(tap, permissions);
    Collector c;
    system.start({}, false, [&](const Bytes& b) { c.add(b); });
    TonePlayer tone("ovra_speakers", 440);
    ASSERT_TRUE(gather(c, 1.0));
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
    ASSERT_TRUE(gather(c, 1.0));
    system.stop();
    const auto samples = c.samples(settled);
    EXPECT_LT(ratio(samples, 440), 0.05);
    EXPECT_GE(ratio(samples, 1000), 0.3);
}

TEST_F(PulseCaptureTest, OwnSpeechIsLeftOutWhileAnotherProgramPlaysOnWithoutAGap) {
    // The helper's case: its own speech starts, plays and ends while another program plays.
    TonePlayer other("ovra_speakers", 1000, 8);
    ASSERT_TRUE(listed(other.pid()));
    SystemCapture system(tap, permissions);
    Collector c;
    system.start({}, true, [&](const Bytes& b) { c.add(b); });
    ASSERT_TRUE(gather(c, 0.5));
    const size_t settled = c.size();
    ASSERT_TRUE(gather(c, 0.5));
    for (int utterance = 0; utterance < 3; ++utterance) {
        PlaybackStreamOptions options;
        options.sink = "ovra_speakers";
        options.streamName = "own speech";
        auto own = hw.openPlaybackStream(options, [](const HelperError&) {});
        std::atomic<bool> played{false};
        const auto tone = DSP::sine(3000, 48000, 0.5, 0.5);
        std::vector<float> samples(tone.size());
        for (size_t i = 0; i < tone.size(); ++i) samples[i] = tone[i] / 32768.0f;
        own->schedule(std::move(samples), [&] { played = true; });
        ASSERT_TRUE(waitFor([&] { return played.load(); }, 5s));
        own.reset();
        ASSERT_TRUE(gather(c, 0.5));
    }
    system.stop();
    const auto samples = c.samples(settled);
    // Per 50 ms: the steady state has the own tone at least 60 dB below the mix; a switch may
    // shift the other tone's phase, but no stretch carries the own tone (a millisecond of it
    // would be about -17 dB here).
    std::vector<double> ownTone, otherTone;
    for (size_t at = 0; at + 800 <= samples.size(); at += 800) {
        const std::vector<int16_t> block(samples.begin() + long(at),
                                         samples.begin() + long(at + 800));
        ownTone.push_back(DSP::toneRatio(block, 16000, 3000, 800));
        otherTone.push_back(DSP::toneRatio(block, 16000, 1000, 800));
    }
    ASSERT_GT(ownTone.size(), 40u);
    EXPECT_LT(*std::max_element(ownTone.begin(), ownTone.end()), 3e-4);
    std::nth_element(ownTone.begin(), ownTone.begin() + long(ownTone.size() / 2), ownTone.end());
    EXPECT_LT(ownTone[ownTone.size() / 2], 1e-6);
    std::nth_element(otherTone.begin(), otherTone.begin() + long(otherTone.size() / 2),
                     otherTone.end());
    EXPECT_GE(otherTone[otherTone.size() / 2], 0.99);
    EXPECT_LE(longestGapMillis(samples), 20.0);
    // The other tone (0.5 of full scale) passes every switch without a click: fades there and
    // back measure about 0.01, a stream that jumps as it rejoins the mix over 0.1.
    EXPECT_LT(largestStep(samples, 1000), 0.04);
}

TEST_F(PulseCaptureTest, StreamsJoinAndLeaveTheMixWithoutAGap) {
    // A left-out program plays throughout, so the others are mixed one by one.
    TonePlayer excluded("ovra_speakers", 440, 8);
    ASSERT_TRUE(listed(excluded.pid()));
    SystemCapture system(tap, permissions);
    Collector c;
    system.start({excluded.pid()}, true, [&](const Bytes& b) { c.add(b); });
    TonePlayer steady("ovra_speakers", 1000, 8);
    ASSERT_TRUE(gather(c, 0.7));
    const size_t settled = c.size();
    for (int i = 0; i < 3; ++i) {
        TonePlayer brief("ovra_speakers", 2500, 0.4);
        // A player that a busy machine starts late must not fall outside the gathered time.
        ASSERT_TRUE(listed(brief.pid()));
        ASSERT_TRUE(gather(c, 0.6));
    }
    system.stop();
    const auto samples = c.samples(settled);
    // A single 10 ms piece of the left-out tone would measure about 3e-3 here; what the
    // switches spread into its band stays near 1e-6, up to 1.3e-6 on a busy machine.
    EXPECT_LT(ratio(samples, 440), 1e-4);
    EXPECT_GE(ratio(samples, 2500), 0.05);
    EXPECT_LE(longestGapMillis(samples), 20.0);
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
    ASSERT_TRUE(gather(c, 1.0));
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
    std::optional<uint32_t> stream;
    for (const auto& [index, properties] : server.sourceOutputs()) {
        const auto name = properties.find("media.name");
        if (name != properties.end() && name->second == "system audio") stream = index;
    }
    ASSERT_TRUE(stream);
    ASSERT_TRUE(server.killSourceOutput(*stream));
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
