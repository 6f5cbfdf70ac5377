/*
 * Answers device queries by fetching the server's cards, sinks, sources and default sink afresh
 * over a PulseAudio connection and building devices from them. Callers hold the lock of a threaded
 * mainloop, make sure the context is ready, start asynchronous operations and wait until callbacks
 * signal the loop or a deadline passes. Changes of the default sink arrive on the loop thread
 * through a subscription and go to the ListenerSet's queue. A lost connection is retried by a
 * timer or by the next query.
 */
#include "Platform/Audio/PulseAudioSystem.h"

#include "Platform/Audio/ListenerSet.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, std::string>;

// Keeps the three kinds of ids apart: a card uses its bare index, a sink or source without a card
// its index with a high bit set. Index 5 thus gives 5, 0x40000005 or 0x80000005. An index above
// kIndexMask would run into the tag bits, so devicesOf skips it.
constexpr AudioDeviceId kSinkTag = 0x4000'0000U;
constexpr AudioDeviceId kSourceTag = 0x8000'0000U;
constexpr AudioDeviceId kIndexMask = 0x3FFF'FFFFU;
// A USB product string is at most 126 characters; anything longer is no product.
constexpr std::size_t kMaxProductFileSize = 4096;

// Copies the list into strings of our own, since PulseAudio keeps it only for the length of the
// callback. Values that are not text yield null from pa_proplist_gets and are dropped; a null list
// gives an empty map.
Properties readProperties(const pa_proplist* list) {
    Properties props;
    if (!list) return props;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(const_cast<pa_proplist*>(list), &state)) {
        if (const char* value = pa_proplist_gets(list, key)) props.emplace(key, value);
    }
    return props;
}

