// The page's requests through bridge.js in the real web engine: bad payloads,
// file paths, links, log lines, and the edge cases of the device and application
// requests against a Gearkeeper on the recording data source.
#include <QApplication>
#include <QFileDialog>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/GearbaseError.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "support/WebFixture.h"

namespace webtest {
namespace {

using gearbase::Gearbase;
using Call = RecordingGearbase::Call;
using korvel::testing::FakeUpdateServer;

// The one name that updateSoftphoneState accepts in these tests. It holds characters outside
// ASCII, so a request that carries it also shows that such text crosses the bridge unchanged.
const std::string kSoftphone = "Avaya Equinox® / Avaya IX™ Workplace";

// The fixture leaves the controller unbuilt after SetUp. Each test calls makeController() itself,
// and a test that needs its own hooks in environment_ sets them before that call.
class RequestsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        firmware_ = dir_.path() / "firmware.fwu";
        signature_ = dir_.path() / "firmware.sig";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file, so its bytes are on disk before a test hands the path to a request.
        std::ofstream(firmware_) << "firmware bytes";
        std::ofstream(signature_) << "signature bytes";
        std::ofstream(dir_.path() / "large.fwu") << std::string(100, 'x');
        std::filesystem::create_directory(dir_.path() / "folder");
        // The bound lies between the sizes of the test files: firmware.fwu has 14 bytes and
        // firmware.sig 15, so both pass, while large.fwu with its 100 bytes is refused.
        environment_.maxFirmwareFileSize = 64;
        // The prefix tells a text that went through the lookup from a bare key: SelectFirmwareFile
        // must come back as "localised SelectFirmwareFile".
        environment_.localizedString = [](const std::string& key) { return "localised " + key; };
    }

    // How many answers have gone to the page so far.
    int pageAnswers() const {
        return static_cast<int>(std::ranges::count_if(
            traffic(), [](const auto& entry) { return entry.kind == pelmoraweb::WebBridge::Traffic::Kind::reply; }));
    }

    // Sends a request, expects the default payload and no device request.
    void expectRefused(const std::string& name, const std::optional<Json>& data) {
        // The count is taken before the call and compared after it, so requests that a test sent
        // earlier do not matter. An unchanged count means the request ended before it reached the
        // data source.
        std::size_t before = source_->count();
        auto answer = callFromPage(name, data);
        // A failed ASSERT returns from this helper and not from the calling test, so a loop over
        // many cases goes on with the next one. The text names the request and its data, because
        // the reported line is the same for every case.
        ASSERT_TRUE(answer) << name << " " << (data ? data->dump() : "none");
        EXPECT_EQ(*answer, defaultPayload()) << name << " " << (data ? data->dump() : "none");
        EXPECT_EQ(source_->count(), before) << name << " " << (data ? data->dump() : "none");
    }

    std::string path(const std::filesystem::path& p) const { return p.string(); }

    platform::testsupport::TempDirectory dir_;
    std::filesystem::path firmware_;
    std::filesystem::path signature_;
    // Downloads the file `name` from the fake server and answers the downloaded path.
    std::string downloaded(const std::string& name) {
        // The answer is registered before the download starts, so the server already knows the
        // file when the request for it arrives.
        server_.answer("GET", FakeUpdateServer::downloadPath(name),
                       FakeUpdateServer::Answer::with(200, "downloaded " + name, "application/octet-stream"));
        const std::string link = server_.url(FakeUpdateServer::downloadPath(name));
        EXPECT_EQ(cloudkeeper_->downloadFirmwareFrom(link), "Success");
        // Declared outside the lambda because three places need the last state read: the wait, the
        // failure text and the returned path. The checks here are EXPECT and not ASSERT, since
        // ASSERT cannot be used in a function that returns a value; without a path in the state
        // the caller gets an empty string.
        Json state;
        EXPECT_TRUE(waitUntil([&] {
            state = cloudkeeper_->firmwareDownloadingStateFor(link);
            return state.value("state", "") == "Done";
        })) << state.dump();
        return state.value("pathToFile", "");
    }
    // Searches by the local path and not by the link, because the path is what the page hands to
    // verifyFirmware and startFirmwareUpdate. An entry counts as dropped once no download carries
    // that path.
    bool hasDownloadOf(const std::string& path) const {
        for (const auto& [link, entry] : cloudkeeper_->firmwareDownloadings()) {
            if (entry.state.path == path) return true;
        }
        return false;
    }

    FakeUpdateServer server_;
};

