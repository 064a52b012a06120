#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseServerQueries.h"
#include "runtime/HelperError.h"

namespace ovra {

// Reads and changes the audio server over a connection of the test's own. pactl would start a
// program and connect for each call: 0.1 to 0.3 s on a busy machine, several times per test.
class PulseControl {
public:
    // The server's default sink, as the system-audio capture finds it; empty when there is none
    // or it cannot be read.
    std::string defaultSink() {
        PulseLock lock(loop_);
        try {
            const auto sink = PulseServerQueries::defaultSinkWhileHoldingLock(
                loop_, loop_.contextWhileHoldingLock());
            return sink ? sink->name : "";
        } catch (const HelperError&) {
            return "";
        }
    }

    bool requestDefaultSink(const std::string& name) {
        return run(nullptr, [&](pa_context* c, void* call) {
            return pa_context_set_default_sink(c, name.c_str(), successCallback, call);
        });
    }

    // The new module's index, or nothing when the server refused it.
    std::optional<uint32_t> loadModule(const std::string& module, const std::string& args) {
        uint32_t index = PA_INVALID_INDEX;
        run(&index, [&](pa_context* c, void* call) {
            return pa_context_load_module(
                c, module.c_str(), args.c_str(),
                [](pa_context*, uint32_t idx, void* d) {
                    auto* call = static_cast<Call*>(d);
                    *static_cast<uint32_t*>(call->out) = idx;
                    call->finish();
                },
                call);
        });
        if (index == PA_INVALID_INDEX) return std::nullopt;
        return index;
    }

    bool unloadModule(uint32_t index) {
        return run(nullptr, [&](pa_context* c, void* call) {
            return pa_context_unload_module(c, index, successCallback, call);
        });
    }

    // What a desktop mixer does to end someone's recording (pactl has no such command).
    bool killSourceOutput(uint32_t index) {
        return run(nullptr, [&](pa_context* c, void* call) {
            return pa_context_kill_source_output(c, index, successCallback, call);
        });
    }

    // Each record stream's index and properties.
    std::map<uint32_t, std::map<std::string, std::string>> sourceOutputs() {
        std::map<uint32_t, std::map<std::string, std::string>> all;
        run(&all, [&](pa_context* c, void* call) {
            return pa_context_get_source_output_info_list(
                c,
                [](pa_context*, const pa_source_output_info* info, int eol, void* d) {
                    auto* call = static_cast<Call*>(d);
                    if (eol) return call->finish();
                    (*static_cast<decltype(all)*>(call->out))[info->index] =
                        properties(info->proplist);
                },
                call);
        });
        return all;
    }

    // Each playback stream: the name of the sink it plays on, and its properties.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> sinkInputs() {
        std::map<uint32_t, std::string> sinks;
        run(&sinks, [&](pa_context* c, void* call) {
            return pa_context_get_sink_info_list(
                c,
                [](pa_context*, const pa_sink_info* info, int eol, void* d) {
                    auto* call = static_cast<Call*>(d);
                    if (eol) return call->finish();
                    (*static_cast<decltype(sinks)*>(call->out))[info->index] = info->name;
                },
                call);
        });
        std::vector<std::pair<uint32_t, std::map<std::string, std::string>>> inputs;
        run(&inputs, [&](pa_context* c, void* call) {
            return pa_context_get_sink_input_info_list(
                c,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* d) {
                    auto* call = static_cast<Call*>(d);
                    if (eol) return call->finish();
                    static_cast<decltype(inputs)*>(call->out)->emplace_back(
                        info->sink, properties(info->proplist));
                },
                call);
        });
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
        for (auto& [sink, props] : inputs)
            out.emplace_back(sinks.count(sink) ? sinks[sink] : "", std::move(props));
        return out;
    }

private:
    // One request in flight: where its answer goes, and whether the server said it succeeded.
    struct Call {
        PulseLoop* loop;
        void* out = nullptr;
        bool ok = true;
        void finish() { loop->signalWhileHoldingLock(); }
    };
    static void successCallback(pa_context*, int success, void* d) {
        auto* call = static_cast<Call*>(d);
        call->ok = success != 0;
        call->finish();
    }

    static std::map<std::string, std::string> properties(const pa_proplist* list) {
        std::map<std::string, std::string> out;
        void* state = nullptr;
        while (const char* key = pa_proplist_iterate(list, &state))
            if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
        return out;
    }

    // Starts a request whose callback gets a Call (answer into `out`) and waits, bounded, until
    // the server has answered it.
    bool run(void* out, const std::function<pa_operation*(pa_context*, void*)>& start) {
        PulseLock lock(loop_);
        Call call{&loop_, out};
        return loop_.waitOperationWhileHoldingLock(start(loop_.contextWhileHoldingLock(), &call),
                                                   PulseLoop::operationTimeout) &&
               call.ok;
    }

    PulseLoop loop_;
};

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
        lockFd_ = ::open((std::string(runtime) + "/tests.lock").c_str(),
                         O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);
        ASSERT_TRUE(setDefaultSink("ovra_speakers"));
    }
    void TearDown() override {
        if (lockFd_ < 0) return;
        setDefaultSink("ovra_speakers");
        ::close(lockFd_);  // releases the lock
    }

    // Makes a sink the server's default and waits until the server reports it: on PipeWire the
    // session manager applies a new default a moment after the request.
    bool setDefaultSink(const std::string& name) {
        const auto isDefault = [&] { return server.defaultSink() == name; };
        if (isDefault()) return true;
        server.requestDefaultSink(name);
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

    PulseControl server;

private:
    int lockFd_ = -1;
};

}  // namespace ovra
