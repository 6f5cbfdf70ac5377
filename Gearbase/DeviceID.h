// The key by which every part of the system addresses a device: a
// headset base by its serial number, a registered handset by its 5-byte IPUI.
// Two identifiers are the same device exactly when their keys are equal; the
// serial number travels along but takes no part in identity. The key "0000000000"
// stands for no device.
//
// Identifiers are immutable and shared by reference; they are made only by the
// four factories, by keyed (JSON) decoding and by archive decoding.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gearbase/Coding.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

class DeviceID final : public platform::archive::Object {
public:
    static constexpr std::string_view kEmptyKey = "0000000000";
    static constexpr std::size_t kKeyLength = kEmptyKey.size();           // 10
    static constexpr std::size_t kLongSerialLength = kKeyLength + 2 + 4;  // 16
    static constexpr std::size_t kIpuiLength = kKeyLength / 2;            // 5
    static constexpr bool supportsSecureCoding = true;

    // Key and serial number both "0000000000".
    static std::shared_ptr<DeviceID> empty();
    // Key and serial number both the text; no text or an empty text gives empty().
    static std::shared_ptr<DeviceID> fromKey(const std::optional<std::string>& key);
    // Serial number unchanged, key derived from it (16 characters: the first 10;
    // 5 or more, other than 10: all but the last 4; otherwise the whole text). No
    // text or an empty text: key "0000000000", serial number "".
    static std::shared_ptr<DeviceID> fromSerialNumber(const std::optional<std::string>& serialNumber);
    // Exactly 5 bytes: key and serial number the upper-case hexadecimal digits
    // ("012AFF009B"); any other length: both "0000000000".
    static std::shared_ptr<DeviceID> fromIPUI(const std::vector<uint8_t>& ipui);
    static std::shared_ptr<DeviceID> fromIPUI(const uint8_t* ipui, std::size_t size);

    const std::string& key() const { return key_; }
    const std::string& serialNumber() const { return serialNumber_; }
    // True when the key is not "0000000000".
    bool hasValue() const { return key_ != kEmptyKey; }
    // The key.
    std::string description() const override { return key_; }
    // The hash of the key text (equal keys hash equally within one process).
    std::size_t hash() const override { return std::hash<std::string>{}(key_); }

    // True for a DeviceID with an equal key; false for no object and for objects
    // of other types.
    bool isEqual(const platform::archive::Object* other) const override;
    // The same for a value of any type: a DeviceID (by value, pointer or shared
    // pointer) compares by key; anything else (a text equal to the key included)
    // is not equal.
    bool isEqual(const std::any& other) const;
    bool operator==(const DeviceID& other) const { return key_ == other.key_; }

    // Keyed coding: {"key": ..., "serialNumber": ...}, both always written.
    // Decoding requires both as strings and takes them as they are.
    coding::Json toJSON() const;
    static std::shared_ptr<DeviceID> fromJSON(const coding::Decoder& decoder);

    // Secure archiving: "key" and "serialNumber" as strings. Decoding requires
    // both, then rebuilds the identifier from the serial number alone.
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceID> decode(platform::archive::KeyedUnarchiver& unarchiver);

private:
    DeviceID(std::string key, std::string serialNumber);

    std::string key_;
    std::string serialNumber_;
};

// Hashing and equality by key, for containers of identifiers held by pointer.
struct DeviceIDKeyHash {
    std::size_t operator()(const std::shared_ptr<DeviceID>& id) const { return id ? id->hash() : 0; }
};
struct DeviceIDKeyEqual {
    bool operator()(const std::shared_ptr<DeviceID>& a, const std::shared_ptr<DeviceID>& b) const {
        return a && b ? *a == *b : a == b;
    }
};

}  // namespace gearbase

template <>
struct std::hash<gearbase::DeviceID> {
    std::size_t operator()(const gearbase::DeviceID& id) const { return id.hash(); }
};
