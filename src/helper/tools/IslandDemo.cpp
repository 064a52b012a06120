/*
 * Runs a scripted caption session against the real caption surfaces for a set time and reports the
 * outcome as JSON. A repeating step feeds the script into one snapshot, and push() hands that
 * snapshot to the coordinator. Actions coming back from the surfaces are recorded and applied to
 * the same snapshot, so the buttons respond as in a live session. When the time is up, finish()
 * takes the report, winds the surfaces down and passes the report on. Everything shares the main
 * scheduler, and run() must be called to start it.
 */
#include "helper/tools/IslandDemo.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/UnicodeText.h"
#include "helper/subtitles/SubtitleController.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

// Two of the script's lines name this speaker; the others have none, so captions with and without
// a name both appear.
constexpr std::string_view presenter = "Head of Finance";

// The switch has no default, which lets a compiler warn when an enumerator is added; the final
// return covers values outside the enum.
std::string_view visibleContentWord(SubtitleVisibleContent content) {
    switch (content) {
        case SubtitleVisibleContent::none:
            return "none";
        case SubtitleVisibleContent::paused:
            return "paused";
        case SubtitleVisibleContent::preview:
            return "preview";
        case SubtitleVisibleContent::toast:
            return "toast";
        case SubtitleVisibleContent::text:
            return "text";
    }
    return "none";
}

nlohmann::json rectJSON(const Rect& r) {
    return {{"x", r.minX()}, {"y", r.minY()}, {"width", r.width()}, {"height", r.height()}};
}

nlohmann::json sizeJSON(Size s) {
    return {{"width", s.width}, {"height", s.height}};
}

// The first share of the text's characters, at least one.
std::string part(std::string_view text, double share) {
    // Counts graphemes, not bytes, so a cut never splits a character. Half of the first line's
    // 15-character translation is 7.5, floored to 7.
    const auto n = static_cast<double>(UnicodeText::graphemeCount(text));
    return UnicodeText::prefix(text,
                               std::max<size_t>(1, static_cast<size_t>(std::floor(share * n))));
}

// A meeting whose microphone is in any state but on starts as paused, matching what
// handleMeeting() sets when the microphone is turned off.
IslandStatus initialStatus(const std::optional<MeetingMicrophone>& meeting) {
    if (!meeting || *meeting == MeetingMicrophone::on) return IslandStatus::recording;
    return IslandStatus::paused;
}

}  // namespace

// Each line gives source, translation, origin, whether it is synthetic, and the speaker. System
// audio is English translated to Chinese, microphone lines the reverse, and one line is synthetic.
const std::array<IslandDemo::Line, 7> IslandDemo::script{{
    {"Good morning everyone, let's get started with the quarterly review.",
     "大家早上好，我们开始季度回顾。", CaptionOrigin::system, false, std::nullopt},
    {"Revenue grew twelve percent compared with the same period last year.",
     "营收同比增长了百分之十二。", CaptionOrigin::system, false, presenter},
    {"能不能再讲一下海外市场的情况？", "Could you say more about the overseas markets?",
     CaptionOrigin::microphone, false, std::nullopt},
    {"Sure. Europe was flat, but Southeast Asia nearly doubled.",
     "好的。欧洲持平，但东南亚几乎翻了一番。", CaptionOrigin::system, false, presenter},
    {"This is an automated announcement: the meeting will be recorded.",
     "这是一条自动播报：本次会议将被录制。", CaptionOrigin::system, true, std::nullopt},
    {"明白，那我们下个季度重点投入东南亚。",
     "Understood, so next quarter we focus on Southeast Asia.", CaptionOrigin::microphone, false,
     std::nullopt},
    {"Exactly. I'll share the detailed numbers after the call.",
     "没错。会后我会把详细数据发给大家。", CaptionOrigin::system, false, std::nullopt},
}};

