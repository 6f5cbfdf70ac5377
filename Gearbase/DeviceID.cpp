/*
 * Builds device identifiers and converts them to and from JSON and archives. The factories reduce
 * their input to a key and a serial number, and equality then looks at the key alone. Serial
 * numbers pass through keyFromSerialNumber, both on creation and when an archive is read, whereas
 * JSON decoding takes the stored key. A change to that derivation therefore also changes the keys
 * that existing archives decode to.
 */
#include "Gearbase/DeviceID.h"

#include <cctype>

#include "Gearbase/Hex.h"
#include "Platform/Locale/Locale.h"

namespace gearbase {

PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceID, "DeviceID");

namespace {

// The key rule; lengths in characters.
std::string keyFromSerialNumber(const std::string& serial) {
    const std::size_t n = platform::locale::characterCount(serial);
    // Must be tested before the general rule, which would keep 12 of the 16 characters instead of
    // 10.
    if (n == DeviceID::kLongSerialLength) return platform::locale::characterPrefix(serial, DeviceID::kKeyLength);
    // The lower limit keeps n - 4 at 1 or more, so the unsigned subtraction cannot wrap. 12
    // characters give 8, while 4 or 10 are kept whole.
    if (n >= 5 && n != DeviceID::kKeyLength) return platform::locale::characterPrefix(serial, n - 4);
    return serial;
}

}  // namespace

DeviceID::DeviceID(std::string key, std::string serialNumber)
    : key_(std::move(key)), serialNumber_(std::move(serialNumber)) {}

std::shared_ptr<DeviceID> DeviceID::empty() {
    // Uses new because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<DeviceID>(new DeviceID(std::string(kEmptyKey), std::string(kEmptyKey)));
}

std::shared_ptr<DeviceID> DeviceID::fromKey(const std::optional<std::string>& key) {
    if (!key || key->empty()) return empty();
    return std::shared_ptr<DeviceID>(new DeviceID(*key, *key));
}

std::shared_ptr<DeviceID> DeviceID::fromSerialNumber(const std::optional<std::string>& serialNumber) {
    if (!serialNumber || serialNumber->empty())
        return std::shared_ptr<DeviceID>(new DeviceID(std::string(kEmptyKey), ""));
    return std::shared_ptr<DeviceID>(new DeviceID(keyFromSerialNumber(*serialNumber), *serialNumber));
}

std::shared_ptr<DeviceID> DeviceID::fromIPUI(const uint8_t* ipui, std::size_t size) {
    if (ipui == nullptr || size != kIpuiLength) return empty();
    std::string text = hexDescriptionNoSpaces(ipui, size);
    // Keys compare as exact text, so the digits need one fixed case. The cast matters because
    // toupper is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::shared_ptr<DeviceID>(new DeviceID(text, text));
}

std::shared_ptr<DeviceID> DeviceID::fromIPUI(const std::vector<uint8_t>& ipui) {
    return fromIPUI(ipui.data(), ipui.size());
}

bool DeviceID::isEqual(const platform::archive::Object* other) const {
    if (other == this) return true;
    auto* id = dynamic_cast<const DeviceID*>(other);
    return id != nullptr && *id == *this;
}

bool DeviceID::isEqual(const std::any& other) const {
    if (!other.has_value()) return false;
    // any_cast matches the exact stored type and does no base or const conversion, so each way of
    // holding an identifier needs its own line. Null pointers end in false through the pointer
    // overload.
    if (auto* v = std::any_cast<DeviceID>(&other)) return *v == *this;
    if (auto* p = std::any_cast<std::shared_ptr<DeviceID>>(&other)) return isEqual(p->get());
    if (auto* p = std::any_cast<std::shared_ptr<const DeviceID>>(&other)) return isEqual(p->get());
    if (auto* p = std::any_cast<std::shared_ptr<platform::archive::Object>>(&other)) return isEqual(p->get());
    if (auto* p = std::any_cast<const DeviceID*>(&other)) return isEqual(*p);
    if (auto* p = std::any_cast<DeviceID*>(&other)) return isEqual(*p);
    if (auto* p = std::any_cast<const platform::archive::Object*>(&other)) return isEqual(*p);
    if (auto* p = std::any_cast<platform::archive::Object*>(&other)) return isEqual(*p);
    return false;
}

coding::Json DeviceID::toJSON() const {
    coding::Json json = coding::Json::object();
    json["key"] = key_;
    json["serialNumber"] = serialNumber_;
    return json;
}

std::shared_ptr<DeviceID> DeviceID::fromJSON(const coding::Decoder& decoder) {
    auto container = decoder.container();
    // The coding keys are declared "serialNumber", then "key".
    auto serialNumber = container.decodeString("serialNumber");
    // Read second, so when both fields are missing the error names "serialNumber".
    auto key = container.decodeString("key");
    return std::shared_ptr<DeviceID>(new DeviceID(std::move(key), std::move(serialNumber)));
}

void DeviceID::encode(platform::archive::KeyedArchiver& archiver) const {
    archiver.encodeString("key", key_);
    archiver.encodeString("serialNumber", serialNumber_);
}

std::shared_ptr<DeviceID> DeviceID::decode(platform::archive::KeyedUnarchiver& unarchiver) {
    auto key = unarchiver.decodeString("key");
    auto serialNumber = unarchiver.decodeString("serialNumber");
    // Either string missing makes the whole decode fail with nullptr, even the key, whose value is
    // not used.
    if (!key || !serialNumber) return nullptr;
    // The archived key is not used: the identifier is derived again.
    return fromSerialNumber(*serialNumber);
}

}  // namespace gearbase
