/*
 * Builds caption rows from the peer's JSON. Only a missing or unusable id refuses a row; other
 * fields fall back to empty, false or absent. The constructor cleans the speaker, so rows built
 * directly follow the same rule as parsed ones.
 */
#include "core/CaptionRow.h"

#include <nlohmann/json.hpp>

#include "core/JSONConvert.h"
#include "core/UnicodeText.h"

namespace ovra {

CaptionRow::CaptionRow(std::string id, std::string source, std::string translation, bool sourceDone,
                       bool translationDone, std::optional<CaptionOrigin> origin, bool synthetic,
                       std::optional<std::string> speaker)
    : id(std::move(id)),
      source(std::move(source)),
      translation(std::move(translation)),
      sourceDone(sourceDone),
      translationDone(translationDone),
      origin(origin),
      synthetic(synthetic),
      speaker(speaker ? cleanSpeaker(*speaker) : std::nullopt) {}

// The first trim keeps leading blanks from using up the limit. The second is needed because the
// cut can end on a blank: 63 letters, a space and more text are cut to 64 characters, then trimmed
// to 63.
std::optional<std::string> CaptionRow::cleanSpeaker(std::string_view speaker) {
    std::string text =
        UnicodeText::trimmed(UnicodeText::prefix(UnicodeText::trimmed(speaker), maxSpeakerLength));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<CaptionRow> CaptionRow::fromJSON(const nlohmann::json& value) {
    using namespace JSONConvert;
    if (!value.is_object()) return std::nullopt;

    std::string id;
    const auto* idValue = member(value, "id");
    // An empty string fails here and is not numeric either, so the row is refused. A number is
    // kept as text.
    if (idValue && idValue->is_string() && !idValue->get_ref<const std::string&>().empty()) {
        id = idValue->get<std::string>();
    } else if (idValue && isNumeric(*idValue)) {
        id = numberText(*idValue);
    } else {
        return std::nullopt;
    }

    auto text = [&](std::string_view key) {
        const auto* v = member(value, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto flag = [&](std::string_view key) {
        // An unreadable flag counts as false, so the text is taken as unfinished.
        return flexibleBool(member(value, key)).value_or(false);
    };
    std::optional<std::string> speaker;
    if (const auto* v = member(value, "speaker"); v && v->is_string())
        speaker = v->get<std::string>();

    return CaptionRow(std::move(id), text("source"), text("translation"), flag("sourceDone"),
                      flag("translationDone"), wordFromJSON<CaptionOrigin>(member(value, "origin")),
                      flag("synthetic"), std::move(speaker));
}

}  // namespace ovra
