/*
 * Runs the Pulse playback, recording and device-list code against a real audio server and judges
 * it by what reaches the sinks. Fixture tests share one server whose default sink they may change,
 * and feed a TTSPlayer or raw streams while a recorder, the control connection or played-back
 * notices show the result. Notices and samples come in through callbacks, so tests collect them
 * under a mutex and poll with waitFor before judging. Two tests start a server of their own
 * because they kill or suspend it, and the last needs none. The order that matters is loss first,
 * then more speech, since the drop counts start at the loss.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/DSP.h"
#include "helper/audio/AudioDevices.h"
#include "helper/audio/TTSPlayer.h"
#include "platform/pulse/PulseHardware.h"
#include "runtime/HelperError.h"
#include "unit/pulsehardware/PulseTestSupport.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// The result points into the list passed in, so it is good until that list is reassigned or
// destroyed. An unknown uid gives null, which callers check or rely on having ruled out.
const nlohmann::json* entry(const nlohmann::json& list, const std::string& uid) {
    for (const auto& e : list)
        if (e["uid"] == uid) return &e;
    return nullptr;
}

// Speech as the application sends it: 80 ms frames of 24 kHz 16-bit PCM.
std::vector<Bytes> speechFrames(double seconds, double frequency = 1000.0) {
    // 80 ms at 24 kHz is 1920 samples, or 3840 bytes. Two seconds are 96000 bytes and split into
    // exactly 25 frames; one second is 48000 bytes and gives 12 full frames and a last one of 1920
    // bytes, which the min keeps inside the buffer.
    const Bytes pcm = DSP::pcm16Data(DSP::sine(frequency, 24000, seconds, 0.5));
    std::vector<Bytes> frames;
    for (size_t at = 0; at < pcm.size(); at += 3840)
        frames.emplace_back(pcm.begin() + static_cast<long>(at),
                            pcm.begin() + static_cast<long>(std::min(pcm.size(), at + 3840)));
    return frames;
}

// The sinks this process plays on right now (other programs may share the server).
std::vector<std::string> sinksPlayedByUs(PulseControl& server) {
    // A sink is listed once per stream, duplicates kept, so comparing the result with a one-name
    // vector also proves that this process has exactly one stream.
    std::vector<std::string> names;
    const std::string pid = std::to_string(::getpid());
    for (const auto& [sink, properties] : server.sinkInputs()) {
        const auto process = properties.find("application.process.id");
        if (process != properties.end() && process->second == pid) names.push_back(sink);
    }
    return names;
}

// Everything a sink plays, as 48 kHz mono 16-bit samples.
class SinkRecorder {
public:
    // Recording begins in the constructor, so a test builds the recorder before it queues the
    // sound it wants to hear.
    SinkRecorder(AudioHardware& hw, const std::string& sink) {
        RecordStreamOptions options;
        options.target = RecordStreamOptions::Target::sinkMonitor;
        options.device = sink;
        options.streamName = "test monitor";
        // Without a fragment size PipeWire's server gathers seconds before the first delivery.
        options.fragmentFrames = 480;
        stream_ = hw.openRecordStream(
            options,
            [this](const float* data, size_t frames) {
                // The stream's callback fills the samples while the test may be copying them.
                // Clamping before scaling keeps 1.0 at 32767 and a louder 1.2 from overflowing 16
                // bits.
                std::lock_guard guard(mutex_);
                for (size_t i = 0; i < frames; ++i)
                    samples_.push_back(static_cast<int16_t>(
                        std::lround(std::clamp(data[i], -1.0f, 1.0f) * 32767)));
            },
            [](const HelperError&) {});
    }
    // Hands out a copy made under the lock, so the caller can analyse it while recording goes on.
    std::vector<int16_t> samples() {
        std::lock_guard guard(mutex_);
        return samples_;
    }
    void stop() { stream_->stop(); }

private:
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    // Declared last so that it is destroyed first: its callback uses the mutex and the samples
    // above.
    std::unique_ptr<RecordStream> stream_;
};

// Gathers the uids of lost outputs from whichever player a test makes. The hardware is declared
// before the device list, which is built on it.
class PulseAudioTest : public PulseServerTest {
protected:
    // The callback holds a pointer to the fixture, so the player must not outlive it; tests keep
    // it in a local variable, which goes before the fixture does.
    std::unique_ptr<TTSPlayer> makePlayer() {
        auto player = std::make_unique<TTSPlayer>(hw, 24000);
        player->setOnOutputDeviceLost([this](const std::string& uid) {
            std::lock_guard guard(mutex);
            lost.push_back(uid);
        });
        return player;
    }
    std::vector<std::string> lostUIDs() {
        std::lock_guard guard(mutex);
        return lost;
    }

    PulseHardware hw;
    AudioDevices devices{hw};
    std::mutex mutex;
    std::vector<std::string> lost;
};

TEST_F(PulseAudioTest, DeviceListShowsTheNullSinksAndFollowsTheDefault) {
    nlohmann::json list = devices.listJSON();
    const auto* speakers = entry(list["outputs"], "ovra_speakers");
    const auto* headphones = entry(list["outputs"], "ovra_headphones");
    ASSERT_TRUE(speakers && headphones) << list.dump();
    EXPECT_EQ((*speakers)["listening"], "speakers");
    EXPECT_EQ((*speakers)["name"], "Ovra Test Speakers");
    EXPECT_EQ((*speakers)["transport"], "virtual");
    EXPECT_EQ((*speakers)["channels"], 2);
    EXPECT_EQ((*speakers)["isDefault"], true);
    EXPECT_EQ((*headphones)["listening"], "headphones");
    EXPECT_EQ(list["defaultOutput"], "ovra_speakers");
    EXPECT_EQ(list["defaultInput"], "ovra_mic");
    ASSERT_TRUE(entry(list["inputs"], "ovra_mic"));
    // The monitor source of a sink carries what the sink plays and must not be offered as a
    // microphone.
    for (const auto& e : list["inputs"])
        EXPECT_EQ(e["uid"].get<std::string>().find(".monitor"), std::string::npos);

    std::set<uint32_t> ids;
    // insert reports false in second when the id is already in the set, so two devices sharing an
    // id fail here with the uid of the later one.
    for (const AudioDeviceInfo& d : devices.all()) EXPECT_TRUE(ids.insert(d.id).second) << d.uid;
    EXPECT_EQ(devices.deviceID("ovra_headphones"), devices.deviceID("ovra_headphones"));

    ASSERT_TRUE(setDefaultSink("ovra_headphones"));
    // Reassigning the list invalidates the entry pointers taken above, hence the fresh lookups
    // below.
    list = devices.listJSON();
    EXPECT_EQ(list["defaultOutput"], "ovra_headphones");
    EXPECT_EQ((*entry(list["outputs"], "ovra_headphones"))["isDefault"], true);
    EXPECT_EQ((*entry(list["outputs"], "ovra_speakers"))["isDefault"], false);
}

TEST_F(PulseAudioTest, SpeechArrivesAsAToneOnTheBoundSink) {
    auto player = makePlayer();
    ASSERT_EQ(player->setOutputDevice("ovra_headphones"), "ovra_headphones");
    SinkRecorder headphones(hw, "ovra_headphones");
    for (Bytes& frame : speechFrames(1.0)) player->enqueue(std::move(frame));
    ASSERT_GT(player->queuedMs(), 0);
    EXPECT_EQ(sinksPlayedByUs(server), std::vector<std::string>{"ovra_headphones"});

    // Desktop mixers show the stream under the helper's name and a media role.
    const auto inputs = server.sinkInputs();
    const auto ours = std::find_if(inputs.begin(), inputs.end(), [](const auto& input) {
        const auto name = input.second.find("application.name");
        return name != input.second.end() && name->second == "OvraDavazAzuzed";
    });
    ASSERT_NE(ours, inputs.end());
    EXPECT_EQ(ours->second.count("media.role") ? ours->second.at("media.role") : "", "phone");

    // The queue drains in real time, about a second here; the limit leaves room for a slow
    // machine.
    ASSERT_TRUE(waitFor([&] { return player->queuedMs() == 0; }, 10s)) << player->queuedMs();
    // An empty queue does not mean that the recorder has been given the tail yet, so it gets a
    // little longer before it is stopped.
    std::this_thread::sleep_for(200ms);
    headphones.stop();
    const auto heard = headphones.samples();
    // One second at 48 kHz is 48000 samples; 40000 tolerates a recording that lacks up to a sixth
    // of a second.
    ASSERT_GT(heard.size(), 40000u);
    EXPECT_GE(DSP::toneRatio(heard, 48000, 1000, 480), 0.9);
    EXPECT_GT(DSP::rms(heard), 0.1);
}

TEST_F(PulseAudioTest, UnloadingTheBoundSinkIsOneLossAndNoFallback) {
    const auto module = server.loadModule(
        "module-null-sink",
        "sink_name=ovra_tmp_hp "
        "sink_properties=device.description=TempHeadphones,device.form_factor=headphone");
    ASSERT_TRUE(module);
    auto player = makePlayer();
    ASSERT_EQ(player->setOutputDevice("ovra_tmp_hp"), "ovra_tmp_hp");
    auto frames = speechFrames(2.0);
    for (size_t i = 0; i < 10; ++i) player->enqueue(frames[i]);
    ASSERT_TRUE(waitFor([&] { return player->queuedMs() > 0; }));

    // Proves that the stream really sits on the temporary sink, without which unloading it would
    // test nothing.
    EXPECT_EQ(sinksPlayedByUs(server), std::vector<std::string>{"ovra_tmp_hp"});
    ASSERT_TRUE(server.unloadModule(*module));
    // The loss must be known before the rest is queued: the 25 frames split into 10 sent before
    // and 15 after, and the drop count below expects exactly those 15.
    ASSERT_TRUE(waitFor([&] { return !lostUIDs().empty(); }));
    for (size_t i = 10; i < frames.size(); ++i) player->enqueue(frames[i]);
    // Time for a second loss notice or a stream on another sink to show up, if there were one.
    std::this_thread::sleep_for(600ms);

    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"ovra_tmp_hp"});
    EXPECT_EQ(player->lostOutputDevice(), "ovra_tmp_hp");
    EXPECT_EQ(player->droppedWhileLost(), static_cast<int>(frames.size() - 10));
    // Nothing moved to another sink: no stream of ours is left anywhere.
    EXPECT_TRUE(sinksPlayedByUs(server).empty());
}

TEST_F(PulseAudioTest, FollowedDefaultMovingFromHeadphonesToSpeakersIsALoss) {
    // No output is set on the player in this test, so it follows the default, which therefore has
    // to be the headphones before the first frame is queued.
    ASSERT_TRUE(setDefaultSink("ovra_headphones"));
    auto player = makePlayer();
    for (Bytes& frame : speechFrames(0.5)) player->enqueue(std::move(frame));
    ASSERT_TRUE(waitFor([&] { return player->queuedMs() > 0; }));
    ASSERT_TRUE(setDefaultSink("ovra_speakers"));
    ASSERT_TRUE(waitFor([&] { return !lostUIDs().empty(); }));
    // Leaves time for a repeated notice; the comparison then demands a single one, naming the
    // device that was left and not the new default.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"ovra_headphones"});
}

// A short buffer after a pause goes to the sink at once; it must still not count as played
// before the sink has had time to play it.
TEST_F(PulseAudioTest, BufferAfterAPauseIsNotReportedPlayedBeforeItCouldHaveBeen) {
    PlaybackStreamOptions options;
    options.sink = "ovra_headphones";
    auto stream = hw.openPlaybackStream(options, nullptr);
    // Milliseconds from scheduling `ms` of audio to its played-back notice.
    auto play = [&](int ms) {
        // The callback shares ownership of the promise, so a notice that comes after the
        // five-second wait has given up still finds it alive.
        auto played = std::make_shared<std::promise<void>>();
        auto done = played->get_future();
        const auto start = std::chrono::steady_clock::now();
        // 48 samples make a millisecond at 48 kHz: 200 ms are 9600 samples and 10 ms are 480.
        stream->schedule(std::vector<float>(static_cast<size_t>(48 * ms), 0.1f),
                         [played] { played->set_value(); });
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the time.
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    // Gets the stream going once, so that the rounds below measure a stream that has run dry and
    // not a newly opened one.
    play(200);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(300ms);
        EXPECT_GE(play(10), 10) << round;
    }
}

// Speech handed over at once is reported played buffer by buffer as the sink plays it: never
// before a buffer could have played, and not long after, the last one included.
TEST_F(PulseAudioTest, BuffersAreReportedPlayedAsTheSinkPlaysThem) {
    PlaybackStreamOptions options;
    // The room's loopback keeps this sink's latency short (see scripts/services.d).
    options.sink = "ovra_speakers";
    auto stream = hw.openPlaybackStream(options, nullptr);
    constexpr int buffers = 8;
    constexpr int bufferMs = 200;
    std::mutex playedMutex;
    std::vector<long> playedMs;
    auto allPlayed = std::make_shared<std::promise<void>>();
    auto done = allPlayed->get_future();
    // Taken before the first buffer is scheduled, so the measured times can come out longer than
    // the playing time but not shorter.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < buffers; ++i)
        stream->schedule(std::vector<float>(48 * bufferMs, 0.1f), [&, allPlayed] {
            std::lock_guard guard(playedMutex);
            playedMs.push_back(
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
            // The size equals the buffer count once, at the eighth notice, so the promise is not
            // set twice.
            if (playedMs.size() == buffers) allPlayed->set_value();
        });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::lock_guard guard(playedMutex);
    for (int i = 0; i < buffers; ++i) {
        // Buffer 0 cannot have ended before 200 ms, nor buffer 7 before 1600 ms; with the
        // allowance below, the last must be reported by 2000 ms.
        const long end = static_cast<long>(bufferMs) * (i + 1);
        EXPECT_GE(playedMs[i], end) << "buffer " << i;
        // The sink's latency, a completion tick and a loaded machine's scheduling.
        EXPECT_LE(playedMs[i], end + 400) << "buffer " << i;
    }
}

// The scripted microphone hears what tests play into its feed and, through the room's echo
// path, what is played on the speakers.
TEST_F(PulseAudioTest, MicrophoneHearsItsFeedAndTheSpeakers) {
    // Declared before the stream whose callback refers to them, so they outlive it on each way out
    // of the test.
    std::mutex heardMutex;
    std::vector<int16_t> heard;
    RecordStreamOptions options;
    options.device = "ovra_mic";
    auto mic = hw.openRecordStream(
        options,
        [&](const float* data, size_t frames) {
            std::lock_guard guard(heardMutex);
            for (size_t i = 0; i < frames; ++i)
                heard.push_back(
                    static_cast<int16_t>(std::lround(std::clamp(data[i], -1.0f, 1.0f) * 32767)));
        },
        [](const HelperError&) {});
    EXPECT_EQ(mic->deviceName(), "ovra_mic");

    auto play = [&](const std::string& sink, double frequency) {
        PlaybackStreamOptions o;
        o.sink = sink;
        auto stream = hw.openPlaybackStream(o, nullptr);
        std::vector<float> tone(48000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.3f * static_cast<float>(
                                 std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
        stream->schedule(std::move(tone), nullptr);
        // The caller holds on to the stream, so that it is still open while its tone plays.
        return stream;
    };
    auto feed = play("ovra_mic_feed", 500);
    auto speakers = play("ovra_speakers", 1500);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(heardMutex);
        // 72000 samples are 1.5 s, longer than the one-second tones, which start after the
        // recording does.
        return heard.size() > 48000 * 3 / 2;
    }));
    mic->stop();
    std::lock_guard guard(heardMutex);
    // Both tones share one recording, so neither can make up all of it and the bar is far lower
    // than for a single tone.
    EXPECT_GT(DSP::toneRatio(heard, 48000, 500, 480), 0.2);
    EXPECT_GT(DSP::toneRatio(heard, 48000, 1500, 480), 0.2);
}

// PipeWire's pulse server reports capture times that wander; others are exact.
TEST_F(PulseAudioTest, CaptureTimesAreExactExceptOnPipeWire) {
    const char* kind = std::getenv("OVRA_AUDIO_SERVER");
    // An unset variable counts as a server with exact times.
    const bool pipeWire = kind && std::string(kind) == "pipewire";
    RecordStreamOptions options;
    options.device = "ovra_mic";
    options.onCaptureTime = [](int64_t) {};
    // The first open asks the server, the second uses the answer kept for the connection.
    for (int open = 0; open < 2; ++open) {
        auto stream = hw.openRecordStream(
            options, [](const float*, size_t) {}, [](const HelperError&) {});
        EXPECT_EQ(stream->captureTimesExact(), !pipeWire) << "open " << open;
        stream->stop();
    }
}

// An audio server of the test's own, which it may stop or kill, made this process's server
// while it lives.
class OwnServer {
public:
    // A step that fails returns early and leaves the address empty, which running() reports; tests
    // assert it before going on.
    OwnServer() {
        char folder[] = "/tmp/ovra-own-pulse-XXXXXX";
        if (!::mkdtemp(folder)) return;
        // Kept before the server is started, so the destructor also stops and deletes what a
        // failed start left behind.
        dir_ = folder;
        if (std::system(("bash " + script() + " start " + dir_ + " >/dev/null 2>&1").c_str()) != 0)
            return;
        FILE* env = std::fopen((dir_ + "/env").c_str(), "r");
        if (!env) return;
        char line[512];
        while (std::fgets(line, sizeof line, env)) {
            std::string l(line);
            const std::string key = "export PULSE_SERVER=";
            // Cuts off the key and the line end: for a value of 7 characters after the 20 of the
            // key, the last one is at index 26, and 26 + 1 - 20 gives 7.
            if (l.rfind(key, 0) == 0)
                address_ = l.substr(key.size(), l.find_last_not_of("\n") + 1 - key.size());
        }
        std::fclose(env);
        if (const char* saved = std::getenv("PULSE_SERVER")) saved_ = saved;
        // Clients find the server through this variable, so a PulseHardware meant for this server
        // has to be made after this object.
        if (!address_.empty()) ::setenv("PULSE_SERVER", address_.c_str(), 1);
    }
    ~OwnServer() {
        if (!address_.empty()) ::setenv("PULSE_SERVER", saved_.c_str(), 1);
        if (dir_.empty()) return;
        // A suspended server could not act on the stop request, so it is woken first; on a running
        // one this changes nothing.
        signal("CONT");
        std::system(
            ("bash " + script() + " stop " + dir_ + " >/dev/null 2>&1; rm -rf " + dir_).c_str());
    }
    bool running() const { return !address_.empty(); }
    // Takes a signal's name or number as kill does and sends it to the process in the server's pid
    // file.
    void signal(const std::string& name) {
        std::system(("kill -" + name + " $(cat " + dir_ + "/pulse/pid) 2>/dev/null").c_str());
    }

private:
    static std::string script() {
        return std::string(OVRA_SOURCE_DIR) + "/scripts/services.d/20-audio.sh";
    }
    std::string dir_, address_, saved_;
};

// A server of the test's own that dies while the player is playing on it.
TEST_F(PulseAudioTest, ServerDyingMidPlaybackIsReportedAsALoss) {
    {
        // Hides the fixture's control connection of the same name. Being declared first in the
        // block, it goes last, after the player and the hardware that are connected to it.
        OwnServer server;
        ASSERT_TRUE(server.running());
        PulseHardware own;
        TTSPlayer player(own, 24000);
        player.setOnOutputDeviceLost([this](const std::string& uid) {
            std::lock_guard guard(mutex);
            lost.push_back(uid);
        });
        auto frames = speechFrames(2.0);
        for (size_t i = 0; i < 10; ++i) player.enqueue(frames[i]);
        EXPECT_TRUE(waitFor([&] { return player.queuedMs() > 0; }));
        // SIGKILL leaves the server no chance to say goodbye, so the loss has to be noticed from
        // the broken connection.
        server.signal("9");
        EXPECT_TRUE(waitFor([&] { return !lostUIDs().empty(); }));
        for (size_t i = 10; i < frames.size(); ++i) player.enqueue(frames[i]);
        // Read straight after the loop without waiting, so a frame must already be counted when
        // enqueue returns: 25 - 10 = 15.
        EXPECT_EQ(player.droppedWhileLost(), static_cast<int>(frames.size() - 10));
        EXPECT_TRUE(own.snapshot() == std::nullopt);
    }
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"ovra_speakers"});
}

// A stream closed while the server owes it an answer (here: a timing reading, held back by a
// stopped server) is not called when the answer comes; AddressSanitizer tells if it is.
TEST_F(PulseAudioTest, AnAnswerArrivingAfterTheStreamClosedIsDropped) {
    OwnServer server;
    ASSERT_TRUE(server.running());
    PulseHardware own;
    auto stream = own.openPlaybackStream({}, nullptr);
    std::atomic<int> played{0};
    // A suspended process keeps its sockets open, so the client sees a silent server and not a
    // lost one.
    server.signal("STOP");
    // The first buffer handed over makes the stream ask for a reading, which the stopped server
    // leaves unanswered.
    for (int i = 0; i < 10; ++i)
        stream->schedule(std::vector<float>(4800, 0.1f), [&played] { ++played; });
    // Time for the request to go out before the stream is closed; otherwise no answer would be
    // owed.
    std::this_thread::sleep_for(500ms);
    stream.reset();
    // Taken after the stream is gone, so a rise from here on could come from nothing but a late
    // answer.
    const int before = played;
    server.signal("CONT");
    // The answers arrive while the connection lives on.
    EXPECT_TRUE(own.snapshot().has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(played, before);
}

// Uses no fixture, since it needs neither a server nor the lock, and so runs where the others are
// skipped.
TEST(PulseWithoutServer, MissingServerIsAClearErrorNotAHang) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/ovra/native", 1);
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block puts the teardown of the hardware inside the measured time as well.
        PulseHardware hw;
        // Reading the devices without a server gives an empty result, while opening a stream
        // throws.
        EXPECT_FALSE(hw.snapshot());
        EXPECT_TRUE(AudioDevices(hw).listJSON()["outputs"].empty());
        try {
            hw.openPlaybackStream({}, nullptr);
            ADD_FAILURE() << "expected an error";
        } catch (const HelperError& e) {
            EXPECT_EQ(e.code(), "coreaudio");
            // rfind with position 0 matches at the start alone, so the message must begin with
            // this text while the error number after it stays open.
            EXPECT_EQ(e.message().rfind("connect audio server failed (pulse error ", 0), 0u)
                << e.message();
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A variable that was unset has to be unset again: the fixture skips its tests when it is
    // missing, but would take an empty one as set.
    if (saved)
        ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace ovra
