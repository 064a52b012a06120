// Feeds 65,536-byte reads of back-to-back 2,566-byte audio frames to the frame decoder and
// compares its throughput with a plain memcpy of the same reads, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

#include "core/IPCCodec.h"
#include "core/IPCFrameDecoder.h"

using namespace ovra;

namespace {

// Builds one stream of encoded audio frames, then times the decoder and a plain copy over the same
// fixed-size reads. The stream is a function-local static that both benchmarks share, built on
// first use before their timed loops. The reporter keeps each benchmark's byte rate while
// printing, and main divides the two once both have run.
constexpr size_t kRead = 65536;
constexpr size_t kReads = 256;  // 16 MiB per iteration

const Bytes& stream() {
    static const Bytes s = [] {
        Bytes out;
        uint8_t v = 0;
        while (out.size() < kRead * kReads) {
            Bytes pcm(2560);
            for (auto& b : pcm) b = v++;
            Bytes f = IPCCodec::encodeAudio(AudioOrigin::microphone, pcm);
            out.insert(out.end(), f.begin(), f.end());
        }
        // The last frame overshoots, so it is cut to whole reads: 16,777,216 bytes hold 6,538
        // frames of 2,566 bytes and 708 bytes of another.
        out.resize(kRead * kReads);
        return out;
    }();
    return s;
}

void BM_Decoder(benchmark::State& state) {
    const Bytes& s = stream();
    size_t frames = 0;
    for (auto _ : state) {
        // A new decoder for each pass, because the stream ends inside a frame and that tail must
        // not run into the next pass's first frame.
        IPCFrameDecoder d;
        for (size_t i = 0; i < kReads; ++i) {
            // Reads don't line up with frames: 65,536 bytes are 25 frames and 1,386 bytes of the
            // next, which a later read completes.
            auto m = d.feed(s.data() + i * kRead, kRead);
            frames += m.size();
            benchmark::DoNotOptimize(m.data());
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRead * kReads));
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& s = stream();
    std::vector<uint8_t> buffer(kRead);
    for (auto _ : state) {
        for (size_t i = 0; i < kReads; ++i) {
            std::memcpy(buffer.data(), s.data() + i * kRead, kRead);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRead * kReads));
}

BENCHMARK(BM_Decoder)->MinTime(1.0);
BENCHMARK(BM_Memcpy)->MinTime(1.0);

// Prints the usual table and then the decoder's throughput as a share of memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys are the full benchmark names, so they must change along with MinTime. A benchmark
    // that was filtered out yields 0 here, and the ratio is then not printed.
    const double dec = reporter.rates["BM_Decoder/min_time:1.000"];
    const double cpy = reporter.rates["BM_Memcpy/min_time:1.000"];
    if (dec > 0 && cpy > 0)
        std::printf("decoder/memcpy throughput ratio: %.3f (decoder %.2f GB/s, memcpy %.2f GB/s)\n",
                    dec / cpy, dec / 1e9, cpy / 1e9);
    return 0;
}
