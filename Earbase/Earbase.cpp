// The frame of the headset data source: construction, initialize, device contexts,
// insertion and removal, pings, and the request pattern.
#include "Earbase/Earbase.h"

#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "Gearbase/KnownDevices.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace earbase {

using earlink::HeadsetHIDDeviceMonitor;
using earlink::HidDeviceCallbackPurpose;
using earlink::HsFirmwareUpdate;
using gearbase::GearbaseError;
using platform::archive::ErrorException;

namespace {
// A base bound to no provider, and a client that manages every provider.
constexpr std::int64_t kNoProvider = 255;
constexpr std::int64_t kEveryProvider = 81;

// Every mail of a base that did not answer at its insertion. Never destroyed, as
// the channels' purposes: a delivery still on its way while the process ends may
// look it up.
const HidDeviceCallbackPurpose& unansweredBasePurpose() {
    static const auto* purpose = new HidDeviceCallbackPurpose("Earbase.unansweredBase", {});
    return *purpose;
}
}  // namespace

// ---- HsDeviceContext ------------------------------------------------------------------------

HsDeviceContext::HsDeviceContext(const std::shared_ptr<earlink::HeadsetHIDDevice>& device,
                                 const earlink::HsConfiguration::Options& configurationOptions)
    : serialNumber(device->serialNumber()),
      config(std::make_shared<earlink::HsConfiguration>(device, configurationOptions)),
      callControl(earlink::HsCallControl::create(device)),
      targetTrace(earlink::HsTargetTrace::create(device)),
      updateStatus(earlink::HsUpdateStatus::create(device)) {}

HsDeviceContext::~HsDeviceContext() {
    // The timer goes before the channels.
    releasePingTimer();
}

bool HsDeviceContext::hasPingTimer() const {
    std::lock_guard lock(pingTimerMutex_);
    return pingTimer_ != nullptr;
}

void HsDeviceContext::setPingTimer(std::unique_ptr<earlink::RepeatingTimer> timer) {
    std::unique_ptr<earlink::RepeatingTimer> old;
    {
        std::lock_guard lock(pingTimerMutex_);
        old = std::exchange(pingTimer_, std::move(timer));
    }
}

void HsDeviceContext::releasePingTimer() {
    std::unique_ptr<earlink::RepeatingTimer> old;
    {
        std::lock_guard lock(pingTimerMutex_);
        if (pingTimer_) pingTimer_->suspend();
        old = std::move(pingTimer_);
    }
}

void HsDeviceContext::suspendPingTimer() {
    std::lock_guard lock(pingTimerMutex_);
    if (pingTimer_) pingTimer_->suspend();
}

void HsDeviceContext::resumePingTimer() {
    std::lock_guard lock(pingTimerMutex_);
    if (pingTimer_) pingTimer_->resume();
}

// ---- SynchronizedDeviceContexts -------------------------------------------------------------

std::shared_ptr<HsDeviceContext> SynchronizedDeviceContexts::context(const std::string& key) const {
    return synchronizedDeviceContexts.reader([&](const Map& map) -> std::shared_ptr<HsDeviceContext> {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second;
    });
}

SynchronizedDeviceContexts::Map SynchronizedDeviceContexts::all() const { return synchronizedDeviceContexts.value(); }

void SynchronizedDeviceContexts::set(const std::string& key, std::shared_ptr<HsDeviceContext> context) {
    std::shared_ptr<HsDeviceContext> replaced;  // released outside the lock
    const HsDeviceContext* const incoming = context.get();
    synchronizedDeviceContexts.writer([&](Map& map) {
        auto& slot = map[key];
        replaced = std::exchange(slot, std::move(context));
    });
    // The replaced context's timer ends now, not when its last holder lets it go:
    // a ping on its way holds it, and while pings took longer than the interval (a
    // busy machine) each one kept the timer alive for the next.
    if (replaced && replaced.get() != incoming) replaced->releasePingTimer();
}

