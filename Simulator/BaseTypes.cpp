/*
 * Looks ids and model names up in the table of known devices, to make an emulated base's identity
 * and its device type numbers.
 */
#include "Simulator/BaseTypes.h"

#include "Gearbase/KnownDevices.h"

namespace simulator {

std::optional<BaseIdentity> identityOf(std::uint16_t vendorId, std::uint16_t productId, std::string serialNumber) {
    const auto* device = gearbase::devices::knownDevice(vendorId, productId);
    if (device == nullptr) return std::nullopt;
    // The bus location and the report sizes keep their BaseIdentity defaults.
    BaseIdentity identity;
    identity.vendorId = vendorId;
    identity.productId = productId;
    identity.serialNumber = std::move(serialNumber);
    identity.product = "Headset Base " + std::string(device->model);
    return identity;
}

std::uint8_t deviceTypeOf(std::string_view model) {
    const auto* found = gearbase::devices::modelNamed(model);
    return found ? found->deviceType : 255;
}

}  // namespace simulator
