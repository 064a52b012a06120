/*
 * Serves one client over a connection: incoming frames become player calls, island calls or queued
 * work, and replies and events go back as encoded JSON. Control frames are parsed and dispatched
 * by command, while playback frames go straight to the player. Capture control, device listing and
 * shutdown run one after another on the control queue; the other commands finish on the calling
 * thread. The session must be owned by a shared_ptr before its callbacks are installed, and those
 * callbacks hold it only weakly. Closing the connection queues the shutdown and then the exit.
 */
#include "helper/HelperSession.h"

#include <unistd.h>

#include <charconv>

#include "core/ControlParseError.h"
#include "core/ControlParser.h"
#include "core/IPCCodec.h"
#include "core/Uplink.h"
#include "helper/AudioDevices.h"
#include "helper/IPCConnection.h"
#include "helper/TTSPlayer.h"
#include "helper/island/IslandHost.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"

namespace ovra {

using nlohmann::json;

namespace {

// A float as the double its shortest decimal text names, so 0.7f is written 0.7.
double floatAsDecimal(float value) {
    // to_chars without a precision writes the shortest text that reads back as the same float.
    // Widening 0.7f directly would give about 0.699999988. If the text cannot be made, the widened
    // value is returned.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return value;
    double out = value;
    std::from_chars(text, end, out);
    return out;
}

}  // namespace

// Two steps, because weak_from_this gives an empty pointer until a shared_ptr owns the object;
// callbacks installed in the constructor would never reach the session.
std::shared_ptr<HelperSession> HelperSession::make(std::shared_ptr<IPCConnection> connection,
                                                   std::shared_ptr<IslandHost> island,
                                                   Environment environment) {
    std::shared_ptr<HelperSession> session(
        new HelperSession(std::move(connection), std::move(island), std::move(environment)));
    session->installCallbacks();
    return session;
}

// env_ is declared before player_ and so is initialized first. The player takes its hardware from
// the member because the parameter has been moved from by then. The hardware is held by reference
// and must outlive the session. 24000 is only the starting playback rate; a play command replaces
// it.
HelperSession::HelperSession(std::shared_ptr<IPCConnection> connection,
                             std::shared_ptr<IslandHost> island, Environment environment)
    : connection_(std::move(connection)),
      env_(std::move(environment)),
      player_(std::make_unique<TTSPlayer>(env_.hardware, 24000)),
      island_(std::move(island)) {}

// Defined here, where TTSPlayer is a complete type: the header only declares it, and destroying
// the unique_ptr needs the full definition.
HelperSession::~HelperSession() = default;

// The session owns the player and shares the island, so a strong pointer in their callbacks would
// form a cycle and keep it alive forever. Once the session is gone, a late callback finds nothing
// to lock and does nothing.
void HelperSession::installCallbacks() {
    std::weak_ptr<HelperSession> weak = weak_from_this();
    player_->setOnOutputDeviceLost([weak](const std::string& uid) {
        if (auto self = weak.lock()) self->send({{"event", "outputDeviceLost"}, {"device", uid}});
    });
    island_->onAction = [weak](const IslandAction& action) {
        if (auto self = weak.lock()) self->send(action.event());
    };
}

std::pair<std::string, std::string> HelperSession::describe(const std::exception& error) {
    // Tested by dynamic type, so a HelperError caught as a plain std::exception still keeps its
    // own code.
    if (const auto* e = dynamic_cast<const HelperError*>(&error)) return {e->code(), e->message()};
    return {"internal", error.what()};
}

// Both handlers are set before reading starts, so that no early message or close finds them
// missing.
void HelperSession::run() {
    std::weak_ptr<HelperSession> weak = weak_from_this();
    connection_->onMessage = [weak](const IPCMessage& message) {
        if (auto self = weak.lock()) self->handle(message);
    };
    connection_->onClose = [weak](const std::string& reason) {
        Log::info("socket closed (" + reason + "); exiting");
        auto self = weak.lock();
        // The strong pointer moves into the queued work and keeps the session alive until shutdown
        // and exit have run, even if its owner lets go meanwhile.
        if (!self) return;
        // After any work already queued: stop quietly, silence the player, end the process.
        self->controlQueue_.async([self] {
            self->shutdownLocked();
            if (self->env_.exit) self->env_.exit(0);
        });
    };
    connection_->startReading();
    send(readyEvent());
}

json HelperSession::readyEvent() {
    json capabilities = json::array({"island", "subtitles", "subtitleStyle", "echoCancellation"});
    // Announced only where the environment allows it; the other capabilities are fixed.
    if (env_.screenScanAvailable) capabilities.push_back("qrScreen");
    return {{"event", "ready"},
            {"version", version},
            {"pid", static_cast<int64_t>(::getpid())},
            {"uplink",
             {{"sampleRate", UplinkFormat::sampleRate}, {"frameBytes", UplinkFormat::frameBytes}}},
            {"playbackSampleRate", player_->sampleRate()},
            {"capabilities", capabilities}};
}

void HelperSession::send(const json& object) {
    connection_->send(IPCCodec::encodeControl(object));
}

void HelperSession::reply(const std::optional<json>& id, json result) {
    // A request without an id asked for no answer, so success passes in silence; fail() keeps the
    // same rule.
    if (!id) return;
    send({{"id", *id}, {"ok", true}, {"result", std::move(result)}});
}

void HelperSession::fail(const std::optional<json>& id, const std::exception& error) {
    if (!id) return;
    auto [code, message] = describe(error);
    send({{"id", *id}, {"ok", false}, {"error", message}, {"code", code}});
}

void HelperSession::emitError(const std::exception& error, const std::string& context) {
    auto [code, message] = describe(error);
    send({{"event", "error"}, {"code", code}, {"message", message}, {"context", context}});
}

// Playback audio skips the control queue and so does not wait for capture work or a device
// listing. An unknown frame type is answered with an error event and the session carries on.
void HelperSession::handle(const IPCMessage& message) {
    switch (message.type) {
        case static_cast<uint8_t>(IPCMessageType::control):
            handleControl(message.payload);
            return;
        case static_cast<uint8_t>(IPCMessageType::playback):
            player_->enqueue(message.payload);
            return;
        default:
            send({{"event", "error"},
                  {"code", "bad_frame"},
                  {"message", "unexpected frame type " + std::to_string(message.type)}});
    }
}

void HelperSession::handleControl(const Bytes& payload) {
    // An optional, so that the request can be built inside the try and used after it. Errors
    // raised by dispatch thus stay out of the parse handler.
    std::optional<ControlRequest> request;
    try {
        request.emplace(ControlParser::parse(payload));
    } catch (const ControlParseError& e) {
        // Never a reply, even when the request carried an id.
        send({{"event", "error"}, {"code", e.code()}, {"message", e.message()}});
        return;
    }
    dispatch(std::move(*request));
}

void HelperSession::dispatch(ControlRequest request) {
    using C = ControlCommand;
    // A reference into the request, which dies when this method returns. Queued lambdas therefore
    // capture id and the start settings by value, and self keeps the session alive until they have
    // run.
    const auto& id = request.id;
    const C& command = request.command;
    auto self = shared_from_this();

    // The catch below turns errors from the branches that run right here into a failure reply.
    // Queued lambdas run later, outside this try.
    try {
        if (command.is<C::Start>()) {
            controlQueue_.async([self, start = command.as<C::Start>(), id] {
                self->startCaptureLocked(start, id);
            });
        } else if (command.is<C::Stop>()) {
            // Stopping with true sends "stopped" before the reply, and only if capture was
            // running; the reply is sent either way.
            controlQueue_.async([self, id] {
                self->stopCaptureLocked(true);
                self->reply(id, json::object());
            });
        } else if (command.is<C::ListDevices>()) {
            controlQueue_.async([self, id] {
                json list = AudioDevices(self->env_.hardware).listJSON();
                // Without an id the list is still sent, as a "devices" event, so here a missing id
                // changes the form of the answer and does not suppress it.
                if (id) {
                    self->reply(id, std::move(list));
                } else {
                    list["event"] = "devices";
                    self->send(list);
                }
            });
        } else if (command.is<C::Play>()) {
            const auto& play = command.as<C::Play>();
            player_->setSampleRate(static_cast<int>(play.sampleRate));
            // A play request without a volume leaves the player's current one in place.
            if (play.volume) player_->setVolume(*play.volume);
            reply(id, {{"sampleRate", play.sampleRate}});
        } else if (command.is<C::SetOutput>()) {
            // The reply names the device that the player reports back, not the one asked for, and
            // null when it reports none.
            std::optional<std::string> bound =
                player_->setOutputDevice(command.as<C::SetOutput>().device);
            reply(id, {{"device", bound ? json(*bound) : json(nullptr)}});
        } else if (command.is<C::SetVolume>()) {
            const float volume = command.as<C::SetVolume>().volume;
            player_->setVolume(volume);
            // Goes through the decimal form so that the client reads back 0.7 and not the float's
            // widened digits.
            reply(id, {{"volume", floatAsDecimal(volume)}});
        } else if (command.is<C::ClearPlayback>()) {
            player_->clear();
            reply(id, json::object());
        } else if (command.is<C::Ping>()) {
            // The player is asked before the lock is taken, so uplinkLock_ is held just long
            // enough to copy one flag, which the control queue may be changing at the same time.
            const int64_t queued = player_->queuedMs();
            const std::optional<std::string> lost = player_->lostOutputDevice();
            bool aec;
            {
                std::lock_guard guard(uplinkLock_);
                aec = aecActive_;
            }
            reply(id, {{"pong", true},
                       {"queuedMs", queued},
                       {"lostOutputDevice", lost ? json(*lost) : json(nullptr)},
                       {"echoCancellation", aec}});
        } else if (command.is<C::IslandUpdate>()) {
            island_->update(command.as<C::IslandUpdate>().snapshot);
            reply(id, json::object());
        } else if (command.is<C::IslandConfigure>()) {
            const auto& config = command.as<C::IslandConfigure>().config;
            island_->configure(config);
            reply(id, {{"visible", config.visible}});
        } else if (command.is<C::ScanScreenQr>()) {
            // The screen scan arrives with its own work; until then this system has none.
            throw HelperError("unsupported", "screen QR scanning needs an X display");
        }
    } catch (const std::exception& e) {
        fail(id, e);
    }
}

json HelperSession::startCaptureLocked(const ControlCommand::Start& start,
                                       const std::optional<json>& id) {
    controlQueue_.assertCurrent();
    // Any earlier capture is ended first, without a "stopped" event.
    stopCaptureLocked(false);
    // Capture arrives with its own work; until then every start takes the failure path.
    const HelperError error("unsupported", "audio capture is not available in this build");
    (void)start;
    stopCaptureLocked(false);
    // The event goes out even when the request had no id; with an id the client gets both the
    // event and the failure reply.
    emitError(error, "start");
    fail(id, error);
    return json();
}

// May be called when nothing is running: it then only lowers the flags and sends no event. Callers
// must be on the control queue, which is what lets source_ be used without a lock.
void HelperSession::stopCaptureLocked(bool emit) {
    controlQueue_.assertCurrent();
    captureGeneration_ += 1;
    // Read before source_ is reset below, since afterwards it would always be false.
    const bool wasRunning = source_.has_value();
    {
        // Both flags drop under one lock, so a reader holding it sees either both old values or
        // both new ones. The lock is released before the source is destroyed and the event sent,
        // so neither happens while it is held.
        std::lock_guard guard(uplinkLock_);
        uplinkOpen_ = false;
        aecActive_ = false;
    }
    source_.reset();
    if (emit && wasRunning) send({{"event", "stopped"}});
}

// Capture ends before the player is shut down. No "stopped" event is sent, because the connection
// that would carry it has already closed.
void HelperSession::shutdownLocked() {
    stopCaptureLocked(false);
    player_->shutdown();
}

}  // namespace ovra
