/*
 * Gives hand-built device sets to a fake hardware layer and checks what AudioDevices makes of
 * them: the JSON lists, the defaults, look-up by uid and the listening kind. setDevices() takes
 * the devices, then the default input's id, then the default output's id, with 0 for no default.
 * The tests call it again to change the reading under the same AudioDevices object, so they also
 * show that results follow the latest one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/FakeAudioHardware.h"
#include "helper/audio/AudioDevices.h"

namespace ovra {
namespace {

class AudioDevicesTest : public ::testing::Test {
protected:
    FakeAudioHardware hw;
    // Built from hw, so it has to be declared after it; members are constructed in this order and
    // destroyed in reverse.
    AudioDevices devices{hw};
};

TEST_F(AudioDevicesTest, ListBuildsEntriesForBothDirections) {
    HardwareDevice headset =
        FakeAudioHardware::output(4, "usb_headset", "USB Headset", AudioTransport::usb, 2);
    // A device with input channels as well as output ones appears in both lists under the same
    // uid.
    headset.inputChannels = 1;
    HardwareDevice duplex =
        FakeAudioHardware::output(6, "duplex", "Interface", AudioTransport::builtIn, 2);
    duplex.inputChannels = 2;
    HardwareDevice speakers =
        FakeAudioHardware::output(2, "spk", "Built-in Output", AudioTransport::builtIn, 2);
    HardwareDevice mic = FakeAudioHardware::input(3, "mic", "Built-in Microphone");
    // The lists keep this order and leave out devices that lack the direction. Inputs become mic,
    // headset, duplex and outputs speakers, headset, duplex, so index 1 is the headset and index 2
    // the duplex in both.
    hw.setDevices({speakers, mic, headset, duplex}, 3, 2);

    const nlohmann::json list = devices.listJSON();
    ASSERT_EQ(list["inputs"].size(), 3u);
    ASSERT_EQ(list["outputs"].size(), 3u);
    EXPECT_EQ(list["defaultInput"], "mic");
    EXPECT_EQ(list["defaultOutput"], "spk");

    EXPECT_EQ(list["outputs"][0], (nlohmann::json{{"uid", "spk"},
                                                  {"name", "Built-in Output"},
                                                  {"transport", "built_in"},
                                                  {"isDefault", true},
                                                  {"channels", 2},
                                                  {"listening", "speakers"}}));
    // Whole objects are compared, so an added or missing key fails the test as well as a wrong
    // value.
    EXPECT_EQ(list["inputs"][0], (nlohmann::json{{"uid", "mic"},
                                                 {"name", "Built-in Microphone"},
                                                 {"transport", "built_in"},
                                                 {"isDefault", true},
                                                 {"channels", 1}}));
    // A headset's input channel count is shown in both lists.
    EXPECT_EQ(list["inputs"][1]["channels"], 1);
    EXPECT_EQ(list["outputs"][1]["channels"], 1);
    EXPECT_EQ(list["outputs"][1]["listening"], "headphones");
    EXPECT_EQ(list["outputs"][1]["isDefault"], false);
    EXPECT_EQ(list["inputs"][2]["channels"], 2);
    EXPECT_EQ(list["outputs"][2]["channels"], 2);
    for (const auto& entry : list["inputs"]) EXPECT_FALSE(entry.contains("listening"));
}

TEST_F(AudioDevicesTest, MonitorsAndUnnamedDevicesAreLeftOut) {
    HardwareDevice monitor = FakeAudioHardware::input(5, "spk.monitor", "Monitor of Speakers");
    // The flag is set by hand, since this device is otherwise built like any microphone.
    monitor.isMonitor = true;
    HardwareDevice unnamed = FakeAudioHardware::output(8, "noname", "");
    // Makes the name absent, which is a different state from an empty string; the uid below is
    // treated the same way.
    unnamed.name.reset();
    HardwareDevice noUID = FakeAudioHardware::output(10, "", "No UID");
    noUID.uid.reset();
    hw.setDevices({FakeAudioHardware::output(2, "spk", "Speakers"), monitor, unnamed, noUID}, 5, 2);

    const auto all = devices.all();
    // Of the four devices only "spk" has both a name and a uid and is not a monitor. The three
    // others must also be unreachable through deviceID(), so a caller can't select what the list
    // doesn't show.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].uid, "spk");
    EXPECT_FALSE(devices.deviceID("spk.monitor"));
    EXPECT_FALSE(devices.deviceID("noname"));
    EXPECT_FALSE(devices.deviceID(""));
    EXPECT_EQ(devices.deviceID("spk"), 2u);

    const nlohmann::json list = devices.listJSON();
    EXPECT_TRUE(list["inputs"].empty());
    EXPECT_TRUE(list["defaultInput"].is_null());  // a monitor default is no microphone
    EXPECT_EQ(list["defaultOutput"], "spk");
}

TEST_F(AudioDevicesTest, AMonitorDefaultInputGivesWayToTheFirstRealInput) {
    HardwareDevice monitor = FakeAudioHardware::input(5, "spk.monitor", "Monitor of Speakers");
    monitor.isMonitor = true;
    const std::vector<HardwareDevice> devicesWithMics = {
        FakeAudioHardware::output(2, "spk", "Speakers"), monitor,
        FakeAudioHardware::input(7, "usb_mic", "USB Mic"),
        FakeAudioHardware::input(9, "mic", "Built-in Mic")};
    hw.setDevices(devicesWithMics, 5, 2);
    nlohmann::json list = devices.listJSON();
    EXPECT_EQ(list["defaultInput"], "usb_mic");
    // The replacement is flagged in its own entry too, so "defaultInput" and "isDefault" agree.
    // The monitor takes no index, which leaves "usb_mic" at 0 and "mic" at 1.
    EXPECT_EQ(list["inputs"][0]["isDefault"], true);
    EXPECT_EQ(list["inputs"][1]["isDefault"], false);

    // A real default is kept as the server gives it.
    hw.setDevices(devicesWithMics, 9, 2);
    list = devices.listJSON();
    EXPECT_EQ(list["defaultInput"], "mic");
    EXPECT_EQ(list["inputs"][1]["isDefault"], true);

    // A default that is not in the reading at all stays as given too.
    hw.setDevices(devicesWithMics, 40, 2);
    // Checked on the returned id, because no listed device has id 40. Only a default known to be a
    // monitor is replaced; an unknown id is not swapped for 7.
    EXPECT_EQ(AudioDevices::defaultInput(*hw.snapshot()), 40u);
}

TEST_F(AudioDevicesTest, NoServerOrNoDefaultsGiveEmptyListsAndNulls) {
    // The output is still listed with both defaults at 0, but nothing is flagged as default.
    hw.setDevices({FakeAudioHardware::output(2, "spk", "Speakers")}, 0, 0);
    nlohmann::json list = devices.listJSON();
    EXPECT_TRUE(list["defaultOutput"].is_null());
    EXPECT_TRUE(list["defaultInput"].is_null());
    EXPECT_EQ(list["outputs"][0]["isDefault"], false);

    // The device set is unchanged; only the server is out of reach. The result keeps its four
    // keys, with empty arrays and nulls, so a reader of the JSON needs no special case for a
    // missing key.
    hw.setReachable(false);
    list = devices.listJSON();
    EXPECT_EQ(list, (nlohmann::json{{"inputs", nlohmann::json::array()},
                                    {"outputs", nlohmann::json::array()},
                                    {"defaultInput", nullptr},
                                    {"defaultOutput", nullptr}}));
    EXPECT_TRUE(devices.all().empty());
}

TEST_F(AudioDevicesTest, TransportWordsAndListeningKinds) {
    // These words appear as "transport" in the JSON entries, so changing one changes what readers
    // of the list receive.
    const std::pair<AudioTransport, const char*> words[] = {
        {AudioTransport::builtIn, "built_in"},        {AudioTransport::usb, "usb"},
        {AudioTransport::bluetooth, "bluetooth"},     {AudioTransport::bluetoothLE, "bluetooth_le"},
        {AudioTransport::airplay, "airplay"},         {AudioTransport::hdmi, "hdmi"},
        {AudioTransport::displayport, "displayport"}, {AudioTransport::aggregate, "aggregate"},
        {AudioTransport::virtualDevice, "virtual"},   {AudioTransport::unknown, "unknown"},
    };
    for (const auto& [transport, word] : words)
        EXPECT_EQ(AudioDevices::transportName(transport), word);

    HardwareDevice hdpnPort = FakeAudioHardware::output(2, "a", "Analog", AudioTransport::builtIn);
    hdpnPort.dataSource = OutputRoutePolicy::DataSource::headphones;
    // The data source and the jack disagree on purpose. Device 2 is still expected to count as
    // headphones, so the data source outweighs an unplugged jack.
    hdpnPort.jackConnected = false;
    HardwareDevice jackIn = FakeAudioHardware::output(4, "b", "Analog", AudioTransport::builtIn);
    // The test sets no data source on this one, which leaves the connected jack as the sign of
    // headphones.
    jackIn.jackConnected = true;
    // The name says headphones but the transport is HDMI. The expected answer is speakers, so the
    // name must not win here.
    HardwareDevice tv = FakeAudioHardware::output(6, "c", "Headphones on TV", AudioTransport::hdmi);
    HardwareDevice null =
        FakeAudioHardware::output(8, "d", "Null Output", AudioTransport::virtualDevice);
    hw.setDevices({hdpnPort, jackIn, tv, null}, 0, 2);
    EXPECT_EQ(devices.listeningKind(2), OutputListeningKind::headphones);
    EXPECT_EQ(devices.listeningKind(4), OutputListeningKind::headphones);
    EXPECT_EQ(devices.listeningKind(6), OutputListeningKind::speakers);
    // A virtual output gives no hint of what is listened on, and id 99 is not in the set. Both
    // yield unknown rather than a guess or a failure.
    EXPECT_EQ(devices.listeningKind(8), OutputListeningKind::unknown);
    EXPECT_EQ(devices.listeningKind(99), OutputListeningKind::unknown);
}

}  // namespace
}  // namespace ovra
