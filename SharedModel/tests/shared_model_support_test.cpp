// The logger, `sync` and the main application's information.
#include "SharedModel/AppVersionHash.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"
#include "SharedModel/Sync.h"

#include "Gearbase/GearbaseError.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sharedmodel {
namespace {

using platform::logging::Level;

TEST(LoggerTest, LevelNumbersMapOntoTheFacility) {
    const std::vector<std::pair<int, Level>> cases = {
        {0, Level::critical}, {1, Level::error}, {2, Level::warning}, {3, Level::info},  {4, Level::debug},
        {5, Level::trace},    {6, Level::trace}, {7, Level::info},    {-1, Level::info},
    };
    for (auto [number, level] : cases) EXPECT_EQ(facilityLevel(LogsLevel{number}), level) << number;
}

TEST(LoggerTest, LinesCarryScopeLevelAndText) {
    platform::logging::Options options;
    options.console = false;
    options.file = false;
    options.level = Level::trace;
    Logger::shared().start("shared_model_test", options);
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    platform::logging::logger()->sinks().push_back(sink);

    Log("first line", LogsScope{0}, logs::info);
    struct Adopter : Logs {
    } adopter;
    adopter.log("second line", LogsScope{1}, LogsLevel{4});
    adopter.log(std::nullopt, LogsScope{1}, "all went well");
    adopter.log(gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy", {}), LogsScope{0}, "it failed");

    const auto text = out.str();
    EXPECT_NE(text.find("info [scope 0] first line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("debug [scope 1] second line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info [scope 1] all went well\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error [scope 0] it failed: Error Domain=Gearbase.GearbaseError Code=4"), std::string::npos)
        << text;
}

// An error's text may come from a peer or a server: it is written escaped and cut.
TEST(LoggerTest, AnErrorsTextIsWrittenEscapedAndCut) {
    platform::logging::Options options;
    options.console = false;
    options.file = false;
    Logger::shared().start("shared_model_test", options);
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    platform::logging::logger()->sinks().push_back(sink);

    struct Adopter : Logs {
    } adopter;
    const std::string text = "busy\n2026-12-16 10:00:00.000 [x:1] info \x1b[2Jforged" + std::string(5000, '\0');
    adopter.log(platform::archive::toErrorObject(gearbase::GearbaseError::deviceBusy,
                                                 {{"description", platform::archive::Value(text)}}),
                LogsScope{0}, "it failed");

    const auto written = out.str();
    EXPECT_NE(written.find("error [scope 0] it failed: "), std::string::npos) << written;
    EXPECT_NE(written.find("busy\\\\n2026-12-16 10:00:00.000 [x:1] info "), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    EXPECT_EQ(written.find('\0'), std::string::npos);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;  // one line
    EXPECT_LT(written.size(), 1000u);
    EXPECT_TRUE(written.ends_with(" bytes in all]\n")) << written;
}

TEST(SyncTest, ReturnsWhenTheCompletionIsCalledFromAnotherThread) {
    std::atomic<bool> finished{false};
    std::thread worker;
    sync([&](SyncCompletion done) {
        worker = std::thread([done, &finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
            done(std::nullopt);
            done(gearbase::withPayload(gearbase::GearbaseError::unknown, "too late", {}));  // ignored
        });
    });
    EXPECT_TRUE(finished);
    worker.join();
}

TEST(SyncTest, ThrowsTheCompletionsError) {
    const auto error = gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "gone", {"a"});
    std::thread worker;
    try {
        sync([&](SyncCompletion done) { worker = std::thread([done, error] { done(error); }); });
        ADD_FAILURE() << "no error thrown";
    } catch (const platform::archive::ErrorException& e) {
        EXPECT_EQ(e.error(), error);
    }
    worker.join();
}

class MainAppInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder =
            std::filesystem::temp_directory_path() / ("korvel-info-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "share" / "korvel");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void write(const std::string& text, const std::string& name = "Info.json") {
        std::ofstream(folder / "share" / "korvel" / name) << text;
    }
    MainAppBundle read() { return MainAppBundle::fromFile(MainAppBundle::infoFilePath(folder / "bin")); }

    std::filesystem::path folder;
};

TEST_F(MainAppInfoTest, ReadsTheValuesOfTheFileBesideTheExecutables) {
    write(R"({"EarlinkAppVersion": "2.3.4.5", "MMIProvider": 81, "SYSProvider": "42", "Other": "x"})");
    auto bundle = read();
    EXPECT_EQ(bundle.earlinkAppVersion(), "2.3.4.5");
    EXPECT_EQ(bundle.mmiProvider(), 81);
    EXPECT_EQ(bundle.sysProvider(), 42);
    EXPECT_EQ(bundle.infoValueForKey("Other"), "x");
    EXPECT_EQ(bundle.infoValueForKey("MMIProvider"), "81");
    EXPECT_EQ(bundle.infoValueForKey("Missing"), "");
    EXPECT_FALSE(bundle.isMainApp());
}

TEST_F(MainAppInfoTest, UnreadableFilesReadAsNoKeys) {
    for (const std::string& text :
         {std::string("not json"), std::string("[1, 2]"), std::string(R"({"MMIProvider": "8x1", "SYSProvider": [1]})"),
          std::string(MainAppBundle::kMaxFileSize + 1, ' ')}) {
        write(text);
        auto bundle = read();
        EXPECT_EQ(bundle.earlinkAppVersion(), "");
        EXPECT_EQ(bundle.mmiProvider(), 0);
        EXPECT_EQ(bundle.sysProvider(), 0);
    }
    std::filesystem::remove(folder / "share" / "korvel" / "Info.json");
    EXPECT_EQ(read().infoValueForKey("EarlinkAppVersion"), "");
}

TEST_F(MainAppInfoTest, OnlyTheNamedExecutableIsTheMainApp) {
    write(R"({"MainExecutable": "SharedModel_tests"})");
    EXPECT_TRUE(read().isMainApp());
    write(R"({"MainExecutable": "Korvel_Pelmora"})");
    EXPECT_FALSE(read().isMainApp());
}

TEST_F(MainAppInfoTest, VersionsNamesAndTheVersionFingerprint) {
    write(R"({"AppBundleName": "Korvel", "AppBundleIdentifier": "Korvel_Pelmora", "AppVersion": "2.3.4",
              "AppBuildNumber": 5, "EarlinkAppVersion": "2.3.4.5"})");
    auto bundle = read();
    EXPECT_EQ(bundle.appBundleName(), "Korvel");
    EXPECT_EQ(bundle.appBundleIdentifier(), "Korvel_Pelmora");
    EXPECT_EQ(bundle.appVersion(), "2.3.4");
    EXPECT_EQ(bundle.appBuildNumber(), "5");
    EXPECT_EQ(bundle.uiAppVersion(), "2.3.4");
    EXPECT_EQ(bundle.appVersionHash(), appVersionHash("2.3.4", "5"));
    EXPECT_FALSE(bundle.selfUpdateRelaunched());

    GroupDefaults defaults(std::make_shared<platform::defaults::MemoryStore>());
    EXPECT_TRUE(bundle.isLaunchAfterUpdate(defaults));
    defaults.setCurrentAppVersionHash(bundle.appVersionHash());
    EXPECT_FALSE(bundle.isLaunchAfterUpdate(defaults));
    defaults.setCurrentAppVersionHash(appVersionHash("2.3.4", "4"));
    EXPECT_TRUE(bundle.isLaunchAfterUpdate(defaults));
}

TEST_F(MainAppInfoTest, StringsAndLicencesComeFromTheFilesBesideTheInformation) {
    write("{}");
    write(R"x({"Title": "Hello", "Format": "New firmware for your %@ (%@)", "Number": 3})x", "Localizable.json");
    write(R"([{"name": "one", "license": "MIT", "notice": "n1"},
              {"name": "two", "version": "1.0", "license": "Zlib", "homepage": null, "notice": "n2"},
              {"name": "no licence", "notice": "n3"},
              {"name": "bad version", "version": 1, "license": "MIT", "notice": "n4"},
              "text"])",
          "Licenses.json");
    auto bundle = read();
    EXPECT_EQ(bundle.localizedString("Title"), "Hello");
    EXPECT_EQ(bundle.localizedString("Missing"), "Missing");
    EXPECT_EQ(bundle.localizedString("Number"), "Number");
    EXPECT_EQ(bundle.localizedFormat("Format", "M44"), "New firmware for your M44 (%@)");
    EXPECT_EQ(bundle.localizedFormat("Title", "M44"), "Hello");
    const std::vector<LicenseComponent> expected{{"one", std::nullopt, "MIT", std::nullopt, "n1"},
                                                 {"two", "1.0", "Zlib", std::nullopt, "n2"}};
    EXPECT_EQ(bundle.licenseComponents(), expected);
    EXPECT_EQ(bundle.licenseComponents()[0].toJSON(),
              (nlohmann::json{
                  {"name", "one"}, {"version", nullptr}, {"license", "MIT"}, {"homepage", nullptr}, {"notice", "n1"}}));

