// The configuration channel's command engine: one waiting command per command
// type, the reply wait, reply and reject handling, resends and the reject mail
// the channel sends itself.
#include "Earlink/Channels/HsConfiguration.h"

#include "Earlink/Channels/ChannelMail.h"
#include "Earlink/Channels/ConfigurationWrapper.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "Gearbase/Hex.h"

#include <fmt/format.h>

namespace earlink {

// Initialisation of the function-local static runs once even when several threads ask for the
// logger at the same moment, so callers need no lock of their own.
const LoggerWrapper& HsConfiguration::logger() {
    // Never destroyed: queue and HID threads may still log while the process ends,
    // after static objects are gone.
    static const LoggerWrapper* log = new LoggerWrapper("HsConfiguration");
    return *log;
}

HsConfiguration::HsConfiguration(DevicePtr device) : HsConfiguration(std::move(device), Options{}) {}

// Fills the return codes with USB_CFG_API_STATUS_MAX, the value used here for "no answer yet";
// runWaitingCommand puts it back before a new exchange.
HsConfiguration::HsConfiguration(DevicePtr device, Options options)
    : options_(std::move(options)), selectedDevice_(std::move(device)) {
    cmdReturnCode_.fill(USB_CFG_API_STATUS_MAX);
}

// Hands out a copy made under the lock, so the caller may keep it while another thread replaces
// the name. handleRejMails reads it on a version reject to rebuild an EHS command.
std::optional<std::string> HsConfiguration::setPhoneName() const {
    std::lock_guard lock(stateMutex_);
    return setPhoneName_;
}

void HsConfiguration::setSetPhoneName(std::optional<std::string> phoneName) {
    std::lock_guard lock(stateMutex_);
    setPhoneName_ = std::move(phoneName);
}

// The database from the options wins over the system one. The result is a reference, so a database
// given through the options has to outlive its users.
const platform::locale::LocaleDatabase& HsConfiguration::localeDatabase() const {
    return options_.localeDatabase ? *options_.localeDatabase : platform::locale::systemDatabase();
}

// ---- selection and observers ------------------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::selectDevice() {
    // Blocks the caller: the information request at the end waits for the base's reply. The
    // channel must already be owned by a shared_ptr, or shared_from_this() throws.
    logger().trace("Entering function selectDevice()");
    auto self = shared_from_this();
    // The mail handler has to be registered before the request below is sent, because its reply
    // arrives through onCfgMail; in the other order a quick reply could be missed and the command
    // would time out. The captured `self` keeps the channel alive for as long as the handler
    // exists, so deselectDevice() is needed to let go of it.
    addChannelCallbacks(
        serialNumber(), HidDeviceCallbackPurpose::configuration,
        [self](const DevicePtr& device, const Bytes& mail) { self->onCfgMail(device, mail); },
        [](const DevicePtr& device, HeadsetHIDDeviceErrorCode code) {
            // A send error reported here is logged and nothing more: it touches no per-command
            // state, so a waiting caller is released by a reply, by the removal of the base or by
            // its deadline.
            logger().trace("Error received from USB.\nError code: {}\nDevice: {}", static_cast<int>(code),
                           device ? device->serialNumber() : std::string());
        });
    const auto status = sendGetHsInfoInd();
    logger().trace("Leaving function: selectDevice(), with return value: {}", description(status));
    return status;
}

void HsConfiguration::deselectDevice() {
    logger().trace("Entering function: deselectDevice()");
    // The last argument is true because selectDevice() registered a send-error handler next to the
    // mail handler.
    removeChannelCallbacks(serialNumber(), HidDeviceCallbackPurpose::configuration, true);
    logger().trace("Leaving function: deselectDevice()");
}

void HsConfiguration::addObserver(const std::shared_ptr<HsConfigurationObserver>& observer) {
    observerList_.add(observer);
}

void HsConfiguration::removeObserver(const HsConfigurationObserver* observer) { observerList_.remove(observer); }

void HsConfiguration::removeAllObservers() { observerList_.removeAll(); }

