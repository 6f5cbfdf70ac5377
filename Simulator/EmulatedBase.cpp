/*
 * Builds an emulated base from a link, a dispatcher and five responders that live in one Impl and
 * share its serial queue and state store. A frame from the link, or a mail passed to receiveMail,
 * goes through frameArrived onto the queue after replyDelay, where the dispatcher takes it and
 * works with the responder routed for its protocol. Methods that send a mail run on the queue and
 * wait for the result, while switches such as setSilent go straight to the part concerned. A
 * restart takes the link off the bus and back in two delayed steps.
 */
#include "Simulator/EmulatedBase.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Simulator/Link/HidLink.h"
#include "Simulator/MailDispatcher.h"
#include "Simulator/Responders/CallControlResponder.h"
#include "Simulator/Responders/ConfigurationResponder.h"
#include "Simulator/Responders/FirmwareResponder.h"
#include "Simulator/Responders/TraceResponder.h"
#include "Simulator/Responders/UpdateStatusResponder.h"
#include "Simulator/StateStore.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace simulator {

namespace hid = platform::hid;
namespace dispatch = platform::dispatch;
using Handle = hid::VirtualHidBackend::Handle;

BaseState EmulatedBase::stateFor(std::string_view model, std::string_view headsetModel) {
    BaseState state;
    state.deviceType = deviceTypeOf(model);
    // 255 stands for "no headset"; the settings image below depends on both types, so they are set
    // first.
    state.headsetType = headsetModel.empty() ? 255 : deviceTypeOf(headsetModel);
    state.settings = factorySettingsOf(state.deviceType, state.headsetType);
    // Both images start out equal; later changes to the settings leave this copy as it was.
    state.factorySettings = state.settings;
    return state;
}

