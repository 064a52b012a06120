#include "platform/pulse/PulseSystemAudioStream.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseRecordStream.h"
#include "platform/pulse/PulseServerQueries.h"
#include "runtime/HelperError.h"

namespace ovra {

namespace {

RecordStreamOptions monitorOptions(RecordStreamOptions::Target target, uint32_t rate,
                                   uint32_t millis, std::string name) {
    RecordStreamOptions options;
    options.target = target;
    options.sampleRate = rate;
    options.channels = PulseSystemAudioStream::channels;
    options.fragmentFrames = rate * millis / 1000;
    // A monitor moved elsewhere would record something else; failing is better.
    options.dontMove = true;
    options.streamName = std::move(name);
    options.role = "production";
    return options;
}

}  // namespace

PulseSystemAudioStream::PulseSystemAudioStream(const SystemAudioFilter& filter,
                                               SystemAudioTap::SampleHandler onSamples,
                                               SystemAudioTap::StopHandler onStopped)
    : onSamples_(std::move(onSamples)), onStopped_(std::move(onStopped)) {
    excluded_.insert(filter.excludedPids.begin(), filter.excludedPids.end());
    if (filter.excludeCurrentProcess) excluded_.insert(static_cast<int32_t>(::getpid()));
    filtering_ = !excluded_.empty();
    try {
        loop_ = std::make_shared<PulseLoop>();
        loop_->setConnectionHooks([this](pa_context* c) { subscribeWhileHoldingLock(c); }, nullptr);
        {
            PulseLock lock(*loop_);
            pa_context* c = loop_->contextWhileHoldingLock();
            const auto sink = PulseServerQueries::defaultSinkWhileHoldingLock(*loop_, c);
            if (!sink || sink->rate == 0)
                throw HelperError("coreaudio", "find default sink failed (the server has none)");
            // Set before the pace opens, so that its first buffers and a failure while it
            // starts already count as the current stream's.
            sinkName_ = sink->name;
            sinkIndex_ = sink->index;
            rate_ = sink->rate;
            paceGeneration_ = 1;
            ownConnections_ =
                PulseServerQueries::isPipeWireWhileHoldingLock(*loop_, c).value_or(false);
        }
        auto pace = openPace(sinkName_, rate_, 1);
        PulseLock lock(*loop_);
        pace_ = std::move(pace);
    } catch (const std::exception& error) {
        // Ends the loop's thread while the members its callbacks touch still exist.
        loop_.reset();
        const auto* helper = dynamic_cast<const HelperError*>(&error);
        throw SystemAudioTapError(helper ? helper->message() : std::string(error.what()));
    }
    // Changes seen while starting were held back until now; this first round catches up.
    {
        PulseLock lock(*loop_);
        ready_ = true;
    }
    followQueue_.sync([this] { follow(); });
}

std::unique_ptr<RecordStream> PulseSystemAudioStream::openPace(const std::string& sink,
                                                               uint32_t rate, uint64_t generation) {
    RecordStreamOptions options = monitorOptions(RecordStreamOptions::Target::sinkMonitor, rate,
                                                 bufferMillis, "system audio");
    options.device = sink;
    return std::make_unique<PulseRecordStream>(
        loop_, options,
        [this, generation](const float* samples, size_t frames) {
            paceWhileHoldingLock(generation, samples, frames);
        },
        [this, generation](const HelperError& error) {
            paceFailedWhileHoldingLock(generation, error);
        });
}

PulseSystemAudioStream::~PulseSystemAudioStream() {
    stop();
    lifetime_.end();
    loop_.reset();
}

void PulseSystemAudioStream::stop() {
    if (!loop_) return;
    {
        PulseLock lock(*loop_);
        stopped_ = true;
    }
    // A follow or failure report under way finishes; any later one sees the stop and does nothing.
    followQueue_.drain();
    std::unique_ptr<RecordStream> pace;
    std::map<uint32_t, Monitor> monitors;
    {
        PulseLock lock(*loop_);
        pace = std::move(pace_);
        monitors = std::move(monitors_);
        monitors_.clear();
    }
    if (pace) pace->stop();
    for (auto& [index, monitor] : monitors)
        if (monitor.stream) monitor.stream->stop();
}

void PulseSystemAudioStream::subscribeWhileHoldingLock(pa_context* c) {
    pa_context_set_subscribe_callback(c, &PulseSystemAudioStream::subscribeCallback, this);
    // Default output changes always; playing streams only when the mix is made of them.
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | (filtering_ ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseSystemAudioStream::subscribeCallback(pa_context*, pa_subscription_event_type_t type,
                                               uint32_t, void* self) {
    auto* stream = static_cast<PulseSystemAudioStream*>(self);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // A new stream, or one moved here, may belong to a left-out process.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
        stream->holdWhileHoldingLock();
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SERVER)
        stream->scheduleFollowWhileHoldingLock();
}

void PulseSystemAudioStream::holdWhileHoldingLock() {
    ++changes_;
    if (!mixing_) holding_ = true;
}

void PulseSystemAudioStream::scheduleFollowWhileHoldingLock() {
    if (!ready_ || stopped_ || failed_ || followPending_) return;
    followPending_ = true;
    followQueue_.async([this, ref = lifetime_.ref()] { ref.run([&] { follow(); }); });
}

void PulseSystemAudioStream::follow() {
    std::optional<PulseServerQueries::Sink> sink;
    std::vector<PulseServerQueries::PlayingStream> playing;
    std::string currentSink;
    uint64_t generation = 0;
    uint64_t changesSeen = 0;
    {
        PulseLock lock(*loop_);
        followPending_ = false;
        if (stopped_ || failed_) return;
        // The answers below tell of every stream announced before they were asked for.
        changesSeen = changes_;
        try {
            pa_context* c = loop_->contextWhileHoldingLock();
            sink = PulseServerQueries::defaultSinkWhileHoldingLock(*loop_, c);
            if (filtering_) playing = PulseServerQueries::playingStreamsWhileHoldingLock(*loop_, c);
        } catch (const HelperError&) {
            return;  // the pace stream reports a lost server
        }
        currentSink = sinkName_;
        generation = paceGeneration_ + 1;
    }

    std::vector<std::unique_ptr<RecordStream>> closing;
    std::vector<std::unique_ptr<PulseRecordStream>> closingMonitors;
    if (sink && sink->rate > 0 && sink->name != currentSink) {
        {
            PulseLock lock(*loop_);
            if (stopped_ || failed_) return;
            closing.push_back(std::move(pace_));
            for (auto& [index, monitor] : monitors_)
                closingMonitors.push_back(std::move(monitor.stream));
            monitors_.clear();
            // Held samples were not looked at: silence at the old sink's rate takes their
            // place. The new sink's are held until its streams have been looked at.
            if (!tail_.empty()) emitWhileHoldingLock(tail_.data(), tail_.size());
            tail_.clear();
            crossfade_.clear();
            if (!held_.empty()) {
                std::fill(held_.begin(), held_.end(), 0.0f);
                emitWhileHoldingLock(held_.data(), held_.size());
                held_.clear();
            }
            if (filtering_ && !mixing_) holding_ = true;
            sinkName_ = sink->name;
            sinkIndex_ = sink->index;
            rate_ = sink->rate;
            paceGeneration_ = generation;
        }
        closing.clear();
        closingMonitors.clear();
        std::unique_ptr<RecordStream> pace;
        try {
            pace = openPace(sink->name, sink->rate, generation);
        } catch (const HelperError& error) {
            // Without its pace the capture would only be silent: report it as failed.
            PulseLock lock(*loop_);
            paceFailedWhileHoldingLock(generation, error);
            return;
        }
        PulseLock lock(*loop_);
        if (stopped_ || failed_) {
            closing.push_back(std::move(pace));
            return;
        }
        pace_ = std::move(pace);
    }

    std::vector<uint32_t> toOpen;
    uint32_t rate = 0;
    uint64_t paceAt = 0;
    {
        PulseLock lock(*loop_);
        if (stopped_ || failed_ || !filtering_) return;
        std::set<uint32_t> wanted;
        bool leftOutPlays = false;
        for (const auto& p : playing) {
            if (p.sink != sinkIndex_) continue;
            if (p.pid && excluded_.count(*p.pid))
                leftOutPlays = true;
            else
                wanted.insert(p.index);
        }
        if (leftOutPlays && !mixing_) startMixingWhileHoldingLock();
        // The sink's monitor still carries what the left-out stream played last: the mix goes
        // on a little longer before the monitor takes over.
        if (leftOutPlays) {
            releasing_ = 0;
            released_ = false;
        } else if (mixing_ && released_) {
            stopMixingWhileHoldingLock();
        } else if (mixing_ && releasing_ == 0) {
            releasing_ = MixInput::samplesFor(rate_, releaseMillis, channels);
        }
        if (!mixing_ && holding_ && changes_ == changesSeen) {
            holding_ = false;
            if (!held_.empty()) emitWholeWhileHoldingLock(held_.data(), held_.size());
            held_.clear();
        }
        for (auto it = monitors_.begin(); it != monitors_.end();) {
            if (wanted.count(it->first) && !it->second.feed->failed) {
                ++it;
                continue;
            }
            closingMonitors.push_back(std::move(it->second.stream));
            it = monitors_.erase(it);
        }
        for (uint32_t index : wanted)
            if (!monitors_.count(index)) toOpen.push_back(index);
        rate = rate_;
        paceAt = paceGeneration_;
    }
    closingMonitors.clear();
    for (uint32_t index : toOpen) {
        RecordStreamOptions options =
            monitorOptions(RecordStreamOptions::Target::sinkInputMonitor, rate, bufferMillis,
                           "system audio (stream " + std::to_string(index) + ")");
        options.sinkInput = index;
        {
            PulseLock lock(*loop_);
            options.startPaused = !mixing_;
        }
        auto feed = std::make_shared<MonitorFeed>(
            MixInput(MixInput::samplesFor(rate, primeMillis, channels),
                     MixInput::samplesFor(rate, backlogMillis, channels),
                     MixInput::samplesFor(rate, fadeMillis, 1), channels));
        std::unique_ptr<PulseRecordStream> stream;
        try {
            stream = std::make_unique<PulseRecordStream>(
                ownConnections_ ? std::make_shared<PulseLoop>() : loop_, options,
                [feed](const float* samples, size_t frames) {
                    std::lock_guard guard(feed->mutex);
                    // A paused monitor's last deliveries are of no use.
                    if (!feed->taking) return;
                    if (feed->dropNext) {
                        feed->dropNext = false;
                        return;
                    }
                    feed->input.append(samples, frames * channels);
                },
                [this, feed](const HelperError&) {
                    feed->failed = true;
                    monitorFailed();
                });
        } catch (const HelperError&) {
            continue;  // the stream ended meanwhile (or no connection): its removal event follows
        }
        PulseLock lock(*loop_);
        // Opened for a sink the capture has left since, or no longer needed: drop it.
        if (stopped_ || failed_ || paceGeneration_ != paceAt) {
            closingMonitors.push_back(std::move(stream));
            continue;
        }
        // The capture switched while the stream opened.
        if (options.startPaused == mixing_) stream->setPaused(!mixing_);
        {
            std::lock_guard guard(feed->mutex);
            feed->taking = mixing_;
        }
        monitors_.try_emplace(index, Monitor{std::move(stream), std::move(feed)});
    }
}

void PulseSystemAudioStream::paceWhileHoldingLock(uint64_t generation, const float* samples,
                                                  size_t frames) {
    if (stopped_ || failed_ || frames == 0 || generation != paceGeneration_) return;
    const size_t count = frames * channels;
    if (!filtering_) {
        emitWhileHoldingLock(samples, count);
    } else if (mixing_) {
        if (catching_) {
            caught_ += count;
            if (!caughtUpWhileHoldingLock() &&
                caught_ < MixInput::samplesFor(rate_, catchLimitMillis, channels))
                return;
            catching_ = false;
        }
        mix_.assign(count, 0.0f);
        for (auto& [index, monitor] : monitors_) {
            if (monitor.feed->failed) continue;
            std::lock_guard guard(monitor.feed->mutex);
            monitor.feed->input.addTo(mix_.data(), count);
        }
        emitWhileHoldingLock(mix_.data(), count);
        if (releasing_ > 0) {
            releasing_ -= std::min(releasing_, count);
            // The follow switches, away from this thread (which may not pause its own
            // connection's streams).
            if (releasing_ == 0) {
                released_ = true;
                scheduleFollowWhileHoldingLock();
            }
        }
    } else if (holding_) {
        held_.insert(held_.end(), samples, samples + count);
        const size_t limit = MixInput::samplesFor(rate_, holdLimitMillis, channels);
        if (held_.size() > limit)
            held_.erase(held_.begin(), held_.begin() + static_cast<long>(held_.size() - limit));
    } else {
        emitWholeWhileHoldingLock(samples, count);
    }
}

void PulseSystemAudioStream::startMixingWhileHoldingLock() {
    // What came after the announcement may hold the left-out stream: it is dropped, and the
    // output goes on with the other streams' first samples.
    held_.clear();
    const size_t frames = tail_.size() / channels;
    for (size_t i = 0; i < tail_.size(); ++i) tail_[i] *= rising(frames - 1 - i / channels, frames);
    if (!tail_.empty()) emitWhileHoldingLock(tail_.data(), tail_.size());
    tail_.clear();
    crossfade_.clear();
    holding_ = false;
    mixing_ = true;
    releasing_ = 0;
    released_ = false;
    catching_ = true;
    caught_ = 0;
    for (auto& [index, monitor] : monitors_) {
        {
            std::lock_guard guard(monitor.feed->mutex);
            monitor.feed->input.clear();
            monitor.feed->taking = true;
        }
        if (monitor.stream) monitor.stream->setPaused(false);
    }
}

void PulseSystemAudioStream::stopMixingWhileHoldingLock() {
    mixing_ = false;
    releasing_ = 0;
    released_ = false;
    catching_ = false;
    // Held until the streams' announcements have all been looked at.
    holding_ = true;
    crossfade_.assign(fadeSamplesWhileHoldingLock(), 0.0f);
    for (auto& [index, monitor] : monitors_) {
        {
            std::lock_guard guard(monitor.feed->mutex);
            if (!monitor.feed->failed)
                monitor.feed->input.addTo(crossfade_.data(), crossfade_.size());
            monitor.feed->input.clear();
            monitor.feed->taking = false;
            monitor.feed->dropNext = true;
        }
        if (monitor.stream) monitor.stream->setPaused(true);
    }
}

// Every stream that delivers has gathered enough to join (one that delivers nothing, paused by
// its program, does not hold the others back).
bool PulseSystemAudioStream::caughtUpWhileHoldingLock() const {
    bool any = false;
    for (const auto& [index, monitor] : monitors_) {
        if (monitor.feed->failed) continue;
        std::lock_guard guard(monitor.feed->mutex);
        if (monitor.feed->input.waiting() == 0) continue;
        if (!monitor.feed->input.ready()) return false;
        any = true;
    }
    return any || monitors_.empty();
}

size_t PulseSystemAudioStream::fadeSamplesWhileHoldingLock() const {
    return MixInput::samplesFor(rate_, fadeMillis, channels);
}

void PulseSystemAudioStream::emitWholeWhileHoldingLock(const float* samples, size_t count) {
    tail_.insert(tail_.end(), samples, samples + count);
    if (!crossfade_.empty() && tail_.size() >= crossfade_.size()) {
        const size_t frames = crossfade_.size() / channels;
        for (size_t i = 0; i < crossfade_.size(); ++i) {
            const float w = rising(i / channels, frames);
            tail_[i] = crossfade_[i] * (1 - w) + tail_[i] * w;
        }
        crossfade_.clear();
    }
    const size_t keep = fadeSamplesWhileHoldingLock();
    if (tail_.size() <= keep) return;
    const size_t out = tail_.size() - keep;
    emitWhileHoldingLock(tail_.data(), out);
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<long>(out));
}

void PulseSystemAudioStream::emitWhileHoldingLock(const float* samples, size_t count) {
    onSamples_(SystemAudioBuffer{static_cast<double>(rate_), channels,
                                 std::vector<float>(samples, samples + count)});
}

// On the monitor's own connection thread, whose lock the pace's side takes under its own: the
// follow runs away from both.
void PulseSystemAudioStream::monitorFailed() {
    // A playing stream that ended takes its monitor with it; one that still plays is reopened.
    followQueue_.async([this, ref = lifetime_.ref()] { ref.run([&] { follow(); }); });
}

void PulseSystemAudioStream::paceFailedWhileHoldingLock(uint64_t generation,
                                                        const HelperError& error) {
    if (stopped_ || failed_ || generation != paceGeneration_) return;
    failed_ = true;
    followQueue_.async([this, ref = lifetime_.ref(), message = error.message()] {
        ref.run([&] {
            {
                PulseLock lock(*loop_);
                if (stopped_) return;
            }
            onStopped_(SystemAudioTapError(message));
        });
    });
}

}  // namespace ovra
