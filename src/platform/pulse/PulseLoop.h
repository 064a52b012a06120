#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ovra {

class HelperError;

// The threaded main loop that talks to the audio server, and its current connection.
// Everything named ...WhileHoldingLock runs with the loop's lock held (see PulseLock); a name
// ending in "Locked" means something else: the method runs on its owner's queue.
class PulseLoop {
public:
    static constexpr std::chrono::milliseconds connectTimeout{3000};
    static constexpr std::chrono::milliseconds operationTimeout{2000};

    PulseLoop();
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    bool isLoopThread() const;

    // Called (lock held, on the loop's thread or the connecting thread) after every new
    // connection and whenever the connection fails.
    void setConnectionHooks(std::function<void(pa_context*)> onConnected,
                            std::function<void()> onFailed);

    // A ready connection: the current one, or a new one made within connectTimeout. Never
    // starts a server. Throws HelperError "coreaudio" when none can be had.
    pa_context* contextWhileHoldingLock();

    // The current connection, ready or not, without connecting; null when there is none.
    pa_context* currentContextWhileHoldingLock() const { return context_; }

    // Waits (lock held) until `done` is true or the timeout passes; true when done.
    bool waitWhileHoldingLock(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for an operation to finish; false (and the operation cancelled) on time-out.
    bool waitOperationWhileHoldingLock(pa_operation* op, std::chrono::milliseconds timeout);

    // Waits for a connecting stream to become ready; throws "<step> failed (...)" otherwise.
    // The caller closes the stream on failure.
    void waitStreamReadyWhileHoldingLock(pa_stream* stream, const std::string& step);

    void signalWhileHoldingLock() { pa_threaded_mainloop_signal(mainloop_, 0); }

    // "<step> failed (pulse error <n>: <text>)" under the shared audio error code.
    static HelperError error(const std::string& step, int paError);

private:
    void dropContextWhileHoldingLock();
    static void contextStateCallback(pa_context* c, void* self);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connecting_ = false;
    std::function<void(pa_context*)> onConnected_;
    std::function<void()> onFailed_;
};

// Holds the loop's lock for a scope (recursive, so nesting on one thread is fine).
class PulseLock {
public:
    explicit PulseLock(const PulseLoop& loop) : m_(loop.mainloop()) {
        pa_threaded_mainloop_lock(m_);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

}  // namespace ovra