void SynchronizedDeviceContexts::remove(const std::string& key) {
    std::shared_ptr<HsDeviceContext> removed;  // released outside the lock
    synchronizedDeviceContexts.writer([&](Map& map) {
        auto it = map.find(key);
        if (it == map.end()) return;
        removed = std::move(it->second);
        map.erase(it);
    });
}

void SynchronizedDeviceContexts::write(const std::function<void(Map&)>& change) {
    synchronizedDeviceContexts.writer(change);
}

// ---- construction ---------------------------------------------------------------------------

Earbase::Earbase(Options options, std::shared_ptr<HeadsetHIDDeviceMonitor> monitor)
    : options_(std::move(options)),
      headsetHidMonitor_(monitor ? std::move(monitor) : HeadsetHIDDeviceMonitor::shared()),
      deviceAccessQueue_(platform::dispatch::Queue::serial("Earbase.DeviceAccessQueue")),
      devicePingQueue_(platform::dispatch::Queue::serial("Earbase.DevicePingQueue")) {}

std::shared_ptr<Earbase> Earbase::create(Options options, std::shared_ptr<HeadsetHIDDeviceMonitor> monitor) {
    std::shared_ptr<Earbase> earbase(new Earbase(std::move(options), std::move(monitor)));
    earbase->watchFirmwareUpdates();
    earbase->registerMonitorHandlers();
    return earbase;
}

std::shared_ptr<Earbase> Earbase::create() { return create(Options{}); }

void Earbase::registerMonitorHandlers() {
    // The handlers keep the data source alive as long as the registry runs. Each
    // base's work goes to its lane: the discovery queue waits for no base.
    auto self = shared_from_this();
    headsetHidMonitor_->registerDeviceInsertedCallback(
        [self](const earlink::HidDeviceCallbackArgs& args) { self->queueInsertion(args.serialNumber, nullptr); });
    headsetHidMonitor_->registerDeviceRemovedCallback([self](const earlink::HidDeviceCallbackArgs& args) {
        // A set-up of the base that waits for its answers ends now, not after
        // its reply wait; the removal follows it on the lane.
        const auto id = DeviceID::fromSerialNumber(args.serialNumber);
        if (auto context = self->connectedDevices_.context(id->key())) context->config->deviceRemoved();
        self->laneOf(args.serialNumber)->queue->async([self, serial = args.serialNumber] {
            self->hidDeviceRemovedCallback(serial);
        });
    });
    headsetHidMonitor_->registerDeviceEnumerationCompletedCallback(
        [self](const std::vector<earlink::HidDeviceCallbackArgs>& list) {
            self->hidDeviceEnumerationCompletedCallback(list);
        });
}

Earbase::~Earbase() {
    // Running timers hold their contexts only weakly; stop them with the source,
    // then let the pings already on their way finish.
    for (auto& [key, context] : connectedDevices_.all()) context->releasePingTimer();
    if (!devicePingQueue_->isSuspended()) devicePingQueue_->sync([] {});
    pingsInFlight_->wait();
}

void Earbase::initialize(std::string version, std::int64_t mmiProvider, std::int64_t sysProvider) {
    std::lock_guard lock(clientInfoMutex_);
    clientInfo_ = ClientInfo{std::move(version), mmiProvider, sysProvider};
}

Earbase::ClientInfo Earbase::clientInfo() const {
    std::lock_guard lock(clientInfoMutex_);
    return clientInfo_;
}

void Earbase::deinitialize() {
    // No timer fires any more, a tick already queued has handed its ping over
    // before the queue stops, and the pings on their way end before this returns:
    // no ping reaches a base afterwards.
    for (auto& [key, context] : connectedDevices_.all()) context->releasePingTimer();
    if (!devicePingQueue_->isSuspended()) devicePingQueue_->sync([] {});
    devicePingQueue_->suspend();
    {
        std::lock_guard lock(readAgainMutex_);
        while (!unansweredBases_.empty()) stopReadingAgain(unansweredBases_.begin()->first);
    }
    SynchronizedDeviceContexts::Map removed;
    connectedDevices_.write([&](SynchronizedDeviceContexts::Map& map) {
        for (auto& [key, context] : map) {
            context->config->removeAllObservers();
            context->callControl->removeAllObservers();
            context->releasePingTimer();
        }
        removed.swap(map);
    });
    pingsInFlight_->wait();
}

