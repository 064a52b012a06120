/*
 * Carries out the requests that reach the helper over its socket (capture, playback, device lists,
 * the island, screen QR scans) and answers with JSON replies and events. Messages arrive on the
 * connection's reader thread, where control payloads are parsed and dispatched and playback
 * payloads go straight to the player. Starting, stopping and recovering a capture happens on the
 * control queue, which keeps the run's state to one thread at a time, while captured audio flows
 * through the uplink to the connection. A generation counter ties failure reports and delayed
 * restarts to the run they came from. A session is built by make() and then set going by run(),
 * and its callbacks hold a Lifetime reference so that they do nothing once it has ended.
 */
#include "helper/session/HelperSession.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/ControlParseError.h"
#include "core/ControlParser.h"
#include "core/EchoCancellationFallback.h"
#include "core/EnumWords.h"
#include "core/IPCCodec.h"
#include "core/Uplink.h"
#include "helper/audio/AudioDevices.h"
#include "helper/audio/DeviceMonitor.h"
#include "helper/audio/MicCapture.h"
#include "helper/audio/SystemCapture.h"
#include "helper/audio/TTSPlayer.h"
#include "helper/audio/VoiceProcessingCapture.h"
#include "helper/overlays/IslandHost.h"
#include "helper/qr/ScreenQRTasks.h"
#include "helper/session/IPCConnection.h"
#include "platform/Permissions.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"

namespace ovra {

using nlohmann::json;

namespace {

// Merges several lambdas into one callable by inheriting each one's call operator, so that
// std::visit picks the handler by the type of the command.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for the compilers (and clang-tidy) that do not deduce aggregates yet.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A float as the double its shortest decimal text names, so 0.7f is written 0.7.
double floatAsDecimal(float value) {
    // Plain widening would keep the float's binary error: 0.7f becomes about 0.699999988 as a
    // double. Here to_chars writes the shortest text that reads back as the same float, "0.7", and
    // parsing that text gives the double nearest to 0.7.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return value;
    double out = value;
    std::from_chars(text, end, out);
    return out;
}

// Seconds as a decimal that always shows a fraction: 0.5, 1.0, 2.0.
std::string secondsText(double seconds) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds);
    std::string out(text, ec == std::errc() ? end : text);
    // to_chars writes 1.0 as "1", which becomes "1.0" here; "0.5" already has its point, and a
    // text with an exponent such as "1e+20" is left as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// An absent value is written as null, so the key is still present in the message.
json optionalString(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

// The callbacks are installed only after the constructor has finished, so none of them can be
// handed a half-built session.
std::shared_ptr<HelperSession> HelperSession::make(std::shared_ptr<IPCConnection> connection,
                                                   std::shared_ptr<IslandHost> island,
                                                   Environment environment) {
    std::shared_ptr<HelperSession> session(
        new HelperSession(std::move(connection), std::move(island), std::move(environment)));
    session->installCallbacks();
    return session;
}

// Members are initialised in the order the header declares them, not the order written here.
// connection_ and env_ must stay declared ahead of the player, the captures and the uplink, which
// read them; the parameters themselves have been moved from by then. The uplink holds its own
// reference to the connection, so it can send without going through the session.
HelperSession::HelperSession(std::shared_ptr<IPCConnection> connection,
                             std::shared_ptr<IslandHost> island, Environment environment)
    : connection_(std::move(connection)),
      env_(std::move(environment)),
      player_(std::make_unique<TTSPlayer>(env_.hardware, 24000, &env_.timers)),
      mic_(std::make_unique<MicCapture>(env_.hardware)),
      aecMic_(std::make_unique<VoiceProcessingCapture>(env_.hardware)),
      system_(std::make_unique<SystemCapture>(env_.systemTap, env_.permissions)),
      uplink_([connection = connection_](Bytes frame) { connection->send(std::move(frame)); }),
      island_(std::move(island)) {}

HelperSession::~HelperSession() {
    // Callbacks still queued or on their way find the session gone; the members' own
    // destructors stop the captures, the monitor and the player.
    lifetime_.end();
}

void HelperSession::installCallbacks() {
    // Sent straight on the connection: the player's lost handler runs on its own queue.
    player_->setOnOutputDeviceLost([connection = connection_](const std::string& uid) {
        connection->send(IPCCodec::encodeControl({{"event", "outputDeviceLost"}, {"device", uid}}));
    });
    // A failure belongs to the capture run during which it was reported: a stop or start that
    // was queued ahead of it has ended that run, and the report must not touch the next one.
    auto reportFailure = [this](auto handle) {
        return [this, ref = lifetime_.ref(), handle](const HelperError& error) {
            ref.run([&] {
                // The generation is read on the reporting thread and compared again on the control
                // queue. A failure reported at generation 4 with a stop already queued ahead of it
                // finds 5 when its turn comes, and is dropped.
                const int64_t generation = captureGeneration_.load();
                onControlQueue([this, error, generation, handle] {
                    if (generation == captureGeneration_.load()) handle(*this, error);
                });
            });
        };
    };
    system_->onError = reportFailure(
        [](HelperSession& s, const HelperError& e) { s.handleSystemFailureLocked(e); });
    // Both microphone captures share one handler, since a run uses either of them and losing it
    // ends the run in the same way.
    auto micLost = reportFailure(
        [](HelperSession& s, const HelperError& e) { s.handleMicrophoneFailureLocked(e); });
    mic_->onError = micLost;
    aecMic_->onError = micLost;
    island_->onAction = [this, ref = lifetime_.ref()](const IslandAction& action) {
        ref.run([&] { send(action.event()); });
    };
}

// The type is found with dynamic_cast, so callers must pass the caught exception by reference; a
// copy sliced to std::exception would come out as "internal".
std::pair<std::string, std::string> HelperSession::describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const HelperError*>(&error)) return {e->code(), e->message()};
    if (const auto* e = dynamic_cast<const ControlParseError*>(&error)) {
        return {e->code(), e->message()};
    }
    return {"internal", error.what()};
}

