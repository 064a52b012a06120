#include "helper/audio/MicCapture.h"

#include <algorithm>

#include "helper/audio/AudioDevices.h"
#include "helper/audio/CaptureConverter.h"
#include "platform/Permissions.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

// A short delivery interval keeps the uplink's latency low; with a grouping the processing queue
// wakes only when a group is complete.
constexpr uint32_t bufferMillis = 10;
// More channels than any real microphone has; the channel count comes from the device.
constexpr int maxChannels = 32;

// The catalogue's device with that UID, read from the same reading as the default input.
std::optional<uint32_t> deviceIDIn(const HardwareSnapshot& snapshot, const std::string& uid) {
    for (const AudioDeviceInfo& d : AudioDevices::all(snapshot))
        if (d.uid == uid) return d.id;
    return std::nullopt;
}

HelperError noInputDevice() {
    return HelperError("no_input_device", "no input device available");
}

}  // namespace

MicCapture::MicCapture(AudioHardware& hardware) : hardware_(hardware) {}

MicCapture::~MicCapture() {
    stop();
    lifetime_.end();
}

MicCapture::StartInfo MicCapture::start(std::optional<std::string> deviceUID, Handler handler,
                                        const CaptureGrouping& grouping) {
    stop();
    const std::optional<HardwareSnapshot> snapshot = hardware_.snapshot();
    const uint32_t defaultInput = snapshot ? AudioDevices::defaultInputForCapture(*snapshot) : 0;

    uint32_t device = 0;
    bool fellBack = false;
    if (deviceUID) {
        const std::optional<uint32_t> found =
            snapshot ? deviceIDIn(*snapshot, *deviceUID) : std::nullopt;
        if (found) {
            device = *found;
        } else {
            Log::warn("input device " + *deviceUID + " not found, falling back to default");
            if (defaultInput == 0) throw noInputDevice();
            device = defaultInput;
            fellBack = true;
        }
    } else {
        if (defaultInput == 0) throw noInputDevice();
        device = defaultInput;
    }
    const HardwareDevice* hw = AudioDevices::find(*snapshot, device);
    if (!hw || !hw->uid)
        throw HelperError("coreaudio", "set input device failed (device " + std::to_string(device) +
                                           " has no server name)");

    try {
        RecordStreamOptions options;
        options.target = RecordStreamOptions::Target::source;
        options.device = *hw->uid;
        options.channels = static_cast<uint32_t>(std::clamp(hw->inputChannels, 1, maxChannels));
        options.deviceRate = true;
        options.fragmentFrames = options.sampleRate * bufferMillis / 1000;
        options.dontMove = true;
        options.streamName = "microphone";
        // Not "phone": desktop servers attach their own echo canceller to phone streams, and
        // this is the plain microphone.
        options.role = "production";
        const uint32_t channels = options.channels;
        const uint64_t generation = generation_.load();
        // The server's thread converts (a few microseconds) and queues only complete groups: the
        // handler, which may stop the capture, runs on the processing queue.
        stream_ = hardware_.openRecordStream(
            options,
            [this, ref = lifetime_.ref()](const float* samples, size_t frames) {
                ref.run([&] {
                    if (running_.load(std::memory_order_acquire) && frames > 0)
                        handOver_.add(*converter_, samples, frames);
                });
            },
            [this, ref = lifetime_.ref(), generation](const HelperError& error) {
                ref.run([&] {
                    if (generation_.load() != generation) return;
                    processingQueue_.async([this, ref, generation, error] {
                        ref.run([&] {
                            if (generation_.load() == generation && onError) onError(error);
                        });
                    });
                });
            });

        const double rate = stream_->sampleRate();
        std::string reason;
        auto converter = CaptureConverter::make(rate, channels, &reason);
        if (!converter)
            throw HelperError("coreaudio", "unsupported input format " + rateText(rate) + " Hz");
        converter_ = std::move(converter);
        handOver_.begin(std::move(handler), grouping);
        // Publishes the converter and the hand-over to the server's thread.
        running_.store(true, std::memory_order_release);

        Log::info("mic capture started on " + hw->uid.value_or("?") + " @ " + rateText(rate) +
                  " Hz x" + std::to_string(channels));
        StartInfo info;
        for (const AudioDeviceInfo& entry : AudioDevices::all(*snapshot)) {
            if (entry.id != device) continue;
            info.deviceUID = entry.uid;
            info.deviceName = entry.name;
            break;
        }
        info.fellBack = fellBack;
        info.hardwareSampleRate = rate;
        info.hardwareChannels = static_cast<int>(channels);
        return info;
    } catch (...) {
        stop();
        throw;
    }
}

void MicCapture::stop() {
    running_.store(false, std::memory_order_release);
    generation_.fetch_add(1);
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    // The server's thread is done with the converter and the hand-over: no delivery outlives
    // stop.
    converter_.reset();
    handOver_.end();
}

bool MicCapture::ensurePermission(Permissions& permissions) {
    switch (permissions.microphoneStatus()) {
        case MicrophoneAuthorization::granted:
            return true;
        case MicrophoneAuthorization::undetermined:
            return permissions.requestMicrophone(permissionTimeout);
        default:
            return false;
    }
}

}  // namespace ovra
