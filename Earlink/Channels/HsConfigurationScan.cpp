// The device scan: every connected base is asked for its device information at
// once and the answers are awaited together under one group wait.
#include "Earlink/Channels/ConfigurationWrapper.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"

namespace earlink {

namespace {

// Process-wide scan state.
struct ScanState {
    // Held by findDevices from start to end. The marks, the group and the results below belong to
    // one scan at a time, so two overlapping scans would mix them up.
    LockObject scanLock;  // one scan at a time
    // One mark for each base still awaited. It is set together with an enter on the group, and
    // whoever finds it set does the matching leave; testValue must therefore give true only once
    // for a mark.
    RestrictedAccessDictionary scanPendingDevices;
    std::mutex mutex;  // guards scanGroup and scanResults
    // Starts with a group so that currentScanGroup does not return null before the first scan.
    std::shared_ptr<platform::dispatch::Group> scanGroup = std::make_shared<platform::dispatch::Group>();
    // Records by serial number, first the initial ones, then filled in by the mail callback as
    // answers come.
    std::map<std::string, DeviceInfo> scanResults;
};

ScanState& scanState() {
    static ScanState* state = new ScanState();  // lives for the whole process
    return *state;
}

// Hands out a shared pointer copied under the lock. The group stays alive for the caller even if a
// new scan replaces it, and leave() runs without the mutex held.
std::shared_ptr<platform::dispatch::Group> currentScanGroup() {
    auto& s = scanState();
    std::lock_guard lock(s.mutex);
    return s.scanGroup;
}

}  // namespace

// Lists the connected bases with their initial records only. It sends no command and does not take
// the scan lock, so it returns without waiting for a running scan.
UsbCfgApiStatusTypeVeneer HsConfiguration::findDevicesLite(std::map<std::string, DeviceInfo>& foundDevices) {
    logger().trace("Entering function: findDevicesLite()");
    foundDevices.clear();
    for (const auto& device : HeadsetHIDDeviceMonitor::shared()->findHeadsetHIDDevices())
        foundDevices[device->serialNumber()] = initialDeviceInfo(*device);
    const auto status = foundDevices.empty() ? USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES : USB_CFG_API_STATUS_SUCCESS;
    logger().trace("Leaving function: findDevicesLite()");
    return status;
}

// Registers a callback and sends a request for each base to be awaited, then waits once for them
// all, so the total wait is bounded by one timeout and not by one per base. On TIMEOUT
// foundDevices is still filled: bases that answered have full records, the others their initial
// ones.
UsbCfgApiStatusTypeVeneer HsConfiguration::findDevices(std::map<std::string, DeviceInfo>& foundDevices,
                                                       Duration timeout,
                                                       const std::function<bool(const std::string&)>& awaits) {
    logger().trace("Entering function: findDevices()");
    auto& state = scanState();
    std::lock_guard scanLock(state.scanLock);
    auto monitor = HeadsetHIDDeviceMonitor::shared();

    foundDevices.clear();
    for (const auto& device : monitor->findHeadsetHIDDevices())
        foundDevices[device->serialNumber()] = initialDeviceInfo(*device);
    {
        // Stored before the first request goes out, because the callback fills in only serial
        // numbers it finds in this map.
        std::lock_guard lock(state.mutex);
        state.scanResults = foundDevices;
    }
    if (foundDevices.empty()) {
        logger().warning("Trying to scan devices but device list is empty");
        logger().trace("Leaving function: findDevices()");
        return USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES;
    }

    // A new group for each scan: a scan that timed out leaves its group with enters that were not
    // matched, and reusing it would keep later waits from finishing.
    auto group = std::make_shared<platform::dispatch::Group>();
    {
        std::lock_guard lock(state.mutex);
        state.scanGroup = group;
    }
    // Taken before the first send, so one time serves for all bases that turn out to be silent.
    const auto scanStart = platform::dispatch::Clock::now();
    std::vector<DevicePtr> awaited;
    for (const auto& [serial, record] : foundDevices) {
        auto device = monitor->findHeadsetHIDDevice(serial);
        if (!device) {
            logger().warning("Trying to scan device but cannot find a match in the device list");
        } else if (device->isNotResponding()) {
            // Its record stays the initial one. A probe, at most one per wait,
            // lets it show that it answers again: its answer is taken whenever
            // it comes, not waited for.
            logger().debug("Not waiting for device {}: it has not answered since a command timed out", serial);
            if (device->takeProbe(timeout)) {
                // Registered before the send, since the answer may arrive on another thread right
                // after the write.
                monitor->addMailReceivedCallback(serial, HidDeviceCallbackPurpose::probeAnswer, probeAnswerReceived);
                sendDeviceScanGetHsInfo(device);
            }
            continue;
        } else if (awaits && !awaits(serial)) {
            // Its record stays the initial one; the list does not wait for it.
            logger().debug("Not waiting for device {}: it is being set up", serial);
            continue;
        } else {
            awaited.push_back(device);
            // Enter and mark come before the callback and the send. An answer that came first
            // would find no mark, its leave would be lost, and the wait would run to the timeout.
            group->enter();
            state.scanPendingDevices.setValueTrue(serial);
            monitor->addMailReceivedCallback(
                serial, HidDeviceCallbackPurpose::deviceScan,
                [](const DevicePtr& d, const Bytes& mail) { deviceScanMailReceivedCallback(d, mail); });
            logger().trace("Device selected: {}", serial);
            logger().trace("Sending GetHsInfoInd");
            if (sendDeviceScanGetHsInfo(device) == USB_CFG_API_STATUS_SUCCESS) continue;
        }
        // Not awaited: the device is gone or its request was not written. The
        // mark decides, so a base whose answer already came is not left twice.
        if (state.scanPendingDevices.testValue(serial)) group->leave();
    }

    // Returns early once the last awaited base has left the group, and at once if none was
    // entered.
    const bool allAnswered = group->waitFor(timeout);
    if (!allAnswered)
        for (const auto& device : awaited)
            if (state.scanPendingDevices.testValue(device->serialNumber())) device->noteReplyTimeout(scanStart);
    // Clears the marks of silent bases, so an answer that comes after the wait does not leave a
    // group again.
    state.scanPendingDevices.removeAll();
    for (const auto& entry : foundDevices)
        monitor->removeMailReceivedCallback(entry.first, HidDeviceCallbackPurpose::deviceScan);
    {
        // Copied under the lock because a callback already running may still be writing to a
        // record.
        std::lock_guard lock(state.mutex);
        foundDevices = state.scanResults;
    }
    for (const auto& entry : foundDevices) logger().debug("Device info: (findDevices)\n{}", entry.second);
    logger().trace("Leaving function: findDevices()");
    return allAnswered ? USB_CFG_API_STATUS_SUCCESS : USB_CFG_API_STATUS_TIMEOUT;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::sendDeviceScanGetHsInfo(const DevicePtr& device) {
    logger().trace("Entering function: sendDeviceScanGetHsInfo()");
    const auto serial = device->serialNumber();
    logger().trace("Using device with serial number: {}", serial);
    auto leave = [](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: sendDeviceScanGetHsInfo(), with return value: {}", description(status));
        return status;
    };
    constexpr auto cmd = USB_CFG_API_CMD_GET_HS_INFO;
    std::uint32_t size = 0;
    auto status = ConfigurationWrapper::getMailSize(serial, PC_USB_CFG_API_COMMAND_IND, cmd, size);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning("Getting mail size for cmd {} failed with error {}", description(cmd), description(status));
        return leave(status);
    }
    if (size == 0) {
        logger().warning("Invalid mail size for cmd: {}", description(cmd));
        return leave(USB_CFG_API_STATUS_WRONG_SIZE);
    }
    logger().trace("Mail size = {}", size);
    // The bytes are dereferenced below on the strength of the SUCCESS status alone, so the check
    // after this call has to stay in front of the write.
    auto mail = ConfigurationWrapper::generateCfgCommandIndicationMail(serial, cmd, size);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return leave(mail.status);
    logger().trace("CommandIndicationMail generated: {}", description(mail.status));
    // Noted before the write, so that an answer arriving at once finds the command already
    // recorded.
    device->noteCommandSent(cmd);
    if (!device->write(Constants::taskId_API_TASK, *mail.bytes, kProgIdConfiguration)) {
        logger().error("USB_CFG_API_COMMAND_IND-->{} not sent to device {} ({})", description(cmd),
                       device->deviceType(), serial);
        auto& state = scanState();
        // The record was made before this write, so the new write code is entered into it here.
        // Only the shared results are changed; findDevices copies them out at its end.
        const auto code = device->hidWriteCode();
        std::lock_guard lock(state.mutex);
        if (auto it = state.scanResults.find(serial); it != state.scanResults.end()) it->second.hidWriteCode = code;
        return leave(USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL);
    }
    logger().info("USB_CFG_API_COMMAND_IND-->{} sent successfully to device {} ({})", description(cmd),
                  device->deviceType(), serial);
    return leave(USB_CFG_API_STATUS_SUCCESS);
}

// Decodes a mail that came during a scan. Only a GET_HS_INFO response fills in the record and
// releases the wait; after any other mail the base stays awaited until it answers, leaves or the
// timeout ends the scan.
void HsConfiguration::deviceScanMailReceivedCallback(const DevicePtr& device, const Bytes& data) {
    if (!device) return;
    const auto serial = device->serialNumber();
    logger().trace("Entering function: deviceScanMailReceivedCallback(): device = {}", serial);
    auto mailType = PC_USB_CFG_API_COMMAND_INVALID;
    auto cmd = USB_CFG_API_CMD_MAX;
    auto err = USB_CFG_API_STATUS_SUCCESS;
    const auto status = ConfigurationWrapper::handleIncomingMail(
        serial, data, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)), mailType, cmd, err);
    logger().trace("Received mail from {}: {} with command: {}", serial, description(mailType), description(cmd));

    if (status == USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN) {
        // The reject tells the base which version problem it has: a mail that is
        // not itself a reject decodes with no error of its own.
        sendDeviceScanCommandReject(device, cmd, err == USB_CFG_API_STATUS_SUCCESS ? status : err);
        logger().trace("USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN");
    } else if (status == USB_CFG_API_STATUS_API_MISMATCH) {
        logger().trace("USB_CFG_API_STATUS_API_MISMATCH");
    } else if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().trace("Unexpected status: {}", description(status));
    } else if (mailType == PC_USB_CFG_API_COMMAND_RES && cmd == USB_CFG_API_CMD_GET_HS_INFO) {
        device->noteCommandAnswered(cmd);
        auto& state = scanState();
        {
            // The record is filled before the group is left, since that leave may wake
            // findDevices, which then copies the results. The block ends first because
            // currentScanGroup locks the same mutex, and a std::mutex must not be locked twice by
            // one thread.
            std::lock_guard lock(state.mutex);
            if (auto it = state.scanResults.find(serial); it != state.scanResults.end())
                fillDeviceInfo(*device, it->second);
        }
        if (state.scanPendingDevices.testValue(serial)) currentScanGroup()->leave();
        else logger().debug("Ignoring unexpected mail from device");
    }
    logger().trace("Leaving function: deviceScanMailReceivedCallback()");
}

