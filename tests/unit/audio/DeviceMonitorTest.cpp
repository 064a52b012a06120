#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/OutputRoutePolicy.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualScheduler.h"
#include "helper/audio/DeviceMonitor.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

class DeviceMonitorTest : public ::testing::Test {
protected:
    DeviceMonitorTest() {
        HardwareDevice headphones = FakeAudioHardware::output(4, "hp", "Headphones");
        headphones.dataSource = OutputRoutePolicy::DataSource::headphones;
        headphones.jackConnected = true;
        hw.setDevices({FakeAudioHardware::output(2, "spk", "Speakers"), headphones}, 0, 2);
    }
    FakeAudioHardware hw;
    ManualScheduler queue;
    int changes = 0;
    DeviceMonitor monitor{hw, queue, 0.25s, [this] { ++changes; }};
};

TEST_F(DeviceMonitorTest, BurstGivesOneChangeAfterTheQuietTime) {
    monitor.start();
    for (int i = 0; i < 3; ++i) {
        hw.notify(AudioHardware::systemObject, HardwareProperty::devices);
        queue.advance(50ms);
    }
    // The third notice came at 100 ms; the run is due at 350 ms (now is 150 ms).
    queue.advance(199ms);
    EXPECT_EQ(changes, 0);
    queue.advance(1ms);
    EXPECT_EQ(changes, 1);
    queue.advance(1s);
    EXPECT_EQ(changes, 1);
}

// Timed elsewhere, a run that has already left the timer for the queue still gives way to a
// notice that reached the queue before it.
TEST_F(DeviceMonitorTest, SeparateTimersHandTheRunToTheQueueAndOnlyTheLatestCounts) {
    ManualScheduler timers;
    DeviceMonitor timed(
        hw, queue, 0.25s, [this] { ++changes; }, &timers);
    timed.start();
    hw.notify(AudioHardware::systemObject, HardwareProperty::devices);
    queue.runReady();
    timers.advance(250ms);              // the first run now waits on the queue
    hw.registrations().back().block();  // a notice the queue runs before it
    queue.runReady();
    EXPECT_EQ(changes, 0);
    timers.advance(249ms);
    queue.runReady();
    EXPECT_EQ(changes, 0);
    timers.advance(1ms);
    EXPECT_EQ(changes, 0);  // handed to the queue, not run on the timer
    queue.runReady();
    EXPECT_EQ(changes, 1);
}

TEST_F(DeviceMonitorTest, StartTwiceInstallsOnce) {
    monitor.start();
    monitor.start();
    EXPECT_EQ(hw.listenerCount(AudioHardware::systemObject), 3u);
}

TEST_F(DeviceMonitorTest, WatchRules) {
    monitor.start();
    monitor.watch(4);  // alive, data source and jack
    EXPECT_EQ(hw.listenerCount(4), 3u);
    monitor.watch(4);
    EXPECT_EQ(hw.listenerCount(4), 3u);
    monitor.watch(2);  // alive only
    EXPECT_EQ(hw.listenerCount(4), 0u);
    EXPECT_EQ(hw.listenerCount(2), 1u);
    EXPECT_EQ(monitor.watchedDevice(), 2u);

    hw.notify(2, HardwareProperty::alive);
    queue.advance(250ms);
    EXPECT_EQ(changes, 1);

    monitor.watch(0);
    EXPECT_EQ(hw.listenerCount(2), 0u);
    EXPECT_FALSE(monitor.watchedDevice());

    // A device with none of the properties is still recorded, so watching it again is a no-op.
    hw.setProperties(2, {});
    monitor.watch(2);
    EXPECT_EQ(monitor.watchedDevice(), 2u);
    EXPECT_EQ(hw.listenerCount(2), 0u);
}

