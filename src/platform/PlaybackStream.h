#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovra {

class HelperError;

struct PlaybackStreamOptions {
    std::string sink;             // the sink's name; empty: the server's default sink
    uint32_t sampleRate = 48000;  // mono float frames
    std::string streamName = "playback";
    std::string role = "phone";  // media role shown by desktop mixers
    // 0: each buffer plays as soon as it arrives and the end of what was handed over plays out
    // at once. Otherwise the stream is fed without pause and keeps this much queued: after
    // running dry it restarts only once it holds that much again, so one late hand-over does
    // not leave every later one arriving just in time.
    uint32_t restartLeadMs = 0;
};

// A mono float playback stream bound to one sink; the server never moves it to another, so when
// that sink goes away the stream fails instead.
class PlaybackStream {
public:
    // Called once, on the server's thread, when the stream stops working (sink gone, server died).
    using FailureHandler = std::function<void(const HelperError&)>;

    virtual ~PlaybackStream() = default;

    // The sink the stream plays on.
    virtual std::string sinkName() const = 0;
    // Appends samples after everything scheduled; `onPlayed` runs on the server's thread once the
    // last of them has been played. Buffers discarded before that never call it.
    virtual void schedule(std::vector<float> samples, std::function<void()> onPlayed) = 0;
    // Forgets everything scheduled and not yet played; the stream keeps running.
    virtual void discard() = 0;
    // Linear gain 0...1 applied to what is handed to the server from now on.
    virtual void setVolume(float volume) = 0;
    // False once the stream has failed.
    virtual bool isRunning() const = 0;
};

}  // namespace ovra
