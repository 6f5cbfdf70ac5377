// The JSON-ready variants for the web bridge: each runs its request on this
// instance (same log line, dictionary, data source and reply queue) and converts
// the reply to one JSON value: the record's JSON form without absent fields,
// "Success", or the error's payload.
#include "Gearkeeper/Gearkeeper.h"

#include "Gearbase/GearbaseError.h"
#include "SharedModel/DeviceConfiguration.h"
#include "SharedModel/JSON.h"

namespace gearkeeper {

namespace {

// Failures reported by a request and exceptions thrown while converting its value both end here,
// so the web bridge sees a single form of error.
Json payload(const platform::archive::ErrorObject& error) {
    return gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error));
}

// The value's JSON form without absent fields, or the payload of the failure.
template <class T>
Json encoded(const T& value) {
    // This runs inside a reply handler. An exception that left it would skip the completion and
    // the web side would get no answer, so a failed conversion becomes an ordinary error value
    // instead.
    try {
        return sharedmodel::jsonFrom(value, true);
    } catch (const std::exception& e) {
        return payload(platform::archive::toErrorObject(e));
    }
}

// Replies that carry a value (a record, a list, an optional list).
template <class T>
auto valueReply(Gearkeeper::JSONCompletion completion) {
    // `T` cannot be deduced from the completion, so callers spell it out; it has to fit the value
    // type of the completion the result is wrapped in.
    return [completion = std::move(completion)](T value, OptionalError error) {
        // The error decides: when one is set, the value is neither looked at nor converted.
        // Without an error even a null record or an absent list goes through `encoded`, so the
        // completion is called once on either path.
        completion(error ? payload(*error) : encoded(value));
    };
}

// For requests whose reply has no value: no error means the success text, an error means its
// payload. The result already has a concrete completion type, so callers pass it on without
// wrapping it.
gearbase::Gearbase::ErrorCompletion doneReply(Gearkeeper::JSONCompletion completion) {
    return [completion = std::move(completion)](OptionalError error) {
        completion(error ? payload(*error) : Json(std::string(ModelKey::success)));
    };
}

}  // namespace

// Naming `DevicesCompletion` selects the overload that makes the request; the two overloads share
// a name and differ in their completion type. The other same-named variants below wrap their reply
// for the same reason.
void Gearkeeper::devices(JSONCompletion completion) {
    devices(DevicesCompletion(valueReply<std::vector<std::shared_ptr<gearbase::Device>>>(std::move(completion))));
}

void Gearkeeper::devicesLite(JSONCompletion completion) {
    devicesLite(
        DevicesLiteCompletion(valueReply<std::vector<std::shared_ptr<gearbase::DeviceLite>>>(std::move(completion))));
}

void Gearkeeper::device(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion) {
    device(std::move(deviceId), DeviceCompletion(valueReply<std::shared_ptr<gearbase::Device>>(std::move(completion))));
}

void Gearkeeper::settings(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion) {
    // The device record first (its failure ends here), then the settings with their
    // lists; the device's kept server configuration goes under "configFromServer".
    auto self = shared_from_this();
    // Two requests run in sequence, the second sent from the reply to the first. The id is copied
    // into the handler because the second request needs it again, and `self` keeps the instance
    // alive until that reply has come.
    device(deviceId, DeviceCompletion([self, deviceId, completion = std::move(completion)](
                                          std::shared_ptr<gearbase::Device> device, OptionalError error) {
               // Returning here means the settings request is never sent, so the completion gets
               // this one error and no second answer.
               if (error) {
                   completion(payload(*error));
                   return;
               }
               self->settingsAndVoicePromptLanguagesAndPhoneNames(
                   deviceId,
                   [self, device, completion](std::shared_ptr<DeviceSettings> settings,
                                              std::optional<std::vector<std::int64_t>> languages,
                                              std::optional<std::vector<std::string>> phoneNames, OptionalError error) {
                       if (error) {
                           completion(payload(*error));
                           return;
                       }
                       // The lists arrive beside the record and have to be set on it before the
                       // conversion below, or they would be missing from the JSON. With a null
                       // record there is nothing to set them on, and they are dropped.
                       if (settings) {
                           settings->setVoicePromptLanguages(std::move(languages));
                           settings->setPhoneNames(std::move(phoneNames));
                       }
                       // Declared outside the `try` because the server configuration is still
                       // added after the conversion has succeeded.
                       Json json;
                       try {
                           json = sharedmodel::jsonFrom(settings, true);
                       } catch (const std::exception& e) {
                           // As in `encoded`, the exception is turned into a payload; the return
                           // keeps the completion from being called a second time below.
                           completion(payload(platform::archive::toErrorObject(e)));
                           return;
                       }
                       // The key reflects the device record alone. With a device, its value
                       // replaces whatever the settings' own JSON had under that name; without
                       // one, a value that came from the settings is removed. Erasing by key needs
                       // an object, hence the check.
                       if (device) {
                           json["configFromServer"] = sharedmodel::configFromServer(*device, self->defaults());
                       } else if (json.is_object()) {
                           json.erase("configFromServer");
                       }
                       completion(std::move(json));
                   });
           }));
}