// Handles the answer to a probe sent to a base that had stopped responding. It records the answer
// with the device and leaves the scan results and the group alone, since no scan waits for it.
void HsConfiguration::probeAnswerReceived(const DevicePtr& device, const Bytes& data) {
    if (!device) return;
    auto mailType = PC_USB_CFG_API_COMMAND_INVALID;
    auto cmd = USB_CFG_API_CMD_MAX;
    auto err = USB_CFG_API_STATUS_SUCCESS;
    const auto status = ConfigurationWrapper::handleIncomingMail(
        device->serialNumber(), data, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)),
        mailType, cmd, err);
    // A reject counts as well as a response: either one shows that the base answers again. Other
    // mails are ignored and the callback stays registered.
    if (status != USB_CFG_API_STATUS_SUCCESS || cmd != USB_CFG_API_CMD_GET_HS_INFO ||
        (mailType != PC_USB_CFG_API_COMMAND_RES && mailType != PC_USB_CFG_API_COMMAND_REJ))
        return;
    device->noteCommandAnswered(cmd);
    // Removed after the first fitting answer, so later mails no longer come here until another
    // probe registers it again.
    HeadsetHIDDeviceMonitor::shared()->removeMailReceivedCallback(device->serialNumber(),
                                                                  HidDeviceCallbackPurpose::probeAnswer);
}