    // Unreadable resource files give no texts and no components.
    for (const std::string& text : {std::string("not json"), std::string("{\"a\": 1}"), std::string("[1]"),
                                    std::string(MainAppBundle::kMaxResourceFileSize + 1, ' ')}) {
        write(text, "Localizable.json");
        write(text, "Licenses.json");
        auto unreadable = read();
        EXPECT_EQ(unreadable.localizedString("Title"), "Title");
        EXPECT_TRUE(unreadable.licenseComponents().empty());
    }
    // Values given directly carry no resources.
    EXPECT_TRUE(MainAppBundle::fromJSON({{"AppVersion", "1.0.0"}}).licenseComponents().empty());
}

// The build lays the application's information out one folder above the test
// executable's folder.
TEST(MainAppBundleTest, TheBuildTreeCarriesTheApplicationsInformation) {
    const auto& bundle = MainAppBundle::mainAppBundle();
    EXPECT_EQ(bundle.mmiProvider(), 81);
    EXPECT_EQ(bundle.sysProvider(), 81);
    const auto version = bundle.earlinkAppVersion();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
    EXPECT_EQ(bundle.appVersion() + "." + bundle.appBuildNumber(), version);
    EXPECT_EQ(bundle.appBundleName(), "Korvel");
    EXPECT_FALSE(bundle.isMainApp());
    EXPECT_EQ(bundle.infoValueForKey(MainAppBundle::kGearbaseServiceKey), "Korvel_Gearbase_Service");
    EXPECT_EQ(bundle.infoValueForKey(MainAppBundle::kDialbridgeServiceKey), "Korvel_Dialbridge_Service");
    EXPECT_EQ(bundle.infoValueForKey(MainAppBundle::kPlaywatchServiceKey), "Korvel_Playwatch_Service");
    EXPECT_EQ(bundle.infoValueForKey(MainAppBundle::kHelperProductNameKey), "Korvel_Pelmora_Helper");
    EXPECT_EQ(bundle.infoValueForKey(MainAppBundle::kHelperBundleIdentifierKey), "Korvel_Pelmora_Helper");
    EXPECT_EQ(MainAppBundle::mainAppBundlePath() / "share" / "korvel" / "Info.json",
              MainAppBundle::infoFilePath(MainAppBundle::mainAppBundlePath() / "SharedModel"));
    // Every key of the two applications' string table has an English text.
    for (const char* key :
         {"NewFirmwareVersionAvailableNotificationTitle", "NewFirmwareVersionAvailableNotificationBody",
          "NewFirmwareVersionAvailableNotificationSubtitle",
          "NewFirmwareVersionAvailableNotificationInstallButtonTitle",
          "NewFirmwareVersionAvailableNotificationLaterButtonTitle", "SelectFirmwareFile", "UnableToLaunchHelperTitle",
          "UnableToLaunchHelperMessage", "UnableToCheckForToolsUpdateTitle", "TryAgainLater",
          "UnableToStopAgentWhileDebugTitle", "UnableToStopAgentWhileDebugMessage",
          "UnableToOpenPelmoraFromHelperTitle", "UnableToOpenPelmoraFromHelperMessage",
          "DidFindValidUpdateUserNotificationTitle", "DidFindValidUpdateUserNotificationAlternativeTitle",
          "DidFindValidUpdateUserNotificationSubtitle"})
        EXPECT_NE(bundle.localizedString(key), key);
    EXPECT_FALSE(bundle.licenseComponents().empty());
}

}  // namespace
}  // namespace sharedmodel
