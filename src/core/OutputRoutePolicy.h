#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"

namespace ovra {

// How an output device is listened to: worn (headphones) or out loud (speakers).
enum class OutputListeningKind { headphones, speakers, unknown };

template <>
struct EnumWords<OutputListeningKind> {
    static constexpr std::array<std::pair<OutputListeningKind, std::string_view>, 3> table{{
        {OutputListeningKind::headphones, "headphones"},
        {OutputListeningKind::speakers, "speakers"},
        {OutputListeningKind::unknown, "unknown"},
    }};
};

constexpr std::optional<OutputListeningKind> outputListeningKind(std::string_view raw) {
    return fromRawValue<OutputListeningKind>(raw);
}

// The output device the player is bound to, with the kind recorded for it.
struct OutputBinding {
    std::string uid;
    OutputListeningKind kind = OutputListeningKind::unknown;

    bool operator==(const OutputBinding&) const = default;
};

// One snapshot of the outputs as the player sees them.
struct OutputRouteObservation {
    std::set<std::string> available;
    std::optional<std::string> currentDefault;
    // Only the devices the player classified.
    std::map<std::string, OutputListeningKind> kinds;
    std::set<std::string> notAlive;

    bool isPresent(const std::string& uid) const;
    // `unknown` for a device with no entry.
    OutputListeningKind kind(const std::string& uid) const;
};

struct OutputRouteDecision {
    enum class Kind { rebind, lost, keep };

    Kind kind = Kind::keep;
    std::string uid;  // empty for keep

    static OutputRouteDecision rebind(std::string uid) { return {Kind::rebind, std::move(uid)}; }
    static OutputRouteDecision lost(std::string uid) { return {Kind::lost, std::move(uid)}; }
    static OutputRouteDecision keep() { return {Kind::keep, {}}; }

    bool operator==(const OutputRouteDecision&) const = default;
};

// Speech on headphones (or an unclassified device) never moves to loudspeakers on its own:
// such a change is declared lost and the player pauses instead of following it.
namespace OutputRoutePolicy {

constexpr uint32_t fourCC(std::string_view code) {
    uint32_t value = 0;
    for (const char c : code) value = value * 256 + static_cast<uint8_t>(c);
    return value;
}

// Output data-source codes.
namespace DataSource {
inline constexpr uint32_t headphones = fourCC("hdpn");
inline constexpr uint32_t internalSpeaker = fourCC("ispk");
inline constexpr uint32_t externalSpeaker = fourCC("espk");
}  // namespace DataSource

// `selected` absent: follow the system default. `bound` absent: nothing bound yet.
OutputRouteDecision evaluate(const std::optional<std::string>& selected,
                             const std::optional<OutputBinding>& bound,
                             const OutputRouteObservation& observed);

// Upgrades a kept binding to headphones when it now reads as such; never downgrades.
OutputListeningKind refreshedKind(OutputListeningKind recorded, OutputListeningKind current);

// Kind of a device from its transport word, name (empty when unreadable), data-source code and
// jack state.
OutputListeningKind classify(std::string_view transport, std::string_view name,
                             std::optional<uint32_t> dataSource, std::optional<bool> jackConnected);

}  // namespace OutputRoutePolicy

}  // namespace ovra