// The handlers are set before reading starts because the reader thread uses them without a lock.
// The device monitor starts last, so "devicesChanged" is queued after "ready".
void HelperSession::run() {
    connection_->onMessage = [this, ref = lifetime_.ref()](const IPCMessage& message) {
        ref.run([&] { handle(message); });
    };
    connection_->onClose = [this, ref = lifetime_.ref()](const std::string& reason) {
        Log::info("socket closed (" + reason + "); exiting");
        // After any work already queued: stop quietly, silence the player, end the process.
        ref.run([&] {
            // The close can be reported by the reader thread or by the connection's write queue,
            // while stopping a capture is allowed on the control queue only.
            onControlQueue([this] {
                shutdownLocked();
                if (env_.exit) env_.exit(0);
            });
        });
    };
    // "ready" is queued before the first request can be read, so no reply can overtake it.
    send(readyEvent());
    connection_->startReading();
    startDeviceMonitor();
}

json HelperSession::readyEvent() {
    json capabilities = json::array({"island", "subtitles", "subtitleStyle", "echoCancellation"});
    // This flag decides only what is announced; the scan request itself depends on
    // env_.screenScans being set.
    if (env_.screenScanAvailable) capabilities.push_back("qrScreen");
    return {{"event", "ready"},
            {"version", version},
            {"pid", static_cast<int64_t>(::getpid())},
            {"uplink",
             {{"sampleRate", UplinkFormat::sampleRate}, {"frameBytes", UplinkFormat::frameBytes}}},
            {"playbackSampleRate", player_->sampleRate()},
            {"capabilities", capabilities}};
}

// The lifetime is checked when the work runs, not when it is queued. Work may therefore capture a
// plain `this`: if the session has ended in the meantime, it is skipped.
void HelperSession::onControlQueue(std::function<void()> work) {
    controlQueue_.async([ref = lifetime_.ref(), work = std::move(work)] { ref.run(work); });
}