std::shared_ptr<gearbase::GearbaseDelegate> Earbase::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void Earbase::setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// ---- insertion and removal ------------------------------------------------------------------

std::shared_ptr<Earbase::BaseLane> Earbase::laneOf(const std::string& serial) {
    std::lock_guard lock(lanesMutex_);
    auto& lane = lanes_[serial];
    if (!lane) {
        lane = std::make_shared<BaseLane>();
        lane->queue = platform::dispatch::Queue::serial("Earbase.BaseLane." + serial);
    }
    return lane;
}

std::shared_ptr<void> Earbase::markInserting(const std::string& serial) {
    {
        std::lock_guard lock(lanesMutex_);
        ++insertingBases_[serial];
    }
    std::weak_ptr<Earbase> weakSelf = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weakSelf, serial](void*) {
        auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->lanesMutex_);
        if (auto it = self->insertingBases_.find(serial); it != self->insertingBases_.end() && --it->second <= 0)
            self->insertingBases_.erase(it);
    });
}

void Earbase::queueInsertion(const std::string& serial, const std::shared_ptr<platform::dispatch::Group>& done) {
    if (done) done->enter();
    laneOf(serial)->queue->async([self = shared_from_this(), serial, done, inserting = markInserting(serial)] {
        self->hidDeviceInsertedCallback(serial);
        if (done) done->leave();
    });
}

bool Earbase::isSetUp(const std::string& serial) const {
    std::lock_guard lock(lanesMutex_);
    return setUpBases_.count(serial) > 0 && insertingBases_.count(serial) == 0;
}

void Earbase::noteSetUp(const std::string& serial) {
    std::lock_guard lock(lanesMutex_);
    setUpBases_.insert(serial);
}

void Earbase::hidDeviceEnumerationCompletedCallback(const std::vector<earlink::HidDeviceCallbackArgs>& devices) {
    logger_.debug("Entering function: hidDeviceEnumerationCompletedCallback()");
    // Each base on its lane, side by side. On the monitor's discovery queue
    // nothing waits for them; on the thread that makes the data source, it
    // returns once all are set up.
    auto done = std::make_shared<platform::dispatch::Group>();
    for (const auto& args : devices) queueInsertion(args.serialNumber, done);
    if (platform::dispatch::Queue::current() != headsetHidMonitor_->hidDeviceMonitor().callbackQueue().get())
        done->wait();
    logger_.info("HID device enumeration done");
    logger_.debug("Leaving function: hidDeviceEnumerationCompletedCallback()");
}

void Earbase::hidDeviceInsertedCallback(const std::string& serial) {
    logger_.debug("Entering function: hidDeviceInsertedCallback(), serial = {}", serial);
    logger_.info("HID device inserted: serial = {}", serial);
    // Set-up failures only cut the set-up short: the announcement runs in any case.
    // A second insertion of the same base waits for the first and then replaces
    // its context; other bases' insertions run meanwhile.
    const auto inserting = markInserting(serial);
    const auto lane = laneOf(serial);
    std::lock_guard lock(lane->insertion);
    setUpContext(serial);
    const auto outcome = announce(serial);
    if (outcome != Announcement::announced)
        logger_.error("ERROR: hidDeviceInsertedCallback - unable to get device configuration for serial = {}", serial);
    settleInsertion(serial, outcome);
    noteSetUp(serial);
    logger_.debug("Leaving function: hidDeviceInsertedCallback()");
}

