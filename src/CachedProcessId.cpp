// libpulse checks getpid() in every stream call, to catch a connection used after fork(). Since
// glibc stopped caching the process ID, each check is a system call: two per packet. PulseAudio
// sends each playing stream's monitor a packet per piece of its mix, whatever fragment size is
// asked for, so with sixteen streams in the mix these checks were a third of the capture's cost,
// and nothing on the client's side makes the packets fewer.
// The executable therefore defines getpid() for every library in the process (exported, so that
// libpulse binds to it) and remembers the answer. That is correct only while every child process
// comes from fork(): its child handler clears the cache before fork() returns in the child. A
// child made any other way (vfork(), clone(), a raw system call) that runs code calling getpid()
// would get its parent's ID. Nothing in the process makes one: children come from posix_spawn,
// whose child runs only libc's internal calls until it execs, and those do not come here.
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
