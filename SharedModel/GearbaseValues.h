// Reply values and request arguments of the `Gearbase` interface (see
// GearbaseInterface.h for the slot of each type), shared by the device service
// and the helper's relay, which both answer `Gearbase` requests.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Interface.h"

namespace sharedmodel {

// An optional error as its reply value: nil, or the error object.
inline platform::xpc::Argument errorArgument(const gearbase::OptionalError& error) {
    if (!error) return platform::xpc::Nil{};
    return platform::xpc::ObjectPtr(std::make_shared<platform::archive::ErrorObject>(*error));
}

// A record as its reply value: nil when absent.
template <class T>
platform::xpc::Argument objectArgument(const std::shared_ptr<T>& object) {
    if (!object) return platform::xpc::Nil{};
    return platform::xpc::ObjectPtr(object);
}

// An optional value as its reply value: nil when absent.
template <class T>
platform::xpc::Argument optionalArgument(const std::optional<T>& value) {
    if (!value) return platform::xpc::Nil{};
    return *value;
}

// Request arguments by position; an absent text or bytes argument reads as empty.
inline std::shared_ptr<gearbase::DeviceID> idAt(const platform::xpc::Values& a, std::size_t i) {
    return a.object<gearbase::DeviceID>(i);
}
inline std::string textAt(const platform::xpc::Values& a, std::size_t i) { return a.string(i).value_or(std::string()); }
inline gearbase::Bytes bytesAt(const platform::xpc::Values& a, std::size_t i) {
    return a.bytes(i).value_or(gearbase::Bytes{});
}
inline std::uint64_t callIdAt(const platform::xpc::Values& a, std::size_t i) {
    return static_cast<std::uint64_t>(a.int64(i));
}

}  // namespace sharedmodel
