/*
 * Answers text measurements from the PangoLayouts cache and builds the backend that pairs this
 * measurer with the cairo renderer.
 */
#include "platform/text/PangoLayouts.h"
#include "platform/text/TextBackend.h"

namespace ovra {

namespace {

class PangoTextMeasurer final : public TextMeasurer {
public:
    explicit PangoTextMeasurer(std::shared_ptr<PangoLayouts> layouts)
        : layouts_(std::move(layouts)) {}
    TextMetrics measure(std::string_view text, const TextLayout& layout) override {
        // The metrics are copied out, so the caller's result outlives a later eviction of the
        // entry.
        return layouts_->get(text, layout).metrics;
    }
    double singleLineWidth(std::string_view text, const Font& font) override {
        return layouts_->singleLineWidth(text, font);
    }

private:
    std::shared_ptr<PangoLayouts> layouts_;
};

}  // namespace

std::unique_ptr<TextMeasurer> makePangoTextMeasurer(std::shared_ptr<PangoLayouts> layouts) {
    return std::make_unique<PangoTextMeasurer>(std::move(layouts));
}

// Creates its own cache, shared with no renderer.
std::unique_ptr<TextMeasurer> makePangoTextMeasurer() {
    return makePangoTextMeasurer(std::make_shared<PangoLayouts>());
}

TextBackend makeTextBackend() {
    auto layouts = std::make_shared<PangoLayouts>();
    // Both get the same layouts object, which lives until the last of them is gone. Measuring and
    // drawing thus share one context and its font options, and a lookup by one can evict entries
    // the other used.
    return {makePangoTextMeasurer(layouts), makeCairoRenderer(layouts)};
}

}  // namespace ovra
