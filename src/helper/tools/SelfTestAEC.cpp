/*
 * Measures how much of a known spoken clip the echo canceller removes from the microphone signal.
 * The clip is synthesised once, then each trial records silence and the clip played by another
 * process, by the app's own player and through the voice-processing unit itself. The
 * echo-cancelled phases also run a plain microphone capture alongside, so both levels describe the
 * same moment. Each recording is reduced to a level and a correlation with the clip, the trial's
 * record is fed to the statistics, and the report gives medians over the trials. Phases run
 * strictly one after another, since sound left over from one would count in the next.
 */
#include "helper/tools/SelfTestAEC.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/DSP.h"
#include "core/OutputRoutePolicy.h"
#include "core/Rounding.h"
#include "core/WAV.h"
#include "helper/audio/AudioDevices.h"
#include "helper/audio/MicCapture.h"
#include "helper/audio/TTSPlayer.h"
#include "helper/audio/VoiceProcessingCapture.h"
#include "helper/session/HelperSession.h"
#include "helper/tools/Collector.h"
#include "helper/tools/SelfTest.h"
#include "helper/tools/Slices.h"
#include "helper/tools/ToolFiles.h"
#include "platform/Permissions.h"
#include "runtime/Cancellation.h"
#include "runtime/ChildProcess.h"
#include "runtime/HelperError.h"

