/*
 * Presents the audio server's sinks and sources as devices, tells listeners when they change, and
 * opens playback and record streams. A snapshot sends its queries together, lets their callbacks
 * fill one record, and then matches the server's default names to device ids. Change events from
 * the server are matched against the registered listeners, whose blocks are posted to their own
 * queues. The connection lock covers the context and the remembered kind of server, while a mutex
 * of its own guards the listener table. Connection hooks subscribe anew on each connection and
 * drop what was remembered from the last.
 */
#include "platform/pulse/PulseHardware.h"

#include <cstring>
#include <string_view>

#include "core/OutputRoutePolicy.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulsePlaybackStream.h"
#include "platform/pulse/PulseRecordStream.h"
#include "platform/pulse/PulseServerQueries.h"
#include "runtime/HelperError.h"
#include "runtime/Scheduler.h"

namespace ovra {

namespace {

constexpr uint32_t headphonesSource = OutputRoutePolicy::DataSource::headphones;
constexpr uint32_t internalSpeakerSource = OutputRoutePolicy::DataSource::internalSpeaker;
constexpr uint32_t externalSpeakerSource = OutputRoutePolicy::DataSource::externalSpeaker;

bool contains(const char* text, std::string_view word) {
    return text && std::string_view(text).find(word) != std::string_view::npos;
}

// The view points into the property list, so it is good only as long as the list is. A missing key
// gives an empty view, which equals none of the values it is compared with.
std::string_view prop(pa_proplist* props, const char* key) {
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    return v ? std::string_view(v) : std::string_view();
}

// What a port of a sink or source says about the device.
struct PortView {
    const char* name = nullptr;
    int available = PA_PORT_AVAILABLE_UNKNOWN;
    uint32_t type = PA_DEVICE_PORT_TYPE_UNKNOWN;
};

// Goes from the most specific sign to the most general. The port comes first because an HDMI
// output on a PCI card also reports the bus "pci" and would otherwise count as built in.
AudioTransport transportOf(pa_proplist* props, const char* driver, const PortView* port) {
    if (port) {
        if (port->type == PA_DEVICE_PORT_TYPE_HDMI || contains(port->name, "hdmi"))
            return AudioTransport::hdmi;
        if (contains(port->name, "displayport")) return AudioTransport::displayport;
    }
    if (contains(driver, "module-combine-sink")) return AudioTransport::aggregate;
    if (contains(driver, "raop")) return AudioTransport::airplay;
    const std::string_view bus = prop(props, PA_PROP_DEVICE_BUS);
    if (bus == "usb") return AudioTransport::usb;
    if (bus == "bluetooth") return AudioTransport::bluetooth;
    if (bus == "pci" || bus == "isa" || bus == "platform") return AudioTransport::builtIn;
    const std::string_view cls = prop(props, PA_PROP_DEVICE_CLASS);
    if (cls == "abstract" || cls == "filter" || cls == "monitor")
        return AudioTransport::virtualDevice;
    // PipeWire's pulse server gives its null sinks and other software nodes no device class.
    if (prop(props, "factory.name") == "support.null-audio-sink" ||
        prop(props, "node.virtual") == "true")
        return AudioTransport::virtualDevice;
    return AudioTransport::unknown;
}

// The active port's kind, or the device's form factor when it has no ports.
std::optional<uint32_t> dataSourceOf(pa_proplist* props, const PortView* port, bool isSink) {
    // With an active port the form factor is not consulted at all. The port's type decides first,
    // and its name helps where the type does not settle it.
    if (port) {
        switch (port->type) {
            case PA_DEVICE_PORT_TYPE_HEADPHONES:
            case PA_DEVICE_PORT_TYPE_HEADSET:
            case PA_DEVICE_PORT_TYPE_EARPIECE:
                return headphonesSource;
            case PA_DEVICE_PORT_TYPE_SPEAKER:
                return internalSpeakerSource;
            default:
                break;
        }
        if (contains(port->name, "headphone") || contains(port->name, "headset"))
            return headphonesSource;
        if (contains(port->name, "speaker")) return internalSpeakerSource;
        return std::nullopt;
    }
    const std::string_view form = prop(props, PA_PROP_DEVICE_FORM_FACTOR);
    if (form == "headphone" || form == "headset" || form == "hands-free") return headphonesSource;
    // Without a port, a speaker is a device of its own and counts as external; a speaker port
    // above is the machine's internal one.
    if (form == "speaker") return externalSpeakerSource;
    // An internal source is a microphone, so only a sink becomes the internal speaker.
    if (form == "internal" && isSink) return internalSpeakerSource;
    return std::nullopt;
}

std::optional<bool> jackOf(const PortView* port, std::optional<uint32_t> dataSource) {
    // Only a headphone socket's plug state says where the sound goes.
    if (!port || dataSource != headphonesSource) return std::nullopt;
    if (port->available == PA_PORT_AVAILABLE_YES) return true;
    if (port->available == PA_PORT_AVAILABLE_NO) return false;
    // The server cannot tell whether anything is plugged in, and that is kept apart from
    // "unplugged".
    return std::nullopt;
}

// A template because sinks and sources have port types of their own with the same fields. The name
// and description are copied, as the server's info is valid only during the callback.
template <class PortInfo>
void fillDevice(HardwareDevice& d, const char* name, const char* description, pa_proplist* props,
                const char* driver, PortInfo* active, uint32_t portCount, bool isSink) {
    d.uid = name ? std::optional<std::string>(name) : std::nullopt;
    d.name = description ? std::optional<std::string>(description) : std::nullopt;
    PortView port;
    const PortView* portPtr = nullptr;
    if (active) {
        port.name = active->name;
        port.available = active->available;
        port.type = active->type;
        portPtr = &port;
    }
    d.transport = transportOf(props, driver, portPtr);
    d.dataSource = dataSourceOf(props, portPtr, isSink);
    // Needs dataSource, so it comes after the line above.
    d.jackConnected = jackOf(portPtr, d.dataSource);
    // A device is dead only when its active port is known to be unplugged. With unknown
    // availability, or with no ports, it counts as alive.
    d.alive = !(portCount > 0 && portPtr && port.available == PA_PORT_AVAILABLE_NO);
}

// Lives on the stack of snapshot() and reaches the callbacks through their userdata. Each query
// has its own done flag, and `failed` is shared by all.
struct SnapshotRead {
    PulseLoop* loop;
    HardwareSnapshot snapshot;
    std::string defaultSink;
    std::string defaultSource;
    bool sinksDone = false, sourcesDone = false, serverDone = false;
    bool failed = false;
};

void serverInfoCallback(pa_context*, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<SnapshotRead*>(userdata);
    if (info) {
        if (info->default_sink_name) r->defaultSink = info->default_sink_name;
        if (info->default_source_name) r->defaultSource = info->default_source_name;
    } else {
        // No info means that the query failed; it is still marked done below.
        r->failed = true;
    }
    r->serverDone = true;
    r->loop->signalWhileHoldingLock();
}

void sinkInfoCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<SnapshotRead*>(userdata);
    // The list ends with a call that carries no device: positive at the end, negative on an error.
    // `info` must not be read then.
    if (eol != 0) {
        if (eol < 0) r->failed = true;
        r->sinksDone = true;
        r->loop->signalWhileHoldingLock();
        return;
    }
    HardwareDevice d;
    // The server numbers sinks and sources apart, so the same index can occur in both; ids are
    // made by a separate function for each kind.
    d.id = PulseHardware::sinkID(info->index);
    d.outputChannels = info->channel_map.channels;
    fillDevice(d, info->name, info->description, info->proplist, info->driver, info->active_port,
               info->n_ports, true);
    r->snapshot.devices.push_back(std::move(d));
}

void sourceInfoCallback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* r = static_cast<SnapshotRead*>(userdata);
    if (eol != 0) {
        if (eol < 0) r->failed = true;
        r->sourcesDone = true;
        r->loop->signalWhileHoldingLock();
        return;
    }
    HardwareDevice d;
    d.id = PulseHardware::sourceID(info->index);
    d.inputChannels = info->channel_map.channels;
    // A monitor source records what a sink plays, and the server names that sink here.
    d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    fillDevice(d, info->name, info->description, info->proplist, info->driver, info->active_port,
               info->n_ports, false);
    r->snapshot.devices.push_back(std::move(d));
}

}  // namespace

