/*
 * Answers what can be captured by asking the audio server through one loop made with the tap and
 * kept for its life. Captures are not handed that loop; each gets just the filter and the two
 * handlers.
 */
#include "platform/pulse/PulseSystemAudioTap.h"

#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseServerQueries.h"
#include "platform/pulse/PulseSystemAudioStream.h"
#include "runtime/HelperError.h"

namespace ovra {

PulseSystemAudioTap::PulseSystemAudioTap() : loop_(std::make_shared<PulseLoop>()) {}

PulseSystemAudioTap::~PulseSystemAudioTap() = default;

SystemAudioContent PulseSystemAudioTap::shareableContent() {
    // Taken before the context is fetched and kept through both queries, which expect the caller
    // to hold it.
    PulseLock lock(*loop_);
    try {
        pa_context* c = loop_->contextWhileHoldingLock();
        SystemAudioContent content;
        content.applicationPids = PulseServerQueries::clientPidsWhileHoldingLock(*loop_, c);
        content.hasOutput = PulseServerQueries::defaultSinkWhileHoldingLock(*loop_, c).has_value();
        return content;
    } catch (const HelperError& error) {
        // Callers get the tap's own error type, with the message kept.
        throw SystemAudioTapError(error.message());
    }
}

std::unique_ptr<SystemAudioStream> PulseSystemAudioTap::startStream(const SystemAudioFilter& filter,
                                                                    SampleHandler onSamples,
                                                                    StopHandler onStopped) {
    return std::make_unique<PulseSystemAudioStream>(filter, std::move(onSamples),
                                                    std::move(onStopped));
}

}  // namespace ovra
