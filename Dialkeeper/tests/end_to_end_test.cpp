// The whole path through real processes: the scripted softphone, the connection
// service as its own process, the controller in this process with its own
// `Gearkeeper` (made through the controller's maker), and the demo device service
// as its own process on an emulated base, driven through its control socket.
//
// A base plugged in reaches the softphone as event 12; the softphone's answer
// names the base, which becomes the active headset (event 11); a call list the
// softphone pushes reaches the base as call-control mails; a button of the
// base's headset reaches the softphone as its event.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "Dialkeeper/Dialkeeper.h"
#include "testing/Dialbridge/DialbridgeTestSupport.h"
#include "LogCapture.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/Xpc/Xpc.h"

namespace dialkeeper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dialbridgetest::waitUntil;
using platform::softphone::SoftphoneDriver;
using platform::testsupport::ChildProcess;

constexpr const char* kDemoService = "Korvel_Gearbase_Service_Demo";
constexpr const char* kSerial = "E2E00000010000A1";
// The product name the emulated base shows, which is its audio device's name.
constexpr const char* kBaseName = "Headset Base M44";

class EndToEndTest : public ::testing::Test {
protected:
    dialbridgetest::PrivateFolders folders;
    testing::LogCapture log;
    std::unique_ptr<SoftphoneDriver> driver;
    std::optional<ChildProcess> demo;
    std::thread main;
    std::shared_ptr<Dialkeeper> dialkeeper;

    void SetUp() override {
        main = std::thread([] { platform::dispatch::runMain(); });
        // Only the test softphone service's folder: the demo's folder also holds the
        // real device service, which a connection of an earlier case of this
        // program that still retries its default service name would start (and
        // leave running). The demo is named by its path below.
        platform::xpc::setServiceSearchPath({DIALBRIDGE_TEST_SERVICE_DIR});
        ::setenv(platform::softphone::kScriptedSoftphoneVariable, "end-to-end", 1);
        driver = std::make_unique<SoftphoneDriver>("end-to-end");
        driver->setConnected(true);
        driver->answerActiveAudioDeviceRequests(std::vector<std::string>{kBaseName});
        sharedmodel::GroupDefaults::group().setIsAvayaEquinoxEnabled(true);

        ChildProcess::Options o;
        o.executable = GEARBASE_DEMO_SERVICE;
        o.arguments = {"--bases", "0"};
        o.environment = {{platform::xpc::kServiceNameVariable, kDemoService}};
        demo.emplace(o);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(controlPath()); }, 60s)) << "the demo service never listened";

        Dialkeeper::Options options;
        options.serviceName = "DialbridgeTestService";
        options.deviceEventDelay = 0.2;
        options.makeGearkeeper = [](const std::string& name, std::int64_t mmi, std::int64_t sys) {
            gearkeeper::Gearkeeper::Environment environment;
            environment.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
                {{"EarlinkAppVersion", "1.2.3.4"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kDemoService}}));
            // Sanitizer builds start slowly on a loaded machine.
            environment.connection.launchTimeout = 60s;
            environment.connection.executable = GEARBASE_DEMO_SERVICE;
            return gearkeeper::Gearkeeper::create(true, name, mmi, sys, environment);
        };
        dialkeeper = Dialkeeper::create(true, options);
        ASSERT_TRUE(dialkeeper->gearkeeper() && dialkeeper->gearkeeper()->connection());
        ASSERT_TRUE(waitUntil([&] { return sharedmodel::GroupDefaults::group().isAvayaEquinoxConnected(); },
                              dialbridgetest::kServiceStart));
    }

    void TearDown() override {
        if (dialkeeper) {
            if (auto keeper = dialkeeper->gearkeeper()) keeper->closeServiceConnection();
            dialkeeper->queue()->sync([] {});
            dialkeeper.reset();
        }
        demo.reset();  // the softphone connection service ends with `folders`
        platform::dispatch::mainQueue()->sync([] {});
        platform::dispatch::stopMain();
        main.join();
        platform::xpc::setServiceSearchPath({});
    }

    fs::path controlPath() const { return platform::xpc::socketFolder() / (std::string(kDemoService) + ".control"); }

    // One command on the demo's control socket; its answer line.
    std::string control(const std::string& line) { return platform::testsupport::socketCommand(controlPath(), line); }

    std::size_t eventsLike(std::int64_t event, const std::string& uid) {
        std::size_t n = 0;
        for (const auto& e : driver->events()) n += e.event == event && e.uid == uid;
        return n;
    }
};

TEST_F(EndToEndTest, ABaseAndItsHeadsetTalkWithTheSoftphone) {
    // The base comes: the controller asks for the active audio device, the softphone
    // names the base, and it becomes the active headset.
    const std::size_t asked = eventsLike(12, "");
    ASSERT_EQ(control(std::string("insert ") + kSerial), std::string("ok ") + kSerial);
    ASSERT_TRUE(waitUntil([&] { return log.count("Device -> Avaya Equinox: `deviceDidInsert`") == 1; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return eventsLike(12, "") > asked; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return eventsLike(11, "") == 1; }, 60s));
    EXPECT_TRUE(dialkeeper->queue()->syncResult([&] { return dialkeeper->activeDeviceId().hasValue(); }));

    // A call rings, then is answered: the base is told to ring, then to stop
    // ringing, take the hook off and unmute.
    platform::softphone::Call call;
    call.uid = "call-1";
    call.isRinging = true;
    driver->sendCalls({call}, 1);
    ASSERT_TRUE(waitUntil([&] { return control(std::string("commands ") + kSerial) == "ok 1"; }, 60s))
        << control(std::string("commands ") + kSerial);
    call.isRinging = false;
    call.isEstablished = true;
    driver->sendCalls({call}, 1);
    ASSERT_TRUE(waitUntil([&] { return control(std::string("commands ") + kSerial) == "ok 1 2 4 6"; }, 60s))
        << control(std::string("commands ") + kSerial);

    // The headset hangs up: the softphone is asked to end the call.
    ASSERT_EQ(control(std::string("button ") + kSerial + " 0"), "ok");
    ASSERT_TRUE(waitUntil([&] { return eventsLike(3, "call-1") == 1; }, 60s));
    EXPECT_EQ(log.count("Device -> Avaya Equinox: Control message - hookOn "), 1u);
}

}  // namespace
}  // namespace dialkeeper
