#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/CaptionSnapshot.h"
#include "core/IslandAction.h"
#include "core/IslandConfig.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// The one door into the overlays from other threads: hands snapshots and configurations to the
// main queue, keeping only the newest pending snapshot, and carries user actions back.
class IslandHost {
public:
    // What the host drives on the main thread; the overlays implement it.
    class Surfaces {
    public:
        virtual ~Surfaces() = default;
        virtual void update(const CaptionSnapshot& snapshot) = 0;
        virtual void apply(const IslandConfig& config) = 0;
        std::function<void(const IslandAction&)> onAction;
    };
    // Builds the overlays, on the main thread, the first time there is work for them; absent
    // when this process shows none. Called at most once.
    using SurfacesFactory = std::function<std::unique_ptr<Surfaces>()>;

    IslandHost(Scheduler& mainQueue, SurfacesFactory makeSurfaces);
    // Work already posted to the main queue does nothing from here on.
    ~IslandHost();
    IslandHost(const IslandHost&) = delete;
    IslandHost& operator=(const IslandHost&) = delete;

    // Set once before requests arrive; called on the main thread.
    std::function<void(const IslandAction&)> onAction;

    // Any thread; both return at once.
    void update(const CaptionSnapshot& snapshot);
    void configure(const IslandConfig& config);

private:
    Surfaces* ensureSurfaces();
    void flush();

    Scheduler& main_;
    SurfacesFactory makeSurfaces_;
    std::mutex lock_;
    std::optional<CaptionSnapshot> pending_;
    bool flushScheduled_ = false;
    std::unique_ptr<Surfaces> surfaces_;  // main thread only
    // Requests come from any thread, and so may the release.
    Lifetime lifetime_;
};

}  // namespace ovra
