// The music state: the controller against an in-process media player state
// service, the in-memory audio system and a data source recording music commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Audio/FakeAudioSystem.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/AudioStateInterface.h"
#include "Soundkeeper/Soundkeeper.h"
#include "support/RecordingDevices.h"

namespace {

using platform::audio::FakeAudioDevice;
using platform::audio::FakeAudioSystem;
using sharedmodel::AudioState;
using soundkeeper::Soundkeeper;
using soundkeepertest::RecordingDevices;
namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;

// The main queue runs for the whole test program.
class MainQueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        thread_ = std::thread([] { dispatch::runMain(); });
    }
    void TearDown() override {
        dispatch::stopMain();
        thread_.join();
    }

private:
    std::thread thread_;
};
const auto* const kMain = ::testing::AddGlobalTestEnvironment(new MainQueueEnvironment);

bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A media player state service in process: answers state requests at once with
// its state, or holds them until the test releases them; pushes changes to the
// latest client.
class ServiceDouble {
public:
    explicit ServiceDouble(std::string name) : service_(std::move(name)) {
        gate_->owner = this;
        service_.setStartHandler(
            [gate = gate_](xpc::Listener& listener) { listener.setDelegate(std::make_shared<Delegate>(gate)); });
    }
    // A connection of a client that outlives the double may still deliver a
    // message: it finds the double gone.
    ~ServiceDouble() {
        std::lock_guard lock(gate_->mutex);
        gate_->owner = nullptr;
    }

    void setState(int64_t state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    void setHoldsReplies(bool holds) {
        std::lock_guard lock(mutex_);
        holds_ = holds;
    }
    std::size_t heldReplies() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Answers the oldest held request.
    void release(int64_t state) {
        xpc::Reply reply;
        {
            std::lock_guard lock(mutex_);
            reply = held_.front();
            held_.pop_front();
        }
        reply({state, xpc::Nil{}});
    }
    void push(int64_t state) {
        std::shared_ptr<xpc::Connection> client;
        {
            std::lock_guard lock(mutex_);
            client = client_;
        }
        client->remoteObjectProxy()->invoke(sharedmodel::kAudioStateDidChange, {state});
    }
    int initializes() {
        std::lock_guard lock(mutex_);
        return initializes_;
    }
    // While set, the service refuses new links, as a full one does; counts them.
    void setRefuses(bool refuses) {
        std::lock_guard lock(mutex_);
        refuses_ = refuses;
    }
    int refusals() {
        std::lock_guard lock(mutex_);
        return refusals_;
    }
    // The service closes the latest client's link, as a full service does for a
    // newcomer.
    void closeLink() {
        std::shared_ptr<xpc::Connection> client;
        {
            std::lock_guard lock(mutex_);
            client = client_;
        }
        client->invalidate();
    }
    xpc::LoopbackService& loopback() { return service_; }

private:
    struct Gate {
        std::mutex mutex;
        ServiceDouble* owner = nullptr;
    };
    struct Delegate final : xpc::ListenerDelegate, xpc::ExportedObject, std::enable_shared_from_this<Delegate> {
        explicit Delegate(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
        bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& c) override {
            std::lock_guard gone(gate->mutex);
            auto* owner = gate->owner;
            if (!owner) return false;
            {
                std::lock_guard lock(owner->mutex_);
                if (owner->refuses_) {
                    ++owner->refusals_;
                    return false;
                }
            }
            c->setExportedInterface(sharedmodel::audioStateServiceInterface());
            c->setRemoteObjectInterface(sharedmodel::audioStateClientInterface());
            c->setExportedObject(shared_from_this());
            c->resume();
            std::lock_guard lock(owner->mutex_);
            owner->client_ = c;
            return true;
        }
        void invoke(xpc::Invocation i) override {
            std::lock_guard gone(gate->mutex);
            auto* owner = gate->owner;
            if (!owner) return;
            std::unique_lock lock(owner->mutex_);
            if (i.selector == sharedmodel::kAudioStateServiceInitialize) {
                ++owner->initializes_;
            } else if (owner->holds_) {
                owner->held_.push_back(i.reply);
            } else {
                const int64_t state = owner->state_;
                lock.unlock();
                i.reply({state, xpc::Nil{}});
            }
        }
        std::shared_ptr<Gate> gate;
    };

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::mutex mutex_;
    int64_t state_ = 0;
    bool holds_ = false;
    std::deque<xpc::Reply> held_;
    std::shared_ptr<xpc::Connection> client_;
    int initializes_ = 0;
    bool refuses_ = false;
    int refusals_ = 0;
    xpc::LoopbackService service_;
};

constexpr Soundkeeper::AudioObjectID kHeadsetA = 1, kSpeakers = 2, kHeadsetB = 3;

class MusicStateTest : public ::testing::Test {
protected:
    MusicStateTest() {
        Soundkeeper::setAudioSystem(audio);
        for (auto [id, name] : {std::pair{kHeadsetA, "Headset A"}, {kSpeakers, "Speakers"}, {kHeadsetB, "Headset B"}}) {
            FakeAudioDevice d;
            d.id = id;
            d.name = name;
            audio->addDevice(d);
        }
        devices->addDevice("Headset A", "AAAAAAAAAA");
        devices->addDevice("Headset B", "BBBBBBBBBB");
    }
    ~MusicStateTest() override {
        dispatch::mainQueue()->sync([&] { keeper.reset(); });
        Soundkeeper::setAudioSystem(nullptr);
    }