// An empty value counts as missing, so that nameOf moves on to its next choice.
std::optional<std::string> property(const Properties& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

struct Card {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    Properties props;
};

struct Sink {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t card = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    Properties props;
};

struct Source {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t card = PA_INVALID_INDEX;
    // PA_INVALID_INDEX for a real input; otherwise the sink whose output this source records.
    std::uint32_t monitorOf = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    Properties props;
    bool muted = false;
    pa_cvolume volume{};
};

// The server's state at one moment.
struct Snapshot {
    std::vector<Card> cards;
    std::vector<Sink> sinks;
    std::vector<Source> sources;
    std::string defaultSink;
};

// One device as seen in a snapshot.
struct Device {
    AudioDeviceId id = 0;
    // These point into the Snapshot the device was built from, which must outlive it. devicesOf
    // sets at least one of the three.
    const Card* card = nullptr;
    const Sink* sink = nullptr;
    const Source* source = nullptr;
};

// Makes one device for each card, joined with its lowest-numbered sink and real input, then one
// for each sink and source without a card. If card 3 has sinks 7 and 4 and source 9, device 3
// holds sink 4 and source 9, and sink 7 gets no id of its own. A card with neither is still a
// device.
std::vector<Device> devicesOf(const Snapshot& s) {
    auto byIndex = [](const auto& a, const auto& b) { return a.index < b.index; };
    std::vector<const Card*> cards;
    for (const auto& c : s.cards) cards.push_back(&c);
    std::sort(cards.begin(), cards.end(), [&](auto* a, auto* b) { return byIndex(*a, *b); });
    std::vector<const Sink*> sinks;
    for (const auto& x : s.sinks) sinks.push_back(&x);
    std::sort(sinks.begin(), sinks.end(), [&](auto* a, auto* b) { return byIndex(*a, *b); });
    std::vector<const Source*> sources;
    for (const auto& x : s.sources) {
        // A monitor source carries what a sink plays; counted as an input, it would give a
        // playback-only card a mute and a volume.
        if (x.monitorOf == PA_INVALID_INDEX) sources.push_back(&x);
    }
    std::sort(sources.begin(), sources.end(), [&](auto* a, auto* b) { return byIndex(*a, *b); });

    std::vector<Device> devices;
    for (const Card* card : cards) {
        if (card->index > kIndexMask) continue;
        Device d{card->index, card, nullptr, nullptr};
        for (const Sink* x : sinks) {
            if (x->card == card->index) {
                d.sink = x;
                break;
            }
        }
        for (const Source* x : sources) {
            if (x->card == card->index) {
                d.source = x;
                break;
            }
        }
        devices.push_back(d);
    }
    for (const Sink* x : sinks) {
        if (x->card == PA_INVALID_INDEX && x->index <= kIndexMask)
            devices.push_back({kSinkTag | x->index, nullptr, x, nullptr});
    }
    for (const Source* x : sources) {
        if (x->card == PA_INVALID_INDEX && x->index <= kIndexMask)
            devices.push_back({kSourceTag | x->index, nullptr, nullptr, x});
    }
    return devices;
}

std::optional<Device> findDevice(const Snapshot& s, AudioDeviceId id) {
    for (const auto& d : devicesOf(s)) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

// The card's properties win over those of a sink or source. The last line relies on devicesOf
// never leaving all three pointers null.
const Properties& propsOf(const Device& d) {
    if (d.card) return d.card->props;
    if (d.sink) return d.sink->props;
    return d.source->props;
}

// Tries the USB product string in sysfs, then the server's product name, then its description
// property, and last the card's name or the sink's or source's own description, which may be
// empty.
std::string nameOf(const Device& d, const fs::path& sysfsRoot) {
    const Properties& props = propsOf(d);
    if (auto path = property(props, "sysfs.path")) {
        if (auto product = PulseAudioSystem::usbProductName(sysfsRoot, *path)) return *product;
    }
    if (auto product = property(props, "device.product.name")) return *product;
    if (auto description = property(props, "device.description")) return *description;
    if (d.card) return d.card->name;
    return d.sink ? d.sink->description : d.source->description;
}

// Signals the loop's waiters; used as the callback of everything a caller waits for.
void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

}  // namespace

// The static members are PulseAudio callbacks, run on the loop thread with the loop's lock held;
// the other methods expect their caller to hold it. Those that wait must not be called on the loop
// thread, which would be waiting for itself.
struct PulseAudioSystem::Impl {
    explicit Impl(Options o) : options(std::move(o)), listeners("PulseAudioSystem.listeners") {}

    Options options;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* reconnectTimer = nullptr;
    bool stopping = false;
    // Set by the first answer and never cleared, so a default sink that changed while the
    // connection was down is announced after the reconnect.
    bool haveDefaultSink = false;
    std::string defaultSink;
    ListenerSet listeners;

    // ---------------------------------------------------------------- loop thread

    static void onState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // A context that connect() has since replaced must not act on the state of the new one.
        if (c != self->context) return;
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                // Subscribing before asking for the default sink leaves no gap in which a change
                // could go unseen. Both are repeated for each new context, as a subscription ends
                // with its connection.
                pa_context_set_subscribe_callback(c, &Impl::onEvent, self);
                if (auto* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                    pa_operation_unref(op);
                self->refreshDefaultSink();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: self->scheduleReconnect(); break;
            default: break;
        }
        signalLoop(self->loop);
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) self->refreshDefaultSink();
    }

    void refreshDefaultSink() {
        if (auto* op = pa_context_get_server_info(context, &Impl::onServerInfo, this)) pa_operation_unref(op);
    }

    // Server events also come for changes other than the default sink, so the name is compared
    // with the last one known. Answers a, a, b in turn store a silently, do nothing, then store b
    // and notify. A failed query (null info) keeps the old name.
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context || !info) return;
        std::string sink = info->default_sink_name ? info->default_sink_name : "";
        if (!self->haveDefaultSink) {
            self->haveDefaultSink = true;
            self->defaultSink = std::move(sink);
        } else if (sink != self->defaultSink) {
            self->defaultSink = std::move(sink);
            self->listeners.notify();
        }
    }

    void scheduleReconnect() {
        // One timer at a time: connect() and onState may both ask for a retry after the same
        // failure. Once stopping is set none may be armed, as the destructor has freed the last
        // one.
        if (stopping || reconnectTimer) return;
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, static_cast<pa_usec_t>(options.reconnectDelay.count()) * PA_USEC_PER_MSEC);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        reconnectTimer = api->time_new(api, &tv, &Impl::onReconnectTimer, this);
    }

    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        api->time_free(event);
        // Cleared so that a later failure can arm a new timer.
        self->reconnectTimer = nullptr;
        if (self->stopping || self->isReady()) return;
        if (self->context && pa_context_get_state(self->context) != PA_CONTEXT_FAILED &&
            pa_context_get_state(self->context) != PA_CONTEXT_TERMINATED)
            return;  // a connection attempt is under way
        self->connect();
    }

    // ---------------------------------------------------------------- under the loop lock

    bool isReady() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    void dropContext() {
        if (!context) return;
        // The callbacks go first: disconnecting moves the context to terminated, and onState would
        // take that for a lost connection and arm a retry.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // Starts a connection attempt; its outcome arrives through onState.
    void connect() {
        dropContext();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), options.applicationName.c_str());
        if (!context) return;
        pa_context_set_state_callback(context, &Impl::onState, this);
        // Null lets PulseAudio choose its default server; NOAUTOSPAWN below keeps it from starting
        // one.
        const char* server = options.server.empty() ? nullptr : options.server.c_str();
        if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            scheduleReconnect();
        }
    }

    // Waits (releasing the lock meanwhile) until `done` holds or the deadline
    // passes; true when `done` holds.
    template <class Done>
    bool waitUntil(Done done, Clock::time_point deadline) {
        if (done()) return true;
        // pa_threaded_mainloop_wait has no time limit of its own, so a timer event signals the
        // loop at the deadline.
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval tv{};
        pa_gettimeofday(&tv);
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // The timer wants wall-clock time, so what is left of the steady deadline is added to now.
        // A deadline already past counts as 0, because a negative number cast to the unsigned
        // pa_usec_t would become a huge delay.
        pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max<std::int64_t>(left.count(), 0)));
        pa_time_event* wake = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* l) {
                signalLoop(static_cast<pa_threaded_mainloop*>(l));
            },
            loop);
        while (!done() && Clock::now() < deadline) pa_threaded_mainloop_wait(loop);
        api->time_free(wake);
        return done();
    }

    // Starts an attempt if there is none or the last one ended; otherwise joins the one under way,
    // perhaps started by the retry timer. timedOut means the attempt is still undecided,
    // notConnected that it ended without success.
    AudioStatus ensureReady(Clock::time_point deadline) {
        if (isReady()) return AudioStatus::ok;
        const auto state = context ? pa_context_get_state(context) : PA_CONTEXT_FAILED;
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) connect();
        auto settled = [this] {
            // No context could be created, so waiting longer would bring nothing.
            if (!context) return true;
            auto s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
        };
        if (!waitUntil(settled, deadline)) return AudioStatus::timedOut;
        return isReady() ? AudioStatus::ok : AudioStatus::notConnected;
    }

    // Waits for the given operations (taking them over); the first status that
    // is not ok.
    AudioStatus finish(std::vector<pa_operation*> ops, Clock::time_point deadline) {
        AudioStatus status = AudioStatus::ok;
        for (auto* op : ops) {
            // A null operation could not be started. The others are still waited for, since their
            // callbacks write into the caller's variables.
            if (!op) status = AudioStatus::notConnected;
        }
        std::erase(ops, nullptr);
        for (auto* op : ops) {
            pa_operation_set_state_callback(
                op, [](pa_operation*, void* l) { signalLoop(static_cast<pa_threaded_mainloop*>(l)); }, loop);
        }
        auto allDone = [&] {
            return std::all_of(ops.begin(), ops.end(),
                               [](pa_operation* op) { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        };
        const bool done = waitUntil(allDone, deadline);
        for (auto* op : ops) {
            const auto state = pa_operation_get_state(op);
            if (state == PA_OPERATION_RUNNING) {
                // Without the cancel, a late answer would run its callback on a Snapshot or
                // success flag that no longer exists.
                pa_operation_cancel(op);
            } else if (state == PA_OPERATION_CANCELLED && status == AudioStatus::ok) {
                // Cancelled by the library, not by the line above: the connection went away.
                status = AudioStatus::notConnected;
            }
            pa_operation_set_state_callback(op, nullptr, nullptr);
            pa_operation_unref(op);
        }
        if (!done && status == AudioStatus::ok) status = AudioStatus::timedOut;
        return status;
    }

    // Sends four requests together and waits for them once, so connecting and the answers share
    // one deadline. The callbacks fill `s` on the loop thread while this thread waits in finish,
    // which returns only when each operation has ended or been cancelled, so `&s` stays valid for
    // them.
    AudioResult<Snapshot> snapshot() {
        const auto deadline = Clock::now() + options.timeout;
        if (auto status = ensureReady(deadline); status != AudioStatus::ok) return status;
        Snapshot s;
        std::vector<pa_operation*> ops;
        ops.push_back(pa_context_get_card_info_list(
            context,
            [](pa_context*, const pa_card_info* i, int eol, void* u) {
                // A nonzero eol marks the end of the list, or an error, and comes without an
                // entry.
                if (eol || !i) return;
                static_cast<Snapshot*>(u)->cards.push_back(
                    {i->index, i->name ? i->name : "", readProperties(i->proplist)});
            },
            &s));
        ops.push_back(pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                if (eol || !i) return;
                static_cast<Snapshot*>(u)->sinks.push_back({i->index, i->card, i->name ? i->name : "",
                                                            i->description ? i->description : "",
                                                            readProperties(i->proplist)});
            },
            &s));
        ops.push_back(pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                if (eol || !i) return;
                Source x;
                x.index = i->index;
                x.card = i->card;
                x.monitorOf = i->monitor_of_sink;
                x.name = i->name ? i->name : "";
                x.description = i->description ? i->description : "";
                x.props = readProperties(i->proplist);
                x.muted = i->mute != 0;
                x.volume = i->volume;
                static_cast<Snapshot*>(u)->sources.push_back(std::move(x));
            },
            &s));
        ops.push_back(pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* i, void* u) {
                if (i && i->default_sink_name) static_cast<Snapshot*>(u)->defaultSink = i->default_sink_name;
            },
            &s));
        if (auto status = finish(std::move(ops), deadline); status != AudioStatus::ok) return status;
        return s;
    }

    // Runs one write whose outcome is a success flag.
    template <class Start>
    AudioStatus write(Start start) {
        // A deadline of its own, apart from that of the snapshot before it, so a setter can take
        // up to about two timeouts.
        const auto deadline = Clock::now() + options.timeout;
        if (auto status = ensureReady(deadline); status != AudioStatus::ok) return status;
        // Starts at -1, which gives operationFailed just like the 0 of a refused request; only a
        // positive flag is success.
        int success = -1;
        pa_context_success_cb_t done = [](pa_context*, int ok, void* u) { *static_cast<int*>(u) = ok; };
        if (auto status = finish({start(context, done, &success)}, deadline); status != AudioStatus::ok) return status;
        return success > 0 ? AudioStatus::ok : AudioStatus::operationFailed;
    }
};

