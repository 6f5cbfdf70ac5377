/*
 * Sets up and takes down the surroundings of the server client tests and builds their sample
 * records. SetUp starts the fake server, stores its address and installs a responder that answers
 * data-source calls from the tables, and only then creates the Cloudkeeper that uses all of it.
 * TearDown lets queued work finish and releases things in the reverse direction.
 */
#include "support/CloudFixture.h"

#include <mutex>

#include "Gearbase/GearbaseError.h"

namespace cloudtest {

using gearbase::DeviceID;
using gearbase::Gearbase;

// Without a registration key the device gets a null registration identifier, not an empty one.
std::shared_ptr<gearbase::Device> makeDevice(const DeviceFacts& facts) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromKey(facts.key), facts.registrationKey ? DeviceID::fromKey(*facts.registrationKey) : nullptr,
        facts.modelNameFP, facts.modelNamePP, std::nullopt, facts.firmwareVersionFP, facts.firmwareVersionPP, "2026",
        std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

std::shared_ptr<gearbase::Registration> makeRegistration(std::string ipuiKey, bool connected) {
    return std::make_shared<gearbase::Registration>("Headset", DeviceID::fromKey(ipuiKey), connected);
}

// Fixed values keep the expected headers and log texts the same on any machine; several tests
// spell them out literally.
cloudkeeper::HeaderSources testHeaderSources() {
    cloudkeeper::HeaderSources sources;
    sources.appBundleName = "Korvel";
    sources.appVersion = "2.3.4";
    sources.appBuildNumber = "56";
    sources.operatingSystemVersionString = "12 (6.1.0-test)";
    sources.udid = "udid-of-this-machine";
    return sources;
}

void CloudFixture::SetUp() {
    // Has to come first: `defaults_`, `source_` and `keeper_`, used below, belong to the base
    // fixture.
    GearkeeperFixture::SetUp();
    server = std::make_unique<FakeUpdateServer>();
    server->answerVersion("9.9");
    defaults_->setServerBaseURI(server->baseURL());
    source_->setResponder([this](gearkeepertest::RecordingGearbase::Call& call) {
        std::unique_lock lock(tablesMutex_);
        if (call.selector == "devicesWithCompletion:") {
            if (holdDeviceLists) return;
            // Copied under the lock and handed over after unlocking, so a completion that calls
            // back into the data source does not block on the same mutex.
            auto list = deviceList;
            auto error = deviceListError;
            lock.unlock();
            std::any_cast<Gearbase::DevicesCompletion>(call.completion)(error ? decltype(list){} : list, error);
        } else if (call.selector == "deviceFor:completion:") {
            auto found = devices.find(call.deviceKey);
            auto failed = deviceErrors.find(call.deviceKey);
            std::shared_ptr<gearbase::Device> device = found == devices.end() ? nullptr : found->second;
            gearbase::OptionalError error;
            // Record and error are looked up separately, so a key in both tables delivers both.
            if (failed != deviceErrors.end()) error = failed->second;
            lock.unlock();
            std::any_cast<Gearbase::DeviceCompletion>(call.completion)(device, error);
        } else if (call.selector == "registrationsFor:completion:") {
            auto found = registrations.find(call.deviceKey);
            lock.unlock();
            auto completion = std::any_cast<Gearbase::RegistrationsCompletion>(call.completion);
            if (found == registrations.end())
                completion({}, platform::archive::toErrorObject(gearbase::GearbaseError::deviceNotFound));
            else completion(found->second, std::nullopt);
        }
    });
    cloudkeeper = makeCloudkeeper();
    client = cloudkeeper->serverClient();
}

void CloudFixture::TearDown() {
    // Runs while server and tables still exist, because queued work may still use them.
    settle();
    // Both owners of the client go before the server does, so that no client outlives the server
    // it talks to.
    cloudkeeper.reset();
    client.reset();
    server.reset();
    GearkeeperFixture::TearDown();
}

std::shared_ptr<cloudkeeper::Cloudkeeper> CloudFixture::makeCloudkeeper(
    const std::function<void(cloudkeeper::ServerClient::Options&)>& configure) {
    cloudkeeper::ServerClient::Options options;
    // A plain pointer: the store must outlive every Cloudkeeper made here.
    options.defaults = defaults_.get();
    options.gearkeeper = keeper_;
    options.headers = cloudkeeper::ServerClient::makeHeaders(testHeaderSources());
    // Comes last so that a test's changes win over the defaults above.
    if (configure) configure(options);
    return cloudkeeper::Cloudkeeper::create(std::move(options));
}

void CloudFixture::settle() {
    if (!client) return;
    // Each queue may hand work to the other, so they are drained in turn. The last drain after the
    // loop takes what the final `sync` let through to the main queue.
    for (int round = 0; round < 4; ++round) {
        drainMain();
        client->queue()->sync([] {});
    }
    drainMain();
}

void CloudFixture::addDevice(std::shared_ptr<gearbase::Device> device) {
    std::lock_guard lock(tablesMutex_);
    // Adding a key twice leaves two entries in the list, while the lookup keeps the later device.
    deviceList.push_back(device);
    devices[device->deviceId()->key()] = device;
}

std::vector<std::string> CloudFixture::linesWith(const std::string& text) const {
    std::vector<std::string> out;
    // One element is a whole log entry, which may itself contain line breaks, so a match returns
    // all its fields together.
    for (const auto& line : gearkeepertest::logLines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace cloudtest
