/*
 * Runs firmware checks against fake update servers and compares what reaches the callers, the
 * servers, the log and the stored additions. The merge of two part results is tested on its own
 * first; after that, a typical test adds devices, sets the answers, starts a check and lets its
 * queued work finish before it reads the outcome. Results gathers the answers from whichever
 * thread delivers them, under its mutex. The two tests with a slow server build their own client
 * and poll for the outcome instead, since their checks end by a limit or an address change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Gearbase/GearbaseError.h"
#include "SharedModel/DeviceAdditions.h"
#include "support/CloudFixture.h"

namespace cloudtest {
namespace {

using cloudkeeper::CheckFirmwareError;
using cloudkeeper::DeviceFirmwaresResult;
using cloudkeeper::DevicePartFirmwareResult;
using cloudkeeper::FirmwareUpdateInfo;
using cloudkeeper::ServerClient;
using gearbase::DeviceID;
using platform::archive::ErrorObject;
using Kind = DeviceFirmwaresResult::Case;

// The serial that DeviceFacts carries unless a test changes it; checks started with this key find
// the device only while the two agree.
constexpr const char* kKey = "1234567890";
constexpr const char* kRegistration = "ABCDEF0123";

// The three headset facts are set together because a headset is asked about only when model,
// firmware version and registration are all there; the URL test removes one at a time.
DeviceFacts withHeadset() {
    DeviceFacts facts;
    facts.modelNamePP = "Headset X";
    facts.firmwareVersionPP = "3.4";
    facts.registrationKey = kRegistration;
    return facts;
}

// Results handed to a handler, with whether each arrived on the main queue.
struct Results {
    // Guards the three lists: handlers may run on another thread while a test polls count().
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeviceFirmwaresResult> list;
    std::vector<bool> onMain;
    std::vector<nlohmann::json> values;

    // The handler keeps a pointer to this object, so a Results on the stack must outlive its
    // check; tests that can stop before the check ends hold it in a shared pointer which the
    // callback copies.
    cloudkeeper::Cloudkeeper::FirmwaresHandler handler() {
        return [this](DeviceFirmwaresResult result) {
            {
                std::lock_guard lock(mutex);
                list.push_back(std::move(result));
                onMain.push_back(platform::dispatch::isMainThread());
            }
            changed.notify_all();
        };
    }
    cloudkeeper::Cloudkeeper::JSONCompletion web() {
        return [this](nlohmann::json value) {
            {
                std::lock_guard lock(mutex);
                values.push_back(std::move(value));
            }
            changed.notify_all();
        };
    }
    // Adds both kinds of answer, so one check counts as 1 whichever callback it was given.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return list.size() + values.size();
    }
};

// A failure reaches the web side as an object and is reduced to its error type. Success is a bare
// JSON string, which dump() returns with its quotes, hence the escaped quotes in the expected
// text.
std::string payloadType(const nlohmann::json& value) {
    return value.is_object() ? value.value("apiErrorType", "") : value.dump();
}

class CloudkeeperTest : public CloudFixture {
protected:
    // The base is its own subject, so its serial fills both the third and the last place: model
    // M55 Base at version 1.2 gives /firmware/M55%20Base/ota/1234567890/1.2/IPUI/1234567890.
    std::string baseCheckPath(const DeviceFacts& facts, const char* kind = "ota") const {
        return server->firmwarePath({facts.modelNameFP, kind, facts.key, facts.firmwareVersionFP, "IPUI", facts.key});
    }
    // The base's serial stays in third place and the headset's registration comes last. Three
    // optionals are dereferenced here, so the facts must hold complete headset data.
    std::string headsetCheckPath(const DeviceFacts& facts) const {
        return server->firmwarePath(
            {*facts.modelNamePP, "ota", facts.key, *facts.firmwareVersionPP, "IPUI", *facts.registrationKey});
    }
    sharedmodel::DeviceAdditions additions() {
        return sharedmodel::DeviceAdditions(*DeviceID::fromKey(kKey), *defaults_);
    }
    // Old values make three outcomes distinguishable afterwards: a new version replaces them, an
    // up-to-date part clears them to "-|-", and a part that failed or was not asked leaves them as
    // they were.
    void presetAdditions() {
        auto a = additions();
        a.setNewFirmwareVersionFP("old-fp");
        a.setNewFirmwareVersionFPURL("old-fp-url");
        a.setNewFirmwareVersionPP("old-pp");
        a.setNewFirmwareVersionPPURL("old-pp-url");
    }
    // The four additions as "version|url" for the base, then the headset; "-" for absent.
    std::pair<std::string, std::string> additionTexts() {
        auto a = additions();
        auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
        return {text(a.newFirmwareVersionFP()) + "|" + text(a.newFirmwareVersionFPURL()),
                text(a.newFirmwareVersionPP()) + "|" + text(a.newFirmwareVersionPPURL())};
    }
};

// A failure of the base outranks everything, then one of the headset, then a new version of either
// part; up to date remains when neither has more to say. A failure drops the information of a part
// that did succeed: newFP with headsetFailed gives no fpInfo.
TEST(FirmwareResults, TheMergeTable) {
    auto fp = std::make_shared<FirmwareUpdateInfo>("https://f/fp", "2.0");
    auto pp = std::make_shared<FirmwareUpdateInfo>("https://f/pp", "4.0");
    // Two different errors, so the row where both parts fail shows which one is handed on.
    auto baseError = platform::archive::toErrorObject(gearbase::GearbaseError::updateServerError);
    auto headsetError = platform::archive::toErrorObject(ServerClient::ServerError::noFirmwareInfo);
    const auto newFP = DevicePartFirmwareResult::newVersionAvailable(fp);
    const auto newPP = DevicePartFirmwareResult::newVersionAvailable(pp);
    const auto upToDate = DevicePartFirmwareResult::upToDate();
    const auto baseFailed = DevicePartFirmwareResult::failure(baseError);
    const auto headsetFailed = DevicePartFirmwareResult::failure(headsetError);
    struct Case {
        DevicePartFirmwareResult base, headset;
        Kind kind;
        std::shared_ptr<FirmwareUpdateInfo> fpInfo, ppInfo;
        std::optional<ErrorObject> error;
    };
    const std::vector<Case> cases{
        {baseFailed, newPP, Kind::failure, nullptr, nullptr, baseError},
        {baseFailed, headsetFailed, Kind::failure, nullptr, nullptr, baseError},
        {baseFailed, upToDate, Kind::failure, nullptr, nullptr, baseError},
        {newFP, headsetFailed, Kind::failure, nullptr, nullptr, headsetError},
        {upToDate, headsetFailed, Kind::failure, nullptr, nullptr, headsetError},
        {newFP, newPP, Kind::newVersionAvailable, fp, pp, std::nullopt},
        {upToDate, newPP, Kind::newVersionAvailable, nullptr, pp, std::nullopt},
        {newFP, upToDate, Kind::newVersionAvailable, fp, nullptr, std::nullopt},
        {upToDate, upToDate, Kind::upToDate, nullptr, nullptr, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto merged = cloudkeeper::mergeFirmwareResults(cases[i].base, cases[i].headset);
        EXPECT_EQ(merged.kind, cases[i].kind);
        // Shared pointers compare by address here, so the merge has to pass on the very same
        // object, not an equal copy.
        EXPECT_EQ(merged.fpInfo, cases[i].fpInfo);
        EXPECT_EQ(merged.ppInfo, cases[i].ppInfo);
        EXPECT_EQ(merged.error, cases[i].error);
    }
}

// The transport in the URL follows the base's model name, while a headset is asked about over the
// air even beside a USB base. Leaving out any one of the three headset facts removes the second
// URL and keeps the first.
TEST_F(CloudkeeperTest, CheckURLsAskOverTheAirForMxxBasesAndHeadsetsAndOverUSBForOtherBases) {
    const std::string base = server->baseURL();
    auto without = [](auto change) {
        auto facts = withHeadset();
        change(facts);
        return facts;
    };
    struct Case {
        const char* name;
        DeviceFacts facts;
        std::vector<std::string> urls;
    };
    // The slash in D10/2 must come out as %2F, or the model name would split into two path
    // segments.
    const std::vector<Case> cases{
        {"Mxx base with headset",
         withHeadset(),
         {base + "/firmware/M55%20Base/ota/1234567890/1.2/IPUI/1234567890",
          base + "/firmware/Headset%20X/ota/1234567890/3.4/IPUI/ABCDEF0123"}},
        {"other base",
         without([](DeviceFacts& s) { s.modelNameFP = "D10/2"; }),
         {base + "/firmware/D10%2F2/usb/1234567890/1.2/IPUI/1234567890",
          base + "/firmware/Headset%20X/ota/1234567890/3.4/IPUI/ABCDEF0123"}},
        {"no headset model",
         without([](DeviceFacts& s) { s.modelNamePP.reset(); }),
         {base + "/firmware/M55%20Base/ota/1234567890/1.2/IPUI/1234567890"}},
        {"no headset firmware",
         without([](DeviceFacts& s) { s.firmwareVersionPP.reset(); }),
         {base + "/firmware/M55%20Base/ota/1234567890/1.2/IPUI/1234567890"}},
        {"no registration",
         without([](DeviceFacts& s) { s.registrationKey.reset(); }),
         {base + "/firmware/M55%20Base/ota/1234567890/1.2/IPUI/1234567890"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloudkeeper->firmwareURLs(*makeDevice(c.facts)), c.urls);
    }
    // Without a server address there is nothing to build on, and the list is empty even for a
    // device with both parts.
    defaults_->setServerBaseURI(std::nullopt);
    EXPECT_TRUE(cloudkeeper->firmwareURLs(*makeDevice(withHeadset())).empty());
}

TEST_F(CloudkeeperTest, BothPartsAreAskedMergedAndRecorded) {
    const auto facts = withHeadset();
    addDevice(makeDevice(facts));
    // The member "extra" shows that an unknown key does not stop the decoding.
    const std::string fp = R"({"link":"https://f.example/fp.bin","version":"2.0","extra":1})";
    const std::string pp = R"({"link":"https://f.example/pp.bin","version":"4.0"})";
    const std::string failed = "Response status code was unacceptable: 500.";
    struct Case {
        const char* name;
        int baseStatus;
        std::string baseBody;
        int headsetStatus;
        std::string headsetBody;
        Kind kind;
        bool fpInfo, ppInfo;
        std::string errorParameter;  // for failures: the update-server error's parameter
        std::pair<std::string, std::string> additions;
    };
    // Each part is recorded by its own outcome, apart from the merged result: 200 with a readable
    // body stores version and link, 404 and 304 clear them, a failure keeps the old ones. So in
    // "base failed, headset new" the check as a whole fails, yet the headset's 4.0 is stored
    // beside old-fp.
    const std::vector<Case> cases{
        {"both new",
         200,
         fp,
         200,
         pp,
         Kind::newVersionAvailable,
         true,
         true,
         "",
         {"2.0|https://f.example/fp.bin", "4.0|https://f.example/pp.bin"}},
        {"base up to date",
         404,
         "",
         200,
         pp,
         Kind::newVersionAvailable,
         false,
         true,
         "",
         {"-|-", "4.0|https://f.example/pp.bin"}},
        {"headset up to date",
         200,
         fp,
         304,
         "",
         Kind::newVersionAvailable,
         true,
         false,
         "",
         {"2.0|https://f.example/fp.bin", "-|-"}},
        {"both up to date", 304, "", 404, "", Kind::upToDate, false, false, "", {"-|-", "-|-"}},
        {"base failed, headset new",
         500,
         "{}",
         200,
         pp,
         Kind::failure,
         false,
         false,
         failed,
         {"old-fp|old-fp-url", "4.0|https://f.example/pp.bin"}},
        {"headset answer undecodable",
         200,
         fp,
         200,
         R"({"link":1,"version":"4"})",
         Kind::failure,
         false,
         false,
         "",
         {"2.0|https://f.example/fp.bin", "old-pp|old-pp-url"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->answer("GET", baseCheckPath(facts), FakeUpdateServer::Answer::with(c.baseStatus, c.baseBody));
        server->answer("GET", headsetCheckPath(facts), FakeUpdateServer::Answer::with(c.headsetStatus, c.headsetBody));
        for (bool web : {false, true}) {
            // Reset for each run, since the run before has overwritten the additions and the
            // requests are counted from zero below.
            presetAdditions();
            server->clearRequests();
            Results results;
            if (web) cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.web());
            else cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.handler());
            settle();
            ASSERT_EQ(results.count(), 1u);
            EXPECT_EQ(server->requests().size(), 3u);  // the version, the base part, the headset part
            // Holds for the base's 500 as well: a failed base does not keep the headset from being
            // asked.
            EXPECT_EQ(server->requestsTo(headsetCheckPath(facts)).size(), 1u);
            EXPECT_EQ(additionTexts(), c.additions);
            // The web side is not told whether a new version was found; it gets "Success" for that
            // and for up to date alike.
            if (web) {
                EXPECT_EQ(payloadType(results.values[0]),
                          c.kind == Kind::failure ? "ERROR_UPDATE_SERVER" : "\"Success\"");
                // The web callback fills values and leaves list empty, so the checks by index
                // below apply to the other run.
                continue;
            }
            const auto& result = results.list[0];
            EXPECT_TRUE(results.onMain[0]);
            EXPECT_EQ(result.kind, c.kind);
            EXPECT_EQ(result.fpInfo != nullptr, c.fpInfo);
            EXPECT_EQ(result.ppInfo != nullptr, c.ppInfo);
            if (c.fpInfo) {
                EXPECT_EQ(*result.fpInfo, FirmwareUpdateInfo("https://f.example/fp.bin", "2.0"));
            }
            if (c.ppInfo) {
                EXPECT_EQ(*result.ppInfo, FirmwareUpdateInfo("https://f.example/pp.bin", "4.0"));
            }
            if (c.kind == Kind::failure) {
                ASSERT_TRUE(result.error);
                auto payload = gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(*result.error));
                EXPECT_EQ(payload["apiErrorType"], "ERROR_UPDATE_SERVER");
                EXPECT_EQ(payload["apiErrorMessage"], "");
                ASSERT_EQ(payload["messageParams"].size(), 1u);
                // An empty parameter in a case means its text is not compared; for the undecodable
                // answer just its presence is checked.
                if (!c.errorParameter.empty()) {
                    EXPECT_EQ(payload["messageParams"][0], c.errorParameter);
                }
            }
        }
    }
}

// Up to date is no failure: it is said at the info level, with no failure line; every
// line names the base.
TEST_F(CloudkeeperTest, AnUpToDatePartIsLoggedAsUpToDateAndNoFailure) {
    const auto facts = withHeadset();
    addDevice(makeDevice(facts));
    server->answer("GET", baseCheckPath(facts), FakeUpdateServer::Answer::with(404, ""));
    server->answerJSON(headsetCheckPath(facts), R"({"link":"https://f.example/pp.bin","version":"4.0"})");
    gearkeepertest::clearLogLines();
    Results results;
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.handler());
    settle();
    std::vector<std::string> lines;
    // Lines about single requests are dropped, and the rest is kept by model name. The exact list
    // below then also fixes the order, base before headset.
    for (const auto& line : gearkeepertest::logLines())
        if (line.find("   Request ") == std::string::npos &&
            (line.find(" for M55 Base") != std::string::npos || line.find(" for Headset X") != std::string::npos))
            lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"[scope 0] Firmware up to date for M55 Base on base 1234567890",
                                               "[scope 0] New firmware for Headset X on base 1234567890: 4.0"}));
    EXPECT_TRUE(gearkeepertest::errorLogLines().empty()) << ::testing::PrintToString(gearkeepertest::errorLogLines());
}

// The helper checks every base now and then: a failure that lasts was logged at the
// error level at every check, without the base's serial. It is logged once when it
// begins, and once when it ends, with the number of checks that found it; what a
// check finds again adds no line above the debug level; each base is named.
TEST_F(CloudkeeperTest, ARepeatedOutcomeIsLoggedWhenItBeginsAndWhenItEnds) {
    DeviceFacts first;
    DeviceFacts second;
    second.key = "2222222222";
    addDevice(makeDevice(first));
    addDevice(makeDevice(second));
    server->answer("GET", baseCheckPath(first), FakeUpdateServer::Answer::with(500, ""));
    server->answer("GET", baseCheckPath(second), FakeUpdateServer::Answer::with(500, ""));
    gearkeepertest::clearLogLines();
    auto checkAll = [&] {
        Results results;
        cloudkeeper->checkFirmwares(results.handler());
        settle();
        EXPECT_EQ(results.count(), 2u);
    };
    // The lines about a base, but for those that count a repeat (debug).
    auto said = [](bool counts) {
        std::vector<std::string> out;
        for (const auto& line : gearkeepertest::logLines())
            if (line.find(" on base ") != std::string::npos &&
                (line.find(" checks in a row)") != std::string::npos) == counts)
                out.push_back(line);
        return out;
    };
    // The failure's details change; it is the same failure.
    checkAll();
    server->answer("GET", baseCheckPath(first), FakeUpdateServer::Answer::with(503, ""));
    checkAll();
    checkAll();
    auto errors = gearkeepertest::errorLogLines();
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    // Sorting puts 1234567890 before 2222222222 whichever base was logged first.
    std::ranges::sort(errors);
    EXPECT_TRUE(errors[0].starts_with("[scope 0] Check firmware failed for M55 Base on base 1234567890: "))
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("[scope 0] Check firmware failed for M55 Base on base 2222222222: "))
        << errors[1];
    // Apart from the counted repeats, the error lines are the whole of what was said about the
    // bases.
    EXPECT_EQ(said(false), gearkeepertest::errorLogLines());
    const auto counted = said(true);
    // Three rounds over two bases make six failures: two begin a failure and are errors, the other
    // four are counted repeats. The change from 500 to 503 starts no new error line.
    ASSERT_EQ(counted.size(), 4u) << ::testing::PrintToString(counted);
    EXPECT_TRUE(counted.back().ends_with("(again, 3 checks in a row)")) << counted.back();

    // The first base's check works again; the second's still fails.
    server->answer("GET", baseCheckPath(first), FakeUpdateServer::Answer::with(404, ""));
    gearkeepertest::clearLogLines();
    checkAll();
    checkAll();
    EXPECT_TRUE(gearkeepertest::errorLogLines().empty()) << ::testing::PrintToString(gearkeepertest::errorLogLines());
    // Two more rounds ran, yet just the first adds lines here: the end of the failure, with the 3
    // failed rounds before it, and the new outcome. Repeats of either base are not among them.
    EXPECT_EQ(said(false),
              (std::vector<std::string>{
                  "[scope 0] Check firmware for M55 Base on base 1234567890 fails no more, after 3 failed checks",
                  "[scope 0] Firmware up to date for M55 Base on base 1234567890"}));
}

// One byte a second, for ten minutes.
FakeUpdateServer::Answer trickling() {
    // 598 blanks and two braces make 600 bytes, which at one a second is 600 seconds, far longer
    // than a test could wait.
    auto answer = FakeUpdateServer::Answer::with(200, "{" + std::string(598, ' ') + "}");
    answer.chunkBytes = 1;
    answer.chunkDelay = std::chrono::seconds(1);
    return answer;
}

// A server that sends one byte a second ends the check with an error that says
// so, within the bounds of the session; the server work queued behind it, to
// another server, goes on.
TEST_F(CloudkeeperTest, ASlowServerEndsTheCheckWithAClearErrorAndTheWorkBehindItGoesOn) {
    const DeviceFacts facts;
    addDevice(makeDevice(facts));
    FakeUpdateServer slow;
    slow.answer("GET", slow.versionPath(), trickling());
    slow.answer("GET",
                slow.firmwarePath({facts.modelNameFP, "ota", facts.key, facts.firmwareVersionFP, "IPUI", facts.key}),
                trickling());
    defaults_->setServerBaseURI(slow.baseURL());
    FakeUpdateServer healthy("/healthy");
    healthy.answerJSON("/files/y", R"({"ok":true})");
    // One byte a second is far under 1000, so the one-second speed limit ends a request well
    // before the 20-second time-out; the error text asserted below tells the two apart.
    auto keeper = makeCloudkeeper([](auto& options) {
        options.http.lowSpeedBytesPerSecond = 1000;
        options.http.lowSpeedTime = std::chrono::seconds(1);
        options.http.requestTimeout = std::chrono::seconds(20);
    });
    gearkeepertest::clearLogLines();

    // (Held by what the queue runs: a failed test must not leave it writing into freed memory.)
    auto results = std::make_shared<Results>();
    keeper->checkFirmware(DeviceID::fromKey(kKey), [results](DeviceFirmwaresResult r) { results->handler()(r); });
    // The check must already be running when the next operation is added, otherwise that operation
    // might not stand behind it.
    ASSERT_TRUE(slow.waitForRequests(1));
    // Atomic because the queue writes it while the test polls it, and shared because the operation
    // may outlive a failed test.
    auto healthyAnswered = std::make_shared<std::atomic<bool>>(false);
    keeper->serverClient()->addOperation(
        [healthyAnswered, url = healthy.url("/files/y"), client = keeper->serverClient()] {
            auto answer = client->requestJSON(url, cloudkeeper::HTTPMethod::get, cloudkeeper::Parameters::object(),
                                              client->commonHeaders());
            // If waiting throws, the exception ends inside the operation; the flag stays false and
            // the wait below fails the test.
            try {
                *healthyAnswered = answer.wait() == cloudkeeper::Json{{"ok", true}};
            } catch (const std::exception&) {
            }
        });
    ASSERT_TRUE(gearkeepertest::waitUntil([&] { return results->count() == 1 && *healthyAnswered; }));

    std::lock_guard lock(results->mutex);
    ASSERT_EQ(results->list[0].kind, Kind::failure);
    auto payload = gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(*results->list[0].error));
    EXPECT_EQ(payload["apiErrorType"], "ERROR_UPDATE_SERVER");
    ASSERT_EQ(payload["messageParams"].size(), 1u);
    EXPECT_NE(payload["messageParams"][0].get<std::string>().find("The server sent too slowly"), std::string::npos)
        << payload.dump();
    bool said = false;
    for (const auto& line : gearkeepertest::logLines())
        said = said || (line.starts_with("[scope 0] Check firmware failed for M55 Base on base 1234567890: ") &&
                        line.find("The server sent too slowly") != std::string::npos);
    EXPECT_TRUE(said);
}

// A changed server address ends the check that runs against the old one at once,
// and the next check asks the new address.
TEST_F(CloudkeeperTest, AChangedServerAddressEndsTheCheckAgainstTheOldOne) {
    const DeviceFacts facts;
    addDevice(makeDevice(facts));
    FakeUpdateServer slow;
    // The version comes at once, so the check gets as far as the firmware request and hangs there.
    slow.answerVersion("1.0");
    const std::string slowCheck =
        slow.firmwarePath({facts.modelNameFP, "ota", facts.key, facts.firmwareVersionFP, "IPUI", facts.key});
    slow.answer("GET", slowCheck, trickling());
    defaults_->setServerBaseURI(slow.baseURL());
    server->answerJSON(baseCheckPath(facts), R"({"link":"https://f.example/fp.bin","version":"2.0"})");
    // No time-out ends the slow answer here: only the address change does.
    auto keeper = makeCloudkeeper([](auto& options) {
        options.http.lowSpeedBytesPerSecond = 0;
        options.http.requestTimeout = std::chrono::minutes(20);
    });

    // (Held by what the queue runs: a failed test must not leave it writing into freed memory.)
    auto first = std::make_shared<Results>();
    auto second = std::make_shared<Results>();
    keeper->checkFirmware(DeviceID::fromKey(kKey), [first](DeviceFirmwaresResult r) { first->handler()(r); });
    // The address may change only after the slow server has got the firmware request; sooner, the
    // first check might not be running against it yet.
    ASSERT_TRUE(gearkeepertest::waitUntil([&] { return !slow.requestsTo(slowCheck).empty(); }));
    defaults_->setServerBaseURI(server->baseURL());
    keeper->checkFirmware(DeviceID::fromKey(kKey), [second](DeviceFirmwaresResult r) { second->handler()(r); });
    ASSERT_TRUE(gearkeepertest::waitUntil([&] { return first->count() == 1 && second->count() == 1; }));

    std::scoped_lock lock(first->mutex, second->mutex);
    EXPECT_EQ(first->list[0].kind, Kind::failure);
    EXPECT_EQ(second->list[0].kind, Kind::newVersionAvailable);
    // Exactly one request shows that the ended check was not repeated against the new address.
    EXPECT_EQ(server->requestsTo(baseCheckPath(facts)).size(), 1u);
}

TEST_F(CloudkeeperTest, ADeviceWithoutHeadsetDataIsCheckedForItsBaseOnly) {
    auto facts = withHeadset();
    // Model and firmware version of the headset stay set; the missing registration alone rules it
    // out.
    facts.registrationKey.reset();
    facts.modelNameFP = "D10";
    addDevice(makeDevice(facts));
    server->answerJSON(baseCheckPath(facts, "usb"), R"({"link":"https://f.example/fp.bin","version":"2.0"})");
    presetAdditions();
    Results results;
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.handler());
    settle();
    ASSERT_EQ(results.count(), 1u);
    EXPECT_EQ(results.list[0].kind, Kind::newVersionAvailable);
    EXPECT_TRUE(results.list[0].fpInfo);
    EXPECT_FALSE(results.list[0].ppInfo);
    EXPECT_EQ(server->requests().size(), 2u);
    // The headset was not asked, so its old additions stay; an up-to-date answer would have
    // cleared them.
    EXPECT_EQ(additionTexts(),
              (std::pair<std::string, std::string>("2.0|https://f.example/fp.bin", "old-pp|old-pp-url")));
}

TEST_F(CloudkeeperTest, WithoutAServerAddressNothingIsAsked) {
    addDevice(makeDevice(withHeadset()));
    defaults_->setServerBaseURI(std::nullopt);
    Results results;
    // Set inside the handler to show that the refusal comes before checkFirmware returns, not
    // through a queue.
    bool calledBeforeReturn = false;
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), [&](DeviceFirmwaresResult result) {
        calledBeforeReturn = true;
        results.handler()(std::move(result));
    });
    EXPECT_TRUE(calledBeforeReturn);
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.web());
    cloudkeeper->checkFirmwares(results.handler());
    settle();
    // Two calls were given this handler but one answer came: checkFirmwares stays silent without
    // an address.
    ASSERT_EQ(results.list.size(), 1u);
    EXPECT_EQ(results.list[0].kind, Kind::failure);
    EXPECT_TRUE(platform::archive::errorIs(*results.list[0].error, CheckFirmwareError::noServerBaseURI));
    ASSERT_EQ(results.values.size(), 1u);
    EXPECT_EQ(results.values[0], gearbase::payloadJSON(gearbase::defaultPayload()));
    // The address is tested before the device lookup, so the data source is not asked either.
    EXPECT_TRUE(dataSourceRequests().empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(CloudkeeperTest, AFailedOrEmptyDeviceLookupAnswersAtOnce) {
    const auto lookupError = gearbase::withPayload(gearbase::GearbaseError::deviceNotResponding, "silent", {});
    // One key gets a lookup error of its own; 5555555555 was never added, so its lookup comes back
    // without a device and ends as not found.
    deviceErrors["9999999999"] = lookupError;
    struct Case {
        const char* key;
        std::string type;
    };
    for (const auto& c :
         {Case{"9999999999", "ERROR_DEVICE_NOT_RESPONDING"}, Case{"5555555555", "ERROR_DEVICE_NOT_FOUND"}}) {
        SCOPED_TRACE(c.key);
        Results results;
        cloudkeeper->checkFirmware(DeviceID::fromKey(c.key), results.handler());
        cloudkeeper->checkFirmware(DeviceID::fromKey(c.key), results.web());
        settle();
        ASSERT_EQ(results.list.size(), 1u);
        ASSERT_EQ(results.values.size(), 1u);
        EXPECT_EQ(results.list[0].kind, Kind::failure);
        EXPECT_EQ(
            gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(*results.list[0].error))["apiErrorType"],
            c.type);
        EXPECT_EQ(payloadType(results.values[0]), c.type);
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(CloudkeeperTest, AServerAddressRemovedBeforeTheQueuedCheckRunsFailsWithNoFirmwareInfo) {
    addDevice(makeDevice(withHeadset()));
    presetAdditions();
    // An operation that waits on the promise blocks the client's queue, so both checks pass the
    // lookup and then stand behind it until the release.
    std::promise<void> release;
    auto released = release.get_future().share();
    client->addOperation([released] { released.wait(); });
    Results results;
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.handler());
    cloudkeeper->checkFirmware(DeviceID::fromKey(kKey), results.web());
    drainMain();  // the lookups' replies have queued the checks
    // The order matters: after the lookups, which had an address, and before the release, after
    // which the checks look for it again.
    defaults_->setServerBaseURI(std::nullopt);
    gearkeepertest::clearLogLines();
    release.set_value();
    settle();
    ASSERT_EQ(results.list.size(), 1u);
    // noFirmwareInfo, not noServerBaseURI: the test for an address at the start had passed, and it
    // was the queued check that found none.
    EXPECT_TRUE(platform::archive::errorIs(*results.list[0].error, ServerClient::ServerError::noFirmwareInfo));
    ASSERT_EQ(results.values.size(), 1u);
    EXPECT_EQ(results.values[0], gearbase::payloadJSON(gearbase::defaultPayload()));
    // Both checks found it: one line says it, the second only counts it.
    EXPECT_EQ(linesWith("Check firmware failed for M55 Base on base 1234567890: noFirmwareInfo").size(), 2u);
    EXPECT_EQ(
        gearkeepertest::errorLogLines(),
        std::vector<std::string>{"[scope 0] Check firmware failed for M55 Base on base 1234567890: noFirmwareInfo"});
    EXPECT_EQ(additionTexts(), (std::pair<std::string, std::string>("old-fp|old-fp-url", "old-pp|old-pp-url")));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(CloudkeeperTest, CheckingEveryDeviceAnswersOncePerListedDevice) {
    DeviceFacts first;
    DeviceFacts second;
    second.key = "2222222222";
    second.modelNameFP = "D10";
    addDevice(makeDevice(first));
    addDevice(makeDevice(second));
    server->answerJSON(baseCheckPath(first), R"({"link":"https://f.example/fp.bin","version":"2.0"})");
    server->answer("GET", baseCheckPath(second, "usb"), FakeUpdateServer::Answer::with(404, ""));

    Results results;
    cloudkeeper->checkFirmwares(results.handler());
    settle();
    ASSERT_EQ(results.list.size(), 2u);
    EXPECT_EQ(results.list[0].kind, Kind::newVersionAvailable);
    EXPECT_EQ(results.list[1].kind, Kind::upToDate);
    EXPECT_EQ(results.onMain, (std::vector<bool>{true, true}));
    EXPECT_EQ(server->requests().size(), 4u);  // a version request before each device's check

    // The address removed between the list and the devices: each device fails.
    Results removed;
    // Run on the main queue, this block keeps the list's reply waiting until it returns:
    // checkFirmwares starts with an address, and the per-device checks find it gone. That is why
    // two failures come here, while a call without an address gives no answer at all.
    onMain([&] {
        cloudkeeper->checkFirmwares(removed.handler());
        defaults_->setServerBaseURI(std::nullopt);  // before the list's reply runs on this queue
    });
    settle();
    ASSERT_EQ(removed.list.size(), 2u);
    for (const auto& result : removed.list)
        EXPECT_TRUE(platform::archive::errorIs(*result.error, CheckFirmwareError::noServerBaseURI));
}

TEST_F(CloudkeeperTest, CheckingEveryDeviceWithAnEmptyOrFailedListAnswersNothing) {
    defaults_->setServerBaseURI(server->baseURL());
    Results results;
    cloudkeeper->checkFirmwares(results.handler());
    settle();
    // With a device in place, the list error alone explains the silence of the second call.
    addDevice(makeDevice(DeviceFacts{}));
    deviceListError = platform::archive::toErrorObject(gearbase::GearbaseError::deviceBusy);
    cloudkeeper->checkFirmwares(results.handler());
    settle();
    EXPECT_EQ(results.count(), 0u);
    // Two list requests show that both calls got as far as the data source, so the silence is not
    // a refusal at the start.
    EXPECT_EQ(dataSourceRequests(), (std::vector<std::string>{"devicesWithCompletion:", "devicesWithCompletion:"}));
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace cloudtest
