// The configuration check (Cloudkeeper/ConfigurationCheck.h).
#include "Cloudkeeper/ConfigurationCheck.h"

#include <fmt/format.h>

#include <utility>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Cloudkeeper/ServerLinks.h"

namespace cloudkeeper {

using platform::archive::ErrorException;
using ServerError = ServerClient::ServerError;
using Result = ConfigurationCheckResult;
using Summary = ConfigurationCheckSummary;

namespace {

Result resultOf(Result::Case kind) {
    Result result;
    result.kind = kind;
    return result;
}

// A failed part request: logged, then read by its status. Only the configuration
// request's own 404 says the configuration is gone; a missing linked file says
// nothing about it.
Result failedRequest(const ServerClient& client, const ErrorObject& error, bool linkedFile) {
    client.log(fmt::format("Check config failed: {}", ServerClient::errorText(error)), kScope, sharedmodel::logs::info);
    auto status = rejectedStatusCode(error);
    // A 304 counts as unchanged for the linked file as well. The error is kept only in a failed
    // result, where reasonOf reads it.
    if (status == 304) return resultOf(Result::Case::unchanged);
    if (status == 404 && !linkedFile) return resultOf(Result::Case::notFound);
    Result result = resultOf(Result::Case::failed);
    result.error = error;
    return result;
}

// A failed part's reason in the check's summary: no answer at all, or an answer
// that was an error or could not be used.
Summary::Reason reasonOf(const Result& result) {
    using platform::http::HttpError;
    // An HttpError means that the exchange itself broke down, except responseTooLarge, where an
    // answer did arrive but was too big to use. That one therefore counts as serverError, like the
    // remaining errors.
    if (result.error && result.error->domain == errorDomain(HttpError{}) &&
        result.error->code != static_cast<std::int64_t>(HttpError::responseTooLarge))
        return Summary::Reason::serverUnreachable;
    return Summary::Reason::serverError;
}

}  // namespace

std::shared_ptr<ConfigurationInfo> ConfigurationInfo::fromJSON(const gearbase::coding::Decoder& decoder) {
    auto container = decoder.container();
    auto info = std::make_shared<ConfigurationInfo>();
    info->link = container.decodeString("link");
    info->checkSum = container.decodeString("checkSum");
    return info;
}

// Takes up to two blocking requests: the first asks for the part's current link and checksum, the
// second fetches the linked file. Nothing is stored here; the caller applies the returned kind to
// its record, so a failure halfway leaves the record as it was.
ConfigurationCheckResult checkConfiguration(ServerClient& client, const DeviceInfo& part,
                                            const gearbase::Device& device, const std::string& checksum,
                                            const std::string& base) {
    const std::string deviceKey =
        device.deviceId() ? device.deviceId()->key() : std::string(gearbase::DeviceID::kEmptyKey);
    const std::string partKey = part.deviceId ? part.deviceId->key() : std::string(gearbase::DeviceID::kEmptyKey);
    // The known checksum is part of the path: model X with part key P on device D and checksum C
    // gives the components configs, X, D, C, IPUI, P.
    const std::string url =
        ServerClient::appendingPathComponents(base, {"configs", part.modelName, deviceKey, checksum, "IPUI", partKey});
    std::shared_ptr<ConfigurationInfo> info;
    try {
        info = client.request<ConfigurationInfo>(url, HTTPMethod::get, Parameters::object(), client.commonHeaders())
                   .wait();
    } catch (const ErrorException& failure) {
        return failedRequest(client, failure.error(), false);
    }
    // The server may also answer in full with the checksum already known; the file is then not
    // fetched.
    if (info->checkSum == checksum) return resultOf(Result::Case::unchanged);

    auto link = fetchableLink(info->link);
    // Passed as a linked-file failure, like the file errors below, so that it cannot come out as
    // notFound, which would make the caller erase the stored configuration.
    if (!link)
        return failedRequest(client, platform::archive::toErrorObject(ServerError::unableToCreateURLFromLink), true);
    Json file;
    try {
        file = client.requestJSON(*link, HTTPMethod::get, Parameters::object(), client.commonHeaders()).wait();
    } catch (const ErrorException& failure) {
        return failedRequest(client, failure.error(), true);
    }
    auto settings = file.find("deviceSettings");
    if (settings == file.end() || !settings->is_object())
        return failedRequest(client, platform::archive::toErrorObject(ServerError::unableToGetDeviceSettingsFromJSON),
                             true);
    Result result = resultOf(Result::Case::newConfiguration);
    // The server's own checksum is taken over, not one computed from the file, because it is
    // compared with the checksum in the server's next answer.
    result.checkSum = info->checkSum;
    result.deviceSettings = *settings;
    return result;
}

void ServerClient::checkConfigurations(ConfigurationCheckCompletion completion) {
    // Ends exactly once: at the latest when the last device's chain lets go of it.
    auto tally = std::make_shared<ConfigurationCheckTally>(std::move(completion));
    // Read once and carried along, so that the requests of this check go to the same address even
    // if the setting changes meanwhile.
    auto base = defaults().serverBaseURI();
    if (!base) return tally->fail(Summary::Failure::noUpdateServer);
    std::weak_ptr<ServerClient> weak = shared_from_this();
    gearkeeper()->devices([weak, base = *base, tally](std::vector<std::shared_ptr<gearbase::Device>> devices,
                                                      gearbase::OptionalError error) {
        auto self = weak.lock();
        if (!self) return tally->fail(Summary::Failure::checkEnded);
        if (error) return tally->fail(Summary::Failure::deviceListFailed);
        // Must come before the two loops: they dereference the ID unchecked, and a device needs
        // the same index in bases and in its share. Of A, B without an ID, and C, the bases are A
        // and C, and C's share has index 1.
        std::erase_if(devices, [](const auto& device) { return !device || !device->deviceId(); });
        std::vector<Summary::Base> bases;
        for (const auto& device : devices)
            bases.push_back({device->deviceId()->key(), device->deviceId()->serialNumber()});
        tally->start(std::move(bases));
        // Every device's first operation, in list order, before any of them runs
        // on its own.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            auto share = std::make_shared<ConfigurationCheckShare>(tally, i);
            self->addServerOperation([self, device = devices[i], base, share] {
                DeviceConfigurationCheck check;
                check.device = device;
                check.parts = deviceParts(*device);
                auto stored = sharedmodel::configuration(*device, self->defaults());
                // A device without a stored record starts with an empty one. The record is held by
                // pointer, so the copies of check in the later steps work on the same object.
                check.record = std::make_shared<sharedmodel::DeviceConfiguration>(
                    stored ? std::move(*stored) : sharedmodel::DeviceConfiguration(device->deviceId(), {}));
                check.base = base;
                check.share = share;
                // Behind everything already queued, the later devices' first operations among it.
                self->addServerOperation([self, check] { checkDeviceConfigurations(self, check); });
            });
        }
    });
}

