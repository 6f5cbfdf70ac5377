/*
 * Asks the update server whether newer firmware exists for a device's base and for its registered
 * headset, and merges the two answers into one result per device. A check looks the device up by
 * its ID, then runs as one operation of the server client's queue: it builds the URLs, asks about
 * each part in turn, records the findings and posts the merged result to the main queue. Failed
 * requests travel as ErrorException up to checkPart, which turns them into result values. The map
 * of last outcomes, guarded by its mutex, keeps repeated checks from filling the log.
 */
#include "Cloudkeeper/Cloudkeeper.h"

#include <fmt/format.h>

#include <utility>

#include "Gearbase/GearbaseError.h"
#include "Platform/Logging/OutsideText.h"
#include "SharedModel/DeviceAdditions.h"

namespace cloudkeeper {

namespace dispatch = platform::dispatch;
using gearbase::Device;
using gearbase::DeviceID;
using platform::archive::ErrorException;
using ServerError = ServerClient::ServerError;

// ---- records ------------------------------------------------------------------------------

std::shared_ptr<FirmwareUpdateInfo> FirmwareUpdateInfo::fromJSON(const gearbase::coding::Decoder& decoder) {
    auto container = decoder.container();
    auto info = std::make_shared<FirmwareUpdateInfo>();
    info->link = container.decodeString("link");
    info->version = container.decodeString("version");
    return info;
}

Json FirmwareUpdateInfo::toJSON() const { return Json{{"link", link}, {"version", version}}; }

DevicePartFirmwareResult DevicePartFirmwareResult::newVersionAvailable(std::shared_ptr<FirmwareUpdateInfo> info) {
    DevicePartFirmwareResult result;
    result.kind = Case::newVersionAvailable;
    result.info = std::move(info);
    return result;
}

DevicePartFirmwareResult DevicePartFirmwareResult::failure(ErrorObject error) {
    DevicePartFirmwareResult result;
    result.kind = Case::failure;
    result.error = std::move(error);
    return result;
}

// Relies on the default member values: an empty result has the kind upToDate. Another default in
// the struct would change what this returns.
DevicePartFirmwareResult DevicePartFirmwareResult::upToDate() { return {}; }

DeviceFirmwaresResult DeviceFirmwaresResult::newVersionAvailable(std::shared_ptr<FirmwareUpdateInfo> fpInfo,
                                                                 std::shared_ptr<FirmwareUpdateInfo> ppInfo) {
    DeviceFirmwaresResult result;
    result.kind = Case::newVersionAvailable;
    result.fpInfo = std::move(fpInfo);
    result.ppInfo = std::move(ppInfo);
    return result;
}

// Sets error together with the kind; the web interface's checkFirmware dereferences error on the
// strength of the kind alone.
DeviceFirmwaresResult DeviceFirmwaresResult::failure(ErrorObject error) {
    DeviceFirmwaresResult result;
    result.kind = Case::failure;
    result.error = std::move(error);
    return result;
}

DeviceFirmwaresResult DeviceFirmwaresResult::upToDate() { return {}; }

// A failure of either part outweighs news of the other, and the base's failure comes before the
// headset's. With a failed base and a new headset version the handler gets the base's error alone,
// although checkPart has already recorded the headset's version.
DeviceFirmwaresResult mergeFirmwareResults(const DevicePartFirmwareResult& base,
                                           const DevicePartFirmwareResult& headset) {
    using Part = DevicePartFirmwareResult::Case;
    if (base.kind == Part::failure) return DeviceFirmwaresResult::failure(*base.error);
    if (headset.kind == Part::failure) return DeviceFirmwaresResult::failure(*headset.error);
    if (base.kind == Part::upToDate && headset.kind == Part::upToDate) return DeviceFirmwaresResult::upToDate();
    // Neither part failed and at least one has news, so one pointer may be null: an upToDate base
    // with a new headset version gives (nullptr, headset.info).
    return DeviceFirmwaresResult::newVersionAvailable(
        base.kind == Part::newVersionAvailable ? base.info : nullptr,
        headset.kind == Part::newVersionAvailable ? headset.info : nullptr);
}

// ---- the instance -------------------------------------------------------------------------

std::shared_ptr<Cloudkeeper> Cloudkeeper::create(Options options) {
    // The constructor is protected, which std::make_shared cannot reach, hence the plain new. A
    // shared_ptr must own the instance because the checks call shared_from_this.
    return std::shared_ptr<Cloudkeeper>(new Cloudkeeper(std::move(options)));
}

Cloudkeeper::Cloudkeeper(Options options) : serverClient_(ServerClient::create(std::move(options))) {}

const std::shared_ptr<Cloudkeeper>& Cloudkeeper::shared() {
    // Never destroyed: it lives as long as the process, and its session's thread and
    // event loop must not be torn down at exit while other threads may still use them.
    static const auto* instance = new std::shared_ptr<Cloudkeeper>(create());
    return *instance;
}

void Cloudkeeper::trackDevices() { serverClient_->trackDevices(); }

void Cloudkeeper::updateServerVersion() { serverClient_->updateServerVersion(); }

// ---- check URLs ---------------------------------------------------------------------------

std::optional<std::string> Cloudkeeper::baseFirmwareURL(const Device& device) const {
    auto base = serverClient_->defaults().serverBaseURI();
    if (!base || !device.deviceId()) return std::nullopt;
    const std::string& key = device.deviceId()->key();
    // The Mxx bases take their firmware over the air; every other model over USB.
    const char* kind = device.modelNameFP().starts_with("M") ? "ota" : "usb";
    // For model M1 with version 2 and key K the components are firmware, M1, ota, K, 2, IPUI, K.
    // The base's key fills both places, where the headset's URL ends in its registration ID.
    return ServerClient::appendingPathComponents(
        *base, {"firmware", device.modelNameFP(), kind, key, device.firmwareVersionFP(), "IPUI", key});
}

std::optional<std::string> Cloudkeeper::headsetFirmwareURL(const Device& device) const {
    auto base = serverClient_->defaults().serverBaseURI();
    // All four optional fields must be there, since each is dereferenced for the path below. A
    // device without a registered headset gets no URL, which checkHeadsetFirmware reads as nothing
    // to update.
    if (!base || !device.deviceId() || !device.modelNamePP() || !device.firmwareVersionPP() || !device.registrationId())
        return std::nullopt;
    return ServerClient::appendingPathComponents(
        *base, {"firmware", *device.modelNamePP(), "ota", device.deviceId()->key(), *device.firmwareVersionPP(), "IPUI",
                device.registrationId()->key()});
}

// The order matters to the callers, which pick by index: 0 is the base, 1 the headset. Whatever
// yields a headset URL also meets the base's needs (server address and device ID), so a single
// entry stands for the base.
std::vector<std::string> Cloudkeeper::firmwareURLs(const Device& device) const {
    std::vector<std::string> urls;
    if (auto url = baseFirmwareURL(device)) urls.push_back(std::move(*url));
    if (auto url = headsetFirmwareURL(device)) urls.push_back(std::move(*url));
    return urls;
}

// ---- one device ---------------------------------------------------------------------------

std::shared_ptr<FirmwareUpdateInfo> Cloudkeeper::fetchFirmwareUpdateInfo(const std::string& url) const {
    try {
        return serverClient_
            ->request<FirmwareUpdateInfo>(url, HTTPMethod::get, Parameters::object(), serverClient_->commonHeaders())
            .wait();
    } catch (const ErrorException& failure) {
        // Both statuses mean that there is nothing newer. This travels as an exception too, under
        // its own error, so that checkPart can tell it from a real failure; a 500, for instance,
        // becomes updateServerError with the original error's description.
        auto status = rejectedStatusCode(failure.error());
        if (status == 404 || status == 304) throw ErrorException(ServerError::firmwareUpToDate);
        throw ErrorException(gearbase::withPayload(gearbase::GearbaseError::updateServerError, "",
                                                   {localizedDescription(failure.error())}));
    }
}

// One flow serves both parts: basePart picks the FP or the PP setters, so neither part overwrites
// the other's additions. The finding is logged and recorded before it is returned.
DevicePartFirmwareResult Cloudkeeper::checkPart(const Device& device, const std::string& url,
                                                const std::string& modelName, bool basePart) const {
    sharedmodel::DeviceAdditions additions(device, serverClient_->defaults());
    auto setVersion = basePart ? &sharedmodel::DeviceAdditions::setNewFirmwareVersionFP
                               : &sharedmodel::DeviceAdditions::setNewFirmwareVersionPP;
    auto setURL = basePart ? &sharedmodel::DeviceAdditions::setNewFirmwareVersionFPURL
                           : &sharedmodel::DeviceAdditions::setNewFirmwareVersionPPURL;
    try {
        auto info = fetchFirmwareUpdateInfo(url);
        logCheckOutcome(device, modelName, basePart,
                        fmt::format("New firmware for {}: {}", partName(device, modelName),
                                    platform::logging::outsideText(info->version)));
        (additions.*setVersion)(info->version);
        (additions.*setURL)(info->link);
        return DevicePartFirmwareResult::newVersionAvailable(std::move(info));
    } catch (const ErrorException& failure) {
        const auto& error = failure.error();
        // A real failure says nothing about versions, so the additions keep what an earlier check
        // stored. Only the answer that the firmware is up to date clears them, below.
        if (!platform::archive::errorIs(error, ServerError::firmwareUpToDate)) {
            logFailure(device, modelName, basePart, error);
            return DevicePartFirmwareResult::failure(error);
        }
        (additions.*setVersion)(std::nullopt);
        (additions.*setURL)(std::nullopt);
        logCheckOutcome(device, modelName, basePart,
                        fmt::format("Firmware up to date for {}", partName(device, modelName)));
        return DevicePartFirmwareResult::upToDate();
    }
}

std::string Cloudkeeper::partName(const Device& device, const std::string& modelName) {
    return fmt::format("{} on base {}", platform::logging::outsideText(modelName),
                       device.deviceId() ? device.deviceId()->key() : std::string(DeviceID::kEmptyKey));
}

void Cloudkeeper::logFailure(const Device& device, const std::string& modelName, bool basePart,
                             const ErrorObject& error) const {
    logCheckOutcome(
        device, modelName, basePart,
        fmt::format("Check firmware failed for {}: {}", partName(device, modelName), ServerClient::errorText(error)),
        error);
}

// Compares with the part's last outcome and updates it under the lock, then logs from local
// copies. Three failures of one kind and then a success give an error line, two debug lines (2,
// then 3 checks in a row), and at the success "fails no more, after 3 failed checks" followed by
// the success line.
void Cloudkeeper::logCheckOutcome(const Device& device, const std::string& modelName, bool basePart,
                                  const std::string& line, const std::optional<ErrorObject>& failure) const {
    const bool failed = failure.has_value();
    const auto key =
        fmt::format("{} {}", device.deviceId() ? device.deviceId()->key() : std::string(), basePart ? "FP" : "PP");
    // A failure is the same as the last when it is of the same kind, whatever its
    // details (a transfer's text may change from one check to the next).
    const auto condition = failure ? fmt::format("{} {}", failure->domain, failure->code) : line;
    std::size_t times = 0;
    bool again = false;
    bool failureEnded = false;
    {
        std::lock_guard lock(outcomesMutex_);
        auto [last, inserted] = lastOutcomes_.try_emplace(key);
        auto& outcome = last->second;
        // A fresh entry holds an empty condition and is no earlier finding, hence the inserted
        // flag. For a success the condition is the whole line, so version 1.1 after 1.0 counts as
        // a change and is logged.
        if (!inserted && outcome.condition == condition) {
            again = true;
            times = ++outcome.times;
        } else {
            // The old count must be read before the outcome is overwritten. A failure of another
            // kind also ends the last one: the log then gets the end first and the new error after
            // it.
            failureEnded = !inserted && outcome.failed;
            times = outcome.times;
            outcome = CheckOutcome{condition, failed, 1};
        }
    }
    if (again) {
        if (failed) log(fmt::format("{} (again, {} checks in a row)", line, times), kScope, sharedmodel::logs::debug);
        return;
    }
    if (failureEnded)
        log(fmt::format("Check firmware for {} fails no more, after {} failed checks", partName(device, modelName),
                        times),
            kScope, sharedmodel::logs::info);
    log(line, kScope, failed ? sharedmodel::logs::error : sharedmodel::logs::info);
}

DevicePartFirmwareResult Cloudkeeper::checkBaseFirmware(const Device& device) const {
    auto urls = firmwareURLs(device);
    // Empty when there is no server address or the device has no ID. For the base this is a
    // failure, while the headset's missing URL counts as up to date, so the merge reports this
    // error.
    if (urls.empty()) {
        auto error = platform::archive::toErrorObject(ServerError::noFirmwareInfo);
        logFailure(device, device.modelNameFP(), true, error);
        return DevicePartFirmwareResult::failure(std::move(error));
    }
    return checkPart(device, urls[0], device.modelNameFP(), true);
}

DevicePartFirmwareResult Cloudkeeper::checkHeadsetFirmware(const Device& device) const {
    auto urls = firmwareURLs(device);
    // Two URLs mean that the headset's exists and stands at index 1. Otherwise there is no headset
    // to ask about, which must not spoil the base's result.
    if (urls.size() != 2) return DevicePartFirmwareResult::upToDate();
    return checkPart(device, urls[1], device.modelNamePP().value_or(""), false);
}

void Cloudkeeper::checkDeviceFirmwares(const Device& device, FirmwaresHandler handler) const {
    // The parts are checked one after the other. A failed base does not stop the headset's check,
    // whose log and additions are still brought up to date.
    auto base = checkBaseFirmware(device);
    auto headset = checkHeadsetFirmware(device);
    // The merge is evaluated here, while the capture is built; only the handler call waits for the
    // main queue.
    dispatch::mainQueue()->async(
        [handler = std::move(handler), result = mergeFirmwareResults(base, headset)] { handler(result); });
}

// ---- the checks ---------------------------------------------------------------------------

void Cloudkeeper::checkListedFirmware(std::shared_ptr<DeviceID> deviceId, FirmwaresHandler completion) {
    // Weak while the lookup is pending, so that the lookup does not keep the instance alive. The
    // queued operation holds it strongly, because the check uses it to the end.
    std::weak_ptr<Cloudkeeper> weak = shared_from_this();
    // Copied before the ID is moved into the lookup; the not-found message still needs it.
    auto key = deviceId ? deviceId->key() : std::string(DeviceID::kEmptyKey);
    serverClient_->gearkeeper()->device(
        std::move(deviceId),
        [weak, key, completion = std::move(completion)](std::shared_ptr<Device> device, gearbase::OptionalError error) {
            if (device) {
                auto self = weak.lock();
                if (!self) return;
                self->serverClient_->addServerOperation(
                    [self, device, completion] { self->checkDeviceFirmwares(*device, completion); });
            } else if (error) {
                completion(DeviceFirmwaresResult::failure(std::move(*error)));
            } else {
                // Neither a record nor an error: the device is not there (the web
                // page must still get an answer).
                completion(DeviceFirmwaresResult::failure(
                    gearbase::withPayload(gearbase::GearbaseError::deviceNotFound,
                                          fmt::format("ERROR: Device with serial key {} was not found!", key), {})));
            }
        });
}

void Cloudkeeper::checkFirmware(std::shared_ptr<DeviceID> deviceId, FirmwaresHandler completion) {
    if (!serverClient_->defaults().serverBaseURI())
        return completion(
            DeviceFirmwaresResult::failure(platform::archive::toErrorObject(CheckFirmwareError::noServerBaseURI)));
    checkListedFirmware(std::move(deviceId), std::move(completion));
}

void Cloudkeeper::checkFirmware(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion) {
    auto payload = [](const ErrorObject& error) {
        return gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error));
    };
    if (!serverClient_->defaults().serverBaseURI())
        return completion(payload(platform::archive::toErrorObject(CheckFirmwareError::noServerBaseURI)));
    // The lambda takes a DeviceFirmwaresResult, so this call resolves to the FirmwaresHandler
    // overload and not back to this one.
    checkFirmware(std::move(deviceId), [payload, completion = std::move(completion)](DeviceFirmwaresResult result) {
        if (result.kind == DeviceFirmwaresResult::Case::failure) completion(payload(*result.error));
        else completion(nlohmann::json(std::string(gearkeeper::ModelKey::success)));
    });
}

void Cloudkeeper::checkFirmwares(FirmwaresHandler handler) {
    if (!serverClient_->defaults().serverBaseURI()) return;
    std::weak_ptr<Cloudkeeper> weak = shared_from_this();
    std::weak_ptr<ServerClient> weakClient = serverClient_;
    serverClient_->gearkeeper()->devices(
        [weak, weakClient, handler = std::move(handler)](std::vector<std::shared_ptr<Device>> devices,
                                                         gearbase::OptionalError error) {
            auto self = weak.lock();
            if (!self || !weakClient.lock() || error) return;
            // The list supplies only the IDs: checkListedFirmware looks each device up again and
            // queues its check separately.
            for (const auto& device : devices) {
                if (!device) continue;
                // Read again for each device, because the address may have been cleared since the
                // check began.
                if (!self->serverClient_->defaults().serverBaseURI())
                    handler(DeviceFirmwaresResult::failure(
                        platform::archive::toErrorObject(CheckFirmwareError::noServerBaseURI)));
                else self->checkListedFirmware(device->deviceId(), handler);
            }
        });
}

}  // namespace cloudkeeper
