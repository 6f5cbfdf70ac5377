// The two data-source protocols: `Gearbase`, the device requests, and
// `GearbaseDelegate`, the device events that flow back. The same protocol is spoken
// at every link (headset data source, device data source service, its XPC clients,
// the device model controller, the helper agent's front), so both are abstract
// interfaces without behaviour; what each implementer does is specified with it.
//
// Reply contract, binding on every implementer of `Gearbase`:
//  1. Every request but `initialize` is asynchronous: it returns at once and calls
//     its completion exactly once, later or before returning, on a thread of the
//     implementer's choosing (callers must not assume their own thread).
//  2. A reply of an error alone means success when the error is absent.
//  3. A reply with results means success when the error is absent; the results are
//     then present (a list may be empty). On failure a result may be absent, and a
//     list declared never absent is empty.
//  4. Errors from the device layer carry the error payload
//     (gearbase::withPayload); any other error reads as the default payload.
//
// Requests, replies and events carry the record objects themselves, never JSON.
// Optional records are null pointers when absent; file URLs are absolute paths;
// bookmark data and other byte buffers are `Bytes`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/RequestMacros.h"
#include "Gearbase/Settings.h"
#include "Platform/Archive/Archive.h"
#include "Platform/Archive/Error.h"

namespace gearbase {

// An optional platform error object: std::nullopt means success.
using OptionalError = std::optional<platform::archive::ErrorObject>;
using Bytes = std::vector<std::uint8_t>;
// A file URL: the absolute path of the file.
using FileURL = std::string;

class GearbaseDelegate {
public:
    virtual ~GearbaseDelegate() = default;

    // The events of Gearbase/GearbaseEvents.def, one member a row.
#define KORVEL_GEARBASE_EVENT(method, selector, record) virtual void method(std::shared_ptr<record> event) = 0;
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
};

class Gearbase {
public:
    using ErrorCompletion = std::function<void(OptionalError)>;
    using DevicesCompletion = std::function<void(std::vector<std::shared_ptr<Device>>, OptionalError)>;
    using DevicesLiteCompletion = std::function<void(std::vector<std::shared_ptr<DeviceLite>>, OptionalError)>;
    using DeviceCompletion = std::function<void(std::shared_ptr<Device>, OptionalError)>;
    using SettingsCompletion = std::function<void(std::shared_ptr<DeviceSettings>, OptionalError)>;
    using SettingsAndListsCompletion =
        std::function<void(std::shared_ptr<DeviceSettings>, std::optional<std::vector<std::int64_t>>,
                           std::optional<std::vector<std::string>>, OptionalError)>;
    using FirmwareUpdateStateCompletion = std::function<void(std::shared_ptr<FirmwareUpdateState>, OptionalError)>;
    using FirmwareInfoCompletion = std::function<void(std::shared_ptr<FirmwareInfo>, OptionalError)>;
    using TextsCompletion = std::function<void(std::optional<std::vector<std::string>>, OptionalError)>;
    using DeviceIDCompletion = std::function<void(std::shared_ptr<DeviceID>, OptionalError)>;
    using IntegersCompletion = std::function<void(std::optional<std::vector<std::int64_t>>, OptionalError)>;
    using DeviceCallCompletion = std::function<void(std::shared_ptr<DeviceCall>, OptionalError)>;
    using RegistrationsCompletion = std::function<void(std::vector<std::shared_ptr<Registration>>, OptionalError)>;
    // Request arguments, as the rows of Gearbase/GearbaseRequests.def name them.
    using DeviceIDPtr = std::shared_ptr<DeviceID>;
    using DeviceSettingsPtr = std::shared_ptr<DeviceSettings>;
    using DeviceCallPtr = std::shared_ptr<DeviceCall>;
    using CallIdentifier = std::uint64_t;

    virtual ~Gearbase() = default;

    // 1. The receiver of this data source's events, held weakly: when it goes away,
    //    events are dropped until a new delegate is set.
    virtual std::shared_ptr<GearbaseDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<GearbaseDelegate> delegate) = 0;

    // 2 and on: the requests of Gearbase/GearbaseRequests.def, one member a row.
#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags) \
    virtual void method(KORVEL_REQUEST_TYPES parameters) = 0;
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST
};

// The wire names (runtime selectors) in declaration order, for the interprocess
// interfaces built from the protocols. Index i of `kGearbaseWireNames` is member
// i + 1 of the protocol table (member 1 is the property pair).
inline constexpr std::array kGearbaseWireNames{
    std::string_view("delegate"),
    std::string_view("setDelegate:"),
#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags) std::string_view(selector),
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST
};

// The wire name of each request and event by its member's name: `selectors::ringOn`
// is "ringOnFor:with:completion:", `selectors::deviceDidInsert` "deviceDidInsert:".
namespace selectors {
#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags) \
    inline constexpr std::string_view method = selector;
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST
#define KORVEL_GEARBASE_EVENT(method, selector, record) inline constexpr std::string_view method = selector;
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
}  // namespace selectors

// How the device service serves a request: the flags column of
// Gearbase/GearbaseRequests.def (described there). Expand the rows inside
// `using namespace gearbase::requestflags`.
namespace requestflags {
enum RequestFlag : unsigned {
    noFlags = 0,
    startsInline = 1u << 0,
    resultLine = 1u << 1,
    stampsDeviceId = 1u << 2,
    noResultOnError = 1u << 3,
    ownHandler = 1u << 4,
};
}  // namespace requestflags

// The events' wire names in declaration order (Gearbase/GearbaseEvents.def).
inline constexpr std::array kGearbaseDelegateWireNames{
#define KORVEL_GEARBASE_EVENT(method, selector, record) std::string_view(selector),
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
};

// What the interprocess interfaces built from the protocols admit (the runtime
// class names to allow when unarchiving), so that every argument, reply and event
// arrives field for field equal. Texts, integers, byte buffers, URLs (paths) and
// lists of integers or texts are plain archive entries and need no class.
//
// Request arguments: DeviceID; DeviceSettings with everything it may hold
// (GeneralSettings, EHSSettings, AudioPromptSettings, "LEDSEttings", WiredHSLED);
// DeviceCall.
platform::archive::AllowedClasses gearbaseRequestClasses();
// Replies: error objects; Device, DeviceLite, Registration, DeviceSettings (and its
// branches), FirmwareUpdateState, FirmwareInfo, DeviceID, DeviceCall, with what
// they hold (DeviceID, USBDeviceStatus).
platform::archive::AllowedClasses gearbaseReplyClasses();
// Events: the records of Gearbase/GearbaseEvents.def with their DeviceID and
// USBDeviceStatus.
platform::archive::AllowedClasses gearbaseDelegateClasses();

}  // namespace gearbase