TEST_F(RequestsTest, BadPayloadsAnswerTheDefaultPayloadAndSendNothing) {
    makeController();
    // This is a JSON null that is sent as data. It differs from std::nullopt in the table, which
    // stands for a request without data; both must be refused.
    const Json none = Json();
    // A list of pairs and not a map, since many requests occur several times with different
    // faults. The rows reach different depths: a wrong JSON type, an array with a wrong element, a
    // text that is no JSON object, and well-formed values that are not allowed, such as an ftp
    // address or an unknown softphone.
    const std::vector<std::pair<std::string, std::optional<Json>>> cases{
        {"getDevice", 5},
        {"getDevice", std::nullopt},
        {"getDevice", ""},
        {"getDevice", Json::array({"KEY"})},
        {"getSettings", none},
        {"clearRegistrations", true},
        {"factoryReset", Json::object()},
        {"restart", 1.5},
        {"stopFirmwareUpdate", 0},
        {"voicePromptLanguages", Json::array()},
        {"getRegistrations", 3},
        {"getFirmwareUpdateStatus", 7},
        {"serialKeyFromFriendlyName", 12},
        {"updateSettings", Json::array({"ABCDEF0123"})},  // the key is no JSON dictionary
        {"updateSettings", Json::array({"ABCDEF0123", "{not json"})},
        {"updateSettings", Json::array({"ABCDEF0123", "[1, 2]"})},
        {"updateSettings", Json::array({5, "{}"})},
        {"updateSettings", Json::array()},
        {"updateSettings", "ABCDEF0123"},
        {"verifyFirmware", "x"},
        {"verifyFirmware", Json::array()},
        {"verifyFirmware", Json::array({1, "/tmp/a.sig"})},
        {"startFirmwareUpdate", Json::array({"ABCDEF0123"})},  // the key as a path: not absolute
        {"startFirmwareUpdate", Json::array({"ABCDEF0123", 5})},
        {"startFirmwareUpdate", Json::array({"", "/tmp/x.fwu"})},
        {"firmwareInfo", 5},
        {"getFirmwareFileInfo", Json::array({"/tmp/x.fwu"})},
        {"ringOn", Json::array({"ABCDEF0123", -1})},
        {"ringOn", Json::array({"ABCDEF0123", 1.5})},
        {"ringOn", Json::array({"ABCDEF0123", "1"})},
        {"ringOn", Json::array({5, 1})},
        {"ringOn", Json::array({"", 1})},
        {"ringOff", Json::array()},
        {"hookOn", "ABCDEF0123"},
        {"hookOff", std::nullopt},
        {"muteOn", Json::array({"ABCDEF0123", true})},
        {"muteOff", Json::array({"ABCDEF0123", none})},
        {"hold", Json::array({1})},
        {"unhold", Json::object()},
        {"updateApplicationSettings", 5},
        {"updateApplicationSettings", "not json"},
        {"updateApplicationSettings", "[1]"},
        {"updateApplicationSettings", R"({"serverBaseURI": "ftp://updates.example.test"})"},
        {"updateSoftphoneState", Json::array()},
        {"updateSoftphoneState", Json::array({"Other softphone", true})},
        {"updateSoftphoneState", Json::array({kSoftphone, "true"})},
        {"updateSoftphoneState", Json::array({kSoftphone})},
        {"writeLog", Json::array({"verbose", "x"})},
        {"writeLog", Json::array({1, "x"})},
        {"writeLog", Json::array({"info", 5})},
        {"writeLog", "info"},
        {"openUrl", 5},
        {"checkFirmwareUpdate", 5},
        {"checkFirmwareUpdate", ""},
        {"startFileDownload", Json::array()},
        {"getFileDownloadStatus", none},
        {"cancelFileDownload", 1},
    };
    // Each request's own log line comes first, also for a bad payload.
    const std::map<std::string, std::string> logText{{"getDevice", "`device`"},
                                                     {"getSettings", "`settings`"},
                                                     {"getFirmwareUpdateStatus", "`firmwareUpdateState`"},
                                                     {"updateApplicationSettings", "`updateApplicationSettings`"},
                                                     {"openUrl", "`openURL`"}};
    // The log is cleared before each case so that the expected count is one. Without that, the
    // four getDevice rows would add up to four lines. A name missing from logText is expected to
    // be logged under its own name in backquotes.
    for (const auto& [name, data] : cases) {
        gearkeepertest::clearLogLines();
        expectRefused(name, data);
        auto found = logText.find(name);
        std::string expected = found != logText.end() ? found->second : "`" + name + "`";
        if (name != "writeLog") EXPECT_EQ(loggedCount(expected), 1u) << name;
    }
    // The table holds rows that would have changed these two settings had they been accepted, such
    // as the ftp address and the softphone flag given as the text "true". Both settings must still
    // be unset.
    EXPECT_FALSE(defaults_->isAvayaEquinoxEnabled());
    EXPECT_FALSE(defaults_->serverBaseURI());
    EXPECT_EQ(std::ranges::count_if(logged(), [](const std::string& l) { return l.starts_with("[JS] "); }), 0);
}

TEST_F(RequestsTest, FirmwarePathsMustBeAbsoluteRegularFilesWithinTheBound) {
    makeController();
    const std::vector<std::string> refused{
        "firmware.fwu",                   // relative
        "",                               //
        path(dir_.path() / "folder"),     // a folder
        "/dev/null",                      // not a regular file
        path(dir_.path() / "large.fwu"),  // larger than the bound
        path(dir_.path() / "absent.fwu"),
    };
    // The key sent with startFirmwareUpdate is well formed, so the path is the reason for the
    // refusal. In the same way verifyFirmware gets the bad path once in each position, with a
    // usable file in the other.
    for (const auto& p : refused) {
        for (const char* name : {"firmwareInfo", "getFirmwareFileInfo"}) expectRefused(name, Json(p));
        expectRefused("startFirmwareUpdate", Json::array({"ABCDEF0123", p}));
        // The absent file is left out for verifyFirmware because that request does not answer it
        // with the default payload but with an error that names the missing file. The next test
        // covers this.
        if (p != path(dir_.path() / "absent.fwu")) {
            expectRefused("verifyFirmware", Json::array({p, path(signature_)}));
            expectRefused("verifyFirmware", Json::array({path(firmware_), p}));
        }
    }
    // A usable file reaches the device side.
    source_->setResponder([](Call& call) {
        // The completion is stored as std::any, and any_cast throws unless the type matches
        // exactly. The selector therefore has to be checked before the cast to the completion type
        // that belongs to it.
        if (call.selector == "firmwareInfoFor:completion:") {
            std::any_cast<Gearbase::FirmwareInfoCompletion>(call.completion)(
                std::make_shared<gearbase::FirmwareInfo>("D1", "Model", "2026-01-01"), std::nullopt);
        }
    });
    for (const char* name : {"firmwareInfo", "getFirmwareFileInfo"}) {
        auto answer = callFromPage(name, Json(path(firmware_)));
        ASSERT_TRUE(answer);
        // The information handed over by the data source holds no file name, so the name in the
        // answer has to come from the path in the request.
        EXPECT_EQ((*answer)["fileName"], "firmware.fwu") << answer->dump();
    }
}

TEST_F(RequestsTest, VerifyFirmwareNamesTheMissingFileFirmwareFirst) {
    makeController();
    const std::size_t before = source_->count();
    const std::string absent = path(dir_.path() / "absent");
    // Both files are absent here, so the answer shows which is looked at first. The second call
    // uses a firmware file that exists, which leaves the signature as the missing one and changes
    // both the error type and the message.
    auto answer = callFromPage("verifyFirmware", Json::array({absent, absent + ".sig"}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json({{"apiErrorType", "ERROR_FWU_VERIFICATION_FAIL"},
                             {"apiErrorMessage", "Missing firmware file"},
                             {"messageParams", Json::array()}}));
    answer = callFromPage("verifyFirmware", Json::array({path(firmware_), absent + ".sig"}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json({{"apiErrorType", "ERROR_FWU_MISSING_SIGNATURE_FILE"},
                             {"apiErrorMessage", "Missing firmware signature file"},
                             {"messageParams", Json::array()}}));
    // Neither call may have reached the data source: a missing file is found before the device
    // side is asked.
    EXPECT_EQ(source_->count(), before);
}

TEST_F(RequestsTest, FirmwareRequestsDropTheDownloadEntryBeforeThePageHasTheAnswer) {
    makeController();
    // The responder holds a reference to this flag, so one responder serves both rounds: the first
    // answers success, the second an error.
    bool fail = false;
    source_->setResponder([&fail](Call& call) {
        // Both selectors are matched by their beginning, so the check does not depend on the
        // argument names that follow.
        if (call.selector.starts_with("verifyFirmwareAtBookmark") ||
            call.selector.starts_with("startFirmwareUpdateFor")) {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
                fail ? gearbase::OptionalError(gearbase::withPayload(gearbase::GearbaseError::fwuStart, "no", {}))
                     : std::nullopt);
        }
    });
    // Whether the download entry was still there when each answer went to the page.
    std::map<std::string, bool> entryAtAnswer;
    std::string watched;
    // The observer looks at the download list at the moment a reply goes to the page. Checking
    // after callFromPage returns would not tell whether the entry went before or after the answer.
    // `watched` has to be set before each call, as the observer reads it by reference.
    controller_->wkBridge()->setTrafficObserver([&](const pelmoraweb::WebBridge::Traffic& entry) {
        if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::reply)
            entryAtAnswer[entry.name] = hasDownloadOf(watched);
    });
    for (bool failing : {false, true}) {
        fail = failing;
        watched = downloaded(failing ? "b.sig" : "a.sig");
        // Shows that the entry exists before the request. Without this check, the later ones would
        // also pass if the download had never been listed.
        ASSERT_TRUE(hasDownloadOf(watched));
        // The downloaded file is the signature; the firmware path is a plain file from SetUp that
        // has no download entry. So this call shows the entry being dropped for the second path of
        // the request.
        auto answer = callFromPage("verifyFirmware", Json::array({path(firmware_), watched}));
        ASSERT_TRUE(answer);
        // A success is answered as a string and an error as an object, so the type of the answer
        // tells the rounds apart. The entry has to be gone in both: a failed verification or start
        // drops it too.
        EXPECT_EQ(answer->is_string(), !failing) << answer->dump();
        // at() throws if no reply with this name was observed, so a missing observation cannot
        // pass as a dropped entry.
        EXPECT_FALSE(entryAtAnswer.at("verifyFirmware"));
        EXPECT_FALSE(hasDownloadOf(watched));

        watched = downloaded(failing ? "b.fwu" : "a.fwu");
        answer = callFromPage("startFirmwareUpdate", Json::array({"ABCDEF0123", watched}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->is_string(), !failing) << answer->dump();
        EXPECT_FALSE(entryAtAnswer.at("startFirmwareUpdate"));
        EXPECT_FALSE(hasDownloadOf(watched));
    }
    // A request that ends early drops nothing.
    watched = downloaded("c.fwu");
    // The empty key ends the request with the default payload before anything is started, so the
    // downloaded file stays listed and can be used by a later request.
    auto answer = callFromPage("startFirmwareUpdate", Json::array({"", watched}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, defaultPayload());
    EXPECT_TRUE(hasDownloadOf(watched));
}

TEST_F(RequestsTest, DownloadsRunThroughThePagesThreeRequests) {
    makeController();
    server_.answer("GET", FakeUpdateServer::downloadPath("page.fwu"),
                   FakeUpdateServer::Answer::with(200, std::string(3000, 'f'), "application/octet-stream"));
    const std::string link = server_.url(FakeUpdateServer::downloadPath("page.fwu"));
    auto answer = callFromPage("startFileDownload", Json(link));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    Json state;
    // The page has to ask repeatedly, since startFileDownload answers "Success" when the download
    // starts and not when it ends.
    ASSERT_TRUE(waitUntil([&] {
        state = callFromPage("getFileDownloadStatus", Json(link)).value_or(Json());
        return state.value("state", "") == "Done";
    }));
    EXPECT_EQ(state["progressPercentage"], 100);
    EXPECT_TRUE(std::filesystem::exists(state.value("pathToFile", "")));
    // Cancelling is also accepted for a download that is already done. It removes the entry, so
    // the next status request for the same link answers an error in place of the old state.
    answer = callFromPage("cancelFileDownload", Json(link));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    answer = callFromPage("getFileDownloadStatus", Json(link));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("apiErrorType")) << answer->dump();

    // Without a server address the firmware check answers at once with its error.
    answer = callFromPage("checkFirmwareUpdate", Json("ABCDEF0123"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, defaultPayload());
}

// The application completes an update it started (its start answered success) when
// it reads it up to date, once; not an update another client started (a late
// complete of that one ended the client's next update), nor one whose end it read
// otherwise or that a Stop ended. The first parameter of an error reaches the page
// localised.
TEST_F(RequestsTest, FirmwareStatusCompletesOnlyAnUpdateThisProcessStartedOnce) {
    makeController();
    // Guards the four variables below. The responder uses them while it answers, and the helpers
    // further down take the same lock to change or read them.
    std::mutex mutex;
    std::shared_ptr<gearbase::FirmwareUpdateState> state;
    gearbase::OptionalError error;
    bool startFails = false;
    std::vector<std::string> completed;
    source_->setResponder([&](Call& call) {
        std::lock_guard lock(mutex);
        // A status request is answered with whatever state and error are set at that moment, so a
        // test step first calls set() and then poll().
        if (call.selector == "firmwareUpdateStateFor:completion:") {
            std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(state, error);
        } else if (call.selector.starts_with("startFirmwareUpdateFor")) {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
                startFails ? gearbase::OptionalError(gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy",
                                                                           {"0123456789", "M44", "0123456789"}))
                           : std::nullopt);
        } else if (call.selector == "completeFirmwareUpdateFor:completion:") {
            // Records the key of each complete that arrives. The tests compare the whole list, so
            // both a missing and a repeated complete show up.
            completed.push_back(call.deviceKey);
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(std::nullopt);
        } else if (call.selector == "stopFirmwareUpdateFor:completion:") {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(std::nullopt);
        }
    });
    const std::string key = "ABCDEF0123";
    // Replaces state and error together. The default for the error matters: set(upToDate()) after
    // a failed read also clears the error, which would otherwise be answered again.
    auto set = [&](std::shared_ptr<gearbase::FirmwareUpdateState> s, gearbase::OptionalError e = std::nullopt) {
        std::lock_guard lock(mutex);
        state = std::move(s);
        error = std::move(e);
    };
    auto upToDate = [] {
        return std::make_shared<gearbase::FirmwareUpdateState>(100, gearbase::UpdateState::upToDate);
    };
    auto writing = [] { return std::make_shared<gearbase::FirmwareUpdateState>(40, gearbase::UpdateState::writing); };
    // A null answer is a valid result here, for a device without an update state. The check before
    // it tells that apart from no answer at all, which value_or also turns into null.
    auto poll = [&] {
        auto answer = callFromPage("getFirmwareUpdateStatus", Json(key));
        EXPECT_TRUE(answer);
        return answer.value_or(Json());
    };
    auto start = [&](bool fails) {
        {
            // The inner block releases the lock before the request is sent. The responder takes
            // the same mutex to answer, and std::mutex cannot be locked twice, so holding it
            // across callFromPage would block the answer.
            std::lock_guard lock(mutex);
            startFails = fails;
        }
        auto answer = callFromPage("startFirmwareUpdate", Json::array({key, path(firmware_)}));
        EXPECT_TRUE(answer);
    };
    // Waits until every request the page sent has reached the data source, and
    // answers the keys completed so far.
    auto completes = [&] {
        // The empty task returns once the work queued before it on the main queue has run, which
        // is where a complete may still be waiting to be sent. The fence comes after it, and the
        // lock last, because the responder needs the lock to record what arrives.
        platform::dispatch::mainQueue()->sync([] {});
        fence();
        std::lock_guard lock(mutex);
        return completed;
    };
    // The expected list from the first own update to the end of the test. A second complete would
    // make it two entries long and fail each later comparison.
    const std::vector<std::string> once{key};

    // Another client's update, followed to its end: no complete.
    set(writing());
    // The other client's update is read while it is still writing and again when it is up to date.
    // Seeing the whole course must not make it count as one started here.
    poll();
    set(upToDate());
    EXPECT_EQ(poll(), Json({{"state", "UpToDate"}, {"percent", 100}}));
    EXPECT_TRUE(completes().empty());

    // Its own: completed at its end, once.
    start(false);
    set(writing());
    EXPECT_EQ(poll()["percent"], 40);
    EXPECT_TRUE(completes().empty());
    set(upToDate());
    poll();
    // Waits, because the answer to the poll does not show that the complete has reached the data
    // source yet. The poll after it reads the same finished state again and must add nothing.
    ASSERT_TRUE(waitUntil([&] { return completes() == once; }));
    poll();
    EXPECT_EQ(completes(), once);

    // Its own, whose end was read as failed, or that a Stop ended: the next update
    // read up to date (another client's) is not completed.
    for (const char* how : {"failed", "stopped"}) {
        SCOPED_TRACE(how);
        start(false);
        set(writing());
        poll();
        // The two rounds differ in how the own update ends: by an error on reading its state, or
        // by a stop request. Both must forget that it was started here, so the finished state read
        // next belongs to someone else.
        if (std::string(how) == "failed") {
            set(nullptr,
                gearbase::withPayload(gearbase::GearbaseError::fwuStatus, "status", {"FirstKey", "SecondKey"}));
            auto answer = poll();
            // The error carries two parameters but the answer holds one: the first, looked up as a
            // localised text. The second is left out.
            EXPECT_EQ(answer["messageParams"], Json::array({"localised FirstKey"}));
            EXPECT_EQ(answer["apiErrorType"], "ERROR_FWU_STATUS");
        } else {
            EXPECT_EQ(callFromPage("stopFirmwareUpdate", Json(key)), Json("Success"));
        }
        set(upToDate());
        poll();
        // Still the single entry from the update completed above; neither round may add one.
        EXPECT_EQ(completes(), once);
    }

    // A start that failed started nothing; no state at all ends nothing of its own.
    start(true);
    set(upToDate());
    // The device reports a finished update after a start that was answered with an error, so the
    // state alone must not lead to a complete.
    poll();
    set(nullptr);
    // With neither a state nor an error, the page gets null and not the default payload.
    EXPECT_TRUE(poll().is_null());
    EXPECT_EQ(completes(), once);
}

// A window opened during an update that does not know the base asks for the state
// with an empty key: that of the update that runs (the empty device identifier). The
// update is not this process's: its end is not completed from here.
TEST_F(RequestsTest, FirmwareStatusWithAnEmptyKeyAsksForTheUpdateThatRuns) {
    makeController();
    std::mutex mutex;
    std::vector<std::string> asked;
    source_->setResponder([&](Call& call) {
        {
            std::lock_guard lock(mutex);
            // Selector and key are joined into one text, so a single count further down checks
            // both: a state request for another key would not match.
            asked.push_back(call.selector + " " + call.deviceKey);
        }
        if (call.selector == "firmwareUpdateStateFor:completion:") {
            // The state is up to date at once, which is the very state that leads to a complete
            // for an update started here. A complete is answered as well, so that an unwanted one
            // would run to its end and be counted.
            std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(
                std::make_shared<gearbase::FirmwareUpdateState>(100, gearbase::UpdateState::upToDate), std::nullopt);
        } else if (call.selector == "completeFirmwareUpdateFor:completion:") {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(std::nullopt);
        }
    });
    auto answer = callFromPage("getFirmwareUpdateStatus", Json(""));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json({{"state", "UpToDate"}, {"percent", 100}}));
    const std::string empty = gearbase::DeviceID::empty()->key();
    // Both waits are needed before a count of zero means anything; otherwise a complete that is
    // still queued would be missed.
    platform::dispatch::mainQueue()->sync([] {});
    fence();
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(asked, "firmwareUpdateStateFor:completion: " + empty), 1);
    EXPECT_EQ(std::ranges::count(asked, "completeFirmwareUpdateFor:completion: " + empty), 0);
}

