/*
 * Runs an echo-cancelled microphone capture on a voice-processing unit. `start` creates the unit,
 * chooses devices, sets formats and callbacks, then initializes and starts it. Microphone samples
 * are copied from the input callback onto `processingQueue_`, where `convertAndDeliver` turns them
 * into PCM for the handler, while the speaker side reads straight from `playback_`. `running_`
 * gates what the callbacks may queue; `handler_` and `converter_` are set, used and cleared
 * through the processing queue. `stop` takes everything down again, and `start` calls it both
 * before it begins and when it fails.
 */
#include "helper/audio/VoiceProcessingCapture.h"

#include "helper/audio/AudioDevices.h"
#include "helper/audio/CaptureConverter.h"
#include "platform/WebRTCVoiceProcessingUnit.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

// Gives 0 when the server yields no snapshot, which `start` reports as "no_input_device".
uint32_t defaultInput(AudioHardware& hardware) {
    const auto snapshot = hardware.snapshot();
    return snapshot ? AudioDevices::defaultInputForCapture(*snapshot) : 0;
}

uint32_t defaultOutput(AudioHardware& hardware) {
    const auto snapshot = hardware.snapshot();
    return snapshot ? snapshot->defaultOutput : 0;
}

// Takes a fresh snapshot on each call, so a device that has since gone away yields no UID even if
// its id was valid before.
std::optional<std::string> uidOf(AudioHardware& hardware, uint32_t id) {
    const auto snapshot = hardware.snapshot();
    const HardwareDevice* device = snapshot ? AudioDevices::find(*snapshot, id) : nullptr;
    return device ? device->uid : std::nullopt;
}

}  // namespace

VoiceProcessingCapture::VoiceProcessingCapture(AudioHardware& hardware)
    : VoiceProcessingCapture(hardware, [&hardware]() -> std::unique_ptr<VoiceProcessingUnit> {
          return std::make_unique<WebRTCVoiceProcessingUnit>(hardware);
      }) {}

VoiceProcessingCapture::VoiceProcessingCapture(AudioHardware& hardware, UnitFactory makeUnit)
    : hardware_(hardware), makeUnit_(std::move(makeUnit)) {}

VoiceProcessingCapture::~VoiceProcessingCapture() {
    stop();
    lifetime_.end();
}

void VoiceProcessingCapture::aecCheck(int32_t status, const std::string& step) {
    if (status != 0) {
        throw HelperError("aec_failed", step + " failed (" + std::to_string(status) + ")");
    }
}

