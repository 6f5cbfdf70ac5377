// Static forwarders to the configuration library. Every call names the base by
// its serial number; calls that build or read bytes hand the library an empty
// buffer of their own and return what it put there.
#pragma once

#include "UsbProtocols/ConfigurationVeneer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace earlink {

// Holds no state and needs no set-up of its own; whether calls may overlap depends on the library
// behind it.
class ConfigurationWrapper {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Carries the library's status and its bytes in one return value. Having bytes does not mean
    // success: a failed library call keeps its vector too, so check the status before using them.
    struct BytesResult {
        // This default is replaced by the library's status or by INVALID_POINTER before a result
        // reaches a caller.
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        // None only when no buffer could be made (status INVALID_POINTER).
        std::optional<Bytes> bytes;
    };

    // No object can be made, as there is nothing for one to hold.
    ConfigurationWrapper() = delete;

    // Mails.
    static UsbCfgApiStatusTypeVeneer handleIncomingMail(const std::string& deviceId, const Bytes& data,
                                                        std::uint32_t size, UsbCfgApiMailTypeVeneer& mailType,
                                                        UsbCfgApiCmdTypeVeneer& cmd, UsbCfgApiStatusTypeVeneer& err);
    // The size is an output and should be read only after a success status.
    static UsbCfgApiStatusTypeVeneer getMailSize(const std::string& deviceId, UsbCfgApiMailTypeVeneer mailType,
                                                 UsbCfgApiCmdTypeVeneer cmd, std::uint32_t& size);
    // Asks by error code, not by command, for the size of a reject mail.
    static UsbCfgApiStatusTypeVeneer getRejMailSize(const std::string& deviceId, UsbCfgApiStatusTypeVeneer err,
                                                    std::uint32_t& size);
    // size and dataSize are outputs, xmlDataSize is an input.
    static UsbCfgApiStatusTypeVeneer getEhsMailSizes(const std::string& deviceId, UsbCfgApiCmdTypeVeneer cmd,
                                                     std::uint32_t& size, std::uint32_t& dataSize,
                                                     std::uint32_t xmlDataSize);
    // Does not ask for the mail size itself, so the caller must know it before the call.
    static BytesResult generateCfgCommandIndicationMail(const std::string& deviceId, UsbCfgApiCmdTypeVeneer cmd,
                                                        std::uint32_t mailSize);
    // dataSize may be larger than ehsData; the lower of the two lengths is used. Empty ehsData
    // gives length 0.
    static BytesResult generateCfgEhsCommandIndicationMail(const std::string& deviceId, UsbCfgApiCmdTypeVeneer cmd,
                                                           std::uint32_t mailSize, const Bytes& ehsData,
                                                           std::uint32_t dataSize);
    // Takes mailSize before cmd, unlike the two functions above.
    static BytesResult generateCfgCommandRejectMail(const std::string& deviceId, std::uint32_t mailSize,
                                                    UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer errorCode);

    // Device information, registrations and the settings image kept by the library.
    static std::uint32_t getDeviceInfo(const std::string& deviceId, ConfDeviceInfoTypeVeneer deviceInfoType);
    // First half of a pair: the size found here serves as dataSize for getDeviceInfoArraySetting.
    static UsbCfgApiStatusTypeVeneer getDeviceInfoArraySize(const std::string& deviceId,
                                                            ConfDeviceInfoTypeVeneer devInfoTypeId,
                                                            std::uint16_t& size);
    // dataSize is handed on as given and is not compared with what getDeviceInfoArraySize reports.
    static BytesResult getDeviceInfoArraySetting(const std::string& deviceId, ConfDeviceInfoTypeVeneer deviceInfoType,
                                                 std::uint16_t dataSize);
    // Works with getDeviceInfoPrimaryIPUI in the same way: first the size, then the bytes.
    static UsbCfgApiStatusTypeVeneer getDeviceInfoPrimaryIPUISize(const std::string& deviceId, std::uint16_t& size);
    static BytesResult getDeviceInfoPrimaryIPUI(const std::string& deviceId, std::uint16_t dataSize);
    // Gives one 32-bit number through result; information made of bytes is read with
    // getRegistrationInfoArray.
    static UsbCfgApiStatusTypeVeneer getRegistrationInfo(const std::string& serialNumber,
                                                         ConfRegistrationInfoTypeVeneer regInfoTypeId,
                                                         std::uint8_t index, std::uint32_t& result);
    static UsbCfgApiStatusTypeVeneer getRegistrationInfoArraySize(const std::string& serialNumber,
                                                                  ConfRegistrationInfoTypeVeneer regInfoTypeId,
                                                                  std::uint16_t& size);
    // The index picks the entry, and dataSize is the caller's, as getRegistrationInfoArraySize
    // reports it for the same type.
    static BytesResult getRegistrationInfoArray(const std::string& serialNumber,
                                                ConfRegistrationInfoTypeVeneer regInfoTypeId, std::uint8_t index,
                                                std::uint16_t dataSize);
    // Signed, so a negative result may be a value; there is no separate status to ask.
    static std::int32_t getSetting(const std::string& deviceId, UsbCfgApiSettingsTypeVeneer settingId);
    static UsbCfgApiStatusTypeVeneer setSetting(const std::string& deviceId, UsbCfgApiSettingsTypeVeneer settingId,
                                                std::int32_t value);
    // The array type fixes the number of version parts at four, so the code reads all of them
    // without a length check.
    static UsbCfgApiStatusTypeVeneer saveToolInfo(const std::string& deviceId,
                                                  const std::array<std::uint32_t, 4>& version);
};

}  // namespace earlink