PulseHardware::PulseHardware() : loop_(std::make_shared<PulseLoop>()) {
    loop_->setConnectionHooks(
        [this](pa_context* c) {
            // The remembered answer belongs to the previous connection; the next one may reach
            // another kind of server.
            pipeWire_.reset();
            subscribeWhileHoldingLock(c);
            // A new connection after a lost one: everything may have changed.
            if (connectedOnce_) fire([](const Listener&) { return true; });
            connectedOnce_ = true;
        },
        [this] {
            pipeWire_.reset();
            // Every listener hears of the loss, as any device it knew may be gone.
            fire([](const Listener&) { return true; });
        });
}

PulseHardware::~PulseHardware() {
    // The hooks capture this object, so they are taken off before anything else.
    loop_->setConnectionHooks(nullptr, nullptr);
    // Streams may outlive this object and keep the connection; its events must not reach us.
    PulseLock lock(*loop_);
    if (pa_context* c = loop_->currentContextWhileHoldingLock())
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
}

void PulseHardware::subscribeWhileHoldingLock(pa_context* c) {
    // Set before the subscription is requested, so the first event already has a receiver.
    pa_context_set_subscribe_callback(c, &PulseHardware::subscribeCallback, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_CARD);
    pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr);
    // Drops only our reference; the request itself goes on, and its outcome is not waited for.
    if (op) pa_operation_unref(op);
}

