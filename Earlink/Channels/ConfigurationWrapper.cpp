/*
 * Passes requests about a base straight to the configuration library and hands back the library's
 * own status or value. Texts go down as C strings and most results come back through references;
 * nothing is kept here between calls, so getting a size before asking for the bytes is up to the
 * caller. Calls that produce bytes go through withBuffer, which supplies an empty vector and pairs
 * it with the status. Where the library reads from a caller's vector, the size is first cut to
 * what that vector holds.
 */
#include "Earlink/Channels/ConfigurationWrapper.h"

#include "Earlink/Support/LoggerWrapper.h"

#include <algorithm>
#include <new>

namespace earlink {

namespace {

// Runs `fill` on a fresh buffer; INVALID_POINTER without calling it when no
// buffer can be had.
template <class Fill>
ConfigurationWrapper::BytesResult withBuffer(Fill&& fill) {
    // The status starts as success, so the failure path below has to overwrite it before it
    // returns a result without bytes.
    ConfigurationWrapper::BytesResult result;
    try {
        // Makes an empty vector, not one of the wanted size: the library gets the vector and the
        // size as separate arguments.
        result.bytes.emplace();
    } catch (const std::bad_alloc&) {
        result.status = USB_CFG_API_STATUS_INVALID_POINTER;
        return result;
    }
    // Runs outside the try block, so a bad_alloc thrown by the fill itself goes on to the caller
    // and does not become INVALID_POINTER.
    result.status = fill(*result.bytes);
    return result;
}

}  // namespace

// Three results come back by reference beside the returned status: the kind of mail, its command
// and an error code. An empty vector gives length 0, and the library is still called.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::handleIncomingMail(const std::string& deviceId, const Bytes& data,
                                                                   std::uint32_t size,
                                                                   UsbCfgApiMailTypeVeneer& mailType,
                                                                   UsbCfgApiCmdTypeVeneer& cmd,
                                                                   UsbCfgApiStatusTypeVeneer& err) {
    // Never hand the library more than the buffer holds.
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(size, data.size()));
    // With size 64 and a vector of 10 bytes the length is 10; with size 8 it is 8 and the rest of
    // the vector is not offered. The minimum cannot exceed size, so the cast back to 32 bits loses
    // nothing.
    return ConfigurationVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data.data(), length, mailType,
                                                   cmd, err);
}

UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getMailSize(const std::string& deviceId,
                                                            UsbCfgApiMailTypeVeneer mailType,
                                                            UsbCfgApiCmdTypeVeneer cmd, std::uint32_t& size) {
    return ConfigurationVeneer::GetMailSize(deviceId.c_str(), libraryLogCallback, mailType, cmd, size);
}

UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getRejMailSize(const std::string& deviceId,
                                                               UsbCfgApiStatusTypeVeneer err, std::uint32_t& size) {
    return ConfigurationVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

// The one input, xmlDataSize, stands after both outputs. All three have the same base type, so
// mixed-up variables would still compile.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getEhsMailSizes(const std::string& deviceId, UsbCfgApiCmdTypeVeneer cmd,
                                                                std::uint32_t& size, std::uint32_t& dataSize,
                                                                std::uint32_t xmlDataSize) {
    return ConfigurationVeneer::GetEhsMailSizes(deviceId.c_str(), libraryLogCallback, cmd, size, dataSize, xmlDataSize);
}

// mailSize goes to the library as given, so the caller has to find it out first, for example with
// getMailSize.
ConfigurationWrapper::BytesResult ConfigurationWrapper::generateCfgCommandIndicationMail(const std::string& deviceId,
                                                                                         UsbCfgApiCmdTypeVeneer cmd,
                                                                                         std::uint32_t mailSize) {
    return withBuffer([&](Bytes& buffer) {
        return ConfigurationVeneer::GenerateCfgCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                                     mailSize);
    });
}

ConfigurationWrapper::BytesResult ConfigurationWrapper::generateCfgEhsCommandIndicationMail(const std::string& deviceId,
                                                                                            UsbCfgApiCmdTypeVeneer cmd,
                                                                                            std::uint32_t mailSize,
                                                                                            const Bytes& ehsData,
                                                                                            std::uint32_t dataSize) {
    // The library reads `dataSize` bytes of the EHS data: never more than there are.
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(dataSize, ehsData.size()));
    // The lambda captures by reference, which works because withBuffer runs it before returning.
    // With dataSize 300 and 120 bytes of EHS data, the library is told 120.
    return withBuffer([&](Bytes& buffer) {
        return ConfigurationVeneer::GenerateCfgEhsCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd,
                                                                        buffer, mailSize, ehsData.data(), length);
    });
}

