/*
 * Cuts captured PCM into frames per origin and sends them encoded, with level events between them,
 * while the uplink is open. The lock covers only the open flag; the lanes rely on each being used
 * from one queue at a time.
 */
#include "helper/session/AudioUplink.h"

#include <nlohmann/json.hpp>

#include "core/IPCCodec.h"

namespace ovra {

AudioUplink::AudioUplink(Sender send) : send_(std::move(send)) {}

void AudioUplink::open() {
    std::lock_guard guard(openLock_);
    open_ = true;
}

void AudioUplink::deliver(const Bytes& pcm, AudioOrigin origin) {
    Lane& l = lane(origin);
    // Runs even while closed: whole frames are then dropped unmetered, but the remainder stays and
    // begins the next frame.
    const std::vector<Bytes> frames = l.chunker.append(pcm);
    if (frames.empty()) return;
    {
        std::lock_guard guard(openLock_);
        if (!open_) return;
    }
    // A frame and its level go up in one write: the writer wakes once for both.
    Bytes out;
    const auto append = [&out](const Bytes& encoded) {
        out.insert(out.end(), encoded.begin(), encoded.end());
    };
    for (const Bytes& frame : frames) {
        append(IPCCodec::encodeAudio(origin, frame));
        const std::optional<LevelMeter::Level> level = l.meter.frame(frame);
        if (!level) continue;
        append(IPCCodec::encodeControl(
            {{"event", "level"},
             {"origin", origin == AudioOrigin::microphone ? "microphone" : "system"},
             {"rms", level->rms},
             {"dbfs", level->dbfs}}));
    }
    send_(std::move(out));
}

void AudioUplink::close(bool flush) {
    if (flush) {
        // Sent without looking at the open flag, and before the reset below, which would discard
        // these samples.
        if (auto last = mic_.chunker.flush(true))
            send_(IPCCodec::encodeAudio(AudioOrigin::microphone, *last));
        if (auto last = system_.chunker.flush(true))
            send_(IPCCodec::encodeAudio(AudioOrigin::system, *last));
    }
    {
        std::lock_guard guard(openLock_);
        open_ = false;
    }
    for (Lane* l : {&mic_, &system_}) {
        l->chunker.reset();
        l->meter.reset();
    }
}

}  // namespace ovra