// Passes the channel itself along with the status, so an observer of several bases can tell which
// one it hears from. The status says what kind of thing changed; the observer fetches the details
// from the channel.
void HsConfiguration::notifyObservers(UsbCfgApiStatusTypeVeneer status) {
    observerList_.notify([this, status](HsConfigurationObserver& o) { o.configurationCallback(*this, status); });
}

// ---- per-command state --------------------------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::returnCode(UsbCfgApiCmdTypeVeneer cmd) const {
    std::lock_guard lock(stateMutex_);
    return cmdReturnCode_[cmd];
}

void HsConfiguration::setReturnCode(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer code) {
    std::lock_guard lock(stateMutex_);
    cmdReturnCode_[cmd] = code;
}

// Ends the wait for `cmd`. The code is stored before the signal, since the woken caller reads it
// through returnCode() straight away. With `keepAnswer` an exchange already answered is left as it
// is and not signalled again; without it a later answer replaces the earlier one. `cmd` must be
// below kCommandCount.
void HsConfiguration::answer(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer code, bool keepAnswer) {
    {
        std::lock_guard lock(stateMutex_);
        if (keepAnswer && answered_[cmd]) return;
        cmdReturnCode_[cmd] = code;
        answered_[cmd] = true;
    }
    // Signalled after the lock is released, so the woken thread does not run straight into
    // stateMutex_ when it fetches the code.
    deviceEventSemaphore[cmd].signal();
}

// Releases the waiters of all command types with USB_CFG_API_STATUS_CANNOT_FIND_DEVICE. A second
// call does nothing. The flag is set before the loop, so a command that starts waiting in the
// meantime still learns of the removal. Example: a restart already answered with success keeps
// that success, while a registration query still open ends as "cannot find device".
void HsConfiguration::deviceRemoved() {
    {
        std::lock_guard lock(stateMutex_);
        if (deviceRemoved_) return;
        deviceRemoved_ = true;
    }
    // A waiter that replaced its semaphore after this signal sees the flag in
    // waitForCommandReply instead. A command the base answered before it went keeps
    // that answer (a restart is answered, then the base leaves the bus).
    for (int cmd = 0; cmd < kCommandCount; ++cmd)
        answer(static_cast<UsbCfgApiCmdTypeVeneer>(cmd), USB_CFG_API_STATUS_CANNOT_FIND_DEVICE, /*keepAnswer=*/true);
    // Comes last, after the waiters have their answers, and runs without stateMutex_ held.
    deviceLeftScan(serialNumber());
}

bool HsConfiguration::isDeviceRemoved() const {
    std::lock_guard lock(stateMutex_);
    return deviceRemoved_;
}

// Test and increment happen under one lock, so two rejects handled together cannot both take the
// last resend. With a limit of 3, for example, counts 0, 1 and 2 allow a resend and become 1, 2
// and 3; the next call returns false. A fresh send sets the count back to 0.
bool HsConfiguration::takeResend(UsbCfgApiCmdTypeVeneer cmd) {
    std::lock_guard lock(stateMutex_);
    if (resendCount_[cmd] >= kMaxResends) return false;
    ++resendCount_[cmd];
    return true;
}