namespace {

// Holds the client loop's lock for one call.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// What the accessors of one device share: under the loop's lock, the device `id`
// of the server's current state is handed to `use`, whose answer is returned;
// without a connection, a state, the device or (with `needsSource`) its input,
// the status says which.
template <class Result, class System, class Use>
Result withDevice(System& impl, AudioDeviceId id, bool needsSource, Use&& use) {
    if (!impl.loop) return AudioStatus::notConnected;
    // Held until `use` returns, so a setter can write under the same lock; the waits inside
    // release it for the loop thread.
    LoopLock lock(impl.loop);
    auto s = impl.snapshot();
    if (!s) return s.status();
    auto d = findDevice(*s, id);
    if (!d) return AudioStatus::noSuchDevice;
    if (needsSource && !d->source) return AudioStatus::noSuchProperty;
    // `d` points into `s`, which lives until this returns, so `use` must copy what it wants to
    // keep.
    return use(*d);
}

}  // namespace

PulseAudioSystem::PulseAudioSystem() : PulseAudioSystem(Options{}) {}

// Waits up to the timeout for a first connection but ignores the outcome: without a server the
// object still works, and later queries try again through ensureReady.
PulseAudioSystem::PulseAudioSystem(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->loop = pa_threaded_mainloop_new();
    if (!impl_->loop) return;
    pa_threaded_mainloop_set_name(impl_->loop, "PulseAudioSystem");
    if (pa_threaded_mainloop_start(impl_->loop) < 0) {
        pa_threaded_mainloop_free(impl_->loop);
        impl_->loop = nullptr;
        return;
    }
    LoopLock lock(impl_->loop);
    impl_->ensureReady(Clock::now() + impl_->options.timeout);
}

