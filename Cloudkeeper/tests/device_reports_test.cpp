/*
 * Runs trackDevices against a scripted device list, registrations and update server, and checks
 * which reports go out and in what order. The tests fill the fixture, start a pass, wait in settle
 * and compare the server's recorded requests, reduced to short strings by traffic, with an
 * expected list. The expected strings come from baseReport and headsetReport, and answerReports
 * cuts its paths out of the same strings, so scripted answers and expectations stay in step.
 * Requests pile up in the server, so a test with several passes must clear them or know that the
 * earlier passes sent none.
 */
#include <gtest/gtest.h>

#include "Gearbase/GearbaseError.h"
#include "support/CloudFixture.h"

namespace cloudtest {
namespace {

constexpr const char* kKey = "1234567890";

class DeviceReportsTest : public CloudFixture {
protected:
    // "POST <path>" for each report and "V" for each version request, in order.
    std::vector<std::string> traffic() const {
        std::vector<std::string> out;
        // Only a GET of the version path shrinks to "V"; anything else keeps its method and path,
        // so an unexpected request shows up in a failed comparison.
        for (const auto& r : server->requests())
            out.push_back(r.path == server->versionPath() && r.method == "GET" ? "V" : r.method + " " + r.path);
        return out;
    }
    // A base has no IPUI of its own here: its key fills both the key field and the IPUI field of
    // the path.
    std::string baseReport(const DeviceFacts& facts) const {
        return "POST " + server->reportPath({facts.modelNameFP, facts.key, facts.firmwareVersionFP, "IPUI", facts.key});
    }
    // Dereferences both optional headset fields, so it may only be called for facts that have them
    // set.
    std::string headsetReport(const DeviceFacts& facts, const std::string& ipui) const {
        return "POST " + server->reportPath({*facts.modelNamePP, facts.key, *facts.firmwareVersionPP, "IPUI", ipui});
    }
    void answerReports(const DeviceFacts& facts, const std::vector<std::string>& ipuis, int status, std::string body) {
        // Drops the five characters of "POST " to get back the bare path that the server is
        // scripted with.
        auto path = [](const std::string& line) { return line.substr(5); };
        server->answer("POST", path(baseReport(facts)), FakeUpdateServer::Answer::with(status, body));
        for (const auto& ipui : ipuis)
            server->answer("POST", path(headsetReport(facts, ipui)), FakeUpdateServer::Answer::with(status, body));
    }
};

// Leaves the key at its default; the tests file this device's registrations under kKey.
DeviceFacts headsetDevice() {
    DeviceFacts facts;
    facts.modelNamePP = "Headset X";
    facts.firmwareVersionPP = "3.4";
    facts.registrationKey = "AAAAAAAAAA";
    return facts;
}

TEST_F(DeviceReportsTest, EveryBaseAndEveryConnectedRegisteredHeadsetIsReportedBehindItsOwnVersionRequest) {
    const auto withHeadsets = headsetDevice();
    DeviceFacts plain;
    plain.key = "2222222222";
    plain.modelNameFP = "D10";
    addDevice(makeDevice(withHeadsets));
    addDevice(makeDevice(plain));
    // Of these four only the first and last may be reported: the second is not connected, and the
    // third is connected but has the empty key.
    registrations[kKey] = {makeRegistration("AAAAAAAAAA", true), makeRegistration("BBBBBBBBBB", false),
                           makeRegistration(std::string(gearbase::DeviceID::kEmptyKey), true),
                           makeRegistration("CCCCCCCCCC", true)};
    answerReports(withHeadsets, {"AAAAAAAAAA", "CCCCCCCCCC"}, 200, "{}");
    answerReports(plain, {}, 200, R"({"stored":true})");

    // One version request belongs to the pass itself and one precedes each report, so four reports
    // make five "V" entries.
    cloudkeeper->trackDevices();
    settle();
    // The device without headset data is queued while the list is handled; the
    // other device's reports when its registrations arrive, after the list.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"V", "V", baseReport(plain), "V", baseReport(withHeadsets), "V",
                                                   headsetReport(withHeadsets, "AAAAAAAAAA"), "V",
                                                   headsetReport(withHeadsets, "CCCCCCCCCC")}));
    for (const auto& r : server->requests()) {
        if (r.method != "POST") continue;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("UDID"), "udid-of-this-machine");
    }
    // Two devices but a single registrations request: the plain one has no headset data, so
    // nothing is asked for it.
    EXPECT_EQ(dataSourceRequests(),
              (std::vector<std::string>{"devicesWithCompletion:", "registrationsFor:completion:"}));
}

