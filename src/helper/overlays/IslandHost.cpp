#include "helper/overlays/IslandHost.h"

#include <utility>

namespace ovra {

IslandHost::IslandHost(Scheduler& mainQueue, SurfacesFactory makeSurfaces)
    : main_(mainQueue), makeSurfaces_(std::move(makeSurfaces)) {}

IslandHost::~IslandHost() {
    lifetime_.end();
}

void IslandHost::update(const CaptionSnapshot& snapshot) {
    bool alreadyScheduled;
    {
        std::lock_guard guard(lock_);
        pending_ = snapshot;  // an older pending snapshot is dropped unseen
        alreadyScheduled = flushScheduled_;
        flushScheduled_ = true;
    }
    if (alreadyScheduled) return;
    main_.async([this, ref = lifetime_.ref()] { ref.run([this] { flush(); }); });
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
    main_.async([this, ref = lifetime_.ref(), config] {
        ref.run([&] {
            if (auto* s = ensureSurfaces()) s->apply(config);
        });
    });
}

IslandHost::Surfaces* IslandHost::ensureSurfaces() {
    main_.assertCurrent();
    if (!surfaces_ && makeSurfaces_) {
        // Asked once: a process without overlays does not try again on every request.
        surfaces_ = std::exchange(makeSurfaces_, nullptr)();
        if (surfaces_) {
            // The surfaces are ours: they call back only while this object lives.
            surfaces_->onAction = [this](const IslandAction& action) {
                if (onAction) onAction(action);
            };
        }
    }
    return surfaces_.get();
}

}  // namespace ovra
