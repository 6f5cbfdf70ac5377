/*
 * Builds the lists of classes that may be unarchived for requests, replies and events. Requests
 * and replies both start from the settings tree and merge in their own records, so a class added
 * to that tree is admitted in both directions.
 */
#include "Gearbase/GearbaseProtocols.h"

namespace gearbase {

using platform::archive::AllowedClasses;
using platform::archive::allowedClasses;
using platform::archive::ErrorObject;

namespace {

AllowedClasses settingsTreeClasses() {
    return allowedClasses<DeviceSettings, GeneralSettings, EHSSettings, AudioPromptSettings, LEDSettings, WiredHSLED,
                          DeviceID>();
}

}  // namespace

AllowedClasses gearbaseRequestClasses() {
    auto classes = settingsTreeClasses();
    classes.merge(allowedClasses<DeviceID, DeviceCall>());
    return classes;
}

AllowedClasses gearbaseReplyClasses() {
    auto classes = settingsTreeClasses();
    classes.merge(allowedClasses<ErrorObject, Device, DeviceLite, Registration, FirmwareUpdateState, FirmwareInfo,
                                 DeviceID, DeviceCall, USBDeviceStatus>());
    return classes;
}

AllowedClasses gearbaseDelegateClasses() {
    // Each event row expands to its record type and a comma, so the fixed types must come last to
    // close the list.
    return allowedClasses<
#define KORVEL_GEARBASE_EVENT(method, selector, record) record,
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
        DeviceID, USBDeviceStatus>();
}

}  // namespace gearbase
