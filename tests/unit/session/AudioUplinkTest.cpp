#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/DSP.h"
#include "core/IPCFrameDecoder.h"
#include "helper/session/AudioUplink.h"

using namespace ovra;
using nlohmann::json;

namespace {

// What went up, one word per frame: "mic", "system" (with the last byte of the PCM for padded
// frames, e.g. "mic:0") or "level:<origin>".
class Sent {
public:
    AudioUplink::Sender sender() {
        return [this](Bytes frame) {
            for (const IPCMessage& m : decoder_.feed(frame.data(), frame.size())) {
                if (m.type == 2) {
                    const char* origin = m.payload[0] == 2 ? "mic" : "system";
                    words.push_back(std::string(origin) + ":" + std::to_string(m.payload.back()));
                } else {
                    const json j = json::parse(m.payload.begin(), m.payload.end());
                    words.push_back("level:" + j["origin"].get<std::string>());
                }
            }
        };
    }
    std::vector<std::string> words;

private:
    IPCFrameDecoder decoder_;
};

// `bytes` bytes of PCM whose every byte is 7.
Bytes pcm(size_t bytes) {
    return Bytes(bytes, 7);
}

}  // namespace

TEST(AudioUplink, FramesEachOriginApartWithLevelsAndPadsTheLastOnlyWhenAsked) {
    Sent sent;
    AudioUplink uplink(sent.sender());
    uplink.deliver(pcm(2560), AudioOrigin::microphone);  // closed: dropped
    uplink.open();
    uplink.deliver(pcm(2560 + 100), AudioOrigin::microphone);
    uplink.deliver(pcm(2560 * 2), AudioOrigin::system);
    uplink.deliver(pcm(2560), AudioOrigin::microphone);
    uplink.close(true);
    EXPECT_EQ(sent.words, (std::vector<std::string>{"mic:7", "system:7", "system:7", "level:system",
                                                    "mic:7", "level:microphone", "mic:0"}));

    // Counts and partial frames start over; a quiet close sends nothing more.
    sent.words.clear();
    uplink.open();
    uplink.deliver(pcm(2560 + 1), AudioOrigin::system);
    uplink.close(false);
    uplink.open();
    uplink.deliver(pcm(2560), AudioOrigin::system);
    EXPECT_EQ(sent.words, (std::vector<std::string>{"system:7", "system:7"}));
}
