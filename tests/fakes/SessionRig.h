#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/SocketPeer.h"
#include "helper/HelperSession.h"
#include "helper/IPCConnection.h"
#include "helper/island/IslandHost.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// A session on the fake platform, connected to a peer socket that the test reads and writes:
// one input "mic-1" (id 3) and one output "spk-1" (id 2), both defaults.
class SessionRig : public ::testing::Test {
protected:
    void SetUp() override {
        hardware.setDevices({FakeAudioHardware::input(3, "mic-1", "Desk Mic"),
                             FakeAudioHardware::output(2, "spk-1", "Speakers")},
                            3, 2);
        tap.setContent({true, {}});
        auto connection = IPCConnection::connect(peer.path());
        ASSERT_GE(peer.accept(), 0);
        auto island = std::make_shared<IslandHost>(main, IslandHost::SurfacesFactory());
        session = HelperSession::make(connection, island,
                                      {.hardware = hardware,
                                       .systemTap = tap,
                                       .permissions = permissions,
                                       .screenScanAvailable = false,
                                       .screenScans = nullptr,
                                       .exit = [this](int status) { exitStatus = status; }});
        session->run();
        auto ready = peer.nextControl();
        ASSERT_TRUE(ready);
        ASSERT_EQ((*ready)["event"], "ready");
    }

    // Capture is stopped before the session goes away: otherwise a delivery in progress could
    // hold the last reference and release the session on a capture's own queue. The session is
    // then closed and gone before the fakes it uses are destroyed.
    void TearDown() override {
        if (!session) return;
        if (exitStatus.load() < 0) {
            peer.sendControl({{"cmd", "stop"}, {"id", "teardown"}});
            for (auto m = peer.nextControl(); m && m->value("id", nlohmann::json()) != "teardown";)
                m = peer.nextControl();
            peer.closePeer();
        }
        std::weak_ptr<HelperSession> weak = session;
        session.reset();
        for (int i = 0; i < 500 && (exitStatus.load() < 0 || !weak.expired()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(weak.expired()) << "the session outlived its test";
    }

    nlohmann::json request(const nlohmann::json& object) {
        peer.sendControl(object);
        auto reply = peer.nextControl();
        return reply ? *reply : nlohmann::json();
    }

    SerialQueue main{"ovra.test.main"};
    FakeAudioHardware hardware;
    FakeSystemAudioTap tap;
    FakePermissions permissions;
    SocketPeer peer;
    std::shared_ptr<HelperSession> session;
    std::atomic<int> exitStatus{-1};
};

}  // namespace ovra
