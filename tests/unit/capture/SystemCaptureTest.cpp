/*
 * Runs SystemCapture against a fake system audio tap and fake permissions, from choosing the
 * applications to exclude to the bytes the handler gets. A start reads what the tap lists, builds
 * the stream's filter and opens a stream; each buffer then brings its own rate and channel count
 * and is converted on its way to the handler. Starting again replaces the running stream, whose
 * late reports no longer reach onError. Handlers run apart from the delivering thread, so tests
 * read results after stop, which drains the queue, or poll for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/LogCapture.h"
#include "helper/audio/SystemCapture.h"
#include "unit/capture/CaptureTestSupport.h"

using namespace ovra;
using ovra::test::Collected;
using ovra::test::toneFrames;

namespace {

SystemAudioBuffer buffer(double rate, unsigned channels, std::vector<float> samples) {
    return SystemAudioBuffer{rate, channels, std::move(samples)};
}

class SystemCaptureTest : public ::testing::Test {
protected:
    // Returns the error a start throws. If it throws none, the failure is recorded and an empty
    // error comes back, which cannot equal the one a caller expects.
    HelperError startError(std::vector<int32_t> pids = {}) {
        try {
            system.start(std::move(pids), true, handler);
        } catch (const HelperError& e) {
            return e;
        }
        ADD_FAILURE() << "start did not fail";
        return HelperError("", "");
    }

    FakeSystemAudioTap tap;
    FakePermissions permissions;
    SystemCapture system{tap, permissions};
    Collected collected;
    SystemCapture::Handler handler = [this](const Bytes& b) { collected.add(b); };
};

TEST_F(SystemCaptureTest, SplitsRequestedPidsIntoExcludedAndUnlisted) {
    struct Case {
        std::vector<int32_t> listed;
        std::vector<int32_t> requested;
        std::vector<int32_t> excluded;
        std::vector<int32_t> unlisted;
        const char* warning;  // nullptr: none
        const char* info;
    };
    // The first row keeps the repeated 111 in the unlisted pids, while the third reduces the
    // repeated 100 to one excluded pid. There the log follows the tap's listing, [300, 100],
    // although StartInfo gives {100, 300}.
    const Case cases[] = {
        {{222, 333},
         {111, 222, 111},
         {222},
         {111, 111},
         "WARN SCK does not list pids [111, 111]; they cannot be excluded",
         "INFO system capture started (excluded pids [222])"},
        {{}, {}, {}, {}, nullptr, "INFO system capture started (excluded pids [])"},
        {{300, 200, 100},
         {100, 300, 100},
         {100, 300},
         {},
         nullptr,
         "INFO system capture started (excluded pids [300, 100])"},
    };
    for (const Case& c : cases) {
        tap.setContent({true, c.listed});
        LogCapture log;
        const SystemCapture::StartInfo info = system.start(c.requested, false, handler);
        EXPECT_EQ(info.excludedPids, c.excluded);
        EXPECT_EQ(info.unlistedPids, c.unlisted);
        EXPECT_EQ(log.lines("SCK does not list").size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(log.lines(c.warning).size(), 1u);
        }
        EXPECT_EQ(log.lines(c.info).size(), 1u);
        // The tap leaves out exactly the listed applications that were asked for.
        auto excludedByTap = tap.lastStream()->filter.excludedPids;
        std::sort(excludedByTap.begin(), excludedByTap.end());
        EXPECT_EQ(excludedByTap, c.excluded);
        EXPECT_FALSE(tap.lastStream()->filter.excludeCurrentProcess);
    }
    system.start({}, true, handler);
    EXPECT_TRUE(tap.lastStream()->filter.excludeCurrentProcess);
}

TEST_F(SystemCaptureTest, ClassifiesFailuresOfTheCaptureService) {
    struct Case {
        const char* label;
        bool contentFails;  // else the stream's start fails
        bool declined;
        bool preflight;
        const char* code;
    };
    // Either a declined error or a missing grant is enough for the permission code;
    // system_capture_failed is left for a failure with neither. The rule is the same for the
    // content query and the stream's start.
    const Case cases[] = {
        {"content, granted", true, false, true, "system_capture_failed"},
        {"content, not granted", true, false, false, "screen_recording_permission"},
        {"content, declined", true, true, true, "screen_recording_permission"},
        {"stream, granted", false, false, true, "system_capture_failed"},
        {"stream, not granted", false, false, false, "screen_recording_permission"},
        {"stream, declined", false, true, true, "screen_recording_permission"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SystemAudioTapError error("connect audio server failed (pulse error 6)", c.declined);
        tap.failContent(c.contentFails ? std::optional(error) : std::nullopt);
        tap.failStart(c.contentFails ? std::nullopt : std::optional(error));
        permissions.screenGranted = c.preflight;
        EXPECT_EQ(startError(), HelperError(c.code, error.message()));
    }
    tap.failContent(std::nullopt);
    tap.failStart(std::nullopt);
    // With both failures cleared, false here means no display is present, which gets a code of its
    // own.
    tap.setContent({false, {}});
    EXPECT_EQ(startError(), HelperError("no_display", "no display available for ScreenCaptureKit"));
}

TEST_F(SystemCaptureTest, ReportsOnlyTheCurrentStreamsFailure) {
    std::atomic<int> errors{0};
    std::optional<HelperError> last;
    system.onError = [&](const HelperError& e) {
        last = e;
        ++errors;
    };
    const SystemAudioTapError killed("record stream failed (pulse error 16: Entity killed)");
    LogCapture log;

    system.start({}, true, handler);
    auto replaced = tap.lastStream();
    system.start({}, true, handler);
    auto stopped = tap.lastStream();
    system.stop();
    // Late reports from the platform for streams that were replaced or stopped.
    replaced->onStopped(killed);
    stopped->onStopped(killed);
    EXPECT_EQ(errors, 0);

    system.start({}, true, handler);
    tap.lastStream()->fail(killed);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(last, HelperError("system_capture_failed", killed.message()));
    // The two late reports and the real one are all logged; of the three, just the last reached
    // onError.
    EXPECT_EQ(log.lines("ERROR SCStream stopped with error: " + killed.message()).size(), 3u);
    // The failed stream is released by the next stop, which does not report again.
    system.stop();
    EXPECT_TRUE(tap.lastStream()->stopped);
    EXPECT_EQ(errors, 1);
}

TEST_F(SystemCaptureTest, AFailureWhileStartingFailsTheStart) {
    std::atomic<int> errors{0};
    system.onError = [&](const HelperError&) { ++errors; };
    // The hook runs inside the start: audio and then a failure arrive before start has returned.
    // The caller learns of it from the exception alone, so onError stays silent and the buffer
    // never reaches the handler.
    tap.whileStarting([](FakeSystemAudioState& stream) {
        stream.deliver(buffer(48000, 2, toneFrames(440, 48000, 2, 0, 480)));
        stream.fail(SystemAudioTapError("record stream failed (pulse error 16: Entity killed)"));
    });
    EXPECT_EQ(startError(), HelperError("system_capture_failed",
                                        "record stream failed (pulse error 16: Entity killed)"));
    EXPECT_TRUE(tap.lastStream()->stopped);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(collected.calls(), 0);

    // The next start works, keeps what arrived while it started and reports later failures.
    tap.whileStarting([](FakeSystemAudioState& stream) {
        // 4800 frames at 48 kHz make 1600 samples, 3200 bytes, so waiting for more than 2000
        // leaves room for the filter's latency.
        stream.deliver(buffer(48000, 2, toneFrames(440, 48000, 2, 0, 4800)));
    });
    system.start({}, true, handler);
    EXPECT_TRUE(ovra::test::waitUntil([&] { return collected.bytes().size() > 2000; }));
    tap.lastStream()->fail(SystemAudioTapError("gone"));
    EXPECT_EQ(errors, 1);
}

TEST_F(SystemCaptureTest, StopDrainsQueuedBuffersEvenAfterTheStreamFailed) {
    // The delay lets the 100 buffers pile up, so stop finds work still queued when it is called.
    system.start({}, true, [&](const Bytes& b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        collected.add(b);
    });
    auto stream = tap.lastStream();
    for (size_t at = 0; at < 48000; at += 480)
        stream->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, at, 480)));
    // The failure comes while buffers wait; they must still be converted, and stop must not return
    // before the last is handed over.
    stream->fail(SystemAudioTapError("gone"));
    system.stop();
    // Everything but the filter's held-back latency arrived before stop returned.
    const size_t delivered = collected.bytes().size();
    EXPECT_GT(delivered, 2u * 15000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(collected.bytes().size(), delivered);
}

TEST_F(SystemCaptureTest, ConvertsToSixteenKilohertzMonoSixteenBit) {
    system.start({}, true, handler);
    auto stream = tap.lastStream();
    for (size_t at = 0; at < 48000; at += 960)
        stream->deliver(buffer(48000, 2, toneFrames(1000, 48000, 2, at, 960)));
    stream->deliver(buffer(48000, 2, {}));  // zero samples: nothing
    system.stop();
    const Bytes pcm = collected.bytes();
    EXPECT_GT(pcm.size(), 2u * 15000);
    // One second is at most 16000 samples, 32000 bytes, so output still in stereo or at 48 kHz
    // would exceed this.
    EXPECT_LE(pcm.size(), 2u * 16000);
    EXPECT_GE(test::toneRatio(pcm, 1000), 0.9);
}

TEST_F(SystemCaptureTest, AFormatChangeMakesANewConverter) {
    system.start({}, true, handler);
    auto stream = tap.lastStream();
    for (size_t at = 0; at < 48000; at += 4800)
        stream->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, at, 4800)));
    for (size_t at = 0; at < 22050; at += 2205)
        stream->deliver(buffer(22050, 1, toneFrames(440, 22050, 1, at, 2205)));
    system.stop();
    // A second each: about 16,000 samples per second less each converter's latency. The first
    // converter would have read the mono buffers as a third as many 48 kHz stereo frames.
    const size_t samples = collected.bytes().size() / 2;
    // Read by the first converter, 22050 mono samples would be 11025 stereo frames and yield 3675
    // samples, for a total of at most 19675, well under this bound.
    EXPECT_GT(samples, 29000u);
    EXPECT_LE(samples, 32000u);
}

TEST_F(SystemCaptureTest, AFormatItCannotConvertIsLoggedOncePerRunAndLaterAudioStillArrives) {
    LogCapture log;
    for (int run = 0; run < 2; ++run) {
        system.start({}, true, handler);
        auto stream = tap.lastStream();
        // A rate of 0 is refused; 50 such buffers in a run must leave one line, and the second run
        // logs its own because a start resets the limit.
        for (int i = 0; i < 50; ++i)
            stream->deliver(buffer(0, 2, toneFrames(440, 48000, 2, 0, 480)));
        for (size_t at = 0; at < 48000; at += 4800)
            stream->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, at, 4800)));
        system.stop();
    }
    EXPECT_EQ(log.lines("convert failed").size(), 2u);
    EXPECT_EQ(log.lines("ERROR system audio convert failed: unsupported rates or channel count "
                        "(0.0 Hz x2)")
                  .size(),
              2u);
    EXPECT_GT(collected.bytes().size(), 2u * 2 * 15000);
}

TEST_F(SystemCaptureTest, FullScaleBecomesPlusOrMinus32767) {
    system.start({}, true, handler);
    auto stream = tap.lastStream();
    // Levels beyond full scale are clipped, not wrapped: 2.0 and 1.0 both end at 32767. The range
    // is symmetric, so -32768 does not occur.
    for (float level : {2.0f, -2.0f, 1.0f, -1.0f})
        stream->deliver(buffer(16000, 1, std::vector<float>(16000, level)));
    system.stop();
    const auto samples = DSP::int16Samples(collected.bytes());
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 32767);
    EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), -32767);
}

TEST_F(SystemCaptureTest, StopIsHarmlessWhenIdleAndRepeated) {
    system.stop();
    system.start({}, true, handler);
    system.stop();
    system.stop();
    EXPECT_TRUE(tap.lastStream()->stopped);
    tap.lastStream()->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, 0, 4800)));
    EXPECT_EQ(collected.calls(), 0);
}

}  // namespace

// The first handler call destroys the capture it runs in. Twenty buffers of 100 ms are fed, so a
// count above 1 would mean that queued audio was still handed over after the release.
TEST_F(SystemCaptureTest, ReleasedFromItsOwnHandler) {
    auto owned = std::make_unique<SystemCapture>(tap, permissions);
    std::atomic<int> calls{0};
    owned->start({}, true, [&](const Bytes&) {
        ++calls;
        owned.reset();
    });
    auto fed = tap.lastStream();
    for (int i = 0; i < 20; ++i)
        fed->deliver(buffer(48000, 1, toneFrames(440, 48000, 1, 4800 * i, 4800)));
    ASSERT_TRUE(ovra::test::waitUntil([&] { return calls.load() > 0; }));
    // calls rises before the release, so wait for the stream's stop too; the flag is read under
    // the stream's lock because another thread sets it.
    ASSERT_TRUE(ovra::test::waitUntil([&] {
        std::lock_guard guard(fed->mutex);
        return fed->stopped;
    }));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SystemCaptureTest, GroupedDeliveriesEndAtTheConsumersUnitsAndLoseNothing) {
    const auto feed = [&](SystemCapture::Handler h, CaptureGrouping grouping) {
        system.start({}, true, std::move(h), grouping);
        for (size_t at = 0; at < 24000; at += 441)
            tap.lastStream()->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, at, 441)));
    };
    feed(handler, {});
    system.stop();

    // A restarted capture: the consumer holds part of a unit from the one before.
    test::Grouped grouped(1280, 1200);
    // With 1200 held, 80 more samples complete the first unit, so the first hand-over is small and
    // the later ones are about 1280 long.
    feed([&](const Bytes& b) { grouped.add(b); }, {1280, [] { return size_t{1200}; }});
    grouped.expectGroupedLike(collected.bytes(), [&] { system.stop(); });

    // Restarted without a stop between: the first run's rest reaches the consumer before the
    // second run asks what the consumer holds.
    test::Grouped restarted(1280, 0);
    size_t second = 0;  // the first hand-over of the second run
    size_t heldAtRestart = 0;
    const auto run = [&](size_t from, size_t to) {
        system.start({}, true, [&](const Bytes& b) { restarted.add(b); },
                     {1280, [&] { return restarted.held(); }});
        // start has returned and nothing was fed yet, so the count is the index of this run's
        // first hand-over. The first run's values are overwritten by the second.
        second = restarted.count();
        heldAtRestart = restarted.held();
        for (size_t at = from; at < to; at += 441)
            tap.lastStream()->deliver(buffer(48000, 2, toneFrames(440, 48000, 2, at, 441)));
    };
    // 28665 frames are 65 buffers of 441 and give 9555 samples: seven units (8960) and a rest of
    // 595, less latency. A second run that counted from 0 would end its hand-overs that far past
    // each unit, beyond the slack of 200.
    run(0, 28665);
    run(28665, 57330);
    system.stop();
    // The first run's rest is large enough to show (a unit is 1280 samples).
    EXPECT_GT(heldAtRestart % 1280, 200u);
    // Begins at the second run, since the rest handed over before it ends wherever the first run
    // stopped, short of a unit.
    restarted.expectAligned(second);
}
