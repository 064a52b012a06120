/*
 * Keeps the caption overlays working over a display that may be slow, missing or lost. Each
 * request is stored first; if there are no overlays yet, it starts an attempt to open the display,
 * which answers later through opened. That builds the overlays and replays the stored
 * configuration and snapshot, or sets a retry. A lost display tears everything down and starts
 * again from the same stored state, so callers need not repeat their requests.
 */
#include "helper/overlays/DisplayOverlays.h"

#include <utility>

#include "helper/overlays/CaptionSurfaceCoordinator.h"
#include "runtime/Log.h"

namespace ovra {

DisplayOverlays::DisplayOverlays(Scheduler& main, DisplayOpener open, MakeSurfaces makeSurfaces)
    : main_(main), open_(std::move(open)), makeSurfaces_(std::move(makeSurfaces)) {}

DisplayOverlays::~DisplayOverlays() {
    if (retry_) retry_->cancel();
    // The overlays were built on the display, so they go while it still exists.
    surfaces_.reset();
}

IslandConfig DisplayOverlays::accumulate(const std::optional<IslandConfig>& earlier,
                                         const IslandConfig& later) {
    if (!earlier) return later;
    IslandConfig out = *earlier;
    auto take = [](auto& field, const auto& value) {
        if (value) field = value;
    };
    // Visibility is always present in a configuration, so the later one decides; the other fields
    // change only when they are given.
    out.visible = later.visible;
    take(out.clickThrough, later.clickThrough);
    take(out.fontScale, later.fontScale);
    take(out.display, later.display);
    take(out.surface, later.surface);
    take(out.locale, later.locale);
    if (later.subtitles) {
        out.subtitles = CaptionSurfaceCoordinator::merge(out.subtitles, *later.subtitles);
        // merge clears the preview, so it is put back from the later configuration.
        out.subtitles->preview = later.subtitles->preview;
    } else if (out.subtitles) {
        // A preview lasts only as long as the configuration that asked for it.
        out.subtitles->preview = false;
    }
    return out;
}

void DisplayOverlays::update(const CaptionSnapshot& snapshot) {
    main_.assertCurrent();
    snapshot_ = snapshot;
    if (surfaces_)
        surfaces_->update(snapshot);
    else
        open();
}

void DisplayOverlays::apply(const IslandConfig& config) {
    main_.assertCurrent();
    config_ = accumulate(config_, config);
    // Live overlays get just the new configuration; the accumulated one is for overlays built
    // later.
    if (surfaces_)
        surfaces_->apply(config);
    else
        open();
}

void DisplayOverlays::open() {
    // One attempt at a time: calls during an opening or while a retry is pending add nothing,
    // since the stored state is replayed anyway. Giving up is final.
    if (opening_ || gaveUp_ || (retry_ && !retry_->isCancelled())) return;
    opening_ = true;
    open_([this, alive = alive_.watch()](DisplayOpening opening) {
        if (alive) opened(std::move(opening));
    });
}

void DisplayOverlays::opened(DisplayOpening opening) {
    main_.assertCurrent();
    opening_ = false;
    if (!opening.services) {
        // Warned once per outage, so that repeated retries do not fill the log.
        if (!reportedOff_) {
            reportedOff_ = true;
            Log::warn("caption overlays off: " + opening.whyNot);
        }
        if (!opening.worthRetrying) {
            gaveUp_ = true;
            return;
        }
        retry_ = main_.asyncAfter(retryDelay, [this, alive = alive_.watch()] {
            if (!alive) return;
            // Must be cleared first, or open would take this finished timer for a pending retry
            // and return.
            retry_.reset();
            open();
        });
        return;
    }
    if (reportedOff_) Log::info("caption overlays on: the display answers");
    reportedOff_ = false;
    display_ = std::move(opening.services);
    // Later, not from inside the display's own notice: dropping the overlays drops the display.
    display_->onLost = [this, alive = alive_.watch()] {
        main_.async([this, alive] {
            if (alive) lost();
        });
    };
    surfaces_ = makeSurfaces_(*display_);
    if (!surfaces_) {
        gaveUp_ = true;
        return;
    }
    // Connected before the replay below, so an action sent during it is passed on.
    surfaces_->onAction = [this, alive = alive_.watch()](const IslandAction& action) {
        if (alive && onAction) onAction(action);
    };
    // The configuration goes first, so the snapshot meets overlays that already have their
    // surface, mode and locale.
    if (config_) surfaces_->apply(*config_);
    if (snapshot_) surfaces_->update(*snapshot_);
}

void DisplayOverlays::lost() {
    main_.assertCurrent();
    // The display logged why; the overlays come back when it answers again.
    reportedOff_ = true;
    // The overlays hold a reference to the display, so they are dropped before it. With surfaces_
    // empty, requests that come in meanwhile are stored for the replay.
    surfaces_.reset();
    display_.reset();
    open();
}

}  // namespace ovra
