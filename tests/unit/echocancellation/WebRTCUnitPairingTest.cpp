#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>

#include "fakes/FakeAudioHardware.h"
#include "platform/WebRTCVoiceProcessingUnit.h"

using namespace ovra;

namespace {

// The unit on the fake server; the test plays both the microphone and the output's monitor.
struct Rig {
    FakeAudioHardware hardware;
    int64_t now = 0;  // when the streams deliver (µs)
    WebRTCVoiceProcessingUnit unit{hardware, {}, [this] { return now; }};
    std::vector<float> output;
    std::shared_ptr<FakeRecordState> mic, reference;

    explicit Rig(bool timesExact = true) {
        hardware.setRecordTimesExact(timesExact);
        hardware.setDevices({FakeAudioHardware::input(3, "mic", "Mic"),
                             FakeAudioHardware::output(2, "spk", "Speakers")},
                            3, 2);
        unit.setMicFormat(48000);
        unit.setSpeakerFormat(48000);
        unit.setGainControl(false);
        unit.setInputCallback(
            [this](const float* s, size_t n) { output.insert(output.end(), s, s + n); });
        EXPECT_EQ(unit.initialize(), 0);
        unit.start();
        for (auto& s : hardware.recordStreams()) {
            if (s->options.target == RecordStreamOptions::Target::sinkMonitor) reference = s;
            if (s->options.target == RecordStreamOptions::Target::source) mic = s;
        }
    }
    ~Rig() {
        unit.stop();
        unit.uninitialize();
    }
};

// Speech-like far end and its echo 30 ms later, 2 s at 48 kHz.
void signals(std::vector<float>& far, std::vector<float>& near) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0, 0.1f);
    far.resize(96000);
    for (size_t i = 0; i < far.size(); ++i)
        far[i] = noise(rng) * static_cast<float>(0.5 + 0.5 * std::sin(i * 2 * 3.14159 / 9600));
    near.assign(far.size(), 0.0f);
    for (size_t i = 1440; i < near.size(); ++i) near[i] = 0.4f * far[i - 1440];
}

std::vector<float> piece(const std::vector<float>& v, size_t from, size_t n) {
    return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(from + n)};
}

}  // namespace

TEST(WebRTCVoiceProcessingUnit, ReferenceInBurstsIsPairedAsIfItCameEvenly) {
    std::vector<float> far, near;
    signals(far, near);
    const size_t block = 480;

    Rig even;
    ASSERT_TRUE(even.mic && even.reference);
    for (size_t i = 0; i < near.size(); i += block) {
        even.reference->deliver(piece(far, i, block));
        even.mic->deliver(piece(near, i, block));
    }

    // The same reference in 50 ms bursts, each arriving 40 ms after the first of its blocks
    // was due: within what the near end waits for.
    Rig bursty;
    size_t farSent = 0;
    for (size_t i = 0; i < near.size(); i += block) {
        if (i / block % 5 == 4) {
            bursty.reference->deliver(piece(far, farSent, 5 * block));
            farSent += 5 * block;
        }
        bursty.mic->deliver(piece(near, i, block));
    }
    if (farSent < far.size()) bursty.reference->deliver(piece(far, farSent, far.size() - farSent));

    ASSERT_EQ(even.output.size(), near.size());
    ASSERT_EQ(bursty.output.size(), near.size());
    EXPECT_EQ(even.output, bursty.output);
}

TEST(WebRTCVoiceProcessingUnit, MicrophoneFlowsWhenTheReferenceRunsDry) {
    Rig rig;
    ASSERT_TRUE(rig.mic);
    const std::vector<float> tenMs(480, 0.05f);
    for (int i = 0; i < 30; ++i) rig.mic->deliver(tenMs);
    // Everything but what the near end may wait for its reference has come out.
    const size_t held = 48000 * WebRTCVoiceProcessingUnit::nearHoldMs / 1000;
    EXPECT_GE(rig.output.size() + held, 30u * 480);
    EXPECT_GT(rig.output.size(), 0u);
}

namespace {

double rmsFrom(const std::vector<float>& v, size_t from) {
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(std::max<size_t>(1, v.size() - from)));
}

// The reference opens 40 ms before the microphone, as on PipeWire, and the echo reaches the
// microphone 30 ms after its sound: paired from the first deliveries, each echo would come
// 10 ms before its reference. Returns the echo reduction (dB) over the last second.
double reductionWithEarlyReference(bool timed) {
    constexpr size_t block = 480, lead = 1920, echo = 1440, total = 3 * 48000;
    constexpr int64_t start = 5'000'000;  // µs on the monotonic clock
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0, 0.1f);
    std::vector<float> far(total + lead);
    for (size_t i = 0; i < far.size(); ++i)
        far[i] = noise(rng) * static_cast<float>(0.5 + 0.5 * std::sin(i * 2 * 3.14159 / 9600));
    std::vector<float> near(total);  // in the microphone's frames, which start `lead` later
    for (size_t i = 0; i < total; ++i) near[i] = 0.4f * far[i + lead - echo];

    auto at = [&](size_t farFrame) {
        return timed ? std::optional<int64_t>(start + int64_t(farFrame) * 1000 / 48) : std::nullopt;
    };
    Rig rig;
    rig.reference->deliver(piece(far, 0, lead), at(0));
    for (size_t i = 0; i < total; i += block) {
        rig.reference->deliver(piece(far, lead + i, block), at(lead + i));
        rig.mic->deliver(piece(near, i, block), at(lead + i));
    }
    const size_t lastSecond = total - 48000;
    return 20 * std::log10(rmsFrom(near, lastSecond) / rmsFrom(rig.output, lastSecond));
}

}  // namespace