TEST_F(RequestsTest, CallControlAnswersNothingOnSuccessAndThePayloadOnFailure) {
    makeController();
    bool fail = false;
    source_->setResponder([&fail](Call& call) {
        // Call control requests are told from others by their call identifier, so one branch
        // answers all eight without listing their selectors.
        if (call.callIdentifier) {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
                fail ? gearbase::OptionalError(gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy", {}))
                     : std::nullopt);
        }
    });
    for (const char* name : {"ringOn", "ringOff", "hookOn", "hookOff", "muteOn", "muteOff", "hold", "unhold"}) {
        fail = false;
        auto answer = callFromPage(name, Json::array({"ABCDEF0123", 42}));
        ASSERT_TRUE(answer) << name;
        EXPECT_TRUE(answer->is_null()) << name;
        // The answer depends on the completion of this request, so the request is already recorded
        // when the answer is back and is the last one in the list.
        auto call = source_->call(source_->count() - 1);
        EXPECT_EQ(call.deviceKey, "ABCDEF0123");
        EXPECT_EQ(call.callIdentifier, 42u);
        fail = true;
        // The 7 in second place is there to be caught: if the second element were read as the call
        // identifier, the check below would see 7 and not 42.
        answer = callFromPage(name, Json::array({"ABCDEF0123", 7, "ignored", 42}));  // first and last are used
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ((*answer)["apiErrorType"], "ERROR_DEVICE_BUSY") << name;
        EXPECT_EQ(source_->call(source_->count() - 1).callIdentifier, 42u);
        EXPECT_EQ(loggedCount(std::string("`") + name + "`"), 2u) << name;
    }
    EXPECT_EQ(loggedCount("muteOff(data:completion:)"), 2u);
    EXPECT_EQ(loggedCount("hold(data:completion:)"), 2u);
}