// Tells whether an answer came, not what it was: success means that cmdReturnCode_ now holds the
// result, which may itself be an error. Called with the command's deviceEventLock held, after its
// mail was sent.
UsbCfgApiStatusTypeVeneer HsConfiguration::waitForCommandReply(UsbCfgApiCmdTypeVeneer cmd) {
    using platform::dispatch::Clock;
    // The semaphore of this exchange: a fresh send replaced it before writing,
    // resends keep it, so any reply to this exchange signals exactly this one.
    auto semaphore = deviceEventSemaphore[cmd].semaphore();
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lock(stateMutex_);
            // An answer that came before the removal is not overwritten: with answered_ set, the
            // code goes on to the semaphore, which that answer has signalled or is about to
            // signal.
            if (deviceRemoved_ && !answered_[cmd]) {
                // The base has gone: that is the answer.
                cmdReturnCode_[cmd] = USB_CFG_API_STATUS_CANNOT_FIND_DEVICE;
                // Success here means "an answer is stored"; the caller then reads
                // USB_CFG_API_STATUS_CANNOT_FIND_DEVICE through returnCode().
                return USB_CFG_API_STATUS_SUCCESS;
            }
            // Read again on each pass, because a resend moves lastSendTime_. With a reply timeout
            // of 5 s, a command sent at 0 s and resent at 4 s is first waited for until 5 s; the
            // next pass finds the deadline at 9 s and waits the remaining 4 s.
            deadline = lastSendTime_[cmd] + options_.replyTimeout;
        }
        const auto now = Clock::now();
        // The deadline has passed without a newer send. The zero wait still picks up a signal that
        // arrived between the timed-out wait and this check, so a reply at the last moment is not
        // reported as a timeout.
        if (deadline <= now)
            return semaphore->waitFor(Duration::zero()) ? USB_CFG_API_STATUS_SUCCESS : USB_CFG_API_STATUS_TIMEOUT;
        if (semaphore->waitFor(deadline - now)) return USB_CFG_API_STATUS_SUCCESS;
        // Timed out against the deadline seen at the start; a resend since then
        // moved it, and the wait goes on for the resent command's reply.
    }
}

// True means the caller must not send and should report a timeout at once, instead of spending a
// full reply timeout on a silent base. As a side effect it may send a probe, whose answer is what
// can show that the base is back.
bool HsConfiguration::refuseWhileNotResponding(UsbCfgApiCmdTypeVeneer cmd) {
    // A base that has gone fails by its removal, not as a silent one.
    if (!selectedDevice_->isNotResponding() || isDeviceRemoved()) return false;
    logger().warning("Command {} not sent to device {}: the device has not answered since a command timed out",
                     description(cmd), serialNumber());
    probeNotRespondingDevice(options_.replyTimeout);
    return true;
}

void HsConfiguration::probeWhileNotResponding() { probeWhileNotResponding(options_.replyTimeout); }

// Nothing is sent without a device or after its removal. `period` is handed to the device, which
// decides whether a probe is due; the overload without arguments uses the reply timeout.
void HsConfiguration::probeWhileNotResponding(Duration period) {
    if (selectedDevice_ && !isDeviceRemoved()) probeNotRespondingDevice(period);
}

void HsConfiguration::probeNotRespondingDevice(Duration period) {
    if (!selectedDevice_->takeProbe(period)) return;
    // The device information request changes nothing on the base. Nobody waits
    // for its answer: that the base answers it at all is what counts.
    constexpr auto probe = USB_CFG_API_CMD_GET_HS_INFO;
    // The probe is a fresh send and so replaces the semaphore and clears the answer state of this
    // command. Holding the command's lock keeps that from happening under a caller that is waiting
    // for its own information request. Trying the lock, not waiting for it, avoids sitting out
    // that caller's reply time.
    std::unique_lock probeLock(deviceEventLock[probe], std::try_to_lock);
    if (!probeLock.owns_lock()) return;  // one is on its way already
    logger().info("Probing device {}, which has not answered since a command timed out", serialNumber());
    // The status is ignored: if this probe cannot be written, the base simply stays marked as not
    // responding.
    sendCommandIndication(probe);
}