void HelperSession::send(const json& object) {
    connection_->send(IPCCodec::encodeControl(object));
}

void HelperSession::reply(const RequestId& id, json result) {
    // A request without an id is still carried out; it just gets no answer.
    if (!id) return;
    send({{"id", *id}, {"ok", true}, {"result", std::move(result)}});
}

// Says nothing when the request had no id, so a failure the application must hear about in any
// case also needs an event, as startCaptureLocked sends.
void HelperSession::fail(const RequestId& id, const std::exception& error) {
    if (!id) return;
    auto [code, message] = describe(error);
    send({{"id", *id}, {"ok", false}, {"error", message}, {"code", code}});
}

void HelperSession::emitError(const std::exception& error, const std::string& context) {
    auto [code, message] = describe(error);
    send({{"event", "error"}, {"code", code}, {"message", message}, {"context", context}});
}

void HelperSession::handle(const IPCMessage& message) {
    // Runs on the reader thread, one message after another, so playback audio and the player
    // commands around it reach the player in the order they were sent: a clear acts on the audio
    // that came before it. The type is compared as a raw byte, and an unknown one is reported
    // without closing the connection.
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
    // Kept outside the try so that the catch covers parsing alone; errors from carrying out the
    // request are dealt with in dispatch().
    std::optional<ControlRequest> request;
    try {
        request.emplace(ControlParser::parse(payload));
    } catch (const ControlParseError& e) {
        // Never a reply, even when the request carried an id.
        send({{"event", "error"}, {"code", e.code()}, {"message", e.message()}});
        return;
    }
    dispatch(*request);
}

void HelperSession::dispatch(const ControlRequest& request) {
    using C = ControlCommand;
    const auto& id = request.id;

    // One handler per command: a command without one does not compile.
    const auto handlers = Overloaded{
        [&](const C::Start& start) {
            // The request is gone by the time queued work runs, so the command and the id are
            // captured by copy although the handler itself captures by reference.
            onControlQueue([this, start, id] { startCaptureLocked(start, id); });
        },
        [&](const C::Stop&) {
            onControlQueue([this, id] {
                // When a capture was running, the "stopped" event goes out ahead of the reply;
                // with nothing running only the reply is sent.
                stopCaptureLocked(true);
                reply(id, json::object());
            });
        },
        [&](const C::ListDevices&) {
            onControlQueue([this, id] {
                json list = AudioDevices(env_.hardware).listJSON();
                if (id) {
                    // The same list serves as the reply when there is an id, or goes out as a
                    // "devices" event when there is none.
                    reply(id, std::move(list));
                } else {
                    list["event"] = "devices";
                    send(list);
                }
            });
        },
        [&](const C::Play& play) {
            // Only prepares the player; the sound itself arrives separately as playback frames. A
            // request without a volume leaves the volume untouched.
            player_->setSampleRate(static_cast<int>(play.sampleRate));
            if (play.volume) player_->setVolume(*play.volume);
            reply(id, {{"sampleRate", play.sampleRate}});
        },
        [&](const C::SetOutput& output) {
            std::optional<std::string> bound = player_->setOutputDevice(output.device);
            reply(id, {{"device", bound ? json(*bound) : json(nullptr)}});
        },
        [&](const C::SetVolume& set) {
            player_->setVolume(set.volume);
            reply(id, {{"volume", floatAsDecimal(set.volume)}});
        },
        [&](const C::ClearPlayback&) {
            player_->clear();
            reply(id, json::object());
        },
        [&](const C::Ping&) {
            // Answered on the reader thread without waiting for the control queue, so a ping gets
            // its answer even while a capture is being started. That is why aecActive_ is atomic.
            const int64_t queued = player_->queuedMs();
            const std::optional<std::string> lost = player_->lostOutputDevice();
            reply(id, {{"pong", true},
                       {"queuedMs", queued},
                       {"lostOutputDevice", lost ? json(*lost) : json(nullptr)},
                       {"echoCancellation", aecActive_.load()}});
        },
        [&](const C::IslandUpdate& update) {
            island_->update(update.snapshot);
            reply(id, json::object());
        },
        [&](const C::IslandConfigure& configure) {
            island_->configure(configure.config);
            reply(id, {{"visible", configure.config.visible}});
        },
        [&](const C::ScanScreenQr& scan) {
            // Thrown on the calling thread, so the catch around std::visit turns it into a failure
            // reply.
            if (!env_.screenScans)
                throw HelperError("unsupported", "screen QR scanning needs an X display");
            // The result comes back later through the callback, which therefore keeps its own copy
            // of the id and a lifetime reference.
            env_.screenScans->submit(
                scan.excludePids, [this, ref = lifetime_.ref(), id](ScreenQRTasks::Result result) {
                    ref.run([&] {
                        if (auto* payloads = std::get_if<std::vector<std::string>>(&result))
                            reply(id, {{"payloads", *payloads}});
                        else
                            fail(id, std::get<HelperError>(result));
                    });
                });
        },
    };
    // Covers only what a handler throws before it returns. Work handed to the control queue runs
    // outside this try, so startCaptureLocked catches its own errors.
    try {
        std::visit(handlers, request.command.value);
    } catch (const std::exception& e) {
        fail(id, e);
    }
}

