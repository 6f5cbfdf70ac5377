// Device reports: one POST for the base of every connected device and one for
// every connected, registered headset of a device that reports headset data. A
// report is a best-effort notice repeated by the next pass, so every failure is
// dropped without a log of its own (the request log still shows the exchange).
#include "Cloudkeeper/ServerClient.h"

namespace cloudkeeper {

void ServerClient::trackDevices() {
    if (!defaults().serverBaseURI()) return;
    std::weak_ptr<ServerClient> weak = shared_from_this();
    gearkeeper()->devices([weak](std::vector<std::shared_ptr<gearbase::Device>> devices, gearbase::OptionalError) {
        // A failed reply brings an empty list.
        auto self = weak.lock();
        if (!self) return;
        self->addServerOperation([self, devices = std::move(devices)] {
            for (const auto& device : devices)
                if (device) self->reportDevice(*device);
        });
    });
}

void ServerClient::reportDevice(const gearbase::Device& device) {
    auto base = defaults().serverBaseURI();
    if (!base || !device.deviceId()) return;
    const std::string& key = device.deviceId()->key();
    std::string baseURL = appendingPathComponents(
        *base, {"api", "devices", device.modelNameFP(), key, device.firmwareVersionFP(), "IPUI", key});
    if (!device.modelNamePP() || !device.firmwareVersionPP()) return postDeviceReports({baseURL});

    std::vector<std::string> headsetPrefix{"api", "devices", *device.modelNamePP(), key, *device.firmwareVersionPP(),
                                           "IPUI"};
    // Asked from `queue`, so the reply runs as a further block of it.
    gearkeeper()->registrations(
        device.deviceId(),
        [self = shared_from_this(), base = *base, baseURL, headsetPrefix](
            std::vector<std::shared_ptr<gearbase::Registration>> registrations, gearbase::OptionalError) {
            std::vector<std::string> urls{baseURL};
            for (const auto& registration : registrations) {
                if (!registration || !registration->connectedAndHasIPUI()) continue;
                auto components = headsetPrefix;
                components.push_back(registration->ipui()->key());
                urls.push_back(appendingPathComponents(base, components));
            }
            self->postDeviceReports(urls);
        });
}

void ServerClient::postDeviceReports(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        addServerOperation([self = shared_from_this(), url] {
            try {
                self->request<Empty>(url, HTTPMethod::post, Parameters::object(), self->commonHeaders()).wait();
            } catch (const std::exception&) {
            }
        });
    }
}

}  // namespace cloudkeeper