// Sends a command and blocks until it is answered, times out or the base goes. The result is the
// status of the send if that failed, USB_CFG_API_STATUS_TIMEOUT if no reply came, and otherwise
// the code stored by answer(). Commands of the same type run one after the other; different types
// can be on their way together. `name` serves the log alone.
UsbCfgApiStatusTypeVeneer HsConfiguration::runWaitingCommand(UsbCfgApiCmdTypeVeneer cmd, const char* name) {
    logger().trace("Entering function: {}()", name);
    UsbCfgApiStatusTypeVeneer status;
    // Checked before taking the lock, so that a caller does not queue behind a command that is
    // itself waiting on a silent base.
    if (refuseWhileNotResponding(cmd)) {
        status = USB_CFG_API_STATUS_TIMEOUT;
    } else {
        std::lock_guard commandLock(deviceEventLock[cmd]);
        // Checked again under the lock: the command that held it may have timed out meanwhile and
        // marked the base. Without this, three queued callers with a 5 s timeout would take about
        // 15 s to fail one by one.
        if (refuseWhileNotResponding(cmd)) {
            status = USB_CFG_API_STATUS_TIMEOUT;
        } else {
            // Clears the previous exchange's code before the mail goes out, so an old result
            // cannot be taken for the new one.
            setReturnCode(cmd, USB_CFG_API_STATUS_MAX);
            // Taken before the send, so it is never later than the moment the mail left; the
            // device gets it with the timeout and can compare it with what it has heard since.
            const auto sentAt = platform::dispatch::Clock::now();
            status = sendCommandIndication(cmd);
            if (status == USB_CFG_API_STATUS_SUCCESS) {
                if (waitForCommandReply(cmd) == USB_CFG_API_STATUS_TIMEOUT) {
                    logger().warning("No response after sending command {} to device {}", description(cmd),
                                     serialNumber());
                    selectedDevice_->noteReplyTimeout(sentAt);
                    status = USB_CFG_API_STATUS_TIMEOUT;
                } else {
                    // The wait has ended with an answer, and that can be a reject code or "cannot
                    // find device" as well as success.
                    status = returnCode(cmd);
                }
            }
        }
    }
    logger().trace("Leaving function: {}(), with return value: {}", name, description(status));
    return status;
}

// This and the wrappers below differ in the command alone. They block as runWaitingCommand does,
// so they must not be called while holding stateMutex_.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetHsInfoInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_HS_INFO, "sendGetHsInfoInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetRegistrationsInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_REGISTRATIONS, "sendGetRegistrationsInd");
}
// The mail is built from the serial number and the command, so no configuration values pass
// through this call.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetKxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_SET_Kxx_CONFIG, "sendSetKxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetKxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_Kxx_CONFIG, "sendGetKxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetMxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_SET_Mxx_CONFIG, "sendSetMxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetMxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_Mxx_CONFIG, "sendGetMxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetPxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_SET_Pxx_CONFIG, "sendSetPxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetPxxConfigInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_Pxx_CONFIG, "sendGetPxxConfigInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetEhsConfigInfoInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_EHS_INFO, "sendGetEhsConfigInfoInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendGetLanguageIdsInd() {
    return runWaitingCommand(USB_CFG_API_CMD_GET_LANGUAGE_IDS, "sendGetLanguageIdsInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendFactoryDefaultInd() {
    return runWaitingCommand(USB_CFG_API_CMD_FACTORY_DEFAULT, "sendFactoryDefaultInd");
}
// The base answers a restart and then leaves the bus. deviceRemoved() keeps the stored answer, so
// the caller sees the reply and not the removal that follows.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendRestartInd() {
    return runWaitingCommand(USB_CFG_API_CMD_RESTART, "sendRestartInd");
}
UsbCfgApiStatusTypeVeneer HsConfiguration::sendClearRegistrationInd() {
    return runWaitingCommand(USB_CFG_API_CMD_CLEAR_REGISTRATIONS, "sendClearRegistrationInd");
}

// ---- outbound mails -------------------------------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::writeMail(const Bytes& mail, UsbCfgApiCmdTypeVeneer cmd, bool reject) {
    if (isDeviceRemoved()) {
        logger().warning("{} not sent to device {} ({}): the device has gone",
                         reject ? "USB_CFG_API_COMMAND_REJ" : "USB_CFG_API_COMMAND_IND", modelName(), serialNumber());
        return USB_CFG_API_STATUS_CANNOT_FIND_DEVICE;
    }
    const bool written = selectedDevice_->write(Constants::taskId_API_TASK, mail, kProgIdConfiguration);
    if (!written) {
        if (reject)
            logger().error("USB_CFG_API_COMMAND_REJ-->{} not sent to device {} ({})", description(cmd), modelName(),
                           serialNumber());
        else
            logger().error("USB_CFG_API_COMMAND_IND-->{} not sent to device {} ({})", description(cmd), modelName(),
                           serialNumber());
        // A base that has gone is not found: the caller's wait ends there.
        return selectedDevice_->isGone() ? USB_CFG_API_STATUS_CANNOT_FIND_DEVICE
                                         : USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL;
    }
    if (reject)
        logger().info("USB_CFG_API_COMMAND_REJ-->{} sent successfully to device {} ({})", description(cmd), modelName(),
                      serialNumber());
    else
        logger().info("USB_CFG_API_COMMAND_IND-->{} sent successfully to device {} ({})", description(cmd), modelName(),
                      serialNumber());
    return USB_CFG_API_STATUS_SUCCESS;
}

