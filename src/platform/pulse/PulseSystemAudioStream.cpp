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
                                   std::string name) {
    RecordStreamOptions options;
    options.target = target;
    options.sampleRate = rate;
    options.channels = PulseSystemAudioStream::channels;
    options.fragmentFrames = rate * PulseSystemAudioStream::bufferMillis / 1000;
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
        loop_->setConnectionHooks([this](pa_context* c) { subscribeUnderLock(c); }, nullptr);
        {
            PulseLock lock(*loop_);
            pa_context* c = loop_->contextUnderLock();
            const auto sink = PulseServerQueries::defaultSinkUnderLock(*loop_, c);
            if (!sink || sink->rate == 0)
                throw HelperError("coreaudio", "find default sink failed (the server has none)");
            // Set before the pace opens, so that its first buffers and a failure while it
            // starts already count as the current stream's.
            sinkName_ = sink->name;
            sinkIndex_ = sink->index;
            rate_ = sink->rate;
            paceGeneration_ = 1;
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
    RecordStreamOptions options =
        monitorOptions(RecordStreamOptions::Target::sinkMonitor, rate, "system audio");
    options.device = sink;
    return std::make_unique<PulseRecordStream>(
        loop_, options,
        [this, generation](const float* samples, size_t frames) {
            paceUnderLock(generation, samples, frames);
        },
        [this, generation](const HelperError& error) { paceFailedUnderLock(generation, error); });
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

void PulseSystemAudioStream::subscribeUnderLock(pa_context* c) {
    pa_context_set_subscribe_callback(c, &PulseSystemAudioStream::subscribeCallback, this);
    // Default output changes always; playing streams only when the mix is made of them.
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | (filtering_ ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseSystemAudioStream::subscribeCallback(pa_context*, pa_subscription_event_type_t type,
                                               uint32_t, void* self) {
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SERVER)
        static_cast<PulseSystemAudioStream*>(self)->scheduleFollowUnderLock();
}

void PulseSystemAudioStream::scheduleFollowUnderLock() {
    if (!ready_ || stopped_ || failed_ || followPending_) return;
    followPending_ = true;
    followQueue_.async([this, ref = lifetime_.ref()] { ref.run([&] { follow(); }); });
}

void PulseSystemAudioStream::follow() {
    std::optional<PulseServerQueries::Sink> sink;
    std::vector<PulseServerQueries::PlayingStream> playing;
    std::string currentSink;
    uint64_t generation = 0;
    {
        PulseLock lock(*loop_);
        followPending_ = false;
        if (stopped_ || failed_) return;
        try {
            pa_context* c = loop_->contextUnderLock();
            sink = PulseServerQueries::defaultSinkUnderLock(*loop_, c);
            if (filtering_) playing = PulseServerQueries::playingStreamsUnderLock(*loop_, c);
        } catch (const HelperError&) {
            return;  // the pace stream reports a lost server
        }
        currentSink = sinkName_;
        generation = paceGeneration_ + 1;
    }

    std::vector<std::unique_ptr<RecordStream>> closing;
    if (sink && sink->rate > 0 && sink->name != currentSink) {
        {
            PulseLock lock(*loop_);
            if (stopped_ || failed_) return;
            closing.push_back(std::move(pace_));
            for (auto& [index, monitor] : monitors_) closing.push_back(std::move(monitor.stream));
            monitors_.clear();
            sinkName_ = sink->name;
            sinkIndex_ = sink->index;
            rate_ = sink->rate;
            paceGeneration_ = generation;
        }
        closing.clear();
        std::unique_ptr<RecordStream> pace;
        try {
            pace = openPace(sink->name, sink->rate, generation);
        } catch (const HelperError& error) {
            // Without its pace the capture would only be silent: report it as failed.
            PulseLock lock(*loop_);
            paceFailedUnderLock(generation, error);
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
        for (const auto& p : playing)
            if (p.sink == sinkIndex_ && !(p.pid && excluded_.count(*p.pid))) wanted.insert(p.index);
        for (auto it = monitors_.begin(); it != monitors_.end();) {
            if (wanted.count(it->first) && !it->second.failed) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->second.stream));
            it = monitors_.erase(it);
        }
        for (uint32_t index : wanted)
            if (!monitors_.count(index)) toOpen.push_back(index);
        rate = rate_;
        paceAt = paceGeneration_;
    }
    closing.clear();
    for (uint32_t index : toOpen) {
        RecordStreamOptions options =
            monitorOptions(RecordStreamOptions::Target::sinkInputMonitor, rate,
                           "system audio (stream " + std::to_string(index) + ")");
        options.sinkInput = index;
        std::unique_ptr<RecordStream> stream;
        try {
            stream = std::make_unique<PulseRecordStream>(
                loop_, options,
                [this, index](const float* samples, size_t frames) {
                    monitorDataUnderLock(index, samples, frames);
                },
                [this, index](const HelperError&) { monitorFailedUnderLock(index); });
        } catch (const HelperError&) {
            continue;  // the stream ended meanwhile; its removal event follows
        }
        PulseLock lock(*loop_);
        // Opened for a sink the capture has left since: drop it.
        if (stopped_ || failed_ || paceGeneration_ != paceAt) {
            closing.push_back(std::move(stream));
            continue;
        }
        monitors_.try_emplace(
            index, Monitor{std::move(stream),
                           MixInput(MixInput::samplesFor(rate_, primeMillis, channels),
                                    MixInput::samplesFor(rate_, backlogMillis, channels))});
    }
}

void PulseSystemAudioStream::paceUnderLock(uint64_t generation, const float* samples,
                                           size_t frames) {
    if (stopped_ || failed_ || frames == 0 || generation != paceGeneration_) return;
    const size_t count = frames * channels;
    if (!filtering_) {
        onSamples_(SystemAudioBuffer{static_cast<double>(rate_), channels,
                                     std::vector<float>(samples, samples + count)});
        return;
    }
    mix_.assign(count, 0.0f);
    for (auto& [index, monitor] : monitors_)
        if (!monitor.failed) monitor.input.addTo(mix_.data(), count);
    onSamples_(SystemAudioBuffer{static_cast<double>(rate_), channels, mix_});
}

void PulseSystemAudioStream::monitorDataUnderLock(uint32_t index, const float* samples,
                                                  size_t frames) {
    if (stopped_) return;
    auto it = monitors_.find(index);
    if (it == monitors_.end()) return;
    it->second.input.append(samples, frames * channels);
}

void PulseSystemAudioStream::monitorFailedUnderLock(uint32_t index) {
    auto it = monitors_.find(index);
    if (it != monitors_.end()) it->second.failed = true;
    // A playing stream that ended takes its monitor with it; one that still plays is reopened.
    scheduleFollowUnderLock();
}

void PulseSystemAudioStream::paceFailedUnderLock(uint64_t generation, const HelperError& error) {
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
