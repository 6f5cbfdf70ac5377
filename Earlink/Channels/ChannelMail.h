// The steps the call-control, update-status and trace channels take alike with
// their mails: registering the handlers with the device registry, asking the
// protocol library for an outbound mail's size, having it built, writing it to the
// base, and sorting out what the decoding of an inbound mail gave. What differs
// between the channels (library calls, program id, status type, log texts) comes
// in as arguments; the log lines stay each channel's own.
#pragma once

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Channels/HsChannel.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "Earlink/Support/LoggerWrapper.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace earlink {

// Registers a channel's mail handler for the base `serial`, and its send-error
// handler when it has one.
void addChannelCallbacks(const std::string& serial, const HidDeviceCallbackPurpose& purpose,
                         HeadsetHIDDeviceMonitor::MailReceivedCallback onMail,
                         HeadsetHIDDeviceMonitor::MailSendErrorCallback onSendError = nullptr);
// Removes what addChannelCallbacks registered; `withSendError` as it was given a
// send-error handler.
void removeChannelCallbacks(const std::string& serial, const HidDeviceCallbackPurpose& purpose, bool withSendError);

template <class Channel>
void HsChannel<Channel>::registerHandlers(const HidDeviceCallbackPurpose& purpose, MailHandler onMail,
                                          SendErrorHandler onSendError) {
    auto self = this->shared_from_this();
    HeadsetHIDDeviceMonitor::MailSendErrorCallback sendError;
    if (onSendError) {
        sendError = [self, onSendError](const auto& device, HeadsetHIDDeviceErrorCode error) {
            ((*self).*onSendError)(device, error);
        };
    }
    addChannelCallbacks(
        selectedDevice_->serialNumber(), purpose,
        [self, onMail](const auto& device, const Bytes& mail) { ((*self).*onMail)(device, mail); }, sendError);
}

template <class Channel>
void HsChannel<Channel>::unregisterHandlers(const HidDeviceCallbackPurpose& purpose, bool withSendError) {
    removeChannelCallbacks(selectedDevice_->serialNumber(), purpose, withSendError);
}

// The trace line of a send error; the device named is `device`, else `selected`.
void logSendError(const LoggerWrapper& log, const std::shared_ptr<HeadsetHIDDevice>& device,
                  const HeadsetHIDDevice& selected, HeadsetHIDDeviceErrorCode error);

// An inbound mail the libraries take: 1 to 255 bytes.
inline bool isInboundMailSizeValid(const Bytes& mail) { return !mail.empty() && mail.size() <= 255; }

// The library codes a channel's mails end in, and their texts.
template <class Status>
struct MailStatusCodes {
    Status success;
    Status mailSizeWrong;
    Status commandUnsuccessful;
    Status commandVersionNotSupported;
    std::string (*describe)(Status);
};

// A built mail, or the library's reason why there is none.
template <class Status>
using BuiltMail = std::pair<Status, std::vector<std::uint8_t>>;

// Runs `build` on a fresh buffer; a failed allocation gives `noMemory` and no mail.
template <class Status, class Build>
BuiltMail<Status> buildMailGuarded(Status noMemory, Build&& build) {
    std::vector<std::uint8_t> buffer;
    Status status;
    try {
        status = build(buffer);
    } catch (const std::bad_alloc&) {
        return {noMemory, {}};
    }
    return {status, std::move(buffer)};
}

// One outbound mail of a channel.
template <class Status>
struct OutboundMail {
    // The operation named in the "Entering function:" and "Leaving function:" lines.
    const char* function;
    // The command's text.
    std::string command;
    // The mail's name in the "sent successfully" line and, unless
    // `notSentName` is given, in the "not sent" line.
    const char* mailName;
    const char* notSentName = nullptr;
    std::uint8_t progId = 1;
    // "Mail size: n" instead of "Mail size = n".
    bool sizeWithColon = false;
    // The "sent successfully" line at trace level instead of info.
    bool sentAsTrace = false;
    // Asks the library for the size.
    std::function<Status(std::uint32_t&)> size;
    // Logs a size request that failed, and a size of 0.
    std::function<void(Status)> sizeFailed;
    std::function<void()> sizeZero;
    // Builds the mail of the given size, and logs that it was built.
    std::function<BuiltMail<Status>(std::uint32_t)> build;
    std::function<void()> built;
};

// Sizes, builds and writes `mail` to `device` (task API_TASK), logging each step.
template <class Status>
Status sendOutboundMail(const LoggerWrapper& log, HeadsetHIDDevice& device, const MailStatusCodes<Status>& codes,
                        const OutboundMail<Status>& mail) {
    log.trace("Entering function: {}(), cmd = {}", mail.function, mail.command);
    const std::string serial = device.serialNumber();
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = mail.size(size);
        if (status != codes.success) {
            mail.sizeFailed(status);
            return status;
        }
        if (size == 0) {
            mail.sizeZero();
            return codes.mailSizeWrong;
        }
        if (mail.sizeWithColon) {
            log.trace("Mail size: {}", size);
        } else {
            log.trace("Mail size = {}", size);
        }
        auto [buildStatus, bytes] = mail.build(size);
        if (buildStatus != codes.success) return buildStatus;
        mail.built();
        if (!device.write(Constants::taskId_API_TASK, bytes, mail.progId)) {
            log.error("{}-->{} not sent to device {} ({})", mail.notSentName ? mail.notSentName : mail.mailName,
                      mail.command, device.deviceType(), serial);
            return codes.commandUnsuccessful;
        }
        if (mail.sentAsTrace) {
            log.trace("{}-->{} sent successfully to device {} ({})", mail.mailName, mail.command, device.deviceType(),
                      serial);
        } else {
            log.info("{}-->{} sent successfully to device {} ({})", mail.mailName, mail.command, device.deviceType(),
                     serial);
        }
        return codes.success;
    }();
    log.trace("Leaving function: {}(), with return value: {}", mail.function, codes.describe(result));
    return result;
}

// What the decoding of an inbound mail gave: for a command version the library
// does not know, `rejectVersion` runs; another failure is logged at debug level.
// True when the mail goes on to its handler.
template <class Status>
bool passDecodedMail(const LoggerWrapper& log, Status status, const MailStatusCodes<Status>& codes,
                     const std::function<void()>& rejectVersion) {
    if (status == codes.commandVersionNotSupported) {
        rejectVersion();
        return false;
    }
    if (status != codes.success) {
        log.debug("Unexpected status: {}", codes.describe(status));
        return false;
    }
    return true;
}

// The error line when the reject of an unknown command version could not be sent.
template <class Status>
void logVersionRejectFailed(const LoggerWrapper& log, Status rejectStatus, const MailStatusCodes<Status>& codes) {
    if (rejectStatus != codes.success) {
        log.error("Cannot send the command version unknown reject message to headset, {}",
                  codes.describe(rejectStatus));
    }
}

}  // namespace earlink