// Builds the mail in two steps, size first and then bytes, and writes it without waiting for a
// reply. `resend` continues the current exchange: its semaphore, resend count and answer state
// stay, and the send time alone is renewed. If building fails, the per-command state is left
// untouched.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendCommandIndication(UsbCfgApiCmdTypeVeneer cmd, bool resend) {
    logger().trace("Entering function: sendCommandIndication(), cmd = {}", description(cmd));
    auto leave = [&](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: sendCommandIndication(), with return value: {}", description(status));
        return status;
    };
    const auto serial = serialNumber();
    std::uint32_t size = 0;
    auto status = ConfigurationWrapper::getMailSize(serial, PC_USB_CFG_API_COMMAND_IND, cmd, size);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning("Getting mail size for cmd {} failed with error={}", description(cmd), description(status));
        return leave(status);
    }
    // A size of 0 counts as a failure even though the library reported success, as there would be
    // no mail to write.
    if (size == 0) {
        logger().warning("Invalid mail size for cmd {}", description(cmd));
        return leave(USB_CFG_API_STATUS_WRONG_SIZE);
    }
    logger().trace("Mail size = {}", size);
    auto mail = ConfigurationWrapper::generateCfgCommandIndicationMail(serial, cmd, size);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return leave(mail.status);
    logger().trace("CommandIndicationMail generated: {}", description(mail.status));
    // The per-command arrays have kCommandCount entries; a command beyond them is still sent, but
    // without any tracking.
    if (cmd < kCommandCount) {
        // All of this bookkeeping comes before the write, because the reply can arrive on another
        // thread before write() returns. If the semaphore were replaced or answered_ cleared
        // afterwards, that reply would be lost and the caller would wait until its deadline.
        if (!resend) deviceEventSemaphore[cmd].reset();
        selectedDevice_->noteCommandSent(cmd);
        std::lock_guard lock(stateMutex_);
        if (!resend) {
            resendCount_[cmd] = 0;
            answered_[cmd] = false;
        }
        // The start of the reply deadline, also for a resend; this is how a resend extends the
        // wait in waitForCommandReply.
        lastSendTime_[cmd] = platform::dispatch::Clock::now();
    }
    // The lock's block has ended by now, which it must, as writeMail locks stateMutex_ itself.
    return leave(writeMail(*mail.bytes, cmd, false));
}

