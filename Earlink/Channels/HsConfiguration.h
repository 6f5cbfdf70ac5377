// The configuration channel of one headset base.
//
// It reads and writes the base's settings, device information, registrations,
// EHS data and voice-prompt languages by exchanging configuration mails: a
// command indication (0x9900) goes out, the base answers with a result (0x9901)
// or a reject (0x9902) for the same command. Results the base sends on its own
// (a headset registered, a setting changed on the base, a battery report) become
// observer notifications.
//
// A waiting command blocks its caller until the reply arrives or the reply wait
// (15 s unless the options say otherwise) runs out. A base that answered no
// command during such a wait counts as not responding, whatever else it sent (a
// base may go on sending button presses and states and answer no command):
// every later waiting command to that base fails at once with TIMEOUT, without
// being sent, until the base answers a command again: the device information
// request sent as a probe, at most once per reply wait, while commands are
// refused or through `probeWhileNotResponding`. The device scan does not wait
// for such a base either, and a base that did not answer during a scan's whole
// wait counts so too.
//
// Replies arrive on the registry's callback queue
// ("HeadsetHIDDeviceMonitor.CallbackQueue"), so a waiting command must never be
// issued from that queue. Commands of one type are serialised per channel;
// commands of different types may overlap.
//
// A reject with TIMEOUT or COMMAND_VERSION_UNKNOWN makes the channel send the
// command again, at most three times per command; a caller that waits keeps
// waiting for the reply to the resent command (its wait starts over with each
// resend) and gets the reject's status once the resends are used up.
//
// The channel must be owned by a std::shared_ptr: while selected, the handlers
// it registered with the registry keep it alive.
//
// The static members implement the device scan: every connected base is asked
// for its device information at once, and all answers are awaited together.
#pragma once

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Channels/ConfigurationWrapper.h"
#include "Earlink/Channels/DeviceInfo.h"
#include "Earlink/Support/EHSSetting.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Locale/Locale.h"
#include "UsbProtocols/ConfigurationVeneer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace earlink {

class HsConfiguration;

class HsConfigurationObserver {
public:
    virtual ~HsConfigurationObserver() = default;
    virtual void configurationCallback(HsConfiguration& configuration, UsbCfgApiStatusTypeVeneer status) = 0;
};

class HsConfiguration : public std::enable_shared_from_this<HsConfiguration> {
public:
    using DevicePtr = std::shared_ptr<HeadsetHIDDevice>;
    using Duration = platform::dispatch::Duration;

    // Command types 0..36; 37 is the end marker of the library.
    static constexpr int kCommandCount = 37;
    // Resends of one command after TIMEOUT or COMMAND_VERSION_UNKNOWN rejects.
    static constexpr int kMaxResends = 3;
    // Status of BATTERY_CHARGE_STATUS_UPDATE notifications (no case of its own).
    static constexpr UsbCfgApiStatusTypeVeneer kBatteryChargeStatusChanged = static_cast<UsbCfgApiStatusTypeVeneer>(5);
    // Largest mail the channel accepts from a base.
    static constexpr std::size_t kMaxMailSize = 65535;

    static Duration defaultReplyTimeout() { return std::chrono::seconds(Constants::timeoutSeconds); }

    struct Options {
        // How long a waiting command waits for the reply to its last send.
        Duration replyTimeout = defaultReplyTimeout();
        // Folder of the EHS desk-phone catalogue.
        std::filesystem::path ehsSettingsFolder = EHSSetting::defaultSettingsFolder();
        // Locale database for the voice-prompt languages; null: the platform's.
        const platform::locale::LocaleDatabase* localeDatabase = nullptr;
    };

    struct PhoneNameAndSliderPos {
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        std::optional<std::string> phoneName;
        std::optional<std::string> sliderPosition;
    };
    struct VoicePromptLanguageMap {
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        std::map<int, std::string> languages;  // language identifier -> English display name
    };
    struct VoicePromptLanguage {
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        std::optional<int> languageId;
    };

