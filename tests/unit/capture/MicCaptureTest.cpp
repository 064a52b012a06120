/*
 * Drives MicCapture against fake audio hardware and checks which device it opens, what it reports
 * and logs, and what reaches the handler. A test starts the capture and pushes float frames into
 * the newest fake record stream; the capture hands converted 16 kHz mono bytes to the handler on
 * its own queue. Because that happens on another thread, tests read the bytes after stop, which
 * drains the queue, or poll with waitUntil. Permission requests and the text form of sample rates
 * are checked without a stream.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/LogCapture.h"
#include "helper/audio/MicCapture.h"
#include "runtime/HelperError.h"
#include "unit/capture/CaptureTestSupport.h"

using namespace ovra;
using ovra::test::Collected;
using ovra::test::toneFrames;

namespace {

constexpr uint32_t builtInMic = 11;
constexpr uint32_t usbMic = 13;
constexpr uint32_t speakers = 2;
constexpr uint32_t monitorSource = 15;

class MicCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { setDefaultInput(builtInMic); }

    // Sets the same four devices each time and changes just the default input. An id that matches
    // none of them, such as 0, leaves the capture without a default; monitorSource makes the
    // speakers' loopback the default.
    void setDefaultInput(uint32_t id) {
        HardwareDevice monitor =
            FakeAudioHardware::input(monitorSource, "speakers.monitor", "Monitor of Speakers");
        monitor.isMonitor = true;
        hardware.setDevices(
            {FakeAudioHardware::output(speakers, "speakers", "Speakers"),
             FakeAudioHardware::input(builtInMic, "builtin_mic", "Built-in Mic"),
             FakeAudioHardware::input(usbMic, "usb_mic", "USB Mic", AudioTransport::usb, 2),
             monitor},
            id, speakers);
    }

    // The stream opened last. A start must have opened one, and a test that still needs an older
    // stream keeps its pointer before restarting.
    std::shared_ptr<FakeRecordState> stream() { return hardware.recordStreams().back(); }

    FakeAudioHardware hardware;
    MicCapture mic{hardware};
    Collected collected;
    MicCapture::Handler handler = [this](const Bytes& b) { collected.add(b); };
};

TEST_F(MicCaptureTest, ChoosesTheDeviceAndFallsBackToTheDefault) {
    struct Case {
        const char* label;
        std::optional<std::string> uid;
        uint32_t defaultInput;
        std::optional<std::string> opened;  // absent: the start fails
        std::optional<std::string> name;
        bool fellBack;
        bool warns;
    };
    // The fourth row is the one where warns and fellBack differ: gone_mic is missing, so the
    // warning is logged, but with no default to fall back to the start throws and there is no
    // StartInfo to report a fallback in.
    const Case cases[] = {
        {"default", std::nullopt, builtInMic, "builtin_mic", "Built-in Mic", false, false},
        {"by uid", "usb_mic", builtInMic, "usb_mic", "USB Mic", false, false},
        {"unknown uid", "gone_mic", builtInMic, "builtin_mic", "Built-in Mic", true, true},
        {"unknown uid, no default", "gone_mic", 0, std::nullopt, std::nullopt, false, true},
        {"no uid, no default", std::nullopt, 0, std::nullopt, std::nullopt, false, false},
        // A monitor is never the microphone: the first real input stands in for it.
        {"monitor default", std::nullopt, monitorSource, "builtin_mic", "Built-in Mic", false,
         false},
        {"unknown uid, monitor default", "gone_mic", monitorSource, "builtin_mic", "Built-in Mic",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setDefaultInput(c.defaultInput);
        const size_t before = hardware.recordStreams().size();
        LogCapture log;
        if (!c.opened) {
            try {
                mic.start(c.uid, handler);
                ADD_FAILURE() << "start did not fail";
            } catch (const HelperError& e) {
                EXPECT_EQ(e, HelperError("no_input_device", "no input device available"));
            }
            EXPECT_EQ(hardware.recordStreams().size(), before);
        } else {
            const MicCapture::StartInfo info = mic.start(c.uid, handler);
            EXPECT_EQ(stream()->options.device, *c.opened);
            EXPECT_TRUE(stream()->options.dontMove);
            EXPECT_EQ(info.deviceUID, c.name ? c.opened : std::nullopt);
            EXPECT_EQ(info.deviceName, c.name);
            EXPECT_EQ(info.fellBack, c.fellBack);
            EXPECT_EQ(info.hardwareSampleRate, 48000);
        }
        const auto warnings =
            log.lines("WARN input device gone_mic not found, falling back to default");
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
        const auto replaced =
            log.lines("INFO default input speakers.monitor is a monitor; using builtin_mic");
        EXPECT_EQ(replaced.size(), c.defaultInput == monitorSource ? 1u : 0u);
        mic.stop();
    }
}

TEST_F(MicCaptureTest, ReportsTheDeviceFormatAndLogsTheStart) {
    // Differs from the 48000 the fake reports unless told otherwise, so a rate fixed in the
    // capture would show.
    hardware.setDeviceRate(44100);
    LogCapture log;
    const MicCapture::StartInfo info = mic.start("usb_mic", handler);
    EXPECT_EQ(info.hardwareSampleRate, 44100);
    EXPECT_EQ(info.hardwareChannels, 2);
    EXPECT_EQ(stream()->options.channels, 2u);
    EXPECT_TRUE(stream()->options.deviceRate);
    EXPECT_NE(stream()->options.role, "phone");
    EXPECT_EQ(log.lines("INFO mic capture started on usb_mic @ 44100.0 Hz x2").size(), 1u);
}

TEST_F(MicCaptureTest, FailedStartsLeaveTheCaptureIdle) {
    hardware.setDeviceRate(0);
    try {
        mic.start(std::nullopt, handler);
        ADD_FAILURE() << "start did not fail";
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError("coreaudio", "unsupported input format 0.0 Hz"));
    }
    // The stream opens here and its rate of 0 is refused afterwards, so the failing start must
    // stop the stream it had opened.
    EXPECT_TRUE(stream()->stopped);
    stream()->deliver(toneFrames(440, 48000, 1, 0, 480));

    hardware.setDeviceRate(48000);
    const HelperError refused("coreaudio",
                              "connect record stream failed (pulse error 5: No such entity)");
    hardware.failRecordOpen(refused);
    // The inner try compares the whole error and rethrows, so EXPECT_THROW still sees it and a
    // start that does not throw fails as well.
    EXPECT_THROW(
        try { mic.start(std::nullopt, handler); } catch (const HelperError& e) {
            EXPECT_EQ(e, refused);
            throw;
        },
        HelperError);
    mic.stop();
    EXPECT_EQ(collected.calls(), 0);
}

TEST_F(MicCaptureTest, DeliversSixteenKilohertzMonoOnTheProcessingQueue) {
    std::atomic<bool> onQueue{true};
    mic.start("usb_mic", [&](const Bytes& b) {
        // Linux limits a thread name to 15 characters and a terminating zero, so the queue's name
        // is compared cut to "ovra.mic.proces".
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) != std::string("ovra.mic.processing").substr(0, 15)) onQueue = false;
        collected.add(b);
    });
    // One second of a stereo 1 kHz tone in 10 ms buffers.
    for (size_t at = 0; at < 48000; at += 480)
        stream()->deliver(toneFrames(1000, 48000, 2, at, 480));
    mic.stop();
    const Bytes pcm = collected.bytes();
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(pcm.size() % 2, 0u);
    // The converter keeps its filter's latency back; everything else comes out.
    EXPECT_GT(pcm.size(), 2u * 15000);
    // 48000 frames at 48 kHz become at most 16000 samples of two bytes, 32000 bytes; the lower
    // bound leaves room for just under 1000 samples of latency.
    EXPECT_LE(pcm.size(), 2u * 16000);
    EXPECT_GE(test::toneRatio(pcm, 1000), 0.9);
    const auto samples = DSP::int16Samples(pcm);
    // A sine of amplitude 0.5 has an rms of about 0.354, and mixing two equal channels to mono
    // must not change it. The first 4000 samples, a quarter second, are left out of the
    // measurement.
    EXPECT_NEAR(DSP::rms(std::vector<int16_t>(samples.begin() + 4000, samples.end())),
                0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(MicCaptureTest, StopIsIdempotentAndEndsDelivery) {
    mic.stop();
    mic.start(std::nullopt, handler);
    auto first = stream();
    // A second start replaces the first capture.
    mic.start(std::nullopt, handler);
    auto second = stream();
    EXPECT_TRUE(first->stopped);
    EXPECT_FALSE(second->stopped);
    for (size_t at = 0; at < 4800; at += 480) second->deliver(toneFrames(440, 48000, 1, at, 480));
    mic.stop();
    mic.stop();
    const int calls = collected.calls();
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(second->stopped);
    second->deliver(toneFrames(440, 48000, 1, 0, 480));
    first->deliver(toneFrames(440, 48000, 1, 0, 480));
    EXPECT_EQ(collected.calls(), calls);
}

TEST_F(MicCaptureTest, TellsTheOwnerOnlyAboutTheRunningDevice) {
    std::atomic<int> errors{0};
    // Not atomic: it is written before errors is raised, so a test that has seen the new count can
    // read it.
    std::optional<HelperError> last;
    mic.onError = [&](const HelperError& e) {
        last = e;
        ++errors;
    };
    mic.start(std::nullopt, handler);
    auto old = stream();
    mic.start(std::nullopt, handler);
    old->fail(HelperError("coreaudio", "record stream failed (pulse error 16: Entity killed)"));
    mic.stop();
    EXPECT_EQ(errors, 0);

    mic.start(std::nullopt, handler);
    stream()->fail(
        HelperError("coreaudio", "record stream failed (pulse error 16: Entity killed)"));
    ASSERT_TRUE(test::waitUntil([&] { return errors.load() == 1; }));
    mic.stop();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(last,
              HelperError("coreaudio", "record stream failed (pulse error 16: Entity killed)"));
}

// userGrants is set against the expected result in the granted, denied and restricted rows, so
// consulting the user there would change the outcome as well as the count.
TEST(MicPermission, AsksOnlyWhenUndecided) {
    struct Case {
        MicrophoneAuthorization status;
        bool userGrants;
        bool expected;
        int requests;
    };
    const Case cases[] = {
        {MicrophoneAuthorization::granted, false, true, 0},
        {MicrophoneAuthorization::undetermined, true, true, 1},
        {MicrophoneAuthorization::undetermined, false, false, 1},
        {MicrophoneAuthorization::denied, true, false, 0},
        {MicrophoneAuthorization::restricted, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(authorizationWord(c.status));
        FakePermissions permissions;
        permissions.status = c.status;
        permissions.userGrants = c.userGrants;
        EXPECT_EQ(MicCapture::ensurePermission(permissions), c.expected);
        EXPECT_EQ(permissions.microphoneRequests, c.requests);
    }
}

TEST(MicRateText, AlwaysShowsAFraction) {
    EXPECT_EQ(rateText(48000), "48000.0");
    EXPECT_EQ(rateText(44100), "44100.0");
    EXPECT_EQ(rateText(22050.5), "22050.5");
    EXPECT_EQ(rateText(0), "0.0");
}

}  // namespace

// A handler may hold the capture's last owner: releasing it there, on the capture's own queue,
// must neither wait for that queue nor run what is still queued.
TEST_F(MicCaptureTest, ReleasedFromItsOwnHandler) {
    auto owned = std::make_unique<MicCapture>(hardware);
    std::atomic<int> calls{0};
    // Counts before releasing, so nothing captured is used once the capture, and the handler it
    // holds, may be gone.
    owned->start(std::nullopt, [&](const Bytes&) {
        ++calls;
        owned.reset();
    });
    auto fed = stream();
    // Twenty buffers of 100 ms: had the queue run on after the release, calls would pass 1.
    for (int i = 0; i < 20; ++i) fed->deliver(toneFrames(440, 48000, 1, 4800 * i, 4800));
    ASSERT_TRUE(ovra::test::waitUntil([&] { return calls.load() > 0; }));
    // The count rises before the release has finished, so also wait until the stream is stopped.
    // The flag is set on another thread, hence the lock.
    ASSERT_TRUE(ovra::test::waitUntil([&] {
        std::lock_guard guard(fed->mutex);
        return fed->stopped;
    }));
    fed->deliver(toneFrames(440, 48000, 1, 0, 480));
    mic.start(std::nullopt, handler);  // a barrier: the other capture's queue has moved on too
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(MicCaptureTest, GroupedDeliveriesEndAtTheConsumersUnitsAndLoseNothing) {
    // The same half second, delivered every buffer and grouped into 80 ms units of which the
    // consumer already holds 300 samples.
    const auto feed = [&](MicCapture::Handler h, CaptureGrouping grouping) {
        // 441 frames at 48 kHz are 147 samples at 16 kHz. That does not divide 1280, so units end
        // inside deliveries, and it stays under the slack of 200 that expectAligned allows.
        mic.start(std::nullopt, std::move(h), grouping);
        for (size_t at = 0; at < 24000; at += 441)
            stream()->deliver(toneFrames(440, 48000, 1, at, 441));
    };
    feed(handler, {});
    mic.stop();

    test::Grouped grouped(1280, 300);
    // With 300 held, 980 more samples complete the first unit. Latency aside, that is the seventh
    // delivery (7 x 147 = 1029), which leaves the consumer 49 past the unit.
    feed([&](const Bytes& b) { grouped.add(b); }, {1280, [] { return size_t{300}; }});
    // The stop is passed in, not called first, because the completed units must arrive while the
    // capture still runs; just the rest may wait for the stop.
    grouped.expectGroupedLike(collected.bytes(), [&] { mic.stop(); });
}
