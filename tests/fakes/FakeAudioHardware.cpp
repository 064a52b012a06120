/*
 * Plays the part of audio hardware in memory, so that tests can set up devices, force failures and
 * drive streams by hand. Each successful open creates a state object shared by the returned stream
 * and the hardware's own list, so a test can still inspect it after the stream is destroyed.
 * Setters change what later snapshots, opens and property queries see, but they tell no listener;
 * a test calls a notify method for that. One mutex guards the hardware's data, and each stream
 * state has its own.
 */
#include "fakes/FakeAudioHardware.h"

#include <algorithm>

#include "runtime/Scheduler.h"

namespace ovra {

namespace {

class FakePlaybackStream final : public PlaybackStream {
public:
    explicit FakePlaybackStream(std::shared_ptr<FakePlaybackState> state)
        : state_(std::move(state)) {}
    // Buffers still waiting are dropped without their onPlayed callbacks. The state itself lives
    // on in the hardware's list, marked closed.
    ~FakePlaybackStream() override {
        std::lock_guard guard(state_->mutex);
        state_->closed = true;
        state_->running = false;
        state_->scheduled.clear();
    }
    std::string sinkName() const override {
        std::lock_guard guard(state_->mutex);
        return state_->options.sink;
    }
    void schedule(std::vector<float> samples, std::function<void()> onPlayed) override {
        std::lock_guard guard(state_->mutex);
        // This record keeps growing for the life of the stream: playing or discarding empties only
        // the scheduled list.
        state_->everything.insert(state_->everything.end(), samples.begin(), samples.end());
        state_->scheduled.push_back({std::move(samples), std::move(onPlayed)});
    }
    // The dropped buffers' onPlayed callbacks are not called; the counter lets a test see that a
    // discard took place.
    void discard() override {
        std::lock_guard guard(state_->mutex);
        state_->scheduled.clear();
        ++state_->discards;
    }
    void setVolume(float volume) override {
        std::lock_guard guard(state_->mutex);
        state_->volume = volume;
    }
    bool isRunning() const override {
        std::lock_guard guard(state_->mutex);
        return state_->running;
    }

private:
    std::shared_ptr<FakePlaybackState> state_;
};

class FakeRecordStream final : public RecordStream {
public:
    explicit FakeRecordStream(std::shared_ptr<FakeRecordState> state) : state_(std::move(state)) {}
    ~FakeRecordStream() override { stop(); }
    std::string deviceName() const override {
        std::lock_guard guard(state_->mutex);
        return state_->options.device;
    }
    uint32_t sampleRate() const override {
        std::lock_guard guard(state_->mutex);
        return state_->rate;
    }
    bool captureTimesExact() const override {
        std::lock_guard guard(state_->mutex);
        return state_->timesExact;
    }
    // Takes the mutex that deliver and fail hold while they call handlers, so a stop from another
    // thread waits for a running handler, and once it returns no further one is started. Stopping
    // twice is harmless.
    void stop() override {
        std::lock_guard guard(state_->mutex);
        state_->stopped = true;
    }

private:
    std::shared_ptr<FakeRecordState> state_;
};

}  // namespace

// Takes the whole list first and calls back unlocked, so a callback may schedule more. With two
// buffers waiting, a third scheduled by the first callback stays for the next call.
void FakePlaybackState::playAll() {
    std::vector<Buffer> played;
    {
        std::lock_guard guard(mutex);
        played.swap(scheduled);
    }
    for (Buffer& b : played)
        if (b.onPlayed) b.onPlayed();
}

// Pending buffers vanish without onPlayed, as their audio was not heard. The handler is copied and
// called unlocked, so it may use or destroy the stream; a second call reports the failure again.
void FakePlaybackState::fail() {
    PlaybackStream::FailureHandler handler;
    {
        std::lock_guard guard(mutex);
        running = false;
        scheduled.clear();
        handler = onFailure;
    }
    if (handler)
        handler(HelperError("coreaudio", "playback stream failed (pulse error 12: Entity killed)"));
}

// Sums the samples of buffers neither played nor discarded: waiting buffers of 480 and 240 samples
// give 720.
size_t FakePlaybackState::scheduledFrames() {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for (const Buffer& b : scheduled) n += b.samples.size();
    return n;
}

// The reading is taken before the hook runs, so the caller gets a result that the hook's change
// has already made stale. Swapping the hook out makes it run once, and calling it unlocked lets it
// use the setters. An unreachable hardware gives an empty result, yet the hook still runs.
std::optional<HardwareSnapshot> FakeAudioHardware::snapshot() {
    std::optional<HardwareSnapshot> reading;
    std::function<void()> after;
    {
        std::lock_guard guard(mutex_);
        if (reachable_) reading = state_;
        after.swap(afterSnapshot_);
    }
    if (after) after();
    return reading;
}

void FakeAudioHardware::afterNextSnapshot(std::function<void()> change) {
    std::lock_guard guard(mutex_);
    afterSnapshot_ = std::move(change);
}

// A set given through setProperties decides alone, so an empty set denies every property; without
// one the answer comes from the current devices.
bool FakeAudioHardware::hasProperty(uint32_t device, HardwareProperty property) {
    std::lock_guard guard(mutex_);
    if (auto it = properties_.find(device); it != properties_.end())
        return it->second.count(property) > 0;
    return offersProperty(state_, device, property);
}

// A forced failure returns its status and leaves the handle untouched. The queue is kept as a
// plain pointer, so it must outlive the registration.
int32_t FakeAudioHardware::addListener(uint32_t object, HardwareProperty property, Scheduler& queue,
                                       std::function<void()> block, ListenerHandle& handle) {
    std::lock_guard guard(mutex_);
    if (auto it = failures_.find({object, property}); it != failures_.end()) return it->second;
    handle = next_++;
    listeners_.emplace(handle, Registration{object, property, &queue, std::move(block)});
    return 0;
}

// An unknown handle is ignored. A block already posted to its queue is not recalled and may still
// run.
void FakeAudioHardware::removeListener(ListenerHandle handle) {
    std::lock_guard guard(mutex_);
    listeners_.erase(handle);
}

std::unique_ptr<PlaybackStream> FakeAudioHardware::openPlaybackStream(
    const PlaybackStreamOptions& options, PlaybackStream::FailureHandler onFailure) {
    std::lock_guard guard(mutex_);
    // The error stays set, so each open fails until failPlaybackOpen clears it with an empty
    // value. A failed open adds nothing to the stream list.
    if (openError_) throw *openError_;
    auto state = std::make_shared<FakePlaybackState>();
    state->options = options;
    state->onFailure = std::move(onFailure);
    streams_.push_back(state);
    return std::make_unique<FakePlaybackStream>(state);
}

std::unique_ptr<RecordStream> FakeAudioHardware::openRecordStream(
    const RecordStreamOptions& options, RecordStream::DataHandler onData,
    RecordStream::FailureHandler onFailure) {
    std::lock_guard guard(mutex_);
    if (recordOpenError_) throw *recordOpenError_;
    auto state = std::make_shared<FakeRecordState>();
    state->options = options;
    // A stream that asks for the device's rate gets the one set by setDeviceRate, whatever
    // sampleRate says.
    state->rate = options.deviceRate ? deviceRate_ : options.sampleRate;
    state->onData = std::move(onData);
    state->onFailure = std::move(onFailure);
    // Copied at open time, so changing the setting later affects only streams opened afterwards.
    state->timesExact = recordTimesExact_;
    recordStreams_.push_back(state);
    return std::make_unique<FakeRecordStream>(state);
}

// Reports the capture time before the samples it belongs to. The handler gets a frame count: 960
// values in 2 channels are 480 frames. Zero channels returns early, which also avoids a division
// by zero. Both handlers run with the mutex held.
void FakeRecordState::deliver(const std::vector<float>& interleaved,
                              std::optional<int64_t> captureUsec) {
    std::lock_guard guard(mutex);
    if (stopped || !onData || options.channels == 0) return;
    if (captureUsec && options.onCaptureTime) options.onCaptureTime(*captureUsec);
    onData(interleaved.data(), interleaved.size() / options.channels);
}

void FakeRecordState::fail(const HelperError& error) {
    std::lock_guard guard(mutex);
    if (stopped) return;
    // Set before the handler is called, so a failure is reported at most once and later deliveries
    // are ignored.
    stopped = true;
    if (onFailure) onFailure(error);
}

void FakeAudioHardware::setDeviceRate(uint32_t rate) {
    std::lock_guard guard(mutex_);
    deviceRate_ = rate;
}

void FakeAudioHardware::setRecordTimesExact(bool exact) {
    std::lock_guard guard(mutex_);
    recordTimesExact_ = exact;
}

void FakeAudioHardware::failRecordOpen(std::optional<HelperError> error) {
    std::lock_guard guard(mutex_);
    recordOpenError_ = std::move(error);
}

// Lists streams in the order they were opened, including those already stopped.
std::vector<std::shared_ptr<FakeRecordState>> FakeAudioHardware::recordStreams() {
    std::lock_guard guard(mutex_);
    return recordStreams_;
}

void FakeAudioHardware::setDevices(std::vector<HardwareDevice> devices, uint32_t defaultInput,
                                   uint32_t defaultOutput) {
    std::lock_guard guard(mutex_);
    state_.devices = std::move(devices);
    state_.defaultInput = defaultInput;
    state_.defaultOutput = defaultOutput;
}

void FakeAudioHardware::setDefaultOutput(uint32_t id) {
    std::lock_guard guard(mutex_);
    state_.defaultOutput = id;
}

// A default that pointed at the removed device becomes 0; no other device is promoted in its
// place.
void FakeAudioHardware::removeDevice(uint32_t id) {
    std::lock_guard guard(mutex_);
    std::erase_if(state_.devices, [id](const HardwareDevice& d) { return d.id == id; });
    if (state_.defaultOutput == id) state_.defaultOutput = 0;
    if (state_.defaultInput == id) state_.defaultInput = 0;
}

// The change runs with the mutex held and edits the device in place; an unknown id changes
// nothing.
void FakeAudioHardware::update(uint32_t id, const std::function<void(HardwareDevice&)>& change) {
    std::lock_guard guard(mutex_);
    for (HardwareDevice& d : state_.devices)
        if (d.id == id) change(d);
}

void FakeAudioHardware::setReachable(bool reachable) {
    std::lock_guard guard(mutex_);
    reachable_ = reachable;
}

// Replaces any earlier set for the device, and stays in force even if the device list is changed
// later.
void FakeAudioHardware::setProperties(uint32_t device, std::set<HardwareProperty> properties) {
    std::lock_guard guard(mutex_);
    properties_[device] = std::move(properties);
}

// Affects only later addListener calls for this exact object and property; listeners already
// registered stay.
void FakeAudioHardware::failListener(uint32_t object, HardwareProperty property, int32_t status) {
    std::lock_guard guard(mutex_);
    failures_[{object, property}] = status;
}

void FakeAudioHardware::failPlaybackOpen(std::optional<HelperError> error) {
    std::lock_guard guard(mutex_);
    openError_ = std::move(error);
}

// Posts a copy of each matching block to the queue it was registered with.
void FakeAudioHardware::notify(uint32_t object, HardwareProperty property) {
    std::lock_guard guard(mutex_);
    for (auto& [handle, r] : listeners_)
        if (r.object == object && r.property == property) r.queue->async(r.block);
}

void FakeAudioHardware::notifyAll() {
    std::lock_guard guard(mutex_);
    for (auto& [handle, r] : listeners_) r.queue->async(r.block);
}

size_t FakeAudioHardware::listenerCount() {
    std::lock_guard guard(mutex_);
    return listeners_.size();
}

size_t FakeAudioHardware::listenerCount(uint32_t object) {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(
        std::count_if(listeners_.begin(), listeners_.end(),
                      [object](const auto& e) { return e.second.object == object; }));
}

// Returns copies, so a test can keep a block and run it after its listener was removed, as a late
// notification would.
std::vector<FakeAudioHardware::Registration> FakeAudioHardware::registrations() {
    std::lock_guard guard(mutex_);
    std::vector<Registration> list;
    for (auto& [handle, r] : listeners_) list.push_back(r);
    return list;
}

std::vector<std::shared_ptr<FakePlaybackState>> FakeAudioHardware::playbackStreams() {
    std::lock_guard guard(mutex_);
    return streams_;
}

// Null until a first open succeeds; a closed stream still counts as the last one.
std::shared_ptr<FakePlaybackState> FakeAudioHardware::lastPlaybackStream() {
    std::lock_guard guard(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

HardwareDevice FakeAudioHardware::output(uint32_t id, std::string uid, std::string name,
                                         AudioTransport transport, int channels) {
    HardwareDevice d;
    d.id = id;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.transport = transport;
    d.outputChannels = channels;
    d.alive = true;
    return d;
}

HardwareDevice FakeAudioHardware::input(uint32_t id, std::string uid, std::string name,
                                        AudioTransport transport, int channels) {
    // Reuses the output builder with 0 output channels, so the device is alive but can only
    // record.
    HardwareDevice d = output(id, std::move(uid), std::move(name), transport, 0);
    d.inputChannels = channels;
    return d;
}

}  // namespace ovra
