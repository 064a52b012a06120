#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/SessionRig.h"
#include "fakes/SocketPeer.h"
#include "helper/HelperSession.h"
#include "helper/IPCConnection.h"
#include "helper/island/IslandHost.h"
#include "runtime/SerialQueue.h"

using namespace ovra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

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
    EXPECT_EQ(peer.nextControl(), (json{{"event", "permissionPending"}, {"source", "microphone"}}));
    EXPECT_EQ(peer.nextControl(), (json{{"event", "error"},
                                        {"code", "microphone_permission"},
                                        {"message", "microphone access is denied"},
                                        {"context", "start"}}));
    EXPECT_EQ(peer.nextControl(), (json{{"id", 1},
                                        {"ok", false},
                                        {"code", "microphone_permission"},
                                        {"error", "microphone access is denied"}}));
    EXPECT_TRUE(hardware.recordStreams().empty());
}

TEST_F(SessionTest, ScreenRecordingRefusedAsksOnceAndNeverTheMicrophone) {
    permissions.screenGranted = false;
    permissions.status = MicrophoneAuthorization::undetermined;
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
    ASSERT_EQ(started["event"], "started");
    EXPECT_EQ(started["unlistedPids"], json::array({999999}));
    EXPECT_FALSE(started.contains("inputDevice"));
    EXPECT_EQ((*peer.nextControl())["result"], started);
    ASSERT_EQ(tap.streams().size(), 1u);
    EXPECT_TRUE(tap.lastStream()->filter.excludeCurrentProcess);

    // 5.5 frames of tone in uneven pieces, then stop.
    const size_t samples = 1280 * 5 + 640;
    for (size_t done = 0; done < samples;) {
        const size_t n = std::min<size_t>(700, samples - done);
        auto b = tone(n);
        tap.lastStream()->deliver(b);
        done += n;
    }
    std::this_thread::sleep_for(200ms);
    peer.sendControl({{"cmd", "stop"}, {"id", 2}});

    size_t frames = 0, levels = 0, pcmBytes = 0;
    Bytes last;
    json stopped, reply;
    while (reply.is_null()) {
        auto m = peer.next();
        ASSERT_TRUE(m);
        if (m->type == 2) {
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
    EXPECT_LE(frames, 6u);
    EXPECT_EQ(levels, 2u);
    EXPECT_EQ(last.back(), 0);
    EXPECT_EQ(last[last.size() - 2], 0);
}

TEST_F(SessionTest, SilenceGivesTheFloorLevel) {
    request({{"cmd", "start"}, {"source", "system"}});
    tap.lastStream()->deliver(tone(1280 * 2, 0.0f));
    auto level = peer.nextControl(5s, false);
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, (json{{"event", "level"}, {"origin", "system"}, {"rms", 0}, {"dbfs", -120}}));
}

TEST_F(SessionTest, StopWhileIdleRepliesWithoutStopped) {
    EXPECT_EQ(request({{"cmd", "stop"}, {"id", "s"}}),
              (json{{"id", "s"}, {"ok", true}, {"result", json::object()}}));
}

TEST_F(SessionTest, StartWhileRunningRestartsWithoutStopped) {
    request({{"cmd", "start"}, {"source", "system"}});
    EXPECT_EQ(request({{"cmd", "start"}, {"source", "system"}})["event"], "started");
    EXPECT_EQ(tap.streams().size(), 2u);
    EXPECT_TRUE(tap.streams()[0]->stopped);
}

TEST_F(SessionTest, SystemFailuresRecoverThenTheCaptureIsLost) {
    request({{"cmd", "start"}, {"source", "system"}});
    const std::vector<int> delays = {500, 1000, 2000, 4000};
    for (int delay : delays) {
        tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
        const json recovering = *peer.nextControl();
        EXPECT_EQ(recovering["event"], "captureRecovering");
        EXPECT_EQ(recovering["source"], "system");
        EXPECT_EQ(recovering["code"], "system_capture_failed");
        EXPECT_EQ(recovering["delayMs"], delay);
        EXPECT_EQ(peer.nextControl(6s),
                  (json{{"event", "captureRecovered"}, {"source", "system"}}));
    }
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    const json lost = *peer.nextControl();
    EXPECT_EQ(lost["event"], "error");
    EXPECT_EQ(lost["context"], "system");
    EXPECT_EQ(lost["captureLost"], true);
    EXPECT_EQ(peer.nextControl(), (json{{"event", "stopped"}}));
    EXPECT_EQ(tap.streams().size(), 5u);
}

TEST_F(SessionTest, PermissionFailureIsFinalAndStopDuringTheDelayCancelsTheRestart) {
    request({{"cmd", "start"}, {"source", "system"}});
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    EXPECT_EQ((*peer.nextControl())["event"], "captureRecovering");
    EXPECT_EQ(request({{"cmd", "stop"}, {"id", 1}})["event"], "stopped");
    peer.nextControl();  // the stop's reply
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(tap.streams().size(), 1u);  // no restart happened
    EXPECT_EQ(request({{"cmd", "ping"}, {"id", 2}})["id"], 2);

    request({{"cmd", "start"}, {"source", "system"}});
    tap.lastStream()->fail(SystemAudioTapError("declined", true));
    const json lost = *peer.nextControl();
    EXPECT_EQ(lost["code"], "screen_recording_permission");
    EXPECT_EQ(lost["captureLost"], true);
    EXPECT_EQ(peer.nextControl(), (json{{"event", "stopped"}}));
}

TEST_F(SessionTest, DeviceChangesAreReportedOnlyWhenTheListChanges) {
    std::this_thread::sleep_for(100ms);  // the monitor primes its signature first
    hardware.notifyAll();
    EXPECT_FALSE(peer.nextControl(600ms));
    hardware.setDevices({FakeAudioHardware::input(3, "mic-1", "Desk Mic"),
                         FakeAudioHardware::output(2, "spk-1", "Speakers"),
                         FakeAudioHardware::output(4, "usb-1", "Headset", AudioTransport::usb)},
                        3, 2);
    hardware.notifyAll();
    const auto changed = peer.nextControl(2s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["event"], "devicesChanged");
    EXPECT_EQ((*changed)["outputs"].size(), 2u);
    EXPECT_FALSE(peer.nextControl(600ms));
}

TEST_F(SessionTest, CloseStopsCaptureQuietlyAndExits) {
    request({{"cmd", "start"}, {"source", "system"}});
    peer.closePeer();
    for (int i = 0; i < 200 && exitStatus.load() < 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exitStatus.load(), 0);
    EXPECT_TRUE(tap.lastStream()->stopped);
}

TEST(DeviceSignature, IgnoresOrderAndMalformedEntries) {
    const json a = {{"inputs", {{{"uid", "m1"}}, {{"uid", "m2"}}}},
                    {"outputs", {{{"uid", "o1"}}, 5, {{"name", "x"}}}},
                    {"defaultInput", "m1"},
                    {"defaultOutput", nullptr}};
    const json b = {{"inputs", {{{"uid", "m2"}}, {{"uid", "m1"}}}},
                    {"outputs", {{{"uid", "o1"}}}},
                    {"defaultInput", "m1"}};
    EXPECT_EQ(HelperSession::deviceSignature(a), HelperSession::deviceSignature(b));
    json c = b;
    c["defaultOutput"] = "o1";
    EXPECT_NE(HelperSession::deviceSignature(b), HelperSession::deviceSignature(c));
    EXPECT_EQ(HelperSession::deviceSignature(json::array()),
              HelperSession::deviceSignature(json{{"inputs", "bad"}}));
}

TEST_F(SessionTest, MicrophoneThatGoesAwayEndsTheCapture) {
    const json started = request({{"cmd", "start"}, {"source", "dual"}, {"inputDevice", "mic-1"}});
    ASSERT_EQ(started["event"], "started");
    EXPECT_EQ(started["inputDevice"], "mic-1");
    ASSERT_FALSE(hardware.recordStreams().empty());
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
    const auto oldMic = hardware.recordStreams().back();
    // The system restart below holds the control queue: a new start is queued there, and only
    // then does the old microphone report its failure.
    std::atomic<bool> armed{true}, held{false}, peerFree{false};
    tap.whileStarting([&](FakeSystemAudioState&) {
        if (!armed.exchange(false)) return;
        while (!peerFree.load())
            std::this_thread::sleep_for(1ms);  // the test thread is done with it
        peer.sendControl({{"cmd", "start"}, {"id", 2}, {"source", "dual"}});
        peer.sendControl({{"cmd", "ping"}, {"id", 3}});
        EXPECT_EQ((*peer.nextControl())["id"], 3);  // the start is queued by now
        oldMic->fail(HelperError("coreaudio", "record stream failed (gone)"));
        std::this_thread::sleep_for(50ms);  // its report reaches the control queue
        held = true;
    });
    tap.lastStream()->fail(SystemAudioTapError("stream stopped"));
    EXPECT_EQ((*peer.nextControl())["event"], "captureRecovering");
    peerFree = true;
    for (int i = 0; i < 500 && !held.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held.load());
    EXPECT_EQ(peer.nextControl(), (json{{"event", "captureRecovered"}, {"source", "system"}}));
    EXPECT_EQ((*peer.nextControl())["event"], "started");
    EXPECT_EQ((*peer.nextControl())["id"], 2);
    // The new capture runs on: the old microphone's failure ended nothing.
    EXPECT_EQ(request({{"cmd", "ping"}, {"id", 4}})["id"], 4);
    EXPECT_FALSE(hardware.recordStreams().back()->stopped);
}