void HelperSession::startCaptureLocked(const ControlCommand::Start& start, const RequestId& id) {
    controlQueue_.assertCurrent();
    // A start replaces the running capture without a "stopped" event. The stop also raises the
    // generation, which drops failures and delayed restarts left over from the earlier run.
    stopCaptureLocked(false);
    // Failures of an earlier run must not count against the back-off of this one.
    systemRestart_.reset();
    // Kept for restartSystemLocked, which has no request to take the list from.
    systemExcludePids_ = start.excludePids;
    json started = {{"event", "started"},
                    {"source", rawValue(start.source)},
                    {"sampleRate", UplinkFormat::sampleRate},
                    {"frameBytes", UplinkFormat::frameBytes}};
    try {
        // Permissions come before the captures: in a run with both sources, a refused microphone
        // or screen access ends the start before either capture is opened.
        if (start.source != CaptureSource::system) ensureMicrophonePermissionLocked();
        if (start.source != CaptureSource::mic) {
            if (!env_.permissions.screenCapturePreflight()) {
                env_.permissions.requestScreenCapture();  // asks; the answer is not awaited
                throw HelperError("screen_recording_permission",
                                  "Screen Recording access is not granted");
            }
            startSystemLocked(&started);
        }
        if (start.source != CaptureSource::system) startMicrophoneLocked(start, started);
    } catch (const std::exception& e) {
        // Undoes a partial start, such as system capture running when the microphone then fails.
        // source_ is still empty here, so no "stopped" event follows for a run that was never
        // announced.
        stopCaptureLocked(false);
        emitError(e, "start");
        fail(id, e);
        return;
    }
    // Set only once every capture has started. A failure reported during the start waits on the
    // control queue behind this function, so its handler finds the source set and can act on it.
    source_ = start.source;
    uplink_.open();
    send(started);
    reply(id, started);
}

