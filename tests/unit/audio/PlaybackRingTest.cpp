/*
 * Feeds little-endian 16-bit PCM bytes into a PlaybackRing and checks what comes out as floats
 * scaled by 1/32768. Each test builds its own ring, so no state passes between them. The checks
 * lean on read(), which takes samples out and fills what is missing with silence, and on
 * available(), which counts the samples still waiting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/LogCapture.h"
#include "helper/audio/PlaybackRing.h"

namespace ovra {
namespace {

// Writes the low byte first. The shift works on an unsigned value, so a negative sample splits
// cleanly: -2 gives 0xfe, then 0xff.
Bytes pcm(std::initializer_list<int16_t> samples) {
    Bytes out;
    for (int16_t s : samples) {
        out.push_back(static_cast<uint8_t>(s & 0xff));
        out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    return out;
}

TEST(PlaybackRing, EmptyAndShortReadsFillSilence) {
    PlaybackRing ring(100, 2, 100);
    std::vector<float> out(512, 7.0f);
    ring.read(out.data(), out.size());
    for (float v : out) ASSERT_EQ(v, 0.0f);

    Bytes bytes;
    for (int i = 0; i < 100; ++i) {
        const int16_t v = static_cast<int16_t>(i * 100);
        bytes.push_back(static_cast<uint8_t>(v & 0xff));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    ring.enqueue(bytes);  // same rate: appended unconverted
    ring.setVolume(0.5f);
    // Refilled with 7 so that the zeros after the 100th sample must come from this read and not
    // from the first one.
    std::fill(out.begin(), out.end(), 7.0f);
    ring.read(out.data(), out.size());
    for (int i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(out[i], i * 100 / 32768.0f * 0.5f);
    for (size_t i = 100; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_EQ(ring.available(), 0u);
}

TEST(PlaybackRing, OverflowKeepsNewestAndWarnsOnce) {
    PlaybackRing ring(100, 1, 100);  // capacity 100
    Bytes bytes;
    for (int i = 0; i < 110; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
        bytes.push_back(0);
    }
    LogCapture log;
    // 110 samples meet 100 places: the oldest ten, with values 0 to 9, are lost, and one warning
    // covers them all.
    ring.enqueue(bytes);
    const auto warnings = log.lines("WARN aec playback ring overflow: dropped ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("dropped 10 samples"), std::string::npos);
    float first = 0;
    ring.read(&first, 1);
    EXPECT_FLOAT_EQ(first, 10 / 32768.0f);  // the 11th sample appended
    EXPECT_EQ(ring.available(), 99u);
}

TEST(PlaybackRing, OddBytesAndRateChanges) {
    PlaybackRing ring(100, 1, 100);
    ring.enqueue(Bytes{0x01, 0x00, 0x02});
    EXPECT_EQ(ring.available(), 1u);
    // Completes the sample 0x0002 whose low byte was held over from the three-byte chunk.
    ring.enqueue(Bytes{0x00});
    EXPECT_EQ(ring.available(), 2u);
    float out[2];
    ring.read(out, 2);
    EXPECT_FLOAT_EQ(out[1], 2 / 32768.0f);

    ring.enqueue(Bytes{0x05});
    ring.setInputRate(100);  // same rate keeps the held byte
    ring.enqueue(Bytes{0x00});
    EXPECT_EQ(ring.available(), 1u);
    ring.read(out, 1);

    ring.enqueue(Bytes{0x05});
    ring.setInputRate(50);  // a new rate drops it
    // With 0x05 gone, this byte is the first half of a new sample, so nothing becomes available.
    ring.enqueue(Bytes{0x00});
    EXPECT_EQ(ring.available(), 0u);
}

TEST(PlaybackRing, VolumeZeroSilencesButConsumes) {
    PlaybackRing ring(100, 1, 100);
    ring.enqueue(pcm({1000, 2000, 3000}));
    ring.setVolume(0.0f);
    float out[3] = {1, 1, 1};
    ring.read(out, 3);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(ring.available(), 0u);
}

TEST(PlaybackRing, ConvertsInputRateToRingRate) {
    PlaybackRing ring(48000, 2, 24000);
    Bytes bytes;
    for (int i = 0; i < 24000; ++i) {
        const auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000.0 * i / 24000));
        bytes.push_back(static_cast<uint8_t>(v & 0xff));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    // Fed in uneven chunks, including odd sizes.
    size_t at = 0;
    // These sizes take 41004 of the 48000 bytes. The first chunk ends in the middle of a sample,
    // and the 3-byte chunk makes the total even again.
    for (size_t size : {1001u, 3u, 20000u, 20000u}) {
        ring.enqueue(Bytes(bytes.begin() + at, bytes.begin() + at + size));
        at += size;
    }
    ring.enqueue(Bytes(bytes.begin() + at, bytes.end()));
    // Nearly twice as many samples; the converter holds back only its filter delay.
    EXPECT_GT(ring.available(), 46500u);
    EXPECT_LE(ring.available(), 48000u);
}

}  // namespace
}  // namespace ovra