void Earbase::settleInsertion(const std::string& serial, Announcement outcome) {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(readAgainMutex_);
        stopReadingAgain(serial);
        if (outcome != Announcement::unanswered) return;
        run = ++insertionRuns_;
        unansweredBases_[serial] = UnansweredBase{run, options_.readAgainFirstPause};
    }
    logger_.info("Serial = {} did not answer: it is read again while it is plugged in, until it answers", serial);
    // Whatever it sends shows that it is there again. The channels' handlers of the
    // same mail run on the registry's callback queue too, queued beside this one:
    // the read is queued behind them, so that it finds the answer the mail carried
    // noted (a base that answers again is asked without waiting for a time-out).
    std::weak_ptr<Earbase> weakSelf = weak_from_this();
    auto readForMail = [weakSelf, serial, run] {
        auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->readAgainMutex_);
        auto* base = self->unansweredBase(serial, run);
        if (!base || base->mailReadQueued) return;
        base->mailReadQueued = true;
        self->readAgainQueue_->async([weakSelf, serial, run] {
            if (auto self = weakSelf.lock()) self->readAgain(serial, run, false);
        });
    };
    headsetHidMonitor_->addMailReceivedCallback(serial, unansweredBasePurpose(),
                                                [readForMail](const auto&, const earlink::Bytes&) {
                                                    if (auto* queue = platform::dispatch::Queue::current())
                                                        queue->shared_from_this()->async(readForMail);
                                                    else readForMail();
                                                });
    scheduleReadAgain(serial, run, options_.readAgainFirstPause);
}

Earbase::UnansweredBase* Earbase::unansweredBase(const std::string& serial, std::uint64_t run) {
    auto it = unansweredBases_.find(serial);
    return it != unansweredBases_.end() && it->second.run == run ? &it->second : nullptr;
}

void Earbase::stopReadingAgain(const std::string& serial) {
    if (unansweredBases_.erase(serial) > 0)
        headsetHidMonitor_->removeMailReceivedCallback(serial, unansweredBasePurpose());
}

void Earbase::scheduleReadAgain(const std::string& serial, std::uint64_t run, platform::dispatch::Duration pause) {
    std::weak_ptr<Earbase> weakSelf = weak_from_this();
    readAgainQueue_->asyncAfter(pause, [weakSelf, serial, run] {
        if (auto self = weakSelf.lock()) self->readAgain(serial, run, true);
    });
}

void Earbase::readAgain(const std::string& serial, std::uint64_t run, bool scheduled) {
    bool insertionQueued = false;
    {
        std::lock_guard lock(readAgainMutex_);
        auto* base = unansweredBase(serial, run);
        if (!base) return;
        if (!scheduled) base->mailReadQueued = false;
        insertionQueued = base->insertionQueued;
    }
    const auto id = DeviceID::fromSerialNumber(serial);
    auto context = connectedDevices_.context(id->key());
    if (!context || context->config->isDeviceRemoved()) {
        std::lock_guard lock(readAgainMutex_);
        if (unansweredBase(serial, run)) stopReadingAgain(serial);
        return;
    }
    // A base under a firmware update is left to the update, as its pings are.
    bool updating = false;
    try {
        checkFirmwareUpdateInProgress(id.get());
    } catch (const ErrorException&) {
        updating = true;
    }
    bool answered = false;
    if (!insertionQueued && !updating) {
        logger_.debug("Reading serial = {} again", serial);
        if (context->config->hidDevice()->isNotResponding()) {
            // It has answered no command since one timed out: it is probed without
            // waiting (at most once per first pause, or per reply wait when that is
            // shorter), and its answer comes as a mail, which reads it at once.
            context->config->probeWhileNotResponding(
                std::min(options_.readAgainFirstPause, options_.configuration.replyTimeout));
        } else {
            std::optional<earlink::DeviceInfo> info;
            answered = context->config->getHeadsetDeviceInfo(info) == USB_CFG_API_STATUS_SUCCESS;
        }
    }
    std::lock_guard lock(readAgainMutex_);
    auto* base = unansweredBase(serial, run);
    if (!base) return;
    if (answered && !base->insertionQueued) {
        base->insertionQueued = true;
        std::weak_ptr<Earbase> weakSelf = weak_from_this();
        laneOf(serial)->queue->async([weakSelf, serial, run] {
            if (auto self = weakSelf.lock()) self->insertAgain(serial, run);
        });
    }
    if (scheduled) {
        base->pause = std::min(base->pause * 2, options_.readAgainLongestPause);
        scheduleReadAgain(serial, run, base->pause);
    }
}

