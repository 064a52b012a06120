#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovra {

class PulseLoop;

// Readings of the server that the system-audio capture needs. All run with the loop's lock held
// on a thread other than the loop's, and give up after the loop's operation time-out.
namespace PulseServerQueries {

struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    uint32_t rate = 0;
};

struct PlayingStream {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    std::optional<int32_t> pid;  // the playing process, from the stream or its client
};

// The default sink; absent when there is none. Throws HelperError when the server does not
// answer.
std::optional<Sink> defaultSinkWhileHoldingLock(PulseLoop& loop, pa_context* c);
// The process ids of the server's clients that carry one, in the server's order, each once.
std::vector<int32_t> clientPidsWhileHoldingLock(PulseLoop& loop, pa_context* c);
// Every playing stream.
std::vector<PlayingStream> playingStreamsWhileHoldingLock(PulseLoop& loop, pa_context* c);
// Whether the server is PipeWire's pulse server; absent when it does not answer.
std::optional<bool> isPipeWireWhileHoldingLock(PulseLoop& loop, pa_context* c);

}  // namespace PulseServerQueries

}  // namespace ovra
