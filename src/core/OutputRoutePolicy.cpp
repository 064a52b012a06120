/*
 * Decides whether playback keeps its output device, moves to another or is declared lost, and
 * classifies devices as headphones or speakers. The decision first checks that the bound device is
 * still usable, then honours an explicit selection, and only then looks at the system default.
 * Everything here is computed from the arguments, so the caller must store the binding and pass it
 * back with the next observation.
 */
#include "core/OutputRoutePolicy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ovra {

bool OutputRouteObservation::isPresent(const std::string& uid) const {
    return available.contains(uid) && !notAlive.contains(uid);
}

OutputListeningKind OutputRouteObservation::kind(const std::string& uid) const {
    const auto it = kinds.find(uid);
    return it == kinds.end() ? OutputListeningKind::unknown : it->second;
}

namespace OutputRoutePolicy {

namespace {

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
    for (const auto word : words) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    for (const auto w : words) {
        if (w == word) return true;
    }
    return false;
}

}  // namespace

OutputRouteDecision evaluate(const std::optional<std::string>& selected,
                             const std::optional<OutputBinding>& bound,
                             const OutputRouteObservation& observed) {
    using Kind = OutputListeningKind;
    // Skipped when another device is selected, since losing the old one no longer matters then.
    if (bound && (!selected || *selected == bound->uid)) {
        if (!observed.available.contains(bound->uid)) return OutputRouteDecision::lost(bound->uid);
        if (observed.notAlive.contains(bound->uid)) return OutputRouteDecision::lost(bound->uid);
        // Only an explicit classification as speakers counts; a missing entry never does.
        const auto entry = observed.kinds.find(bound->uid);
        // The same uid can change kind, as when a device bound as headphones now reads as
        // speakers.
        if (bound->kind != Kind::speakers && entry != observed.kinds.end() &&
            entry->second == Kind::speakers) {
            return OutputRouteDecision::lost(bound->uid);
        }
    }
    if (selected) {
        if (!observed.isPresent(*selected)) return OutputRouteDecision::lost(*selected);
        // An explicit choice is followed whatever its kind, speakers included.
        if (!bound || bound->uid != *selected) return OutputRouteDecision::rebind(*selected);
        return OutputRouteDecision::keep();
    }
    const auto& fallback = observed.currentDefault;
    if (!bound) {
        if (!fallback || !observed.isPresent(*fallback)) return OutputRouteDecision::keep();
        return OutputRouteDecision::rebind(*fallback);
    }
    if (!fallback || *fallback == bound->uid || !observed.isPresent(*fallback)) {
        return OutputRouteDecision::keep();
    }
    // Speech was already out loud, so a move to any present default exposes nothing new.
    if (bound->kind == Kind::speakers) return OutputRouteDecision::rebind(*fallback);
    if (observed.kind(*fallback) == Kind::headphones) return OutputRouteDecision::rebind(*fallback);
    // The default moved to speakers or an unknown kind: bound to headphones A with default B
    // unclassified, the result is lost(A) even though A is still present.
    return OutputRouteDecision::lost(bound->uid);
}

OutputListeningKind refreshedKind(OutputListeningKind recorded, OutputListeningKind current) {
    return current == OutputListeningKind::headphones ? OutputListeningKind::headphones : recorded;
}

OutputListeningKind classify(std::string_view transport, std::string_view name,
                             std::optional<uint32_t> dataSource,
                             std::optional<bool> jackConnected) {
    using Kind = OutputListeningKind;
    // The strongest evidence comes first; a code other than these three falls through to the jack
    // state and the weaker hints.
    if (dataSource) {
        if (*dataSource == DataSource::headphones) return Kind::headphones;
        if (*dataSource == DataSource::internalSpeaker ||
            *dataSource == DataSource::externalSpeaker) {
            return Kind::speakers;
        }
    }
    if (jackConnected) return *jackConnected ? Kind::headphones : Kind::speakers;
    // Tested before the name, so an HDMI output called "Headset" still counts as speakers.
    if (isOneOf(transport, {"hdmi", "displayport", "airplay"})) return Kind::speakers;
    const std::string lower = lowercased(name);
    if (containsAny(lower, {"headphone", "headset", "earphone", "earbud", "airpods", "耳机"})) {
        return Kind::headphones;
    }
    // Must precede the transport guess below, or a "USB Speaker" on usb would be taken for
    // headphones.
    if (containsAny(lower, {"speaker", "扬声器"})) return Kind::speakers;
    if (isOneOf(transport, {"bluetooth", "bluetooth_le", "usb"})) return Kind::headphones;
    if (transport == "built_in") return Kind::speakers;
    return Kind::unknown;
}

}  // namespace OutputRoutePolicy

}  // namespace ovra