void Earbase::insertAgain(const std::string& serial, std::uint64_t run) {
    const auto inserting = markInserting(serial);
    const auto lane = laneOf(serial);
    std::lock_guard insertion(lane->insertion);
    {
        std::lock_guard lock(readAgainMutex_);
        if (!unansweredBase(serial, run)) return;
        // A base under update stays with the update's restart path, which reads it.
        if (isUnderFirmwareUpdate(serial)) {
            if (auto* base = unansweredBase(serial, run)) base->insertionQueued = false;
            return;
        }
    }
    setUpContext(serial);
    const auto outcome = announce(serial);
    {
        std::lock_guard lock(readAgainMutex_);
        auto* base = unansweredBase(serial, run);
        if (!base) return;
        if (outcome == Announcement::unanswered) {
            // Silent again before it was set up: read on, without a line more.
            base->insertionQueued = false;
            return;
        }
        stopReadingAgain(serial);
    }
    if (outcome == Announcement::announced)
        logger_.info("Serial = {} answers: read again after its insertion, and announced", serial);
    else if (outcome == Announcement::filteredOut)
        logger_.info("Serial = {} answers: read again after its insertion; its providers are not this client's",
                     serial);
}

void Earbase::setUpContext(const std::string& serial) {
    auto device = headsetHidMonitor_->findHeadsetHIDDevice(serial);
    if (!device) {
        logger_.error("ERROR: HeadsetHIDDeviceMonitor.findHeadsetHIDDevice failed with serial = {}", serial);
        return;
    }
    auto context = std::make_shared<HsDeviceContext>(device, options_.configuration);
    const auto id = DeviceID::fromSerialNumber(device->serialNumber());
    connectedDevices_.set(id->key(), context);

    // The base under update came back: its firmware handlers go to the new device
    // before the host sends it anything, since the base reports the end of the
    // update once, as soon as the host speaks to it again.
    const auto& fwu = HsFirmwareUpdate::shared();
    if (fwu->fwuEnabled()) {
        auto updated = fwu->hidDevice();
        if (updated && updated->serialNumber() == serial) fwu->refreshDevice();
    }
    firmwareBaseReturned(serial);

    std::weak_ptr<Earbase> weakSelf = weak_from_this();
    headsetHidMonitor_->addHidWriteStatusChangedCallback(
        serial, HidDeviceCallbackPurpose::defaultCallbackPurpose,
        [weakSelf](const std::shared_ptr<earlink::HeadsetHIDDevice>& d, std::int32_t status) {
            if (auto self = weakSelf.lock()) self->hidWriteStatusChangedCallback(d, status);
        });

    const auto self = shared_from_this();
    if (auto status = context->config->selectDevice(); status != USB_CFG_API_STATUS_SUCCESS) {
        logger_.error("ERROR: config.selectDevice failed with device ID = {}, status = {}", id->description(),
                      earlink::description(status));
        return;
    }
    context->config->addObserver(self);
    if (auto status = context->callControl->selectDevice(); status != USB_CFG_API_STATUS_SUCCESS) {
        logger_.error("ERROR: callControl failed with device ID = {}, status = {}", id->description(),
                      earlink::description(status));
        return;
    }
    if (auto version = clientInfo().version) context->config->saveToolInfo(*version);
    context->callControl->addObserver(self);
    if (auto status = context->targetTrace->selectDevice(); status != USB_PC_LOG_API_STATUS_SUCCESS) {
        logger_.error("ERROR: targetTrace failed with device ID= {}, status = {}", id->description(),
                      earlink::description(status));
        return;
    }
    context->updateStatus->addObserver(self);
    context->updateStatus->selectDevice();

    // A base that does not take the first ping gets no timer.
    if (context->callControl->ping() != USB_CC_API_STATUS_SUCCESS) return;
    startPingTimer(context);
}

