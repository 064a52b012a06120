#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/CaptionSnapshot.h"
#include "core/CaptionSurface.h"
#include "core/EchoGuard.h"
#include "core/IslandAction.h"
#include "core/IslandConfig.h"
#include "core/SubtitleConfig.h"
#include "core/UILocale.h"
#include "helper/island/IslandController.h"
#include "helper/island/IslandOpenedView.h"
#include "helper/overlays/IslandHost.h"
#include "helper/subtitles/SubtitleSurface.h"
#include "platform/DisplayServices.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// The single entry of the caption overlays: decides which surfaces are in use (island, subtitle
// bar or both), keeps the last snapshot and the merged subtitle settings, shows or hides the
// island, arms the bar, and passes every user action of either overlay on. Main thread only.
class CaptionSurfaceCoordinator final : public IslandHost::Surfaces {
public:
    // `makeSubtitles` builds the bar's controller the first time the bar is needed; it may give
    // none, and then the island works alone. Without an island controller it builds its own.
    CaptionSurfaceCoordinator(DisplayServices& display, Scheduler& main,
                              SubtitleSurfaceFactory makeSubtitles,
                              std::unique_ptr<IslandController> island = nullptr);
    ~CaptionSurfaceCoordinator() override;
    CaptionSurfaceCoordinator(const CaptionSurfaceCoordinator&) = delete;
    CaptionSurfaceCoordinator& operator=(const CaptionSurfaceCoordinator&) = delete;

    void update(const CaptionSnapshot& snapshot) override;
    void apply(const IslandConfig& config) override;

    // Run once with a newly created bar controller, before anything else is done with it.
    std::function<void(SubtitleSurface&)> configureSubtitles;

    IslandController& island() { return *island_; }
    IslandOpenedView& openedView() { return *opened_; }
    SubtitleSurface* subtitles() { return subtitles_.get(); }
    CaptionSurface surface() const { return surface_; }
    bool visible() const { return visible_; }
    const std::optional<SubtitleConfig>& lastSubtitleConfig() const { return lastSubtitleConfig_; }
    const std::optional<IslandConfig>& lastIslandConfig() const { return lastIslandConfig_; }

    // Stored subtitle settings with the incoming ones laid over them; placement is replaced
    // whole and preview never survives.
    static SubtitleConfig merge(const std::optional<SubtitleConfig>& stored,
                                const SubtitleConfig& incoming);

private:
    SubtitleSurface* ensureSubtitles();
    void handleSubtitleAction(const IslandAction& action);
    void reapplyVisibility();
    void applyToIsland(const IslandConfig& config);
    void send(const IslandAction& action);

    Scheduler& main_;
    std::unique_ptr<IslandController> island_;
    std::unique_ptr<IslandOpenedView> opened_;  // drawn by the island's view while open
    SubtitleSurfaceFactory makeSubtitles_;
    std::unique_ptr<SubtitleSurface> subtitles_;
    CaptionSurface surface_ = CaptionSurface::island;
    bool visible_ = false;
    EchoGuard<CaptionSurface> surfaceGuard_;
    CaptionSnapshot lastSnapshot_ = CaptionSnapshot::empty();
    std::optional<SubtitleConfig> lastSubtitleConfig_;
    std::optional<IslandConfig> lastIslandConfig_;
    UILocale locale_ = UILocale::zhHans;
    // The overlays' callbacks hold the coordinator through this, weakly.
    AliveToken alive_;
};

}  // namespace ovra
