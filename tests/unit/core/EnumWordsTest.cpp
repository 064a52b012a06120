/*
 * Runs the same two checks over a list of enums that are written as words. One goes from value to
 * word and back, directly and through JSON, and compares the full word list with a fixed string.
 * The other feeds near misses and wrong JSON types and expects no value. To cover another enum,
 * give it a Words specialization and add it to the type list.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "core/CaptionEnums.h"
#include "core/CaptionSurface.h"
#include "core/CaptureSource.h"
#include "core/EnumWords.h"
#include "core/MeetingMicrophone.h"
#include "core/OutputRoutePolicy.h"
#include "core/SubtitleAlignment.h"
#include "core/SubtitleWidth.h"
#include "core/UILocale.h"

namespace ovra {
namespace {

using nlohmann::json;

// The primary template declares `expected` without defining it, so an enum added to the type list
// without its own words fails at link time.
template <class E>
struct Words {
    static const char* expected;
};
template <>
const char* Words<IslandDisplay>::expected = "source translation bilingual";
template <>
const char* Words<IslandStatus>::expected =
    "idle connecting recording paused processing finished error";
template <>
const char* Words<CaptionOrigin>::expected = "system microphone";
template <>
const char* Words<CaptionKind>::expected = "solo conversation meeting";
template <>
const char* Words<MeetingMicrophone>::expected = "on off locked requested";
template <>
const char* Words<CaptionSurface>::expected = "island subtitles both";
template <>
const char* Words<SubtitleAlignment>::expected = "left center right";
template <>
const char* Words<SubtitleWidth>::expected = "narrow standard wide";
template <>
const char* Words<UILocale>::expected = "zh-Hans zh-Hant en ja ko";
template <>
const char* Words<OutputListeningKind>::expected = "headphones speakers unknown";
template <>
const char* Words<CaptureSource>::expected = "mic system dual";

// Holds no state; it exists to carry the enum type into each typed test.
template <class E>
class EnumWordsTest : public ::testing::Test {};

using Enumerations = ::testing::Types<IslandDisplay, IslandStatus, CaptionOrigin, CaptionKind,
                                      MeetingMicrophone, CaptionSurface, SubtitleAlignment,
                                      SubtitleWidth, UILocale, OutputListeningKind, CaptureSource>;
TYPED_TEST_SUITE(EnumWordsTest, Enumerations);

TYPED_TEST(EnumWordsTest, WordsInDeclarationOrderAndBack) {
    using E = TypeParam;
    std::string joined;
    // Joining the words in allCases order lets one comparison catch a renamed, missing, extra or
    // reordered case, for example "left center right".
    for (const E value : allCases<E>()) {
        const std::string word(rawValue(value));
        joined += (joined.empty() ? "" : " ") + word;
        EXPECT_EQ(fromRawValue<E>(word), value) << word;
        const json text = word;
        EXPECT_EQ(wordFromJSON<E>(&text), value) << word;
    }
    EXPECT_EQ(joined, Words<E>::expected);
}

TYPED_TEST(EnumWordsTest, AnythingButAnExactWordIsAbsent) {
    using E = TypeParam;
    for (const E value : allCases<E>()) {
        std::string word(rawValue(value));
        EXPECT_EQ(fromRawValue<E>(word + " "), std::nullopt) << word;
        // Dropping the first letter, as in "mic" to "ic", shows that a partial word is not
        // matched.
        EXPECT_EQ(fromRawValue<E>(word.substr(1)), std::nullopt) << word;
        // This only makes a wrong word because the expected words all start with a lowercase
        // letter. The cast is needed since toupper is undefined for negative char values.
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        EXPECT_EQ(fromRawValue<E>(word), std::nullopt) << word;
    }
    EXPECT_EQ(fromRawValue<E>(""), std::nullopt);
    // The array contains a valid word, so it also proves that a single-element array is not
    // unwrapped.
    for (const json& other : {json(nullptr), json(0), json(true),
                              json::array({rawValue(allCases<E>()[0])}), json::object()}) {
        EXPECT_EQ(wordFromJSON<E>(&other), std::nullopt) << other.dump();
    }
    // A null pointer stands for a missing value and must give no result, not a crash.
    EXPECT_EQ(wordFromJSON<E>(nullptr), std::nullopt);
}

}  // namespace
}  // namespace ovra