void Earbase::startPingTimer(const std::shared_ptr<HsDeviceContext>& context) {
    // The timer holds its context weakly: a context replaced in the map or removed
    // ends together with its timer instead of pinging on.
    std::weak_ptr<HsDeviceContext> weakContext = context;
    std::weak_ptr<Earbase> weakSelf = weak_from_this();
    auto timer = std::make_unique<earlink::RepeatingTimer>(
        options_.pingInterval, devicePingQueue_,
        [weakSelf, weakContext] {
            if (auto self = weakSelf.lock()) self->devicePingTimerHandler(weakContext);
        },
        options_.pingLeeway);
    timer->resume();
    context->setPingTimer(std::move(timer));
}

void Earbase::devicePingTimerHandler(const std::weak_ptr<HsDeviceContext>& context) {
    // The ping queue never waits for a base; a tick while the base's last ping is
    // still on its way sends none, so that pings slower than their period (a busy
    // machine, a base slow to take reports) do not pile up on the pool.
    if (auto strong = context.lock(); !strong || strong->pingOnItsWay.exchange(true)) return;
    pingsInFlight_->enter();
    platform::dispatch::globalAsync([context, inFlight = pingsInFlight_] {
        if (auto strong = context.lock()) {
            strong->callControl->ping();
            // A base that answers no command is probed with its pings (at most
            // once per reply wait): once it answers, it is served again.
            strong->config->probeWhileNotResponding();
            strong->pingOnItsWay = false;
        }
        inFlight->leave();
    });
}

Earbase::Announcement Earbase::announce(const std::string& serial) {
    const auto id = DeviceID::fromSerialNumber(serial);
    std::shared_ptr<HsDeviceContext> context;
    try {
        context = deviceContext(*id);
    } catch (const ErrorException&) {
        return Announcement::noContext;
    }
    const auto model = context->config->hidDevice()->deviceType();
    // A model that keeps a clock (the device table says which) is told the time and date.
    if (const auto* known = gearbase::devices::modelNamed(model); known && known->keepsClock)
        context->config->sendSetTimeDate();
    context->config->sendSetToolInfo();
    std::optional<earlink::DeviceInfo> info;
    // Without the base's answer the record is the initial one, which no filter passes.
    const bool answered = context->config->getHeadsetDeviceInfo(info) == USB_CFG_API_STATUS_SUCCESS;
    firmwareBaseInserted(serial, answered && info && !info->firmwareVersion.empty()
                                     ? std::optional(BaseFirmware{info->firmwareVersion, info->firmwareBuilddate})
                                     : std::nullopt);
    if (!info || !passesProviderFilter(clientInfo(), *info))
        return answered ? Announcement::filteredOut : Announcement::unanswered;
    notifyDelegate(
        [&](gearbase::GearbaseDelegate& d) { d.deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(id)); });
    return Announcement::announced;
}

bool Earbase::passesProviderFilter(const ClientInfo& client, const earlink::DeviceInfo& info) {
    if (!client.mmiProvider || !client.sysProvider || !info.mmiProvider || !info.sysProvider) return false;
    if (*info.mmiProvider == kNoProvider && *info.sysProvider == kNoProvider) return true;
    if (*info.mmiProvider == *client.mmiProvider && *info.sysProvider == *client.sysProvider) return true;
    return *client.mmiProvider == kEveryProvider && *client.sysProvider == kEveryProvider;
}