    void start(xpc::Backoff::Delays relinkDelays = {}) {
        dispatch::mainQueue()->sync([&] { keeper = Soundkeeper::make(devices, "playwatch.music.test", relinkDelays); });
    }
    bool lookupsReach(std::size_t n) {
        return waitUntil([&] { return devices->lookups().size() >= n; });
    }
    bool commandsReach(std::size_t n) {
        return waitUntil([&] { return devices->commands().size() >= n; });
    }

    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    std::shared_ptr<RecordingDevices> devices = std::make_shared<RecordingDevices>();
    ServiceDouble service{"playwatch.music.test"};
    std::shared_ptr<Soundkeeper> keeper;
};

using Commands = std::vector<std::string>;

TEST_F(MusicStateTest, SwitchingFromHeadsetToSpeakersTurnsTheHeadsetsMusicOffAndSendsNothingElse) {
    service.setState(1);
    audio->setDefaultOutputDevice(kHeadsetA);
    start();
    ASSERT_TRUE(lookupsReach(1));
    audio->setDefaultOutputDevice(kSpeakers);
    ASSERT_TRUE(lookupsReach(3));
    // A command is recorded after the lookup it follows: wait for it rather than race it.
    ASSERT_TRUE(commandsReach(2));
    EXPECT_EQ(devices->lookups(), (Commands{"Headset A", "Headset A", "Speakers"}));
    EXPECT_EQ(devices->commands(), (Commands{"musicOn AAAAAAAAAA", "musicOff AAAAAAAAAA"}));
    EXPECT_EQ(service.initializes(), 1);
}

TEST_F(MusicStateTest, SwitchingFromSpeakersToAHeadsetTurnsItsMusicOnOnceTheServiceAnswers) {
    service.setState(1);
    audio->setDefaultOutputDevice(kSpeakers);
    start();
    ASSERT_TRUE(lookupsReach(1));
    service.setHoldsReplies(true);
    audio->setDefaultOutputDevice(kHeadsetB);
    ASSERT_TRUE(waitUntil([&] { return service.heldReplies() == 1; }));
    ASSERT_TRUE(lookupsReach(2));  // the speakers are told stopped: no headset
    EXPECT_TRUE(devices->commands().empty());
    service.release(1);
    ASSERT_TRUE(lookupsReach(3));
    // The headset's command follows its lookup on the main queue: wait for it.
    ASSERT_TRUE(commandsReach(1));
    EXPECT_EQ(devices->commands(), (Commands{"musicOn BBBBBBBBBB"}));
}

TEST_F(MusicStateTest, PushedStatesGoToTheCurrentDefaultOutputDevice) {
    service.setState(3);
    audio->setDefaultOutputDevice(kHeadsetA);
    start();
    ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == 1; }));
    const std::pair<int64_t, const char*> cases[] = {
        {2, "musicPaused AAAAAAAAAA"}, {0, "musicOff AAAAAAAAAA"}, {3, "musicOff AAAAAAAAAA"},
        {1, "musicOn AAAAAAAAAA"},     {9, "musicOff AAAAAAAAAA"},
    };
    Commands expected{"musicOff AAAAAAAAAA"};
    for (auto [state, command] : cases) {
        service.push(state);
        expected.push_back(command);
        ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == expected.size(); })) << state;
    }
    EXPECT_EQ(devices->commands(), expected);
}

