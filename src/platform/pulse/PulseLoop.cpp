/*
 * Runs a PulseAudio threaded main loop and keeps one server connection on it, which is made on
 * demand rather than at construction. A caller holds the loop's lock and asks for the context; if
 * none is ready, one thread connects while others wait for its result. Waiting releases the lock
 * so that the loop's thread can run callbacks, which change state and signal; waiters then test
 * their condition again. Stream and operation waits are built on the same timed wait, and failures
 * come out as HelperError.
 */
#include "platform/pulse/PulseLoop.h"

#include <pulse/timeval.h>

#include <stdexcept>

#include "runtime/HelperError.h"

namespace ovra {

namespace {

// Lives on the waiting thread's stack, so the timer pointing at it must be freed before that wait
// returns.
struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

// Runs on the loop's thread; the signal wakes the waiter, which would otherwise sleep on past its
// deadline.
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* d = static_cast<Deadline*>(userdata);
    d->passed = true;
    pa_threaded_mainloop_signal(d->mainloop, 0);
}

}  // namespace

PulseLoop::PulseLoop() {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw std::runtime_error("pa_threaded_mainloop_new failed");
    pa_threaded_mainloop_set_name(mainloop_, "ovra.pulse");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        // The destructor does not run when a constructor throws, so the loop is freed here.
        pa_threaded_mainloop_free(mainloop_);
        throw std::runtime_error("pa_threaded_mainloop_start failed");
    }
}

PulseLoop::~PulseLoop() {
    {
        PulseLock lock(*this);
        onConnected_ = nullptr;
        onFailed_ = nullptr;
        dropContextWhileHoldingLock();
    }
    // Stopping joins the loop's thread, which needs the lock to finish its work, so the lock has
    // to be released first.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

bool PulseLoop::isLoopThread() const {
    return pa_threaded_mainloop_in_thread(mainloop_) != 0;
}

// Only stores the hooks: a connection that is already ready is not reported to a newly set
// onConnected.
void PulseLoop::setConnectionHooks(std::function<void(pa_context*)> onConnected,
                                   std::function<void()> onFailed) {
    PulseLock lock(*this);
    onConnected_ = std::move(onConnected);
    onFailed_ = std::move(onFailed);
}

HelperError PulseLoop::error(const std::string& step, int paError) {
    // Accepts either sign, as some calls return negative codes and pa_context_errno positive ones:
    // -6 and 6 both read as 6.
    if (paError < 0) paError = -paError;
    return HelperError("coreaudio", step + " failed (pulse error " + std::to_string(paError) +
                                        ": " + pa_strerror(paError) + ")");
}

void PulseLoop::dropContextWhileHoldingLock() {
    if (!context_) return;
    // Callbacks go first, because disconnecting changes the state and would otherwise report a
    // deliberate close through onFailed_.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseLoop::contextStateCallback(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseLoop*>(userdata);
    const pa_context_state_t state = pa_context_get_state(c);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && c == self->context_ &&
        self->onFailed_) {
        self->onFailed_();
    }
    self->signalWhileHoldingLock();
}

pa_context* PulseLoop::contextWhileHoldingLock() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    // Connecting needs this very thread to process the server's replies, so it cannot wait for
    // them here.
    if (isLoopThread()) throw HelperError("coreaudio", "audio server connection is not ready");
    if (connecting_) {
        // Another thread is connecting (its wait lets us in); share its outcome.
        waitWhileHoldingLock([this] { return !connecting_; }, connectTimeout + connectTimeout);
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
        throw HelperError("coreaudio", "connect audio server failed (no connection)");
    }
    connecting_ = true;
    // Clears the flag and wakes the waiting threads on every way out, exceptions included;
    // otherwise later callers would wait for a connect that has ended.
    struct Done {
        PulseLoop* loop;
        ~Done() {
            loop->connecting_ = false;
            loop->signalWhileHoldingLock();
        }
    } done{this};
    dropContextWhileHoldingLock();

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "OvraDavazAzuzed");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ovra.davazazuzed");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_),
                                            "OvraDavazAzuzed", props);
    pa_proplist_free(props);
    if (!context_) throw HelperError("coreaudio", "pa_context_new failed");
    pa_context_set_state_callback(context_, &PulseLoop::contextStateCallback, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before the drop, which releases the context that holds the error.
        const int err = pa_context_errno(context_);
        dropContextWhileHoldingLock();
        throw error("connect audio server", err);
    }
    pa_context* c = context_;
    const bool settled = waitWhileHoldingLock(
        [c] {
            const pa_context_state_t s = pa_context_get_state(c);
            // The states between connecting and ready count as good, so the wait goes on through
            // them and ends on ready, failed or terminated.
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        connectTimeout);
    if (!settled) {
        dropContextWhileHoldingLock();
        throw HelperError("coreaudio", "connect audio server failed (no answer within " +
                                           std::to_string(connectTimeout.count()) + " ms)");
    }
    if (pa_context_get_state(c) != PA_CONTEXT_READY) {
        const int err = pa_context_errno(c);
        dropContextWhileHoldingLock();
        throw error("connect audio server", err ? err : PA_ERR_CONNECTIONREFUSED);
    }
    // The context is ready by now, so a hook that asks for the connection gets it at the first
    // check instead of connecting again.
    if (onConnected_) onConnected_(context_);
    return context_;
}

// The condition is tested only at the start and after a wake-up, so whatever makes it true must
// also signal, or it goes unnoticed until another signal or the deadline.
bool PulseLoop::waitWhileHoldingLock(const std::function<bool()>& done,
                                     std::chrono::milliseconds timeout) {
    if (done()) return true;
    if (isLoopThread()) return false;  // waiting here would stop the loop itself
    Deadline deadline{mainloop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &tv, &deadlinePassed, &deadline);
    bool ok = false;
    for (;;) {
        // Tested before the deadline, so a result that arrives together with the time-out still
        // counts as success.
        if (done()) {
            ok = true;
            break;
        }
        if (deadline.passed) break;
        pa_threaded_mainloop_wait(mainloop_);
    }
    api->time_free(timer);
    return ok;
}

void PulseLoop::waitStreamReadyWhileHoldingLock(pa_stream* stream, const std::string& step) {
    const bool settled = waitWhileHoldingLock(
        [stream] {
            const pa_stream_state_t st = pa_stream_get_state(stream);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        operationTimeout);
    if (settled && pa_stream_get_state(stream) == PA_STREAM_READY) return;
    // A time-out leaves no error in the context, so it gets its own code; a stream that failed
    // with error 0 is reported as unknown.
    const int err = settled ? pa_context_errno(pa_stream_get_context(stream)) : PA_ERR_TIMEOUT;
    throw error(step, err ? err : PA_ERR_UNKNOWN);
}

// Takes over the caller's reference to the operation and releases it. A null operation, which the
// library returns when a request could not be made, counts as failure, as does one cancelled while
// waiting.
bool PulseLoop::waitOperationWhileHoldingLock(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    const bool ok = waitWhileHoldingLock(
        [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // Keeps the operation's callback from running later, when the data it points to may be gone.
    if (!ok) pa_operation_cancel(op);
    const bool done = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

}  // namespace ovra