void Earbase::hidDeviceRemovedCallback(const std::string& serial) {
    logger_.debug("Entering function: hidDeviceRemovedCallback(), serial = {}", serial);
    logger_.info("HID device removed: serial = {}", serial);
    {
        std::lock_guard lock(readAgainMutex_);
        stopReadingAgain(serial);
    }
    const auto id = DeviceID::fromSerialNumber(serial);
    if (auto context = connectedDevices_.context(id->key())) {
        // The base has gone: nothing is sent to it, and requests waiting for its
        // answers end now, so that the service's queue moves on.
        context->config->deviceRemoved();
        firmwareBaseRemoved(serial);
        // Confirmed from what the channel knows of the device, without asking it.
        bool confirmed = false;
        try {
            confirmed = deviceContext(*id)->config->hidDevice() != nullptr;
        } catch (const ErrorException&) {
        }
        if (!confirmed)
            logger_.error("ERROR: hidDeviceRemovedCallback - unable to get device configuration for serial = {}",
                          serial);
        headsetHidMonitor_->removeHidWriteStatusChangedCallback(serial,
                                                                HidDeviceCallbackPurpose::defaultCallbackPurpose);
        context->config->removeObserver(this);
        context->callControl->removeObserver(this);
        context->releasePingTimer();
        connectedDevices_.remove(id->key());
        // Also for a base that was never announced.
        if (confirmed)
            notifyDelegate([&](gearbase::GearbaseDelegate& d) {
                d.deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(id));
            });
    }
    logger_.debug("Leaving function: hidDeviceRemovedCallback()");
}

// ---- request pattern ------------------------------------------------------------------------

void Earbase::logLine(LineLevel level, const std::string& line) const {
    if (level == LineLevel::trace) logger_.trace("{}", line);
    else logger_.debug("{}", line);
}

std::string Earbase::keyOf(const DeviceIDPtr& deviceId) {
    return deviceId ? deviceId->key() : DeviceID::empty()->key();
}

ErrorObject Earbase::deviceBusyError() const {
    // The base under update is named, so that a client that did not start the
    // update (a window opened during it) can follow it by its key: the open
    // update's base, else the base selected for updating.
    std::vector<std::string> updated;
    {
        std::lock_guard lock(firmwareMutex_);
        if (openFirmwareUpdate_)
            updated = {openFirmwareUpdate_->key, openFirmwareUpdate_->model, openFirmwareUpdate_->serial};
    }
    if (updated.empty())
        if (auto device = HsFirmwareUpdate::shared()->hidDevice()) {
            const auto serial = device->serialNumber();
            updated = {DeviceID::fromSerialNumber(serial)->key(), device->deviceType(), serial};
        }
    return gearbase::withPayload(GearbaseError::deviceBusy, "Device is being updated, try again later.",
                                 std::move(updated));
}

bool Earbase::isUnderFirmwareUpdate(const std::string& serial) const {
    std::lock_guard lock(firmwareMutex_);
    return openFirmwareUpdate_ && openFirmwareUpdate_->serial == serial;
}

void Earbase::checkFirmwareUpdateInProgress(const DeviceID* id) const {
    const auto& fwu = HsFirmwareUpdate::shared();
    if (!fwu->fwuEnabled()) return;
    if (!id) throw ErrorException(deviceBusyError());
    auto updated = fwu->hidDevice();
    if (updated && DeviceID::fromSerialNumber(updated->serialNumber())->key() == id->key())
        throw ErrorException(deviceBusyError());
}

std::shared_ptr<HsDeviceContext> Earbase::deviceContext(const DeviceID& id) const {
    auto context = connectedDevices_.context(id.key());
    if (!context)
        throw ErrorException(
            gearbase::withPayload(GearbaseError::deviceNotFound,
                                  fmt::format("ERROR: Device with serial key {} was not found!", id.key()), {}));
    return context;
}

void Earbase::errorRequest(const RequestLines& lines, const DeviceIDPtr& deviceId, const ErrorCompletion& completion,
                           const std::function<void(HsDeviceContext&)>& body) {
    deviceRequest(
        lines, deviceId, body, [&] { completion(std::nullopt); }, [&](const ErrorObject& error) { completion(error); });
}

