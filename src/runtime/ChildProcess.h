#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovra {

// A program the tools run: started by absolute path without a shell, standard input from
// /dev/null and its standard output sent to our standard error, so that the one report line on
// standard output stays alone. The owner ends and reaps it at the latest when it goes away.
class ChildProcess {
public:
    // Throws LaunchError when the program cannot be started.
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments);
    // Ends the child by its pid when it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }

    bool running();
    // The exit status (128 + the signal for a child ended by a signal) once the child has
    // ended, or absent when it still runs after the timeout.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it has not ended within the grace time; always reaps.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    class LaunchError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

private:
    bool reap(int options);

    std::string path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace ovra