// The EHS counterpart of sendCommandIndication: the mail also carries settings looked up by phone
// name. The catalogue is consulted on each call, resends included, so a resend needs the same
// phone name again. If the lookup fails, nothing is sent and the status is
// USB_CFG_API_STATUS_EHS_SETTINGS_NOT_FOUND.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendEhsCommandIndication(UsbCfgApiCmdTypeVeneer cmd,
                                                                    const std::string& phoneName, bool resend) {
    logger().trace("Entering function: sendEhsCommandIndication(), cmd = {}", description(cmd));
    const auto serial = serialNumber();
    logger().trace("Using device with serial number: {}", serial);
    auto leave = [&](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: sendEhsCommandIndication(), with return value: {}", description(status));
        return status;
    };
    EHSSetting catalogue(options_.ehsSettingsFolder);
    auto settings = catalogue.getEHSSettings(phoneName);
    if (!settings.success) {
        logger().warning(
            "Not possible to set EHS settings - error during read of XML file, phoneName={}, "
            "status=ehsSettingsNotFound",
            phoneName);
        return leave(USB_CFG_API_STATUS_EHS_SETTINGS_NOT_FOUND);
    }
    Bytes ehsData;
    // The first block belongs to one command and the rest, joined in order, to the other. With
    // blocks of 10, 20 and 30 bytes, USB_CFG_API_CMD_SET_EHS_CONFIG carries 10 bytes and
    // USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG 50. With a single block the second command's data is
    // empty.
    if (cmd == USB_CFG_API_CMD_SET_EHS_CONFIG) {
        if (!settings.blocks.empty()) ehsData = settings.blocks.front();
    } else if (cmd == USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG) {
        for (std::size_t i = 1; i < settings.blocks.size(); ++i)
            ehsData.insert(ehsData.end(), settings.blocks[i].begin(), settings.blocks[i].end());
    }
    std::uint32_t size = 0;
    std::uint32_t dataSize = 0;
    // Yields two sizes, that of the whole mail and that of the data part; both are needed to
    // generate the mail below.
    auto status =
        ConfigurationWrapper::getEhsMailSizes(serial, cmd, size, dataSize, static_cast<std::uint32_t>(ehsData.size()));
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning("Getting mail size for cmd {} failed with error {}", description(cmd), description(status));
        return leave(status);
    }
    if (size == 0) {
        logger().warning("Invalid mail size for cmd {}", description(cmd));
        return leave(USB_CFG_API_STATUS_WRONG_SIZE);
    }
    logger().trace("Mail size = {}", size);
    auto mail = ConfigurationWrapper::generateCfgEhsCommandIndicationMail(serial, cmd, size, ehsData, dataSize);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return leave(mail.status);
    logger().trace("CommandIndicationMail generated: {}", description(mail.status));
    if (cmd < kCommandCount) {
        selectedDevice_->noteCommandSent(cmd);
        std::lock_guard lock(stateMutex_);
        if (!resend) {
            resendCount_[cmd] = 0;
            answered_[cmd] = false;
        }
        lastSendTime_[cmd] = platform::dispatch::Clock::now();
    }
    return leave(writeMail(*mail.bytes, cmd, false));
}

// Answers a mail from the base, so it starts no exchange: no semaphore, resend count or send time
// changes, and no reply is awaited.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendCommandReject(UsbCfgApiCmdTypeVeneer cmd,
                                                             UsbCfgApiStatusTypeVeneer err) {
    logger().trace("Entering function: sendCommandReject(), cmd = {}", description(cmd));
    const auto serial = serialNumber();
    logger().trace("Using device with serial number: {}", serial);
    auto leave = [&](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: sendCommandReject(), with return value: {}", description(status));
        return status;
    };
    auto mail = buildCommandReject(serial, cmd, err, false);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return leave(mail.status);
    return leave(writeMail(*mail.bytes, cmd, true));
}

// Builds the reject without sending it. `forScan` selects the wording of the warnings and has no
// effect on the mail. Callers must check the status before touching the bytes, which are absent
// when the size step fails.
ConfigurationWrapper::BytesResult HsConfiguration::buildCommandReject(const std::string& serial,
                                                                      UsbCfgApiCmdTypeVeneer cmd,
                                                                      UsbCfgApiStatusTypeVeneer err, bool forScan) {
    std::uint32_t size = 0;
    auto status = ConfigurationWrapper::getRejMailSize(serial, err, size);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        if (forScan)
            logger().warning("Getting reject mail size for err/cmd {}/{} failed with error {}", description(err),
                             description(cmd), description(status));
        else
            logger().warning("Getting reject mail size for err/cmd {}/{} failed with error: {}", description(err),
                             description(cmd), description(status));
        return {status, std::nullopt};
    }
    if (size == 0) {
        if (forScan) logger().warning("Invalid reject mail size for err/cmd {}/{}", description(err), description(cmd));
        else logger().warning("Invalid reject mail size for err/cmd: {}/{}", description(err), description(cmd));
        return {USB_CFG_API_STATUS_WRONG_SIZE, std::nullopt};
    }
    logger().trace("Mail size = {}", size);
    auto mail = ConfigurationWrapper::generateCfgCommandRejectMail(serial, size, cmd, err);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return mail;
    logger().trace("CommandRejectMail {} generated: {}", description(err), description(mail.status));
    return mail;
}

// ---- inbound mails --------------------------------------------------------------------------

