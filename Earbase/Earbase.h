// The headset data source: `Earbase` implements the device requests of `Gearbase`
// over the headset layer and sends the `GearbaseDelegate` events.
//
// It keeps one device context (`HsDeviceContext`) per connected base: the base's
// configuration, call-control, trace and update-status channels and a ping timer.
// The HID monitor reports bases as they come and go; a base is announced to the
// delegate (`deviceDidInsert`) only when its provider numbers pass the provider
// filter against the numbers `initialize` stored. A base that does not answer
// at its insertion is read again while it is plugged in (when it sends anything,
// and after growing pauses), and set up and announced once it answers.
//
// Threads:
//  - Requests run on the caller's thread and call their completion there before
//    they return, except `devices` and `devicesLite`, whose work and completion run
//    on the serial queue "Earbase.DeviceAccessQueue" (a busy answer during a
//    firmware update comes at once, on the caller's thread). A request blocks for
//    each configuration command it sends (at most the channel's reply wait).
//    Requests must not be issued from the monitor's queues.
//  - The monitor reports insertions, removals and the enumeration on its
//    discovery callback queue, which hands each base's work to the base's own
//    serial queue "Earbase.BaseLane.<serial>": bases are set up side by side, and
//    one base's insertions and removal stay in order (bases already present when
//    the data source is made are set up side by side too, and `create` returns
//    once they all are). The three observer events arrive on the registry's
//    callback queue; the write-status event on the device's write queue. Each
//    event reaches the delegate synchronously, on that thread. The reads of a
//    base that did not answer run on the serial queue "Earbase.ReadAgainQueue"
//    (each waits at most the channel's reply wait); its insertion again, and so
//    its announcement, on its lane.
//  - The device lists ask and wait for only the bases whose insertion has ended
//    and none is queued or runs: a base being set up is listed once it has been.
//  - Ping timers fire on the serial queue "Earbase.DevicePingQueue", which hands
//    each ping to the global pool and never waits for a base. A base that
//    answers no command gets the configuration channel's probe with its pings.
#pragma once

#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Channels/HsCallControl.h"
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/HsFirmwareUpdate.h"
#include "Earbase/FirmwareUpdateMachine.h"
#include "Earlink/Channels/HsTargetTrace.h"
#include "Earlink/Channels/HsUpdateStatus.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Earlink/Support/RepeatingTimer.h"
#include "Earlink/Support/Synchronized.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/GearbaseError.h"
#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace earbase {

using gearbase::DeviceID;
using DeviceIDPtr = std::shared_ptr<DeviceID>;
using platform::archive::ErrorObject;

// One connected base: its serial number, its four protocol channels and its ping
// timer. Used by `Earbase` only.
class HsDeviceContext {
public:
    HsDeviceContext(const std::shared_ptr<earlink::HeadsetHIDDevice>& device,
                    const earlink::HsConfiguration::Options& configurationOptions);
    ~HsDeviceContext();
    HsDeviceContext(const HsDeviceContext&) = delete;
    HsDeviceContext& operator=(const HsDeviceContext&) = delete;

    const std::string serialNumber;
    const std::shared_ptr<earlink::HsConfiguration> config;
    const std::shared_ptr<earlink::HsCallControl> callControl;
    const std::shared_ptr<earlink::HsTargetTrace> targetTrace;
    const std::shared_ptr<earlink::HsUpdateStatus> updateStatus;

    // The ping timer, absent until the first ping succeeded. Any thread.
    bool hasPingTimer() const;
    void setPingTimer(std::unique_ptr<earlink::RepeatingTimer> timer);
    // Suspends and releases the timer, when there is one.
    void releasePingTimer();
    // Suspend or resume a running timer (the firmware update pauses the pings).
    void suspendPingTimer();
    void resumePingTimer();

    // Set while a ping of this context is on its way (ping queue and pool).
    std::atomic<bool> pingOnItsWay{false};

private:
    mutable std::mutex pingTimerMutex_;
    std::unique_ptr<earlink::RepeatingTimer> pingTimer_;  // under pingTimerMutex_
};

// The device contexts by the key of their `DeviceID`. Reads are copies made under
// the lock; a read after a write sees it. Used by `Earbase` only.
class SynchronizedDeviceContexts {
public:
    using Map = std::map<std::string, std::shared_ptr<HsDeviceContext>>;

