/*
 * Asks the PulseAudio server about its sinks, clients and playing streams, and turns the
 * asynchronous answers into plain values. Each query keeps a Reading on its stack and hands it to
 * the callbacks, which fill it and signal the loop at the end of the answer while the caller
 * waits. Failed server and list readings throw where a result is required; the sink lookup and the
 * PipeWire question come back empty instead.
 */
#include "platform/pulse/PulseServerQueries.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/pulse/PulseLoop.h"
#include "runtime/HelperError.h"

namespace ovra::PulseServerQueries {

namespace {

// The property is text, and the whole of it must be a positive int32: "123" gives 123, while
// "12x", "0", "-5" and an overflowing number count as no pid.
std::optional<int32_t> pidOf(pa_proplist* props) {
    const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) return std::nullopt;
    int32_t pid = 0;
    const char* end = text + std::char_traits<char>::length(text);
    const auto r = std::from_chars(text, end, pid);
    if (r.ec != std::errc() || r.ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// The lists keep the server's order, and clients without a pid stay in.
struct Reading {
    explicit Reading(PulseLoop& l) : loop(&l) {}
    PulseLoop* loop;
    bool failed = false;
    std::string defaultSink;
    std::string serverName;
    std::optional<Sink> sink;
    std::vector<std::pair<uint32_t, std::optional<int32_t>>> clients;
    std::vector<std::pair<PlayingStream, uint32_t>> streams;  // with the client index
};

// Server information comes in a single call without an end marker, so this one signals each time;
// null info means failure.
void serverCallback(pa_context*, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<Reading*>(userdata);
    if (info && info->default_sink_name) r->defaultSink = info->default_sink_name;
    if (info && info->server_name) r->serverName = info->server_name;
    if (!info) r->failed = true;
    r->loop->signalWhileHoldingLock();
}

// An error does not set `failed`: the sink just stays absent. The name is copied because the info
// is valid only during the callback.
void sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<Reading*>(userdata);
    if (eol == 0 && info)
        r->sink = Sink{info->index, info->name ? info->name : "", info->sample_spec.rate};
    if (eol != 0) r->loop->signalWhileHoldingLock();
}

void clientCallback(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* r = static_cast<Reading*>(userdata);
    if (eol == 0 && info) r->clients.emplace_back(info->index, pidOf(info->proplist));
    // Negative means an error, positive the end of the list. Entries gathered before an error are
    // discarded, since wait() throws.
    if (eol < 0) r->failed = true;
    if (eol != 0) r->loop->signalWhileHoldingLock();
}

void sinkInputCallback(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* r = static_cast<Reading*>(userdata);
    if (eol == 0 && info)
        r->streams.emplace_back(PlayingStream{info->index, info->sink, pidOf(info->proplist)},
                                info->client);
    if (eol < 0) r->failed = true;
    if (eol != 0) r->loop->signalWhileHoldingLock();
}

// `failed` is read after the wait, once the callbacks have had their say. With no error on the
// context, the exception carries a time-out.
void wait(PulseLoop& loop, pa_context* c, pa_operation* op, const Reading& r, const char* step) {
    if (!loop.waitOperationWhileHoldingLock(op, PulseLoop::operationTimeout) || r.failed)
        throw PulseLoop::error(step, pa_context_errno(c) ? pa_context_errno(c) : PA_ERR_TIMEOUT);
}

}  // namespace

std::optional<Sink> defaultSinkWhileHoldingLock(PulseLoop& loop, pa_context* c) {
    Reading r(loop);
    wait(loop, c, pa_context_get_server_info(c, &serverCallback, &r), r, "read server");
    if (r.defaultSink.empty()) return std::nullopt;
    // A missing sink is not an error of the reading: there is just nothing to capture.
    loop.waitOperationWhileHoldingLock(
        pa_context_get_sink_info_by_name(c, r.defaultSink.c_str(), &sinkCallback, &r),
        PulseLoop::operationTimeout);
    // Also absent when the sink vanished between the two queries or the second one timed out.
    return r.sink;
}

std::optional<bool> isPipeWireWhileHoldingLock(PulseLoop& loop, pa_context* c) {
    Reading r(loop);
    if (!loop.waitOperationWhileHoldingLock(pa_context_get_server_info(c, &serverCallback, &r),
                                            PulseLoop::operationTimeout) ||
        r.failed)
        return std::nullopt;
    // PipeWire puts its name inside a longer server name, hence a search and not a comparison.
    return r.serverName.find("PipeWire") != std::string::npos;
}

std::vector<int32_t> clientPidsWhileHoldingLock(PulseLoop& loop, pa_context* c) {
    Reading r(loop);
    wait(loop, c, pa_context_get_client_info_list(c, &clientCallback, &r), r, "list clients");
    std::vector<int32_t> pids;
    // Pids 10, 20, 10 give 10, 20: one process may hold several connections.
    for (const auto& [index, pid] : r.clients)
        if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
    return pids;
}

// Takes the pid from the stream's own properties, else from its client. The client list costs a
// second request, made only when a stream lacks a pid and has a client to look up.
std::vector<PlayingStream> playingStreamsWhileHoldingLock(PulseLoop& loop, pa_context* c) {
    Reading r(loop);
    wait(loop, c, pa_context_get_sink_input_info_list(c, &sinkInputCallback, &r), r,
         "list playing streams");
    std::vector<PlayingStream> streams;
    bool needClients = false;
    for (const auto& [stream, client] : r.streams)
        needClients = needClients || (!stream.pid && client != PA_INVALID_INDEX);
    std::map<uint32_t, std::optional<int32_t>> clientPid;
    if (needClients) {
        // The same Reading serves again; `failed` is still false here, or the first wait would
        // have thrown.
        wait(loop, c, pa_context_get_client_info_list(c, &clientCallback, &r), r, "list clients");
        for (const auto& [index, pid] : r.clients) clientPid[index] = pid;
    }
    // Works on copies. Stream 7 without a pid but with client 4, whose pid is 1200, gets 1200. If
    // the client is gone or has no pid, the stream is still listed, with its pid absent.
    for (auto [stream, client] : r.streams) {
        if (!stream.pid) {
            auto it = clientPid.find(client);
            if (it != clientPid.end()) stream.pid = it->second;
        }
        streams.push_back(stream);
    }
    return streams;
}

}  // namespace ovra::PulseServerQueries