void HsConfiguration::onCfgMail(const DevicePtr& device, const Bytes& data) {
    const std::string sender = device ? device->serialNumber() : std::string();
    logger().trace("Entering function: onCfgMail(): device = {}", sender);
    if (data.empty() || data.size() > kMaxMailSize) {
        logger().warning("Received invalid data on USB from device {} ({}). Data size is {} - discarding data",
                         modelName(), serialNumber(), data.size());
        logger().trace("Leaving function: onCfgMail()");
        return;
    }
    logger().trace("Data received from: {} ({})", modelName(), serialNumber());
    logger().trace("Data: {}", HexDump{data});

    auto mailType = PC_USB_CFG_API_COMMAND_INVALID;
    auto cmd = USB_CFG_API_CMD_MAX;
    auto err = USB_CFG_API_STATUS_SUCCESS;
    const auto status = ConfigurationWrapper::handleIncomingMail(
        serialNumber(), data, static_cast<std::uint32_t>(data.size()), mailType, cmd, err);
    logger().trace("Received mail from {}: {} with command: {}", serialNumber(), description(mailType),
                   description(cmd));

    // The unsigned cast turns a negative value into a huge one, so a single comparison covers both
    // ends. It comes before the status checks, so no reject is sent for a command out of range.
    // Passing it does not make `cmd` a valid array index; the handlers compare with kCommandCount
    // themselves.
    if (static_cast<unsigned>(cmd) > 36) {
        logger().error("Received invalid cmd type: {}", description(cmd));
    } else if (status == USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN) {
        // Here the computer could not read the base's command version. The opposite case, the base
        // refusing a version sent to it, arrives as a reject mail and is dealt with in
        // handleRejMails.
        const auto rejectStatus = sendCommandReject(cmd, USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN);
        if (rejectStatus != USB_CFG_API_STATUS_SUCCESS)
            logger().error("Cannot send the command version unknown reject message to headset: {} ({}), {}",
                           modelName(), serialNumber(), description(rejectStatus));
    } else if (status == USB_CFG_API_STATUS_API_MISMATCH) {
        logger().debug("USB_CFG_API_STATUS_API_MISMATCH");
    } else if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().debug("Unknown status: {}", description(status));
    } else if (mailType == PC_USB_CFG_API_COMMAND_REJ) {
        // An answer counts for the command on its way alone: results the base
        // sends on its own count for nothing.
        selectedDevice_->noteCommandAnswered(cmd);
        handleRejMails(cmd, err);
    } else if (mailType == PC_USB_CFG_API_COMMAND_RES) {
        selectedDevice_->noteCommandAnswered(cmd);
        logger().info("USB_CFG_API_COMMAND_RES-->{} received from headset {} ({})", description(cmd), modelName(),
                      serialNumber());
        handleResMails(cmd);
    } else {
        logger().trace("Unexpected mail type: {}", description(mailType));
    }
    logger().trace("Leaving function: onCfgMail()");
}

// Splits results into two kinds. Those the base sends on its own become observer notifications or,
// for the time and date request, a command back to the base; they release no waiter. The rest are
// replies, and answer() ends the wait of the matching command with success.
void HsConfiguration::handleResMails(UsbCfgApiCmdTypeVeneer cmd) {
    logger().trace("Entering function: handleResMails(), cmdType = {}", description(cmd));
    switch (static_cast<unsigned>(cmd)) {
        case USB_CFG_API_CMD_WIRELESS_HS_STATUS: notifyObservers(USB_CFG_API_STATUS_DEVICEINFO_UPDATED); break;
        case USB_CFG_API_CMD_SMART_RELEASE_STATUS:
            notifyObservers(USB_CFG_API_STATUS_SMART_RELEASE_STATUS_CHANGED);
            break;
        case USB_CFG_API_CMD_REGISTRATIONS_STATUS: notifyObservers(USB_CFG_API_STATUS_REGISTRATIONS_CHANGED); break;
        case USB_CFG_API_CMD_SYNC_TIME_DATE_DATE_REQUEST: sendSetTimeDate(); break;
        case USB_CFG_API_CMD_CONFIG_SETTING_CHANGED: notifyObservers(USB_CFG_API_STATUS_CONFIG_SETTING_CHANGED); break;
        case USB_CFG_API_CMD_BATTERY_CHARGE_STATUS_UPDATE: notifyObservers(kBatteryChargeStatusChanged); break;
        default:
            // answer() indexes arrays by command, so anything at or above kCommandCount has to
            // stop here.
            if (static_cast<unsigned>(cmd) >= kCommandCount)
                logger().trace("Command type not supported, cmdType = {}", description(cmd));
            else answer(cmd, USB_CFG_API_STATUS_SUCCESS);
            break;
    }
    logger().trace("Leaving function: handleResMails()");
}

