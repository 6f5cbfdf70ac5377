// The request table and the page's device requests.
#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "Gearbase/FWUBookmarks.h"
#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora/Web/WebRequestTable.h"
#include "SharedModel/DeviceAdditions.h"
#include "SharedModel/JSON.h"

namespace pelmoraweb {

using gearbase::DeviceID;
using gearbase::GearbaseError;
using gearkeeper::Gearkeeper;
using Respond = WebRequestTable::Respond;

namespace {

// The standard refusal: handlers answer with it when the page's data cannot be read or used, and
// return before a façade is asked.
Json defaultPayload() { return gearbase::payloadJSON(gearbase::defaultPayload()); }

// Serves errors that already exist as an ErrorObject: those a Gearkeeper completion reports, and
// those made from a caught C++ exception.
Json errorPayload(const platform::archive::ErrorObject& error) {
    return gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error));
}

// For failures the table detects itself, where no ErrorObject exists yet; verifyFirmware uses it
// to give each missing file its own message. The error is built only for its userInfo, which is
// what the page receives.
Json errorPayload(GearbaseError error, std::string message) {
    return gearbase::payloadJSON(gearbase::withPayload(error, std::move(message), {}).userInfo);
}

// Tells failure from success by shape alone: an object with the key "apiErrorType" is a failure,
// while a string, an array or an object without that key counts as success. The start and stop
// handlers change updatesStarted_ on this result, so a renamed key in the error payload must be
// renamed here too.
bool isErrorPayload(const Json& answer) { return answer.is_object() && answer.contains("apiErrorType"); }

// The bookmark of a file, or the failure's payload.
std::optional<gearbase::Bytes> bookmarkOf(const std::string& path, Json& failure) {
    // A std::exception goes no further than this function: the caller gets either the bytes, or
    // nullopt with `failure` filled in. `failure` is untouched on success, which lets
    // verifyFirmware pass one variable for both of its files.
    try {
        return gearbase::bookmark(path);
    } catch (const std::exception& error) {
        failure = errorPayload(platform::archive::toErrorObject(error));
        return std::nullopt;
    }
}

// A device's JSON form with the additions kept for it (the newer firmware the update
// server offers, and where to fetch it), so that the page sees them where it reads
// the device.
void addDeviceAdditions(Json& device, sharedmodel::GroupDefaults& defaults) {
    // Works in place and gives up silently on anything that does not have the shape of a device,
    // so an answer without a usable deviceId reaches the page as it came.
    if (!device.is_object()) return;
    auto id = device.find("deviceId");
    // The order of the tests matters: the non-const operator[] would insert a null "key" into an
    // object that lacks it, and would throw on a value such as a string, so is_object and contains
    // must come first.
    if (id == device.end() || !id->is_object() || !id->contains("key") || !(*id)["key"].is_string()) return;
    const auto key = (*id)["key"].get<std::string>();
    // An empty key singles out no device. Returning here also means that fromKey, whose result is
    // dereferenced at once below, is given a non-empty key.
    if (key.empty()) return;
    sharedmodel::DeviceAdditions additions(*DeviceID::fromKey(key), defaults);
    const std::pair<const char*, std::optional<std::string>> entries[] = {
        {"newFirmwareVersionFP", additions.newFirmwareVersionFP()},
        {"newFirmwareVersionFPURL", additions.newFirmwareVersionFPURL()},
        {"newFirmwareVersionPP", additions.newFirmwareVersionPP()},
        {"newFirmwareVersionPPURL", additions.newFirmwareVersionPPURL()},
    };
    for (const auto& [name, value] : entries) {
        // A kept value overwrites a field of the same name, while an absent one writes nothing, so
        // no null is added for it. With only the FP version kept, newFirmwareVersionFP is set and
        // the other three names stay as they were.
        if (value) device[name] = *value;
    }
}

}  // namespace

// The three calls append to handlers_ in the body, when all members are initialised;
// addDeviceRequests already needs environment_ there, because it looks up the settings store while
// building. The handlers capture `this`, so the table must stay at its address, which the deleted
// copy operations ensure.
WebRequestTable::WebRequestTable(WebViewEnvironment environment, Owner owner)
    : environment_(std::move(environment)), owner_(std::move(owner)) {
    addDeviceRequests(handlers_);
    addApplicationRequests(handlers_);
    addServerRequests(handlers_);
}