namespace ovra::SelfTestAEC {

namespace {

// The synthesiser and the converter finish a short sentence in a second or two.
constexpr std::chrono::seconds toolTimeout{60};

const char* const sentence =
    "Testing echo cancellation for the Ovra desktop app. The quick brown fox jumps over the lazy "
    "dog, and the translated speech should not come back through the microphone. One, two, "
    "three, four, five.";

// A phase or key that is absent, or not a number, gives no value instead of an error; collect()
// then skips it. Trials without the foreign source rely on this only for keys within a phase, as
// their source list is shortened too.
std::optional<double> numberAt(const nlohmann::json& record, const std::string& phase,
                               const std::string& key) {
    const auto p = record.find(phase);
    if (p == record.end() || !p->is_object()) return std::nullopt;
    const auto v = p->find(key);
    if (v == p->end() || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

nlohmann::json optionalText(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The float as the double its shortest decimal text names, so that 0.3f is written 0.3.
double shortestDouble(float value) {
    // Ample for the shortest text of a float plus the terminator, which to_chars does not write
    // and strtod needs. Plain widening would give 0.30000001192092896 for 0.3f.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

// Takes a copy because it sorts. The list must not be empty: the even branch would index before
// its start. Four values 9, 1, 4, 2 sort to 1, 2, 4, 9 and give 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

}  // namespace

// Waits in 50 ms steps so that a cancellation is noticed soon while the tool is still running.
// Cancellation, the deadline and a nonzero exit all leave by exception, so a normal return means
// the tool exited with 0.
void runTool(ToolEnvironment& env, const std::string& path, const std::vector<std::string>& args) {
    ChildProcess child(path, args);
    const auto deadline = std::chrono::steady_clock::now() + toolTimeout;
    std::optional<int> status;
    // The loop tests whether there is a status, not its value, so an exit status of 0 ends it as
    // well.
    while (!(status = child.waitFor(std::chrono::milliseconds(50)))) {
        env.cancellation.check();
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HelperError("prepare_failed", path + " did not finish within " +
                                                    std::to_string(toolTimeout.count()) + " s");
        }
    }
    if (*status != 0) {
        throw HelperError("prepare_failed", path + " exited " + std::to_string(*status));
    }
}

// Walks the chunks after the 12-byte RIFF header until it meets "data", so extra chunks before the
// samples do no harm. With a 16-byte format chunk the walk goes from 12 to 36, and the samples
// start at 44. Neither the RIFF tag nor the format is checked: the caller must know the rate and
// sample width.
std::optional<Bytes> wavPCM(const Bytes& file) {
    if (file.size() < 13) return std::nullopt;
    uint64_t offset = 12;
    while (offset + 8 <= file.size()) {
        const uint8_t* chunk = file.data() + offset;
        const uint32_t size =
            static_cast<uint32_t>(chunk[4]) | static_cast<uint32_t>(chunk[5]) << 8 |
            static_cast<uint32_t>(chunk[6]) << 16 | static_cast<uint32_t>(chunk[7]) << 24;
        if (std::equal(chunk, chunk + 4, "data")) {
            const uint64_t begin = offset + 8;
            // The stated size may exceed what the file holds, for instance when a writer could not
            // go back to fill it in; the samples then run to the end of the file.
            const uint64_t end = std::min<uint64_t>(begin + size, file.size());
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin),
                         file.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // takes 8 + 5 + 1 = 14 bytes.
        offset += 8 + static_cast<uint64_t>(size) + (size % 2);
    }
    return std::nullopt;
}

std::optional<Bytes> wavPCM(const std::string& path) {
    const auto file = readFile(path);
    return file ? wavPCM(*file) : std::nullopt;
}

// Scales the clip so that its loudest sample reaches 90% of full scale, quiet clips upwards and
// loud ones downwards. A peak of 10,000 gives a gain of 2.94903, which turns 5,000 into 14,745.
// Empty and silent clips come back unchanged, which also keeps the peak from being a zero divisor.
Bytes normalized(const Bytes& pcm16) {
    const auto samples = DSP::int16Samples(pcm16);
    if (samples.empty()) return pcm16;
    int peak = 0;
    // Widened to int first, because the magnitude of -32,768 does not fit in 16 bits.
    for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    if (peak == 0) return pcm16;
    const double gain = 29490.3 / peak;
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double v = std::round(samples[i] * gain);  // halves away from zero
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return DSP::pcm16Data(out);
}

std::vector<std::string> playerArguments(const std::string& file, float volume) {
    // The server's volume is cubic in amplitude: this plays at the same amplitude as a linear
    // gain of `volume`.
    const double v = std::clamp(static_cast<double>(volume), 0.0, 1.0);
    // 65,536 is full volume. An amplitude of 0.125 has the cube root 0.5 and becomes 32,768, which
    // the server cubes back to 0.125.
    const auto level = static_cast<long>(std::lround(std::cbrt(v) * 65536));
    return {"--volume=" + std::to_string(level), file};
}

// Returns while the player is still running; the caller owns the child and ends the playback by
// destroying it.
std::unique_ptr<ChildProcess> playForeign(ToolEnvironment& env, const std::string& file,
                                          float volume) {
    return std::make_unique<ChildProcess>(env.paths.player, playerArguments(file, volume));
}

// Records the plain microphone while `during` starts a sound; an empty action records the room.
// The time counts from the return of `during`, and the 200 ms before it stay in the result. They
// use up part of the lag the correlation can search, 11,999 samples or about 0.75 s, and leave
// some 0.55 s for the playback's own delay.
Bytes rawCapture(ToolEnvironment& env, double seconds, const Action& during) {
    Collector collector;
    MicCapture capture(env.hardware);
    capture.start(std::nullopt, [&collector](const Bytes& pcm) { collector.append(pcm); });
    try {
        env.cancellation.sleepFor(std::chrono::milliseconds(200));
        if (during) during();
        env.cancellation.sleepFor(std::chrono::duration<double>(seconds));
    } catch (...) {
        capture.stop();
        throw;
    }
    capture.stop();
    // Lets the device and the room settle before the caller starts the next phase.
    env.cancellation.sleepFor(std::chrono::milliseconds(400));
    return collector.copy();
}

// Runs the voice-processing unit and a plain capture together and compares what both heard.
// `ringClip`, when given, is 24 kHz PCM played through the unit's own ring, and `volume` applies
// to that playback alone; other sound comes from `during`. The result holds the cancelled signal's
// measures, with the plain capture's under "rawConcurrent" keys.
nlohmann::json aecCapture(ToolEnvironment& env, double seconds,
                          const std::vector<int16_t>* reference, const Action& during,
                          const Bytes* ringClip, float volume) {
    Collector cancelled;
    Collector raw;
    VoiceProcessingCapture unit(env.hardware);
    MicCapture mic(env.hardware);
    const auto info =
        unit.start(std::nullopt, [&cancelled](const Bytes& pcm) { cancelled.append(pcm); });
    try {
        mic.start(std::nullopt, [&raw](const Bytes& pcm) { raw.append(pcm); });
    } catch (...) {
        // The unit is already running when the microphone fails to start, so it is stopped here;
        // the later handler covers only the time when both run.
        unit.stop();
        throw;
    }
    size_t cancelledMark = 0;
    size_t rawMark = 0;
    try {
        env.cancellation.sleepFor(std::chrono::milliseconds(700));
        // What arrived in the first 700 ms, while the two captures start up, is left out of both
        // analyses. The marks are taken before any playback begins, so the clip's start is kept.
        cancelledMark = cancelled.count();
        rawMark = raw.count();
        if (ringClip) {
            PlaybackRing& ring = unit.playback();
            // Volume and input rate are set before the first slice is queued, so the whole clip
            // plays with them.
            ring.setVolume(std::clamp(volume, 0.0f, 1.0f));
            ring.setInputRate(24000);
            forEachSlice(*ringClip, playerSliceBytes,
                         [&ring](const Bytes& slice) { ring.enqueue(slice); });
        }
        if (during) during();
        env.cancellation.sleepFor(std::chrono::duration<double>(seconds));
    } catch (...) {
        mic.stop();
        unit.stop();
        throw;
    }
    unit.stop();
    mic.stop();
    env.cancellation.sleepFor(std::chrono::milliseconds(400));

    nlohmann::json result = analyse(cancelled.copyFrom(cancelledMark), reference);
    const nlohmann::json rawAnalysis = analyse(raw.copyFrom(rawMark), reference);
    result["rawConcurrentDbfs"] = rawAnalysis["dbfs"];
    // analyse() writes the correlation only when it was given a reference, so the key may be
    // missing.
    if (rawAnalysis.contains("referenceCorrelation")) {
        result["rawConcurrentCorrelation"] = rawAnalysis["referenceCorrelation"];
    }
    result["agcDisabled"] = info.agcDisabled;
    result["ducking"] = info.ducking;
    result["inputDevice"] = optionalText(info.deviceUID);
    result["outputDevice"] = optionalText(info.outputDeviceUID);
    result["hardwareSampleRate"] = info.hardwareSampleRate;
    return result;
}

// The correlation is the best score over all lags, so the delay between playing and recording need
// not be known. A recording or reference too short to compare scores 0 instead of failing.
nlohmann::json analyse(const Bytes& pcm16, const std::vector<int16_t>* reference) {
    const auto samples = DSP::int16Samples(pcm16);
    const double rms = DSP::rms(samples);
    nlohmann::json result = {
        {"rms", Rounding::round(rms, 4)},
        {"dbfs", SelfTest::roundedDbfs(rms)},
        {"capturedSeconds", Rounding::round(static_cast<double>(samples.size()) / 16000, 2)}};
    if (reference) {
        result["referenceCorrelation"] = Rounding::round(maxCorrelation(samples, *reference), 3);
    }
    return result;
}

void Statistics::collect(const std::string& group, const std::string& key,
                         std::optional<double> value) {
    // Checked before the maps are touched: an entry is created only together with its first value,
    // so summary() never passes an empty list to median().
    if (!value || !std::isfinite(*value)) return;
    lists_[group][key].push_back(*value);
}

void Statistics::collectTrial(const nlohmann::json& record,
                              const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
        const std::string aec = source + ".aec";
        const auto dbfs = numberAt(record, aec, "dbfs");
        const auto rawDbfs = numberAt(record, aec, "rawConcurrentDbfs");
        const auto rawCorrelation = numberAt(record, aec, "rawConcurrentCorrelation");
        const auto correlation = numberAt(record, aec, "referenceCorrelation");
        // The "reference" source has no raw phase of its own; the player's stands in, as it plays
        // the same clip at the same volume setting.
        const std::string rawPhase = source == "reference" ? "player.raw" : source + ".raw";

        std::optional<double> reduction;
        if (dbfs && rawDbfs) reduction = *rawDbfs - *dbfs;
        std::optional<double> echoReduction;
        // The level alone also counts room noise, so each level is weighted by its correlation
        // with the clip to estimate the echo's share. Raw at -30 dB with 0.5 gives about -36,
        // cancelled at -50 with 0.05 about -76: the echo fell by 40 dB, although the level fell by
        // only 20. Both correlations must be above zero for the logarithm.
        if (dbfs && rawDbfs && rawCorrelation && correlation && *rawCorrelation > 0 &&
            *correlation > 0) {
            echoReduction = (*rawDbfs + 20 * std::log10(*rawCorrelation)) -
                            (*dbfs + 20 * std::log10(*correlation));
        }
        collect(source, levelReductionKey, reduction);
        collect(source, "aecDbfs", dbfs);
        collect(source, "rawConcurrentDbfs", rawDbfs);
        collect(source, rawPhaseLevelKey, numberAt(record, rawPhase, "dbfs"));
        collect(source, "rawCorrelation", rawCorrelation);
        collect(source, "aecCorrelation", correlation);
        collect(source, "echoReductionDb", echoReduction);
    }
    // With nothing playing, these are the baselines: the room's level, and the correlation that
    // noise alone reaches against the clip.
    collect("silence", silenceRawLevelKey, numberAt(record, "silence.raw", "dbfs"));
    collect("silence", "aecDbfs", numberAt(record, "silence.aec", "dbfs"));
    collect("silence", "rawCorrelationFloor",
            numberAt(record, "silence.raw", "referenceCorrelation"));
    collect("silence", "aecCorrelationFloor",
            numberAt(record, "silence.aec", "referenceCorrelation"));
}

nlohmann::json Statistics::summary() const {
    nlohmann::json summary = nlohmann::json::object();
    for (const auto& [group, metrics] : lists_) {
        nlohmann::json groupSummary = nlohmann::json::object();
        for (const auto& [key, values] : metrics) {
            // The key's name selects the precision, so a new correlation metric needs
            // "Correlation" in its key, with the capital C, or it is rounded like a level.
            const bool correlation = key.find("Correlation") != std::string::npos;
            const double s = correlation ? 1000 : 1;
            // Levels keep one decimal and correlations four: -36.04 becomes -36.0, and 0.12346
            // becomes 0.1235. The single values listed under "All" keep one and three.
            groupSummary[key] = Rounding::round(median(values) * s * 10, 0) / 10 / s;
            nlohmann::json all = nlohmann::json::array();
            for (double v : values) all.push_back(Rounding::round(v, correlation ? 3 : 1));
            groupSummary[key + "All"] = all;
        }
        summary[group] = groupSummary;
    }
    return summary;
}

namespace {

// The same doubled sentence at two rates: 24 kHz for playing, 16 kHz to match the recordings it is
// compared with. Both durations refer to the doubled clip.
struct Prepared {
    Bytes playbackClip;
    std::vector<int16_t> reference;
    double clipSeconds = 0;
    double phaseSeconds = 0;
};

// Speaks the sentence into one file, converts it to both rates, and brings each version to the
// same peak before doubling it.
Prepared prepare(ToolEnvironment& env, const WorkingFolder& folder) {
    const std::string speech = folder.file("speech.wav");
    const std::string speech24 = folder.file("speech24.wav");
    const std::string speech16 = folder.file("speech16.wav");
    try {
        runTool(env, env.paths.speech, {"-s", "170", "-w", speech, sentence});
        for (const auto& [rate, path] : {std::pair{"24000", speech24}, {"16000", speech16}}) {
            runTool(env, env.paths.converter,
                    {"-D", speech, "-r", rate, "-c", "1", "-b", "16", "-e", "signed-integer", "-L",
                     "-t", "wav", path});
        }
    } catch (const Cancellation::Cancelled&) {
        // Passed on unchanged, so that a cancellation is not reported as a failed preparation.
        throw;
    } catch (const std::exception& error) {
        const auto* helperError = dynamic_cast<const HelperError*>(&error);
        // Whatever went wrong, the code is "prepare_failed"; the original description survives as
        // the detail.
        throw HelperError("prepare_failed",
                          helperError ? helperError->description() : std::string(error.what()));
    }
    const auto pcm24 = wavPCM(speech24);
    const auto pcm16 = wavPCM(speech16);
    if (!pcm24 || !pcm16) {
        throw HelperError("prepare_failed", "could not read the converted speech clip");
    }
    Prepared prepared;
    const Bytes clip24 = normalized(*pcm24);
    prepared.playbackClip = clip24;
    prepared.playbackClip.insert(prepared.playbackClip.end(), clip24.begin(), clip24.end());
    Bytes clip16 = normalized(*pcm16);
    const size_t half = clip16.size();
    // Grown before the copy, so that the iterators are taken from the final buffer and copying the
    // vector onto its own second half is valid.
    clip16.resize(half * 2);
    std::copy_n(clip16.begin(), half, clip16.begin() + static_cast<std::ptrdiff_t>(half));
    prepared.reference = DSP::int16Samples(clip16);

    // For the foreign source, which plays from a file in another process; it holds the same
    // samples as the clip played in this one.
    writeFile(folder.file("foreign24.wav"), WAV::pcm16Mono(24000, prepared.playbackClip),
              env.cancellation);
    const double n = static_cast<double>(prepared.playbackClip.size());
    prepared.clipSeconds = n * 0.5 / 24000;
    // The extra 0.6 s keeps recording while a playback that began late finishes. A clip of 960,000
    // bytes lasts 20 s and gives phases of 20.6 s.
    prepared.phaseSeconds = n * 0.5 / 24000 + 0.6;
    return prepared;
}

}  // namespace

nlohmann::json run(ToolEnvironment& env, float volume, bool skipForeign, int64_t trials) {
    if (!MicCapture::ensurePermission(env.permissions)) {
        return {{"error", "microphone_permission"},
                {"detail", std::string("microphone access is ") +
                               authorizationWord(env.permissions.microphoneStatus())}};
    }
    try {
        WorkingFolder folder("ovra-helper-aec-", "prepare_failed");
        const Prepared clip = prepare(env, folder);

        const auto snapshot = env.hardware.snapshot();
        std::optional<std::string> defaultOutput;
        std::optional<std::string> defaultInput;
        // Stays unknown when there is no snapshot or no default output is found; the trials still
        // run, but the report ends with "ok" false.
        OutputListeningKind kind = OutputListeningKind::unknown;
        if (snapshot) {
            if (const auto* output = AudioDevices::find(*snapshot, snapshot->defaultOutput)) {
                defaultOutput = output->uid;
                kind = AudioDevices::listeningKind(*output);
            }
            if (const auto* input = AudioDevices::find(*snapshot, snapshot->defaultInput)) {
                defaultInput = input->uid;
            }
        }
        nlohmann::json report = {{"defaultInput", optionalText(defaultInput)},
                                 {"defaultOutput", optionalText(defaultOutput)},
                                 {"defaultOutputKind", rawValue(kind)},
                                 {"volume", shortestDouble(volume)},
                                 {clipLengthKey, Rounding::round(clip.clipSeconds, 2)},
                                 {"trials", trials}};

        std::vector<std::string> sources = {"foreign", "player", "reference"};
        // Relies on "foreign" being the first entry.
        if (skipForeign) sources.erase(sources.begin());
        Statistics statistics;
        nlohmann::json trialsDetail = nlohmann::json::array();
        TTSPlayer player(env.hardware, 24000);
        // Declared after the player, so shutdown() runs before the player is destroyed, also when
        // a trial throws.
        struct ShutDown {
            TTSPlayer& player;
            ~ShutDown() { player.shutdown(); }
        } shutDown{player};
        player.setVolume(volume);

        const double seconds = clip.phaseSeconds;
        const auto* reference = &clip.reference;
        const std::string foreignFile = folder.file("foreign24.wav");
        // A trial has seven phases, three raw and four cancelled, or five without the foreign
        // source. With the fixed pauses, a 20 s clip takes about 21.2 s per raw phase and 21.7 s
        // per cancelled one: some 150 s per trial.
        for (int64_t trial = 0; trial < trials; ++trial) {
            nlohmann::json record = nlohmann::json::object();
            auto analysed = [&](const Bytes& pcm) { return analyse(pcm, reference); };
            record["silence.raw"] = analysed(rawCapture(env, seconds, {}));
            record["silence.aec"] = aecCapture(env, seconds, reference, {}, nullptr, 1);
            for (const std::string& source : sources) {
                if (source == "foreign") {
                    // Each phase's player is ended by its pid when the phase is over.
                    std::unique_ptr<ChildProcess> child;
                    auto play = [&] { child = playForeign(env, foreignFile, volume); };
                    record["foreign.raw"] = analysed(rawCapture(env, seconds, play));
                    // The player must be gone before the next phase starts, or its remaining sound
                    // would mix with the new playback. If a phase throws, leaving the scope ends
                    // it too.
                    child.reset();
                    record["foreign.aec"] = aecCapture(env, seconds, reference, play, nullptr, 1);
                    child.reset();
                } else if (source == "player") {
                    auto play = [&] {
                        // Both phases queue the whole clip on the one shared player. The 0.6 s in
                        // the phase and the 400 ms pause after it give the queue time to run empty
                        // in between.
                        forEachSlice(clip.playbackClip, playerSliceBytes,
                                     [&player](Bytes slice) { player.enqueue(std::move(slice)); });
                    };
                    record["player.raw"] = analysed(rawCapture(env, seconds, play));
                    record["player.aec"] = aecCapture(env, seconds, reference, play, nullptr, 1);
                } else {
                    record["reference.aec"] =
                        aecCapture(env, seconds, reference, {}, &clip.playbackClip, volume);
                }
            }
            // Read before the next line moves the record away.
            statistics.collectTrial(record, sources);
            trialsDetail.push_back(std::move(record));
        }

        // Judges only whether the setup can be measured, not how well the echo was cancelled:
        // headphones, for example, bring hardly any sound back to the microphone. The figures are
        // reported in either case.
        const bool ok = kind == OutputListeningKind::speakers;
        report["summary"] = statistics.summary();
        report["trialsDetail"] = std::move(trialsDetail);
        report["ok"] = ok;
        if (!ok)
            report["warning"] =
                "default output is not a speaker; the measurement is not meaningful";
        return report;
    } catch (const std::exception& error) {
        auto [code, message] = HelperSession::describe(error);
        return {{"error", code}, {"detail", message}};
    }
}

}  // namespace ovra::SelfTestAEC