// The parts of the base and what they share: the queue, the state, restarts.
struct EmulatedBase::Impl final : BaseContext, std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<hid::VirtualHidBackend> backend, BaseOptions o, BaseState s)
        : options(std::move(o)),
          queue(dispatch::Queue::serial("EmulatedBase." + options.identity.serialNumber)),
          store(std::move(s)),
          link(std::move(backend), options),
          dispatcher(link, options.mailHistory),
          configuration(*this),
          callControl(*this),
          updateStatus(*this),
          trace(*this),
          firmware(*this, options) {
        // The routes hold plain pointers, which stay valid because the dispatcher and the
        // responders are members of the same Impl.
        dispatcher.route(Protocol::configuration, &configuration);
        dispatcher.route(Protocol::callControl, &callControl);
        dispatcher.route(Protocol::updateStatus, &updateStatus);
        dispatcher.route(Protocol::trace, &trace);
        dispatcher.route(Protocol::firmware, &firmware);
    }

    // Wires the link to this object, then attaches; once, right after construction.
    void start() {
        // Inside the constructor this would still be empty, as no shared_ptr owns the object yet;
        // hence the separate start().
        auto w = weak_from_this();
        link.setEvents(HidLink::Events{
            .owner = w,
            // The hook holds the base while it runs.
            .frame = [this](ReceivedFrame frame) { frameArrived(std::move(frame)); },
            .plugged =
                [this] {
                    { std::lock_guard lock(restartMutex); }
                    // Taking and dropping the mutex first closes a gap: a waiter that has just
                    // seen the link unplugged is either asleep by now or will test again, so it
                    // can't miss this call.
                    restartsChanged.notify_all();
                },
            .version = [this] { return store.with([](const BaseState& s) { return s.baseVersion; }); },
        });
        // Plugging comes last, so that the hooks are in place before the host can send a report.
        link.plug();
    }

    // ---- BaseContext ----

    bool send(const Bytes& mail) override { return dispatcher.send(mail); }

    // Runs `f` on the base's queue, even with a delay of zero, so the caller's own step ends first
    // when it is on that queue too. Callers may capture a plain `this`: the block holds only a
    // weak reference while it waits, locks it for as long as `f` runs, and does nothing once the
    // Impl is gone.
    void after(std::chrono::milliseconds delay, std::function<void()> f) override {
        auto block = [w = weak_from_this(), f = std::move(f)] {
            if (auto self = w.lock()) f();
        };
        if (delay.count() > 0) queue->asyncAfter(delay, std::move(block));
        else queue->async(std::move(block));
    }

    // The base finishes what it sends, drops off the bus and comes back.
    void restart(bool afterUpdate, bool wantFileAgain) override {
        // Told at once, before the first delay, while the base is still on the bus.
        firmware.restartBegins();
        // The delay is used twice: with 100 ms the base leaves the bus after about 100 ms and is
        // back after about 200 ms.
        after(options.restartDelay, [this, afterUpdate, wantFileAgain] {
            link.unplug();
            // A base that stays away never reaches comeBack, so this restart isn't counted and
            // waitForRestarts runs into its timeout unless the count was reached before and the
            // base is plugged again.
            if (firmware.staysAwayAfterRestart()) return;
            after(options.restartDelay, [this, afterUpdate, wantFileAgain] { comeBack(afterUpdate, wantFileAgain); });
        });
    }

    StateStore& state() override { return store; }

    // ---- The rest (base's queue unless said) ----

    void comeBack(bool afterUpdate, bool wantFileAgain) {
        // The framer is reset while the link is still off the bus, so the first frame after
        // plugging uses the default start character again.
        link.resetFramer();
        const bool applied = firmware.beforeComingBack();
        link.plug();
        // Recorded before the count goes up, so a thread woken by waitForRestarts finds this
        // restart already noted.
        firmware.recordRestart();
        {
            std::lock_guard lock(restartMutex);
            ++restartsCompleted;
        }
        restartsChanged.notify_all();
        // Runs after the waiters are woken, so waitForRestarts may return before this step is
        // done. An update counts as made if the caller said so or if beforeComingBack applied one.
        firmware.afterComingBack(afterUpdate || applied, wantFileAgain);
    }

    // Host's writer thread, or a caller of receiveMail.
    void frameArrived(ReceivedFrame frame) {
        // Only queues the work, so the host's writer thread is not held up by decoding or
        // answering.
        after(options.replyDelay, [this, f = std::move(frame)] { dispatcher.handleFrame(f); });
    }

    // Runs `f` on the base's queue and blocks until its result is there. That wait is what lets
    // the public methods capture their arguments by reference.
    bool onQueue(const std::function<bool()>& f) {
        return queue->syncResult([&] { return f(); });
    }

    // Members are initialised in this order, whatever the constructor's list says: the queue's
    // name and the link need `options`, the dispatcher needs the link. Keep the order when adding
    // parts.
    const BaseOptions options;
    std::shared_ptr<dispatch::Queue> queue;
    StateStore store;
    HidLink link;
    MailDispatcher dispatcher;
    ConfigurationResponder configuration;
    CallControlResponder callControl;
    UpdateStatusResponder updateStatus;
    TraceResponder trace;
    FirmwareResponder firmware;

    // Guarded by `restartMutex`; waited for with the link's plugged state.
    std::mutex restartMutex;
    std::condition_variable restartsChanged;
    // Counts finished comebacks only; the first plug in start() and plain plug() or unplug() calls
    // leave it alone.
    int restartsCompleted = 0;
};

EmulatedBase::EmulatedBase(std::shared_ptr<hid::VirtualHidBackend> backend, BaseOptions options, BaseState state)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(options), std::move(state))) {
    impl_->start();
}

EmulatedBase::~EmulatedBase() {
    // Let the queue finish what it runs, then leave the bus; blocks still queued
    // find the base gone and do nothing.
    impl_->queue->sync([] {});
    impl_->link.close();
    impl_->link.unplug();
}

// ---- Bus ----

void EmulatedBase::plug() { impl_->link.plug(); }
void EmulatedBase::unplug() { impl_->link.unplug(); }
void EmulatedBase::restart() {
    // Goes through the queue because the restart steps work on the firmware responder there. The
    // plain pointer is enough, since after() keeps the Impl alive during the call.
    impl_->after(std::chrono::milliseconds(0), [impl = impl_.get()] { impl->restart(false, false); });
}
bool EmulatedBase::isPlugged() const { return impl_->link.isPlugged(); }
Handle EmulatedBase::handle() const { return impl_->link.handle(); }
std::optional<Handle> EmulatedBase::extraInterfaceHandle() const { return impl_->link.extraInterfaceHandle(); }
hid::Properties EmulatedBase::properties() const { return impl_->link.properties(); }