// Sorts rejects into final ones, which become the waiting caller's result, and two that are worth
// another try: USB_CFG_API_STATUS_TIMEOUT and USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN. A caller
// in runWaitingCommand does not notice the resends, except that its wait grows longer.
void HsConfiguration::handleRejMails(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer err) {
    logger().trace("Entering function: handleRejMails(), cmdType = {}, err = {}", description(cmd), description(err));
    const auto model = modelName();
    const auto serial = serialNumber();
    const auto cmdText = description(cmd);
    // Commands without an entry in the per-command arrays are logged, but neither resent nor
    // answered.
    const bool known = static_cast<unsigned>(cmd) < kCommandCount;

    // A resend keeps the exchange's semaphore, so the caller that waits is
    // released by the reply to the resent command. A resend that cannot be
    // written, or one beyond the limit, ends the wait with a status.
    auto resend = [&](bool ehs, const std::string& phoneName) {
        if (!known) return;
        if (!takeResend(cmd)) {
            logger().warning(
                "USB_CFG_API_COMMAND_REJ-->{} received from headset {} ({}) after {} resends, giving up.\n Cmd: {}",
                description(err), model, serial, kMaxResends, cmdText);
            // The error of the last reject becomes the command's result, so the caller sees why
            // the base refused and not a timeout.
            answer(cmd, err);
            return;
        }
        const auto status = ehs ? sendEhsCommandIndication(cmd, phoneName, true) : sendCommandIndication(cmd, true);
        // No reply can be expected for a mail that was not written. Without this answer the caller
        // would wait until the deadline and then report the base as silent.
        if (status != USB_CFG_API_STATUS_SUCCESS) answer(cmd, status);
    };

    switch (static_cast<unsigned>(err)) {
        case USB_CFG_API_STATUS_CANNOT_FIND_DEVICE:
            logger().warning(
                "USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_CANNOT_FIND_DEVICE received from headset {} ({}).\n Cmd: "
                "{}",
                model, serial, cmdText);
            if (known) answer(cmd, err);
            break;
        case USB_CFG_API_STATUS_TIMEOUT:
            logger().info(
                "USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_TIMEOUT received from headset {} ({}), resending "
                "command.\n Cmd: {}",
                model, serial, cmdText);
            resend(false, {});
            break;
        case USB_CFG_API_STATUS_UNKNOWN_COMMAND:
            logger().warning(
                "USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_UNKNOWN_COMMAND received from headset {} ({}).\n Cmd: {}",
                model, serial, cmdText);
            if (known) answer(cmd, err);
            break;
        case USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN: {
            logger().info(
                "USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN received from headset {} ({}), "
                "resending command using older version.\n Cmd: {}",
                model, serial, cmdText);
            const auto phone = setPhoneName();
            // EHS data is not kept after a send, so repeating such a command needs the stored
            // phone name to look the blocks up again. Other commands can be rebuilt from the
            // command alone.
            const bool ehs =
                phone && (cmd == USB_CFG_API_CMD_SET_EHS_CONFIG || cmd == USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG);
            resend(ehs, phone.value_or(std::string()));
            break;
        }
        default:
            logger().info("PC_USB_CFG_API_COMMAND_REJ-->[UNKNOWN ERROR] received from headset {} ({}).\n Cmd: {}",
                          model, serial, cmdText);
            // An error with no case of its own is treated as final and handed to the caller
            // unchanged.
            if (known) answer(cmd, err);
            break;
    }
    logger().trace("Leaving function: handleRejMails()");
}

}  // namespace earlink
