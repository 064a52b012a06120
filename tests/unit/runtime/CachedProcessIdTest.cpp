#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

pid_t kernelPid() {
    return static_cast<pid_t>(::syscall(SYS_getpid));
}

// This program links the helper's getpid(): it must still answer as the kernel does, in any
// thread and in a forked child.
TEST(CachedProcessId, AnswersAsTheKernelInEveryThreadAndInAForkedChild) {
    const pid_t parent = getpid();
    EXPECT_EQ(parent, kernelPid());
    EXPECT_EQ(getpid(), parent);
    pid_t inThread = 0;
    std::thread([&] { inThread = getpid(); }).join();
    EXPECT_EQ(inThread, parent);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t seen = getpid();
        // 1: the parent's answer, kept from before the fork.
        _exit(seen == kernelPid() ? 0 : seen == parent ? 1 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(getpid(), parent);
}

}  // namespace