    std::shared_ptr<HsDeviceContext> context(const std::string& key) const;
    Map all() const;
    // Puts `context` under `key`, replacing the context there.
    void set(const std::string& key, std::shared_ptr<HsDeviceContext> context);
    void remove(const std::string& key);
    // Runs `change` on the map alone.
    void write(const std::function<void(Map&)>& change);

private:
    earlink::Synchronized<Map> synchronizedDeviceContexts{Map{}, "SynchronizedDeviceContexts.ConcurrentQueue"};
};

// One row of the table of one-command requests (EarbaseCommands.cpp).
struct CommandRequest;

class Earbase final : public gearbase::Gearbase,
                      public earlink::HsConfigurationObserver,
                      public earlink::HsCallControlObserver,
                      public earlink::HsUpdateStatusObserver,
                      public earlink::HsFirmwareUpdateObserver,
                      public std::enable_shared_from_this<Earbase> {
public:
    struct Options {
        // Pings keep every base's call control alive.
        double pingInterval = 5.0;  // seconds
        double pingLeeway = 0.5;    // seconds
        // Options of every configuration channel (reply wait, EHS catalogue).
        earlink::HsConfiguration::Options configuration;
        // How long the device lists wait for the bases' information.
        platform::dispatch::Duration scanTimeout = earlink::HsConfiguration::defaultReplyTimeout();
        // A base that does not answer at its insertion is read again while it is
        // plugged in: whenever it sends a mail, and after a pause that starts at the
        // first and doubles after each read up to the longest (both more than zero).
        // While it answers no command, each read is a probe that waits for nothing:
        // the longest pause bounds how long after its first answer it is announced.
        platform::dispatch::Duration readAgainFirstPause = std::chrono::seconds(1);
        platform::dispatch::Duration readAgainLongestPause = std::chrono::seconds(3);
        // The firmware signature check (the process's `SecurityWrapper` unless given).
        std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> verifySignature;
        // Where firmware updates keep their private copies (when empty, this
        // process's folder under the system's temporary directory, FirmwareCopies.h).
        std::filesystem::path temporaryDirectory;
        // Writes a private copy as a new file (throws std::filesystem::filesystem_error);
        // when empty, written here. The tests fail it as a full disk does.
        std::function<void(const std::string&, std::span<const std::uint8_t>)> writeFirmwareCopy;
        // How long the base under update may take, from announcing the restart
        // that ends its update, to come back; longer ends the update as failed.
        platform::dispatch::Duration firmwareRestartTimeout = std::chrono::seconds(60);
        // How long the base under update may write (either part of a combined
        // image) without reporting progress; longer ends the update as failed: the
        // base stopped answering.
        platform::dispatch::Duration firmwareStallTimeout = std::chrono::seconds(60);
        // How long the base under update, back on the bus after the restart that
        // ends its update, may say nothing more of it; then the data source ends it
        // by the firmware the base runs: installed when it is the file's build,
        // failed when it is another one.
        platform::dispatch::Duration firmwareQuietGrace = std::chrono::seconds(10);
    };

    // The setting id of requests that concern no setting, and its value.
    static constexpr UsbCfgApiSettingsTypeVeneer kNoSetting = USB_CFG_API_SETTINGS_API_NO_SETTINGS;
    static constexpr int kNoSettingValue = -1;

    // Makes the data source and registers its three handlers with `monitor` (the
    // process's registry unless given). When the monitor's first enumeration has
    // already completed, the bases it found are inserted before this returns, on
    // the calling thread.
    static std::shared_ptr<Earbase> create(Options options,
                                           std::shared_ptr<earlink::HeadsetHIDDeviceMonitor> monitor = nullptr);
    static std::shared_ptr<Earbase> create();
    ~Earbase() override;
    Earbase(const Earbase&) = delete;
    Earbase& operator=(const Earbase&) = delete;

    // Stops every ping (the ping queue stays suspended) and forgets every context;
    // returns once the pings already on their way have ended (each at most its
    // reply wait). Not on the ping queue.
    void deinitialize();

    // The client that started the open firmware update has gone: the update goes
    // on to its end, which its deadlines bound, and is closed there. Any thread.
    void firmwareUpdateClientGone();

    // ---- monitor callbacks ----
    void hidDeviceInsertedCallback(const std::string& serial);
    void hidDeviceRemovedCallback(const std::string& serial);
    void hidDeviceEnumerationCompletedCallback(const std::vector<earlink::HidDeviceCallbackArgs>& devices);
    void hidWriteStatusChangedCallback(const std::shared_ptr<earlink::HeadsetHIDDevice>& device, std::int32_t status);

    // ---- channel observers ----
    void configurationCallback(earlink::HsConfiguration& configuration, UsbCfgApiStatusTypeVeneer status) override;
    void callControlCallback(earlink::HsCallControl& channel, UsbCcApiCallBackTypeVeneer callbackType,
                             std::int64_t headsetEvent, std::uint64_t callId) override;
    void updateStatusCallback(earlink::HsUpdateStatus& channel, std::int64_t command) override;
    void fwuNotifyCallback(bool) override {}
    void fwuStatusCallback(std::uint16_t, earlink::FwuDeviceStatusType) override {}
    void fwuProgressCallback(std::uint16_t, earlink::FwuDeviceProgressType, std::uint8_t) override {}

    // ---- Gearbase ----
    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) override;
    // Stores the version and provider numbers, replacing earlier ones.
    void initialize(std::string version, std::int64_t mmiProvider, std::int64_t sysProvider) override;
    void informHsPelmoraStarted(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void devices(DevicesCompletion completion) override;
    void devicesLite(DevicesLiteCompletion completion) override;
    void device(DeviceIDPtr deviceId, DeviceCompletion completion) override;
    void registrations(DeviceIDPtr deviceId, RegistrationsCompletion completion) override;
    void getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion completion) override;

    void settings(DeviceIDPtr deviceId, SettingsCompletion completion) override;
    void updateSettings(DeviceIDPtr deviceId, std::shared_ptr<gearbase::DeviceSettings> settings,
                        SettingsCompletion completion) override;
    void phoneNames(TextsCompletion completion) override;
    void voicePromptLanguages(DeviceIDPtr deviceId, IntegersCompletion completion) override;
    void clearRegistrations(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void factoryReset(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void restart(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void ringOn(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void ringOff(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hookOn(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hookOff(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void muteOn(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void muteOff(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hold(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void unhold(DeviceIDPtr deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void musicOn(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void musicPaused(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void musicOff(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void verifyFirmwareAtURL(gearbase::FileURL firmware, gearbase::FileURL signature,
                             ErrorCompletion completion) override;
    void verifyFirmwareAtBookmark(gearbase::Bytes firmware, gearbase::Bytes signature,
                                  ErrorCompletion completion) override;
    void startFirmwareUpdateWithURL(DeviceIDPtr deviceId, gearbase::FileURL firmware,
                                    ErrorCompletion completion) override;
    void startFirmwareUpdateWithBookmark(DeviceIDPtr deviceId, gearbase::Bytes firmware,
                                         ErrorCompletion completion) override;
    void firmwareUpdateState(DeviceIDPtr deviceId, FirmwareUpdateStateCompletion completion) override;
    void stopFirmwareUpdate(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void completeFirmwareUpdate(DeviceIDPtr deviceId, ErrorCompletion completion) override;
    void firmwareInfo(std::string path, FirmwareInfoCompletion completion) override;

    // The device service composes these four from the other requests and never
    // sends them here: they do nothing and never call their completion.
    void settingsAndVoicePromptLanguagesAndPhoneNames(DeviceIDPtr, SettingsAndListsCompletion) override {}
    void updateDevice(DeviceIDPtr, std::uint64_t, std::shared_ptr<gearbase::DeviceCall>,
                      DeviceCallCompletion) override {}
    void resetDeviceToDefautlState(DeviceIDPtr, std::shared_ptr<gearbase::DeviceCall>, DeviceCallCompletion) override {}
    void endCallAndAccept(DeviceIDPtr, std::uint64_t, ErrorCompletion) override {}

    // ---- request pattern (for the requests of this class) ----
    struct ClientInfo {
        std::optional<std::string> version;
        std::optional<std::int64_t> mmiProvider;
        std::optional<std::int64_t> sysProvider;
    };
    // A consistent copy of what `initialize` stored.
    ClientInfo clientInfo() const;
    // True when the base may be shown to this client: all four numbers present and
    // the base bound to no provider (255, 255), or bound to the client's pair, or
    // the client manages every provider (81, 81).
    static bool passesProviderFilter(const ClientInfo& client, const earlink::DeviceInfo& info);

    // The mapped error of a configuration status; none for 0.
    std::optional<ErrorObject> configurationError(UsbCfgApiStatusTypeVeneer status, const std::string& developerMessage,
                                                  UsbCfgApiSettingsTypeVeneer settingId, int settingValue) const;
    // `commandUnsuccessfull` for status 8, none for any other.
    std::optional<ErrorObject> callControlError(UsbCcApiStatusTypeVeneer status,
                                                const std::string& developerMessage) const;

private:
    enum class LineLevel { trace, debug };
    struct RequestLines {
        LineLevel level;
        std::string entry;  // the whole "Entering function: ..." line
        std::string exit;   // the whole "Leaving function: ..." line
    };

    Earbase(Options options, std::shared_ptr<earlink::HeadsetHIDDeviceMonitor> monitor);
    void registerMonitorHandlers();

    void logLine(LineLevel level, const std::string& line) const;
    // The key of a request's identifier; an absent identifier reads as the empty one.
    static std::string keyOf(const DeviceIDPtr& deviceId);

    // Throws `deviceBusy` when a firmware update is enabled and `id` is the base
    // under update; with no `id` (requests for no device), whenever an update is
    // enabled.
    void checkFirmwareUpdateInProgress(const DeviceID* id) const;
    // The context of `id`, or throws `deviceNotFound`.
    std::shared_ptr<HsDeviceContext> deviceContext(const DeviceID& id) const;
    // `deviceBusy`; while an update is open its parameters name its base:
    // [its key, its model name, its serial number].
    ErrorObject deviceBusyError() const;
    // Whether the base `serial` is under a firmware update.
    bool isUnderFirmwareUpdate(const std::string& serial) const;

    // Logs `line` at error level and throws the mapped error, or the bare
    // `fallback` when the mapping gives none.
    [[noreturn]] void failConfiguration(UsbCfgApiStatusTypeVeneer status, const std::string& line,
                                        UsbCfgApiSettingsTypeVeneer settingId = kNoSetting,
                                        int settingValue = kNoSettingValue,
                                        gearbase::GearbaseError fallback = gearbase::GearbaseError::unknown) const;
    [[noreturn]] void failCallControl(UsbCcApiStatusTypeVeneer status, const std::string& line) const;

    // The steps every device request shares: entry line, update guard, context
    // lookup, `body` on the context, the completion (through `succeed` with the
    // body's result or `fail` with the error it threw as ErrorException), exit line.
    // A command request, for example:
    //
    //   const auto key = keyOf(deviceId);
    //   errorRequest({LineLevel::debug,
    //                 fmt::format("Entering function: ringOn(), device ID = {}, callId = {}", key, callId),
    //                 "Leaving function: ringOn()"},
    //                deviceId, completion, [&](HsDeviceContext& context) {
    //                    const auto status = context.callControl->ringOn(callId);
    //                    if (status != USB_CC_API_STATUS_SUCCESS)
    //                        failCallControl(status, fmt::format("ERROR: HsCallControl.ringOn() for device w/ ID {} "
    //                                                            "failed with {}.", key, earlink::description(status)));
    //                });
    template <class Body, class Succeed, class Fail>
    void deviceRequest(const RequestLines& lines, const DeviceIDPtr& deviceId, Body&& body, Succeed&& succeed,
                       Fail&& fail) {
        logLine(lines.level, lines.entry);
        const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
        bool succeeded = false;
        std::optional<ErrorObject> error;
        if constexpr (std::is_void_v<decltype(body(std::declval<HsDeviceContext&>()))>) {
            try {
                checkFirmwareUpdateInProgress(id.get());
                body(*deviceContext(*id));
                succeeded = true;
            } catch (const platform::archive::ErrorException& e) {
                error = e.error();
            }
            if (succeeded) succeed();
            else fail(*error);
        } else {
            std::optional<decltype(body(std::declval<HsDeviceContext&>()))> result;
            try {
                checkFirmwareUpdateInProgress(id.get());
                result.emplace(body(*deviceContext(*id)));
            } catch (const platform::archive::ErrorException& e) {
                error = e.error();
            }
            if (result) succeed(std::move(*result));
            else fail(*error);
        }
        logLine(lines.level, lines.exit);
    }
    // The same for requests that answer an error alone.
    void errorRequest(const RequestLines& lines, const DeviceIDPtr& deviceId, const ErrorCompletion& completion,
                      const std::function<void(HsDeviceContext&)>& body);

    // ---- firmware (EarbaseFirmware.cpp) ----
    // What the state request answers for an update: a state or an error.
    struct FirmwareUpdateAnswer {
        std::shared_ptr<gearbase::FirmwareUpdateState> state;
        std::optional<ErrorObject> error;
        // Installed (up to date) or failed: the update has come to its end.
        bool ended() const;
    };
    // The firmware a base runs, as it told at its insertion.
    struct BaseFirmware {
        std::string version;
        std::string buildDate;
        bool operator==(const BaseFirmware&) const = default;
    };
    // The update that is open: from its start until it is closed at its end
    // (installed, failed, stopped). Only one at a time: the engine drives one base.
    struct OpenFirmwareUpdate {
        std::string key;  // of the base's DeviceID
        std::string serial;
        std::string model;
        bool combined = false;  // an OTA container handed over whole: reported in two halves
        FirmwareUpdateMachine machine;
        // The build the file installs on the base (its build time; none when the
        // file could not be read), and the firmware the base told after its
        // return (none until it answers).
        std::optional<std::string> fileBuild;
        std::optional<BaseFirmware> firmwareBack;
        std::uint64_t deadlineTimer = 0;  // the number of the timer of the current deadline
    };
    // How a close lets the engine go.
    enum class EngineRelease {
        deselect,  // the base is let go (an update that ended badly)
        destroy,   // stopped and destroyed, the base stays selected (complete)
        stopped,   // stopped and emptied by the caller already (stop)
    };
    void verifyFirmwareFiles(const std::string& firmware, const std::string& signature,
                             const ErrorCompletion& completion);
    void startFirmwareUpdateAtPath(const DeviceIDPtr& deviceId, const std::string& path,
                                   const ErrorCompletion& completion);
    // The steps of a start after its first one; throws the reply's error.
    void runFirmwareUpdateStart(const DeviceIDPtr& deviceId, const std::string& path,
                                std::vector<std::filesystem::path>& madeFolders);
    // Ends a failed start idle: engine stopped, no update open, every suspended
    // ping resumed, the folders the start made removed.
    void endFailedFirmwareUpdateStart(const std::vector<std::filesystem::path>& madeFolders);
    // Moves the open update `run` (none: whichever is open) by `event` (caller
    // holds firmwareFlowMutex_): arms the timer of the new state's deadline, and
    // at an end closes the update with `failure` (a failure's answer, when the
    // end is a failure) and logs `why`. Returns the move (none: no such update).
    std::optional<FirmwareUpdateMachine::Move> moveFirmwareUpdate(std::optional<std::uint64_t> run,
                                                                  FirmwareUpdateMachine::Event event,
                                                                  std::optional<FirmwareUpdateAnswer> failure = {},
                                                                  std::string_view why = {});
    // The same from any thread but the firmware controller's queue: handed to `firmwareQueue_`.
    void moveFirmwareUpdateLater(std::uint64_t run, FirmwareUpdateMachine::Event event,
                                 std::optional<FirmwareUpdateAnswer> failure = {}, std::string why = {});
    // On `firmwareQueue_`: the deadline of the timer `timer` of the update `run` passed.
    void firmwareDeadlinePassed(std::uint64_t run, std::uint64_t timer);
    // What the engine's reports say of the open update `run` now (caller holds
    // firmwareFlowMutex_): a restart, the end (judged against the file), or, for a
    // report (`progressReport`) that is news once the firmware is written
    // (`newsAfterRestart`), progress.
    void followFirmwareReports(std::uint64_t run, bool progressReport, bool newsAfterRestart = false);
    // The end of a base back from its restart, judged by the firmware it told
    // against the file's build (`failure` gets a failure's answer); none when it
    // never told it.
    std::optional<FirmwareUpdateMachine::Event> judgeReturnedFirmware(const OpenFirmwareUpdate& open,
                                                                      std::optional<FirmwareUpdateAnswer>& failure,
                                                                      std::string& why) const;
    // Reads the firmware of the base of the update `run` back after its restart,
    // off the firmware queue, until it answers or the update leaves `back`.
    void readReturnedFirmware(std::uint64_t run);
    // Closes the open update (caller holds firmwareFlowMutex_): the guard is
    // released first, the base keeps `end` for the state request, the engine lets
    // go as `release` says, the update's folders go (`folderFailed` when one
    // stays) and suspended pings resume.
    void closeFirmwareUpdate(const FirmwareUpdateAnswer& end, EngineRelease release, bool& folderFailed);
    // Brings the machine up to the engine's reports and gives its state (none: no
    // update open; caller holds firmwareFlowMutex_).
    std::optional<FirmwareUpdateMachine::State> syncFirmwareUpdate();
    // The state table: the answer to the engine's reports `status` of an update.
    static FirmwareUpdateAnswer answerOf(const earlink::FwuStatusInfo& status, bool combined);
    // The answer of an open update: from its start's success on it carries a
    // state (pending before the engine's first report).
    static FirmwareUpdateAnswer withAState(FirmwareUpdateAnswer answer, bool combined);
    // Whether the open update is the one of the base `id` names; a request that
    // names no base means the open update, whichever base it is of (under
    // firmwareMutex_).
    bool isOpenFirmwareUpdateOf(const DeviceID& id) const;
    // The answer of the open update from the engine's last reports.
    FirmwareUpdateAnswer openFirmwareUpdateAnswer(bool combined) const;
    // Keeps the last answer of an update of the base `key` (under firmwareMutex_).
    void keepFirmwareUpdateAnswer(const std::string& key, FirmwareUpdateAnswer answer);
    // The removal of the base under update, unless it is the restart that ends
    // the update (removal path: sends nothing to any base).
    void firmwareBaseRemoved(const std::string& serial);
    // A base is back on the bus (insertion path, before the host sends it
    // anything): the base under update has returned.
    void firmwareBaseReturned(const std::string& serial);
    // A base was inserted and told the firmware it runs (none: it did not tell).
    // The base under update, back after the restart that ends its update, gets
    // the quiet grace to report the update's end (insertion path).
    void firmwareBaseInserted(const std::string& serial, std::optional<BaseFirmware> firmware);
    // The engine's report of the open update brings the machine on (the
    // firmware controller's queue: hands everything on to `firmwareQueue_`).
    void firmwareReported(std::uint16_t deviceNr, std::optional<earlink::FwuDeviceStatusType> status);
    class FirmwareUpdateWatch;
    // Registers the watch of the update's status with the firmware controller.
    void watchFirmwareUpdates();
    void resumeSuspendedPings(const HsDeviceContext* except);
    void removeFirmwareUpdateFolders(std::vector<std::filesystem::path>& folders, bool& failed);
    std::filesystem::path temporaryDirectory() const;
    // The place for a temporary file standing for `path`: temporary directory /
    // new UUID / last component of `path`; the folder is made private (0700).
    // None when it cannot be made; `why` then gets the system's reason.
    std::optional<std::string> makeTemporaryFilePath(const std::string& path, std::error_code* why = nullptr) const;
    // Writes the private copy `bytes` of a firmware file to the new file `path`.
    void writeFirmwareCopy(const std::string& path, std::span<const std::uint8_t> bytes) const;
    // The inner firmware file of the OTA container at `path`, in a temporary file.
    std::optional<std::string> makeFileWithoutOTAHeader(const std::string& path) const;
    // The identity step of `firmwareInfo`, with its lines; `completion` runs
    // before the last line.
    void firmwareInfoStep(const std::string& path, const FirmwareInfoCompletion& completion) const;

    // ---- queries ----
    std::shared_ptr<gearbase::Device> makeDevice(const earlink::DeviceInfo& info);
    static std::shared_ptr<gearbase::DeviceLite> makeDeviceLite(const earlink::DeviceInfo& info);
    static std::shared_ptr<gearbase::Registration> makeRegistration(const earlink::RegistrationInfo& info);
    static std::shared_ptr<gearbase::USBDeviceStatus> usbStatus(std::int32_t hidWriteCode);
    // The IPUI of the base's first registration when that is connected and has one.
    DeviceIDPtr registrationId(const DeviceID& id);
    template <class Record, class Make>
    void deviceList(const char* name,
                    std::function<void(std::vector<std::shared_ptr<Record>>, gearbase::OptionalError)> completion,
                    Make make);

    // ---- settings (read, write, the two lists) ----
    // The three device reads every settings request starts with; each finds the
    // context itself and throws the mapped error of a failed read.
    void loadConfiguration(const DeviceID& id);
    void loadEhsInfo(const DeviceID& id);
    void loadLanguageIds(const DeviceID& id);
    std::shared_ptr<gearbase::GeneralSettings> makeGeneralSettings(earlink::HsConfiguration& config) const;
    std::shared_ptr<gearbase::AudioPromptSettings> makeAudioPromptSettings(earlink::HsConfiguration& config) const;
    std::shared_ptr<gearbase::LEDSettings> makeLedSettings(earlink::HsConfiguration& config) const;
    void applyGeneralSettings(const gearbase::GeneralSettings& general, earlink::HsConfiguration& config) const;
    void applyAudioPromptSettings(const gearbase::AudioPromptSettings& audioPrompt,
                                  earlink::HsConfiguration& config) const;
    // Stores one raw value in the image; throws the setting's error when refused.
    void applySetting(UsbCfgApiSettingsTypeVeneer settingId, std::int64_t value,
                      earlink::HsConfiguration& config) const;
    void storeConfiguration(const DeviceID& id);
    void applyEhsConfiguration(const DeviceID& id, gearbase::DeviceSettings& settings);

    // ---- one-command requests ----
    void runCommand(const CommandRequest& command, const DeviceIDPtr& deviceId, std::uint64_t callId,
                    const ErrorCompletion& completion);

    // ---- insertion ----
    // The set-up steps; false when they were cut short.
    void setUpContext(const std::string& serial);
    enum class Announcement {
        announced,
        filteredOut,  // its information was read; it is not for this client
        unanswered,   // its information could not be read
        noContext,    // the monitor no longer has the base
    };
    Announcement announce(const std::string& serial);
    // After the insertion of `serial` (insertion mutex held): a base that did not
    // answer is read again from now on, any other is not (any more).
    void settleInsertion(const std::string& serial, Announcement outcome);
    // On `readAgainQueue_`: reads a base that did not answer at its insertion
    // (`run` the insertion's number), unless it has been removed or announced
    // since; once it answers, its insertion runs again on the base's lane, beside
    // its insertions and removal. A base that answers no command since its
    // insertion timed out is probed instead, at most once per first pause (or
    // reply wait, when shorter).
    // `scheduled` reads plan the next one after a longer pause; reads for its
    // mails do not.
    void readAgain(const std::string& serial, std::uint64_t run, bool scheduled);
    void scheduleReadAgain(const std::string& serial, std::uint64_t run, platform::dispatch::Duration pause);
    // On the base's lane: the insertion again, for a base that has answered since
    // the insertion `run`.
    void insertAgain(const std::string& serial, std::uint64_t run);
    struct UnansweredBase;
    // The entry of `serial` while it is that of the insertion `run`, or null
    // (under readAgainMutex_).
    UnansweredBase* unansweredBase(const std::string& serial, std::uint64_t run);
    // Ends the reads of `serial` (under readAgainMutex_).
    void stopReadingAgain(const std::string& serial);
    void startPingTimer(const std::shared_ptr<HsDeviceContext>& context);
    void devicePingTimerHandler(const std::weak_ptr<HsDeviceContext>& context);

    template <class Call>
    void notifyDelegate(Call&& call) const {
        if (auto d = delegate()) call(*d);
    }

    const Options options_;
    SynchronizedDeviceContexts connectedDevices_;
    const std::shared_ptr<earlink::HeadsetHIDDeviceMonitor> headsetHidMonitor_;
    const std::shared_ptr<platform::dispatch::Queue> deviceAccessQueue_;
    const std::shared_ptr<platform::dispatch::Queue> devicePingQueue_;
    // The pings handed to the global pool and not yet done; the data source ends
    // after them.
    const std::shared_ptr<platform::dispatch::Group> pingsInFlight_ = std::make_shared<platform::dispatch::Group>();
    std::shared_ptr<gearbase::FirmwareInfo> firmwareFileInfo_;  // of the firmware requests (service thread)
    // The firmware requests' own state, under firmwareMutex_: the SHA-256 digests
    // of the firmware bytes that passed verification (for the process's life), the
    // folders the running update's start made, and the bases whose pings a start
    // suspended.
    mutable std::mutex firmwareMutex_;
    std::set<std::string> verifiedFirmwareDigests_;
    std::vector<std::filesystem::path> firmwareUpdateFolders_;
    std::vector<std::weak_ptr<HsDeviceContext>> suspendedPings_;
    // The number of the update started last, counted on at its close too (an end
    // names the update it ends); the open update; the last answers of the bases
    // whose updates were closed, oldest first (at most kKeptFirmwareUpdateAnswers),
    // and the base of the update opened last (the state request that names no base).
    static constexpr std::size_t kKeptFirmwareUpdateAnswers = 32;
    std::uint64_t firmwareUpdateRun_ = 0;
    std::optional<OpenFirmwareUpdate> openFirmwareUpdate_;
    std::vector<std::pair<std::string, FirmwareUpdateAnswer>> keptFirmwareUpdateAnswers_;
    std::string lastFirmwareUpdateKey_;
    // Start, stop, complete and the end of an update, one at a time.
    std::mutex firmwareFlowMutex_;
    // Where the engine's failures and the restart time-out end an update.
    const std::shared_ptr<platform::dispatch::Queue> firmwareQueue_ =
        platform::dispatch::Queue::serial("Earbase.FirmwareUpdateQueue");
    std::shared_ptr<FirmwareUpdateWatch> firmwareWatch_;
    const earlink::LoggerWrapper logger_{"Earbase"};

    mutable std::mutex delegateMutex_;
    std::weak_ptr<gearbase::GearbaseDelegate> delegate_;  // under delegateMutex_

    mutable std::mutex clientInfoMutex_;
    ClientInfo clientInfo_;  // under clientInfoMutex_

    // Each base's insertions, insertions again and removal run on a serial queue
    // of its own, in the order the monitor reported them: a base that keeps its
    // set-up waiting holds up no other base and not the monitor's queue. Two
    // insertions of one base (at start the enumeration's list and an insertion
    // notification can both name it) wait for each other: two set-ups of one base
    // at once would each wait for answers the other's channel took.
    struct BaseLane {
        std::shared_ptr<platform::dispatch::Queue> queue;
        std::mutex insertion;
    };
    // The lane of `serial`, made on first use and kept (one per serial number seen).
    std::shared_ptr<BaseLane> laneOf(const std::string& serial);
    // Queues the insertion of `serial` on its lane, counted as being inserted
    // from now on; `done` (when given) is entered now and left after it.
    void queueInsertion(const std::string& serial, const std::shared_ptr<platform::dispatch::Group>& done);
    // Counts `serial` as being inserted while the returned holder lives.
    std::shared_ptr<void> markInserting(const std::string& serial);
    // True when an insertion of `serial` has ended and none is queued or runs:
    // the device lists wait only for such bases' answers (a base the monitor
    // knows and whose insertion has not been reported yet is being set up too).
    bool isSetUp(const std::string& serial) const;
    // An insertion of `serial` has ended (before its holder from markInserting goes).
    void noteSetUp(const std::string& serial);
    mutable std::mutex lanesMutex_;
    std::map<std::string, std::shared_ptr<BaseLane>> lanes_;  // under lanesMutex_
    std::map<std::string, int> insertingBases_;               // under lanesMutex_
    std::set<std::string> setUpBases_;                        // under lanesMutex_

    // The bases that did not answer at their insertion, by serial number, until
    // they are announced, read for another client, removed or inserted again.
    struct UnansweredBase {
        std::uint64_t run = 0;  // the insertion's number: later reads of an earlier one stop
        platform::dispatch::Duration pause{};
        bool mailReadQueued = false;  // a read for its mails waits on readAgainQueue_
        bool insertionQueued = false;
    };
    std::mutex readAgainMutex_;
    std::map<std::string, UnansweredBase> unansweredBases_;  // under readAgainMutex_
    std::uint64_t insertionRuns_ = 0;                        // under readAgainMutex_
    const std::shared_ptr<platform::dispatch::Queue> readAgainQueue_ =
        platform::dispatch::Queue::serial("Earbase.ReadAgainQueue");
};

}  // namespace earbase
