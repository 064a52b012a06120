// libpulse checks getpid() in every stream call, to catch a connection used after fork(). Since
// glibc stopped caching the process ID, each check is a system call: two per packet a monitor
// delivers, which was a third of the system capture's cost with sixteen streams in the mix.
// The executable defines getpid() (exported, so that libpulse binds to it) and remembers the
// answer; a forked child forgets it before fork() returns there. Nothing here calls vfork(),
// whose child would share the cache; posix_spawn's child runs only libc's internal calls.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> cachedPid{0};

void forgetPid() {
    cachedPid.store(0, std::memory_order_relaxed);
}

// Without the handler a child would answer with its parent's ID: then every call asks the kernel.
const bool cacheable = pthread_atfork(nullptr, nullptr, &forgetPid) == 0;

}  // namespace

extern "C" pid_t getpid() noexcept {
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<pid_t>(::syscall(SYS_getpid));
        if (cacheable) cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
