#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "helper/tools/ToolEnvironment.h"

namespace ovra {

class ChildProcess;

// "selftest-aec": how much of a speech clip played on the default output comes back through
// the microphone, raw and through the echo canceller.
namespace SelfTestAEC {

// Never throws: the report, or {"error", "detail"}.
nlohmann::json run(ToolEnvironment& env, float volume, bool skipForeign, int64_t trials);

// Runs the program and waits for it (bounded). Throws ChildProcess::LaunchError when it cannot
// start, HelperError("prepare_failed", "<path> exited <status>") for a non-zero status.
void runTool(ToolEnvironment& env, const std::string& path, const std::vector<std::string>& args);

// The bytes of the first "data" chunk of a RIFF file, walked from byte 12; absent without one.
std::optional<Bytes> wavPCM(const Bytes& file);
std::optional<Bytes> wavPCM(const std::string& path);
// 16-bit PCM scaled so that its peak is 0.9 of full scale; silence and no audio unchanged.
Bytes normalized(const Bytes& pcm16);

// The player's arguments for a volume of 0...1 on PulseAudio's cubic scale.
std::vector<std::string> playerArguments(const std::string& file, float volume);
// Starts the player on the file and returns at once.
std::unique_ptr<ChildProcess> playForeign(ToolEnvironment& env, const std::string& file,
                                          float volume);

using Action = std::function<void()>;
// Every byte the raw microphone delivered, the first 200 ms before the action included.
Bytes rawCapture(ToolEnvironment& env, double seconds, const Action& during);
// The echo-cancelled capture object: the analysis of the echo-cancelled audio after its first
// 700 ms, with the raw microphone's level and correlation over the same stretch.
nlohmann::json aecCapture(ToolEnvironment& env, double seconds,
                          const std::vector<int16_t>* reference, const Action& during,
                          const Bytes* ringClip, float volume);

// "rms", "dbfs", "capturedSeconds" and, with a reference, "referenceCorrelation".
nlohmann::json analyse(const Bytes& pcm16, const std::vector<int16_t>* reference);

// The largest normalised cross-correlation of the capture against the start of the reference
// over 12,000 lags, the capture lagging; 0 when either is too short.
double maxCorrelation(const std::vector<int16_t>& captured, const std::vector<int16_t>& reference);
// The same by the plain sum over every lag: the baseline of the benchmark and the tests.
double maxCorrelationDirect(const std::vector<int16_t>& captured,
                            const std::vector<int16_t>& reference);

inline constexpr int correlationLags = 12000;
inline constexpr int64_t maxReferenceSamples = 64000;
inline constexpr int64_t minReferenceSamples = 8001;

// The measurements of the trials, by group ("silence" and each source) and metric key, in
// trial order; only finite values enter.
class Statistics {
public:
    void collect(const std::string& group, const std::string& key, std::optional<double> value);
    // Takes the metrics of one trial record for the sources, then the silence metrics.
    void collectTrial(const nlohmann::json& record, const std::vector<std::string>& sources);
    // Each group's medians (4 decimals for correlations, 1 otherwise) and "All" lists.
    nlohmann::json summary() const;

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> lists_;
};

inline constexpr const char* levelReductionKey = "levelReductionDb";
inline constexpr const char* rawPhaseLevelKey = "rawPhaseDbfs";
inline constexpr const char* silenceRawLevelKey = "rawDbfs";
inline constexpr const char* clipLengthKey = "clipSeconds";

}  // namespace SelfTestAEC

}  // namespace ovra