std::optional<ErrorObject> Earbase::configurationError(UsbCfgApiStatusTypeVeneer status,
                                                       const std::string& developerMessage,
                                                       UsbCfgApiSettingsTypeVeneer settingId, int settingValue) const {
    logger_.debug("developerMessage={}, statusCode={}, settingId={}, settingValue={}", developerMessage,
                  earlink::description(status), earlink::description(settingId), settingValue);
    auto error = [&](GearbaseError e, std::vector<std::string> parameters = {}) {
        return gearbase::withPayload(e, developerMessage, std::move(parameters));
    };
    const bool noSetting = settingId == kNoSetting;
    switch (status) {
        case USB_CFG_API_STATUS_SUCCESS: return std::nullopt;
        case USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES:
        case USB_CFG_API_STATUS_CANNOT_FIND_DEVICE: return error(GearbaseError::deviceNotFound);
        case USB_CFG_API_STATUS_API_MISMATCH: return error(GearbaseError::configAPIMismatch);
        case USB_CFG_API_STATUS_INVALID_VALUE:
            if (noSetting) return error(GearbaseError::unknown);
            return error(GearbaseError::invalidSettingsValue,
                         {std::to_string(settingValue), earlink::description(settingId)});
        case USB_CFG_API_STATUS_INVALID_PARAMETER:
            if (noSetting) return error(GearbaseError::unknown);
            return error(GearbaseError::invalidSettings,
                         {std::to_string(settingValue), earlink::description(settingId)});
        case USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL: return error(GearbaseError::commandUnsuccessfull);
        case USB_CFG_API_STATUS_TIMEOUT: return error(GearbaseError::deviceNotResponding);
        case USB_CFG_API_STATUS_INVALID_PHONEMODEL: return error(GearbaseError::ehsPhoneModelNotFound);
        case USB_CFG_API_STATUS_EHS_SETTINGS_NOT_FOUND: return error(GearbaseError::ehsSettingsNotSet);
        case USB_CFG_API_STATUS_PHONENAME_NOT_FOUND: return error(GearbaseError::ehsPhoneNameNotFound);
        case USB_CFG_API_STATUS_SLIDER_POSITION_NOT_FOUND: return error(GearbaseError::ehsSliderPositionNotFound);
        case USB_CFG_API_STATUS_VP_LANGUAGE_MAP_INVALID: return error(GearbaseError::vpLanguageMapInvalid);
        case USB_CFG_API_STATUS_VP_LCID_NOT_FOUND: return error(GearbaseError::vpLCIDNotFound);
        case USB_CFG_API_STATUS_VP_LANGUAGE_NOT_FOUND: return error(GearbaseError::vpLanguageNotFound);
        default: return error(GearbaseError::unknown);
    }
}

std::optional<ErrorObject> Earbase::callControlError(UsbCcApiStatusTypeVeneer status,
                                                     const std::string& developerMessage) const {
    logger_.debug("developerMessage={}, statusCode={}", developerMessage, earlink::description(status));
    if (status != USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL) return std::nullopt;
    return gearbase::withPayload(GearbaseError::commandUnsuccessfull, developerMessage, {});
}

void Earbase::failConfiguration(UsbCfgApiStatusTypeVeneer status, const std::string& line,
                                UsbCfgApiSettingsTypeVeneer settingId, int settingValue, GearbaseError fallback) const {
    logger_.error("{}", line);
    auto error = configurationError(status, line, settingId, settingValue);
    throw ErrorException(error ? *error : platform::archive::toErrorObject(fallback));
}

void Earbase::failCallControl(UsbCcApiStatusTypeVeneer status, const std::string& line) const {
    logger_.error("{}", line);
    auto error = callControlError(status, line);
    throw ErrorException(error ? *error : platform::archive::toErrorObject(GearbaseError::commandUnsuccessfull));
}

}  // namespace earbase