    explicit HsConfiguration(DevicePtr device);
    HsConfiguration(DevicePtr device, Options options);
    virtual ~HsConfiguration() = default;
    HsConfiguration(const HsConfiguration&) = delete;
    HsConfiguration& operator=(const HsConfiguration&) = delete;

    // The desk phone whose EHS data are sent again when the base rejects an EHS
    // command as of unknown version.
    std::optional<std::string> setPhoneName() const;
    void setSetPhoneName(std::optional<std::string> phoneName);

    const DevicePtr& hidDevice() const { return selectedDevice_; }

    // Registers the channel's handlers for its device, then asks the base for its
    // device information and returns that command's status.
    virtual UsbCfgApiStatusTypeVeneer selectDevice();
    virtual void deselectDevice();

    // While the base counts as not responding (see above): sends it the probe,
    // at most once per reply wait, without waiting for its answer. Nothing
    // otherwise. For a caller that keeps in touch with the base anyway (its
    // keep-alive), so that a base that answers again is served again without a
    // command refused first. With `period`, at most once per that period instead
    // (a caller that looks for the base's first answer more often).
    void probeWhileNotResponding();
    void probeWhileNotResponding(Duration period);

    // The base has gone (its removal, on the registry's discovery queue). Every
    // command waiting for its reply ends at once with CANNOT_FIND_DEVICE, every
    // later command of the channel fails so without writing, and a device scan
    // no longer waits for this base. Sends nothing; does not wait.
    virtual void deviceRemoved();
    bool isDeviceRemoved() const;

    virtual void addObserver(const std::shared_ptr<HsConfigurationObserver>& observer);
    virtual void removeObserver(const HsConfigurationObserver* observer);
    virtual void removeAllObservers();

    // ---- data operations ---------------------------------------------------------------
    // The library's settings image; no mail.
    virtual int getSetting(UsbCfgApiSettingsTypeVeneer settingId);
    virtual UsbCfgApiStatusTypeVeneer setSetting(UsbCfgApiSettingsTypeVeneer settingId, int value);
    // Reads (writes) the settings image from (to) the base and its wireless headset.
    virtual UsbCfgApiStatusTypeVeneer getConfigFromDevice();
    virtual UsbCfgApiStatusTypeVeneer sendConfigToDevice();
    virtual UsbCfgApiStatusTypeVeneer factoryReset();
    virtual UsbCfgApiStatusTypeVeneer clearRegistrations();
    virtual UsbCfgApiStatusTypeVeneer restartDevice();
    // Sent without waiting for the reply; the send status is returned.
    virtual UsbCfgApiStatusTypeVeneer sendToolStartedInd();
    virtual UsbCfgApiStatusTypeVeneer sendSetTimeDate();
    virtual UsbCfgApiStatusTypeVeneer sendSetToolInfo();
    virtual UsbCfgApiStatusTypeVeneer sendSetEhsConfigInd(const std::string& phoneName);
    virtual UsbCfgApiStatusTypeVeneer sendSetEhsAudioConfigInd(const std::string& phoneName);
    // Stores the tool's version ("a.b.c.d") in the library.
    virtual UsbCfgApiStatusTypeVeneer saveToolInfo(const std::string& version);
    virtual UsbCfgApiStatusTypeVeneer getEhsInfo();
    virtual PhoneNameAndSliderPos getPhoneNameAndSliderPos();
    virtual VoicePromptLanguageMap getVoicePromptLanguageMap();
    virtual VoicePromptLanguage getVoicePromptLanguage();
    virtual UsbCfgApiStatusTypeVeneer setVoicePromptLanguage(int voicePromptLanguage);
    virtual UsbCfgApiStatusTypeVeneer getLanguageIdsFromDevice();
    virtual UsbCfgApiStatusTypeVeneer getRegistrationsList(std::vector<RegistrationInfo>& registrationsInfoList);
    // Asks the base for its device information. `deviceInfo` becomes the
    // device's initial record, filled from the answer only on success; a reject
    // returns the reject's status.
    virtual UsbCfgApiStatusTypeVeneer getHeadsetDeviceInfo(std::optional<DeviceInfo>& deviceInfo);

