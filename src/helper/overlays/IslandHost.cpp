#include "helper/overlays/IslandHost.h"

#include <utility>

namespace ovra {

IslandHost::IslandHost(Scheduler& mainQueue, SurfacesFactory makeSurfaces)
    : main_(mainQueue), makeSurfaces_(std::move(makeSurfaces)) {}

void IslandHost::update(const CaptionSnapshot& snapshot) {
    bool alreadyScheduled;
    {
        std::lock_guard guard(lock_);
        pending_ = snapshot;  // an older pending snapshot is dropped unseen
        alreadyScheduled = flushScheduled_;
        flushScheduled_ = true;
    }
    if (alreadyScheduled) return;
    main_.async([self = shared_from_this()] { self->flush(); });
}

void IslandHost::flush() {
    std::optional<CaptionSnapshot> snapshot;
    {
        std::lock_guard guard(lock_);
        snapshot.swap(pending_);
        flushScheduled_ = false;
    }
    if (!snapshot) return;
    if (auto* s = ensureSurfaces()) s->update(*snapshot);
}

void IslandHost::configure(const IslandConfig& config) {
    main_.async([self = shared_from_this(), config] {
        if (auto* s = self->ensureSurfaces()) s->apply(config);
    });
}

IslandHost::Surfaces* IslandHost::ensureSurfaces() {
    main_.assertCurrent();
    if (!surfaces_ && makeSurfaces_) {
        // Asked once: a process without overlays does not try again on every request.
        surfaces_ = std::exchange(makeSurfaces_, nullptr)();
        if (surfaces_) {
            surfaces_->onAction = [weak = weak_from_this()](const IslandAction& action) {
                auto self = weak.lock();
                if (self && self->onAction) self->onAction(action);
            };
        }
    }
    return surfaces_.get();
}

}  // namespace ovra