void Gearkeeper::updateSettings(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceSettings> settings,
                                JSONCompletion completion) {
    // The id argument wins over the one in the record, so the request and its settings name the
    // same device. This changes the caller's own object, and it has to come before the moves
    // below, which empty both pointers. Null settings are passed on as null.
    if (settings) settings->setDeviceId(deviceId);
    // Unlike the plain commands below, this replies with a settings record as JSON, not with the
    // success text.
    updateSettings(std::move(deviceId), std::move(settings),
                   SettingsCompletion(valueReply<std::shared_ptr<DeviceSettings>>(std::move(completion))));
}

void Gearkeeper::clearRegistrationsFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    clearRegistrations(std::move(d), doneReply(std::move(c)));
}
void Gearkeeper::factoryResetFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    factoryReset(std::move(d), doneReply(std::move(c)));
}
void Gearkeeper::restartFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    restart(std::move(d), doneReply(std::move(c)));
}
// Firmware comes first, signature second. Both have the same type, so swapping them would still
// compile.
void Gearkeeper::verifyFirmwareFileAtBookmark(Bytes firmware, Bytes signature, JSONCompletion c) {
    verifyFirmwareAtBookmark(std::move(firmware), std::move(signature), doneReply(std::move(c)));
}
// The same check with file URLs in place of bookmark bytes; here too the order of the two
// arguments is not guarded by their types.
void Gearkeeper::verifyFirmwareFile(FileURL firmware, FileURL signature, JSONCompletion c) {
    verifyFirmwareAtURL(std::move(firmware), std::move(signature), doneReply(std::move(c)));
}
// The type of the second argument picks the route: `Bytes` goes to the bookmark request, while a
// `FileURL` goes to the URL request in the overload below.
void Gearkeeper::startFirmwareUpdateFor(std::shared_ptr<DeviceID> d, Bytes firmware, JSONCompletion c) {
    startFirmwareUpdateWithBookmark(std::move(d), std::move(firmware), doneReply(std::move(c)));
}
void Gearkeeper::startFirmwareUpdateFor(std::shared_ptr<DeviceID> d, FileURL firmware, JSONCompletion c) {
    startFirmwareUpdateWithURL(std::move(d), std::move(firmware), doneReply(std::move(c)));
}
void Gearkeeper::stopFirmwareUpdateFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    stopFirmwareUpdate(std::move(d), doneReply(std::move(c)));
}
void Gearkeeper::completeFirmwareUpdateFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    completeFirmwareUpdate(std::move(d), doneReply(std::move(c)));
}

void Gearkeeper::firmwareInfoFor(std::string path, JSONCompletion c) {
    firmwareInfo(std::move(path),
                 FirmwareInfoCompletion(valueReply<std::shared_ptr<gearbase::FirmwareInfo>>(std::move(c))));
}

// An absent list without an error is a valid reply: it is converted like any other value and not
// reported as a failure.
void Gearkeeper::phoneNames(JSONCompletion c) {
    phoneNames(TextsCompletion(valueReply<std::optional<std::vector<std::string>>>(std::move(c))));
}

// On success the reply is the JSON form of the device id record.
void Gearkeeper::getDeviceIdFromFriendlyName(std::string friendlyName, JSONCompletion c) {
    getDeviceIdFromFriendlyName(std::move(friendlyName),
                                DeviceIDCompletion(valueReply<std::shared_ptr<DeviceID>>(std::move(c))));
}

void Gearkeeper::voicePromptLanguages(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    voicePromptLanguages(std::move(d),
                         IntegersCompletion(valueReply<std::optional<std::vector<std::int64_t>>>(std::move(c))));
}

// The call number is handed on unchanged and does not come back in the reply, which is just the
// success text or a payload. A caller with several requests under way has to tell them apart by
// their completions. The same holds for the hook, mute and hold variants below.
void Gearkeeper::ringOnFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    ringOn(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::ringOffFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    ringOff(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::hookOnFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    hookOn(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::hookOffFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    hookOff(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::muteOnFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    muteOn(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::muteOffFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    muteOff(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::holdFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    hold(std::move(d), call, doneReply(std::move(c)));
}
void Gearkeeper::unholdFor(std::shared_ptr<DeviceID> d, std::uint64_t call, JSONCompletion c) {
    unhold(std::move(d), call, doneReply(std::move(c)));
}
// The music variants concern the device as a whole and take no call number.
void Gearkeeper::musicOnFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    musicOn(std::move(d), doneReply(std::move(c)));
}
void Gearkeeper::musicPausedFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    musicPaused(std::move(d), doneReply(std::move(c)));
}
void Gearkeeper::musicOffFor(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    musicOff(std::move(d), doneReply(std::move(c)));
}

// An empty list is a value like any other and is converted as a list; just a set error or a failed
// conversion gives a payload.
void Gearkeeper::registrations(std::shared_ptr<DeviceID> d, JSONCompletion c) {
    registrations(std::move(d), RegistrationsCompletion(
                                    valueReply<std::vector<std::shared_ptr<gearbase::Registration>>>(std::move(c))));
}

}  // namespace gearkeeper
