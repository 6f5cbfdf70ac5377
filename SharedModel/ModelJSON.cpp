#include "SharedModel/ModelJSON.h"

#include "Gearbase/FieldCoding.h"
#include "SharedModel/JSON.h"

namespace sharedmodel {

using gearbase::fields::getOptional;
using gearbase::fields::put;

namespace {

template <class P>
const P& required(const P& pointer, const char* record, const char* field) {
    if (!pointer) throw EncodingError(std::string(record) + " has no " + field);
    return pointer;
}

}  // namespace

Json toJSON(const gearbase::Device& d) {
    auto j = Json::object();
    put(j, "deviceId", required(d.deviceId(), "Device", "deviceId"));
    put(j, "registrationId", d.registrationId());
    put(j, "modelNameFP", d.modelNameFP());
    put(j, "modelNamePP", d.modelNamePP());
    put(j, "modelNameSpeakerphone", d.modelNameSpeakerphone());
    put(j, "firmwareVersionFP", d.firmwareVersionFP());
    put(j, "firmwareVersionPP", d.firmwareVersionPP());
    put(j, "firmwareBuildDateFP", d.firmwareBuildDateFP());
    put(j, "firmwareBuildDatePP", d.firmwareBuildDatePP());
    put(j, "smartReleaseHeadset", d.smartReleaseHeadset());
    put(j, "usbStatus", required(d.usbStatus(), "Device", "usbStatus"));
    put(j, "batteryCharging", d.batteryCharging());
    put(j, "batteryLevel", d.batteryLevel());
    return j;
}

Json toJSON(const gearbase::FirmwareInfo& info) {
    auto j = Json::object();
    put(j, "deviceIdentifier", info.deviceIdentifier());
    put(j, "modelName", info.modelName());
    put(j, "buildTime", info.buildTime());
    put(j, "fullPath", info.fullPath());
    put(j, "fileName", info.fileName());
    put(j, "fileSize", info.fileSize());
    return j;
}

Json toJSON(const gearbase::DeviceSettings& s) {
    auto j = Json::object();
    put(j, "deviceId", s.deviceId());
    put(j, "general", s.general());
    put(j, "audioPrompt", s.audioPrompt());
    put(j, "ledSettings", s.ledSettings());
    put(j, "voicePromptLanguages", s.voicePromptLanguages());
    put(j, "phoneNames", s.phoneNames());
    return j;
}

std::shared_ptr<gearbase::DeviceSettings> deviceSettingsFromJSON(const gearbase::coding::Decoder& decoder) {
    auto c = decoder.container();
    auto deviceId = getOptional<std::shared_ptr<gearbase::DeviceID>>(c, "deviceId");
    auto general = getOptional<std::shared_ptr<gearbase::GeneralSettings>>(c, "general");
    auto audioPrompt = getOptional<std::shared_ptr<gearbase::AudioPromptSettings>>(c, "audioPrompt");
    auto ledSettings = getOptional<std::shared_ptr<gearbase::LEDSettings>>(c, "ledSettings");
    auto languages = getOptional<std::optional<std::vector<std::int64_t>>>(c, "voicePromptLanguages");
    auto phoneNames = getOptional<std::optional<std::vector<std::string>>>(c, "phoneNames");
    auto settings = std::make_shared<gearbase::DeviceSettings>(std::move(general), std::move(ledSettings),
                                                               std::move(audioPrompt), std::move(languages),
                                                               std::move(phoneNames));
    settings->setDeviceId(std::move(deviceId));
    return settings;
}

}  // namespace sharedmodel