TEST_F(MusicStateTest, ARequestToTwoServicesCompletesOnceWithTheFirstPlayingAnswer) {
    ServiceDouble second("playwatch.music.second");
    service.setState(3);
    second.setState(3);
    audio->setDefaultOutputDevice(kHeadsetA);
    start();
    dispatch::mainQueue()->sync([&] { keeper->connect("playwatch.music.second"); });
    // The first service's own request, then one request to both.
    ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == 2; }));

    service.setHoldsReplies(true);
    second.setHoldsReplies(true);
    std::mutex m;
    std::vector<AudioState> completions;
    dispatch::mainQueue()->sync([&] {
        keeper->requestAudioState([&](AudioState s) {
            std::lock_guard lock(m);
            completions.push_back(s);
        });
    });
    ASSERT_TRUE(waitUntil([&] { return service.heldReplies() == 1 && second.heldReplies() == 1; }));
    service.release(1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return completions.size() == 1;
    }));
    second.release(2);
    // A push after the late answer on the same connection: once it arrived, the
    // answer has been handled.
    second.push(2);
    ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == 3; }));
    std::lock_guard lock(m);
    EXPECT_EQ(completions, (std::vector<AudioState>{AudioState::playing}));
}

TEST_F(MusicStateTest, WithTheServiceGoneAnOutputChangeTurnsMusicOffOnTheNewHeadset) {
    service.setState(1);
    audio->setDefaultOutputDevice(kHeadsetA);
    start();
    ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == 1; }));
    service.setHoldsReplies(true);
    audio->setDefaultOutputDevice(kHeadsetB);
    ASSERT_TRUE(waitUntil([&] { return service.heldReplies() == 1; }));
    service.loopback().killPeer();
    ASSERT_TRUE(waitUntil([&] { return devices->commands().size() == 3; }));
    EXPECT_EQ(devices->commands(), (Commands{"musicOn AAAAAAAAAA", "musicOff AAAAAAAAAA", "musicOff BBBBBBBBBB"}));
    // After the interruption the service is only told to initialize again.
    ASSERT_TRUE(waitUntil([&] { return service.loopback().starts() == 2 && service.initializes() == 2; }));
}

// The service refuses the controller's link (it is full, say): from the first
// one, or after it closed a link that held, for a newcomer. New links are made,
// refused too, until the service takes one: it begins with `initialize`, the
// state asked then reaches the headset, and so do the service's pushes.
TEST_F(MusicStateTest, ALinkTheServiceEndsOrRefusesIsMadeAgainUntilOneHolds) {
    const xpc::Backoff::Delays quick{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
    service.setState(3);
    audio->setDefaultOutputDevice(kHeadsetA);
    for (bool heldFirst : {false, true}) {
        SCOPED_TRACE(heldFirst ? "a held link closed by the service" : "refused from the first link");
        dispatch::mainQueue()->sync([&] { keeper.reset(); });
        service.setState(3);
        const int initializesBefore = service.initializes();
        const int refusalsBefore = service.refusals();
        if (heldFirst) {
            start(quick);
            ASSERT_TRUE(waitUntil([&] { return service.initializes() == initializesBefore + 1; }));
            service.setRefuses(true);
            service.closeLink();
        } else {
            service.setRefuses(true);
            start(quick);
        }
        // Refused again and again: each try is a link of its own.
        ASSERT_TRUE(waitUntil([&] { return service.refusals() >= refusalsBefore + 3; }));

        const std::size_t commandsBefore = devices->commands().size();
        service.setState(1);
        service.setRefuses(false);
        ASSERT_TRUE(waitUntil([&] { return service.initializes() == initializesBefore + (heldFirst ? 2 : 1); }));
        // A music off of the failed start may come before them.
        auto arrives = [&](const std::string& command) {
            return waitUntil([&] {
                const auto commands = devices->commands();
                return std::find(commands.begin() + commandsBefore, commands.end(), command) != commands.end();
            });
        };
        EXPECT_TRUE(arrives("musicOn AAAAAAAAAA"));
        service.push(2);
        EXPECT_TRUE(arrives("musicPaused AAAAAAAAAA"));
    }
}

}  // namespace
