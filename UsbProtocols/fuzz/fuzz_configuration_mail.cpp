// Feeds arbitrary bytes to the configuration decoder and reads back what it stored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "UsbProtocols/ConfigurationVeneer.h"

// Decodes the input as one mail for the serial "fuzz", then runs the getters and the size
// calculation of a settings mail over whatever that serial now holds. State kept under the serial
// carries over from one input to the next in the same process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsbCfgApiMailTypeVeneer mt{};
    UsbCfgApiCmdTypeVeneer cmd{};
    UsbCfgApiStatusTypeVeneer err{};
    ConfigurationVeneer::HandleIncomingMail("fuzz", nullptr, data, static_cast<uint32_t>(size), mt, cmd, err);
    for (uint8_t item = 0; item < CONF_DEVICE_INFO_MAX; ++item) {
        auto id = static_cast<ConfDeviceInfoTypeVeneer>(item);
        ConfigurationVeneer::GetDeviceInfo("fuzz", nullptr, id);
        uint16_t n = 0;
        std::vector<uint8_t> bytes;
        // The array read takes its size as an argument, so the size is asked for first.
        if (ConfigurationVeneer::GetDeviceInfoArraySize("fuzz", nullptr, id, n) == 0)
            ConfigurationVeneer::GetDeviceInfoArraySetting("fuzz", nullptr, id, bytes, n);
    }
    uint32_t count = 0;
    ConfigurationVeneer::GetRegistrationInfo("fuzz", CONF_REGISTRATION_INFO_COUNT, 0, count);
    uint32_t size32 = 0;
    ConfigurationVeneer::GetMailSize("fuzz", nullptr, PC_USB_CFG_API_COMMAND_IND, USB_CFG_API_CMD_SET_Mxx_CONFIG,
                                     size32);
    return 0;
}
