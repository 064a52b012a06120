#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fakes/FakeAudioHardware.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakeSystemAudioTap.h"
#include "fakes/ManualScheduler.h"
#include "fakes/SocketPeer.h"
#include "helper/overlays/IslandHost.h"
#include "helper/session/HelperSession.h"
#include "helper/session/IPCConnection.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// A session on the fake platform, connected to a peer socket that the test reads and writes:
// one input "mic-1" (id 3) and one output "spk-1" (id 2), both defaults. Its back-off and
// debounce timers run on `timers`, which the test advances.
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
                                       .timers = timers,
                                       .screenScanAvailable = false,
                                       .screenScans = nullptr,
                                       .exit = [this](int status) { exitStatus = status; }});
        session->run();
        auto ready = peer.nextControl();
        ASSERT_TRUE(ready);
        ASSERT_EQ((*ready)["event"], "ready");
    }

    // Nothing the session posted holds it, so it goes here, on the test's thread, before the
    // fakes it uses.
    void TearDown() override {
        std::weak_ptr<HelperSession> weak = session;
        session.reset();
        EXPECT_TRUE(weak.expired()) << "the session outlived its test";
    }

    // Polls, within a bound, for what another thread does.
    static bool waitUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    nlohmann::json request(const nlohmann::json& object) {
        peer.sendControl(object);
        auto reply = peer.nextControl();
        return reply ? *reply : nlohmann::json();
    }

    ManualScheduler timers;
    SerialQueue main{"ovra.test.main"};
    FakeAudioHardware hardware;
    FakeSystemAudioTap tap;
    FakePermissions permissions;
    SocketPeer peer;
    std::shared_ptr<HelperSession> session;
    std::atomic<int> exitStatus{-1};
};

}  // namespace ovra