void PulseHardware::subscribeCallback(pa_context*, pa_subscription_event_type_t type,
                                      uint32_t index, void* self) {
    static_cast<PulseHardware*>(self)->dispatch(type, index);
}

void PulseHardware::dispatch(pa_subscription_event_type_t type, uint32_t index) {
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK:
        case PA_SUBSCRIPTION_EVENT_SOURCE: {
            const uint32_t id =
                facility == PA_SUBSCRIPTION_EVENT_SINK ? sinkID(index) : sourceID(index);
            // A new or removed device changes the list, so those listening to it are told. A mere
            // change, such as a new volume, concerns only listeners on that device, whatever their
            // property, because the event does not say what changed.
            const bool listChanged = kind != PA_SUBSCRIPTION_EVENT_CHANGE;
            fire([&](const Listener& l) {
                if (l.object == systemObject)
                    return listChanged && l.property == HardwareProperty::devices;
                return l.object == id;
            });
            break;
        }
        case PA_SUBSCRIPTION_EVENT_SERVER:
            // The event does not say which default moved, so listeners for either one are told.
            fire([](const Listener& l) {
                return l.object == systemObject && (l.property == HardwareProperty::defaultInput ||
                                                    l.property == HardwareProperty::defaultOutput);
            });
            break;
        case PA_SUBSCRIPTION_EVENT_CARD:
            // Port availability (a plug or unplug) arrives as a card change.
            fire([](const Listener& l) { return l.object != systemObject; });
            break;
        default:
            break;
    }
}

void PulseHardware::fire(const std::function<bool(const Listener&)>& matches) {
    // Posted under the lock, so that a listener removed by its owner is never posted again and
    // its queue is known to be alive.
    std::lock_guard guard(listenersMutex_);
    // The posted task holds its own reference to the block, so one already in the queue stays
    // valid after its listener is removed.
    for (const auto& [handle, l] : listeners_)
        if (matches(l)) l.queue->async([block = l.block] { (*block)(); });
}