TEST(WebRTCVoiceProcessingUnit, AReferenceThatOpenedFirstIsLinedUpByCaptureTime) {
    const double timed = reductionWithEarlyReference(true);
    const double untimed = reductionWithEarlyReference(false);
    std::printf("echo reduction: %.1f dB lined up by capture time, %.1f dB by first delivery\n",
                timed, untimed);
    EXPECT_GE(timed, 18.0);
    EXPECT_GE(timed, untimed + 10.0);
}

namespace {

// Speech-like noise and its echo `echo` frames later.
void echoPair(unsigned seed, size_t total, size_t echo, std::vector<float>& far,
              std::vector<float>& near) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 0.1f);
    far.resize(total);
    for (size_t i = 0; i < far.size(); ++i)
        far[i] = noise(rng) * static_cast<float>(0.5 + 0.5 * std::sin(i * 2 * 3.14159 / 9600));
    near.assign(total, 0.0f);
    for (size_t i = echo; i < total; ++i) near[i] = 0.4f * far[i - echo];
}

double reductionOverLastSecond(const std::vector<float>& near, const std::vector<float>& output) {
    const size_t lastSecond = near.size() - 48000;
    return 20 * std::log10(rmsFrom(near, lastSecond) / rmsFrom(output, lastSecond));
}

// Echo 30 ms after its sound, both streams timed by the same clock; the reference's deliveries
// over 1 to 1.4 s either come 400 ms late in one burst or never come. Returns the echo reduction
// (dB) over the last second.
double reductionAfterAReferenceGap(bool lost) {
    constexpr size_t block = 480, echo = 1440, total = 3 * 48000;
    constexpr size_t gapFrom = 48000, gapTo = 48000 + 19200;
    constexpr int64_t start = 5'000'000;
    std::vector<float> far, near;
    echoPair(13, total, echo, far, near);
    auto at = [&](size_t frame) {
        return std::optional<int64_t>(start + int64_t(frame) * 1000 / 48);
    };

    Rig rig;
    for (size_t i = 0; i < total; i += block) {
        rig.now = *at(i + block);
        if (i < gapFrom || i >= gapTo) {
            if (i == gapTo && !lost) {
                for (size_t j = gapFrom; j < gapTo; j += block)
                    rig.reference->deliver(piece(far, j, block), at(j));
            }
            rig.reference->deliver(piece(far, i, block), at(i));
        }
        rig.mic->deliver(piece(near, i, block), at(i));
    }
    return reductionOverLastSecond(near, rig.output);
}

}  // namespace

// A monitor that stalls while its sink starts delivers late in a burst, or (a suspended device)
// not at all: either way what comes after keeps its pairing with the microphone.
TEST(WebRTCVoiceProcessingUnit, AReferenceGapDoesNotMoveThePairing) {
    for (bool lost : {false, true}) {
        const double reduction = reductionAfterAReferenceGap(lost);
        std::printf("reference %s: echo reduction %.1f dB\n", lost ? "lost" : "late", reduction);
        EXPECT_GE(reduction, 18.0) << (lost ? "lost" : "late");
    }
}

namespace {

// Echo 30 ms after its sound. At 1 s one stream stalls 80 ms and then delivers what it owes in a
// burst, all frames there, while its capture times jump 60 ms ahead and stay so (PipeWire under
// load). Returns the echo reduction (dB) over the last second.
double reductionAfterTimesJump(bool micJumps) {
    constexpr size_t block = 480, echo = 1440, total = 3 * 48000;
    constexpr size_t stallFrom = 48000, stallTo = 48000 + 3840;
    constexpr int64_t start = 5'000'000, jump = 60'000;
    std::vector<float> far, near;
    echoPair(17, total, echo, far, near);
    auto at = [&](size_t frame, bool jumps) {
        return std::optional<int64_t>(start + int64_t(frame) * 1000 / 48 +
                                      (jumps && frame >= stallFrom ? jump : 0));
    };

    Rig rig;
    auto& stalled = micJumps ? rig.mic : rig.reference;
    const auto& stalledSignal = micJumps ? near : far;
    for (size_t i = 0; i < total; i += block) {
        rig.now = *at(i + block, false);
        if (i >= stallTo) {
            if (i == stallTo) {
                for (size_t j = stallFrom; j < stallTo; j += block)
                    stalled->deliver(piece(stalledSignal, j, block), at(j, true));
            }
            stalled->deliver(piece(stalledSignal, i, block), at(i, true));
        } else if (i < stallFrom) {
            stalled->deliver(piece(stalledSignal, i, block), at(i, true));
        }
        if (micJumps)
            rig.reference->deliver(piece(far, i, block), at(i, false));
        else
            rig.mic->deliver(piece(near, i, block), at(i, false));
    }
    return reductionOverLastSecond(near, rig.output);
}

}  // namespace

