#pragma once

#include <memory>

#include "platform/SystemAudioTap.h"

namespace ovra {

class PulseLoop;

// What the computer plays, from the audio server: the default sink's monitor, or, while a
// left-out process has a stream on that sink, the mix of one monitor per playing stream of that
// sink whose process is not left out. The listed applications are the server's clients that carry a
// process id.
class PulseSystemAudioTap final : public SystemAudioTap {
public:
    PulseSystemAudioTap();
    ~PulseSystemAudioTap() override;

    SystemAudioContent shareableContent() override;
    std::unique_ptr<SystemAudioStream> startStream(const SystemAudioFilter& filter,
                                                   SampleHandler onSamples,
                                                   StopHandler onStopped) override;

private:
    std::shared_ptr<PulseLoop> loop_;
};

}  // namespace ovra
