#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/CaptionSnapshot.h"
#include "core/IslandConfig.h"
#include "helper/overlays/IslandHost.h"
#include "platform/DisplayServices.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// The overlays on a display that may not answer yet, or may go away and come back. The display is
// opened without waiting for it; until it answers, the newest snapshot and every configuration
// (laid over each other) are kept, and the overlays are built and given them once it does. When
// the display goes away the overlays are dropped and it is opened again, so they come back with
// the display. Main thread only.
class DisplayOverlays final : public IslandHost::Surfaces {
public:
    using MakeSurfaces = std::function<std::unique_ptr<IslandHost::Surfaces>(DisplayServices&)>;
    // Time between tries while the display refuses the connection.
    static constexpr auto retryDelay = std::chrono::seconds(2);

    DisplayOverlays(Scheduler& main, DisplayOpener open, MakeSurfaces makeSurfaces);
    ~DisplayOverlays() override;
    DisplayOverlays(const DisplayOverlays&) = delete;
    DisplayOverlays& operator=(const DisplayOverlays&) = delete;

    void update(const CaptionSnapshot& snapshot) override;
    void apply(const IslandConfig& config) override;

    // Whether overlays are up on an open display.
    bool shown() const { return surfaces_ != nullptr; }

    // `later` laid over `earlier`: what the overlays would hold after both, so that one
    // configuration brings new overlays to where the application has taken them.
    static IslandConfig accumulate(const std::optional<IslandConfig>& earlier,
                                   const IslandConfig& later);

private:
    void open();
    void opened(DisplayOpening opening);
    void lost();

    Scheduler& main_;
    DisplayOpener open_;
    MakeSurfaces makeSurfaces_;
    std::optional<CaptionSnapshot> snapshot_;
    std::optional<IslandConfig> config_;
    // Declared before the overlays, which use it, so that it goes after them.
    std::unique_ptr<DisplayServices> display_;
    std::unique_ptr<IslandHost::Surfaces> surfaces_;
    bool opening_ = false;
    bool gaveUp_ = false;
    bool reportedOff_ = false;
    WorkItemRef retry_;
    // The opener's answer and the timers reach this object through it, weakly.
    AliveToken alive_;
};

}  // namespace ovra
