// Fuzz target: the keyed (JSON) decoders of the device records, event records and
// settings branches, as the web interface and the update server feed them.
//
// Input: one byte that picks the record type, then JSON text. Decoding must either
// succeed or throw coding::DecodingError, never anything else. Whatever decodes
//  - is encoded, and that output must decode again (the system reads what it
//    writes, "no language" included);
//  - reaches a fixed point after one more round (the first round may normalise,
//    e.g. USBDeviceStatus.errorCode or a language given by name);
//  - survives archive round trips, reaching a fixed point after the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/Settings.h"
#include "Platform/Archive/Archive.h"

namespace {

using gearbase::coding::Json;

template <class T>
Json decodeToJSON(const Json& document) {
    auto record = gearbase::coding::decode(document, [](const gearbase::coding::Decoder& d) { return T::fromJSON(d); });
    if (!record) std::abort();
    return record->toJSON();
}

template <class T>
void check(std::string_view text) {
    Json document;
    try {
        document = gearbase::coding::parse(text);
    } catch (const gearbase::coding::DecodingError&) {
        return;
    }
    std::shared_ptr<T> record;
    try {
        record = gearbase::coding::decode(document, [](const gearbase::coding::Decoder& d) { return T::fromJSON(d); });
    } catch (const gearbase::coding::DecodingError&) {
        return;
    }
    if (!record) std::abort();

    Json first = record->toJSON();
    Json second, third;
    try {
        second = decodeToJSON<T>(first);
        third = decodeToJSON<T>(second);
    } catch (const gearbase::coding::DecodingError&) {
        std::abort();  // our own output was refused
    }
    if (second != third) std::abort();

    // The archive form rebuilds a DeviceID's key from its serial number, so a key
    // given freely in JSON may change once; after that the form is stable.
    auto archived = platform::archive::unarchivedObject<T>(platform::archive::archivedData(*record));
    if (!archived) std::abort();
    auto again = platform::archive::unarchivedObject<T>(platform::archive::archivedData(*archived));
    if (!again || again->toJSON() != archived->toJSON()) std::abort();
}

using Check = void (*)(std::string_view);
constexpr Check kChecks[] = {
    &check<gearbase::USBDeviceStatus>,
    &check<gearbase::DeviceLite>,
    &check<gearbase::Registration>,
    &check<gearbase::FirmwareUpdateState>,
    &check<gearbase::DeviceConfigMessage>,
    &check<gearbase::DeviceCallControlMessage>,
    &check<gearbase::DeviceUpdateStatusMessage>,
    &check<gearbase::USBDeviceEvent>,
    &check<gearbase::USBDeviceStatusEvent>,
    &check<gearbase::GeneralSettings>,
    &check<gearbase::EHSSettings>,
    &check<gearbase::AudioPromptSettings>,
    &check<gearbase::LEDSettings>,
    &check<gearbase::WiredHSLED>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto pick = kChecks[data[0] % std::size(kChecks)];
    pick(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
