#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionSnapshot.h"
#include "core/Geometry.h"
#include "core/IslandAction.h"
#include "core/IslandConfig.h"
#include "core/UILocale.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

enum class IslandOpenReason { click, hover, demo };

// The target screen as the island sees it: points, origin at the bottom left, y upwards.
struct IslandGeometry {
    Rect screenFrame;
    bool hasNotch = false;
    Size notchSize;  // (0, 0) without a camera housing
    bool operator==(const IslandGeometry&) const = default;
};

// The published properties, named so that subscribers can tell what changed.
enum class IslandProperty {
    snapshot,
    receivedAt,
    display,
    isOpen,
    fontScale,
    clickThrough,
    highlighted,
    geometry,
    confirmingStop,
    locale,
};

// Everything the island shows and decides, and its closed and opened sizes. Main thread only.
class IslandViewModel {
public:
    static constexpr Clock::duration displayGuard = std::chrono::milliseconds(1500);
    static constexpr Clock::duration stopConfirmation = std::chrono::seconds(3);

    IslandViewModel(Scheduler& main, IslandGeometry geometry);
    ~IslandViewModel();
    IslandViewModel(const IslandViewModel&) = delete;
    IslandViewModel& operator=(const IslandViewModel&) = delete;

    // Published state.
    const CaptionSnapshot& snapshot() const { return snapshot_; }
    Clock::time_point receivedAt() const { return receivedAt_; }
    IslandDisplay display() const { return display_; }
    bool isOpen() const { return isOpen_; }
    double fontScale() const { return fontScale_; }
    bool clickThrough() const { return clickThrough_; }
    const std::set<std::string>& highlighted() const { return highlighted_; }
    const IslandGeometry& geometry() const { return geometry_; }
    bool confirmingStop() const { return confirmingStop_; }
    UILocale locale() const { return locale_; }

    IslandOpenReason openReason() const { return openReason_; }
    Scheduler& scheduler() const { return main_; }

    // Called once for every published change, after the value is stored. The subscription lasts
    // as long as the returned token.
    using Observer = std::function<void(IslandProperty)>;
    using Subscription = std::shared_ptr<Observer>;
    [[nodiscard]] Subscription subscribe(Observer observer);

    std::function<void(const IslandAction&)> onAction;
    std::function<void()> onOpenChanged;

    void apply(const CaptionSnapshot& snapshot);
    void apply(const IslandConfig& config);
    void close();
    void open(IslandOpenReason reason);
    void applyLocalDisplay(IslandDisplay display);
    void tapStop();
    void toggleHighlight(const std::string& id);
    // The controller's relayout when screens change.
    void setGeometry(const IslandGeometry& geometry);

    Size closedSize() const;
    Size openedSize() const;
    // Where the island is on the screen, for pointer tests.
    Rect hitRect() const;

private:
    struct LocalDisplay {
        IslandDisplay display;
        IslandDisplay previous;
        Clock::time_point at;
    };

    void publish(IslandProperty property);
    bool guardActive() const;

    Scheduler& main_;
    CaptionSnapshot snapshot_ = CaptionSnapshot::empty();
    Clock::time_point receivedAt_;
    IslandDisplay display_ = IslandDisplay::bilingual;
    bool isOpen_ = false;
    double fontScale_ = 1.0;
    bool clickThrough_ = false;
    std::set<std::string> highlighted_;
    IslandGeometry geometry_;
    bool confirmingStop_ = false;
    UILocale locale_ = UILocale::zhHans;

    IslandOpenReason openReason_ = IslandOpenReason::click;
    std::optional<LocalDisplay> localDisplay_;
    WorkItemRef confirmStopItem_;
    std::vector<std::weak_ptr<Observer>> observers_;
    // Delayed work holds the model through this, weakly.
    AliveToken alive_;
};

}  // namespace ovra
