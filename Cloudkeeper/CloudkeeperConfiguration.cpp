// The configuration check (Cloudkeeper/ConfigurationCheck.h).
#include "Cloudkeeper/ConfigurationCheck.h"

#include <fmt/format.h>

#include "Platform/Logging/OutsideText.h"

#include <utility>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Cloudkeeper/ServerLinks.h"

namespace cloudkeeper {

using platform::archive::ErrorException;
using ServerError = ServerClient::ServerError;
using Result = ConfigurationCheckResult;

namespace {

constexpr sharedmodel::LogsScope kScope{0};

// An error's text in the log: the server client's own errors by case name, any
// other by its description.
std::string errorText(const ErrorObject& error) {
    if (error.domain == errorDomain(ServerError{})) return std::string(ServerClient::caseName(ServerError(error.code)));
    return platform::logging::outsideText(error.description());
}

Result resultOf(Result::Case kind) {
    Result result;
    result.kind = kind;
    return result;
}

// A failed part request: logged, then read by its status. Only the configuration
// request's own 404 says the configuration is gone; a missing linked file says
// nothing about it.
Result failedRequest(const ServerClient& client, const ErrorObject& error, bool linkedFile) {
    client.log(fmt::format("Check config failed: {}", errorText(error)), kScope, sharedmodel::logs::info);
    auto status = rejectedStatusCode(error);
    if (status == 304) return resultOf(Result::Case::unchanged);
    if (status == 404 && !linkedFile) return resultOf(Result::Case::notFound);
    return resultOf(Result::Case::failed);
}

}  // namespace

std::shared_ptr<ConfigurationInfo> ConfigurationInfo::fromJSON(const gearbase::coding::Decoder& decoder) {
    auto container = decoder.container();
    auto info = std::make_shared<ConfigurationInfo>();
    info->link = container.decodeString("link");
    info->checkSum = container.decodeString("checkSum");
    return info;
}

ConfigurationCheckResult checkConfiguration(ServerClient& client, const DeviceInfo& part,
                                            const gearbase::Device& device, const std::string& checksum,
                                            const std::string& base) {
    const std::string deviceKey =
        device.deviceId() ? device.deviceId()->key() : std::string(gearbase::DeviceID::kEmptyKey);
    const std::string partKey = part.deviceId ? part.deviceId->key() : std::string(gearbase::DeviceID::kEmptyKey);
    const std::string url =
        ServerClient::appendingPathComponents(base, {"configs", part.modelName, deviceKey, checksum, "IPUI", partKey});
    std::shared_ptr<ConfigurationInfo> info;
    try {
        info = client.request<ConfigurationInfo>(url, HTTPMethod::get, Parameters::object(), client.commonHeaders())
                   .wait();
    } catch (const ErrorException& failure) {
        return failedRequest(client, failure.error(), false);
    }
    if (info->checkSum == checksum) return resultOf(Result::Case::unchanged);

    auto link = fetchableLink(info->link);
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
    result.checkSum = info->checkSum;
    result.deviceSettings = *settings;
    return result;
}

void ServerClient::checkConfigurations() {
    auto base = defaults().serverBaseURI();
    if (!base) return;
    std::weak_ptr<ServerClient> weak = shared_from_this();
    gearkeeper()->devices(
        [weak, base = *base](std::vector<std::shared_ptr<gearbase::Device>> devices, gearbase::OptionalError error) {
            auto self = weak.lock();
            if (!self || error) return;
            // Every device's first operation, in list order, before any of them runs
            // on its own.
            for (const auto& device : devices) {
                if (!device || !device->deviceId()) continue;
                self->addServerOperation([self, device, base] {
                    DeviceConfigurationCheck check;
                    check.device = device;
                    check.parts = deviceParts(*device);
                    auto stored = sharedmodel::configuration(*device, self->defaults());
                    check.record = std::make_shared<sharedmodel::DeviceConfiguration>(
                        stored ? std::move(*stored) : sharedmodel::DeviceConfiguration(device->deviceId(), {}));
                    check.base = base;
                    // Behind everything already queued, the later devices' first operations among it.
                    self->addServerOperation([self, check] { checkDeviceConfigurations(self, check); });
                });
            }
        });
}

void checkDeviceConfigurations(const std::shared_ptr<ServerClient>& client, const DeviceConfigurationCheck& check) {
    auto& configs = check.record->configs();
    for (const auto& part : check.parts) {
        if (!part.deviceId) continue;
        const std::string& key = part.deviceId->key();
        auto entry = configs.find(key);
        const std::string checksum = entry != configs.end() ? entry->second.checkSum : std::string(kNoChecksum);
        auto result = checkConfiguration(*client, part, *check.device, checksum, check.base);
        switch (result.kind) {
            case Result::Case::notFound:
                if (checksum != kNoChecksum) configs.erase(key);
                break;
            case Result::Case::newConfiguration:
                try {
                    // Kept in the settings' own form: what does not read as settings is not kept.
                    auto settings = sharedmodel::object<gearbase::DeviceSettings>(result.deviceSettings);
                    if (settings)
                        configs[key] = sharedmodel::DeviceConfiguration::Configuration{
                            result.checkSum, sharedmodel::jsonFrom(*settings, true)};
                } catch (const std::exception&) {
                }
                break;
            case Result::Case::unchanged:
            case Result::Case::failed: break;
        }
    }
    // Asked from the queue, so the reply runs as a further operation of it.
    client->gearkeeper()->settings(
        check.device->deviceId(),
        [client, check](std::shared_ptr<gearbase::DeviceSettings> settings, gearbase::OptionalError) {
            if (!settings) return;
            client->addServerOperation([client, check, settings] { applyServerSettings(client, *settings, check); });
        });
}

void applyServerSettings(const std::shared_ptr<ServerClient>& client, const gearbase::DeviceSettings& settings,
                         const DeviceConfigurationCheck& check) {
    auto update = mergedServerSettings(settings, *check.record, check.parts, check.device->deviceId());
    if (!update) return;
    client->gearkeeper()->updateSettings(
        check.device->deviceId(), update,
        [client, check](std::shared_ptr<gearbase::DeviceSettings>, gearbase::OptionalError) {
            // Whatever the reply: the checksums and settings reach the record even
            // when the update failed; the next check compares again.
            sharedmodel::setConfiguration(*check.device, *check.record, client->defaults());
        });
}

void Cloudkeeper::checkConfigurations() { serverClient_->checkConfigurations(); }

}  // namespace cloudkeeper