// ---- State ----

BaseState EmulatedBase::state() const { return impl_->store.copy(); }

void EmulatedBase::updateState(const std::function<void(BaseState&)>& change) {
    impl_->store.with([&change](BaseState& s) { change(s); });
}

// ---- Fault switches ----

namespace {

// The command switches of the responder that takes the host's mails of that
// primitive; none for primitives a base takes no command mails of.
CommandFaults* commandFaultsFor(EmulatedBase::Impl& impl, std::uint16_t hostPrimitive) {
    const auto protocol = protocolOf(hostPrimitive);
    if (!protocol) return nullptr;
    switch (*protocol) {
        case Protocol::configuration: return &impl.configuration.faults();
        case Protocol::callControl: return &impl.callControl.faults();
        case Protocol::updateStatus: return &impl.updateStatus.faults();
        case Protocol::trace:
        case Protocol::firmware: return nullptr;
    }
    return nullptr;
}

}  // namespace

void EmulatedBase::setSilent(bool silent) { impl_->dispatcher.setSilent(silent); }

void EmulatedBase::rejectCommand(std::uint16_t hostPrimitive, std::uint8_t command, std::uint8_t status, int times) {
    if (auto* faults = commandFaultsFor(*impl_, hostPrimitive)) faults->reject(hostPrimitive, command, status, times);
}

// Has to cover the same three responders as commandFaultsFor; one added there but not here would
// keep its rejects.
void EmulatedBase::clearRejects() {
    impl_->configuration.faults().clearRejects();
    impl_->callControl.faults().clearRejects();
    impl_->updateStatus.faults().clearRejects();
}

void EmulatedBase::ignoreCommand(std::uint16_t hostPrimitive, std::uint8_t command, int times) {
    if (auto* faults = commandFaultsFor(*impl_, hostPrimitive)) faults->ignore(hostPrimitive, command, times);
}

void EmulatedBase::setVersion1Only(std::uint16_t hostPrimitive, std::uint8_t command, bool only) {
    if (auto* faults = commandFaultsFor(*impl_, hostPrimitive)) faults->setVersion1Only(hostPrimitive, command, only);
}

// Applies to the three command protocols together, as the version is not tied to a primitive;
// trace and firmware mails are not touched.
void EmulatedBase::setReplyVersion(std::optional<std::uint8_t> version) {
    impl_->configuration.faults().setReplyVersion(version);
    impl_->callControl.faults().setReplyVersion(version);
    impl_->updateStatus.faults().setReplyVersion(version);
}

void EmulatedBase::refuseSetReports(int count, hid::HidReturn code) { impl_->link.refuseSetReports(count, code); }

void EmulatedBase::refuseReportsAfterMail(std::uint16_t hostPrimitive, int count, hid::HidReturn code) {
    impl_->link.refuseReportsAfterMail(hostPrimitive, count, code);
}

bool EmulatedBase::changeStartCharacter(std::uint8_t character) {
    // Checked before anything is queued: 0x10, 0x40 and 0x9F pass, while 0x3F and 0xA0 return
    // false and leave the current character in use.
    if (character != kDefaultStartCharacter && (character < 0x40 || character > 0x9F)) return false;
    // On the queue because the framer has no lock of its own, and a frame being built elsewhere
    // must not see the character change.
    return impl_->onQueue([this, character] { return impl_->link.announceStartCharacter(character); });
}

void EmulatedBase::setMinimumReportsPerFrame(int reports) { impl_->link.setMinimumReportsPerFrame(reports); }

void EmulatedBase::setFirmwareFaults(FirmwareFaults faults) { impl_->firmware.setFaults(faults); }

// ---- Mails the base sends on its own ----

bool EmulatedBase::sendMail(ByteView mail) {
    // The dispatcher takes owned Bytes, not a view; the copy lives on this stack until onQueue
    // returns.
    const Bytes copy(mail.begin(), mail.end());
    return impl_->onQueue([this, &copy] { return impl_->dispatcher.send(copy); });
}

bool EmulatedBase::sendInputReport(Bytes report) {
    // Moving out of the referenced parameter is fine here, as this call waits until the lambda has
    // run.
    return impl_->onQueue([this, &report] { return impl_->link.sendRawReport(std::move(report)); });
}