// Builds the snapshot and the coordinator but shows nothing yet. The elapsed time counts from
// here, while the steps count from run().
IslandDemo::IslandDemo(Options options, DisplayServices& display, Scheduler& main,
                       Finished finished)
    : options_(options),
      display_(display),
      main_(main),
      finished_(std::move(finished)),
      snapshot_("demo", initialStatus(options.meeting), 0, options.display, true, {},
                options.meeting ? std::optional(CaptionKind::meeting) : std::nullopt,
                options.meeting),
      startedAt_(main.now()) {
    main_.assertCurrent();
    coordinator_ = std::make_unique<CaptionSurfaceCoordinator>(
        display_, main_, [this]() -> std::unique_ptr<SubtitleSurface> {
            auto controller = std::make_unique<SubtitleController>(main_, display_);
            // A borrowed pointer: ownership goes to the coordinator with the return. It is set
            // only once the coordinator asks for the surface, which is why other methods test it
            // for null.
            subtitles_ = controller.get();
            return controller;
        });
}

IslandDemo::~IslandDemo() {
    if (step_) step_->cancel();
}

// The order matters: the action handler is in place before any surface can send, the configuration
// comes before the first snapshot, and opening the island or the bar waits until there are
// captions to show.
void IslandDemo::run() {
    main_.assertCurrent();
    // The coordinator is ours: it calls back only while this object lives.
    coordinator_->onAction = [this](const IslandAction& action) { handle(action); };

    const SubtitleConfig subtitles(options_.backdrop, options_.locked, options_.subtitleFontScale,
                                   options_.subtitleAlignment, options_.subtitleMaxLines,
                                   options_.subtitleWidth, options_.backdropOpacity, std::nullopt,
                                   options_.preview, std::nullopt);
    coordinator_->apply(IslandConfig(true, options_.clickThrough, options_.fontScale,
                                     options_.display, options_.surface, subtitles, std::nullopt));

    // Several steps are taken before the single push, so the surfaces start with captions already
    // in place.
    for (int i = 0; i < initialSteps; ++i) advance();
    push();

    if (options_.open) coordinator_->island().model().open(IslandOpenReason::demo);
    // The bar is asked for only on a shown, unlocked surface, in keeping with the model, which
    // hides the bar when it becomes locked.
    if (options_.bar && subtitles_ && subtitles_->isShown() && !subtitles_->model().locked())
        subtitles_->setBarVisible(true, true);

    // Taken after the setup above, so its duration does not eat into the first interval.
    runAt_ = main_.now();
    scheduleStep(1);
    const auto seconds = std::chrono::duration<double>(options_.seconds);
    // The cast is needed because a duration in floating-point seconds does not convert implicitly
    // to the clock's own. This timer's handle is not kept, so the destructor cannot cancel it; the
    // `alive` watch makes it do nothing once the object is gone.
    main_.asyncAfter(std::chrono::duration_cast<Clock::duration>(seconds),
                     [this, alive = alive_.watch()] {
                         if (alive) finish();
                     });
}

void IslandDemo::scheduleStep(int64_t n) {
    // Each step is due at its own multiple of the interval, so late steps do not add up.
    const auto due = runAt_ + n * stepInterval;
    // An overdue step gets a delay of zero and runs as soon as it can. If step 3 runs 0.2
    // intervals late, step 4 waits only 0.8.
    const auto delay = std::max(Clock::duration::zero(), due - main_.now());
    // Replaces the handle of the step that has just run, so step_ refers to the one pending step
    // and cancelling it ends the chain.
    step_ = main_.asyncAfter(delay, [this, alive = alive_.watch(), n] {
        if (!alive) return;
        // A paused session stands still; a meeting goes on while its microphone is off.
        if (snapshot_.status == IslandStatus::recording || snapshot_.meetingLive()) {
            advance();
            push();
        }
        // Scheduled even when this step was skipped; otherwise a pause would end the chain and
        // resuming would bring no more captions.
        scheduleStep(n + 1);
    });
}

