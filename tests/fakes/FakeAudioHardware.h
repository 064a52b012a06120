#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/AudioHardware.h"
#include "runtime/HelperError.h"

namespace ovra {

// What a fake playback stream saw; shared with the test after the player owns the stream.
struct FakePlaybackState {
    struct Buffer {
        std::vector<float> samples;
        std::function<void()> onPlayed;
    };
    std::mutex mutex;
    PlaybackStreamOptions options;
    std::vector<Buffer> scheduled;  // not yet played or discarded
    std::vector<float> everything;  // every sample ever scheduled
    int discards = 0;
    float volume = 1.0f;
    bool running = true;
    bool closed = false;
    PlaybackStream::FailureHandler onFailure;

    // Reports every scheduled buffer as played, as the server's thread would.
    void playAll();
    // The stream stops working (sink gone, server died).
    void fail();
    size_t scheduledFrames();
};

// A fake record stream as the test drives it; shared with the test after the capture owns it.
struct FakeRecordState {
    std::mutex mutex;
    RecordStreamOptions options;
    uint32_t rate = 0;  // the rate the stream reports
    RecordStream::DataHandler onData;
    RecordStream::FailureHandler onFailure;
    bool stopped = false;
    bool timesExact = true;  // what the stream says of its capture times

    // Hands interleaved samples to the stream's owner, as the server's thread would; nothing
    // once the stream is stopped.
    // With a capture time, the owner that asked for it hears it first.
    void deliver(const std::vector<float>& interleaved,
                 std::optional<int64_t> captureUsec = std::nullopt);
    // The stream stops working (device gone, server died).
    void fail(const HelperError& error);
};

// The audio server as tests script it: devices, defaults, listener registrations and streams.
class FakeAudioHardware final : public AudioHardware {
public:
    struct Registration {
        uint32_t object;
        HardwareProperty property;
        Scheduler* queue;
        std::function<void()> block;
    };

    std::optional<HardwareSnapshot> snapshot() override;
    bool hasProperty(uint32_t device, HardwareProperty property) override;
    int32_t addListener(uint32_t object, HardwareProperty property, Scheduler& queue,
                        std::function<void()> block, ListenerHandle& handle) override;
    void removeListener(ListenerHandle handle) override;
    std::unique_ptr<PlaybackStream> openPlaybackStream(
        const PlaybackStreamOptions& options, PlaybackStream::FailureHandler onFailure) override;
    std::unique_ptr<RecordStream> openRecordStream(const RecordStreamOptions& options,
                                                   RecordStream::DataHandler onData,
                                                   RecordStream::FailureHandler onFailure) override;

    // Scripting.
    void setDevices(std::vector<HardwareDevice> devices, uint32_t defaultInput,
                    uint32_t defaultOutput);
    void setDefaultOutput(uint32_t id);
    void removeDevice(uint32_t id);
    void update(uint32_t id, const std::function<void(HardwareDevice&)>& change);
    void setReachable(bool reachable);
    // Runs `change` once, right after the next reading is taken: the server changing between
    // two readings of one caller.
    void afterNextSnapshot(std::function<void()> change);
    // The properties a device offers to listeners (default: alive, plus data source and jack
    // when the device reports them).
    void setProperties(uint32_t device, std::set<HardwareProperty> properties);
    void failListener(uint32_t object, HardwareProperty property, int32_t status);
    void failPlaybackOpen(std::optional<HelperError> error);
    // The rate a record stream with deviceRate reports (default 48000).
    void setDeviceRate(uint32_t rate);
    void failRecordOpen(std::optional<HelperError> error);
    // Whether record streams opened from now on say their capture times are exact (default).
    void setRecordTimesExact(bool exact);
    std::vector<std::shared_ptr<FakeRecordState>> recordStreams();
    // Posts every matching listener's block to its queue, as a change event would.
    void notify(uint32_t object, HardwareProperty property);
    // Every listener of the system object and of any device.
    void notifyAll();

    size_t listenerCount();
    size_t listenerCount(uint32_t object);
    std::vector<Registration> registrations();
    std::vector<std::shared_ptr<FakePlaybackState>> playbackStreams();
    std::shared_ptr<FakePlaybackState> lastPlaybackStream();

    // A device record with the usual fields.
    static HardwareDevice output(uint32_t id, std::string uid, std::string name,
                                 AudioTransport transport = AudioTransport::builtIn,
                                 int channels = 2);
    static HardwareDevice input(uint32_t id, std::string uid, std::string name,
                                AudioTransport transport = AudioTransport::builtIn,
                                int channels = 1);

private:
    std::mutex mutex_;
    HardwareSnapshot state_;
    bool reachable_ = true;
    std::function<void()> afterSnapshot_;
    std::map<uint32_t, std::set<HardwareProperty>> properties_;
    std::map<std::pair<uint32_t, HardwareProperty>, int32_t> failures_;
    std::map<ListenerHandle, Registration> listeners_;
    ListenerHandle next_ = 1;
    std::optional<HelperError> openError_;
    std::vector<std::shared_ptr<FakePlaybackState>> streams_;
    uint32_t deviceRate_ = 48000;
    std::optional<HelperError> recordOpenError_;
    bool recordTimesExact_ = true;
    std::vector<std::shared_ptr<FakeRecordState>> recordStreams_;
};

}  // namespace ovra
