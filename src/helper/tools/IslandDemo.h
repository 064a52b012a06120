#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionSnapshot.h"
#include "core/IslandAction.h"
#include "helper/overlays/CaptionSurfaceCoordinator.h"
#include "helper/tools/IslandDemoOptions.h"
#include "platform/DisplayServices.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

class SubtitleController;

// Shows the caption overlays without the application: plays a short sample conversation into
// them as if snapshots arrived, answers the user's actions as the application would, and after
// the given time hides them and hands over a summary of what was on screen. Main thread only.
class IslandDemo {
public:
    using Options = IslandDemoOptions;

    struct Line {
        std::string_view source;
        std::string_view translation;
        CaptionOrigin origin;
        bool synthetic;
        std::optional<std::string_view> speaker;
    };
    static const std::array<Line, 7> script;

    static constexpr std::chrono::milliseconds stepInterval{350};
    // Steps played before anything is shown: the first three lines complete.
    static constexpr int initialSteps = 12;
    // The sample session has been running for 12:34 when the demonstration starts.
    static constexpr int64_t runningTimeAtStartMs = 754000;

    // Receives the summary once the overlays are hidden; the tool prints it and exits.
    using Finished = std::function<void(const nlohmann::json& summary)>;

    IslandDemo(Options options, DisplayServices& display, Scheduler& main, Finished finished);
    ~IslandDemo();
    IslandDemo(const IslandDemo&) = delete;
    IslandDemo& operator=(const IslandDemo&) = delete;

    // Shows the overlays and starts the script; the rest happens on the main queue.
    void run();

    const Options& options() const { return options_; }
    const CaptionSnapshot& snapshot() const { return snapshot_; }
    const std::vector<nlohmann::json>& actions() const { return actions_; }
    int64_t tick() const { return tick_; }
    CaptionSurfaceCoordinator& coordinator() { return *coordinator_; }
    // The bar's controller once the coordinator has made one.
    SubtitleController* subtitleController() { return subtitles_; }

private:
    void handle(const IslandAction& action);
    void handleMeeting(const IslandAction& action);
    void advance();
    void push();
    void finish();
    nlohmann::json summary();
    nlohmann::json subtitleSummary();
    void scheduleStep(int64_t n);
    int64_t millisSince(Clock::time_point start) const;

    Options options_;
    DisplayServices& display_;
    Scheduler& main_;
    Finished finished_;
    SubtitleController* subtitles_ = nullptr;  // owned by the coordinator
    std::unique_ptr<CaptionSurfaceCoordinator> coordinator_;
    CaptionSnapshot snapshot_;
    std::vector<nlohmann::json> actions_;
    int64_t tick_ = 0;
    Clock::time_point startedAt_;
    int64_t pausedMs_ = 0;
    std::optional<Clock::time_point> pausedAt_;
    Clock::time_point runAt_;
    WorkItemRef step_;
    AliveToken alive_;
};

}  // namespace ovra
