#include "platform/text/PangoLayouts.h"
#include "platform/text/TextBackend.h"

namespace ovra {

namespace {

class PangoTextMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view text, const TextLayout& layout) override {
        return layouts_.get(text, layout).metrics;
    }
    double singleLineWidth(std::string_view text, const Font& font) override {
        return layouts_.singleLineWidth(text, font);
    }

private:
    PangoLayouts layouts_;
};

}  // namespace

std::unique_ptr<TextMeasurer> makePangoTextMeasurer() {
    return std::make_unique<PangoTextMeasurer>();
}

}  // namespace ovra
