/*
 * Turns the command-line arguments of each tool into a checked options struct, or into BadArgs
 * when a value cannot be used. Numbers go through strict readers that accept the whole text or
 * nothing. Most numeric options fall back to their default when the text is unreadable, whereas an
 * unknown word for a choice is refused. Range checks come after the defaults are filled in, so the
 * tools receive durations, volume and trial counts already within limits.
 */
#include "helper/tools/ToolOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "helper/session/Usage.h"

namespace ovra::ToolOptions {

// strtod would skip leading spaces and stop at the first odd character, so both are checked here:
// " 2" and "2s" are absent, "2.5" is read. It also accepts "nan" and "inf", which is why callers
// test for finite values.
std::optional<double> readDouble(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// The whole text must be a decimal number in range: "+5" gives 5 and "-5" gives -5, while "+-5",
// "5x", the empty text and 2147483648 are absent.
std::optional<int32_t> readInt32(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars takes "-" itself but no "+"; after a "+" only digits may follow.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || !std::isdigit(static_cast<unsigned char>(*begin))) return std::nullopt;
    }
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
}

namespace {

// A missing option and an unreadable number look the same to the callers, which then apply their
// default.
std::optional<double> number(const Arguments& args, const std::string& key) {
    const auto text = args.value(key);
    return text ? readDouble(*text) : std::nullopt;
}

// Durations that a recording may wait for: finite, not negative, at most a day.
bool isDuration(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= maxSeconds;
}

}  // namespace

std::variant<Capture, BadArgs> capture(const Arguments& args) {
    Capture options;
    const auto word = args.value("source");
    // An unknown word and a missing one both end up absent and are refused, as is the dual source,
    // which this tool does not take.
    const auto source = word ? captureSourceFromWireName(*word) : std::nullopt;
    if (!source || *source == CaptureSource::dual) return BadArgs{};
    options.source = *source;

    const auto out = args.value("out");
    if (!out) return BadArgs{};
    options.out = *out;

    for (const std::string& text : args.values("exclude-pid")) {
        // An entry that is not a 32-bit integer is left out, and the others still count.
        if (const auto pid = readInt32(text)) options.excludePids.push_back(*pid);
    }
    // "abc" records for the default 3 seconds, but a readable number outside the limits, such as
    // -1, is refused.
    options.seconds = number(args, "seconds").value_or(3);
    if (!isDuration(options.seconds)) return BadArgs{};
    options.device = args.value("device");
    options.echoCancellation = args.has("aec");
    return options;
}

std::variant<Echo, BadArgs> echo(const Arguments& args) {
    Echo options;
    options.seconds = number(args, "seconds").value_or(6);
    if (!isDuration(options.seconds)) return BadArgs{};
    return options;
}

std::variant<AEC, BadArgs> aec(const Arguments& args) {
    AEC options;
    float volume = static_cast<float>(number(args, "volume").value_or(0.5));
    // A value that is not below 1 (NaN included) plays at full volume.
    if (!(volume < 1)) volume = 1;
    // With the line above this keeps the volume within 0 to 1: 1.7 becomes 1 and -0.2 becomes 0.
    if (volume < 0) volume = 0;
    options.volume = volume;
    options.skipForeign = args.has("skip-foreign");

    // The fraction is dropped before the limits apply: 2.9 gives 2 trials, 0.5 gives 0 and is then
    // raised to 1, and 25 is lowered to 10.
    const double trials = std::trunc(number(args, "trials").value_or(3));
    // Beyond the 64-bit range there is no count to limit.
    if (!std::isfinite(trials) || trials >= 0x1p63 || trials < -0x1p63) return BadArgs{};
    // The conversion is defined only for values that fit, so the range check must come before it.
    // The upper bound itself is refused above because the largest 64-bit integer is one less than
    // 2 to the 63rd.
    options.trials = std::clamp<int64_t>(static_cast<int64_t>(trials), 1, 10);
    return options;
}

std::variant<IslandDemoOptions, BadArgs> islandDemo(const Arguments& args) {
    IslandDemoOptions options;
    // A word option keeps its default when absent or given without a value; any other unknown
    // word is refused.
    auto word = [&args](const std::string& key, auto& field) {
        using Value = std::remove_reference_t<decltype(field)>;
        // Returns false only for a word that names no value of the field's type; the field then
        // keeps what it had, and the caller refuses the options.
        const auto text = args.value(key);
        if (!text) return true;
        const auto value = fromRawValue<Value>(*text);
        if (value) field = *value;
        return value.has_value();
    };

    options.seconds = number(args, "seconds").value_or(8);
    if (!isDuration(options.seconds)) return BadArgs{};
    options.open = args.has("open");
    options.clickThrough = args.has("click-through");
    options.fontScale = number(args, "font-scale").value_or(1.0);
    if (!word("display", options.display)) return BadArgs{};
    if (args.has("surface")) {
        // The raw last value: a key given without one is refused too.
        const auto surface = captionSurface(args.values("surface").back());
        if (!surface) return BadArgs{};
        options.surface = *surface;
    }
    options.backdrop = args.has("backdrop");
    options.locked = args.has("locked");
    options.preview = args.has("preview");
    options.bar = args.has("bar");
    options.subtitleFontScale = number(args, "subtitle-font-scale").value_or(1.0);
    if (!word("subtitle-align", options.subtitleAlignment)) return BadArgs{};
    // Stricter than the other numbers here: text that is present but unreadable is refused instead
    // of falling back to the default.
    if (const auto text = args.value("subtitle-lines")) {
        const auto lines = readInt32(*text);
        if (!lines || !SubtitleConfig::maxLinesRange.contains(*lines)) return BadArgs{};
        options.subtitleMaxLines = *lines;
    }
    if (!word("subtitle-width", options.subtitleWidth)) return BadArgs{};
    options.backdropOpacity =
        number(args, "backdrop-opacity").value_or(SubtitleConfig::defaultBackdropOpacity);
    // Stays unset when the option is absent, so the demonstration can tell "no meeting" from a
    // chosen microphone; an unknown word is refused.
    if (const auto text = args.value("meeting")) {
        options.meeting = fromRawValue<MeetingMicrophone>(*text);
        if (!options.meeting) return BadArgs{};
    }
    return options;
}

// Has the same "error" and "detail" keys as the tools' failure reports, with the usage text as the
// detail.
nlohmann::json badArgsReport() {
    return {{"error", "bad_args"}, {"detail", std::string(usage)}};
}

}  // namespace ovra::ToolOptions
