// `GroupDefaults::group()`: the app-group settings that every process of the user
// shares (the main application, the helper agent and the services), on a
// Platform/Defaults store, observable by key across processes.
//
// Stored keys are the setting names below; the per-device additions live in one
// dictionary under "devicesAddition" (SharedModel/DeviceAdditions.h). A read of a
// value of the wrong type reads as absent. A write that leaves a value unchanged
// stores and notifies nothing. Every call is safe from any thread; observers run
// on the queue they name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Gearbase/DeviceID.h"
#include "Platform/Defaults/Defaults.h"
#include "SharedModel/NotificationTimeInterval.h"

namespace sharedmodel {

// A value as the defaults store it (nlohmann::json: objects compare whatever their key order).
using DefaultsValue = platform::defaults::Value;

// The stored key texts, which are also the key paths that observers name.
namespace GroupDefaultsKey {
inline constexpr std::string_view serverBaseURI = "serverBaseURI";
inline constexpr std::string_view serverVersion = "serverVersion";
inline constexpr std::string_view udid = "udid";
inline constexpr std::string_view toolUpdatesURI = "toolUpdatesURI";
inline constexpr std::string_view newApplicationVersion = "newApplicationVersion";
inline constexpr std::string_view updateTimeInterval = "updateTimeInterval";
inline constexpr std::string_view showsInMenuBar = "showsInMenuBar";
inline constexpr std::string_view isAvayaEquinoxEnabled = "isAvayaEquinoxEnabled";
inline constexpr std::string_view isAvayaEquinoxConnected = "isAvayaEquinoxConnected";
inline constexpr std::string_view isMSTeamsConnected = "isMSTeamsConnected";
inline constexpr std::string_view devicesAddition = "devicesAddition";
inline constexpr std::string_view selectedDeviceSerial = "selectedDeviceSerial";
inline constexpr std::string_view currentAppVersionHash = "currentAppVersionHash";
}  // namespace GroupDefaultsKey

enum class UserDefaultsDevicesAdditionsKey : int;

class GroupDefaults {
public:
    explicit GroupDefaults(std::shared_ptr<platform::defaults::Store> store);

    // The process's group defaults: on first use, the file store
    // `$XDG_CONFIG_HOME/korvel/group.json`, unless `install` came first.
    static GroupDefaults& group();
    // Puts `store` under `group()` (tests, demo runs). Call before any other thread
    // uses `group()`; a reference taken earlier keeps the old store.
    static void install(std::shared_ptr<platform::defaults::Store> store);

    const std::shared_ptr<platform::defaults::Store>& store() const { return store_; }

    // ---- settings -------------------------------------------------------------------
    // Texts: absent when not set; setting none removes the key.
    std::optional<std::string> serverBaseURI() const;
    void setServerBaseURI(std::optional<std::string> value);
    std::optional<std::string> serverVersion() const;
    void setServerVersion(std::optional<std::string> value);
    std::optional<std::string> udid() const;
    void setUdid(std::optional<std::string> value);
    std::optional<std::string> toolUpdatesURI() const;
    void setToolUpdatesURI(std::optional<std::string> value);
    std::optional<std::string> newApplicationVersion() const;
    void setNewApplicationVersion(std::optional<std::string> value);
    std::optional<std::string> selectedDeviceSerial() const;
    void setSelectedDeviceSerial(std::optional<std::string> value);
    std::optional<std::string> currentAppVersionHash() const;
    void setCurrentAppVersionHash(std::optional<std::string> value);

    // The stored raw value (it may be no case); `daily` when not set.
    NotificationTimeInterval updateTimeInterval() const;
    void setUpdateTimeInterval(NotificationTimeInterval value);

    // True when not set.
    bool showsInMenuBar() const;
    void setShowsInMenuBar(bool value);
    // False when not set.
    bool isAvayaEquinoxEnabled() const;
    void setIsAvayaEquinoxEnabled(bool value);
    bool isAvayaEquinoxConnected() const;
    void setIsAvayaEquinoxConnected(bool value);
    bool isMSTeamsConnected() const;
    void setIsMSTeamsConnected(bool value);