TEST_F(RequestsTest, SoftphoneSwitchStoresTheFlagForTheOneSoftphone) {
    makeController();
    // True comes first, so that false has to overwrite a stored value. Starting with false would
    // also pass if nothing were written.
    for (bool enabled : {true, false}) {
        auto answer = callFromPage("updateSoftphoneState", Json::array({kSoftphone, enabled}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "Success");
        EXPECT_EQ(defaults_->isAvayaEquinoxEnabled(), enabled);
    }
}

TEST_F(RequestsTest, WriteLogWritesOneEscapedLineAtTheNamedLevel) {
    makeController();
    // The space after each hex escape is needed: in C++ such an escape takes in all hex digits
    // that follow, so without it the "e" of "end" would become part of the character. In the log
    // each control character is written as text, with upper-case hex digits, which keeps the
    // message on one line.
    std::string message = "first\nsecond\tthird\x01 \x7f end";
    auto answer = callFromPage("writeLog", Json::array({"warning", message}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    EXPECT_EQ(loggedCount("[JS] first\\nsecond\\tthird\\x01 \\x7F end"), 1u);

    // Removes the warning line, so the search below finds the line of the debug message.
    gearkeepertest::clearLogLines();
    answer = callFromPage("writeLog", Json::array({"debug", std::string(5000, 'a') + "tail"}));
    ASSERT_TRUE(answer);
    auto lines = logged();
    auto found = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("[JS] "); });
    ASSERT_NE(found, lines.end());
    // The message has 5004 characters and is cut to 4096, so "tail" is gone. The "[JS] " prefix is
    // added on top and does not count towards the limit.
    EXPECT_EQ(*found, "[JS] " + std::string(4096, 'a'));

    // The pure form: escapes are never split by the cut, nor UTF-8 sequences.
    EXPECT_EQ(pelmoraweb::escapedLogMessage("ab\n", 3), "ab");
    // The second character takes two bytes, so "a" plus that character needs 3 and the limit is 2.
    // It is dropped whole, as half of it would be invalid UTF-8. The case above works alike: "ab"
    // plus the two characters of the escape makes 4, over the limit of 3.
    EXPECT_EQ(pelmoraweb::escapedLogMessage("a\xC3\xA9", 2), "a");
    // The escape character becomes the four characters \x1B; with the three that follow, that
    // makes 7, which fits into 10.
    EXPECT_EQ(pelmoraweb::escapedLogMessage("\x1b[2J", 10), "\\x1B[2J");
}

TEST_F(RequestsTest, OpenUrlOpensOnlyWebAndMailLinks) {
    std::vector<std::string> opened;
    bool refuse = false;
    // The hook records the link and then answers by `refuse`, which it reads at the time of the
    // call, so the test can switch to a refusing system after the controller is built.
    environment_.openUrl = [&](const QUrl& url) {
        opened.push_back(url.toString().toStdString());
        return !refuse;
    };
    makeController();
    for (const char* link :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://files.example.test/x", "data:text/plain,x", "not a link",
          "http://", "/relative/path", "smb://host/share", "vbscript:x"}) {
        expectRefused("openUrl", Json(link));
    }
    EXPECT_TRUE(opened.empty());
    // The last link shows that the scheme is compared without regard to case.
    for (const char* link : {"https://example.test/licence", "http://example.test", "mailto:support@example.test",
                             "HTTPS://EXAMPLE.TEST/"}) {
        auto answer = callFromPage("openUrl", Json(link));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "Success") << link;
    }
    EXPECT_EQ(opened.size(), 4u);
    // An allowed link that the system does not open is answered like a refused one, so "Success"
    // means that the hook reported the link as opened.
    refuse = true;
    auto answer = callFromPage("openUrl", Json("https://example.test/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, defaultPayload());
    // Nine refused links, four opened ones and the one the system refused make 14: the request is
    // logged whatever its outcome.
    EXPECT_EQ(loggedCount("`openURL`"), 14u);
}

TEST_F(RequestsTest, OpenFirmwareFileAnswersByTheChoosersOutcome) {
    pelmoraweb::FileChooserResponse response = pelmoraweb::FileChooserResponse::cancel;
    std::vector<std::string> paths;
    QString shownMessage;
    QStringList shownFilters;
    // Stands in for the file dialog and answers at once. It reads `response` and `paths` by
    // reference, so each step below sets the outcome before it sends the request.
    environment_.chooseFirmwareFile = [&](QWidget* window, const QString& message, const QStringList& filters,
                                          pelmoraweb::FileChooserDone done) {
        EXPECT_NE(window, nullptr);
        shownMessage = message;
        shownFilters = filters;
        done(response, paths);
    };
    source_->setResponder([](Call& call) {
        if (call.selector == "firmwareInfoFor:completion:") {
            std::any_cast<Gearbase::FirmwareInfoCompletion>(call.completion)(
                nullptr, gearbase::withPayload(gearbase::GearbaseError::fwuVerificationFail, "foreign", {}));
        }
    });
    makeController();
    auto answer = callFromPage("openFirmwareFile", std::nullopt);
    ASSERT_TRUE(answer);
    // A cancelled choice is no error: the page gets null, while a dialog that fails gets the
    // default payload further down.
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(shownMessage, "localised SelectFirmwareFile");
    EXPECT_EQ(shownFilters, QStringList{"*.fwu"});

    response = pelmoraweb::FileChooserResponse::ok;
    answer = callFromPage("openFirmwareFile", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, defaultPayload());  // no file came back

    paths = {path(firmware_)};
    answer = callFromPage("openFirmwareFile", std::nullopt);
    ASSERT_TRUE(answer);
    // A chosen file goes on to the device side, and its error becomes the answer. The recorded
    // call shows that the chosen path was passed on as it was.
    EXPECT_EQ((*answer)["apiErrorType"], "ERROR_FWU_VERIFICATION_FAIL");
    EXPECT_EQ(source_->call(source_->count() - 1).texts, std::vector<std::string>{path(firmware_)});

    // The usable path is still set here, so the default payload shows that the response decides
    // and not the list of files.
    response = pelmoraweb::FileChooserResponse::other;
    answer = callFromPage("openFirmwareFile", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, defaultPayload());
}

// Fifty calls while the file dialog is open show that one dialog: the others are
// answered at once as a dialog that could not be shown. The dialog's answer goes
// to the call that opened it, and the next call opens a dialog again.
TEST_F(RequestsTest, OpenFirmwareFileShowsOneDialogAtATime) {
    makeController();
    // Looks for the real dialog, as this test sets no hook for the file choice. Hidden dialogs are
    // skipped, because a closed one may remain among the top-level widgets until it is deleted.
    const auto openDialogs = [] {
        std::vector<QFileDialog*> open;
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
                open.push_back(dialog);
        return open;
    };
    // The answers are parsed twice: the page stores each one as JSON text, and the list of these
    // texts is itself turned into text to leave the page. A null answer thus arrives as "null" and
    // is still counted.
    const auto answers = [&] {
        std::vector<Json> out;
        for (const auto& text : Json::parse(js("JSON.stringify(window.__files)").toString().toStdString()))
            out.push_back(Json::parse(text.get<std::string>()));
        return out;
    };
    // All fifty calls are made in one script, so they are sent without waiting for an answer
    // between them. The closing `true` gives the script a plain value as its result.
    js("window.__files = []; for (let i = 0; i < 50; ++i) korvelBridge.callHandler('openFirmwareFile', "
       "function (a) { window.__files.push(JSON.stringify(a)); }); true");
    // Forty-nine answers arrive while the dialog is still open. The one missing belongs to the
    // call that opened it.
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 49; })) << answers().size() << " answers";
    for (const auto& answer : answers()) EXPECT_EQ(answer, defaultPayload());
    ASSERT_EQ(openDialogs().size(), 1u);
    EXPECT_EQ(openDialogs().front()->windowTitle(), "localised SelectFirmwareFile");
    EXPECT_EQ(loggedCount("`openFirmwareFile`"), 50u);

    // Closing the dialog answers the waiting call. The page appends answers as they arrive, so
    // this one is last in the list, and it is null as for a cancelled choice.
    openDialogs().front()->reject();
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 50; }));
    EXPECT_TRUE(answers().back().is_null());
    // The old dialog has to be gone before the next call; otherwise the count of one below could
    // be met by it and not by a new one.
    EXPECT_TRUE(waitUntil([&] { return openDialogs().empty(); }));

    js("korvelBridge.callHandler('openFirmwareFile', function (a) { window.__files.push(JSON.stringify(a)); }); true");
    ASSERT_TRUE(waitUntil([&] { return openDialogs().size() == 1; }));
    openDialogs().front()->reject();
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 51; }));
    EXPECT_TRUE(answers().back().is_null());
}