bool EmulatedBase::sendHeadsetRequest(std::uint8_t command, std::uint64_t callId, std::uint8_t version) {
    return impl_->onQueue([&] { return impl_->callControl.sendHeadsetRequest(command, callId, version); });
}

bool EmulatedBase::sendMuteRequest(bool mute, std::uint64_t callId, std::uint8_t version) {
    return impl_->onQueue([&] { return impl_->updateStatus.sendMuteRequest(mute, callId, version); });
}

bool EmulatedBase::sendTraceAssert(std::uint8_t level, std::uint16_t line, const std::string& file,
                                   const std::string& function, const std::string& text, std::uint8_t version) {
    return impl_->onQueue([&] { return impl_->trace.sendAssert(level, line, file, function, text, version); });
}

bool EmulatedBase::sendTraceSimple(std::uint8_t level, const std::string& text, std::uint8_t version) {
    return impl_->onQueue([&] { return impl_->trace.sendSimple(level, text, version); });
}

bool EmulatedBase::requestTimeDate() {
    return impl_->onQueue([this] { return impl_->configuration.requestTimeDate(); });
}

bool EmulatedBase::sendWirelessHeadsetStatus() {
    return impl_->onQueue([this] { return impl_->configuration.sendWirelessHeadsetStatus(); });
}

bool EmulatedBase::sendSmartReleaseStatus() {
    return impl_->onQueue([this] { return impl_->configuration.sendSmartReleaseStatus(); });
}

bool EmulatedBase::sendRegistrationsStatus() {
    return impl_->onQueue([this] { return impl_->configuration.sendRegistrationsStatus(); });
}

bool EmulatedBase::sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds) {
    return impl_->onQueue([&] { return impl_->configuration.sendConfigSettingChanged(settingIds); });
}

bool EmulatedBase::sendBatteryStatus() {
    return impl_->onQueue([this] { return impl_->configuration.sendBatteryStatus(); });
}

bool EmulatedBase::sendReadyInd(bool ready) {
    return impl_->onQueue([&] { return impl_->firmware.sendReadyInd(ready); });
}

bool EmulatedBase::sendFirmwareStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus) {
    return impl_->onQueue([&] { return impl_->firmware.sendStatus(deviceNumber, rsStatus); });
}

// ---- Mail level ----

void EmulatedBase::receiveMail(ByteView mail) {
    // The sequence and destination task keep their zero defaults, as a bare mail has no frame
    // head; the program id is worked out from the mail. The bytes are copied because handling
    // happens later, when the caller's view may be gone.
    ReceivedFrame frame;
    frame.progId = programIdOf(mail);
    frame.mail.assign(mail.begin(), mail.end());
    impl_->frameArrived(std::move(frame));
}

void EmulatedBase::setMailSink(std::function<void(const Bytes& mail)> sink) {
    impl_->dispatcher.setMailSink(std::move(sink));
}

void EmulatedBase::drain() {
    // The queue is serial, so an empty block run synchronously returns only after the blocks ahead
    // of it.
    impl_->queue->sync([] {});
}

// ---- Observation ----

std::vector<ReceivedMail> EmulatedBase::receivedMails() const { return impl_->dispatcher.receivedMails(); }

bool EmulatedBase::waitForMail(const std::function<bool(const ReceivedMail&)>& match,
                               std::chrono::milliseconds timeout) {
    return impl_->dispatcher.waitForMail(match, timeout);
}

std::vector<Bytes> EmulatedBase::sentMails() const { return impl_->dispatcher.sentMails(); }

std::size_t EmulatedBase::skippedReports() const { return impl_->link.skippedReports(); }

FirmwareRecord EmulatedBase::firmware() const { return impl_->firmware.record(); }

// The count runs from construction, not from this call: after one finished restart, pass 2 to wait
// for the next. Returns false on timeout.
bool EmulatedBase::waitForRestarts(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->restartMutex);
    // Both conditions are tested under `restartMutex`, and both comeBack and the plugged hook
    // notify, so the order in which count and plug state change doesn't matter.
    return impl_->restartsChanged.wait_for(
        lock, timeout, [&] { return impl_->restartsCompleted >= count && impl_->link.isPlugged(); });
}

}  // namespace simulator
