/*
 * Drives a TTSPlayer against fake audio hardware and a hand-moved clock, and checks what reaches
 * the fake playback streams. PCM passed to enqueue() is handled on the player's queue, converted
 * to 48 kHz and scheduled on a stream, and playAll() on that stream stands for the audio having
 * been heard. Device changes follow another path: a notice is posted to the queue, a debounce
 * timer runs, and the player then keeps its output, moves it or reports it lost. Tests therefore
 * drain the queue, and advance the timers where a delay matters, before they look at the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/OutputRoutePolicy.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualScheduler.h"
#include "helper/audio/TTSPlayer.h"
#include "runtime/HelperError.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Mono 16-bit little-endian samples at about a third of full scale, so one second at 48000 Hz is
// 96000 bytes. Each call starts at phase zero.
Bytes tone(int rate, double seconds, double frequency = 1000.0) {
    Bytes out;
    const int n = static_cast<int>(rate * seconds);
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * frequency * i / rate));
        out.push_back(static_cast<uint8_t>(v & 0xff));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    return out;
}

class TTSPlayerTest : public ::testing::Test {
protected:
    static constexpr uint32_t speakersID = 2, headphonesID = 4, micID = 5, tvID = 6;

    // The headphones are the default output, so a player without a selection binds "hp". Their
    // data source is set because the loss rules tell headphones from speakers, and one test later
    // flips that value.
    TTSPlayerTest() {
        HardwareDevice headphones =
            FakeAudioHardware::output(headphonesID, "hp", "USB Headphones", AudioTransport::usb);
        headphones.dataSource = OutputRoutePolicy::DataSource::headphones;
        hw.setDevices({FakeAudioHardware::output(speakersID, "spk", "Built-in Speakers"),
                       headphones, FakeAudioHardware::input(micID, "mic", "Built-in Microphone"),
                       FakeAudioHardware::output(tvID, "tv", "Television", AudioTransport::hdmi)},
                      micID, headphonesID);
    }

    // The callback can run on the player's queue while the test thread reads the list, so both
    // sides take the mutex. It captures the fixture, so a player must not outlive the test that
    // made it.
    std::unique_ptr<TTSPlayer> makePlayer(int rate) {
        auto player = std::make_unique<TTSPlayer>(hw, rate, &timers);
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
    // Counts the streams opened so far, closed ones included. A rebind therefore shows as 2, and a
    // count that stays at 1 proves that nothing was opened elsewhere.
    size_t streamCount() { return hw.playbackStreams().size(); }
    // Runs the notices posted to the player's queue, the debounce they start and its run.
    void debounce(TTSPlayer& player) {
        // The first drain lets the posted notices start the timer; without it the clock would move
        // before there is anything to fire. The second drain runs the work that the expired timer
        // put on the queue.
        player.queue().drain();
        timers.advance(100ms);
        player.queue().drain();
    }

    // The player keeps using the timers and the hardware it was given. Tests hold it in a local
    // variable, which is destroyed before these members are.
    ManualScheduler timers;
    FakeAudioHardware hw;
    std::mutex mutex;
    std::vector<std::string> lost;
};

// Samples are little-endian, so 0x00 0x40 is 16384, or 0.5, 0x00 0xc0 is -16384, or -0.5, and 0x00
// 0x20 is 8192, or 0.25. At 48000 Hz the input already has the playback rate, which allows exact
// comparison.
TEST_F(TTSPlayerTest, OddBytesCarryOverToTheNextChunk) {
    struct Case {
        const char* name;
        std::function<void(TTSPlayer&)> script;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"3 then 1",
         [](TTSPlayer& p) {
             p.enqueue({0x00, 0x40, 0x00});
             p.enqueue({0xc0});
         },
         {0.5f, -0.5f}},
        {"1 alone", [](TTSPlayer& p) { p.enqueue({0x00}); }, {}},
        {"1 then 1",
         [](TTSPlayer& p) {
             p.enqueue({0x00});
             p.enqueue({0x20});
         },
         {0.25f}},
        {"same rate keeps",
         [](TTSPlayer& p) {
             p.enqueue({0x00});
             p.setSampleRate(48000);
             p.enqueue({0x20});
         },
         {0.25f}},
        {"new rate drops",
         [](TTSPlayer& p) {
             p.enqueue({0x00});
             // The rate ends where it began, yet the held byte must be gone: the change itself
             // drops it. The 0x20 that follows is then only half a sample.
             p.setSampleRate(96000);
             p.setSampleRate(48000);
             p.enqueue({0x20});
         },
         {}},
        {"clear drops",
         [](TTSPlayer& p) {
             p.enqueue({0x00});
             p.clear();
             p.enqueue({0x20});
         },
         {}},
    };
    for (const Case& c : cases) {
        // Each script gets its own hardware, so the last stream can only be the one this case
        // opened.
        FakeAudioHardware fresh;
        fresh.setDevices({FakeAudioHardware::output(speakersID, "spk", "Speakers")}, 0, speakersID);
        TTSPlayer player(fresh, 48000);
        c.script(player);
        player.queue().drain();
        auto stream = fresh.lastPlaybackStream();
        std::vector<float> got;
        // Cases that never complete a sample may have no stream at all, which counts as empty
        // output.
        if (stream) {
            std::lock_guard guard(stream->mutex);
            got = stream->everything;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(TTSPlayerTest, QueuedMsCountsScheduleAndIgnoresLateCompletions) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 1.0));
    EXPECT_EQ(player->queuedMs(), 1000);
    auto stream = hw.lastPlaybackStream();
    ASSERT_TRUE(stream);
    // The callbacks are copied under the lock and called after it is released, as late completions
    // of audio that clear() has already thrown away.
    std::vector<std::function<void()>> late;
    {
        std::lock_guard guard(stream->mutex);
        for (auto& b : stream->scheduled) late.push_back(b.onPlayed);
    }
    player->clear();
    EXPECT_EQ(player->queuedMs(), 0);

    player->enqueue(tone(48000, 0.5));
    for (auto& done : late) done();  // completions of the cleared audio arrive late
    // The late callbacks stand for 1000 ms, more than the 500 ms now waiting. If they were still
    // counted, the new audio would seem to have been played.
    EXPECT_EQ(player->queuedMs(), 500);
    stream->playAll();
    EXPECT_EQ(player->queuedMs(), 0);
    EXPECT_EQ(streamCount(), 1u);  // clear keeps the engine running
}

// Half a second at 24000 Hz and half a second at 16000 Hz each become at most 24000 samples at
// 48000 Hz, which gives the upper bound of 48000.
TEST_F(TTSPlayerTest, ConvertsToPlaybackRateAcrossARateChange) {
    auto player = makePlayer(24000);
    player->enqueue(tone(24000, 0.5));
    player->setSampleRate(16000);
    player->enqueue(tone(16000, 0.5));
    player->queue().drain();
    auto stream = hw.lastPlaybackStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->options.sampleRate, 48000u);
    std::vector<float> out;
    {
        std::lock_guard guard(stream->mutex);
        out = stream->everything;
    }
    ASSERT_GT(out.size(), 45000u);  // each converter holds back its filter delay
    ASSERT_LE(out.size(), 48000u);
    // Both halves still carry 1 kHz: about 2000 zero crossings per second at 48 kHz.
    auto crossings = [&](size_t from, size_t to) {
        // Counts sign changes between neighbouring samples. A 1 kHz tone has two per period, so
        // 20000 samples at 48 kHz should hold about 833. Audio converted with the wrong rate would
        // be off by far more than the allowed 4.
        int n = 0;
        for (size_t i = from + 1; i < to; ++i) n += (out[i - 1] < 0) != (out[i] < 0);
        return n;
    };
    // The windows lie inside one half each. They leave out the first 2000 samples and the join
    // around sample 24000, where the filter settles.
    EXPECT_NEAR(crossings(2000, 22000), 20000 * 2000 / 48000, 4);
    EXPECT_NEAR(crossings(out.size() - 20000, out.size()), 20000 * 2000 / 48000, 4);
}

// A resampling filter keeps the last few samples until more input arrives, and at the end of an
// utterance none does. The player has to push them out itself, and it does so when the scheduled
// audio has been played.
TEST_F(TTSPlayerTest, TheEndOfAnUtteranceLeavesTheConverterOnceTheRestHasPlayed) {
    auto player = makePlayer(24000);
    player->enqueue(tone(24000, 0.5));
    player->queue().drain();
    auto stream = hw.lastPlaybackStream();
    ASSERT_TRUE(stream);
    auto everything = [&] {
        std::lock_guard guard(stream->mutex);
        return stream->everything;
    };
    const size_t first = everything().size();
    ASSERT_LT(first, 24000u);  // the filter's delay is still inside the converter

    stream->playAll();
    player->queue().drain();
    const std::vector<float> out = everything();
    ASSERT_GE(out.size(), 24000u);  // the whole half second, then a little silence
    EXPECT_GT(player->queuedMs(), 0);
    int crossings = 0;  // the tail still carries the 1 kHz tone: 2 crossings a millisecond
    // Starts where the first delivery ended, so only the pushed-out tail is counted. At 48 samples
    // per period there is a crossing every 24 samples; a tail of 240 samples would hold 10.
    for (size_t i = first + 1; i < 24000; ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
    EXPECT_NEAR(crossings, static_cast<double>(24000 - first) / 24, 2);

    // Once played, nothing more is pushed out: the silence is not padded again.
    stream->playAll();
    player->queue().drain();
    EXPECT_EQ(player->queuedMs(), 0);
    EXPECT_EQ(everything().size(), out.size());

    // The next utterance goes through the converter as before.
    player->enqueue(tone(24000, 0.25));
    player->queue().drain();
    // A quarter of a second gives 12000 samples at 48 kHz. The limit of 10000 leaves room for what
    // the filter still holds.
    EXPECT_GT(everything().size(), out.size() + 10000);
}

// An idle engine's stream closes, so that the system capture can go back to the sink's monitor;
// the countdown starts only once the converter's tail has played too, and a chunk stops it.
TEST_F(TTSPlayerTest, AnIdleEngineClosesItsStreamAndTheNextUtteranceOpensANewOne) {
    auto player = makePlayer(24000);
    // Draining first lets a finished playback start its countdown before the clock moves. The
    // second drain carries out a close that the timer has put on the queue.
    auto idleFor = [&](std::chrono::milliseconds time) {
        player->queue().drain();
        timers.advance(time);
        player->queue().drain();
    };
    player->enqueue(tone(24000, 0.5));
    player->queue().drain();
    auto first = hw.lastPlaybackStream();
    ASSERT_TRUE(first);
    first->playAll();  // the converter's tail is scheduled now, not yet played
    // Even twice the delay closes nothing here, because the tail is still waiting to be played and
    // no countdown has begun.
    idleFor(TTSPlayer::idleCloseDelay * 2);
    EXPECT_FALSE(first->closed);
    EXPECT_GT(player->queuedMs(), 0);

    first->playAll();
    EXPECT_EQ(player->queuedMs(), 0);
    idleFor(TTSPlayer::idleCloseDelay - 100ms);
    player->enqueue(tone(24000, 0.1));  // speech again before the countdown ended
    // With the 200 ms the clock is now 100 ms past the end of the first countdown. The stream is
    // still open only because the new chunk cancelled it.
    idleFor(200ms);
    EXPECT_FALSE(first->closed);
    // Two rounds are needed: the first plays the chunk, the drain then schedules the converter's
    // tail, and the second plays that. Only now does a new countdown begin.
    first->playAll();
    player->queue().drain();
    first->playAll();
    idleFor(TTSPlayer::idleCloseDelay - 100ms);
    EXPECT_FALSE(first->closed);
    // Completes the delay exactly: 100 ms short of it the stream was still open.
    idleFor(100ms);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(player->queuedMs(), 0);

    // The next utterance opens a stream of its own at the same volume and plays whole.
    player->setVolume(0.5f);
    player->enqueue(tone(24000, 0.25));
    player->queue().drain();
    ASSERT_EQ(streamCount(), 2u);
    auto second = hw.lastPlaybackStream();
    EXPECT_FALSE(second->closed);
    EXPECT_FLOAT_EQ(second->volume, 0.5f);
    // The chunk lasts 250 ms; the part the converter still holds is not counted yet.
    EXPECT_GT(player->queuedMs(), 200);
    second->playAll();
    player->queue().drain();
    second->playAll();
    EXPECT_EQ(player->queuedMs(), 0);
    {
        std::lock_guard guard(second->mutex);
        EXPECT_GE(second->everything.size(), 12000u);
    }
}

// Values outside 0 to 1 are moved to the nearer limit, and a value inside passes unchanged.
TEST_F(TTSPlayerTest, VolumeIsLimitedAndApplied) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}};
    for (auto [given, applied] : cases) {
        player->setVolume(given);
        player->queue().drain();
        EXPECT_FLOAT_EQ(hw.lastPlaybackStream()->volume, applied) << given;
    }
}

TEST_F(TTSPlayerTest, BindsTheSelectedOutputOrTheDefault) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    EXPECT_EQ(hw.lastPlaybackStream()->options.sink, "hp");

    // Returns the UID that was selected. As a stream is already running, the change opens a second
    // one on the speakers and closes the first, without waiting for another chunk.
    EXPECT_EQ(player->setOutputDevice("spk"), "spk");
    EXPECT_EQ(hw.lastPlaybackStream()->options.sink, "spk");  // running: rebound at once
    EXPECT_EQ(streamCount(), 2u);
    EXPECT_TRUE(hw.playbackStreams()[0]->closed);

    try {
        player->setOutputDevice("nope");
        FAIL() << "expected device_not_found";
    } catch (const HelperError& e) {
        EXPECT_EQ(e.code(), "device_not_found");
        EXPECT_EQ(e.message(), "output device nope not found");
    }
    // An input-only device is never bound as the output.
    EXPECT_THROW(player->setOutputDevice("mic"), HelperError);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    for (const auto& s : hw.playbackStreams()) EXPECT_NE(s->options.sink, "mic");
}

// A lost output stays lost until setOutputDevice() succeeds. Until then chunks are dropped and
// counted, so that speech meant for headphones is not heard from the speakers.
TEST_F(TTSPlayerTest, UnpluggedHeadphonesAreLostOnceUntilReselected) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.2));
    player->queue().drain();
    auto first = hw.lastPlaybackStream();
    ASSERT_EQ(first->options.sink, "hp");

    LogCapture log;
    hw.removeDevice(headphonesID);
    hw.setDefaultOutput(speakersID);
    // Notifying twice imitates the burst of notices that one unplugging causes. Both fall within a
    // single debounce, so the loss is reported and logged once.
    hw.notifyAll();
    hw.notifyAll();
    debounce(*player);
    EXPECT_EQ(timers.pendingDelayed(), 0u);  // one run for the burst

    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"});
    EXPECT_EQ(log.lines("WARN player: output device hp lost (gone, dead, jack pulled or default "
                        "moved to speakers); pausing TTS (no fallback)")
                  .size(),
              1u);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(player->lostOutputDevice(), "hp");
    EXPECT_EQ(player->queuedMs(), 0);

    // These chunks are not kept for later: they only raise the count that the resume message
    // gives.
    for (int i = 0; i < 5; ++i) player->enqueue(tone(48000, 0.1));
    EXPECT_EQ(player->droppedWhileLost(), 5);
    EXPECT_EQ(streamCount(), 1u);  // nothing falls back to the speakers

    // An unknown UID keeps the loss in place.
    EXPECT_THROW(player->setOutputDevice("nope"), HelperError);
    EXPECT_EQ(player->lostOutputDevice(), "hp");

    // No UID means following the default, which is now the speakers. Asking for it explicitly
    // makes the speakers acceptable, although the player would not move there by itself.
    EXPECT_EQ(player->setOutputDevice(std::nullopt), std::nullopt);
    EXPECT_EQ(
        log.lines("INFO player: output re-selected (default); resuming after 5 dropped chunks")
            .size(),
        1u);
    EXPECT_FALSE(player->lostOutputDevice());
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    ASSERT_EQ(streamCount(), 2u);
    EXPECT_EQ(hw.lastPlaybackStream()->options.sink, "spk");
    EXPECT_EQ(lostUIDs().size(), 1u);
}

// The selected device can go between the check of its UID and the binding: the selection
// fails as unknown instead of binding the default in its place.
TEST_F(TTSPlayerTest, SelectedDeviceGoneAtBindingIsNeverReplacedByTheDefault) {
    // With the speakers as default, a wrong fallback would show up as a stream on "spk".
    hw.setDefaultOutput(speakersID);
    auto player = makePlayer(48000);
    // Runs once the player has taken its next snapshot of the devices, so the UID is still found
    // there but the device is gone when it comes to binding.
    hw.afterNextSnapshot([this] { hw.removeDevice(headphonesID); });
    try {
        player->setOutputDevice("hp");
        ADD_FAILURE() << "expected device_not_found";
    } catch (const HelperError& e) {
        EXPECT_EQ(e.code(), "device_not_found");
    }

    // The next chunk finds the selection gone: a loss, and nothing plays anywhere else.
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    // The failed call has left "hp" as the selection. That is why the chunk reports a loss instead
    // of playing on the default.
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"});
    EXPECT_EQ(streamCount(), 0u);
}

// The default can move between the route decision and the binding: the player binds what the
// decision approved, and the move is then judged as any other.
TEST_F(TTSPlayerTest, DefaultMovingToSpeakersAtBindingIsALossNotAMove) {
    auto player = makePlayer(48000);
    ASSERT_EQ(player->setOutputDevice(std::nullopt), std::nullopt);  // binds the headphones
    // The snapshot used for the decision still names the headphones as default; the speakers take
    // over directly after it.
    hw.afterNextSnapshot([this] { hw.setDefaultOutput(speakersID); });
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    for (const auto& stream : hw.playbackStreams()) EXPECT_EQ(stream->options.sink, "hp");

    hw.notify(AudioHardware::systemObject, HardwareProperty::defaultOutput);
    debounce(*player);
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"});
    // Checked again after the debounce: once the move is known, it must end in a loss and not in a
    // stream on the speakers.
    for (const auto& stream : hw.playbackStreams()) EXPECT_NE(stream->options.sink, "spk");
}

// Here the headphones stay connected and only the default moves. For a player that follows the
// default this counts as a loss all the same, since the sound would go from private to audible in
// the room.
TEST_F(TTSPlayerTest, FollowedDefaultMovingFromHeadphonesToSpeakersIsALoss) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    hw.setDefaultOutput(speakersID);  // the headphones are still present
    hw.notify(AudioHardware::systemObject, HardwareProperty::defaultOutput);
    debounce(*player);
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"});
    EXPECT_EQ(streamCount(), 1u);
}

// Starting from speakers there is no privacy to lose, so the player follows the default to the
// television with a second stream.
TEST_F(TTSPlayerTest, FollowedDefaultFromSpeakersIsRebound) {
    hw.setDefaultOutput(speakersID);
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    LogCapture log;
    hw.setDefaultOutput(tvID);
    hw.notify(AudioHardware::systemObject, HardwareProperty::defaultOutput);
    debounce(*player);
    ASSERT_EQ(streamCount(), 2u);
    EXPECT_EQ(hw.lastPlaybackStream()->options.sink, "tv");
    EXPECT_EQ(log.lines("INFO player: re-binding output to tv").size(), 1u);
    EXPECT_TRUE(lostUIDs().empty());
}

TEST_F(TTSPlayerTest, DeadOrReclassifiedBoundDeviceIsLost) {
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&)> change;
    };
    const Case cases[] = {
        {"not alive",
         [](FakeAudioHardware& h) {
             h.update(headphonesID, [](HardwareDevice& d) { d.alive = false; });
         }},
        {"turned to speakers",
         [](FakeAudioHardware& h) {
             h.update(headphonesID, [](HardwareDevice& d) {
                 d.dataSource = OutputRoutePolicy::DataSource::internalSpeaker;
             });
         }},
    };
    for (const Case& c : cases) {
        // The cases share the fixture's hardware and list, so the list is emptied here and the
        // headphones are restored at the end of each round.
        lost.clear();
        auto player = makePlayer(48000);
        ASSERT_EQ(player->setOutputDevice("hp"), "hp");
        player->enqueue(tone(48000, 0.1));
        player->queue().drain();
        c.change(hw);
        // Both cases send the alive notice, also the one that changed only the data source. The
        // player has to judge the device's present state and not just the property named.
        hw.notify(headphonesID, HardwareProperty::alive);
        debounce(*player);
        EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"}) << c.name;
        hw.update(headphonesID, [](HardwareDevice& d) {
            d.alive = true;
            d.dataSource = OutputRoutePolicy::DataSource::headphones;
        });
    }
}

TEST_F(TTSPlayerTest, FailedStreamIsReportedAsLossWhenTheSinkIsGone) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    auto stream = hw.lastPlaybackStream();

    LogCapture log;
    // Set before the stream fails, so that the player can no longer find the sink when it handles
    // the failure. The loss is then reported without waiting for a debounce.
    hw.setReachable(false);  // the server died under the stream
    stream->fail();
    player->queue().drain();
    EXPECT_EQ(lostUIDs(), std::vector<std::string>{"hp"});
    EXPECT_EQ(log.lines("WARN audio engine configuration changed").size(), 1u);

    // A second failure notice while lost reports nothing new.
    stream->fail();
    hw.notifyAll();
    debounce(*player);
    EXPECT_EQ(lostUIDs().size(), 1u);
}

// A failure alone is not a loss. The audio held by the dead stream is discarded, and a new stream
// on the same device is opened only when there is something to play.
TEST_F(TTSPlayerTest, StreamFailureWithDeviceStillThereRestartsOnTheNextChunk) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    hw.lastPlaybackStream()->fail();
    player->queue().drain();
    EXPECT_TRUE(lostUIDs().empty());
    EXPECT_EQ(player->queuedMs(), 0);
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    EXPECT_EQ(streamCount(), 2u);
    EXPECT_EQ(hw.lastPlaybackStream()->options.sink, "hp");
}

// The failure notice of a stream can reach the queue after a chunk that already found the
// stream dead and started a new one; what the dead stream held must not stay counted.
TEST_F(TTSPlayerTest, ChunkAheadOfAFailureNoticeDoesNotKeepTheDeadStreamQueued) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 1.0));
    player->queue().drain();
    auto first = hw.lastPlaybackStream();
    ASSERT_TRUE(first);

    LogCapture log;
    std::promise<void> gate;
    // Blocks the queue, so that the chunk and the failure notice line up behind it in a known
    // order. The future is shared because that makes it, and the lambda holding it, copyable. The
    // gate must open before drain(), which would otherwise wait forever.
    player->queue().async([opened = gate.get_future().share()] { opened.wait(); });
    player->enqueue(tone(48000, 0.1));  // queued ahead of the notice
    first->fail();
    gate.set_value();
    player->queue().drain();

    // Only the new chunk counts: 0.1 s is 100 ms or 4800 frames. The full second scheduled on the
    // dead stream must not be added, and the late notice must not take the new stream down.
    EXPECT_EQ(player->queuedMs(), 100);
    ASSERT_EQ(streamCount(), 2u);
    EXPECT_EQ(hw.lastPlaybackStream()->scheduledFrames(), 4800u);
    EXPECT_EQ(log.lines("WARN audio engine configuration changed").size(), 1u);
    EXPECT_TRUE(lostUIDs().empty());
}

TEST_F(TTSPlayerTest, EngineStartFailureIsLoggedAndRetried) {
    auto player = makePlayer(48000);
    // The fake keeps refusing to open streams until it is given std::nullopt, so the first chunk
    // fails and the second shows that the player tries again.
    hw.failPlaybackOpen(HelperError(
        "coreaudio", "connect playback stream failed (pulse error 6: Connection refused)"));
    LogCapture log;
    player->enqueue(tone(48000, 0.1));
    player->queue().drain();
    EXPECT_EQ(
        log.lines("ERROR player engine start failed: coreaudio: connect playback stream failed")
            .size(),
        1u);
    // The chunk that met the failure is dropped, not kept for the retry, which is why the next one
    // gives 100 ms and not 200.
    EXPECT_EQ(player->queuedMs(), 0);
    hw.failPlaybackOpen(std::nullopt);
    player->enqueue(tone(48000, 0.1));
    EXPECT_EQ(player->queuedMs(), 100);
}

TEST_F(TTSPlayerTest, ShutdownStopsEverything) {
    auto player = makePlayer(48000);
    player->enqueue(tone(48000, 0.1));
    player->shutdown();
    EXPECT_TRUE(hw.lastPlaybackStream()->closed);
    EXPECT_EQ(player->queuedMs(), 0);
    // No listener may stay registered, because the hardware outlives the player and a later notice
    // would call into it.
    EXPECT_EQ(hw.listenerCount(), 0u);
    EXPECT_EQ(player->sampleRate(), 48000);
}

}  // namespace
}  // namespace ovra
