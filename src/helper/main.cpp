#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "helper/overlays/CaptionSurfaceCoordinator.h"
#include "helper/overlays/IslandHost.h"
#include "helper/qr/ScreenQRTasks.h"
#include "helper/session/HelperSession.h"
#include "helper/session/IPCConnection.h"
#include "helper/session/Usage.h"
#include "helper/subtitles/SubtitleController.h"
#include "helper/tools/ToolCommands.h"
#include "platform/linux/LinuxPermissions.h"
#include "platform/pulse/PulseBackend.h"
#include "platform/x11/X11Backend.h"
#include "runtime/Arguments.h"
#include "runtime/Cancellation.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"
#include "runtime/MainLoop.h"
#include "runtime/ProcessExit.h"

using namespace ovra;

namespace {

[[noreturn]] void usageExit() {
    std::cerr << usage << '\n';
    exitProcess(64);
}

// The caption overlays, built on the main thread with the first request for them; none when no
// display can be opened, and the helper runs on without them.
std::unique_ptr<IslandHost::Surfaces> makeOverlays(MainLoop& loop) {
    std::string whyNot;
    // Kept for the life of the process, like the overlays drawn on it.
    static std::unique_ptr<DisplayServices> display = openX11Display(loop, whyNot);
    if (!display) {
        Log::warn("caption overlays off: " + whyNot);
        return nullptr;
    }
    DisplayServices& services = *display;
    return std::make_unique<CaptionSurfaceCoordinator>(services, loop, [&loop, &services] {
        return std::make_unique<SubtitleController>(loop, services);
    });
}

[[noreturn]] void runSocketMode(const std::string& path, MainLoop& loop) {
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
    static LinuxPermissions permissions;
    auto island = std::make_shared<IslandHost>(loop, [&loop] { return makeOverlays(loop); });
    auto screenScans = ScreenQRTasks::forDisplay(permissions);
    auto session = HelperSession::make(
        connection, island,
        HelperSession::Environment{.hardware = *hardware,
                                   .systemTap = *systemTap,
                                   .permissions = permissions,
                                   .timers = loop,
                                   .screenScanAvailable = screenScans != nullptr,
                                   .screenScans = screenScans,
                                   .exit = [](int status) { exitProcess(status); }});

    // The close happens once, so a second signal finds the connection closed.
    loop.watchSignals({SIGTERM, SIGINT}, [connection](int signo) {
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
