// The session's "start" with echo cancellation, on the WebRTC unit over the fake audio server.
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/LogCapture.h"
#include "fakes/SessionRig.h"
#include "fakes/SocketPeer.h"
#include "helper/overlays/IslandHost.h"
#include "helper/session/HelperSession.h"
#include "helper/session/IPCConnection.h"
#include "runtime/SerialQueue.h"

namespace ovra {
namespace {

using nlohmann::json;

// Adds to the session rig a start command with echo cancellation on, and a way to find the streams
// that this start left open.
class SessionEchoCancellationTest : public SessionRig {
protected:
    // Sends the command and consumes exactly two control messages: the event, which is returned,
    // and then the reply carrying the same id. Consuming both leaves the queue clear for the audio
    // that the tests read next. If no event arrives the result is a null JSON value, and the
    // checks on its fields fail.
    json start() {
        peer.sendControl(
            {{"cmd", "start"}, {"id", 1}, {"source", "mic"}, {"echoCancellation", true}});
        const auto started = peer.nextControl();
        EXPECT_EQ((*peer.nextControl())["id"], 1);
        return started ? *started : json();
    }

    // Stopped streams are skipped, so a stream that a failed attempt opened and closed again does
    // not count. The result is null if no live stream has that target.
    std::shared_ptr<FakeRecordState> recordStream(RecordStreamOptions::Target target) {
        for (const auto& s : hardware.recordStreams())
            if (s->options.target == target && !s->stopped) return s;
        return nullptr;
    }
};

TEST_F(SessionEchoCancellationTest, CapturesThroughTheUnitAndReportsItsOutput) {
    const json started = start();
    EXPECT_EQ(started["event"], "started");
    EXPECT_EQ(started["echoCancellation"], true);
    EXPECT_EQ(started["inputDevice"], "mic-1");
    EXPECT_EQ(started["aecOutputDevice"], "spk-1");
    EXPECT_FALSE(started.contains("echoCancellationError"));

    // Near end, far end and speaker side are on the chosen devices, none as a phone stream.
    auto mic = recordStream(RecordStreamOptions::Target::source);
    // The reference is recorded from the monitor of the output, which carries what the speakers
    // play; an echo canceller needs that signal to know what to remove from the microphone.
    auto reference = recordStream(RecordStreamOptions::Target::sinkMonitor);
    ASSERT_TRUE(mic && reference);
    EXPECT_EQ(mic->options.device, "mic-1");
    EXPECT_EQ(reference->options.device, "spk-1");
    ASSERT_TRUE(hardware.lastPlaybackStream());
    EXPECT_EQ(hardware.lastPlaybackStream()->options.sink, "spk-1");
    for (const std::string& role :
         {mic->options.role, reference->options.role, hardware.lastPlaybackStream()->options.role})
        EXPECT_NE(role, "phone");

    // Half a second of a tone at the microphone comes out as microphone frames.
    std::vector<float> tone(480);
    // Each block holds 480 samples, 10 ms at 48 kHz, so 50 blocks make half a second. The sample
    // index runs on across blocks to keep the tone free of jumps. Every microphone block is paired
    // with a silent reference block, so there is no echo to cancel.
    for (int block = 0; block < 50; ++block) {
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.3f * static_cast<float>(
                                 std::sin(2 * 3.14159265 * 440 * double(block * 480 + i) / 48000));
        reference->deliver(std::vector<float>(480, 0.0f));
        mic->deliver(tone);
    }
    size_t micFrames = 0;
    // Other messages may arrive in between and are skipped. A microphone frame is a type 2 message
    // whose payload is a leading byte of 2 followed by 2560 bytes. If the messages run out before
    // two such frames, the assertion ends the loop.
    while (micFrames < 2) {
        auto m = peer.next();
        ASSERT_TRUE(m);
        if (m->type == 2 && m->payload.size() == 2561 && m->payload[0] == 2) ++micFrames;
    }
}

TEST_F(SessionEchoCancellationTest, AUnitThatFailsFallsBackToThePlainMicrophoneWithAWarning) {
    // The output refuses the speaker side's stream.
    hardware.failPlaybackOpen(
        HelperError("coreaudio", "connect playback stream failed (pulse error 5: No such entity)"));
    LogCapture log;
    const json started = start();
    EXPECT_EQ(started["event"], "started");
    EXPECT_EQ(started["echoCancellation"], false);
    EXPECT_EQ(started["echoCancellationError"], "aec_failed");
    EXPECT_EQ(started["inputDevice"], "mic-1");
    EXPECT_FALSE(started.contains("aecOutputDevice"));
    // The failure began as a coreaudio error, but the session logs and reports it under aec_failed
    // and keeps the original message. Exactly one warning is expected.
    EXPECT_EQ(log.lines("WARN aec start failed (aec_failed: connect playback stream failed "
                        "(pulse error 5: No such entity)); using the raw microphone")
                  .size(),
              1u)
        << log.text();
    // Only the plain microphone's stream is open.
    auto mic = recordStream(RecordStreamOptions::Target::source);
    ASSERT_TRUE(mic);
    EXPECT_FALSE(recordStream(RecordStreamOptions::Target::sinkMonitor));
    // Audio must still flow after the fallback, so the plain stream is fed and the first type 2
    // message is checked for the microphone's leading byte.
    for (int i = 0; i < 10; ++i) mic->deliver(std::vector<float>(4800, 0.25f));
    auto m = peer.next();
    while (m && m->type != 2) m = peer.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload[0], 2);
}

}  // namespace
}  // namespace ovra
