#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "helper/overlays/CaptionSurfaceCoordinator.h"
#include "helper/overlays/DisplayOverlays.h"
#include "helper/overlays/IslandHost.h"
#include "helper/qr/ScreenQRTasks.h"
#include "helper/session/HelperSession.h"
#include "helper/session/IPCConnection.h"
#include "helper/session/Usage.h"
#include "helper/subtitles/SubtitleController.h"
#include "helper/tools/ToolCommands.h"
#include "platform/OverlayCoverage.h"
#include "platform/linux/LinuxPermissions.h"
#include "platform/pulse/PulseBackend.h"
#include "platform/x11/X11Backend.h"
#include "runtime/Arguments.h"
#include "runtime/Cancellation.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"
#include "runtime/MainLoop.h"
#include "runtime/ProcessExit.h"
#include "runtime/SerialQueue.h"
#include "runtime/SignalWatcher.h"

using namespace ovra;

namespace {

[[noreturn]] void usageExit() {
    std::cerr << usage << '\n';
    exitProcess(64);
}

// A display that accepts the connection but does not answer gets this long before "ready" goes
// out without "qrScreen".
constexpr auto kDisplayAnswerLimit = std::chrono::milliseconds(400);
// On a Wayland desktop the portal takes the pictures: "qrScreen" when it answers in this time.
constexpr auto kPortalAnswerLimit = std::chrono::milliseconds(450);

// The caption overlays, made on the main thread with the first request for them. The display is
// opened without holding up the main thread; the overlays start once it answers, and come back
// when it returns after going away. Their panels tell `coverage` what they draw.
std::unique_ptr<IslandHost::Surfaces> makeOverlays(MainLoop& loop,
                                                   std::shared_ptr<OverlayCoverage> coverage) {
    return std::make_unique<DisplayOverlays>(
        loop,
        [&loop, coverage](auto done) { openX11DisplayLater(loop, std::move(done), coverage); },
        [&loop](DisplayServices& display) {
            return std::make_unique<CaptionSurfaceCoordinator>(display, loop, [&loop, &display] {
                return std::make_unique<SubtitleController>(loop, display);
            });
        });
}

[[noreturn]] void runSocketMode(const std::string& path, MainLoop& loop) {
    static LinuxPermissions permissions;
    // What the overlays draw, which the screen scans leave out.
    const auto coverage = std::make_shared<OverlayCoverage>();
    // Asked first, so that its bounded waits run alongside the rest of the start-up.
    auto screenAccess = std::async(std::launch::async, [coverage] {
        return ScreenQRTasks::forDesktop(permissions, coverage, kDisplayAnswerLimit,
                                         kPortalAnswerLimit);
    });
    std::shared_ptr<IPCConnection> connection;
    try {
        connection = IPCConnection::connect(path);
    } catch (const HelperError& e) {
        Log::error(e.description());
        exitProcess(1);
    }

    // Kept for the life of the process: the session's close callback ends it with _exit.
    static const auto hardware = makePulseAudioHardware();
    static const auto systemTap = makePulseSystemAudioTap();
    // The session's timers run apart from the overlays, which can wait on the display.
    static SerialQueue timers("ovra.timers");
    auto island = std::make_shared<IslandHost>(
        loop, [&loop, coverage] { return makeOverlays(loop, coverage); });
    const auto screens = screenAccess.get();
    auto session = HelperSession::make(
        connection, island,
        HelperSession::Environment{.hardware = *hardware,
                                   .systemTap = *systemTap,
                                   .permissions = permissions,
                                   .timers = timers,
                                   .screenScanAvailable = screens.offered,
                                   .screenScans = screens.scans,
                                   .exit = [](int status) { exitProcess(status); }});

    // Taken on a thread of their own, not on the main loop, which can be waiting on the
    // display. The close happens once, so a second signal finds the connection closed.
    const SignalWatcher signals({SIGTERM, SIGINT}, [connection](int signo) {
        connection->close("signal " + std::to_string(signo));
    });
    session->run();
    loop.run();
    exitProcess(0);
}

[[noreturn]] void runToolMode(const Arguments& args, MainLoop& loop) {
    // Kept for the life of the process: a tool ends it with _exit.
    static const auto hardware = makePulseAudioHardware();
    static const auto systemTap = makePulseSystemAudioTap();
    static LinuxPermissions permissions;
    static Cancellation cancellation;
    static ToolEnvironment env{*hardware, *systemTap, permissions, cancellation};
    ToolCommands::run(args, loop, env);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so only the main loop's signalfd receives them.
    MainLoop::blockSignals({SIGTERM, SIGINT});
    MainLoop loop;

    const Arguments args(std::vector<std::string>(argv + 1, argv + argc));
    if (auto path = args.value("socket")) runSocketMode(*path, loop);
    if (args.positional.empty()) usageExit();
    if (ToolCommands::isTool(args.positional.front())) runToolMode(args, loop);
    usageExit();
}
