// Device events and settings changes passed to the page.
#include "Korvel_Pelmora/Web/WebViewController.h"
#include "SharedModel/JSON.h"

#include <QCoreApplication>

#include <array>

namespace pelmoraweb {

using gearbase::ConfigMessageType;
namespace Key = sharedmodel::GroupDefaultsKey;

namespace {
// In the order they are added.
constexpr std::array<std::string_view, 6> kObservedKeys{
    Key::isAvayaEquinoxConnected, Key::isMSTeamsConnected, Key::newApplicationVersion,
    Key::devicesAddition,         Key::serverBaseURI,      Key::toolUpdatesURI,
};
}  // namespace

void WebViewController::configMessageDidReceive(const gearbase::DeviceConfigMessage& message) {
    // A message without a device gives an empty key, and the calls below that carry a key are
    // still made with it.
    const std::string key = message.deviceId() ? message.deviceId()->key() : std::string();
    // There is no default case: message types not listed here send nothing to the page.
    switch (message.hsMessage()) {
        case ConfigMessageType::smartReleaseStatus:
        case ConfigMessageType::batteryChargeStatusUpdate:
            logLine("`refreshDevices`");
            callWebHandler(WebViewHandler::refreshDevices);
            break;
        case ConfigMessageType::configSettingChanged:
            logLine("`refreshDeviceSettings`");
            callWebHandler(WebViewHandler::refreshDeviceSettings, Json(key));
            break;
        case ConfigMessageType::wirelessHeadsetStatus:
        case ConfigMessageType::registrationsStatus:
        case ConfigMessageType::syncTimeDateRequest:
            logLine("`refreshDevicesAndSettings`");
            callWebHandler(WebViewHandler::refreshDevicesAndSettings, Json(key));
            break;
    }
}

void WebViewController::callControlMessageDidReceive(const gearbase::DeviceID&) {
    // Every base answers a ping every few seconds, and the page takes none of these
    // events: a line for each is for debugging only.
    log("`callControlMessageDidReceive`", sharedmodel::LogsScope{0}, sharedmodel::logs::debug);
}

void WebViewController::deviceStatusDidChange(const gearbase::USBDeviceStatusEvent& event) {
    logLine("`deviceStatusDidChange`");
    Json json;
    // A conversion that throws and one that yields something other than an object end alike, with
    // a log line and no call, so the page's handler gets only objects.
    try {
        json = sharedmodel::jsonFrom(event, false);
    } catch (const std::exception&) {
        logLine("Invalid USBDeviceStatusEvent structure");
        return;
    }
    if (!json.is_object()) {
        logLine("Invalid USBDeviceStatusEvent structure");
        return;
    }
    callWebHandler(WebViewHandler::deviceStatusDidChange, json);
}

void WebViewController::deviceDidInsert(const gearbase::DeviceID& deviceId) {
    logLine("`deviceDidInsert`");
    callWebHandler(WebViewHandler::addDevice, Json(deviceId.key()));
}

void WebViewController::deviceDidRemove(const gearbase::DeviceID& deviceId) {
    logLine("`deviceDidRemove`");
    callWebHandler(WebViewHandler::removeDevice, Json(deviceId.key()));
}

void WebViewController::addApplicationSettingsObservers() {
    // Clearing first keeps one observation for each key when the bridge is set up again; otherwise
    // one change would reach the page twice.
    removeApplicationSettingsObservers();
    for (std::string_view key : kObservedKeys) {
        // The callback is given to the observation queue, so it does not touch the controller; it
        // copies the change and a weak pointer into a block for the GUI thread.
        observations_.push_back(defaults().observe(
            key, observationQueue_, [alive = std::weak_ptr<WebViewController*>(alive_)](const auto& change) {
                // Handled on the GUI thread, while the controller lives.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [alive, change] {
                        if (auto controller = alive.lock()) (*controller)->observeValue(change.key, change);
                    },
                    Qt::QueuedConnection);
            }));
    }
}

void WebViewController::removeApplicationSettingsObservers() { observations_.clear(); }

void WebViewController::refreshApplicationSettings() {
    logLine("`refreshApplicationSettings`");
    // Sends the whole settings dictionary as it stands now, not the value that changed, so several
    // changes in quick succession may send the same content more than once.
    callWebHandler(WebViewHandler::refreshApplicationSettings, defaults().webUIDefaultsDictionaryRepresentation());
}

// Five of the observed keys resend all settings; `devicesAddition` instead refreshes the device
// list and then, where it can, the settings of one device.
void WebViewController::observeValue(const std::string& keyPath, const platform::defaults::Change& change) {
    if (keyPath == Key::isAvayaEquinoxConnected) {
        logLine("observe value `isAvayaEquinoxConnected`");
        refreshApplicationSettings();
    } else if (keyPath == Key::isMSTeamsConnected) {
        logLine("observe value `isMSTeamsConnected`");
        refreshApplicationSettings();
    } else if (keyPath == Key::newApplicationVersion) {
        logLine("observe value `newApplicationVersion`");
        refreshApplicationSettings();
    } else if (keyPath == Key::serverBaseURI) {
        logLine("`serverBaseURI` changed");
        refreshApplicationSettings();
    } else if (keyPath == Key::toolUpdatesURI) {
        logLine("`toolUpdatesURI` changed");
        refreshApplicationSettings();
    } else if (keyPath == Key::devicesAddition) {
        logLine("observe value `devicesAddition`");
        logLine("`refreshDevices`");
        callWebHandler(WebViewHandler::refreshDevices);
        // When the value was removed or is not an object there is no entry to name, and the list
        // refresh above is all the page gets.
        if (!change.newValue || !change.newValue->is_object()) return;
        // The device whose entry this write added or changed; entries the write
        // left as they were name no device.
        const bool hadEntries = change.oldValue && change.oldValue->is_object();
        for (const auto& [key, value] : change.newValue->items()) {
            // This entry is not a device; were it compared like the others, a changed hash could
            // end the loop before the real device is found.
            if (key == "hash") continue;
            // With old {"hash": 1, "a": 5, "b": 6} and new {"hash": 2, "a": 5, "b": 7}, "hash" is
            // skipped, "a" is equal and passed over, and "b" differs, so the page is told to
            // refresh "b". Without an old object the first entry other than "hash" is taken. An
            // entry found only in the old value is not visited.
            if (hadEntries) {
                const auto before = change.oldValue->find(key);
                if (before != change.oldValue->end() && *before == value) continue;
            }
            logLine("`refreshDeviceSettings`");
            callWebHandler(WebViewHandler::refreshDeviceSettings, Json(key));
            // One change names at most one device, the first that differs in iteration order.
            break;
        }
    }
}

}  // namespace pelmoraweb
