#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/CaptionEnums.h"
#include "core/CaptionSnapshot.h"
#include "core/IslandAction.h"
#include "core/SubtitleConfig.h"
#include "core/UILocale.h"

namespace ovra {

// What the caption surface coordinator needs of the subtitle bar's controller and its model.
// The controller implements it; the coordinator creates one through a factory only when the bar
// is first needed.
class SubtitleSurface {
public:
    virtual ~SubtitleSurface() = default;

    // Every user action of the bar; set by the coordinator.
    std::function<void(const IslandAction&)> onAction;

    // The controller.
    virtual void apply(bool armed, const std::optional<SubtitleConfig>& config,
                       std::optional<IslandDisplay> display) = 0;
    virtual void setLocale(UILocale locale) = 0;
    virtual void refreshContent() = 0;
    virtual void relayout() = 0;
    virtual bool isShown() const = 0;

    // The model.
    virtual void applySnapshot(const CaptionSnapshot& snapshot) = 0;
    virtual void applyLocalDisplay(IslandDisplay display) = 0;
    virtual double barTargetWidth() const = 0;
    // Primes a new model before it is first configured.
    virtual void setModelLocale(UILocale locale) = 0;
    virtual void setModelDisplay(IslandDisplay display) = 0;
};

// Builds the bar's controller on the main thread; may give none (no bar in this process).
using SubtitleSurfaceFactory = std::function<std::unique_ptr<SubtitleSurface>()>;

}  // namespace ovra
