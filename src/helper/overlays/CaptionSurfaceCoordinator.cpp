/*
 * Routes captions and settings to the island and the subtitle bar, and their user actions back out
 * through onAction. The island exists from the start; the bar is built when a configuration first
 * arms or previews it, and is then brought up to date from the stored snapshot, settings and
 * locale. A mode picked on one overlay is applied to the other directly, without waiting for a new
 * configuration. After the user closes the bar, surfaceGuard_ keeps late configurations from
 * bringing it straight back.
 */
#include "helper/overlays/CaptionSurfaceCoordinator.h"

#include <cmath>

namespace ovra {

CaptionSurfaceCoordinator::CaptionSurfaceCoordinator(DisplayServices& display, Scheduler& main,
                                                     SubtitleSurfaceFactory makeSubtitles,
                                                     std::unique_ptr<IslandController> island)
    : main_(main),
      island_(island ? std::move(island) : std::make_unique<IslandController>(display, main)),
      opened_(std::make_unique<IslandOpenedView>(island_->model(), display.text(), main)),
      makeSubtitles_(std::move(makeSubtitles)) {
    auto& view = island_->view();
    opened_->onNeedsDisplay = [&view] { view.setNeedsDisplay(); };
    view.opened = IslandOpenedContent{
        .draw = [this](DisplayList& list, const Rect& area) { opened_->draw(list, area); },
        .press = [this](std::string_view region) { return opened_->press(region); },
        .release =
            [this](std::optional<std::string_view> region) { return opened_->release(region); }};
    // The weak token lets a call that arrives after the coordinator is gone do nothing.
    island_->model().onAction = [this, alive = alive_.watch()](const IslandAction& action) {
        if (!alive) return;
        // A mode picked on the island also shows on the bar.
        if (auto* pick = std::get_if<IslandAction::SetDisplay>(&action.value); pick && subtitles_)
            subtitles_->applyLocalDisplay(pick->display);
        send(action);
    };
}

CaptionSurfaceCoordinator::~CaptionSurfaceCoordinator() {
    // Members are destroyed in reverse order, so opened_ goes before island_. Without this the
    // island's view would keep callbacks into a destroyed object.
    island_->view().opened = IslandOpenedContent{};
    island_->model().onAction = nullptr;
    if (subtitles_) subtitles_->onAction = nullptr;
}

void CaptionSurfaceCoordinator::send(const IslandAction& action) {
    if (onAction) onAction(action);
}

void CaptionSurfaceCoordinator::update(const CaptionSnapshot& snapshot) {
    main_.assertCurrent();
    lastSnapshot_ = snapshot;
    island_->model().apply(snapshot);
    if (!subtitles_) return;
    // The target width is read before the snapshot is applied, to see whether the new text changes
    // it. Only a shown bar whose width moves by more than half a point is laid out again; the
    // content is refreshed either way.
    const double before = subtitles_->barTargetWidth();
    subtitles_->applySnapshot(snapshot);
    if (subtitles_->isShown() && std::abs(subtitles_->barTargetWidth() - before) > 0.5)
        subtitles_->relayout();
    subtitles_->refreshContent();
}

void CaptionSurfaceCoordinator::apply(const IslandConfig& config) {
    main_.assertCurrent();
    visible_ = config.visible;
    if (config.surface && *config.surface != surface_ &&
        !surfaceGuard_.isStale(*config.surface, main_.now())) {
        surface_ = *config.surface;
        // Once a different surface has been accepted, the ones recorded earlier no longer need
        // holding off.
        surfaceGuard_.stale.clear();
    }
    // Merged before the bar is fetched below, so a bar built by this very call already starts with
    // these settings.
    if (config.subtitles) lastSubtitleConfig_ = merge(lastSubtitleConfig_, *config.subtitles);
    if (config.locale && *config.locale != locale_) {
        locale_ = *config.locale;
        if (subtitles_) subtitles_->setLocale(locale_);
    }

    IslandConfig forIsland = config;
    // The island gets its own view of visibility: the overlays may be on while only the bar is in
    // use. The surface and subtitle parts are removed because they are dealt with here.
    forIsland.visible = visible_ && showsIsland(surface_);
    forIsland.surface.reset();
    forIsland.subtitles.reset();
    lastIslandConfig_ = forIsland;
    applyToIsland(forIsland);

    const bool armed = visible_ && showsSubtitles(surface_);
    // A preview does not need the overlays to be visible, only a surface that includes the bar.
    const bool preview = config.subtitles && config.subtitles->preview && showsSubtitles(surface_);
    // A bar is not built just to be hidden, but an existing one must still hear that it is
    // disarmed.
    if (!armed && !preview && !subtitles_) return;
    SubtitleConfig barConfig = lastSubtitleConfig_.value_or(SubtitleConfig{});
    // The stored settings never carry a preview, so it is set on this copy and lasts for this
    // call's configuration.
    barConfig.preview = preview;
    if (auto* bar = ensureSubtitles()) bar->apply(armed, barConfig, config.display);
}

void CaptionSurfaceCoordinator::applyToIsland(const IslandConfig& config) {
    island_->model().apply(config);
    if (config.visible)
        island_->show();
    else
        island_->hide();
    island_->updateInteractivity(std::nullopt);
}

// Fields missing from the incoming settings keep their stored value: with a stored font scale of
// 1.2, settings that carry only a width leave it at 1.2.
SubtitleConfig CaptionSurfaceCoordinator::merge(const std::optional<SubtitleConfig>& stored,
                                                const SubtitleConfig& incoming) {
    SubtitleConfig out = stored.value_or(SubtitleConfig{});
    auto take = [](auto& field, const auto& value) {
        if (value) field = value;
    };
    take(out.backdrop, incoming.backdrop);
    take(out.locked, incoming.locked);
    take(out.fontScale, incoming.fontScale);
    take(out.alignment, incoming.alignment);
    take(out.maxLines, incoming.maxLines);
    take(out.width, incoming.width);
    take(out.backdropOpacity, incoming.backdropOpacity);
    take(out.preferredDisplayId, incoming.preferredDisplayId);
    take(out.placement, incoming.placement);
    out.preview = false;
    return out;
}

SubtitleSurface* CaptionSurfaceCoordinator::ensureSubtitles() {
    // Gives the existing bar, or null once there is no factory to ask.
    if (subtitles_ || !makeSubtitles_) return subtitles_.get();
    auto bar = makeSubtitles_();
    if (!bar) {
        // This process has no bar; the factory is not asked again.
        makeSubtitles_ = nullptr;
        return nullptr;
    }
    if (configureSubtitles) configureSubtitles(*bar);
    bar->onAction = [this, alive = alive_.watch()](const IslandAction& action) {
        if (alive) handleSubtitleAction(action);
    };
    subtitles_ = std::move(bar);
    subtitles_->setModelLocale(locale_);
    subtitles_->applySnapshot(lastSnapshot_);
    // The mode comes from the island's model, so one picked before the bar existed carries over.
    subtitles_->setModelDisplay(island_->model().display());
    if (lastSubtitleConfig_) {
        SubtitleConfig config = *lastSubtitleConfig_;
        config.preview = false;
        // Hands over the settings without arming; the caller decides that next.
        subtitles_->apply(false, config, std::nullopt);
    }
    return subtitles_.get();
}

void CaptionSurfaceCoordinator::handleSubtitleAction(const IslandAction& action) {
    if (auto* pick = std::get_if<IslandAction::SetDisplay>(&action.value)) {
        // Recorded as a local pick, so the island's own guard holds it against snapshots that
        // still carry the old mode.
        island_->model().applyLocalDisplay(pick->display);
    } else if (action == IslandAction::subtitlesClose()) {
        // The user's close switches to the island at once and, for a while, ignores
        // configurations that still name the old surface.
        surfaceGuard_.record(surface_, main_.now());
        // The old surface has to be recorded before this line replaces it. If both overlays were
        // in use, the island stays and the bar is disarmed.
        surface_ = CaptionSurface::island;
        reapplyVisibility();
    }
    send(action);
}

void CaptionSurfaceCoordinator::reapplyVisibility() {
    // Before any configuration has arrived, the fallback leaves every setting empty, so the
    // island's are untouched.
    IslandConfig config = lastIslandConfig_.value_or(IslandConfig(
        false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    config.visible = visible_ && showsIsland(surface_);
    config.surface.reset();
    applyToIsland(config);
    if (subtitles_)
        subtitles_->apply(visible_ && showsSubtitles(surface_), std::nullopt, std::nullopt);
}

}  // namespace ovra
