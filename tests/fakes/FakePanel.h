#pragma once

#include <vector>

#include "platform/Panel.h"

namespace ovra {

// Records what the controller asks of its panel; the test delivers pointer events with
// deliver(). Fades finish at once (the last fade is kept for inspection).
class FakePanel final : public Panel {
public:
    explicit FakePanel(PanelOptions options = {}) : options_(std::move(options)) {
        frame_ = options_.frame;
    }

    const PanelOptions& options() const { return options_; }
    int level() const { return options_.level; }

    void setFrame(const Rect& frame) override {
        frame_ = frame;
        ++frameSets;
    }
    Rect frame() const override { return frame_; }

    void setContent(DisplayList list, std::optional<Rect> damage) override {
        content = std::move(list);
        lastDamage = damage;
        ++contentSets;
    }

    void setAlpha(double alpha) override { alpha_ = alpha; }
    double alpha() const override { return alpha_; }
    void fadeTo(double alpha, std::chrono::milliseconds duration) override {
        fades.push_back({alpha_, alpha, duration});
        alpha_ = alpha;
    }

    void orderFront() override {
        visible_ = true;
        ++ordersFront;
    }
    void orderOut() override {
        visible_ = false;
        ++ordersOut;
    }
    bool isVisible() const override { return visible_; }

    void setInputRects(std::vector<Rect> rects) override { inputRects_ = std::move(rects); }
    const std::vector<Rect>& inputRects() const override { return inputRects_; }
    bool clickThrough() const { return inputRects_.empty(); }

    // Delivers an event the way the display would: only inside an input rectangle, and a
    // press or release only to a visible panel.
    bool deliver(const PanelEvent& event) {
        if (!visible_ || !onEvent) return false;
        if (event.kind != PanelEvent::Kind::leave) {
            bool inside = false;
            for (const auto& r : inputRects_) inside = inside || r.contains(event.location);
            if (!inside) return false;
        }
        onEvent(event);
        return true;
    }

    struct Fade {
        double from;
        double to;
        std::chrono::milliseconds duration;
    };

    DisplayList content;
    std::optional<Rect> lastDamage;
    int contentSets = 0;
    int frameSets = 0;
    int ordersFront = 0;
    int ordersOut = 0;
    std::vector<Fade> fades;

private:
    PanelOptions options_;
    Rect frame_;
    double alpha_ = 1;
    bool visible_ = false;
    std::vector<Rect> inputRects_;
};

}  // namespace ovra