// Does the leave for a base that was unplugged during a scan, so the scan does not sit out the
// timeout for it. With no mark set, because it has answered or was not awaited, nothing happens.
void HsConfiguration::deviceLeftScan(const std::string& serial) {
    auto& state = scanState();
    if (state.scanPendingDevices.testValue(serial)) {
        logger().debug("Device {} has gone: the scan no longer waits for it", serial);
        currentScanGroup()->leave();
    }
}

UsbCfgApiStatusTypeVeneer HsConfiguration::sendDeviceScanCommandReject(const DevicePtr& device,
                                                                       UsbCfgApiCmdTypeVeneer cmd,
                                                                       UsbCfgApiStatusTypeVeneer err) {
    logger().trace("Entering function: sendDeviceScanCommandReject()");
    const auto serial = device->serialNumber();
    logger().trace("Using device with serial number: {}", serial);
    auto leave = [](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: sendDeviceScanCommandReject(), with return value: {}", description(status));
        return status;
    };
    // A reject that cannot be built is not sent, and its status goes back to the caller. Sending
    // one does not touch the pending mark, so the base is still awaited.
    auto mail = buildCommandReject(serial, cmd, err, true);
    if (mail.status != USB_CFG_API_STATUS_SUCCESS) return leave(mail.status);
    if (!device->write(Constants::taskId_API_TASK, *mail.bytes, kProgIdConfiguration)) {
        logger().error("USB_CFG_API_COMMAND_REJ-->{} not sent to device {} ({})", description(cmd),
                       device->deviceType(), serial);
        return leave(USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL);
    }
    logger().info("USB_CFG_API_COMMAND_REJ-->{} sent successfully to device {} ({})", description(cmd),
                  device->deviceType(), serial);
    return leave(USB_CFG_API_STATUS_SUCCESS);
}

}  // namespace earlink
