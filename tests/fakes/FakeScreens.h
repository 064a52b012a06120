/*
 * Keeps a screen arrangement that a test can replace and a set of observers keyed by number.
 * Storing an arrangement and announcing it are separate steps, so a test can change the screens
 * silently or with a notification. Handlers receive no arguments and read the new arrangement back
 * through the queries.
 */
#pragma once

#include <map>
#include <vector>

#include "platform/Screens.h"

namespace ovra {

// Screens set by the test; changed() notifies the observers as the display would.
class FakeScreens final : public Screens {
public:
    FakeScreens() = default;
    explicit FakeScreens(std::vector<MonitorPixels> monitors, double scale = 1) {
        set(std::move(monitors), scale);
    }

    void set(std::vector<MonitorPixels> monitors, double scale = 1,
             std::optional<PixelRect> workArea = std::nullopt) {
        screens_ = ScreenSpace::arrange(monitors, scale, workArea);
    }
    // Sets and notifies.
    void change(std::vector<MonitorPixels> monitors, double scale = 1,
                std::optional<PixelRect> workArea = std::nullopt) {
        set(std::move(monitors), scale, workArea);
        changed();
    }
    void changed() {
        // Iterating over a copy lets a handler add or drop subscriptions. The lookup skips an
        // observer removed by an earlier handler, and one added meanwhile waits for the next
        // notification.
        auto observers = observers_;
        for (auto& [id, handler] : observers)
            if (observers_.count(id)) handler();
    }
    size_t observerCount() const { return observers_.size(); }

    std::vector<ScreenInfo> screens() const override { return screens_; }
    ScreenSpace space() const override { return ScreenSpace::of(screens_); }
    Subscription observeChanges(std::function<void()> onChange) override {
        const int id = next_++;
        observers_[id] = std::move(onChange);
        // The cancel function captures this, so the fake must still exist when it runs.
        return Subscription([this, id] { observers_.erase(id); });
    }

    // Two 1920x1080 monitors side by side, the left one primary.
    static std::vector<MonitorPixels> sideBySide() {
        return {{"DP-1", {0, 0, 1920, 1080}, true}, {"DP-2", {1920, 0, 1920, 1080}, false}};
    }

private:
    std::vector<ScreenInfo> screens_;
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
};

}  // namespace ovra