// In this library call the buffer and its size come before the command and the error code, while
// the indication mails put the command first.
ConfigurationWrapper::BytesResult ConfigurationWrapper::generateCfgCommandRejectMail(
    const std::string& deviceId, std::uint32_t mailSize, UsbCfgApiCmdTypeVeneer cmd,
    UsbCfgApiStatusTypeVeneer errorCode) {
    return withBuffer([&](Bytes& buffer) {
        return ConfigurationVeneer::GenerateCfgCommandRejectMail(deviceId.c_str(), libraryLogCallback, buffer, mailSize,
                                                                 cmd, errorCode);
    });
}

// Gives back the bare number with no status beside it, so this layer cannot signal a failure apart
// from the value itself.
std::uint32_t ConfigurationWrapper::getDeviceInfo(const std::string& deviceId,
                                                  ConfDeviceInfoTypeVeneer deviceInfoType) {
    return ConfigurationVeneer::GetDeviceInfo(deviceId.c_str(), libraryLogCallback, deviceInfoType);
}

// The size has the same 16-bit type as dataSize in getDeviceInfoArraySetting, so it can be passed
// on without a cast.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getDeviceInfoArraySize(const std::string& deviceId,
                                                                       ConfDeviceInfoTypeVeneer devInfoTypeId,
                                                                       std::uint16_t& size) {
    return ConfigurationVeneer::GetDeviceInfoArraySize(deviceId.c_str(), libraryLogCallback, devInfoTypeId, size);
}

ConfigurationWrapper::BytesResult ConfigurationWrapper::getDeviceInfoArraySetting(
    const std::string& deviceId, ConfDeviceInfoTypeVeneer deviceInfoType, std::uint16_t dataSize) {
    return withBuffer([&](Bytes& buffer) {
        return ConfigurationVeneer::GetDeviceInfoArraySetting(deviceId.c_str(), libraryLogCallback, deviceInfoType,
                                                              buffer, dataSize);
    });
}

// Unlike the device information calls above, this library function takes no log callback.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getDeviceInfoPrimaryIPUISize(const std::string& deviceId,
                                                                             std::uint16_t& size) {
    return ConfigurationVeneer::GetDeviceInfoPrimaryIPUISize(deviceId.c_str(), size);
}

ConfigurationWrapper::BytesResult ConfigurationWrapper::getDeviceInfoPrimaryIPUI(const std::string& deviceId,
                                                                                 std::uint16_t dataSize) {
    return withBuffer([&](Bytes& buffer) {
        // The size comes before the buffer here, the reverse of GetDeviceInfoArraySetting.
        return ConfigurationVeneer::GetDeviceInfoPrimaryIPUI(deviceId.c_str(), dataSize, buffer);
    });
}

// The index is not checked here; the 8-bit type alone limits it to 0 to 255.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getRegistrationInfo(const std::string& serialNumber,
                                                                    ConfRegistrationInfoTypeVeneer regInfoTypeId,
                                                                    std::uint8_t index, std::uint32_t& result) {
    return ConfigurationVeneer::GetRegistrationInfo(serialNumber.c_str(), regInfoTypeId, index, result);
}

// Asked per information type without an index, while getRegistrationInfoArray reads the entry of
// one index.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::getRegistrationInfoArraySize(
    const std::string& serialNumber, ConfRegistrationInfoTypeVeneer regInfoTypeId, std::uint16_t& size) {
    return ConfigurationVeneer::GetRegistrationInfoArraySize(serialNumber.c_str(), regInfoTypeId, size);
}

ConfigurationWrapper::BytesResult ConfigurationWrapper::getRegistrationInfoArray(
    const std::string& serialNumber, ConfRegistrationInfoTypeVeneer regInfoTypeId, std::uint8_t index,
    std::uint16_t dataSize) {
    return withBuffer([&](Bytes& buffer) {
        return ConfigurationVeneer::GetRegistrationInfoArray(serialNumber.c_str(), regInfoTypeId, index, dataSize,
                                                             buffer);
    });
}

// The return value is the setting itself, signed and without a status.
std::int32_t ConfigurationWrapper::getSetting(const std::string& deviceId, UsbCfgApiSettingsTypeVeneer settingId) {
    return ConfigurationVeneer::GetSetting(deviceId.c_str(), libraryLogCallback, settingId);
}

// The value is not checked against a range here; the returned status is the only feedback.
UsbCfgApiStatusTypeVeneer ConfigurationWrapper::setSetting(const std::string& deviceId,
                                                           UsbCfgApiSettingsTypeVeneer settingId, std::int32_t value) {
    return ConfigurationVeneer::SetSetting(deviceId.c_str(), libraryLogCallback, settingId, value);
}

UsbCfgApiStatusTypeVeneer ConfigurationWrapper::saveToolInfo(const std::string& deviceId,
                                                             const std::array<std::uint32_t, 4>& version) {
    // A version of {5, 2, 0, 17} is passed as the separate numbers 5, 2, 0 and 17, in that order.
    // The last argument is 1 on every call.
    return ConfigurationVeneer::SaveToolInfo(deviceId.c_str(), libraryLogCallback, version[0], version[1], version[2],
                                             version[3], 1);
}

}  // namespace earlink
