#include "helper/tools/ToolCommands.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>
#include <variant>

#include "core/JSONLine.h"
#include "helper/session/HelperSession.h"
#include "helper/tools/IslandDemo.h"
#include "helper/tools/SelfTest.h"
#include "helper/tools/SelfTestAEC.h"
#include "helper/tools/ToolOptions.h"
#include "platform/x11/X11Backend.h"
#include "runtime/Cancellation.h"
#include "runtime/MainLoop.h"
#include "runtime/ProcessExit.h"
#include "runtime/SignalWatcher.h"

namespace ovra::ToolCommands {

namespace {

void printLine(const nlohmann::json& report) {
    const std::string line = JSONLine::string(report) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

[[noreturn]] void badArgs() {
    printLine(ToolOptions::badArgsReport());
    exitProcess(64);
}

// The tool runs on a worker thread while the main loop takes the signals, which interrupt its
// waits; the worker prints the report and ends the process.
[[noreturn]] void runAsync(MainLoop& loop, ToolEnvironment& env,
                           std::function<nlohmann::json()> operation) {
    loop.watchSignals({SIGTERM, SIGINT}, [&env](int signo) {
        env.cancellation.cancel("interrupted by signal " + std::to_string(signo));
    });
    // Detached: the worker ends the process itself, so nothing is ever released under it.
    std::thread([operation = std::move(operation)] {
        nlohmann::json report;
        try {
            report = operation();
        } catch (const std::exception& error) {
            auto [code, message] = HelperSession::describe(error);
            report = {{"error", code}, {"detail", message}};
        }
        printLine(report);
        exitProcess(report.contains("error") ? 2 : 0);
    }).detach();
    loop.run();
    exitProcess(0);
}

// The overlays run on the main loop until the demonstration prints its summary and ends the
// process. Without a display there is nothing to show, and that is reported as a failure.
[[noreturn]] void runIslandDemo(const IslandDemoOptions& options, MainLoop& loop) {
    std::string whyNot;
    // Kept for the life of the process, like the overlays drawn on it.
    static std::unique_ptr<DisplayServices> display = openX11Display(loop, whyNot);
    if (!display) {
        printLine({{"error", "no_display"}, {"detail", whyNot}});
        exitProcess(2);
    }
    display->onLost = [] {
        printLine({{"error", "no_display"}, {"detail", "the display connection was lost"}});
        exitProcess(2);
    };
    // Blocked for every thread, so without this an interrupt would not end the demonstration;
    // taken off the main loop, which can be waiting on the display.
    static const SignalWatcher signals({SIGTERM, SIGINT},
                                       [](int signo) { exitProcess(128 + signo); });
    // Kept for the life of the process too: the tool ends with the demonstration.
    static auto demo =
        std::make_unique<IslandDemo>(options, *display, loop, [](const nlohmann::json& summary) {
            printLine(summary);
            exitProcess(0);
        });
    demo->run();
    loop.run();
    exitProcess(0);
}

}  // namespace

bool isTool(const std::string& word) {
    return word == "list-devices" || word == "capture" || word == "selftest-echo" ||
           word == "selftest-aec" || word == "island-demo";
}

void run(const Arguments& args, MainLoop& loop, ToolEnvironment& env) {
    const std::string& word = args.positional.at(0);
    if (word == "list-devices") {
        printLine(SelfTest::listDevices(env));
        exitProcess(0);
    }
    if (word == "capture") {
        const auto parsed = ToolOptions::capture(args);
        if (std::holds_alternative<ToolOptions::BadArgs>(parsed)) badArgs();
        const auto options = std::get<ToolOptions::Capture>(parsed);
        runAsync(loop, env, [&env, options] {
            return SelfTest::capture(env, options.source, options.seconds, options.out,
                                     options.device, options.excludePids, options.echoCancellation);
        });
    }
    if (word == "selftest-echo") {
        const auto parsed = ToolOptions::echo(args);
        if (std::holds_alternative<ToolOptions::BadArgs>(parsed)) badArgs();
        const auto options = std::get<ToolOptions::Echo>(parsed);
        runAsync(loop, env, [&env, options] { return SelfTest::echo(env, options.seconds); });
    }
    if (word == "selftest-aec") {
        const auto parsed = ToolOptions::aec(args);
        if (std::holds_alternative<ToolOptions::BadArgs>(parsed)) badArgs();
        const auto options = std::get<ToolOptions::AEC>(parsed);
        runAsync(loop, env, [&env, options] {
            return SelfTestAEC::run(env, options.volume, options.skipForeign, options.trials);
        });
    }
    if (word == "island-demo") {
        const auto parsed = ToolOptions::islandDemo(args);
        if (std::holds_alternative<ToolOptions::BadArgs>(parsed)) badArgs();
        runIslandDemo(std::get<IslandDemoOptions>(parsed), loop);
    }
    badArgs();
}

}  // namespace ovra::ToolCommands