PulseAudioSystem::~PulseAudioSystem() {
    // A listener may be calling into this system right now: let it finish while
    // the connection still exists, and start no other.
    impl_->listeners.removeAll();
    if (!impl_->loop) return;
    {
        // Taken only after removeAll, because a listener in the middle of a call needs this lock
        // to finish.
        LoopLock lock(impl_->loop);
        impl_->stopping = true;
        if (impl_->reconnectTimer) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(impl_->loop);
            api->time_free(impl_->reconnectTimer);
            impl_->reconnectTimer = nullptr;
        }
        impl_->dropContext();
    }
    // Stopping joins the loop thread, which needs the lock to get out of its loop, so the lock
    // must be released by now.
    pa_threaded_mainloop_stop(impl_->loop);
    pa_threaded_mainloop_free(impl_->loop);
}

bool PulseAudioSystem::isConnected() {
    if (!impl_->loop) return false;
    LoopLock lock(impl_->loop);
    return impl_->isReady();
}

AudioResult<std::vector<AudioDeviceId>> PulseAudioSystem::devices() {
    if (!impl_->loop) return AudioStatus::notConnected;
    LoopLock lock(impl_->loop);
    auto s = impl_->snapshot();
    if (!s) return s.status();
    std::vector<AudioDeviceId> ids;
    for (const auto& d : devicesOf(*s)) ids.push_back(d.id);
    return ids;
}