VoiceProcessingCapture::StartInfo VoiceProcessingCapture::start(
    std::optional<std::string> deviceUID, Handler handler) {
    // Starting over a running capture replaces it: the old unit, handler and converter are gone
    // before new ones are set.
    stop();
    std::unique_ptr<VoiceProcessingUnit> unit = makeUnit_ ? makeUnit_() : nullptr;
    if (!unit) throw HelperError("aec_unavailable", "VoiceProcessingIO component not found");
    unit_ = std::move(unit);
    VoiceProcessingUnit& u = *unit_;

    try {
        StartInfo info;
        const AudioDevices devices(hardware_);
        uint32_t chosen = defaultInput(hardware_);
        bool fellBack = false;
        if (deviceUID) {
            // An unknown UID is not an error: the default input chosen above stays, and `fellBack`
            // tells the caller.
            if (auto id = devices.deviceID(*deviceUID)) {
                chosen = *id;
            } else {
                Log::warn("aec: input device " + *deviceUID + " not found, using default");
                fellBack = true;
            }
        }
        if (chosen == 0) throw HelperError("no_input_device", "no input device available");

        if (u.setInputDevice(chosen) != 0) {
            Log::warn("aec: VPIO refused input device " + uidOf(hardware_, chosen).value_or("?") +
                      "; running on the default input");
            // The default is read again because it may have changed since the first reading.
            // Refusing device 7 while the default is 3 sets `fellBack`; refusing 3 while the
            // default is 3 leaves it as it was.
            const uint32_t current = defaultInput(hardware_);
            fellBack = fellBack || chosen != current;
            chosen = current;
        }
        const uint32_t output = defaultOutput(hardware_);
        if (output != 0 && u.setOutputDevice(output) != 0) {
            Log::warn("aec: VPIO refused output device; using its own default");
        }

        aecCheck(u.setMicFormat(captureRate), "set mic client format");
        aecCheck(u.setSpeakerFormat(playback_.sampleRate()), "set speaker client format");
        aecCheck(
            u.setInputCallback([this, ref = lifetime_.ref()](const float* samples, size_t frames) {
                ref.run([&] {
                    // Buffers that arrive before `running_` is set or after it is cleared are
                    // dropped here, before they are copied or queued.
                    if (!running_.load(std::memory_order_acquire)) return;
                    processingQueue_.async(
                        [this, ref, buffer = std::vector<float>(samples, samples + frames)] {
                            ref.run([&] { convertAndDeliver(buffer); });
                        });
                });
            }),
            "set input callback");
        // The unit is stopped before the ring goes, so the render side needs no guard.
        aecCheck(
            u.setRenderCallback([this](float* out, size_t frames) { playback_.read(out, frames); }),
            "set render callback");
        // The exchange lets one failure through per capture and ignores failures during a stop. It
        // also shuts the input gate, so the error is queued behind the deliveries already waiting.
        // The unit itself is kept until `stop` or the next `start`.
        u.setFailureHandler([this, ref = lifetime_.ref()](const HelperError& error) {
            ref.run([&] {
                if (!running_.exchange(false)) return;
                processingQueue_.async([this, ref, error] {
                    ref.run([&] {
                        if (onError) onError(error);
                    });
                });
            });
        });
        // A refusal is not fatal; the result is only reported in `agcDisabled`.
        info.agcDisabled = u.setGainControl(false) == 0;
        info.ducking = "default";

        std::string reason;
        auto converter = CaptureConverter::make(captureRate, 1, &reason);
        if (!converter) throw HelperError("aec_failed", "no converter for the VPIO capture format");
        // Installed on the queue that uses them, and before the unit starts, so that the first
        // buffer finds both a converter and a handler.
        processingQueue_.syncOrRun([&] {
            converter_ = std::move(converter);
            convertFailures_.restart();
            handler_ = std::make_shared<const Handler>(std::move(handler));
        });

        aecCheck(u.initialize(), "initialize echo canceller");
        // Set before `u.start()`, because callbacks may come before that call returns; with the
        // flag still false their samples and failures would be lost.
        running_.store(true, std::memory_order_release);
        try {
            u.start();
        } catch (const HelperError& e) {
            // Start failures reach the caller under one code, with the unit's own message kept.
            throw HelperError("aec_failed", e.message());
        }

        info.hardwareSampleRate = u.micDeviceRate().value_or(captureRate);
        // What the unit says it runs on wins; an absent or zero id means it cannot tell, and the
        // device chosen above is reported.
        const uint32_t input = u.inputDevice().value_or(0) != 0 ? *u.inputDevice() : chosen;
        const uint32_t outputInUse = u.outputDevice().value_or(0) != 0 ? *u.outputDevice() : output;
        Log::info("aec capture started on " + uidOf(hardware_, input).value_or("?") + " -> " +
                  uidOf(hardware_, outputInUse).value_or("?") + " @ " +
                  rateText(info.hardwareSampleRate) + " Hz agcOff=" +
                  (info.agcDisabled ? "true" : "false") + " ducking=" + info.ducking);

        for (const AudioDeviceInfo& d : devices.all()) {
            if (d.id == input) {
                info.deviceUID = d.uid;
                info.deviceName = d.name;
                break;
            }
        }
        // Without a known fallback, the device in use is compared with the one asked for. Asking
        // for "A" and running on "B", or on a device missing from the list, counts as a fallback;
        // asking for none never does on its own.
        if (fellBack) {
            info.fellBack = true;
        } else if (deviceUID) {
            info.fellBack = !info.deviceUID || *info.deviceUID != *deviceUID;
        }
        info.outputDeviceUID = uidOf(hardware_, outputInUse);
        return info;
    } catch (...) {
        stop();
        throw;
    }
}

void VoiceProcessingCapture::stop() {
    // Cleared first so that callbacks still arriving queue nothing new while the unit is being
    // stopped.
    running_.store(false, std::memory_order_release);
    if (unit_) {
        unit_->stop();
        unit_->uninitialize();
        unit_.reset();
    }
    // A stop from the delivery queue itself (an error handler) cannot wait for that queue: the
    // deliveries still queued then find the handler gone.
    processingQueue_.syncOrRun([this] {
        handler_ = nullptr;
        converter_.reset();
    });
}

void VoiceProcessingCapture::convertAndDeliver(const std::vector<float>& buffer) {
    if (!converter_ || !handler_) return;
    std::vector<float> out;
    // A buffer that fails to convert is logged and skipped; the capture goes on with the next one.
    if (auto failure = converter_->convert(buffer.data(), buffer.size(), out)) {
        convertFailures_.log(*failure);
        return;
    }
    if (out.empty()) return;
    // The local reference keeps the handler alive if it calls `stop`, which then clears `handler_`
    // inline.
    const std::shared_ptr<const Handler> handler = handler_;
    (*handler)(CaptureConverter::pcm16(out));
}

}  // namespace ovra