TEST_F(DeviceMonitorTest, NoChangeAfterStopEvenForNoticesInFlight) {
    monitor.start();
    monitor.watch(4);
    // One run pending, and notices already posted to the queue but not yet run.
    hw.notify(AudioHardware::systemObject, HardwareProperty::defaultOutput);
    queue.runReady();
    hw.notify(AudioHardware::systemObject, HardwareProperty::devices);
    hw.notify(4, HardwareProperty::jack);
    monitor.stop();
    EXPECT_EQ(hw.listenerCount(), 0u);
    queue.advance(1s);
    EXPECT_EQ(changes, 0);

    // Started again, it reports again.
    monitor.start();
    hw.notify(AudioHardware::systemObject, HardwareProperty::devices);
    queue.advance(250ms);
    EXPECT_EQ(changes, 1);
}

TEST_F(DeviceMonitorTest, NoticeAfterUnwatchIsIgnored) {
    monitor.start();
    monitor.watch(4);
    hw.notify(4, HardwareProperty::alive);
    monitor.watch(0);
    queue.advance(1s);
    EXPECT_EQ(changes, 0);
}

TEST_F(DeviceMonitorTest, FailedListenerIsLoggedOnceAndOthersWork) {
    hw.failListener(AudioHardware::systemObject, HardwareProperty::defaultInput, -5);
    LogCapture log;
    monitor.start();
    // The selector is named by its four-character code ('dIn ', then 'jack') as a number.
    EXPECT_EQ(log.lines("WARN device monitor: listener ").size(), 1u);
    EXPECT_EQ(log.lines("WARN device monitor: listener 1682533920 failed (OSStatus -5)").size(),
              1u);
    EXPECT_EQ(hw.listenerCount(AudioHardware::systemObject), 2u);
    hw.notify(AudioHardware::systemObject, HardwareProperty::defaultOutput);
    queue.advance(250ms);
    EXPECT_EQ(changes, 1);

    hw.failListener(4, HardwareProperty::jack, -7);
    monitor.watch(4);
    EXPECT_EQ(
        log.lines("WARN device monitor: device 4 listener 1784767339 failed (OSStatus -7)").size(),
        1u);
    EXPECT_EQ(hw.listenerCount(4), 2u);
}

TEST(DeviceMonitorLifetime, ReleasedMonitorRemovesListenersAndIgnoresLateNotices) {
    FakeAudioHardware hw;
    ManualScheduler queue;
    int changes = 0;
    {
        DeviceMonitor monitor(hw, queue, std::chrono::milliseconds(100), [&] { ++changes; });
        monitor.start();
        hw.notify(AudioHardware::systemObject, HardwareProperty::devices);
    }
    EXPECT_EQ(hw.listenerCount(), 0u);
    queue.advance(std::chrono::seconds(1));
    EXPECT_EQ(changes, 0);
}

// A queue whose delayed posting waits for the test: a notice can be held halfway through its
// run while another thread releases the monitor.
class HeldScheduler final : public Scheduler {
public:
    Clock::time_point now() const override { return Clock::now(); }
    void async(std::function<void()> task) override { task(); }
    WorkItemRef asyncAfter(Clock::duration, std::function<void()> task) override {
        entered.set_value();
        release.wait();
        armed = std::make_shared<WorkItem>(std::move(task));
        return armed;
    }
    bool isCurrent() const override { return true; }

    std::promise<void> entered;
    std::shared_future<void> release;
    WorkItemRef armed;
};

TEST(DeviceMonitorLifetime, ReleaseOffTheQueueWaitsForANoticeAlreadyRunning) {
    FakeAudioHardware hw;
    HeldScheduler queue;
    std::promise<void> release;
    queue.release = release.get_future().share();
    auto entered = queue.entered.get_future();
    auto monitor = std::make_unique<DeviceMonitor>(hw, queue, std::chrono::milliseconds(100),
                                                   [] { ADD_FAILURE() << "change after release"; });
    monitor->start();

    std::thread notice(hw.registrations().at(0).block);  // the queue running a notice
    entered.wait();
    std::atomic<bool> released{false};
    std::thread owner([&] {
        monitor.reset();
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released);
    release.set_value();
    notice.join();
    owner.join();

    ASSERT_TRUE(queue.armed);
    EXPECT_TRUE(queue.armed->isCancelled());  // the run the notice armed died with the monitor
    EXPECT_EQ(hw.listenerCount(), 0u);
}

}  // namespace
}  // namespace ovra
