#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace ovra {

// Tests against the private audio server that scripts/services starts. They change the
// server's defaults and modules, so the programs take turns through a lock file beside it.
class PulseServerTest : public ::testing::Test {
public:
    void SetUp() override {
        const char* server = std::getenv("PULSE_SERVER");
        const char* runtime = std::getenv("OVRA_PULSE_RUNTIME");
        if (!server || !runtime)
            GTEST_SKIP() << "PULSE_SERVER / OVRA_PULSE_RUNTIME not set: start the private audio "
                            "server with scripts/services start DIR and source DIR/env";
        lockFd_ = ::open((std::string(runtime) + "/tests.lock").c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);
        ASSERT_TRUE(setDefaultSink("ovra_speakers"));
    }
    void TearDown() override {
        if (lockFd_ < 0) return;
        setDefaultSink("ovra_speakers");
        ::close(lockFd_);  // releases the lock
    }

    // Runs pactl (bounded by timeout) and returns its output.
    static std::string pactl(const std::string& args) {
        std::string out;
        FILE* p = ::popen(("timeout 5 pactl " + args + " 2>&1").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
        return out;
    }

    // Makes a sink the server's default and waits until the server reports it: on PipeWire the
    // session manager applies a new default a moment after the request. Each pactl costs a
    // program start and a connection (about 0.1 s on a busy machine), and most calls find the
    // default already set.
    static bool setDefaultSink(const std::string& name) {
        const auto isDefault = [&] { return pactl("get-default-sink") == name + "\n"; };
        if (isDefault()) return true;
        pactl("set-default-sink " + name);
        return waitFor(isDefault);
    }

    template <class Pred>
    static bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

private:
    int lockFd_ = -1;
};

}  // namespace ovra
