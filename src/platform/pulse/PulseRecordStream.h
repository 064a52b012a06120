#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RecordStream.h"

namespace ovra {

class PulseLoop;

// A float32 record stream on a source, a sink's monitor or one playing stream's monitor.
class PulseRecordStream final : public RecordStream {
public:
    // Throws HelperError "coreaudio" when the stream cannot be opened in time. `pipeWire`: whether
    // the server is PipeWire's, when the opener already knows; asked otherwise, and only for
    // owners of capture times.
    PulseRecordStream(std::shared_ptr<PulseLoop> loop, RecordStreamOptions options,
                      DataHandler onData, FailureHandler onFailure,
                      std::optional<bool> pipeWire = std::nullopt);
    ~PulseRecordStream() override;

    std::string deviceName() const override;
    uint32_t sampleRate() const override;
    bool captureTimesExact() const override;
    void stop() override;
    // Pauses or resumes delivery (the server then records nothing for the stream); does not wait
    // for the server's answer.
    void setPaused(bool paused);

private:
    std::string resolveMonitorWhileHoldingLock(pa_context* c);
    void closeWhileHoldingLock();
    void readWhileHoldingLock(size_t readable);
    static void stateCallback(pa_stream* s, void* self);
    static void readCallback(pa_stream* s, size_t bytes, void* self);

    std::shared_ptr<PulseLoop> loop_;
    RecordStreamOptions options_;
    DataHandler onData_;
    FailureHandler onFailure_;
    pa_stream* stream_ = nullptr;
    std::string device_;
    uint32_t rate_ = 0;
    bool open_ = false;
    bool timesExact_ = true;
    std::vector<float> silence_;
};

}  // namespace ovra