AudioResult<std::string> PulseAudioSystem::deviceName(AudioDeviceId device) {
    return withDevice<AudioResult<std::string>>(*impl_, device, false, [&](const Device& d) {
        return AudioResult<std::string>(nameOf(d, impl_->options.sysfsRoot));
    });
}

AudioResult<std::string> PulseAudioSystem::serialNumber(AudioDeviceId device) {
    return withDevice<AudioResult<std::string>>(*impl_, device, false, [](const Device& d) -> AudioResult<std::string> {
        if (auto serial = property(propsOf(d), "device.serial")) return *serial;
        return AudioStatus::noSuchProperty;
    });
}

// The server identifies its default sink by name, so the device holding that sink is looked up.
// The name comes from a new snapshot, not from Impl's defaultSink, which serves to detect changes.
AudioResult<AudioDeviceId> PulseAudioSystem::defaultOutputDevice() {
    if (!impl_->loop) return AudioStatus::notConnected;
    LoopLock lock(impl_->loop);
    auto s = impl_->snapshot();
    if (!s) return s.status();
    if (s->defaultSink.empty()) return AudioStatus::noSuchDevice;
    for (const auto& d : devicesOf(*s)) {
        if (d.sink && d.sink->name == s->defaultSink) return d.id;
    }
    return AudioStatus::noSuchDevice;
}

// The property makes no difference: a device with an input has both. Without a server the answer
// is false as well.
bool PulseAudioSystem::hasProperty(AudioDeviceId device, AudioProperty) {
    if (!impl_->loop) return false;
    LoopLock lock(impl_->loop);
    auto s = impl_->snapshot();
    if (!s) return false;
    auto d = findDevice(*s, device);
    // The server can mute and scale the volume of every source.
    return d && d->source;
}

AudioResult<bool> PulseAudioSystem::isPropertySettable(AudioDeviceId device, AudioProperty) {
    return withDevice<AudioResult<bool>>(*impl_, device, true, [](const Device&) { return AudioResult<bool>(true); });
}

