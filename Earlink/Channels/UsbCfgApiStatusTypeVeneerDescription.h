// Description texts of the configuration library's enumerations (the library's
// own texts), as the headset layer writes them in its logs and the headset data
// source in its logs and errors, and the device-type families the configuration
// channel works with.
//
// Every value has a text: the case name in capitals, and for a value without a
// case a text beginning "ILLEGAL " that shows the value.
#pragma once

#include "UsbProtocols/ConfigurationVeneer.h"

#include <array>
#include <cstdint>
#include <string>

namespace earlink {

inline std::string description(UsbCfgApiStatusTypeVeneer status) { return usbprotocols::description(status); }
inline std::string description(UsbCfgApiMailTypeVeneer mailType) { return usbprotocols::description(mailType); }
inline std::string description(UsbCfgApiCmdTypeVeneer command) { return usbprotocols::description(command); }
inline std::string description(UsbCfgApiSettingsTypeVeneer setting) { return usbprotocols::description(setting); }
inline std::string description(ConfDeviceTypeVeneer deviceType) { return usbprotocols::description(deviceType); }
inline std::string description(ConfSpeakerphoneTypeVeneer speakerphoneType) {
    return usbprotocols::description(speakerphoneType);
}

// Kxx family: wired headsets.
bool isWiredHeadset(ConfDeviceTypeVeneer deviceType);
// Pxx family, W80 and W81.
bool isWiredBaseOrDongle(ConfDeviceTypeVeneer deviceType);
// Mxx family of bases.
bool isMxxBase(ConfDeviceTypeVeneer deviceType);
// Headset types that carry a Mxx configuration of their own.
bool hasOwnMxxConfiguration(ConfDeviceTypeVeneer deviceType);

// The commands a client may name: 0 to 8, 28, 9 to 18, 20 to 27, 29 to 34.
extern const std::array<UsbCfgApiCmdTypeVeneer, 34> allUsbCfgApiCmdTypes;
// The settings 0 to 56, in order.
extern const std::array<UsbCfgApiSettingsTypeVeneer, 57> allUsbCfgApiSettingsTypes;

}  // namespace earlink