std::optional<HardwareSnapshot> PulseHardware::snapshot() {
    PulseLock lock(*loop_);
    pa_context* c = nullptr;
    try {
        c = loop_->contextWhileHoldingLock();
    } catch (const HelperError&) {
        // A server that cannot be reached gives no snapshot rather than an exception.
        return std::nullopt;
    }
    SnapshotRead read{loop_.get(), {}, {}, {}, false, false, false, false};
    pa_operation* ops[3] = {
        pa_context_get_server_info(c, &serverInfoCallback, &read),
        pa_context_get_sink_info_list(c, &sinkInfoCallback, &read),
        pa_context_get_source_info_list(c, &sourceInfoCallback, &read),
    };
    // The wait stands left of `&&`, so each operation is waited for even after an earlier one
    // failed.
    bool ok = true;
    for (pa_operation* op : ops)
        ok = loop_->waitOperationWhileHoldingLock(op, PulseLoop::operationTimeout) && ok;
    // All or nothing: a list with one part missing would look as if devices had been removed.
    if (!ok || read.failed || !read.serverDone || !read.sinksDone || !read.sourcesDone)
        return std::nullopt;
    // The server lists sinks and sources apart; keep each group in index order, sinks first.
    for (const HardwareDevice& d : read.snapshot.devices) {
        // Defaults are known by name, not by index, so a device without a name cannot be one. If
        // no name matches, that default stays unset.
        if (!d.uid) continue;
        if (d.outputChannels > 0 && *d.uid == read.defaultSink) read.snapshot.defaultOutput = d.id;
        if (d.inputChannels > 0 && *d.uid == read.defaultSource) read.snapshot.defaultInput = d.id;
    }
    // The snapshot is a member of `read`, which a plain return would copy.
    return std::move(read.snapshot);
}

bool PulseHardware::hasProperty(uint32_t device, HardwareProperty property) {
    // Asks the server afresh on each call; when no snapshot can be had, the answer is false.
    const auto snap = snapshot();
    return snap && offersProperty(*snap, device, property);
}

int32_t PulseHardware::addListener(uint32_t object, HardwareProperty property, Scheduler& queue,
                                   std::function<void()> block, ListenerHandle& handle) {
    {
        // Events reach listeners only while subscribed; connect now so that the first change is
        // not missed. Without a server the listener still waits for a later connection.
        PulseLock lock(*loop_);
        try {
            loop_->contextWhileHoldingLock();
        } catch (const HelperError&) {
        }
    }
    std::lock_guard guard(listenersMutex_);
    handle = nextHandle_++;
    listeners_.emplace(handle, Listener{object, property, &queue,
                                        std::make_shared<std::function<void()>>(std::move(block))});
    return 0;
}

void PulseHardware::removeListener(ListenerHandle handle) {
    // fire() posts under the same mutex, so once this returns nothing more is posted for the
    // handle.
    std::lock_guard guard(listenersMutex_);
    listeners_.erase(handle);
}

std::unique_ptr<PlaybackStream> PulseHardware::openPlaybackStream(
    const PlaybackStreamOptions& options, PlaybackStream::FailureHandler onFailure) {
    // The stream shares this object's loop and keeps it alive, so it may outlive the object.
    return std::make_unique<PulsePlaybackStream>(loop_, options, std::move(onFailure));
}

std::unique_ptr<RecordStream> PulseHardware::openRecordStream(
    const RecordStreamOptions& options, RecordStream::DataHandler onData,
    RecordStream::FailureHandler onFailure) {
    // Each recording gets a server connection of its own. PipeWire's pulse server delivers a
    // connection's recordings late, in bursts and with gaps while another stream of that
    // connection plays or records: an echo canceller's reference then comes as silence, and a
    // second capture of the same microphone falls seconds behind or stops.
    // The stream's own connection reaches the same server: the answer this connection keeps
    // saves the stream a round trip to ask it again.
    const std::optional<bool> pipeWire =
        options.onCaptureTime ? isPipeWire() : std::optional<bool>();
    // The new loop is handed to the stream alone. `pipeWire` is empty when no capture times are
    // wanted or the kind of server could not be found out.
    return std::make_unique<PulseRecordStream>(std::make_shared<PulseLoop>(), options,
                                               std::move(onData), std::move(onFailure), pipeWire);
}

std::optional<bool> PulseHardware::isPipeWire() {
    PulseLock lock(*loop_);
    // Asked once per connection: the hooks clear the answer when a connection is made or lost. A
    // failed attempt leaves it empty, so the next call asks again.
    if (pipeWire_) return pipeWire_;
    try {
        pa_context* c = loop_->contextWhileHoldingLock();
        pipeWire_ = PulseServerQueries::isPipeWireWhileHoldingLock(*loop_, c);
    } catch (const HelperError&) {
        // No connection here: the stream asks on its own.
    }
    return pipeWire_;
}

}  // namespace ovra