AudioResult<bool> PulseAudioSystem::inputMute(AudioDeviceId device) {
    return withDevice<AudioResult<bool>>(*impl_, device, true,
                                         [](const Device& d) { return AudioResult<bool>(d.source->muted); });
}

AudioStatus PulseAudioSystem::setInputMute(AudioDeviceId device, bool muted) {
    return withDevice<AudioStatus>(*impl_, device, true, [&](const Device& d) {
        // The source's own index, which may differ from the device id: device 3 may hold source 9.
        const std::uint32_t index = d.source->index;
        return impl_->write([&](pa_context* c, pa_context_success_cb_t cb, void* u) {
            return pa_context_set_source_mute_by_index(c, index, muted ? 1 : 0, cb, u);
        });
    });
}

AudioResult<float> PulseAudioSystem::inputVolume(AudioDeviceId device) {
    return withDevice<AudioResult<float>>(*impl_, device, true, [](const Device& d) -> AudioResult<float> {
        if (!pa_cvolume_valid(&d.source->volume)) return AudioStatus::operationFailed;
        // The loudest channel speaks for the source. Channels at 32768 and 65536 give 1.0, and one
        // amplified to 98304 (1.5) is clamped to 1.0.
        const double scalar = static_cast<double>(pa_cvolume_max(&d.source->volume)) / PA_VOLUME_NORM;
        return static_cast<float>(std::clamp(scalar, 0.0, 1.0));
    });
}

AudioStatus PulseAudioSystem::setInputVolume(AudioDeviceId device, float volume) {
    if (std::isnan(volume)) return AudioStatus::invalidArgument;
    return withDevice<AudioStatus>(*impl_, device, true, [&](const Device& d) {
        const std::uint32_t index = d.source->index;
        // All channels get the same level, so a former balance between them is not kept. A count
        // of 0 is raised to 1, as pa_cvolume_set needs at least one channel.
        const unsigned channels = std::max<unsigned>(d.source->volume.channels, 1U);
        // 0.5 becomes 32768, half of PA_VOLUME_NORM (65536); 1.7 is clamped first and becomes
        // 65536.
        const auto level = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0F, 1.0F) * PA_VOLUME_NORM));
        pa_cvolume target;
        pa_cvolume_set(&target, channels, level);
        return impl_->write([&](pa_context* c, pa_context_success_cb_t cb, void* u) {
            return pa_context_set_source_volume_by_index(c, index, &target, cb, u);
        });
    });
}

AudioSystem::ListenerToken PulseAudioSystem::addDefaultOutputDeviceListener(Listener listener) {
    return impl_->listeners.add(std::move(listener));
}

void PulseAudioSystem::removeListener(ListenerToken token) { impl_->listeners.remove(token); }

// Climbs from the given directory towards the root until it meets a USB device. For /devices/a/b
// under /sys it looks in /sys/devices/a/b, /sys/devices/a and /sys/devices, but not in /sys
// itself.
std::optional<std::string> PulseAudioSystem::usbProductName(const fs::path& sysfsRoot, const std::string& sysfsPath) {
    // The property is a path below the sysfs root ("/devices/..."); it comes from
    // the sound server, so it must not lead out of the root.
    const fs::path root = sysfsRoot.lexically_normal();
    // The leading slash must go, or joining would discard the root. After normalising, `..` can
    // stand only at the front, so testing the first part is enough: /devices/../../x becomes ../x
    // and is refused.
    fs::path relative = fs::path(sysfsPath).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    for (fs::path dir = root / relative; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
        const auto rel = dir.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") break;
        std::error_code ec;
        // In sysfs, idVendor marks the directory of the USB device itself; the interface and sound
        // directories below it lack the file.
        if (!fs::is_regular_file(dir / "idVendor", ec)) continue;
        std::ifstream in(dir / "product", std::ios::binary);
        // The nearest USB device decides; climbing further would reach the hub it hangs on and
        // give the hub's name.
        if (!in) return std::nullopt;
        std::string text(kMaxProductFileSize, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the stream's fail state, but gcount still tells how
        // much was read.
        text.resize(static_cast<std::size_t>(in.gcount()));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A product of line ends alone counts as none, so nameOf falls back to the server's texts.
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace platform::audio