// Each script line takes four ticks: part of the source, the full source, half the translation,
// the full translation. Tick 30 gives line number 7 and stage 2, so it shows the script's first
// line again with half its translation.
void IslandDemo::advance() {
    const int64_t t = tick_++;
    const int64_t lineNumber = t / 4;
    const Line& line =
        script[static_cast<size_t>(lineNumber % static_cast<int64_t>(script.size()))];
    std::string source(line.source);
    std::string translation;
    // These starting values already describe stage 1, full source and no translation, so that case
    // changes nothing.
    bool sourceDone = true;
    bool translationDone = false;
    switch (t % 4) {
        case 0:
            source = part(line.source, 0.45);
            sourceDone = false;
            break;
        case 1:
            break;
        case 2:
            translation = part(line.translation, 0.5);
            break;
        default:
            translation = line.translation;
            translationDone = true;
            break;
    }
    // Uses the running line number rather than the script index, so a line repeated after the
    // script wraps gets a row of its own instead of replacing the old one.
    const std::string id = "demo-" + std::to_string(lineNumber);
    CaptionRow row(id, std::move(source), std::move(translation), sourceDone, translationDone,
                   line.origin, line.synthetic,
                   line.speaker ? std::optional<std::string>(*line.speaker) : std::nullopt);

    auto& rows = snapshot_.rows;
    // The four stages of a line share an id; removing the earlier stage first keeps one row per
    // line, with the current one last.
    std::erase_if(rows, [&id](const CaptionRow& r) { return r.id == id; });
    rows.push_back(std::move(row));
    // Drops the oldest rows beyond the limit. The test also keeps the iterator arithmetic valid:
    // with fewer rows, `end() - maxRows` would point before the beginning.
    if (rows.size() > CaptionSnapshot::maxRows)
        rows.erase(rows.begin(),
                   rows.end() - static_cast<std::ptrdiff_t>(CaptionSnapshot::maxRows));
}

int64_t IslandDemo::millisSince(Clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(main_.now() - start).count();
}

// Every change to the snapshot needs this call to reach the surfaces. Ten seconds after the start,
// with 3 s of earlier pauses and 2 s of a current one, 5 s are added to the starting time. During
// a pause both terms grow alike, so the clock stands still.
void IslandDemo::push() {
    const int64_t paused = pausedMs_ + (pausedAt_ ? millisSince(*pausedAt_) : 0);
    snapshot_.elapsedMs =
        std::max<int64_t>(0, millisSince(startedAt_) + runningTimeAtStartMs - paused);
    coordinator_->update(snapshot_);
}

// Records the action first, then changes the snapshot. The push at the end happens for every
// action, even one that no branch handles.
void IslandDemo::handle(const IslandAction& action) {
    actions_.push_back(action.event());
    Log::info("island-demo action: " + std::string(action.name()));
    if (snapshot_.isMeeting()) {
        handleMeeting(action);
    } else if (const auto* pick = std::get_if<IslandAction::SetDisplay>(&action.value)) {
        snapshot_.display = pick->display;
    } else if (action == IslandAction::pause()) {
        snapshot_.status = IslandStatus::paused;
        // A second pause keeps the first start, so no paused time is lost.
        if (!pausedAt_) pausedAt_ = main_.now();
    } else if (action == IslandAction::resume()) {
        // The pause is added to the total before its start is cleared. A resume without a pause
        // adds nothing.
        if (pausedAt_) pausedMs_ += millisSince(*pausedAt_);
        pausedAt_.reset();
        snapshot_.status = IslandStatus::recording;
    } else if (action == IslandAction::stop()) {
        // Marks the session finished but does not end the demo: the report still comes when the
        // time set in run() is up.
        snapshot_.status = IslandStatus::finished;
    } else if (action == IslandAction::toggleTts()) {
        snapshot_.ttsEnabled = !snapshot_.ttsEnabled;
    }
    push();
}

// Here pause and resume act on the microphone. pausedAt_ is left alone, so a meeting's elapsed
// time keeps running while the microphone is off. The caller does the push.
void IslandDemo::handleMeeting(const IslandAction& action) {
    if (const auto* pick = std::get_if<IslandAction::SetDisplay>(&action.value)) {
        snapshot_.display = pick->display;
    } else if (action == IslandAction::pause()) {
        snapshot_.microphone = MeetingMicrophone::off;
        snapshot_.status = IslandStatus::paused;
    } else if (action == IslandAction::resume()) {
        if (snapshot_.microphone == MeetingMicrophone::locked) {
            // A locked microphone is not switched on by one press: the first resume moves it to
            // requested with the status unchanged, and a second one turns it on and sets
            // recording.
            snapshot_.microphone = MeetingMicrophone::requested;
        } else {
            snapshot_.microphone = MeetingMicrophone::on;
            snapshot_.status = IslandStatus::recording;
        }
    } else if (action == IslandAction::stop()) {
        snapshot_.status = IslandStatus::finished;
    } else if (action == IslandAction::toggleTts()) {
        snapshot_.ttsEnabled = !snapshot_.ttsEnabled;
    }
}

