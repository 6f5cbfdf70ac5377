// The JSON forms that the shared model (SharedModel/) gives the device model's records
// without keyed coding of their own: `Device` and `FirmwareInfo`
// (encodable) and the settings root `DeviceSettings` (encodable and decodable).
//
// Keys are the field names, in declaration order; absent optional fields are left
// out; nested records and identifiers take their own keyed forms (Gearbase), and
// enumerations their name texts.
//
//   Device        deviceId, registrationId, modelNameFP, modelNamePP,
//                 modelNameSpeakerphone, firmwareVersionFP, firmwareVersionPP,
//                 firmwareBuildDateFP, firmwareBuildDatePP, smartReleaseHeadset,
//                 usbStatus, batteryCharging, batteryLevel
//   FirmwareInfo  deviceIdentifier, modelName, buildTime, then the three fields the
//                 framework adds: fullPath, fileName, fileSize
//   DeviceSettings deviceId, general, audioPrompt, ledSettings,
//                 voicePromptLanguages, phoneNames (all optional; a missing key or
//                 null reads as absent; unknown keys such as "configFromServer"
//                 are ignored)
#pragma once

#include <memory>

#include "Gearbase/Coding.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearbase/Settings.h"

namespace sharedmodel {

using Json = gearbase::coding::Json;

// Throws EncodingError (SharedModel/JSON.h) when a required field is missing (a
// null identifier or USB status).
Json toJSON(const gearbase::Device& device);
Json toJSON(const gearbase::FirmwareInfo& info);
Json toJSON(const gearbase::DeviceSettings& settings);

// Throws gearbase::coding::DecodingError with the coding path.
std::shared_ptr<gearbase::DeviceSettings> deviceSettingsFromJSON(const gearbase::coding::Decoder& decoder);

}  // namespace sharedmodel
