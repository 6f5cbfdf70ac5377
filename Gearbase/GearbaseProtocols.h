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

    // A device reported a configuration message.
    virtual void configMessageDidReceive(std::shared_ptr<DeviceConfigMessage> message) = 0;
    // A headset call-control event, or the answer to a headset command.
    virtual void callControlMessageDidReceive(std::shared_ptr<DeviceCallControlMessage> message) = 0;
    // A message on the device's update-status channel (mute on, mute off).
    virtual void updateStatusMessageDidReceive(std::shared_ptr<DeviceUpdateStatusMessage> message) = 0;
    // The USB HID read or write status of a device changed.
    virtual void deviceStatusDidChange(std::shared_ptr<USBDeviceStatusEvent> event) = 0;
    // A device was connected and admitted.
    virtual void deviceDidInsert(std::shared_ptr<USBDeviceEvent> event) = 0;
    // A device was disconnected.
    virtual void deviceDidRemove(std::shared_ptr<USBDeviceEvent> event) = 0;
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

    virtual ~Gearbase() = default;

    // 1. The receiver of this data source's events, held weakly: when it goes away,
    //    events are dropped until a new delegate is set.
    virtual std::shared_ptr<GearbaseDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<GearbaseDelegate> delegate) = 0;

    // 2. One-way: the client application's version and its two provider numbers,
    //    which decide which devices the headset data source admits.
    virtual void initialize(std::string version, std::int64_t mmiProvider, std::int64_t sysProvider) = 0;
    // 3. The set-up application has started.
    virtual void informHsPelmoraStarted(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    // 4, 5. All admitted devices, as full and as short records.
    virtual void devices(DevicesCompletion completion) = 0;
    virtual void devicesLite(DevicesLiteCompletion completion) = 0;
    // 6. The full record of one device.
    virtual void device(std::shared_ptr<DeviceID> deviceId, DeviceCompletion completion) = 0;
    // 7. The settings tree of one device.
    virtual void settings(std::shared_ptr<DeviceID> deviceId, SettingsCompletion completion) = 0;
    // 8. The settings with the device's voice-prompt language codes and the EHS
    //    phone names.
    virtual void settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> deviceId,
                                                              SettingsAndListsCompletion completion) = 0;
    // 9. Writes the present fields of a settings tree; replies with the settings.
    virtual void updateSettings(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceSettings> settings,
                                SettingsCompletion completion) = 0;
    // 10 to 12.
    virtual void clearRegistrations(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    virtual void factoryReset(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    virtual void restart(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    // 13, 14. Verifies a firmware file's signature, files given as paths or as
    //     security-scoped bookmarks.
    virtual void verifyFirmwareAtURL(FileURL firmware, FileURL signature, ErrorCompletion completion) = 0;
    virtual void verifyFirmwareAtBookmark(Bytes firmware, Bytes signature, ErrorCompletion completion) = 0;
    // 15, 16. Starts a firmware update of the device.
    virtual void startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> deviceId, FileURL firmware,
                                            ErrorCompletion completion) = 0;
    virtual void startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> deviceId, Bytes firmware,
                                                 ErrorCompletion completion) = 0;
    // 17 to 19.
    virtual void firmwareUpdateState(std::shared_ptr<DeviceID> deviceId, FirmwareUpdateStateCompletion completion) = 0;
    virtual void stopFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    virtual void completeFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    // 20. What the firmware file at `path` says about itself.
    virtual void firmwareInfo(std::string path, FirmwareInfoCompletion completion) = 0;
    // 21. The names of the desk phones known to the EHS settings.
    virtual void phoneNames(TextsCompletion completion) = 0;
    // 22. A connected device by its HID friendly name.
    virtual void getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion completion) = 0;
    // 23. The voice-prompt languages the device offers, as Windows locale codes.
    virtual void voicePromptLanguages(std::shared_ptr<DeviceID> deviceId, IntegersCompletion completion) = 0;
    // 24 to 31. Call control.
    virtual void ringOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                        ErrorCompletion completion) = 0;
    virtual void ringOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                         ErrorCompletion completion) = 0;
    virtual void hookOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                        ErrorCompletion completion) = 0;
    virtual void hookOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                         ErrorCompletion completion) = 0;
    virtual void muteOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                        ErrorCompletion completion) = 0;
    virtual void muteOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                         ErrorCompletion completion) = 0;
    virtual void hold(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                      ErrorCompletion completion) = 0;
    virtual void unhold(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                        ErrorCompletion completion) = 0;
    // 32 to 34. Music state of the computer.
    virtual void musicOn(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    virtual void musicPaused(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    virtual void musicOff(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) = 0;
    // 35. Brings the headset into the call situation `call` describes.
    virtual void updateDevice(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                              std::shared_ptr<DeviceCall> call, DeviceCallCompletion completion) = 0;
    // 36. Returns the headset to its idle call state. (The wire name keeps the
    //     original spelling "Defautl".)
    virtual void resetDeviceToDefautlState(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceCall> call,
                                           DeviceCallCompletion completion) = 0;
    // 37. The state that follows ending one call and accepting another.
    virtual void endCallAndAccept(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                                  ErrorCompletion completion) = 0;
    // 38. The handset registrations of the base.
    virtual void registrations(std::shared_ptr<DeviceID> deviceId, RegistrationsCompletion completion) = 0;
};

// The wire names (runtime selectors) in declaration order, for the interprocess
// interfaces built from the protocols. Index i of `kGearbaseWireNames` is member
// i + 1 of the protocol table (member 1 is the property pair).
inline constexpr std::array<std::string_view, 39> kGearbaseWireNames{
    "delegate",
    "setDelegate:",
    "initializeWithVersion:mmiProvider:sysProvider:",
    "informHsPelmoraStartedFor:completion:",
    "devicesWithCompletion:",
    "devicesLiteWithCompletion:",
    "deviceFor:completion:",
    "settingsFor:completion:",
    "settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:",
    "updateSettingsFor:with:completion:",
    "clearRegistrationsFor:completion:",
    "factoryResetFor:completion:",
    "restartFor:completion:",
    "verifyFirmwareAtURL:with:completion:",
    "verifyFirmwareAtBookmark:with:completion:",
    "startFirmwareUpdateFor:withURL:completion:",
    "startFirmwareUpdateFor:withBookmark:completion:",
    "firmwareUpdateStateFor:completion:",
    "stopFirmwareUpdateFor:completion:",
    "completeFirmwareUpdateFor:completion:",
    "firmwareInfoFor:completion:",
    "phoneNamesWithCompletion:",
    "getDeviceIdFromFriendlyNameFrom:completion:",
    "voicePromptLanguagesFor:completion:",
    "ringOnFor:with:completion:",
    "ringOffFor:with:completion:",
    "hookOnFor:with:completion:",
    "hookOffFor:with:completion:",
    "muteOnFor:with:completion:",
    "muteOffFor:with:completion:",
    "holdFor:with:completion:",
    "unholdFor:with:completion:",
    "musicOnFor:completion:",
    "musicPausedFor:completion:",
    "musicOffFor:completion:",
    "updateDeviceFor:callIdentifier:call:completion:",
    "resetDeviceToDefautlStateFor:call:completion:",
    "endCallAndAcceptFor:with:completion:",
    "registrationsFor:completion:",
};

inline constexpr std::array<std::string_view, 6> kGearbaseDelegateWireNames{
    "configMessageDidReceive:",   "callControlMessageDidReceive:", "updateStatusMessageDidReceive:",
    "deviceStatusDidChange:",     "deviceDidInsert:",              "deviceDidRemove:",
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
// Events: the five event records with their DeviceID and USBDeviceStatus.
platform::archive::AllowedClasses gearbaseDelegateClasses();

}  // namespace gearbase
