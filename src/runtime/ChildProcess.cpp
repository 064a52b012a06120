/*
 * Starts a program with posix_spawn and follows it by polling waitpid. Each wait goes through
 * reap, which stores the status once the child is gone. After that the pid is neither waited for
 * nor signalled again, since the system may give it to another process.
 */
#include "runtime/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "runtime/HelperError.h"

extern char** environ;

namespace ovra {

namespace {

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments)
    : path_(path) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
    // The helper blocks SIGTERM and SIGINT for its main loop and ignores SIGPIPE; a child must
    // start with neither, or it could not be ended by its pid.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags the mask and the default set above are stored but not applied.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    // These pointers lead into the strings of argv, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    if (path.empty() || path[0] != '/') {
        throw LaunchError("could not start " + path + ": not an absolute path");
    }
    const int rc =
        posix_spawn(&pid_, path.c_str(), &setup.actions, &setup.attributes, raw.data(), environ);
    // The error number is the return value; errno is not used.
    if (rc != 0) {
        pid_ = -1;
        throw LaunchError("could not start " + path + ": " + errnoText(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) terminate();
}

bool ChildProcess::reap(int options) {
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        // With WNOHANG a child that still runs gives 0, which ends in false below; with no options
        // the call blocks.
        r = waitpid(pid_, &raw, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        // Exit code 3 is stored as 3, an end by SIGKILL (9) as 128 + 9 = 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    // ECHILD: someone else reaped it; it is gone either way.
    if (r < 0) {
        status_ = -1;
        return true;
    }
    return false;
}

bool ChildProcess::running() {
    return !reap(WNOHANG);
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG)) {
        // The child is checked before the clock, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (reap(WNOHANG)) return;
    // A child not yet reaped keeps its pid, so the signal cannot reach another process.
    kill(pid_, SIGTERM);
    if (waitFor(grace)) return;
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no timeout.
    reap(0);
}

}  // namespace ovra
