/*
 * Passes a channel's mail and send-error handlers to the shared device monitor under a serial
 * number and purpose, removes them by the same pair, and logs send errors.
 */
#include "Earlink/Channels/ChannelMail.h"

namespace earlink {

void addChannelCallbacks(const std::string& serial, const HidDeviceCallbackPurpose& purpose,
                         HeadsetHIDDeviceMonitor::MailReceivedCallback onMail,
                         HeadsetHIDDeviceMonitor::MailSendErrorCallback onSendError) {
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    monitor->addMailReceivedCallback(serial, purpose, std::move(onMail));
    // An empty handler, the default, is not registered, so the matching removal passes
    // withSendError as false.
    if (onSendError) monitor->addMailSendErrorCallback(serial, purpose, std::move(onSendError));
}

void removeChannelCallbacks(const std::string& serial, const HidDeviceCallbackPurpose& purpose, bool withSendError) {
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    // Handlers made by registerHandlers capture a shared_ptr to their channel, so one left
    // registered keeps that channel alive.
    monitor->removeMailReceivedCallback(serial, purpose);
    if (withSendError) monitor->removeMailSendErrorCallback(serial, purpose);
}

void logSendError(const LoggerWrapper& log, const std::shared_ptr<HeadsetHIDDevice>& device,
                  const HeadsetHIDDevice& selected, HeadsetHIDDeviceErrorCode error) {
    // A null device is allowed, since selected is a reference and can still give a serial number.
    log.trace("Error received from USB:\nError code: {}\nDevice: {}", static_cast<int>(error),
              device ? device->serialNumber() : selected.serialNumber());
}

}  // namespace earlink
