/*
 * Moves signal handling to a dedicated thread that polls a signalfd together with an eventfd used
 * for shutdown. The destructor writes to the eventfd, joins the thread and only then closes both
 * descriptors, since the thread works on copies of their numbers.
 */
#include "runtime/SignalWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace ovra {

SignalWatcher::SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    // A constructor that throws gets no destructor call, so whichever descriptor did open is
    // closed here.
    if (signalFd_ < 0 || wakeFd_ < 0) {
        if (signalFd_ >= 0) ::close(signalFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        throw std::runtime_error("signal watcher: no descriptor");
    }
    thread_ = std::thread([signalFd = signalFd_, wakeFd = wakeFd_, handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "ovra.signals");
        for (;;) {
            pollfd fds[] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the signal is read, so a release wins when both are ready and the
            // pending signal is not handled.
            if (fds[1].revents) return;  // released
            signalfd_siginfo info;
            const ssize_t n = ::read(signalFd, &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info))
                handler(static_cast<int>(info.ssi_signo));
            else if (n < 0 && errno != EINTR)
                return;
        }
    });
}

SignalWatcher::~SignalWatcher() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(signalFd_);
    ::close(wakeFd_);
}

}  // namespace ovra
