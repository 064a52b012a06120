/*
 * Tests the echo-cancelling capture against a scripted voice processing unit and a fake device
 * catalogue. A start picks the devices, configures and starts a unit obtained from a factory, and
 * reports what is really in use; microphone buffers then reach the handler as 16-bit PCM, while
 * the speaker side pulls from the playback ring. Device choice and gain control may be refused
 * without stopping the start, but the format, callback and initialization steps may not. The tests
 * script a refusal or an error before the start and afterwards inspect the unit's recorded state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeVoiceProcessingUnit.h"
#include "fakes/LogCapture.h"
#include "helper/audio/VoiceProcessingCapture.h"

namespace ovra {
namespace {

// Two inputs and one output are listed, with 10 as the default input and 20 as the default output.
// Tests that need another catalogue replace it before they start the capture.
class VoiceProcessingCaptureTest : public ::testing::Test {
protected:
    VoiceProcessingCaptureTest() {
        hardware.setDevices({FakeAudioHardware::input(10, "mic_a", "Mic A"),
                             FakeAudioHardware::input(11, "mic_b", "Mic B"),
                             FakeAudioHardware::output(20, "spk", "Speakers")},
                            10, 20);
    }

    // Delivery may happen on another thread than the test's, so the handler and receivedBytes take
    // the same mutex.
    VoiceProcessingCapture::Handler collect() {
        return [this](const Bytes& pcm) {
            std::lock_guard guard(mutex);
            received.insert(received.end(), pcm.begin(), pcm.end());
            ++chunks;
        };
    }

    size_t receivedBytes() {
        std::lock_guard guard(mutex);
        return received.size();
    }

    FakeAudioHardware hardware;
    // The state is shared with the fake unit, so a test can still inspect it after the capture has
    // let go of the unit.
    std::shared_ptr<FakeVoiceProcessingState> unit = std::make_shared<FakeVoiceProcessingState>();
    int unitsMade = 0;
    // The factory looks up the current state each time it is called. A test can therefore put a
    // fresh state in place between two starts, and unitsMade counts the units created.
    VoiceProcessingCapture capture{hardware, [this]() -> std::unique_ptr<VoiceProcessingUnit> {
                                       ++unitsMade;
                                       return std::make_unique<FakeVoiceProcessingUnit>(unit);
                                   }};
    std::mutex mutex;
    Bytes received;
    int chunks = 0;
};

TEST_F(VoiceProcessingCaptureTest, DefaultInputStartsWithGainControlOffAndReportsWhatItUses) {
    LogCapture log;
    const auto info = capture.start(std::nullopt, collect());
    EXPECT_EQ(info.deviceUID, "mic_a");
    EXPECT_EQ(info.deviceName, "Mic A");
    EXPECT_FALSE(info.fellBack);
    EXPECT_EQ(info.outputDeviceUID, "spk");
    EXPECT_EQ(info.hardwareSampleRate, 48000);
    EXPECT_TRUE(info.agcDisabled);
    EXPECT_EQ(info.ducking, "default");

    EXPECT_EQ(unit->inputDevice, 10u);
    EXPECT_EQ(unit->outputDevice, 20u);
    EXPECT_EQ(unit->micRate, 48000);
    EXPECT_EQ(unit->speakerRate, 48000);
    // The state is optional, so a match with false proves that gain control was switched off
    // explicitly and not just left untouched.
    EXPECT_EQ(unit->gainControl, false);
    EXPECT_TRUE(unit->initialized);
    EXPECT_TRUE(unit->started);
    EXPECT_EQ(log.lines("INFO aec capture started on mic_a -> spk @ 48000.0 Hz agcOff=true "
                        "ducking=default")
                  .size(),
              1u)
        << log.text();
}

// An unknown device is replaced by the default before the unit is asked. A refused device leaves
// the unit on its own default, so nothing is recorded as set and the report names mic_a. fellBack
// compares the request with the device in use: a refused mic_a still runs on mic_a, so there is a
// warning but no fallback.
TEST_F(VoiceProcessingCaptureTest, InputDeviceRules) {
    struct Case {
        const char* name;
        std::optional<std::string> uid;
        bool refuseInput;
        const char* warning;
        uint32_t expectedDevice;  // what the unit was set to (0: refused)
        std::optional<std::string> reportedUID;
        bool fellBack;
    };
    const Case cases[] = {
        {"known", "mic_b", false, nullptr, 11, "mic_b", false},
        {"unknown", "nope", false, "WARN aec: input device nope not found, using default", 10,
         "mic_a", true},
        {"refused non-default", "mic_b", true,
         "WARN aec: VPIO refused input device mic_b; running on the default input", 0, "mic_a",
         true},
        {"refused default", "mic_a", true,
         "WARN aec: VPIO refused input device mic_a; running on the default input", 0, "mic_a",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps a scripted refusal or a recorded device from leaking
        // into the next one.
        unit = std::make_shared<FakeVoiceProcessingState>();
        if (c.refuseInput) unit->statuses["setInputDevice"] = -1;
        LogCapture log;
        const auto info = capture.start(c.uid, collect());
        if (c.warning) {
            EXPECT_EQ(log.lines(c.warning).size(), 1u) << log.text();
        } else {
            EXPECT_TRUE(log.lines("WARN").empty()) << log.text();
        }
        EXPECT_EQ(unit->inputDevice.value_or(0), c.expectedDevice);
        EXPECT_EQ(info.deviceUID, c.reportedUID);
        EXPECT_EQ(info.fellBack, c.fellBack);
        capture.stop();
    }
}

TEST_F(VoiceProcessingCaptureTest, AnInputTheCatalogueCannotListIsAbsentAndCountsAsFallenBack) {
    // The unit reports running on device 99, which the catalogue does not hold. The report then
    // leaves uid and name empty instead of repeating the requested mic_b.
    unit->reportedInput = 99;
    const auto info = capture.start("mic_b", collect());
    EXPECT_FALSE(info.deviceUID);
    EXPECT_FALSE(info.deviceName);
    EXPECT_TRUE(info.fellBack);
}

TEST_F(VoiceProcessingCaptureTest, RefusedGainControlAndOutputStillStart) {
    // Neither refusal is fatal: without them the capture still works, and the report and the log
    // tell what was not applied.
    unit->statuses["setGainControl"] = -2;
    unit->statuses["setOutputDevice"] = -1;
    LogCapture log;
    const auto info = capture.start(std::nullopt, collect());
    EXPECT_FALSE(info.agcDisabled);
    EXPECT_FALSE(unit->outputDevice);
    EXPECT_EQ(info.outputDeviceUID, "spk");  // the unit's own default is the default output
    EXPECT_EQ(log.lines("WARN aec: VPIO refused output device; using its own default").size(), 1u);
    EXPECT_EQ(log.lines("agcOff=false ducking=default").size(), 1u) << log.text();
    EXPECT_TRUE(unit->started);
}

// These steps are essential, so a failure in one aborts the start with a message that names the
// step and the status. The same capture object serves all cases, which also shows that a failed
// start does not block the next one.
TEST_F(VoiceProcessingCaptureTest, EveryFailedStepLeavesTheCaptureIdleWithItsError) {
    struct Case {
        const char* step;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"setMicFormat", "aec_failed", "set mic client format failed (-7)"},
        {"setSpeakerFormat", "aec_failed", "set speaker client format failed (-7)"},
        {"setInputCallback", "aec_failed", "set input callback failed (-7)"},
        {"setRenderCallback", "aec_failed", "set render callback failed (-7)"},
        {"initialize", "aec_failed", "initialize echo canceller failed (-7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        unit = std::make_shared<FakeVoiceProcessingState>();
        unit->statuses[c.step] = -7;
        try {
            capture.start(std::nullopt, collect());
            // Reached only if start did not throw; without it, a start that wrongly succeeds would
            // skip the checks in the handler.
            ADD_FAILURE() << "started";
        } catch (const HelperError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message(), c.message);
        }
        // Cleanup runs whichever step failed, even when initialize was never reached.
        EXPECT_TRUE(unit->called("stop"));
        EXPECT_TRUE(unit->called("uninitialize"));
        EXPECT_FALSE(unit->started);
    }
}

TEST_F(VoiceProcessingCaptureTest, DeviceStreamsThatCannotOpenFailAsTheCancellersError) {
    // An input that refuses the unit's format, a server gone: the session falls back on this.
    unit->startError = HelperError("coreaudio", "connect record stream failed (pulse error 5)");
    try {
        capture.start(std::nullopt, collect());
        ADD_FAILURE() << "started";
    } catch (const HelperError& e) {
        // The code changes from coreaudio to aec_failed while the message is kept, so callers can
        // recognise any failed start of the canceller by its code.
        EXPECT_EQ(e, HelperError("aec_failed", "connect record stream failed (pulse error 5)"));
    }
    EXPECT_TRUE(unit->called("stop"));
}

TEST_F(VoiceProcessingCaptureTest, NoUnitAndNoInputDevice) {
    VoiceProcessingCapture none(hardware, [] { return std::unique_ptr<VoiceProcessingUnit>(); });
    try {
        none.start(std::nullopt, collect());
        ADD_FAILURE() << "started";
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError("aec_unavailable", "VoiceProcessingIO component not found"));
    }

    // With no input listed, the unknown device first falls back to the default with a warning, and
    // then there is no default either. The unit exists by then, so it is stopped, but it is never
    // initialized.
    hardware.setDevices({FakeAudioHardware::output(20, "spk", "Speakers")}, 0, 20);
    LogCapture log;
    try {
        capture.start("gone", collect());
        ADD_FAILURE() << "started";
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError("no_input_device", "no input device available"));
    }
    EXPECT_EQ(log.lines("WARN aec: input device gone not found, using default").size(), 1u);
    EXPECT_TRUE(unit->called("stop"));
    EXPECT_FALSE(unit->called("initialize"));
}

TEST_F(VoiceProcessingCaptureTest, DeliversSixteenKilohertzAndPlaysTheRingOnTheSpeakerSide) {
    capture.start(std::nullopt, collect());
    // One second of a 48 kHz tone in 10 ms buffers becomes about one second at 16 kHz.
    for (int b = 0; b < 100; ++b) {
        std::vector<float> buffer(480);
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] =
                0.5f * static_cast<float>(std::sin(2 * 3.14159265 * 440 *
                                                   static_cast<double>(b * 480 + i) / 48000));
        }
        unit->deliver(buffer);
    }
    // Nothing queued in the ring: the speaker side plays silence.
    EXPECT_EQ(unit->pull(256), std::vector<float>(256, 0.0f));
    Bytes half;  // 100 ms of 0.5 at 24 kHz
    // The bytes 0x00, 0x40 are the little-endian sample 0x4000, which is 16384, half of full
    // scale. 2400 of them last 100 ms at 24 kHz, the same time as the 4800 samples pulled at 48
    // kHz.
    for (int i = 0; i < 2400; ++i) half.insert(half.end(), {0x00, 0x40});
    capture.playback().enqueue(half);
    const auto played = unit->pull(4800);
    // The limit is far below the queued 0.5, since the check is only that the ring's audio reaches
    // the speaker side and not at which exact level.
    EXPECT_GT(*std::max_element(played.begin(), played.end()), 0.1f);

    // Stopping first ends delivery, so the loop below can read the received bytes without the
    // lock.
    capture.stop();
    const size_t bytes = receivedBytes();
    // One second at 16 kHz is 16000 samples of two bytes. The range of 15000 to 16100 samples
    // leaves room for what the conversion holds back at the ends.
    EXPECT_GT(bytes, 2u * 15000);
    EXPECT_LE(bytes, 2u * 16100);
    int16_t peak = 0;
    for (size_t i = 0; i + 1 < received.size(); i += 2) {
        peak = std::max<int16_t>(peak, static_cast<int16_t>(received[i] | received[i + 1] << 8));
    }
    // The tone's amplitude of 0.5 corresponds to about 16383 in 16 bits. The tolerance covers the
    // resampling and peaks that fall between samples.
    EXPECT_NEAR(peak, 16383, 500);
}

TEST_F(VoiceProcessingCaptureTest, StopIsIdempotentAndEndsDelivery) {
    // A stop before any start must be harmless, as must the second stop in a row further down.
    capture.stop();
    capture.start(std::nullopt, collect());
    unit->deliver(std::vector<float>(4800, 0.25f));
    capture.stop();
    capture.stop();
    const size_t bytes = receivedBytes();
    EXPECT_GT(bytes, 0u);
    // The fake unit can still be asked to deliver after the stop; the byte count must not move.
    unit->deliver(std::vector<float>(4800, 0.25f));
    EXPECT_EQ(receivedBytes(), bytes);
    EXPECT_FALSE(unit->started);

    // A second start replaces the first unit.
    capture.start(std::nullopt, collect());
    capture.start(std::nullopt, collect());
    // One unit came from the start above and two from this pair. A unit is never reused, not even
    // when a start follows another without a stop.
    EXPECT_EQ(unitsMade, 3);
}

TEST_F(VoiceProcessingCaptureTest, AnOutputLostMidCaptureEndsItWithOneError) {
    std::atomic<int> errors{0};
    std::string message;
    capture.onError = [&](const HelperError& e) {
        message = e.message();
        ++errors;
    };
    capture.start(std::nullopt, collect());
    // Both device streams can fail when one output is lost. Only the first failure is reported,
    // and audio delivered afterwards is discarded, so the byte count stays at 0.
    unit->fail(HelperError("aec_failed", "output device lost: playback stream failed"));
    unit->fail(HelperError("aec_failed", "output device lost: record stream failed"));
    unit->deliver(std::vector<float>(4800, 0.25f));
    capture.stop();
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(message, "output device lost: playback stream failed");
    EXPECT_EQ(receivedBytes(), 0u);
}

}  // namespace
}  // namespace ovra