TEST_F(RequestsTest, CloseApplicationSetsTheFlagBeforeAskingToTerminate) {
    bool flagAtTerminate = false;
    int updateChecks = 0;
    // The hook is set before the controller exists but reads controller_ when it is called, which
    // happens after makeController(). It keeps the flag as it was at that moment, since a look
    // after the answer would not show the order.
    environment_.terminateApplication = [&] { flagAtTerminate = controller_->shouldTerminateApp; };
    environment_.checkForUpdates = [&] { ++updateChecks; };
    makeController();
    auto answer = callFromPage("closeApplication", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    EXPECT_TRUE(flagAtTerminate);

    answer = callFromPage("checkApplicationUpdate", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    EXPECT_EQ(updateChecks, 1);
}

TEST_F(RequestsTest, ApplicationSettingsAreStoredAndLicencesListed) {
    makeController();
    // The settings travel as a JSON text inside a JSON string, not as an object, so they are
    // parsed a second time on the receiving side.
    auto answer = callFromPage("updateApplicationSettings",
                               Json(R"({"serverBaseURI": "https://updates.example.test", "showsInMenuBar": false})"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Success");
    EXPECT_EQ(defaults_->serverBaseURI(), "https://updates.example.test");
    EXPECT_FALSE(defaults_->showsInMenuBar());

    // The build's component list (Licenses.json), one entry each, in the file's order.
    answer = callFromPage("getThirdPartyLicenses", std::nullopt);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->is_array());
    const auto& components = builtBundle().licenseComponents();
    std::ifstream file(std::filesystem::path(KORVEL_TEST_INFO_FILE).parent_path() / "Licenses.json");
    // The file is parsed here independently of the bundle, so a component lost while the bundle
    // read it would show in the count. Both size checks are ASSERT because the loop below indexes
    // the two lists side by side.
    ASSERT_EQ(components.size(), Json::parse(file).size());
    ASSERT_EQ(answer->size(), components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& entry = (*answer)[i];
        // Exactly three fields: a component's version and notice text are not sent to the page. A
        // component without a home page still has the url field, with null as its value.
        EXPECT_EQ(entry.size(), 3u) << entry;
        EXPECT_EQ(entry.value("name", ""), components[i].name);
        EXPECT_EQ(entry.value("license", ""), components[i].license);
        EXPECT_EQ(entry.at("url"), components[i].homepage ? Json(*components[i].homepage) : Json()) << entry;
    }
}

// A save that did not reach the disk was answered "Success" (and read back as it
// was before); it fails with the system's reason for the page to show, and is
// logged as an error. A refused value is still refused with the default payload.
TEST_F(RequestsTest, ApplicationSettingsTheDiskDoesNotTakeAreNotAnsweredAsSaved) {
    // The store starts with an interval of 2, a value that none of the changes below uses, so the
    // read at the end can tell the old setting from one that was kept by mistake.
    useFullDisk(Json{{"updateTimeInterval", 2}});
    makeController();
    // The wording comes from the system and differs between platforms, so the expected texts are
    // built from it and not written out.
    const std::string reason = std::strerror(ENOSPC);
    const Json notSaved{{"apiErrorType", "ERROR_SETTINGS_NOT_SAVED"},
                        {"apiErrorMessage", "The settings could not be saved: " + reason + "."},
                        {"messageParams", Json::array({reason})}};
    // The three changes cover each setting alone and two in one request. All values are valid, so
    // the disk is the one reason for the failure.
    for (const char* changes : {R"({"updateTimeInterval": 7})", R"({"showsInMenuBar": false})",
                                R"({"serverBaseURI": "https://updates.example.test", "updateTimeInterval": 3})"}) {
        SCOPED_TRACE(changes);
        // Cleared for each change, so that exactly one error line is expected per failed save.
        gearkeepertest::clearLogLines();
        auto answer = callFromPage("updateApplicationSettings", Json(changes));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, notSaved);
        const auto errors = gearkeepertest::errorLogLines();
        EXPECT_EQ(std::ranges::count_if(errors,
                                        [&](const std::string& line) {
                                            return line.find("Settings not saved: cannot write /settings/group.json: " +
                                                             reason) != std::string::npos;
                                        }),
                  1)
            << ::testing::PrintToString(errors);
    }
    auto settings = callFromPage("getApplicationSettings", std::nullopt);
    ASSERT_TRUE(settings);
    // The interval is still 2, neither 7 nor 3, and the menu bar setting is still true although
    // false was requested: a failed save leaves no trace in memory either. The fallbacks 0 and
    // false differ from the expected values, so a missing field fails as well.
    EXPECT_EQ(settings->value("updateTimeInterval", 0), 2);
    EXPECT_EQ(settings->value("showsInMenuBar", false), true);
    // The value is checked before anything is saved, so a refused address gets the default payload
    // even with a full disk, and not the answer for a failed save.
    expectRefused("updateApplicationSettings", R"({"serverBaseURI": "ftp://updates.example.test"})");
}

TEST_F(RequestsTest, LicenceAnswerNamesEachComponentWithItsHomePage) {
    // The second component lacks a version and a home page. The answer keeps the order of the
    // list, leaves out version and notice, and gives null for the missing address.
    environment_.licenseComponents =
        std::vector<sharedmodel::LicenseComponent>{{"one", "1.2", "MIT", "https://one.example/", "notice one"},
                                                   {"two", std::nullopt, "Zlib", std::nullopt, "notice two"}};
    makeController();
    auto answer = callFromPage("getThirdPartyLicenses", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json::parse(R"([{"name": "one", "license": "MIT", "url": "https://one.example/"},
                                       {"name": "two", "license": "Zlib", "url": null}])"));
    EXPECT_EQ(loggedCount("`getThirdPartyLicenses`"), 1u);
}

TEST_F(RequestsTest, LicenceAnswerDefaultsToTheRunningBundlesList) {
    // Without a list of its own the controller answers the running bundle's list;
    // this test program lies in no bundle, so that list is empty.
    environment_.licenseComponents.reset();
    makeController();
    auto answer = callFromPage("getThirdPartyLicenses", std::nullopt);
    ASSERT_TRUE(answer);
    // The first check ties the answer to the running bundle's list, the second fixes its form: a
    // list without entries is an empty array and not null.
    EXPECT_EQ(*answer, pelmoraweb::licenseAnswer(sharedmodel::MainAppBundle::mainAppBundle().licenseComponents()));
    EXPECT_EQ(*answer, Json::array());
}

TEST_F(RequestsTest, DeviceRequestsSendTheKeyAndAnswerGearkeepersJSON) {
    makeController();
    // One responder covers three kinds of result: a device identifier, an error without a value,
    // and a list of texts. Each has its own completion type for the cast.
    source_->setResponder([](Call& call) {
        if (call.selector == "getDeviceIdFromFriendlyNameFrom:completion:") {
            std::any_cast<Gearbase::DeviceIDCompletion>(call.completion)(gearbase::DeviceID::fromKey("ABCDEF0123"),
                                                                         std::nullopt);
        } else if (call.selector == "restartFor:completion:") {
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
                gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "gone", {}));
        } else if (call.selector == "phoneNamesWithCompletion:") {
            std::any_cast<Gearbase::TextsCompletion>(call.completion)(std::vector<std::string>{"-", "Desk"},
                                                                      std::nullopt);
        }
    });
    auto answer = callFromPage("serialKeyFromFriendlyName", Json("Base 1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["key"], "ABCDEF0123") << answer->dump();
    answer = callFromPage("restart", Json("ABCDEF0123"));
    ASSERT_TRUE(answer);
    // The data source's error decides the error type in the answer. The recorded call then shows
    // that the key from the page arrived unchanged.
    EXPECT_EQ((*answer)["apiErrorType"], "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(source_->call(source_->count() - 1).deviceKey, "ABCDEF0123");
    answer = callFromPage("phoneNames", std::nullopt);
    ASSERT_TRUE(answer);
    // The names are passed on in their order, and the "-" entry is kept, so a name's position in
    // the list stays the same for the page.
    EXPECT_EQ(*answer, Json::array({"-", "Desk"}));
}

}  // namespace
}  // namespace webtest