    // 5 build-date bytes yy mm dd hh mi as "20yy-mm-dd hh:mi"; empty for any other length.
    static std::string firmwareBuilddateString(const std::vector<std::uint8_t>& builddate);
    static std::string ipuiPPString(const std::vector<std::uint8_t>& data);

    // ---- device scan -------------------------------------------------------------------
    // Asks every connected base for its device information and waits for all of
    // them at most `timeout`. 0: every awaited answer arrived; 137: time-out
    // (foundDevices still holds a record per base); 128: no device.
    // A base for which `awaits` (asked with its serial number once the scan has
    // its device list) says false (one being set up, say) is neither asked nor
    // waited for: its record stays the initial one. Without `awaits` every base
    // is asked and waited for.
    static UsbCfgApiStatusTypeVeneer findDevices(std::map<std::string, DeviceInfo>& foundDevices,
                                                 Duration timeout = defaultReplyTimeout(),
                                                 const std::function<bool(const std::string&)>& awaits = {});
    // The initial records of every connected base, without asking them.
    static UsbCfgApiStatusTypeVeneer findDevicesLite(std::map<std::string, DeviceInfo>& foundDevices);

    // The record of a device before the base has answered.
    static DeviceInfo initialDeviceInfo(const HeadsetHIDDevice& device);
    // Fills `info` from the library's copy of the device information.
    static void fillDeviceInfo(const HeadsetHIDDevice& device, DeviceInfo& info);

    static const LoggerWrapper& logger();

protected:
    virtual void notifyObservers(UsbCfgApiStatusTypeVeneer status);
    virtual UsbCfgApiStatusTypeVeneer waitForCommandReply(UsbCfgApiCmdTypeVeneer cmd);
    virtual void onCfgMail(const DevicePtr& device, const Bytes& data);
    virtual void handleResMails(UsbCfgApiCmdTypeVeneer cmd);
    virtual void handleRejMails(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer err);
    virtual UsbCfgApiStatusTypeVeneer sendCommandReject(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer err);

    struct PhoneModel {
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        std::optional<std::string> model;
    };
    struct SupportedVPs {
        UsbCfgApiStatusTypeVeneer status = USB_CFG_API_STATUS_SUCCESS;
        std::vector<int> languageIds;
    };
    virtual PhoneModel getPhoneModel();
    virtual SupportedVPs getSupportedVPs();

    // A fresh send resets the command's semaphore and its resend count; a resend
    // (after a reject) keeps both, so a waiting caller is released by its reply.
    virtual UsbCfgApiStatusTypeVeneer sendCommandIndication(UsbCfgApiCmdTypeVeneer cmd, bool resend = false);
    virtual UsbCfgApiStatusTypeVeneer sendEhsCommandIndication(UsbCfgApiCmdTypeVeneer cmd, const std::string& phoneName,
                                                               bool resend = false);

    virtual UsbCfgApiStatusTypeVeneer sendGetHsInfoInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetRegistrationsInd();
    virtual UsbCfgApiStatusTypeVeneer sendSetKxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetKxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendSetMxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetMxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendSetPxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetPxxConfigInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetEhsConfigInfoInd();
    virtual UsbCfgApiStatusTypeVeneer sendGetLanguageIdsInd();
    virtual UsbCfgApiStatusTypeVeneer sendFactoryDefaultInd();
    virtual UsbCfgApiStatusTypeVeneer sendRestartInd();
    virtual UsbCfgApiStatusTypeVeneer sendClearRegistrationInd();