// Reads the live state of the surfaces, so it has to run while they are still up.
nlohmann::json IslandDemo::summary() {
    IslandViewModel& model = coordinator_->island().model();
    const auto screen = IslandController::targetScreen(display_.screens());
    const IslandGeometry& geometry = model.geometry();
    // Without a target screen, the frame last known to the island's geometry stands in.
    const Rect frame = screen ? screen->frame : geometry.screenFrame;

    nlohmann::json actionNames = nlohmann::json::array();
    // Keeps only the names, skipping events without a string under "action"; the complete events
    // are reported separately as actionEvents.
    for (const auto& event : actions_) {
        const auto name = event.find("action");
        if (name != event.end() && name->is_string()) actionNames.push_back(*name);
    }

    // Stays null outside a meeting, so the key is present in every report.
    nlohmann::json meeting = nullptr;
    if (snapshot_.isMeeting()) {
        nlohmann::json barWidth = nullptr;
        if (subtitles_) {
            const Rect bar = subtitles_->barRect();
            // With no bar on screen, reports the width the model would aim for, given the kind of
            // session and the locale.
            barWidth = bar.isNull() ? subtitles_->model().barTargetWidth() : bar.width();
        }
        meeting = {
            {"microphone", snapshot_.microphone ? nlohmann::json(rawValue(*snapshot_.microphone))
                                                : nlohmann::json(nullptr)},
            {"barWidth", barWidth}};
    }

    // nlohmann::json turns a braced list into an object only if every element is a pair starting
    // with a string; one entry of another shape would make the whole report an array.
    return {
        {"ok", true},
        {"seconds", options_.seconds},
        {"open", model.isOpen()},
        {"display", rawValue(model.display())},
        {"rows", snapshot_.rows.size()},
        {"screen",
         {{"width", frame.width()},
          {"height", frame.height()},
          {"hasNotch", geometry.hasNotch},
          {"notchWidth", geometry.notchSize.width},
          {"notchHeight", geometry.notchSize.height}}},
        {"islandSize", sizeJSON(model.isOpen() ? model.openedSize() : model.closedSize())},
        {"actions", actionNames},
        {"actionEvents", actions_},
        {"surface", rawValue(coordinator_->surface())},
        {"subtitles", subtitleSummary()},
        {"meeting", meeting},
    };
}

// Before a subtitle surface exists the result has just two keys, so readers must not count on the
// others.
nlohmann::json IslandDemo::subtitleSummary() {
    if (!subtitles_) return {{"armed", false}, {"shown", false}};
    const SubtitleController& c = *subtitles_;
    const SubtitleViewModel& m = c.model();
    // May be absent; displayId and visibleFrame are then null while the remaining keys keep their
    // values.
    const auto screen = c.currentScreen();
    const Rect content = c.contentRect();
    return {
        {"armed", c.isArmed()},
        {"shown", c.isShown()},
        {"displayId", screen ? nlohmann::json(screen->id) : nlohmann::json(nullptr)},
        {"visibleFrame", screen ? rectJSON(screen->visibleFrame) : nlohmann::json(nullptr)},
        {"frame", rectJSON(c.panelFrame())},
        {"textWidth", m.textWidth()},
        {"backdrop", m.backdrop()},
        {"locked", m.locked()},
        {"fontScale", m.fontScale()},
        {"contentShowing", m.contentShowing()},
        {"visibleContent", visibleContentWord(m.visibleContent())},
        {"display", rawValue(m.display())},
        {"alignment", rawValue(m.alignment())},
        {"maxLines", m.maxLines()},
        {"width", rawValue(m.width())},
        {"backdropOpacity", m.backdropOpacity()},
        {"contentRect", content.isNull() ? nlohmann::json(nullptr) : rectJSON(content)},
    };
}

// Runs once the time is up. The pending step is cancelled first, so no further caption reaches the
// surfaces while they are being taken down.
void IslandDemo::finish() {
    main_.assertCurrent();
    if (step_) step_->cancel();
    // Taken before hiding, so it tells what was on screen at the end.
    const nlohmann::json report = summary();
    IslandController& island = coordinator_->island();
    if (island.isVisible()) island.hide();
    if (subtitles_) subtitles_->apply(false, std::nullopt, std::nullopt);
    // Comes last, after the surfaces are dealt with; the report is a local value and no member is
    // used afterwards.
    if (finished_) finished_(report);
}

}  // namespace ovra