    // ---- per-device additions (SharedModel/DeviceAdditions.cpp) ------------------------
    // The whole dictionary: device key -> {entry name -> value}, plus "hash", which
    // every write that changes it renews. Empty when not set.
    DefaultsValue devicesAddition() const;
    // The device's entry, or none.
    std::optional<DefaultsValue> deviceAddition(UserDefaultsDevicesAdditionsKey key,
                                                const std::string& deviceKey) const;
    // Stores the device's entry; none removes it (and the device's dictionary once
    // it is empty). True when something changed.
    bool setDeviceAddition(UserDefaultsDevicesAdditionsKey key, std::optional<DefaultsValue> value,
                           const std::string& deviceKey);

    std::optional<std::string> inCallState(const gearbase::DeviceID& deviceId) const;
    // Clears the in-call state of every device but this one.
    void resetDeviceCallStates(const gearbase::DeviceID& exceptDeviceId);
    std::optional<double> inputVolume(const gearbase::DeviceID& deviceId) const;
    void setInputVolume(std::optional<double> volume, const gearbase::DeviceID& deviceId);

    // Clears the new-firmware texts and the configuration records of every device;
    // keeps in-call states, input volumes and firmware-update information.
    void resetDeviceAdditions();
    // Clears `newApplicationVersion`.
    void resetToolUpdateConfigurations();
    // Sets `isAvayaEquinoxConnected` and `isMSTeamsConnected` false and clears the
    // in-call states of every device.
    void resetHelperRuntimeDefaults();

    // ---- the web interface's settings (SharedModel/WebUIDefaults.cpp) ------------------
    // {"updateTimeInterval", "showsInMenuBar", "serverBaseURI", "toolUpdatesURI",
    //  "isAvayaEquinoxEnabled", "isAvayaEquinoxConnected", "isMSTeamsConnected",
    //  "newApplicationVersion", "selectedDeviceSerial", "appVersion"}, absent values
    // as null; "updateTimeInterval" is the raw value. "appVersion" comes from the
    // provider set with `setAppVersionProvider` (null without one).
    DefaultsValue webUIDefaultsDictionaryRepresentation() const;
    // Stores "updateTimeInterval", "showsInMenuBar", "serverBaseURI" and
    // "toolUpdatesURI" of the page's dictionary (keys it leaves out stay as they
    // are; other keys are ignored) in one write. The whole save is refused (false,
    // nothing stored) when the dictionary is not an object, a value has the wrong
    // type, the interval is no `NotificationTimeInterval`, or an address is neither
    // null (which clears it) nor acceptable to `isAcceptableServerAddress`. A save
    // that does not reach the disk throws `platform::defaults::WriteError` (logged;
    // the settings stay as they were).
    bool saveWebUIDefaults(const DefaultsValue& webUIDefaults);
    void setAppVersionProvider(std::function<std::optional<std::string>()> provider);

    // ---- observation ----------------------------------------------------------------
    [[nodiscard]] platform::defaults::Observation observe(std::string_view key,
                                                          std::shared_ptr<platform::dispatch::Queue> queue,
                                                          platform::defaults::ChangeHandler handler) const;

private:
    std::optional<std::string> text(std::string_view key) const;
    void setText(std::string_view key, const std::optional<std::string>& value);
    bool flag(std::string_view key, bool fallback) const;
    void setFlag(std::string_view key, bool value);
    // Applies `change` to the devices-addition dictionary (without "hash") inside one
    // store write, and renews the hash when the dictionary changed.
    bool changeDevicesAddition(const std::function<void(DefaultsValue& devices)>& change);

    std::shared_ptr<platform::defaults::Store> store_;
    mutable std::mutex providerMutex_;
    std::function<std::optional<std::string>()> appVersionProvider_;
};

// An address the web interface may store as the server or update-feed address:
// an absolute "https" URL with a host, or "http" to a loopback host ("localhost",
// 127.0.0.0/8, "[::1]"); no user information, no white space or control
// characters, a numeric port of at most 65535.
bool isAcceptableServerAddress(std::string_view address);

}  // namespace sharedmodel