// A linear search in order of registration: if two entries had the same name, the first would
// serve. `respond` is moved only into the handler that matches, so on false it has not been called
// and the caller has to deal with the unknown name. True means that a handler ran, not that it has
// answered yet.
bool WebRequestTable::handle(std::string_view name, const PagePayload& data, Respond respond) const {
    for (const auto& [handler, body] : handlers_) {
        if (rawValue(handler) == name) {
            body(data, std::move(respond));
            return true;
        }
    }
    return false;
}

// Resolved at each call: the environment's own instance if it has one, otherwise the shared one.
// Handlers go through this accessor, so a façade set in the environment takes effect for them
// without further changes.
gearkeeper::Gearkeeper& WebRequestTable::gearkeeper() const {
    return environment_.gearkeeper ? *environment_.gearkeeper : *gearkeeper::Gearkeeper::shared();
}

cloudkeeper::Cloudkeeper& WebRequestTable::cloudkeeper() const {
    return environment_.cloudkeeper ? *environment_.cloudkeeper : *cloudkeeper::Cloudkeeper::shared();
}

sharedmodel::GroupDefaults& WebRequestTable::defaults() const {
    return environment_.defaults ? *environment_.defaults : sharedmodel::GroupDefaults::group();
}

// Without a lookup function in the environment the key itself is the text, so callers always get
// something to show.
std::string WebRequestTable::localized(const std::string& key) const {
    return environment_.localizedString ? environment_.localizedString(key) : key;
}

// Shared by the firmwareInfo and getFirmwareFileInfo requests, which differ only in their log
// line. The path is checked here first, so a missing, oversized or otherwise unusable file is
// refused without Gearkeeper being asked.
void WebRequestTable::firmwareFileInfo(const PagePayload& data, Respond respond) const {
    auto path = textPayload(data);
    if (!path || checkFirmwarePath(*path, environment_.maxFirmwareFileSize) != PathCheck::usable) {
        return respond(defaultPayload());
    }
    gearkeeper().firmwareInfoFor(*path, answeringFileInfo(std::move(respond)));
}

// Adapts the sink's optional parameter to the plain Json of a completion. It is static and holds
// only the sink, so the completion can still run when the table no longer exists.
Gearkeeper::JSONCompletion WebRequestTable::answering(Respond respond) {
    return [respond = std::move(respond)](Json answer) { respond(std::move(answer)); };
}

Gearkeeper::JSONCompletion WebRequestTable::answeringFileInfo(Respond respond) {
    return [respond = std::move(respond)](Json answer) {
        // Only an object with a non-empty string under "fullPath" is extended; an error payload
        // without that key is passed on unchanged. For "/tmp/a.fwu" the file looked for is
        // "/tmp/a.fwu.sig".
        auto path = answer.is_object() ? answer.find("fullPath") : answer.end();
        if (path != answer.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
            std::error_code error;
            // The overload with an error code is used so that an unreadable or missing path gives
            // false instead of an exception inside the completion.
            answer["signatureFound"] =
                std::filesystem::is_regular_file(path->get_ref<const std::string&>() + ".sig", error);
        }
        respond(std::move(answer));
    };
}

void WebRequestTable::logLine(std::string_view text) const {
    log(text, sharedmodel::LogsScope{0}, sharedmodel::logs::info);
}