// Brings the record up to date part by part, then asks the base for its settings and hands both to
// applyServerSettings. A failed part does not end the loop: it is reported to the share and the
// other parts are still asked.
void checkDeviceConfigurations(const std::shared_ptr<ServerClient>& client, const DeviceConfigurationCheck& check) {
    auto& configs = check.record->configs();
    for (const auto& part : check.parts) {
        if (!part.deviceId) continue;
        const std::string& key = part.deviceId->key();
        auto entry = configs.find(key);
        // An unknown part asks with kNoChecksum, so that the URL keeps its full number of
        // components.
        const std::string checksum = entry != configs.end() ? entry->second.checkSum : std::string(kNoChecksum);
        auto result = checkConfiguration(*client, part, *check.device, checksum, check.base);
        switch (result.kind) {
            case Result::Case::notFound:
                if (checksum != kNoChecksum) configs.erase(key);
                break;
            case Result::Case::newConfiguration:
                // Checksum and settings are replaced together or not at all. If the settings do
                // not read, the old checksum stays, where the new one would make the next check
                // take the unread file as unchanged.
                try {
                    // Kept in the settings' own form: what does not read as settings is not kept.
                    auto settings = sharedmodel::object<gearbase::DeviceSettings>(result.deviceSettings);
                    if (settings)
                        configs[key] = sharedmodel::DeviceConfiguration::Configuration{
                            result.checkSum, sharedmodel::jsonFrom(*settings, true)};
                } catch (const std::exception&) {
                }
                break;
            case Result::Case::failed: check.share->partFailed(reasonOf(result)); break;
            case Result::Case::unchanged: break;
        }
    }
    // Asked from the queue, so the reply runs as a further operation of it.
    client->gearkeeper()->settings(
        check.device->deviceId(),
        [client, check](std::shared_ptr<gearbase::DeviceSettings> settings, gearbase::OptionalError) {
            // Without the base's settings there is nothing to merge into. The changed record is
            // not stored on this path, so the next check starts again from the stored checksums.
            if (!settings) return check.share->fail(Summary::Reason::baseUnavailable);
            client->addServerOperation([client, check, settings] { applyServerSettings(client, *settings, check); });
        });
}

void applyServerSettings(const std::shared_ptr<ServerClient>& client, const gearbase::DeviceSettings& settings,
                         const DeviceConfigurationCheck& check) {
    auto update = mergedServerSettings(settings, *check.record, check.parts, check.device->deviceId());
    // A null update means that the merge has nothing to send to the base. The share then finishes
    // with false; true, below, marks an update that the base took without an error.
    if (!update) return check.share->finish(false);
    client->gearkeeper()->updateSettings(
        check.device->deviceId(), update,
        [client, check](std::shared_ptr<gearbase::DeviceSettings>, gearbase::OptionalError error) {
            // Whatever the reply: the checksums and settings reach the record even
            // when the update failed; the next check compares again.
            sharedmodel::setConfiguration(*check.device, *check.record, client->defaults());
            // Settled after the record is stored, so that whoever learns of the end from here
            // finds the new record in place.
            if (error) check.share->fail(Summary::Reason::baseRefused);
            else check.share->finish(true);
        });
}

void Cloudkeeper::checkConfigurations(ConfigurationCheckCompletion completion) {
    serverClient_->checkConfigurations(std::move(completion));
}

}  // namespace cloudkeeper
