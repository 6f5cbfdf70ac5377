// The media player state service: the combination rule, and the service as its
// own process watching fake players on a private session bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "Korvel_Playwatch_Service/ITunesServiceDelegate.h"
#include "Korvel_Playwatch_Service/PeerRule.h"
#include "Korvel_Playwatch_Service/SessionMediaPlayers.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/ProcessInfo/ProcessInfo.h"
#include "Platform/MediaPlayers/FakeMprisPlayer.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/PrivateDaemons.h"
#include "Platform/Xpc/PeerCheck.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/AudioStateInterface.h"

namespace {

using platform::mediaplayers::FakeMprisPlayer;
using platform::mediaplayers::PlaybackStatus;
using sharedmodel::AudioState;
namespace xpc = platform::xpc;
namespace pt = platform::testsupport;

// Retries `done` every 5 ms for up to 30 seconds, so a test waits just as long as the service
// needs and the limit shows only when a condition stays false. `done` runs at least once.
bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PlaywatchCombination, PlayingBeatsPausedBeatsStoppedBeatsUnknown) {
    using P = PlaybackStatus;
    // Some pairs put the weaker state first, such as stopped before paused, so a rule that took
    // the first or the last entry would fail. The empty list stands for no players and gives
    // unknown.
    struct Case {
        std::vector<P> states;
        AudioState combined;
    } cases[] = {
        {{P::playing, P::paused}, AudioState::playing},  {{P::stopped, P::paused}, AudioState::paused},
        {{P::unknown, P::stopped}, AudioState::stopped}, {{P::unknown, P::playing}, AudioState::playing},
        {{P::unknown, P::unknown}, AudioState::unknown}, {{}, AudioState::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(playwatch::combinedAudioState(c.states), c.combined);
}

TEST(PlaywatchPeerRule, TheHelperAgentIsLookedForBesideTheServiceAndInItsOwnBuildFolder) {
    auto bundle = sharedmodel::MainAppBundle::fromJSON({{"PELMORA_HELPER_PRODUCT_NAME", "Korvel_Pelmora_Helper"}});
    EXPECT_EQ(playwatch::helperAgentExecutables("/opt/k/bin", bundle),
              (std::vector<std::filesystem::path>{"/opt/k/bin/Korvel_Pelmora_Helper",
                                                  "/opt/k/Korvel_Pelmora_Helper/Korvel_Pelmora_Helper"}));
    // Names that are empty or would lead out of the folder give no path at all, so a peer check
    // built from them would refuse everyone.
    for (const char* bad : {"", "..", "../../bin/sh"})
        EXPECT_TRUE(playwatch::helperAgentExecutables(
                        "/opt/k/bin", sharedmodel::MainAppBundle::fromJSON({{"PELMORA_HELPER_PRODUCT_NAME", bad}}))
                        .empty())
            << bad;
}

TEST(PlaywatchPeerRule, AdmitsOnlyTheNamedExecutable) {
    // This process plays the peer: its credentials name the running test, so its own executable is
    // admitted, `/usr/bin/env` is not, and an empty list admits nobody.
    xpc::PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
    auto own = platform::processinfo::ownExecutable();
    ASSERT_TRUE(own);
    EXPECT_TRUE(xpc::executablePeerCheck({*own})(self));
    EXPECT_FALSE(xpc::executablePeerCheck({"/usr/bin/env"})(self));
    EXPECT_FALSE(xpc::executablePeerCheck({})(self));
}

// A client of the service: records the changes it is told. The record is shared
// with the connection's handler, which may still be running on the connection's
// thread while the client is destroyed (invalidating does not wait for it).
class Client {
public:
    // The interfaces and the exported object are set before `resume`, so a change that arrives at
    // once finds its handler; `initialize` is sent last, over the running connection.
    Client(const std::string& service) : connection_(xpc::Connection::toService(service)) {
        auto table = std::make_shared<xpc::MethodTable>();
        table->on(std::string(sharedmodel::kAudioStateDidChange), [record = record_](xpc::Invocation& i) {
            std::lock_guard lock(record->mutex);
            record->changes.push_back(i.arguments.int64(0));
        });
        connection_->setExportedInterface(sharedmodel::audioStateClientInterface());
        connection_->setRemoteObjectInterface(sharedmodel::audioStateServiceInterface());
        connection_->setExportedObject(table);
        connection_->resume();
        connection_->remoteObjectProxy()->invoke(sharedmodel::kAudioStateServiceInitialize);
    }
    ~Client() { connection_->invalidate(); }

    // The state the service answers, or none on an error.
    std::optional<int64_t> audioState(std::optional<platform::archive::ErrorObject>* error = nullptr) {
        // The synchronous proxy returns after the reply or the error handler has run, which is why
        // both may write to locals by reference. On an error no reply comes and `state` stays
        // empty.
        std::optional<int64_t> state;
        connection_
            ->synchronousRemoteObjectProxyWithErrorHandler([&](const platform::archive::ErrorObject& e) {
                if (error) *error = e;
            })
            ->invoke(sharedmodel::kAudioStateWithCompletion, {}, [&](xpc::Values v) { state = v.int64(0); });
        return state;
    }
    std::vector<int64_t> changes() {
        std::lock_guard lock(record_->mutex);
        return record_->changes;
    }
    const std::shared_ptr<xpc::Connection>& connection() const { return connection_; }

private:
    struct Record {
        std::mutex mutex;
        std::vector<int64_t> changes;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::shared_ptr<xpc::Connection> connection_;
};

// The delegate in process, on players in memory, with its log lines captured.
class PlaywatchDelegateTest : public ::testing::Test {
protected:
    // The delegate hops to the main queue and waits there, so the queue must run on a thread of
    // its own while the test thread makes calls. The sink goes in first, so that nothing logged
    // from then on is missed.
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        platform::logging::logger()->sinks().push_back(sink_);
        main_ = std::thread([] { platform::dispatch::runMain(); });
    }
    void TearDown() override {
        // The queue is stopped and joined before the sink is taken out, since work on it may still
        // log. The logger is shared by the process, so a sink left behind would write into the
        // destroyed `lines_` of this fixture.
        platform::dispatch::stopMain();
        main_.join();
        auto& sinks = platform::logging::logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string lines() {
        sink_->flush();
        return lines_.str();
    }

    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::thread main_;
};

TEST_F(PlaywatchDelegateTest, LogsItsStartEveryConnectionEveryChangeAndEveryRequest) {
    auto players = std::make_shared<platform::mediaplayers::FakeMediaPlayers>();
    players->setPlayer("org.mpris.MediaPlayer2.music", "Playing");
    // The count is process-wide, so the test compares with the value before instead of with a
    // fixed number.
    const int holds = platform::processinfo::automaticTerminationHolds();
    auto delegate = playwatch::ITunesServiceDelegate::make(players, {std::chrono::milliseconds(10)});
    EXPECT_EQ(platform::processinfo::automaticTerminationHolds(), holds + 1);
    xpc::LoopbackService service("playwatch.delegate.test");
    service.setStartHandler([&](xpc::Listener& l) { l.setDelegate(delegate); });

    auto client = std::make_unique<Client>("playwatch.delegate.test");
    EXPECT_EQ(client->audioState(), 1);
    players->setPlayer("org.mpris.MediaPlayer2.music", "Paused");
    // One change after the pause means that the state found at the start, playing, was answered
    // but not pushed.
    ASSERT_TRUE(waitUntil([&] { return client->changes().size() == 1; }));
    EXPECT_EQ(client->changes(), (std::vector<int64_t>{2}));
    EXPECT_EQ(client->audioState(), 2);
    const std::string log = lines();
    std::size_t at = 0;
    for (const char* line : {"[scope 0] Initialized", "[scope 0] Accepts connection", "[scope 0] audioState: playing",
                             "[scope 0] Audio state did change: paused", "[scope 0] audioState: paused"}) {
        // Each search starts where the previous line was found, so the lines must appear in this
        // order; other lines may stand between them.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
    }
    client.reset();
    service.killPeer();
    delegate.reset();
}

TEST_F(PlaywatchDelegateTest, WithoutSessionBusThereAreNoPlayersAndOneWarningUntilTheBusAnswers) {
    auto bus = std::make_shared<platform::mediaplayers::FakeMediaPlayers>();
    bus->setPlayer("org.mpris.MediaPlayer2.music", "Playing");
    int attempts = 0;
    bool reachable = false;
    playwatch::SessionMediaPlayers players(
        [&]() -> std::shared_ptr<platform::mediaplayers::MediaPlayers> {
            ++attempts;
            if (!reachable) throw std::runtime_error("no address");
            return bus;
        },
        std::chrono::milliseconds(0));
    // With a retry interval of 0 each query tries the bus again: 3 rounds of 2 queries make 6
    // attempts, and the first query after the bus answers makes the seventh.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(players.players().empty());
        EXPECT_EQ(players.playbackStatus("org.mpris.MediaPlayer2.music"), PlaybackStatus::unknown);
    }
    EXPECT_EQ(attempts, 6);
    reachable = true;
    EXPECT_EQ(players.players(), std::vector<std::string>{"org.mpris.MediaPlayer2.music"});
    EXPECT_EQ(players.playbackStatus("org.mpris.MediaPlayer2.music"), PlaybackStatus::playing);
    EXPECT_EQ(attempts, 7);  // reached once, then kept
    const std::string log = lines();
    const std::string warning = "[scope 0] No session bus, so no players until one can be reached: no address";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_NE(log.find("[scope 0] Session bus reached"), std::string::npos) << log;
}

TEST_F(PlaywatchDelegateTest, AnUnreachableBusIsTriedAgainOnlyAfterTheRetryInterval) {
    int attempts = 0;
    playwatch::SessionMediaPlayers players(
        [&]() -> std::shared_ptr<platform::mediaplayers::MediaPlayers> {
            ++attempts;
            throw std::runtime_error("no address");
        },
        std::chrono::hours(1));
    // The first query fails and sets the next try an hour ahead; the other four answer empty
    // without calling the connector.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(players.players().empty());
    EXPECT_EQ(attempts, 1);
}

class PlaywatchServiceTest : public ::testing::Test {
protected:
    // Both variables are set before a client starts the service, which takes its bus and runtime
    // folder from the environment. Without a private bus the test is skipped, not failed.
    void SetUp() override {
        std::string why;
        bus_ = pt::PrivateSessionBus::start(&why);
        if (!bus_) GTEST_SKIP() << why;
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        xpc::setServiceSearchPath({PLAYWATCH_TEST_SERVICE_DIR});
    }
    void TearDown() override {
        // Services are separate processes and are killed here also when a test failed half-way, as
        // far as `remember` noted them.
        for (pid_t pid : servicePids_) ::kill(pid, SIGKILL);
        xpc::setServiceSearchPath({});
    }

    std::unique_ptr<Client> connect(const std::string& service = "Korvel_Playwatch_Service_admitting") {
        auto client = std::make_unique<Client>(service);
        return client;
    }
    void remember(Client& client) {
        // Tests call this after the first answer, when the connection has a peer; without
        // credentials nothing is noted.
        if (auto peer = client.connection()->peerCredentials()) servicePids_.push_back(peer->pid);
    }
    std::unique_ptr<FakeMprisPlayer> player(const std::string& suffix, const std::string& status) {
        return std::make_unique<FakeMprisPlayer>(bus_->address(), suffix, status);
    }
    pt::TempDirectory runtime_{"playwatch-run"};
    std::unique_ptr<pt::PrivateSessionBus> bus_;
    std::vector<pid_t> servicePids_;
};

// The numbers as they cross the connection, written out here so that a renumbered `AudioState`
// fails the tests instead of changing along with them.
constexpr int64_t kPlaying = 1, kPaused = 2, kStopped = 3, kUnknown = 0;

TEST_F(PlaywatchServiceTest, AnswersTheStateFoundAtAcceptanceAndPushesOnlyLaterChanges) {
    auto music = player("music", "Playing");
    auto tv = player("tv", "Paused");
    auto client = connect();
    EXPECT_EQ(client->audioState(), kPlaying);
    remember(*client);

    // Case and line feeds do not matter; a player state of another kind is unknown.
    music->setStatusText("STOPPED\n");
    // The music player stops while tv is paused, which gives paused. tv then turns to an unlisted
    // state, leaving stopped, and at last plays, giving playing. Each step is awaited, since two
    // changes within one poll would be seen as one.
    ASSERT_TRUE(waitUntil([&] { return client->changes().size() == 1; }));
    tv->setStatusText("Buffering");
    ASSERT_TRUE(waitUntil([&] { return client->changes().size() == 2; }));
    tv->setStatusText("PLAYING\n");
    ASSERT_TRUE(waitUntil([&] { return client->changes().size() == 3; }));
    EXPECT_EQ(client->changes(), (std::vector<int64_t>{kPaused, kStopped, kPlaying}));
    EXPECT_EQ(client->audioState(), kPlaying);
}

TEST_F(PlaywatchServiceTest, WithoutPlayersTheStateIsUnknownAndASilentPlayerLeavesTheOthersToDecide) {
    auto client = connect();
    EXPECT_EQ(client->audioState(), kUnknown);
    remember(*client);
    // The silent player claims to play but does not answer, so its call runs into the time-out and
    // does not count as playing; the paused tv then decides the state, and unknown itself is not
    // pushed.
    auto silent = std::make_unique<FakeMprisPlayer>(bus_->address(), "hung", "Playing", FakeMprisPlayer::Mode::silent);
    auto tv = player("tv", "Paused");
    ASSERT_TRUE(waitUntil([&] { return !client->changes().empty(); }));
    EXPECT_EQ(client->changes(), (std::vector<int64_t>{kPaused}));
}

TEST_F(PlaywatchServiceTest, ASecondClientTakesOverTheChanges) {
    auto music = player("music", "Paused");
    auto first = connect();
    EXPECT_EQ(first->audioState(), kPaused);
    remember(*first);
    auto second = connect();
    // The answer shows that the second client has been accepted, so the next change is sure to
    // find it as the receiver.
    EXPECT_EQ(second->audioState(), kPaused);

    music->setStatusText("Playing");
    ASSERT_TRUE(waitUntil([&] { return second->changes().size() == 1; }));
    music->setStatusText("Stopped");
    ASSERT_TRUE(waitUntil([&] { return second->changes().size() == 2; }));
    EXPECT_EQ(second->changes(), (std::vector<int64_t>{kPlaying, kStopped}));
    EXPECT_TRUE(first->changes().empty());
}

TEST_F(PlaywatchServiceTest, WithoutSessionBusTheStateIsUnknownUntilABusCanBeReached) {
    // The service's bus address names a socket that is not there yet.
    const std::string address = bus_->address();
    // The address has the form `unix:path=<socket>,<more>`: 10 is the length of `unix:path=`, and
    // the text from there up to the comma is the socket. Without a comma `substr` takes the rest.
    const auto start = address.find("unix:path=");
    ASSERT_NE(start, std::string::npos) << address;
    const std::string socket = address.substr(start + 10, address.find(',', start) - start - 10);
    const auto later = runtime_.path() / "later-bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + later.string()).c_str(), 1);
    const auto state = runtime_.path() / "state";
    const char* stateBefore = std::getenv("XDG_STATE_HOME");
    // Copied at once, because the pointer from `getenv` may no longer hold after the `setenv`
    // below.
    const std::string previousState = stateBefore ? stateBefore : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);

    // The player joins the real bus directly, so it is already there when the link makes that bus
    // reachable for the service.
    auto music = player("music", "Playing");
    auto client = connect();
    EXPECT_EQ(client->audioState(), kUnknown);
    remember(*client);
    // The bus comes.
    std::filesystem::create_symlink(socket, later);
    ASSERT_TRUE(waitUntil([&] { return client->changes() == std::vector<int64_t>{kPlaying}; }));

    if (previousState.empty()) ::unsetenv("XDG_STATE_HOME");
    else ::setenv("XDG_STATE_HOME", previousState.c_str(), 1);
    // The service writes its log from a thread of its own: the warning may reach
    // the file a moment after the change was told.
    const auto readLog = [&] {
        std::string text;
        std::error_code ec;
        // With the error code, a folder that is not there yet gives an empty range instead of an
        // exception, and the caller reads again.
        for (const auto& entry : std::filesystem::directory_iterator(state / "korvel", ec)) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    };
    const std::string warning = "warning [scope 0] No session bus, so no players until one can be reached";
    std::string log;
    EXPECT_TRUE(waitUntil([&] {
        log = readLog();
        return log.find(warning) != std::string::npos;
    })) << log;
    // However many polls failed before the link existed, the warning stands in the log once.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

TEST_F(PlaywatchServiceTest, TheServiceEndsWhenItsLastClientHasGone) {
    auto first = connect();
    EXPECT_EQ(first->audioState(), kUnknown);
    remember(*first);
    ASSERT_FALSE(servicePids_.empty());
    const pid_t service = servicePids_.back();
    auto second = connect();
    EXPECT_EQ(second->audioState(), kUnknown);
    first.reset();
    EXPECT_EQ(second->audioState(), kUnknown);  // one client is left: it still serves
    // The same process id shows that the first service lives on, rather than a new one having been
    // started for the second client.
    EXPECT_EQ(second->connection()->peerCredentials()->pid, service);
    second.reset();
    // Signal 0 sends nothing and only tests whether the process exists, so a failing `kill` means
    // that the service has ended.
    EXPECT_TRUE(waitUntil([&] { return ::kill(service, 0) != 0; }));
}

TEST_F(PlaywatchServiceTest, APeerOfAnotherExecutableIsRefused) {
    // This service build admits another executable than the test's. The refusal reaches the client
    // as an invalidated connection, so the request ends in the error handler and gives no state.
    auto client = connect("Korvel_Playwatch_Service_refusing");
    std::optional<platform::archive::ErrorObject> error;
    EXPECT_EQ(client->audioState(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_TRUE(platform::archive::errorIs(*error, xpc::ConnectionError::invalidated)) << error->description();
    EXPECT_TRUE(client->connection()->isInvalidated());
}

}  // namespace