// Most entries come from three factories, plain, keyed and callControl, which take the Gearkeeper
// method as a member pointer and differ in the data they read. Requests that need their own checks
// or follow-up work are written out below them. A factory only returns the entry; the push_back
// makes it known.
void WebRequestTable::addDeviceRequests(Table& table) {
    // Requests without data: one Gearkeeper call with a JSON-ready answer.
    auto plain = [this](WebViewHandler handler, std::string logText,
                        void (Gearkeeper::*send)(Gearkeeper::JSONCompletion)) {
        return std::make_pair(handler, Handler([this, logText, send](const PagePayload&, Respond respond) {
                                  logLine(logText);
                                  (gearkeeper().*send)(answering(std::move(respond)));
                              }));
    };
    // Requests that name a device by its key.
    using KeySend = void (Gearkeeper::*)(std::shared_ptr<DeviceID>, Gearkeeper::JSONCompletion);
    // The device key is the whole payload. Without a usable one the request is logged and refused,
    // and `send` is not called.
    auto keyed = [this](WebViewHandler handler, std::string logText, KeySend send) {
        return std::make_pair(handler, Handler([this, logText, send](const PagePayload& data, Respond respond) {
                                  logLine(logText);
                                  auto key = keyPayload(data);
                                  if (!key) return respond(defaultPayload());
                                  (gearkeeper().*send)(DeviceID::fromKey(*key), answering(std::move(respond)));
                              }));
    };
    // The eight call-control commands: no data on success.
    using CallSend =
        void (Gearkeeper::*)(std::shared_ptr<DeviceID>, std::uint64_t, gearbase::Gearbase::ErrorCompletion);
    // Reads a device key together with an unsigned number, both of which go to `send`. `afterText`
    // is an optional second log line; an empty string means none.
    auto callControl = [this](WebViewHandler handler, std::string logText, CallSend send, std::string afterText) {
        return std::make_pair(handler,
                              Handler([this, logText, send, afterText](const PagePayload& data, Respond respond) {
                                  logLine(logText);
                                  auto pair = pairPayload(data, asKey, asUnsigned);
                                  if (!pair) return respond(defaultPayload());
                                  (gearkeeper().*send)(DeviceID::fromKey(pair->first), pair->second,
                                                       [respond](gearbase::OptionalError error) {
                                                           // The completion carries only an optional error.
                                                           // Success is therefore answered with nullopt, which
                                                           // the page sees as null, not with the success value
                                                           // that other requests use.
                                                           if (error) return respond(errorPayload(*error));
                                                           respond(std::nullopt);
                                                       });
                                  // Written as soon as the command has been handed over, so it
                                  // does not show that the device has carried it out. A refused
                                  // request does not get this far.
                                  if (!afterText.empty()) logLine(afterText);
                              }));
    };

    // The device records as the page reads them: with the device additions.
    // The group defaults outlive the controller, whose replies may come after it ended.
    auto withAdditions = [store = &defaults()](Respond respond) {
        // The store is captured as a pointer taken when the table is built, not through `this`,
        // because this completion may run after the table has gone. The additions themselves are
        // read when the answer arrives, so they are current at that moment.
        return answering([store, respond = std::move(respond)](std::optional<Json> answer) {
            // One wrapper serves both requests: getDevices may answer with an array, whose
            // elements are extended one by one, and getDevice with a single object.
            if (answer && answer->is_array()) {
                for (auto& device : *answer) addDeviceAdditions(device, *store);
            } else if (answer) {
                addDeviceAdditions(*answer, *store);
            }
            respond(std::move(answer));
        });
    };
    table.emplace_back(WebViewHandler::getDevices, [this, withAdditions](const PagePayload&, Respond respond) {
        logLine("`devices`");
        gearkeeper().devices(withAdditions(std::move(respond)));
    });
    table.emplace_back(WebViewHandler::getDevice, [this, withAdditions](const PagePayload& data, Respond respond) {
        logLine("`device`");
        auto key = keyPayload(data);
        if (!key) return respond(defaultPayload());
        gearkeeper().device(DeviceID::fromKey(*key), withAdditions(std::move(respond)));
    });
    table.push_back(plain(WebViewHandler::getDevicesLite, "`devicesLite`", &Gearkeeper::devicesLite));
    table.push_back(plain(WebViewHandler::phoneNames, "`phoneNames`", &Gearkeeper::phoneNames));
    table.push_back(keyed(WebViewHandler::getSettings, "`settings`", &Gearkeeper::settings));
    table.push_back(
        keyed(WebViewHandler::clearRegistrations, "`clearRegistrations`", &Gearkeeper::clearRegistrationsFor));
    table.push_back(keyed(WebViewHandler::factoryReset, "`factoryReset`", &Gearkeeper::factoryResetFor));
    table.push_back(keyed(WebViewHandler::restart, "`restart`", &Gearkeeper::restartFor));
    table.push_back(
        keyed(WebViewHandler::voicePromptLanguages, "`voicePromptLanguages`", &Gearkeeper::voicePromptLanguages));
    table.push_back(keyed(WebViewHandler::getRegistrations, "`getRegistrations`", &Gearkeeper::registrations));

    table.push_back(callControl(WebViewHandler::ringOn, "`ringOn`", &Gearkeeper::ringOn, ""));
    table.push_back(callControl(WebViewHandler::ringOff, "`ringOff`", &Gearkeeper::ringOff, ""));
    table.push_back(callControl(WebViewHandler::hookOn, "`hookOn`", &Gearkeeper::hookOn, ""));
    table.push_back(callControl(WebViewHandler::hookOff, "`hookOff`", &Gearkeeper::hookOff, ""));
    table.push_back(callControl(WebViewHandler::muteOn, "`muteOn`", &Gearkeeper::muteOn, ""));
    table.push_back(
        callControl(WebViewHandler::muteOff, "`muteOff`", &Gearkeeper::muteOff, "muteOff(data:completion:)"));
    table.push_back(callControl(WebViewHandler::hold, "`hold`", &Gearkeeper::hold, "hold(data:completion:)"));
    table.push_back(callControl(WebViewHandler::unhold, "`unhold`", &Gearkeeper::unhold, ""));

    table.emplace_back(WebViewHandler::serialKeyFromFriendlyName, [this](const PagePayload& data, Respond respond) {
        logLine("`serialKeyFromFriendlyName`");
        auto name = textPayload(data);
        if (!name) return respond(defaultPayload());
        gearkeeper().getDeviceIdFromFriendlyName(*name, answering(std::move(respond)));
    });

    table.emplace_back(WebViewHandler::firmwareInfo, [this](const PagePayload& data, Respond respond) {
        logLine("`firmwareInfo`");
        firmwareFileInfo(data, std::move(respond));
    });

    table.emplace_back(WebViewHandler::updateSettings, [this](const PagePayload& data, Respond respond) {
        logLine("`updateSettings`");
        auto pair = pairPayload(data, asKey, asText);
        if (!pair) return respond(defaultPayload());
        // The settings arrive as JSON text inside the pair and pass two stages: text to
        // dictionary, then dictionary to DeviceSettings. Failure at either stage, whether by
        // nullopt, exception or null pointer, gives the same refusal, and the device is not asked.
        auto dictionary = sharedmodel::jsonDictionary(pair->second);
        if (!dictionary) return respond(defaultPayload());
        std::shared_ptr<gearbase::DeviceSettings> settings;
        try {
            settings = sharedmodel::object<gearbase::DeviceSettings>(*dictionary);
        } catch (const std::exception&) {
            return respond(defaultPayload());
        }
        if (!settings) return respond(defaultPayload());
        gearkeeper().updateSettings(DeviceID::fromKey(pair->first), settings, answering(std::move(respond)));
    });

    table.emplace_back(WebViewHandler::verifyFirmware, [this](const PagePayload& data, Respond respond) {
        logLine("`verifyFirmware`");
        auto pair = pairPayload(data, asText, asText);
        if (!pair) return respond(defaultPayload());
        auto [firmware, signature] = *pair;
        // Both files are checked up front, but the answers below follow a fixed order: relative
        // paths first, then a missing firmware file, then a missing signature, then anything else
        // unusable. If both files are missing, the page hears about the firmware file.
        auto firmwareCheck = checkFirmwarePath(firmware, environment_.maxFirmwareFileSize);
        auto signatureCheck = checkFirmwarePath(signature, environment_.maxFirmwareFileSize);
        // Comes before the tests for missing files, so a relative path such as "a.fwu" gets the
        // general refusal and not a message about a missing file.
        bool bothAbsolute = firmware.starts_with('/') && signature.starts_with('/');
        if (!bothAbsolute) return respond(defaultPayload());
        if (firmwareCheck == PathCheck::missing) {
            return respond(errorPayload(GearbaseError::fwuVerificationFail, "Missing firmware file"));
        }
        if (signatureCheck == PathCheck::missing) {
            return respond(
                errorPayload(GearbaseError::fwuVerificationMissingSignatureFile, "Missing firmware signature file"));
        }
        // What remains here is a file that is not missing and still fails the check, for instance
        // because of the size limit; it has no message of its own.
        if (firmwareCheck != PathCheck::usable || signatureCheck != PathCheck::usable) {
            return respond(defaultPayload());
        }
        Json failure;
        auto firmwareBookmark = bookmarkOf(firmware, failure);
        if (!firmwareBookmark) return respond(failure);
        auto signatureBookmark = bookmarkOf(signature, failure);
        if (!signatureBookmark) return respond(failure);
        gearkeeper().verifyFirmwareFileAtBookmark(
            *firmwareBookmark, *signatureBookmark,
            [post = owner_.post, this, respond, signature = signature](Json answer) {
                // The answer may arrive on another thread, while `this` may be used only on the
                // owner's. The outer lambda therefore only copies values into the block and does
                // not touch the table.
                post([this, respond, signature, answer] {
                    // Done whether the verification succeeded or failed, and before the page is
                    // answered, so the page's next request finds it already done.
                    cloudkeeper().cancelFirmwareDownloadingFrom(signature);
                    respond(answer);
                });
            });
    });

    table.emplace_back(WebViewHandler::startFirmwareUpdate, [this](const PagePayload& data, Respond respond) {
        logLine("`startFirmwareUpdate`");
        auto pair = pairPayload(data, asKey, asText);
        if (!pair) return respond(defaultPayload());
        auto [key, firmware] = *pair;
        if (checkFirmwarePath(firmware, environment_.maxFirmwareFileSize) != PathCheck::usable) {
            return respond(defaultPayload());
        }
        Json failure;
        auto bookmark = bookmarkOf(firmware, failure);
        if (!bookmark) return respond(failure);
        gearkeeper().startFirmwareUpdateFor(
            DeviceID::fromKey(key), *bookmark,
            [post = owner_.post, this, respond, key = key, firmware = firmware](Json answer) {
                post([this, respond, key, firmware, answer] {
                    cloudkeeper().cancelFirmwareDownloadingFrom(firmware);
                    // Only a start that succeeded is remembered. The status handler later looks
                    // the key up to decide whether the update is this process's to complete; a
                    // second start for the same base leaves one entry, since this is a set.
                    if (!isErrorPayload(answer)) updatesStarted_.insert(key);
                    respond(answer);
                });
            });
    });

    // A stop from any window stops the running update, whoever started it.
    table.emplace_back(WebViewHandler::stopFirmwareUpdate, [this](const PagePayload& data, Respond respond) {
        logLine("`stopFirmwareUpdate`");
        auto key = keyPayload(data);
        if (!key) return respond(defaultPayload());
        gearkeeper().stopFirmwareUpdateFor(DeviceID::fromKey(*key),
                                           [post = owner_.post, this, respond, key = *key](Json answer) {
                                               post([this, respond, key, answer] {
                                                   // If the stop fails, the key stays: the update may
                                                   // still be running, and it must then still be
                                                   // completed from here when it reads up to date.
                                                   if (!isErrorPayload(answer)) updatesStarted_.erase(key);
                                                   respond(answer);
                                               });
                                           });
    });

    table.emplace_back(WebViewHandler::getFirmwareUpdateStatus, [this](const PagePayload& data, Respond respond) {
        logLine("`firmwareUpdateState`");
        // An empty key asks for the update that runs, whichever base it updates (a
        // window opened during an update does not know the base).
        auto text = textPayload(data);
        if (!text) return respond(defaultPayload());
        auto deviceId = text->empty() ? DeviceID::empty() : DeviceID::fromKey(*text);
        gearkeeper().firmwareUpdateState(
            deviceId, [post = owner_.post, this, respond, deviceId](
                          std::shared_ptr<gearbase::FirmwareUpdateState> state, gearbase::OptionalError error) {
                // The bookkeeping and the answer are made in one block on the owner's thread, the
                // same thread on which start and stop change updatesStarted_, so the set needs no
                // lock.
                post([this, respond, deviceId, state, error] {
                    std::optional<Json> answer;
                    // Any end of the update, or none known: what this process
                    // started there is over. Only an update it started, seen up to
                    // date, is completed by it, once; another client's update is
                    // that client's to end.
                    const bool runs =
                        !error && state && state->state() && state->state() != gearbase::UpdateState::upToDate;
                    // Must be read before the erase in the next line. An up-to-date state counts
                    // as not running, so the first such report removes the key while `ours` still
                    // holds true; a second report finds no key and completes nothing.
                    const bool ours = updatesStarted_.contains(deviceId->key());
                    if (!runs) updatesStarted_.erase(deviceId->key());
                    if (error) {
                        // An error takes precedence over a state. With neither, `answer` stays
                        // empty and the page gets null.
                        answer = errorPayload(*error);
                    } else if (state) {
                        try {
                            answer = sharedmodel::jsonFrom(state, true);
                            if (ours && state->state() == gearbase::UpdateState::upToDate) {
                                // The result is ignored on purpose: the page is answered with the
                                // state just read and does not wait for the completion.
                                gearkeeper().completeFirmwareUpdateFor(deviceId, [](Json) {});
                            }
                        } catch (const std::exception& failure) {
                            answer = errorPayload(platform::archive::toErrorObject(failure));
                        }
                    }
                    // Only the first parameter reaches the page, localised.
                    if (answer && answer->is_object()) {
                        // Applies to a state and to an error payload alike. The list is replaced
                        // only if it is non-empty and holds nothing but strings: ["A", "B"]
                        // becomes one entry, the localised text for "A", while ["A", 5] is left as
                        // it is.
                        auto found = answer->find("messageParams");
                        if (found != answer->end() && found->is_array() && !found->empty() &&
                            std::all_of(found->begin(), found->end(), [](const Json& p) { return p.is_string(); })) {
                            *found = Json::array({localized(found->front().get<std::string>())});
                        }
                    }
                    respond(answer);
                });
            });
    });
}

}  // namespace pelmoraweb