// Frames that were only late, however far the server's times for them jumped, keep their pairing.
TEST(WebRTCVoiceProcessingUnit, CaptureTimesThatJumpWithoutAMissingFrameDoNotMoveThePairing) {
    for (bool micJumps : {true, false}) {
        const double reduction = reductionAfterTimesJump(micJumps);
        std::printf("%s times jump: echo reduction %.1f dB\n",
                    micJumps ? "microphone" : "reference", reduction);
        EXPECT_GE(reduction, 18.0) << (micJumps ? "microphone" : "reference");
    }
}

namespace {

// PipeWire under load: echo 30 ms after its sound; both streams' capture times wander by tens of
// milliseconds on their own (the microphone's first is 40 ms late), while each delivers at a
// steady pace. At 1.2 s the microphone loses 100 ms and the reference 160 ms, and the capture
// times run on as if nothing were missing. Returns the echo reduction (dB) over the last second.
double reductionWithWanderingTimes(bool timesExact) {
    constexpr size_t block = 480, echo = 1440, total = 4 * 48000;
    constexpr size_t dropFrom = 57600, micDrop = 4800, refDrop = 7680;
    constexpr int64_t start = 5'000'000;
    std::vector<float> far, near, nearDelivered;
    echoPair(23, total, echo, far, near);
    auto wander = [](size_t frame, double ms, double periodS, double offsetMs) {
        return int64_t(1000 *
                       (offsetMs + ms * std::sin(2 * 3.14159 * double(frame) / (48000 * periodS))));
    };
    Rig rig(timesExact);
    size_t micSent = 0, refSent = 0;
    for (size_t i = 0; i < total; i += block) {
        rig.now = start + int64_t(i + block) * 1000 / 48;
        if (i < dropFrom || i >= dropFrom + refDrop) {
            rig.reference->deliver(piece(far, i, block), start + int64_t(refSent) * 1000 / 48 +
                                                             wander(refSent, 80, 0.9, -10));
            refSent += block;
        }
        if (i < dropFrom || i >= dropFrom + micDrop) {
            rig.mic->deliver(piece(near, i, block),
                             start + int64_t(micSent) * 1000 / 48 + wander(micSent, 60, 1.3, 40));
            nearDelivered.insert(nearDelivered.end(), near.begin() + ptrdiff_t(i),
                                 near.begin() + ptrdiff_t(i + block));
            micSent += block;
        }
    }
    return reductionOverLastSecond(nearDelivered, rig.output);
}

}  // namespace

// Where the server says its capture times are not exact, the arrivals keep the pairing and find
// what each stream lost.
TEST(WebRTCVoiceProcessingUnit, CaptureTimesThatAreNotExactGiveWayToTheArrivals) {
    const double byArrivals = reductionWithWanderingTimes(false);
    const double byTimes = reductionWithWanderingTimes(true);
    std::printf("echo reduction: %.1f dB paced by arrivals, %.1f dB by capture times\n", byArrivals,
                byTimes);
    EXPECT_GE(byArrivals, 18.0);
    EXPECT_GE(byArrivals, byTimes + 6.0);
}

// A microphone block waits for no more reference than its margin asks for: every millisecond of
// waiting is latency of the echo-cancelled microphone. Where the times are not exact the pairing
// keeps a wider margin only until the arrivals line the two ends up.
TEST(WebRTCVoiceProcessingUnit, AMicrophoneBlockWaitsOnlyForItsMargin) {
    for (bool timesExact : {true, false}) {
        constexpr size_t block = 480;
        constexpr int64_t start = 5'000'000;
        const std::vector<float> tenMs(block, 0.01f);
        const double marginMs = timesExact ? WebRTCVoiceProcessingUnit::alignMarginMs
                                           : WebRTCVoiceProcessingUnit::arrivalMarginMs;
        // Both ends deliver whole blocks at once, so the wait is whole blocks.
        const auto steady =
            static_cast<size_t>(std::ceil(std::max(0.0, marginMs) * 48 / block)) * block;
        Rig rig(timesExact);
        size_t sent = 0, heldAtStart = 0;
        for (int i = 0; i < 100; ++i) {
            rig.now = start + int64_t(sent + block) * 1000 / 48;
            const int64_t captured = start + int64_t(sent) * 1000 / 48;
            rig.reference->deliver(tenMs, captured);
            rig.mic->deliver(tenMs, captured);
            sent += block;
            if (i == 10) heldAtStart = sent - rig.output.size();
            // Past the arrivals' lining up (0.5 s), nothing waits beyond the margin.
            if (i >= 60) {
                ASSERT_EQ(sent - rig.output.size(), steady)
                    << "exact " << timesExact << " at " << i;
            }
        }
        // Only inexact times keep a wider margin at the start.
        if (timesExact)
            EXPECT_EQ(heldAtStart, steady);
        else
            EXPECT_GT(heldAtStart, steady);
    }
}
