/*
 * Drives the opened island view through its model: JSON snapshots go in, a draw returns a display
 * list, and the tests read texts, hit regions, opacities and card rectangles from that list.
 * Clicks name a hit region by its id, and what they send is gathered in the rig's action list. The
 * model and the view share one manual scheduler, so animations move only when a test advances the
 * clock. A test of motion therefore applies a snapshot, advances by part of the animation, draws,
 * and then advances past its end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/CaptionPresentation.h"
#include "core/SubtitleContent.h"
#include "fakes/FakeTextMeasurer.h"
#include "fakes/ManualScheduler.h"
#include "helper/island/IslandOpenedView.h"
#include "helper/island/IslandTokens.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Ids follow the index, so two calls can overlap: rowsJSON(2) makes r0 and r1, rowsJSON(2, 1)
// makes r1 and r2. The shared id is what makes r1 the same row in both snapshots.
nlohmann::json rowsJSON(int n, int first = 0) {
    auto rows = nlohmann::json::array();
    for (int i = first; i < first + n; ++i)
        rows.push_back({{"id", "r" + std::to_string(i)},
                        {"source", "source text " + std::to_string(i)},
                        {"translation", "translation " + std::to_string(i)},
                        {"sourceDone", true},
                        {"translationDone", true}});
    return rows;
}

// Members are built in the order they are declared, and the model and view take references to the
// ones above them, so main and text have to stay first.
struct OpenedRig {
    ManualScheduler main;
    FakeTextMeasurer text;
    IslandViewModel model{main, IslandGeometry{Rect{{0, 0}, {1920, 1080}}, false, {}}};
    IslandOpenedView view{model, text, main};
    std::vector<IslandAction> actions;
    int redraws = 0;
    const Rect area{{23, 30}, {534, 300}};

    // The callbacks are in place before the model opens, so whatever opening triggers is recorded
    // too. They capture this, which means a rig must stay where it was built and not be copied or
    // moved.
    OpenedRig() {
        main.advance(10s);
        model.onAction = [this](const IslandAction& a) { actions.push_back(a); };
        view.onNeedsDisplay = [this] { ++redraws; };
        model.open(IslandOpenReason::click);
    }
    // Fields a test leaves out fall back to what the JSON reader gives them, so a snapshot may
    // hold nothing but a status.
    void snapshot(nlohmann::json j) { model.apply(CaptionSnapshot::fromJSON(j)); }
    // Drawing also brings the scroll offset up to date, which is why some tests call this and drop
    // the list.
    DisplayList draw() {
        DisplayList list;
        view.draw(list, area);
        return list;
    }
    // A failed ASSERT leaves only this helper: the release is skipped, but the calling test runs
    // on. Disabled controls accept the press as well, so they can be clicked here.
    void click(const std::string& region) {
        ASSERT_TRUE(view.press(region)) << region;
        view.release(std::string_view(region));
    }
    // The pointer leads into the given list, so keep that list in a variable while using it. Null
    // means the region was not drawn.
    const HitRegion* region(const DisplayList& list, const std::string& id) {
        for (const auto& r : list.hitRegions)
            if (r.id == id) return &r;
        return nullptr;
    }
    // The texts drawn, in order.
    static std::vector<std::string> texts(const DisplayList& list) {
        std::vector<std::string> out;
        for (const auto& t : list.all<TextItem>()) out.push_back(t.text);
        return out;
    }
};

// Compares whole strings, so a longer label that includes the wanted one does not count.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(IslandOpenedView, ControlsSendTheirActions) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}, {"ttsEnabled", true}});
    auto list = rig.draw();
    for (auto id : {"pause", "stop", "tts", "openMain", "display.source", "display.translation",
                    "display.bilingual"})
        EXPECT_NE(rig.region(list, id), nullptr) << id;
    rig.click("pause");
    rig.click("tts");
    rig.click("openMain");
    EXPECT_EQ(rig.actions,
              (std::vector<IslandAction>{IslandAction::pause(), IslandAction::toggleTts(),
                                         IslandAction::openMain()}));
}

TEST(IslandOpenedView, AReleaseOffThePressedControlDoesNothing) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}});
    rig.draw();
    ASSERT_TRUE(rig.view.press("pause"));
    // The release gets the region under the pointer, here none. It ends the press without an
    // action, and the next press is accepted as usual.
    EXPECT_FALSE(rig.view.release(std::nullopt));
    ASSERT_TRUE(rig.view.press("pause"));
    EXPECT_FALSE(rig.view.release(std::string_view("stop")));
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_FALSE(rig.view.press("island"));  // not one of this view's regions
}

TEST(IslandOpenedView, DisabledAndPressedControlsAreDimmed) {
    OpenedRig rig;
    rig.snapshot({{"status", "idle"}});
    // Draws afresh on each call, so the values reflect the current snapshot and press. They come
    // in drawing order: pause, stop, tts, openMain.
    auto opacities = [&] {
        std::vector<double> out;
        for (const auto& o : rig.draw().all<PushOpacityItem>()) out.push_back(o.opacity);
        return out;
    };
    // pause and stop disabled, tts and open-main enabled
    EXPECT_EQ(opacities(), (std::vector<double>{0.4, 0.4, 1.0, 1.0}));
    rig.click("pause");
    // A disabled stop must not even start the confirmation, or the next tap after recording begins
    // would end it at once.
    rig.click("stop");
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_FALSE(rig.model.confirmingStop());

    rig.snapshot({{"status", "recording"}});
    // Left pressed on purpose: the 0.7 in third place shows only while the button is held.
    rig.view.press("tts");
    EXPECT_EQ(opacities(), (std::vector<double>{1.0, 1.0, 0.7, 1.0}));
}

TEST(IslandOpenedView, TwoTapsOnStopSendOneStop) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}});
    // The first tap only arms the confirmation and changes the label; the second one sends the
    // action.
    rig.click("stop");
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_TRUE(contains(OpenedRig::texts(rig.draw()), "确认结束"));
    rig.click("stop");
    EXPECT_EQ(rig.actions, std::vector<IslandAction>{IslandAction::stop()});
    // The short label is back, so the confirmation is over. The longer one could not satisfy this
    // check, since whole strings are compared.
    EXPECT_TRUE(contains(OpenedRig::texts(rig.draw()), "结束"));
}

TEST(IslandOpenedView, PickerAppliesLocallyAndSendsOnce) {
    OpenedRig rig;
    rig.draw();
    // No snapshot has been applied, so bilingual is the model's starting mode.
    rig.click("display.bilingual");  // already selected
    EXPECT_TRUE(rig.actions.empty());
    rig.click("display.translation");
    EXPECT_EQ(rig.model.display(), IslandDisplay::translation);
    EXPECT_EQ(rig.actions,
              std::vector<IslandAction>{IslandAction::SetDisplay{IslandDisplay::translation}});
    // The first click already changed the model without waiting for a snapshot, so this one finds
    // the mode selected and sends nothing.
    rig.click("display.translation");
    EXPECT_EQ(rig.actions.size(), 1u);
    // The selected mode is drawn on the brand capsule in black.
    auto list = rig.draw();
    const auto label =
        CaptionPresentation::displayLabel(IslandDisplay::translation, UILocale::zhHans);
    for (const auto& t : list.all<TextItem>())
        if (t.text == label) {
            EXPECT_EQ(t.color, Color::black());
        }
}

// In a meeting the microphone button takes the place of pause. While locked it sends resume, and
// leaving takes a single click, unlike the stop button with its confirmation.
TEST(IslandOpenedView, MeetingMicrophoneButton) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}, {"kind", "meeting"}, {"microphone", "locked"}});
    auto list = rig.draw();
    EXPECT_EQ(rig.region(list, "pause"), nullptr);
    rig.click("microphone");
    rig.click("leaveMeeting");
    rig.click("returnToMeeting");
    EXPECT_EQ(rig.actions, (std::vector<IslandAction>{IslandAction::resume(), IslandAction::stop(),
                                                      IslandAction::openMain()}));
    rig.snapshot({{"status", "recording"}, {"kind", "meeting"}, {"microphone", "requested"}});
    // A request is already under way, so another click adds nothing and the count stays at three.
    rig.click("microphone");
    EXPECT_EQ(rig.actions.size(), 3u);
}

TEST(IslandOpenedView, EmptyListTextFollowsTheStatus) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}});
    EXPECT_TRUE(
        contains(OpenedRig::texts(rig.draw()), CaptionPresentation::listening(UILocale::zhHans)));
    rig.snapshot({{"status", "paused"}});
    EXPECT_TRUE(
        contains(OpenedRig::texts(rig.draw()), CaptionPresentation::emptyHint(UILocale::zhHans)));
}

TEST(IslandOpenedView, TheNewestCardEndsOnTheBottomEdge) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(5)}});
    auto list = rig.draw();
    // First shown: scrolled at once, the last card's bottom on the area's bottom (14 above it).
    const double bottom = rig.area.maxY() - 14;
    // Cards are drawn after the other rounded rectangles, so the last one in the list belongs to
    // the newest row.
    auto cards = list.all<RoundedRectItem>();
    ASSERT_FALSE(cards.empty());
    EXPECT_NEAR(cards.back().rect.maxY(), bottom, 1e-9);
    EXPECT_GT(rig.view.scrollOffset(), 0);
    EXPECT_EQ(rig.main.pendingDelayed(), 0u);  // nothing moves, no frame timer

    // A new row scrolls with a short ease-out and fades its card in from 6 points below.
    const double before = rig.view.scrollOffset();
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(6)}});
    // No time has passed since the snapshot, so this draw must still show the old offset; a jump
    // would fail the next check.
    rig.draw();
    EXPECT_NEAR(rig.view.scrollOffset(), before, 1e-9);
    rig.main.advance(100ms);
    auto middle = rig.draw();
    EXPECT_GT(rig.view.scrollOffset(), before);
    bool fading = false;
    // While recording with nothing pressed the controls draw at 1.0, so a value strictly between 0
    // and 1 has to come from the new card.
    for (const auto& o : middle.all<PushOpacityItem>()) fading |= o.opacity > 0 && o.opacity < 1;
    EXPECT_TRUE(fading);
    EXPECT_GT(rig.redraws, 0);  // frames were asked for

    rig.main.advance(200ms);
    auto done = rig.draw();
    EXPECT_NEAR(done.all<RoundedRectItem>().back().rect.maxY(), bottom, 1e-9);
    // The draw at 300 ms may leave a frame timer waiting. This lets it run, and the count reaches
    // zero only if it asks for no further frame.
    rig.main.advance(100ms);
    EXPECT_EQ(rig.main.pendingDelayed(), 0u);  // frames stop when everything settled
}

TEST(IslandOpenedView, StarsHighlightLocally) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"},
                  {"rows",
                   {{{"id", "a"}, {"source", "x"}, {"origin", "microphone"}},
                    {{"id", "b"}, {"source", "y"}, {"synthetic", true}}}}});
    auto list = rig.draw();
    auto labels = OpenedRig::texts(list);
    EXPECT_TRUE(contains(labels, label(CaptionOrigin::microphone, UILocale::zhHans)));
    EXPECT_TRUE(contains(labels, SubtitleContent::syntheticLabel(UILocale::zhHans)));
    ASSERT_NE(rig.region(list, "star.a"), nullptr);

    rig.click("star.a");
    EXPECT_TRUE(rig.model.highlighted().count("a"));
    EXPECT_TRUE(rig.actions.empty());
    // Waits until any transition of the highlight is over before looking at the outline.
    rig.main.advance(250ms);
    auto starred = rig.draw();
    auto cards = starred.all<RoundedRectItem>();
    bool outlined = false;
    for (const auto& c : cards) outlined |= c.stroke.has_value();
    EXPECT_TRUE(outlined);
    std::vector<std::string> symbols;
    for (const auto& s : starred.all<SymbolItem>()) symbols.push_back(s.name);
    EXPECT_TRUE(contains(symbols, "star.fill"));
    // Both symbols are present: the filled star on row a, and the plain one on row b, which was
    // not clicked.
    EXPECT_TRUE(contains(symbols, "star"));

    rig.click("star.a");
    rig.main.advance(250ms);
    for (const auto& c : rig.draw().all<RoundedRectItem>()) EXPECT_FALSE(c.stroke);
}

TEST(IslandOpenedView, RowsThatCameWhileClosedAreThereWithoutAnimation) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(5)}});
    rig.draw();
    rig.model.close();
    rig.draw();  // the island's view still draws the content while it fades out
    // The same step from five to six rows animates in an open island. Here r5 arrives while the
    // model is closed, so after reopening it must already be in place at full opacity.
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(6)}});
    rig.model.open(IslandOpenReason::click);
    auto list = rig.draw();
    for (const auto& o : list.all<PushOpacityItem>()) EXPECT_EQ(o.opacity, 1.0);
    EXPECT_NEAR(list.all<RoundedRectItem>().back().rect.maxY(), rig.area.maxY() - 14, 1e-9);
    EXPECT_EQ(rig.main.pendingDelayed(), 0u);
}

TEST(IslandOpenedView, ARemovedCardFadesOut) {
    OpenedRig rig;
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(2)}});
    rig.draw();
    rig.snapshot({{"status", "recording"}, {"rows", rowsJSON(2, 1)}});  // r0 leaves, r2 comes
    rig.main.advance(100ms);
    auto middle = rig.draw();
    EXPECT_TRUE(contains(OpenedRig::texts(middle), "source text 0"));
    // Only the cards have a corner radius of 12, which keeps other rounded rectangles out of the
    // count.
    auto cards = [](const DisplayList& list) {
        size_t n = 0;
        for (const auto& r : list.all<RoundedRectItem>()) n += r.radius == 12 ? 1 : 0;
        return n;
    };
    // Halfway through, the leaving r0 is still drawn beside r1 and r2; once its fade is over, two
    // cards remain.
    EXPECT_EQ(cards(middle), 3u);
    rig.main.advance(200ms);
    auto done = rig.draw();
    EXPECT_FALSE(contains(OpenedRig::texts(done), "source text 0"));
    EXPECT_EQ(cards(done), 2u);
}
