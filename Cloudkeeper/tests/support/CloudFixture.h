// The server client's test fixture: the controller fixture (main queue on a
// thread of its own, in-memory app-group store, captured log lines, a controller
// on a recording data source) plus a fake update server whose address is the
// server base address, and a Cloudkeeper on all of them. The data source answers
// device, device-list and registration requests from tables the test fills.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cloudkeeper/Cloudkeeper.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "Gearkeeper/tests/support/Fixture.h"

namespace cloudtest {

using korvel::testing::FakeUpdateServer;

// A device record with the fields the server client reads.
struct DeviceFacts {
    std::string key = "1234567890";
    std::string modelNameFP = "M55 Base";
    std::string firmwareVersionFP = "1.2";
    std::optional<std::string> modelNamePP;
    std::optional<std::string> firmwareVersionPP;
    std::optional<std::string> registrationKey;
};
std::shared_ptr<gearbase::Device> makeDevice(const DeviceFacts& facts);
std::shared_ptr<gearbase::Registration> makeRegistration(std::string ipuiKey, bool connected);

// The header values the fixture's server clients send.
cloudkeeper::HeaderSources testHeaderSources();

class CloudFixture : public gearkeepertest::GearkeeperFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A Cloudkeeper on the fixture's store, controller and header table;
    // `configure` may change the options first.
    std::shared_ptr<cloudkeeper::Cloudkeeper> makeCloudkeeper(
        const std::function<void(cloudkeeper::ServerClient::Options&)>& configure = {});

    // Waits until the main queue and the server client's queue have run what
    // was queued, as long as that keeps queueing more (a few rounds).
    void settle();

    // Data-source answers: the device list (or an error), device lookups by key
    // (a key missing from `devices` answers neither record nor error), and
    // registrations by device key (missing: an error).
    std::vector<std::shared_ptr<gearbase::Device>> deviceList;
    std::optional<platform::archive::ErrorObject> deviceListError;
    std::map<std::string, std::shared_ptr<gearbase::Device>> devices;
    std::map<std::string, platform::archive::ErrorObject> deviceErrors;
    std::map<std::string, std::vector<std::shared_ptr<gearbase::Registration>>> registrations;
    // While true, device-list requests are recorded but not answered (the test
    // answers them through `source_`).
    std::atomic<bool> holdDeviceLists{false};
    // Puts `device` into the list and the lookups.
    void addDevice(std::shared_ptr<gearbase::Device> device);

    // The selectors the data source was asked for, in order.
    std::vector<std::string> dataSourceRequests() const { return source_->selectors(); }

    // The log lines containing `text`.
    std::vector<std::string> linesWith(const std::string& text) const;

    std::unique_ptr<FakeUpdateServer> server;
    std::shared_ptr<cloudkeeper::Cloudkeeper> cloudkeeper;
    std::shared_ptr<cloudkeeper::ServerClient> client;

private:
    std::mutex tablesMutex_;
};

}  // namespace cloudtest
