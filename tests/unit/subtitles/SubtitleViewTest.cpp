#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fakes/FakeTextMeasurer.h"
#include "helper/subtitles/SubtitleView.h"

using namespace ovra;
namespace Hit = SubtitleView::Hit;

namespace {

constexpr Size window{700, 200};

struct ViewRig {
    FakeTextMeasurer fake;
    SubtitleTextMeasurer text{fake};
    SubtitleViewModel model;
    std::vector<IslandAction> actions;

    ViewRig() {
        model.onAction = [this](const IslandAction& a) { actions.push_back(a); };
        model.armed = true;
    }
    void caption(std::optional<MeetingMicrophone> mic = {}) {
        std::optional<CaptionKind> kind;
        if (mic) kind = CaptionKind::meeting;
        model.apply(CaptionSnapshot(
            "s", IslandStatus::recording, 0, IslandDisplay::bilingual, false,
            {CaptionRow("1", "hello", "你好", true, true, {}, false, {})}, kind, mic));
        model.setVisibleContent(SubtitleVisibleContent::text);
        model.setContentShowing(true);
    }
    DisplayList build() { return SubtitleView::build(model, window, text); }
    std::vector<std::string> regions() {
        std::vector<std::string> ids;
        for (const auto& r : build().hitRegions) ids.push_back(r.id);
        return ids;
    }
    // The opacity group that holds a control's capsule, 1 when none.
    double opacityOf(std::string_view id) {
        const DisplayList list = build();
        const HitRegion* region = nullptr;
        for (const auto& r : list.hitRegions)
            if (r.id == id) region = &r;
        if (region == nullptr) return -1;
        double opacity = 1;
        for (const auto& item : list.items) {
            if (auto* o = std::get_if<PushOpacityItem>(&item)) opacity = o->opacity;
            if (std::holds_alternative<PopOpacityItem>(item)) opacity = 1;
            if (auto* r = std::get_if<RoundedRectItem>(&item); r && r->rect == region->rect)
                return opacity;
        }
        return -1;
    }
};

}  // namespace

TEST(SubtitleView, HoverBarItemsFollowTheModel) {
    ViewRig rig;
    rig.caption();
    EXPECT_TRUE(rig.regions().empty());  // no bar yet
    rig.model.setBarVisible(true);
    const std::vector<std::string> plain{"dragHandle",
                                         "display.source",
                                         "display.translation",
                                         "display.bilingual",
                                         "fontDown",
                                         "fontUp",
                                         "backdrop",
                                         "alignment",
                                         "lock",
                                         "close"};
    EXPECT_EQ(rig.regions(), plain);

    // The font buttons at their limits are dimmed and do nothing.
    SubtitleConfig small;
    small.fontScale = 0.8;
    rig.model.apply(small, std::nullopt);
    EXPECT_EQ(rig.opacityOf(Hit::fontDown), 0.35);
    EXPECT_EQ(rig.opacityOf(Hit::fontUp), 1);
    EXPECT_FALSE(SubtitleView::press(rig.model, Hit::fontDown));
    EXPECT_TRUE(SubtitleView::press(rig.model, Hit::fontUp));
    SubtitleConfig large;
    large.fontScale = 1.6;
    rig.model.apply(large, std::nullopt);
    EXPECT_EQ(rig.opacityOf(Hit::fontUp), 0.35);
    EXPECT_FALSE(SubtitleView::press(rig.model, Hit::fontUp));

    // A meeting microphone adds its button; a raised hand is dimmed and sends nothing.
    rig.caption(MeetingMicrophone::requested);
    EXPECT_EQ(rig.regions().size(), 11u);
    EXPECT_EQ(rig.opacityOf(Hit::microphone), 0.35);
    const size_t sent = rig.actions.size();
    EXPECT_FALSE(SubtitleView::press(rig.model, Hit::microphone));
    EXPECT_EQ(rig.actions.size(), sent);
    rig.caption(MeetingMicrophone::on);
    EXPECT_TRUE(SubtitleView::press(rig.model, Hit::microphone));
    EXPECT_EQ(rig.actions.back(), IslandAction::pause());

    // Locked: no bar whatever barVisible says.
    rig.model.lock();
    rig.model.setBarVisible(true);
    EXPECT_TRUE(rig.regions().empty());
}

TEST(SubtitleView, TextBlockIsOutlinedAlignedAndFades) {
    ViewRig rig;
    rig.caption();
    DisplayList list = rig.build();
    // Each line: one text with its outline at 0.88 and a soft shadow below.
    const auto texts = list.all<TextItem>();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "hello");
    EXPECT_EQ(texts[0].color, (Color{0.86, 0.86, 0.86, 1}));
    EXPECT_EQ(texts[1].text, "你好");
    EXPECT_EQ(texts[1].color, Color::white());
    const SubtitleMetrics metrics(1.0, 2);
    EXPECT_EQ(texts[0].outline, (Stroke{Color::black(0.88), metrics.secondaryStrokeWidth(), true}));
    EXPECT_EQ(texts[1].outline, (Stroke{Color::black(0.88), metrics.primaryStrokeWidth(), true}));
    for (const auto& t : texts) EXPECT_EQ(t.shadow, (Shadow{Color::black(0.6), 4, {0, 1}}));
    EXPECT_TRUE(list.all<PushOpacityItem>().empty());  // fully shown: no group
    EXPECT_TRUE(list.all<RoundedRectItem>().empty());  // no plate without the backdrop
    EXPECT_TRUE(list.hitRegions.empty());              // the text never takes a click

    // With the backdrop, the plate hugs the text: right alignment puts its right edge at the
    // right of the text column, whose width is the model's text width plus the plate padding.
    SubtitleConfig right;
    right.alignment = SubtitleAlignment::right;
    right.backdrop = true;
    rig.model.apply(right, std::nullopt);
    list = rig.build();
    const auto plates = list.all<RoundedRectItem>();
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].fill, Color::black(0.45));
    EXPECT_DOUBLE_EQ(plates[0].rect.maxX(), window.width / 2 + (rig.model.textWidth() + 36) / 2);
    EXPECT_DOUBLE_EQ(plates[0].rect.maxY(), window.height - 8);
    const TextItem primary = list.all<TextItem>().back();
    EXPECT_EQ(primary.text, "你好");
    EXPECT_DOUBLE_EQ(primary.origin.x + primary.layout.width, plates[0].rect.maxX() - 18);

    // Faded text draws nothing, but the bar can still show.
    rig.model.setContentShowing(false);
    rig.model.setBarVisible(true);
    list = rig.build();
    for (const auto& t : list.all<TextItem>()) EXPECT_NE(t.text, "你好");
    EXPECT_FALSE(list.hitRegions.empty());
}
