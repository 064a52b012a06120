/*
 * Drives a helper session from the far end of its connection, as its client would: JSON commands
 * go in through the peer, and events, replies and audio frames are read back in the order they
 * were sent. Permissions, audio hardware, system tap and delayed work are fakes, so a test can
 * refuse access, break a stream or move time forward by hand. The session works on its own queues,
 * so a test waits for a frame or a condition before it looks at a fake. A command with an id gets
 * a reply carrying that id, after the events it caused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/SessionRig.h"
#include "fakes/SocketPeer.h"
#include "helper/overlays/IslandHost.h"
#include "helper/session/HelperSession.h"
#include "helper/session/IPCConnection.h"
#include "runtime/SerialQueue.h"

using namespace ovra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Adds a tone source to the rig. The tone is 1000 Hz, so 16 samples make one period, and amplitude
// 0.5 gives an RMS of 0.5 / √2 = 0.354, about -9 dBFS, the level expected further down. Each call
// starts again at phase zero.
class SessionTest : public SessionRig {
protected:
    // Float samples of a tone for the fake system stream, 16 kHz mono.
    static SystemAudioBuffer tone(size_t frames, float amplitude = 0.5f) {
        SystemAudioBuffer b{16000, 1, {}};
        for (size_t i = 0; i < frames; ++i)
            b.samples.push_back(amplitude * std::sin(2 * 3.14159265 * 1000 * double(i) / 16000));
        return b;
    }
};

}  // namespace

TEST_F(SessionTest, MicrophonePermissionAskedFirstAndRefusalFailsTheStart) {
    permissions.status = MicrophoneAuthorization::undetermined;
    permissions.userGrants = false;
    peer.sendControl({{"cmd", "start"}, {"id", 1}, {"source", "mic"}});
    // Sent before the user has answered, so the client can tell that a prompt is up; the refusal
    // follows as an event and then as the reply to the command.
    EXPECT_EQ(peer.nextControl(), (json{{"event", "permissionPending"}, {"source", "microphone"}}));
    EXPECT_EQ(peer.nextControl(), (json{{"event", "error"},
                                        {"code", "microphone_permission"},
                                        {"message", "microphone access is denied"},
                                        {"context", "start"}}));
    EXPECT_EQ(peer.nextControl(), (json{{"id", 1},
                                        {"ok", false},
                                        {"code", "microphone_permission"},
                                        {"error", "microphone access is denied"}}));
    // The refusal comes before the device is touched: no record stream was ever opened.
    EXPECT_TRUE(hardware.recordStreams().empty());
}

TEST_F(SessionTest, ScreenRecordingRefusedAsksOnceAndNeverTheMicrophone) {
    permissions.screenGranted = false;
    permissions.status = MicrophoneAuthorization::undetermined;
    // This start has no id, so the error event is its only answer.
    const json e = request({{"cmd", "start"}, {"source", "system"}});
    EXPECT_EQ(e["code"], "screen_recording_permission");
    EXPECT_EQ(e["message"], "Screen Recording access is not granted");
    EXPECT_EQ(e["context"], "start");
    EXPECT_EQ(permissions.screenRequests.load(), 1);
    EXPECT_EQ(permissions.microphoneRequests.load(), 0);
    EXPECT_TRUE(tap.streams().empty());
    // Nothing else was sent: the next frame answers the ping.
    EXPECT_EQ(request({{"cmd", "ping"}, {"id", 2}})["id"], 2);
}

TEST_F(SessionTest, SystemAudioIsFramedWithLevelsAndTheLastFramePadded) {
    const json started =
        request({{"cmd", "start"}, {"id", 1}, {"source", "system"}, {"excludePids", {999999}}});
    // The event arrives before the reply, and the reply's result repeats it whole.
    ASSERT_EQ(started["event"], "started");
    EXPECT_EQ(started["unlistedPids"], json::array({999999}));
    EXPECT_FALSE(started.contains("inputDevice"));
    EXPECT_EQ((*peer.nextControl())["result"], started);
    ASSERT_EQ(tap.streams().size(), 1u);
    EXPECT_TRUE(tap.lastStream()->filter.excludeCurrentProcess);

    // 5.5 frames of tone in uneven pieces, then stop.
    const size_t samples = 1280 * 5 + 640;
    // A frame holds 1280 samples of two bytes. The 7040 samples go in as ten pieces of 700 and one
    // of 40, so no piece ends on a frame boundary and the session has to carry remainders over.
    for (size_t done = 0; done < samples;) {
        const size_t n = std::min<size_t>(700, samples - done);
        auto b = tone(n);
        tap.lastStream()->deliver(b);
        done += n;
    }
    peer.sendControl({{"cmd", "stop"}, {"id", 2}});

    size_t frames = 0, levels = 0, pcmBytes = 0;
    Bytes last;
    json stopped, reply;
    // Audio, level events and the stopped event may be interleaved; the first control message that
    // is neither level nor stopped is the stop's reply and ends the loop.
    while (reply.is_null()) {
        auto m = peer.next();
        ASSERT_TRUE(m);
        if (m->type == 2) {
            // One origin byte, then 2560 bytes of PCM. The padded last frame has the same size as
            // the others.
            ASSERT_EQ(m->payload.size(), 2561u);
            EXPECT_EQ(m->payload[0], 1);  // system origin
            ++frames;
            pcmBytes += 2560;
            last = m->payload;
            continue;
        }
        json j = json::parse(m->payload.begin(), m->payload.end());
        if (j.value("event", "") == "level") {
            EXPECT_EQ(j["origin"], "system");
            EXPECT_GT(j["rms"].get<double>(), 0.3);
            EXPECT_NEAR(j["dbfs"].get<double>(), -9.0, 0.5);
            ++levels;
        } else if (j.value("event", "") == "stopped") {
            stopped = j;
        } else {
            reply = j;
        }
    }
    EXPECT_EQ(stopped, (json{{"event", "stopped"}}));
    EXPECT_EQ(reply, (json{{"id", 2}, {"ok", true}, {"result", json::object()}}));
    // Whatever the converter held back, every byte went out and the tail was padded.
    EXPECT_GE(frames, 5u);
    // 5.5 frames of input make five full frames and a padded sixth; samples held back in
    // conversion can only lower the count.
    EXPECT_LE(frames, 6u);
    // One level goes out for every two full frames, so after the second and the fourth; the padded
    // tail brings no third.
    EXPECT_EQ(levels, 2u);
    // The last two bytes are the final 16-bit sample, which is zero only because of the padding.
    EXPECT_EQ(last.back(), 0);
    EXPECT_EQ(last[last.size() - 2], 0);
}

TEST_F(SessionTest, SilenceGivesTheFloorLevel) {
    request({{"cmd", "start"}, {"source", "system"}});
    // Two whole frames, just enough for one level event.
    tap.lastStream()->deliver(tone(1280 * 2, 0.0f));
    auto level = peer.nextControl(5s, false);
    ASSERT_TRUE(level);
    // The logarithm of zero has no finite value, so silence is reported as -120. The JSON library
    // compares numbers by value, so integer literals also match floating-point fields.
    EXPECT_EQ(*level, (json{{"event", "level"}, {"origin", "system"}, {"rms", 0}, {"dbfs", -120}}));
}

TEST_F(SessionTest, StopWhileIdleRepliesWithoutStopped) {
    EXPECT_EQ(request({{"cmd", "stop"}, {"id", "s"}}),
              (json{{"id", "s"}, {"ok", true}, {"result", json::object()}}));
}

TEST_F(SessionTest, StartWhileRunningRestartsWithoutStopped) {
    request({{"cmd", "start"}, {"source", "system"}});
    // The first frame after the second start is already the new started event; a stopped event for
    // the old capture would have come first and failed this.
    EXPECT_EQ(request({{"cmd", "start"}, {"source", "system"}})["event"], "started");
    EXPECT_EQ(tap.streams().size(), 2u);
    EXPECT_TRUE(tap.streams()[0]->stopped);
}

TEST_F(SessionTest, SystemFailuresRecoverThenTheCaptureIsLost) {
    request({{"cmd", "start"}, {"source", "system"}});
    // The wait doubles with each failure in a row. Recovering does not reset it here, as no audio
    // arrives in between, and the list's end is also the limit: a fifth failure is final.
    const std::vector<int> delays = {500, 1000, 2000, 4000};
    for (int delay : delays) {
        tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
        const json recovering = *peer.nextControl();
        EXPECT_EQ(recovering["event"], "captureRecovering");
        EXPECT_EQ(recovering["source"], "system");
        EXPECT_EQ(recovering["code"], "system_capture_failed");
        EXPECT_EQ(recovering["delayMs"], delay);
        // The event can reach the peer before the restart is scheduled, and moving the clock too
        // early would miss it.
        ASSERT_TRUE(waitUntil([&] { return timers.pendingDelayed() == 1; }));
        // Stops one millisecond short, for instance at 499 of 500, to show that the restart keeps
        // to the announced delay.
        timers.advance(std::chrono::milliseconds(delay - 1));
        EXPECT_EQ(timers.pendingDelayed(), 1u) << "restarted early";
        timers.advance(1ms);
        EXPECT_EQ(peer.nextControl(), (json{{"event", "captureRecovered"}, {"source", "system"}}));
    }
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    const json lost = *peer.nextControl();
    EXPECT_EQ(lost["event"], "error");
    EXPECT_EQ(lost["context"], "system");
    EXPECT_EQ(lost["captureLost"], true);
    EXPECT_EQ(peer.nextControl(), (json{{"event", "stopped"}}));
    // The first stream and the four restarts; the last failure opened none.
    EXPECT_EQ(tap.streams().size(), 5u);
}

TEST_F(SessionTest, PermissionFailureIsFinalAndStopDuringTheDelayCancelsTheRestart) {
    request({{"cmd", "start"}, {"source", "system"}});
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    EXPECT_EQ((*peer.nextControl())["event"], "captureRecovering");
    EXPECT_EQ(request({{"cmd", "stop"}, {"id", 1}})["event"], "stopped");
    peer.nextControl();  // the stop's reply
    // Stopping leaves the delayed item scheduled, so the count is still 1. Moving past its 500 ms
    // lets it fire, and it must then find that its capture is over.
    ASSERT_TRUE(waitUntil([&] { return timers.pendingDelayed() == 1; }));
    timers.advance(1s);
    // The control queue has run the due restart once this stop is answered.
    EXPECT_EQ(request({{"cmd", "stop"}, {"id", 2}})["id"], 2);
    EXPECT_EQ(tap.streams().size(), 1u);  // no restart happened

    request({{"cmd", "start"}, {"source", "system"}});
    // The second argument marks the failure as a refusal by the user. Retrying cannot help, so the
    // loss is reported at once with no captureRecovering before it.
    tap.lastStream()->fail(SystemAudioTapError("declined", true));
    const json lost = *peer.nextControl();
    EXPECT_EQ(lost["code"], "screen_recording_permission");
    EXPECT_EQ(lost["captureLost"], true);
    EXPECT_EQ(peer.nextControl(), (json{{"event", "stopped"}}));
}

TEST_F(SessionTest, DeviceChangesAreReportedOnlyWhenTheListChanges) {
    // Swaps the fake's device list without notifying anyone; only a later notice makes the
    // monitors look at it.
    const auto withHeadset = [&](bool headset) {
        std::vector<HardwareDevice> devices = {FakeAudioHardware::input(3, "mic-1", "Desk Mic"),
                                               FakeAudioHardware::output(2, "spk-1", "Speakers")};
        if (headset)
            devices.push_back(
                FakeAudioHardware::output(4, "usb-1", "Headset", AudioTransport::usb));
        hardware.setDevices(devices, 3, 2);
    };
    // A notice to both monitors (the session's and the player's); returns once both have armed
    // their debounce, and so once the runs handed to their queues before it have run.
    const auto notice = [&] {
        hardware.notify(AudioHardware::systemObject, HardwareProperty::devices);
        ASSERT_TRUE(waitUntil([&] { return timers.pendingDelayed() == 2; }));
    };
    // Listeners are added from other threads, and a notice sent before both monitors have
    // subscribed would reach only some of them.
    ASSERT_TRUE(
        waitUntil([&] { return hardware.listenerCount(AudioHardware::systemObject) == 6; }));
    notice();
    timers.advance(250ms);  // the same list: nothing is reported
    notice();
    withHeadset(true);
    timers.advance(250ms);
    notice();
    timers.advance(250ms);  // unchanged since
    notice();
    withHeadset(false);
    timers.advance(250ms);
    // Serves purely as a barrier: once both debounces are armed again, the run that saw the
    // headset leave has finished.
    notice();
    // Had the unchanged runs reported, their events would come first.
    auto changed = peer.nextControl();
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["event"], "devicesChanged");
    // Speakers and headset; the second event is back to the speakers alone.
    EXPECT_EQ((*changed)["outputs"].size(), 2u);
    changed = peer.nextControl();
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["event"], "devicesChanged");
    EXPECT_EQ((*changed)["outputs"].size(), 1u);
}

TEST_F(SessionTest, CloseStopsCaptureQuietlyAndExits) {
    request({{"cmd", "start"}, {"source", "system"}});
    peer.closePeer();
    // The status is negative until the session asks to exit, which happens on another thread.
    EXPECT_TRUE(waitUntil([&] { return exitStatus.load() >= 0; }));
    EXPECT_EQ(exitStatus.load(), 0);
    EXPECT_TRUE(tap.lastStream()->stopped);
}

TEST_F(SessionTest, MicrophoneThatGoesAwayEndsTheCapture) {
    const json started = request({{"cmd", "start"}, {"source", "dual"}, {"inputDevice", "mic-1"}});
    ASSERT_EQ(started["event"], "started");
    EXPECT_EQ(started["inputDevice"], "mic-1");
    ASSERT_FALSE(hardware.recordStreams().empty());
    // Unlike a system stream, a failed microphone gets no restart: the loss is the next event, and
    // the system half of the dual capture is stopped with it.
    hardware.recordStreams().back()->fail(HelperError("coreaudio", "record stream failed (gone)"));
    const json lost = *peer.nextControl();
    EXPECT_EQ(lost, (json{{"event", "error"},
                          {"code", "coreaudio"},
                          {"message", "record stream failed (gone)"},
                          {"context", "microphone"},
                          {"captureLost", true}}));
    EXPECT_EQ(peer.nextControl(), (json{{"event", "stopped"}}));
    EXPECT_TRUE(tap.lastStream()->stopped);
}

TEST_F(SessionTest, FailureOfACaptureReplacedMeanwhileIsIgnored) {
    request({{"cmd", "start"}, {"source", "dual"}});
    // Kept by shared pointer so that the replaced stream can still report a failure after the
    // session has moved on.
    const auto oldMic = hardware.recordStreams().back();
    // The system restart below holds the control queue: a new start is queued there, and only
    // then does the old microphone report its failure.
    std::atomic<bool> armed{true}, held{false}, peerFree{false};
    tap.whileStarting([&](FakeSystemAudioState&) {
        // Runs its body only once. The queued start opens a system stream too and comes through
        // this hook again, where it would otherwise send its commands a second time.
        if (!armed.exchange(false)) return;
        while (!peerFree.load())
            std::this_thread::sleep_for(1ms);  // the test thread is done with it
        peer.sendControl({{"cmd", "start"}, {"id", 2}, {"source", "dual"}});
        peer.sendControl({{"cmd", "ping"}, {"id", 3}});
        // Commands are read in order and a ping is answered without the control queue, so its
        // reply proves that the start sent before it has been taken in, although that queue is
        // still held here.
        EXPECT_EQ((*peer.nextControl())["id"], 3);  // the start is queued by now
        oldMic->fail(HelperError("coreaudio", "record stream failed (gone)"));
        std::this_thread::sleep_for(50ms);  // its report reaches the control queue
        held = true;
    });
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    EXPECT_EQ((*peer.nextControl())["event"], "captureRecovering");
    ASSERT_TRUE(waitUntil([&] { return timers.pendingDelayed() == 1; }));
    timers.advance(500ms);
    // Hands the peer over to the hook, which reads and writes it on the control queue's thread;
    // held hands it back. Without this both threads could take frames from the peer at once.
    peerFree = true;
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    // The recovery, the new start and its reply follow each other directly. An error or a stopped
    // event caused by the old microphone would break this sequence.
    EXPECT_EQ(peer.nextControl(), (json{{"event", "captureRecovered"}, {"source", "system"}}));
    EXPECT_EQ((*peer.nextControl())["event"], "started");
    EXPECT_EQ((*peer.nextControl())["id"], 2);
    // The new capture runs on: the old microphone's failure ended nothing.
    EXPECT_EQ(request({{"cmd", "ping"}, {"id", 4}})["id"], 4);
    EXPECT_FALSE(hardware.recordStreams().back()->stopped);
}

TEST_F(SessionTest, ReleasedWhileTheCapturesDeliverGoesOnTheOwnersThread) {
    request({{"cmd", "start"}, {"source", "dual"}});
    const auto mic = hardware.recordStreams().back();
    const auto system = tap.lastStream();
    std::atomic<bool> running{true};
    // Keeps both streams delivering without pause, so that the release below falls in the middle
    // of deliveries.
    std::thread feeder([&] {
        const std::vector<float> buffer(480, 0.25f);
        while (running.load()) {
            mic->deliver(buffer);
            system->deliver(tone(320));
        }
    });
    for (auto m = peer.next(); !m || m->type != 2; m = peer.next())
        ASSERT_TRUE(m);  // until audio goes up
    std::weak_ptr<HelperSession> weak = session;
    session.reset();
    // Nothing else still owned the session, so its destructor ran inside the reset on this thread
    // and not later on one of its queues.
    EXPECT_TRUE(weak.expired());
    // The feeder goes on a little after the release: streams that have been stopped must still
    // accept deliveries without reaching the destroyed session.
    running = false;
    feeder.join();
    EXPECT_TRUE(mic->stopped);  // stopped by the release, on this thread
    EXPECT_TRUE(system->stopped);
}
