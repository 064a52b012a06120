#pragma once

#include <functional>
#include <mutex>

#include "core/Bytes.h"
#include "core/FrameChunker.h"
#include "core/LevelMeter.h"
#include "core/Uplink.h"

namespace ovra {

// The captured audio on its way up: each origin's PCM cut into uplink frames, sent as audio
// frames while the uplink is open, with a "level" event after every second frame.
// Each origin's chunker and meter belong to its capture's queue while that capture runs, and
// to the owner's queue once it has stopped.
class AudioUplink {
public:
    // Sends encoded frames (audio or control) to the application, one or several back to back.
    using Sender = std::function<void(Bytes frame)>;

    explicit AudioUplink(Sender send);

    // From the next delivery on, whole frames go out.
    void open();
    // On the origin's capture queue.
    void deliver(const Bytes& pcm, AudioOrigin origin);
    // The samples of `origin` waiting for their frame to fill. On the origin's capture queue, or
    // the owner's once that capture has stopped.
    size_t heldSamples(AudioOrigin origin) {
        return lane(origin).chunker.pendingByteCount() / 2;  // 16-bit mono
    }
    // Once the captures have stopped: sends each origin's partial last frame, padded, when
    // `flush`, then closes and forgets every partial frame and count.
    void close(bool flush);

private:
    struct Lane {
        FrameChunker chunker{UplinkFormat::frameBytes};
        LevelMeter meter;
    };
    Lane& lane(AudioOrigin origin) { return origin == AudioOrigin::microphone ? mic_ : system_; }

    Sender send_;
    Lane mic_;
    Lane system_;
    std::mutex openLock_;
    bool open_ = false;  // guarded by openLock_
};

}  // namespace ovra
