// The table of known device models and USB interfaces (Gearbase/KnownDevices.def)
// as constant arrays with their look-ups. Header only, so every layer that needs
// device knowledge (the headset layer, the protocol libraries, the emulated base)
// reads the same rows. Plain constants: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace gearbase::devices {

// Model families: wired headsets (Kxx), bases with a wireless headset (Mxx),
// wired bases (Pxx) and dongles (Wxx).
enum class DeviceFamily { Kxx, Mxx, Pxx, Wxx };

struct DeviceModel {
    std::string_view name;
    std::uint8_t deviceType;  // the configuration library's device type
    DeviceFamily family;
    bool keepsClock;  // told the time and date when it arrives
};

struct KnownDevice {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string_view model;
    bool discoverable;  // looked at by discovery and opened to the user by the udev rule
};

namespace detail {
inline constexpr bool yes = true;
inline constexpr bool no = false;
}  // namespace detail

inline constexpr DeviceModel kDeviceModels[] = {
#define KORVEL_DEVICE_MODEL(name, type, family, clock) DeviceModel{#name, type, DeviceFamily::family, detail::clock},
#define KORVEL_DEVICE(vendor, product, model, discoverable)
#include "Gearbase/KnownDevices.def"
#undef KORVEL_DEVICE
#undef KORVEL_DEVICE_MODEL
};

inline constexpr KnownDevice kKnownDevices[] = {
#define KORVEL_DEVICE_MODEL(name, type, family, clock)
#define KORVEL_DEVICE(vendor, product, model, discoverable) KnownDevice{vendor, product, #model, detail::discoverable},
#include "Gearbase/KnownDevices.def"
#undef KORVEL_DEVICE
#undef KORVEL_DEVICE_MODEL
};

// The file name of the udev rule made from the discoverable rows.
inline constexpr std::string_view kAccessRuleName = "70-korvel-headsets.rules";

// The model of that configuration device type, if any.
constexpr const DeviceModel* modelOfDeviceType(std::uint8_t deviceType) {
    for (const auto& model : kDeviceModels)
        if (model.deviceType == deviceType) return &model;
    return nullptr;
}

constexpr const DeviceModel* modelNamed(std::string_view name) {
    for (const auto& model : kDeviceModels)
        if (model.name == name) return &model;
    return nullptr;
}

// The interface with these ids, if known.
constexpr const KnownDevice* knownDevice(std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& device : kKnownDevices)
        if (device.vendorId == vendorId && device.productId == productId) return &device;
    return nullptr;
}

// The first interface (in table order) with this product id under any vendor id.
constexpr const KnownDevice* knownDeviceWithProductId(std::int64_t productId) {
    for (const auto& device : kKnownDevices)
        if (device.productId == productId) return &device;
    return nullptr;
}

namespace detail {
constexpr bool tableIsConsistent() {
    for (std::size_t i = 0; i < std::size(kDeviceModels); ++i)
        if (kDeviceModels[i].deviceType != i) return false;
    for (const auto& device : kKnownDevices) {
        bool named = false;
        for (const auto& model : kDeviceModels) named = named || model.name == device.model;
        if (!named) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::tableIsConsistent(), "device models in device-type order, and every interface of a known model");

}  // namespace gearbase::devices