TEST_F(DeviceReportsTest, OnlyTheBaseIsReportedWhenHeadsetDataOrRegistrationsAreMissing) {
    struct Case {
        const char* name;
        DeviceFacts facts;
        std::optional<std::vector<std::shared_ptr<gearbase::Registration>>> registrations;  // none: an error
        bool asksForRegistrations;
    };
    auto noFirmware = headsetDevice();
    noFirmware.firmwareVersionPP.reset();
    const std::vector<Case> cases{
        {"headset registered but not connected", headsetDevice(), std::vector{makeRegistration("AAAAAAAAAA", false)},
         true},
        {"registration with the empty IPUI", headsetDevice(),
         std::vector{makeRegistration(std::string(gearbase::DeviceID::kEmptyKey), true)}, true},
        {"registrations cannot be read", headsetDevice(), std::nullopt, true},
        {"headset model without firmware", noFirmware, std::vector{makeRegistration("AAAAAAAAAA", true)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deviceList.clear();
        registrations.clear();
        server->clearRequests();
        // The source's count is not reset between cases, so each case measures its own share as a
        // difference.
        const auto asked = source_->count();
        addDevice(makeDevice(c.facts));
        // Leaving the entry out is how a case makes the registrations request fail.
        if (c.registrations) registrations[kKey] = *c.registrations;
        cloudkeeper->trackDevices();
        settle();
        EXPECT_EQ(traffic(), (std::vector<std::string>{"V", "V", baseReport(c.facts)}));
        // Two requests are the device list and the registrations; one is the list alone, when
        // incomplete headset data makes the second pointless.
        EXPECT_EQ(source_->count() - asked, c.asksForRegistrations ? 2u : 1u);
    }
}

TEST_F(DeviceReportsTest, FailedReportsChangeNothingVisible) {
    const auto facts = headsetDevice();
    addDevice(makeDevice(facts));
    registrations[kKey] = {makeRegistration("AAAAAAAAAA", true)};
    for (auto [status, body] : {std::pair{200, std::string("[1]")}, std::pair{200, std::string("not json")},
                                std::pair{500, std::string("{}")}}) {
        SCOPED_TRACE(body + " " + std::to_string(status));
        server->clearRequests();
        gearkeepertest::clearLogLines();
        answerReports(facts, {"AAAAAAAAAA"}, status, body);
        // Stored and answered version are the same, so the version request gives no news and the
        // reports are the only thing that can differ between rounds.
        defaults_->setServerVersion("kept");
        server->answerVersion("kept");
        cloudkeeper->trackDevices();
        settle();
        // Both reports are still sent; only the request log tells of the failures.
        EXPECT_EQ(traffic(),
                  (std::vector<std::string>{"V", "V", baseReport(facts), "V", headsetReport(facts, "AAAAAAAAAA")}));
        // Among the lines tagged "[scope 0]" that hold no backtick, only request lines are
        // allowed, so a failed report may not add a message of another kind.
        for (const auto& line : gearkeepertest::logLines()) {
            if (line.find("[scope 0]") != std::string::npos && line.find("`") == std::string::npos) {
                EXPECT_NE(line.find("   Request "), std::string::npos) << line;
            }
        }
    }
}

TEST_F(DeviceReportsTest, WithoutAServerAddressNothingIsReported) {
    addDevice(makeDevice(headsetDevice()));
    defaults_->setServerBaseURI(std::nullopt);
    cloudkeeper->trackDevices();
    settle();
    // Without an address the pass ends before the device list is even asked for, not merely before
    // sending.
    EXPECT_TRUE(dataSourceRequests().empty());
    EXPECT_TRUE(server->requests().empty());

    // A failed device list ends the pass after its one server operation.
    defaults_->setServerBaseURI(server->baseURL());
    deviceListError = platform::archive::toErrorObject(gearbase::GearbaseError::deviceBusy);
    cloudkeeper->trackDevices();
    settle();
    // The first pass sent nothing, so the single "V" is from this one, and the added device gets
    // no report.
    EXPECT_EQ(traffic(), std::vector<std::string>{"V"});
}

}  // namespace
}  // namespace cloudtest
