/*
 * Tests the framing of a byte stream: messages are encoded with a five-byte header, decoded again
 * from arbitrary pieces, and audio is cut into fixed-size frames. The decoder and the chunker both
 * hold unfinished bytes between calls, so many checks look at pendingByteCount as well as at the
 * output. Encoder output is first pinned byte by byte and then serves as input for the decoder
 * tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/FrameChunker.h"
#include "core/IPCCodec.h"
#include "core/IPCFrameDecoder.h"

using namespace ovra;

namespace {

// The result is n + 5 bytes long: four of length, one of type, then n copies of `fill`.
Bytes frame(uint8_t type, size_t n, uint8_t fill = 0xAB) {
    return IPCCodec::encode(type, Bytes(n, fill));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(IPCCodec, HeaderIsBigEndianLengthThenType) {
    // The length counts the payload only, so an empty message has length 0 even though its type
    // byte follows.
    EXPECT_EQ(IPCCodec::encode(IPCMessageType::control, Bytes{}), (Bytes{0, 0, 0, 0, 1}));
    const Bytes f = IPCCodec::encode(7, Bytes{1, 2, 3});
    EXPECT_EQ(f, (Bytes{0, 0, 0, 3, 7, 1, 2, 3}));
    // A payload of 0x010203 bytes gives each of the three lower length bytes a different value, so
    // a swapped byte order would show.
    const Bytes big = frame(3, 0x010203);
    EXPECT_EQ((Bytes(big.begin(), big.begin() + 5)), (Bytes{0, 1, 2, 3, 3}));
}

TEST(IPCCodec, AudioFrameIsOriginThenPcm) {
    // The origin byte belongs to the payload: 1 + 2560 = 2561 = 0x0A01, and the five header bytes
    // make 2566.
    const Bytes pcm(2560, 0x11);
    const Bytes f = IPCCodec::encodeAudio(AudioOrigin::microphone, pcm);
    ASSERT_EQ(f.size(), 2566u);
    EXPECT_EQ((Bytes(f.begin(), f.begin() + 6)), (Bytes{0x00, 0x00, 0x0A, 0x01, 2, 2}));
    EXPECT_EQ(f.back(), 0x11);
    EXPECT_EQ(IPCCodec::encodeAudio(AudioOrigin::system, pcm)[5], 1);
}

TEST(IPCCodec, ControlFrameCarriesJSONLineText) {
    const Bytes f = IPCCodec::encodeControl({{"event", "ready"}, {"a", 1}});
    const std::string text(f.begin() + 5, f.end());
    EXPECT_EQ(text, R"({"a":1,"event":"ready"})");
    EXPECT_EQ(f[4], 1);
    // Comparing just the lowest length byte is enough because the text is only 23 bytes long.
    EXPECT_EQ(f[3], text.size());
}

TEST(IPCCodec, OversizedControlTextBecomesFallback) {
    // The string alone fills the limit, so the key, quotes and braces push the text over it. The
    // frame then carries a fixed error object in place of the data, and nothing is thrown.
    const Bytes f =
        IPCCodec::encodeControl({{"blob", std::string(IPCCodec::maxPayloadBytes, 'x')}});
    EXPECT_EQ(std::string(f.begin() + 5, f.end()),
              R"({"event":"error","code":"internal","message":"unserializable JSON"})");
}

TEST(IPCFrameDecoder, ByteByByteYieldsOnlyAtLastByte) {
    const Bytes f = frame(1, 10);
    IPCFrameDecoder d;
    // Stops one byte short of the end: 14 of the 15 bytes must yield nothing.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        EXPECT_TRUE(d.feed(&f[i], 1).empty()) << "byte " << i;
    }
    auto out = d.feed(&f.back(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 1);
    EXPECT_EQ(out[0].payload, Bytes(10, 0xAB));
    EXPECT_EQ(d.pendingByteCount(), 0u);
}

TEST(IPCFrameDecoder, TwoAndAHalfFramesInOneFeed) {
    const Bytes a = frame(1, 3, 1), b = frame(2, 0), c = frame(3, 8, 3);
    // Feeds 8 + 5 + 6 = 19 bytes. The last six are the header of `c` and one payload byte, which
    // must wait for the next feed.
    const Bytes all = concat({a, b, Bytes(c.begin(), c.begin() + 6)});
    IPCFrameDecoder d;
    auto out = d.feed(all);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload, Bytes(3, 1));
    EXPECT_EQ(out[1].type, 2);
    EXPECT_TRUE(out[1].payload.empty());
    EXPECT_EQ(d.pendingByteCount(), 6u);
    out = d.feed(Bytes(c.begin() + 6, c.end()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, Bytes(8, 3));
}

TEST(IPCFrameDecoder, AnyTypeByteIsKept) {
    // The decoder does not filter by type; sorting out unknown ones is left to its caller.
    for (uint8_t t : {0, 2, 200}) {
        IPCFrameDecoder d;
        auto out = d.feed(frame(t, 1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, t);
    }
}

TEST(IPCFrameDecoder, PayloadLimitBoundary) {
    IPCFrameDecoder ok;
    // 8,388,608 is allowed: it waits for the payload.
    EXPECT_TRUE(ok.feed(Bytes{0x00, 0x80, 0x00, 0x00, 1}).empty());
    EXPECT_EQ(ok.pendingByteCount(), 5u);

    IPCFrameDecoder bad;
    // The valid frame comes first in the same feed. The exception replaces the return value, so
    // that message is not delivered either, and the buffer is emptied.
    const Bytes good = frame(1, 2);
    const Bytes tooBig = {0x00, 0x80, 0x00, 0x01, 1};
    try {
        bad.feed(concat({good, tooBig}));
        FAIL() << "expected payloadTooLarge";
    } catch (const IPCCodecError& e) {
        EXPECT_EQ(e.declaredLength(), 8388609);
        EXPECT_EQ(e.text(), "payloadTooLarge(8388609)");
    }
    EXPECT_EQ(bad.pendingByteCount(), 0u);
}

TEST(FrameChunker, CutsWholeFramesAndFlushes) {
    // Pending bytes carry over: 1000 + 2000 gives one frame and leaves 440, then 440 + 5000 gives
    // two frames and leaves 320.
    FrameChunker c(2560);
    EXPECT_TRUE(c.append(Bytes(1000, 1)).empty());
    EXPECT_EQ(c.append(Bytes(2000, 2)).size(), 1u);
    auto frames = c.append(Bytes(5000, 3));
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) EXPECT_EQ(f.size(), 2560u);
    EXPECT_EQ(c.pendingByteCount(), 320u);
    EXPECT_TRUE(c.append(Bytes{}).empty());
    EXPECT_EQ(c.pendingByteCount(), 320u);

    // Padding fills the remaining 320 bytes with 2240 zeros up to a full frame. A second flush has
    // nothing pending and must not produce a frame of pure silence.
    auto last = c.flush(true);
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->size(), 2560u);
    EXPECT_EQ((*last)[319], 3);
    EXPECT_EQ(std::count(last->begin() + 320, last->end(), 0), 2240);
    EXPECT_FALSE(c.flush(true).has_value());
}

TEST(FrameChunker, FlushWithoutPaddingAndReset) {
    FrameChunker c(4);
    // The full frame 1 to 4 is returned here and ignored, so only 5 and 6 are left to flush.
    c.append(Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(c.flush(false), (Bytes{5, 6}));
    c.append(Bytes{7});
    // Drops the pending 7; otherwise it would lead the first frame below and shift each boundary
    // by one.
    c.reset();
    EXPECT_FALSE(c.flush(false).has_value());
    // The first frame's bytes are in order and the frame boundaries are exact.
    auto frames = c.append(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(c.flush(false), (Bytes{9}));
}

TEST(IPCFrameDecoder, AnySplitOfAStreamGivesTheSameMessages) {
    Bytes all;
    std::vector<IPCMessage> expected;
    for (size_t i = 0; i < 40; ++i) {
        // Lengths run from 0 to below 300, so the stream mixes bare headers with longer payloads.
        Bytes payload((i * 37) % 300, static_cast<uint8_t>(i));
        expected.push_back({static_cast<uint8_t>(i % 4), payload});
        Bytes f = IPCCodec::encode(static_cast<uint8_t>(i % 4), payload);
        all.insert(all.end(), f.begin(), f.end());
    }
    // Sizes around the five-byte header split it at different places, while 4096 puts many
    // messages into one feed.
    for (size_t chunk : {1, 2, 4, 5, 6, 7, 64, 299, 305, 4096}) {
        IPCFrameDecoder d;
        std::vector<IPCMessage> got;
        for (size_t pos = 0; pos < all.size(); pos += chunk) {
            // The last piece may be shorter than `chunk`, so its length is capped at the bytes
            // that remain.
            auto m = d.feed(all.data() + pos, std::min(chunk, all.size() - pos));
            got.insert(got.end(), m.begin(), m.end());
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
        EXPECT_EQ(d.pendingByteCount(), 0u);
    }
}

TEST(IPCFrameDecoder, OversizedHeaderSplitAcrossFeeds) {
    IPCFrameDecoder d;
    // Two bytes do not complete the length, so it cannot be judged yet. The next feed completes it
    // and throws, and the trailing 0x09 is discarded too.
    EXPECT_TRUE(d.feed(Bytes{0x00, 0x80}).empty());
    EXPECT_THROW(d.feed(Bytes{0x00, 0x01, 0x01, 0x09}), IPCCodecError);
    EXPECT_EQ(d.pendingByteCount(), 0u);
}
