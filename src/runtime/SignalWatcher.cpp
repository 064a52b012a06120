#include "runtime/SignalWatcher.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace ovra {

void SignalWatcher::start(std::initializer_list<int> signals, std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    std::thread([set, handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "ovra.signals");
        for (;;) {
            const int signo = sigwaitinfo(&set, nullptr);
            if (signo < 0) {
                if (errno == EINTR) continue;
                return;
            }
            handler(signo);
        }
    }).detach();
}

}  // namespace ovra
