// The agent's wiring of the music state: the audio state controller sends its
// music commands through the agent's real device model controller (Gearkeeper),
// which hands them to its data source (a recording double here).
#include <gtest/gtest.h>

#include "Platform/Audio/FakeAudioSystem.h"
#include "Platform/Xpc/Listener.h"
#include "Platform/Xpc/Loopback.h"
#include "SharedModel/AudioStateInterface.h"
#include "Soundkeeper/Soundkeeper.h"
#include "support/Fixture.h"

namespace pelmorahelper {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearkeepertest::waitUntil;
using soundkeeper::Soundkeeper;
namespace xpc = platform::xpc;

// A media player state service that says "playing" to every request.
struct PlayingService final : xpc::ListenerDelegate, xpc::ExportedObject, std::enable_shared_from_this<PlayingService> {
    // Interfaces and exported object are set before resume(), since messages may be delivered from
    // then on. shared_from_this() requires that the service is owned by a shared_ptr, as the start
    // handler below sees to.
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& c) override {
        c->setExportedInterface(sharedmodel::audioStateServiceInterface());
        c->setRemoteObjectInterface(sharedmodel::audioStateClientInterface());
        c->setExportedObject(shared_from_this());
        c->resume();
        return true;
    }
    void invoke(xpc::Invocation i) override {
        // Answers the state request with 1 and no error; other selectors get no reply.
        if (i.selector == sharedmodel::kAudioStateWithCompletion) i.reply({std::int64_t{1}, xpc::Nil{}});
    }
};

class MusicStateThroughGearkeeperTest : public gearkeepertest::GearkeeperFixture {};

TEST_F(MusicStateThroughGearkeeperTest, TheHeadsetBehindTheOutputIsToldMusicPlaysThroughTheController) {
    auto audio = std::make_shared<platform::audio::FakeAudioSystem>();
    platform::audio::FakeAudioDevice headset;
    // The same id names the default output below, which makes this headset the current output.
    headset.id = 5;
    headset.name = "Headset A";
    audio->addDevice(headset);
    audio->setDefaultOutputDevice(5);
    // Installed before the Soundkeeper is made, so that it finds the fake device from the start.
    Soundkeeper::setAudioSystem(audio);
    // Two answers form a chain: the output's name "Headset A" becomes a device ID, and the music
    // command for that ID succeeds. Another name would get no answer.
    source_->setResponder([](gearkeepertest::RecordingGearbase::Call& call) {
        if (call.selector == "getDeviceIdFromFriendlyNameFrom:completion:" &&
            call.texts == std::vector<std::string>{"Headset A"})
            std::any_cast<Gearbase::DeviceIDCompletion>(call.completion)(
                DeviceID::fromSerialNumber(std::string("AAAAAAAAAA")), std::nullopt);
        else if (call.selector == "musicOnFor:completion:")
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(std::nullopt);
    });
    // The name must equal the one given to Soundkeeper::make() below, or its request would not
    // reach this service.
    xpc::LoopbackService service("playwatch.agent.test");
    service.setStartHandler([](xpc::Listener& listener) { listener.setDelegate(std::make_shared<PlayingService>()); });
    std::shared_ptr<Soundkeeper> keeper;
    onMain([&] { keeper = Soundkeeper::make(keeper_, "playwatch.agent.test"); });
    // The command comes only after the state reply and the name lookup, both asynchronous, so the
    // test polls for it.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& s : source_->selectors())
            if (s == "musicOnFor:completion:") return true;
        return false;
    }));
    bool found = false;
    for (std::size_t i = 0; i < source_->count(); ++i) {
        if (source_->call(i).selector == "musicOnFor:completion:") {
            // The key comes from the lookup's answer, which shows that the command went to the
            // resolved device.
            EXPECT_EQ(source_->call(i).deviceKey, "AAAAAAAAAA");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // The controller logged the command as the agent's controller does.
    bool logged = false;
    for (const auto& line : gearkeepertest::logLines()) logged = logged || line.find("`musicOn`") != std::string::npos;
    EXPECT_TRUE(logged);
    // Released on the main queue and drained before the audio system is cleared: that one is
    // static and would otherwise carry over into later tests.
    onMain([&] { keeper.reset(); });
    drainMain();
    Soundkeeper::setAudioSystem(nullptr);
}

}  // namespace
}  // namespace pelmorahelper