// Tries the echo-cancelling capture first if asked to, and falls back to the raw microphone when
// that throws. Only a failure of the raw microphone reaches the caller and fails the start; the
// other is recorded in `started` as "echoCancellationError".
void HelperSession::startMicrophoneLocked(const ControlCommand::Start& start, json& started) {
    auto handler = [this, ref = lifetime_.ref()](const Bytes& pcm) {
        ref.run([&] { uplink_.deliver(pcm, AudioOrigin::microphone); });
    };
    bool aec = false;
    if (start.echoCancellation) {
        try {
            const auto info = aecMic_->start(start.inputDevice, handler);
            aec = true;
            aecActive_ = true;
            started["inputDevice"] = optionalString(info.deviceUID);
            started["inputDeviceName"] = optionalString(info.deviceName);
            started["inputDeviceFallback"] = info.fellBack;
            started["aecOutputDevice"] = optionalString(info.outputDeviceUID);
        } catch (const std::exception& e) {
            auto [code, message] = describe(e);
            Log::warn("aec start failed (" + code + ": " + message + "); using the raw microphone");
            started["echoCancellationError"] = EchoCancellationFallback::errorCode(code);
        }
    }
    if (!aec) {
        // Handed over as uplink frames fill: the processing queue wakes once per frame.
        const auto info = mic_->start(start.inputDevice, handler,
                                      {UplinkFormat::frameSamples, [this] {
                                           return uplink_.heldSamples(AudioOrigin::microphone);
                                       }});
        started["inputDevice"] = optionalString(info.deviceUID);
        started["inputDeviceName"] = optionalString(info.deviceName);
        started["inputDeviceFallback"] = info.fellBack;
    }
    // Tells what is actually running, not what was asked for: after a fallback this is false,
    // because stopCaptureLocked cleared the flag and nothing has set it since.
    started["echoCancellation"] = aecActive_.load();
}

// `started` is null on a restart, where no "started" event is sent and the pid lists have nowhere
// to go. A failed start throws, and each caller turns that into its own outcome: a failed request,
// or another round of recovery.
void HelperSession::startSystemLocked(json* started) {
    // After a restart the uplink may hold part of a frame: the new capture's groups end where
    // the uplink's frames do. The start stops the old capture, which hands over its rest, before
    // it asks what the uplink holds.
    const auto info = system_->start(
        systemExcludePids_, true,
        [this, ref = lifetime_.ref()](const Bytes& pcm) {
            ref.run([&] { uplink_.deliver(pcm, AudioOrigin::system); });
        },
        {UplinkFormat::frameSamples, [this] { return uplink_.heldSamples(AudioOrigin::system); }});
    if (started) {
        (*started)["excludedPids"] = info.excludedPids;
        (*started)["unlistedPids"] = info.unlistedPids;
    }
}

void HelperSession::ensureMicrophonePermissionLocked() {
    controlQueue_.assertCurrent();
    // Queued before permission is sought, so the application can learn that an answer is pending
    // before the outcome is known.
    if (env_.permissions.microphoneStatus() == MicrophoneAuthorization::undetermined)
        send({{"event", "permissionPending"}, {"source", "microphone"}});
    if (MicCapture::ensurePermission(env_.permissions)) return;
    // The status is read again here, so the message names the state after permission was sought
    // and not the one before.
    throw HelperError("microphone_permission",
                      std::string("microphone access is ") +
                          authorizationWord(env_.permissions.microphoneStatus()));
}

// May be called with nothing running. The captures are stopped whether or not source_ is set,
// because a start that failed halfway leaves one open without it.
void HelperSession::stopCaptureLocked(bool emit) {
    controlQueue_.assertCurrent();
    // Read before source_ is cleared below; it decides both how the uplink is closed and whether
    // "stopped" is sent.
    const bool wasRunning = source_.has_value();
    mic_->stop();
    aecMic_->stop();
    aecActive_ = false;
    system_->stop();
    // Raised once the captures are stopped: a failure they reported while stopping carries the
    // old value, so it cannot pass for one of the next run.
    captureGeneration_ += 1;
    // The captures have drained: the last partial frames go out padded, whatever the uplink.
    uplink_.close(wasRunning);
    source_.reset();
    if (emit && wasRunning) send({{"event", "stopped"}});
}

