#include "Korvel_Pelmora_Helper/GearbaseRelay.h"

#include <map>
#include <memory>
#include <string>

#include "SharedModel/GearbaseValues.h"

namespace pelmorahelper {

using gearbase::DeviceCall;
using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::OptionalError;
using platform::xpc::Values;

namespace {

using Reply = std::function<void(Values)>;

using sharedmodel::bytesAt;
using sharedmodel::callIdAt;
using sharedmodel::errorArgument;
using sharedmodel::idAt;
using sharedmodel::objectArgument;
using sharedmodel::optionalArgument;
using sharedmodel::textAt;

// Completions that turn the target's answer into reply values.
Gearbase::ErrorCompletion errorOnly(Reply r) {
    return [r = std::move(r)](OptionalError e) { r({errorArgument(e)}); };
}
template <class T>
auto withObject(Reply r) {
    return [r = std::move(r)](std::shared_ptr<T> v, OptionalError e) { r({objectArgument(v), errorArgument(e)}); };
}
template <class T>
auto withList(Reply r) {
    return [r = std::move(r)](std::vector<std::shared_ptr<T>> v, OptionalError e) {
        r({Values::list(v), errorArgument(e)});
    };
}
template <class T>
auto withOptional(Reply r) {
    return [r = std::move(r)](std::optional<T> v, OptionalError e) { r({optionalArgument(v), errorArgument(e)}); };
}

using Call = void (*)(Gearbase&, const Values&, Reply);

#define ID_ONLY(sel, method) \
    {sel, [](Gearbase& g, const Values& a, Reply r) { g.method(idAt(a, 0), errorOnly(std::move(r))); }}
#define CALL_COMMAND(sel, method)                                                                  \
    {sel, [](Gearbase& g, const Values& a, Reply r) {                                              \
         g.method(idAt(a, 0), callIdAt(a, 1), errorOnly(std::move(r)));                            \
     }}

const std::map<std::string, Call, std::less<>>& table() {
    static const std::map<std::string, Call, std::less<>> rows{
        {"initializeWithVersion:mmiProvider:sysProvider:",
         [](Gearbase& g, const Values& a, Reply) { g.initialize(textAt(a, 0), a.int64(1), a.int64(2)); }},
        ID_ONLY("informHsPelmoraStartedFor:completion:", informHsPelmoraStarted),
        {"devicesWithCompletion:",
         [](Gearbase& g, const Values&, Reply r) { g.devices(withList<gearbase::Device>(std::move(r))); }},
        {"devicesLiteWithCompletion:",
         [](Gearbase& g, const Values&, Reply r) { g.devicesLite(withList<gearbase::DeviceLite>(std::move(r))); }},
        {"deviceFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) { g.device(idAt(a, 0), withObject<gearbase::Device>(std::move(r))); }},
        {"settingsFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.settings(idAt(a, 0), withObject<gearbase::DeviceSettings>(std::move(r)));
         }},
        {"settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.settingsAndVoicePromptLanguagesAndPhoneNames(
                 idAt(a, 0), [r = std::move(r)](auto settings, auto languages, auto names, OptionalError e) {
                     r({objectArgument(settings), optionalArgument(languages), optionalArgument(names), errorArgument(e)});
                 });
         }},
        {"updateSettingsFor:with:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.updateSettings(idAt(a, 0), a.object<gearbase::DeviceSettings>(1),
                              withObject<gearbase::DeviceSettings>(std::move(r)));
         }},
        ID_ONLY("clearRegistrationsFor:completion:", clearRegistrations),
        ID_ONLY("factoryResetFor:completion:", factoryReset),
        ID_ONLY("restartFor:completion:", restart),
        {"verifyFirmwareAtURL:with:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.verifyFirmwareAtURL(textAt(a, 0), textAt(a, 1), errorOnly(std::move(r)));
         }},
        {"verifyFirmwareAtBookmark:with:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.verifyFirmwareAtBookmark(bytesAt(a, 0), bytesAt(a, 1), errorOnly(std::move(r)));
         }},
        {"startFirmwareUpdateFor:withURL:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.startFirmwareUpdateWithURL(idAt(a, 0), textAt(a, 1), errorOnly(std::move(r)));
         }},
        {"startFirmwareUpdateFor:withBookmark:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.startFirmwareUpdateWithBookmark(idAt(a, 0), bytesAt(a, 1), errorOnly(std::move(r)));
         }},
        {"firmwareUpdateStateFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.firmwareUpdateState(idAt(a, 0), withObject<gearbase::FirmwareUpdateState>(std::move(r)));
         }},
        ID_ONLY("stopFirmwareUpdateFor:completion:", stopFirmwareUpdate),
        ID_ONLY("completeFirmwareUpdateFor:completion:", completeFirmwareUpdate),
        {"firmwareInfoFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.firmwareInfo(textAt(a, 0), withObject<gearbase::FirmwareInfo>(std::move(r)));
         }},
        {"phoneNamesWithCompletion:",
         [](Gearbase& g, const Values&, Reply r) { g.phoneNames(withOptional<std::vector<std::string>>(std::move(r))); }},
        {"getDeviceIdFromFriendlyNameFrom:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.getDeviceIdFromFriendlyName(textAt(a, 0), withObject<DeviceID>(std::move(r)));
         }},
        {"voicePromptLanguagesFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.voicePromptLanguages(idAt(a, 0), withOptional<std::vector<std::int64_t>>(std::move(r)));
         }},
        CALL_COMMAND("ringOnFor:with:completion:", ringOn),
        CALL_COMMAND("ringOffFor:with:completion:", ringOff),
        CALL_COMMAND("hookOnFor:with:completion:", hookOn),
        CALL_COMMAND("hookOffFor:with:completion:", hookOff),
        CALL_COMMAND("muteOnFor:with:completion:", muteOn),
        CALL_COMMAND("muteOffFor:with:completion:", muteOff),
        CALL_COMMAND("holdFor:with:completion:", hold),
        CALL_COMMAND("unholdFor:with:completion:", unhold),
        ID_ONLY("musicOnFor:completion:", musicOn),
        ID_ONLY("musicPausedFor:completion:", musicPaused),
        ID_ONLY("musicOffFor:completion:", musicOff),
        {"updateDeviceFor:callIdentifier:call:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.updateDevice(idAt(a, 0), callIdAt(a, 1), a.object<DeviceCall>(2), withObject<DeviceCall>(std::move(r)));
         }},
        {"resetDeviceToDefautlStateFor:call:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.resetDeviceToDefautlState(idAt(a, 0), a.object<DeviceCall>(1), withObject<DeviceCall>(std::move(r)));
         }},
        CALL_COMMAND("endCallAndAcceptFor:with:completion:", endCallAndAccept),
        {"registrationsFor:completion:",
         [](Gearbase& g, const Values& a, Reply r) {
             g.registrations(idAt(a, 0), withList<gearbase::Registration>(std::move(r)));
         }},
    };
    return rows;
}

#undef ID_ONLY
#undef CALL_COMMAND

}  // namespace

bool relayGearbaseRequest(Gearbase& target, std::string_view selector, const Values& arguments, Reply reply) {
    const auto& rows = table();
    const auto row = rows.find(selector);
    if (row == rows.end()) return false;
    row->second(target, arguments, std::move(reply));
    return true;
}

}  // namespace pelmorahelper
