#pragma once

#include <memory>
#include <vector>

#include "fakes/FakePanel.h"
#include "fakes/FakePointerMonitor.h"
#include "fakes/FakeScreens.h"
#include "fakes/FakeTextMeasurer.h"
#include "platform/DisplayServices.h"

namespace ovra {

// The display as fakes: two side-by-side 1920x1080 screens unless the test changes them, and
// every panel made kept for inspection (valid while the owner keeps the panel).
class FakeDisplay final : public DisplayServices {
public:
    FakeDisplay() : screens_(FakeScreens::sideBySide()) {}

    Screens& screens() override { return screens_; }
    PointerMonitor& pointer() override { return pointer_; }
    TextMeasurer& text() override { return text_; }
    std::unique_ptr<Panel> makePanel(const PanelOptions& options) override {
        auto panel = std::make_unique<FakePanel>(options);
        panels.push_back(panel.get());
        return panel;
    }
    bool isConnected() const override { return connected_; }

    // The display goes away as a closed connection would.
    void lose() {
        connected_ = false;
        if (onLost) onLost();
    }

    FakeScreens& fakeScreens() { return screens_; }
    FakePointerMonitor& fakePointer() { return pointer_; }
    FakeTextMeasurer& fakeText() { return text_; }
    std::vector<FakePanel*> panels;

private:
    FakeScreens screens_;
    FakePointerMonitor pointer_;
    FakeTextMeasurer text_;
    bool connected_ = true;
};

}  // namespace ovra