// Either schedules a restart or, when the policy gives no further delay, ends the whole run. While
// a restart is pending source_ stays set and the microphone of a run with both sources keeps
// going; giving up stops the microphone as well.
void HelperSession::handleSystemFailureLocked(const std::exception& error) {
    controlQueue_.assertCurrent();
    // Without a source the run is already over, and a microphone run has no system capture to
    // recover.
    if (!source_ || *source_ == CaptureSource::mic) return;
    auto [code, message] = describe(error);
    // Trying again does not bring back a missing permission, so this code skips the back-off and
    // is reported as a final loss.
    if (code != "screen_recording_permission") {
        if (auto delay = systemRestart_.recordFailure(env_.timers.now())) {
            Log::warn("system capture failed (" + code + "); restarting in " + secondsText(*delay) +
                      "s");
            // The delay is in seconds and is sent in milliseconds: 0.5 becomes 500.
            send({{"event", "captureRecovering"},
                  {"source", "system"},
                  {"code", code},
                  {"message", message},
                  {"delayMs", static_cast<int64_t>(*delay * 1000)}});
            // A stop or a new start during the delay raises the counter, and restartSystemLocked
            // then finds a different value and does nothing. The timer callback only queues the
            // restart, since the capture may be touched on the control queue alone.
            const int64_t generation = captureGeneration_;
            env_.timers.asyncAfter(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*delay)),
                [this, ref = lifetime_.ref(), generation] {
                    ref.run([&] {
                        onControlQueue([this, generation] { restartSystemLocked(generation); });
                    });
                });
            return;
        }
    }
    Log::error("system capture lost for good: " + code + ": " + message);
    // Sent ahead of the "stopped" event from stopCaptureLocked, so the application knows the
    // reason before it hears of the end.
    send({{"event", "error"},
          {"code", code},
          {"message", message},
          {"context", "system"},
          {"captureLost", true}});
    stopCaptureLocked(true);
}

// A restart leaves the generation as it is, because the run goes on; only stopCaptureLocked raises
// it.
void HelperSession::restartSystemLocked(int64_t generation) {
    controlQueue_.assertCurrent();
    if (generation != captureGeneration_ || !source_) return;
    try {
        startSystemLocked(nullptr);
    } catch (const std::exception& e) {
        // A failed restart counts as one more failure: it either earns another delay or ends the
        // run.
        handleSystemFailureLocked(e);
        return;
    }
    Log::info("system capture recovered");
    send({{"event", "captureRecovered"}, {"source", "system"}});
}

// A microphone that goes away ends the capture: there is no other device to take its place
// without the user choosing one.
void HelperSession::handleMicrophoneFailureLocked(const HelperError& error) {
    controlQueue_.assertCurrent();
    // A report is ignored when the run has ended or never used a microphone. In a run with both
    // sources, losing the microphone stops the system capture too.
    if (!source_ || *source_ == CaptureSource::system) return;
    Log::error("microphone capture lost: " + error.description());
    send({{"event", "error"},
          {"code", error.code()},
          {"message", error.message()},
          {"context", "microphone"},
          {"captureLost", true}});
    stopCaptureLocked(true);
}

void HelperSession::startDeviceMonitor() {
    deviceQueue_.async([this, ref = lifetime_.ref()] {
        ref.run([&] {
            // The filter gets the present device list before the monitor starts, so the first
            // notice is compared with the devices found at startup and not with nothing.
            deviceFilter_.prime(
                DeviceChangeFilter::signature(AudioDevices(env_.hardware).listJSON()));
            // The monitor is given the device queue and a debounce of 0.25 seconds;
            // devicesMaybeChanged asserts that it runs on that queue.
            deviceMonitor_ = std::make_unique<DeviceMonitor>(
                env_.hardware, deviceQueue_, std::chrono::duration<double>(0.25),
                [this, ref] { ref.run([&] { devicesMaybeChanged(); }); }, &env_.timers);
            deviceMonitor_->start();
        });
    });
}

void HelperSession::devicesMaybeChanged() {
    deviceQueue_.assertCurrent();
    json list = AudioDevices(env_.hardware).listJSON();
    // A notice does not mean that the list differs, so an event goes out only when the filter
    // accepts the signature of the freshly read list.
    if (!deviceFilter_.shouldEmit(DeviceChangeFilter::signature(list))) return;
    list["event"] = "devicesChanged";
    send(list);
}

void HelperSession::shutdownLocked() {
    // No "stopped" event here: this runs after the connection has closed, and frames sent then are
    // dropped.
    stopCaptureLocked(false);
    player_->shutdown();
}

}  // namespace ovra