    // The send-and-wait of one command type, under that type's lock.
    UsbCfgApiStatusTypeVeneer runWaitingCommand(UsbCfgApiCmdTypeVeneer cmd, const char* name);
    // True (and logged) when the device has not answered since a command timed
    // out: the command is then not sent and fails at once with TIMEOUT, and at
    // most once per reply wait a probe goes to the device instead.
    bool refuseWhileNotResponding(UsbCfgApiCmdTypeVeneer cmd);
    void probeNotRespondingDevice(Duration period);
    // The settings image read or write of getConfigFromDevice / sendConfigToDevice.
    UsbCfgApiStatusTypeVeneer transferConfig(bool send);
    // Writes a built mail to the device; 0 or 135, with the log lines of `kind`.
    UsbCfgApiStatusTypeVeneer writeMail(const Bytes& mail, UsbCfgApiCmdTypeVeneer cmd, bool reject);

    std::uint32_t deviceInfoItem(ConfDeviceInfoTypeVeneer item) const;
    std::string serialNumber() const { return selectedDevice_->serialNumber(); }
    std::string modelName() const { return selectedDevice_->deviceType(); }
    UsbCfgApiStatusTypeVeneer returnCode(UsbCfgApiCmdTypeVeneer cmd) const;
    void setReturnCode(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer code);
    // Stores `code` as the command's result and releases a waiting caller. With
    // `keepAnswer`, a command answered already keeps its answer (checked and stored
    // in one step) and nothing more is released.
    void answer(UsbCfgApiCmdTypeVeneer cmd, UsbCfgApiStatusTypeVeneer code, bool keepAnswer = false);
    // True (and counted) when the command may be sent once more.
    bool takeResend(UsbCfgApiCmdTypeVeneer cmd);
    const platform::locale::LocaleDatabase& localeDatabase() const;

    std::array<LockObject, kCommandCount> deviceEventLock;
    std::array<ResettableDispatchSemaphore, kCommandCount> deviceEventSemaphore;

private:
    // The program id the configuration protocol's mails are written under.
    static constexpr std::uint8_t kProgIdConfiguration = 1;

    const Options options_;
    DevicePtr selectedDevice_;
    ObserverList<HsConfigurationObserver> observerList_;

    // Shared between the waiting threads and the callback queue.
    mutable std::mutex stateMutex_;
    std::array<UsbCfgApiStatusTypeVeneer, kCommandCount> cmdReturnCode_;
    std::array<int, kCommandCount> resendCount_{};
    // Whether the command's exchange has its answer (its result, its reject, or the
    // base gone): a base that restarts or is pulled right after answering leaves its
    // answer standing.
    std::array<bool, kCommandCount> answered_{};
    std::array<platform::dispatch::Clock::time_point, kCommandCount> lastSendTime_{};
    std::optional<std::string> setPhoneName_;
    bool deviceRemoved_ = false;

    // Device scan.
    static UsbCfgApiStatusTypeVeneer sendDeviceScanGetHsInfo(const DevicePtr& device);
    // A scan that waits for this base's answer waits no more.
    static void deviceLeftScan(const std::string& serial);
    static void deviceScanMailReceivedCallback(const DevicePtr& device, const Bytes& data);
    // The answer to a scan's probe of a base that answers no command, whenever it comes.
    static void probeAnswerReceived(const DevicePtr& device, const Bytes& data);
    static UsbCfgApiStatusTypeVeneer sendDeviceScanCommandReject(const DevicePtr& device, UsbCfgApiCmdTypeVeneer cmd,
                                                                 UsbCfgApiStatusTypeVeneer err);
    // Size and build of a reject mail, shared by the channel and the device scan;
    // `forScan` picks the scan's wording of the warnings.
    static ConfigurationWrapper::BytesResult buildCommandReject(const std::string& serial, UsbCfgApiCmdTypeVeneer cmd,
                                                                UsbCfgApiStatusTypeVeneer err, bool forScan);
};

}  // namespace earlink
