/*
 * Checks the status parser, the in-memory players and the players on a real message bus. The bus
 * tests share a fixture that starts a private daemon for each test; they put fake players on it
 * and ask them through MprisMediaPlayers at the same address. Listing and asking are checked
 * apart, because a listed player may still give no usable answer. Where no daemon can be started,
 * the bus tests are skipped, not failed.
 */
#include "Platform/MediaPlayers/FakeMprisPlayer.h"
#include "Platform/MediaPlayers/MediaPlayers.h"
#include "Platform/TestSupport/PrivateDaemons.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

namespace mp = platform::mediaplayers;
namespace pt = platform::testsupport;

namespace {

TEST(MediaPlayers, StatusTextIsComparedWithoutCaseAndLineFeeds) {
    // Line feeds vanish even inside a word, so "\nplay\ning\n" becomes "playing", while the
    // trailing space of "Playing " is kept and makes it unknown.
    struct Case {
        const char* text;
        mp::PlaybackStatus status;
    } cases[] = {
        {"Playing", mp::PlaybackStatus::playing},       {"PLAYING\n", mp::PlaybackStatus::playing},
        {"\nplay\ning\n", mp::PlaybackStatus::playing}, {"Paused", mp::PlaybackStatus::paused},
        {"Stopped", mp::PlaybackStatus::stopped},       {"", mp::PlaybackStatus::unknown},
        {"Playing ", mp::PlaybackStatus::unknown},      {"fast forwarding", mp::PlaybackStatus::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(mp::parsePlaybackStatus(c.text), c.status) << '"' << c.text << '"';
}

TEST(MediaPlayers, FakePlayersAnswerFromMemory) {
    mp::FakeMediaPlayers players;
    EXPECT_TRUE(players.players().empty());
    players.setPlayer("org.mpris.MediaPlayer2.b", "Paused");
    players.setPlayer("org.mpris.MediaPlayer2.a", std::nullopt);
    EXPECT_EQ(players.players(), (std::vector<std::string>{"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b"}));
    EXPECT_EQ(players.playbackStatus("org.mpris.MediaPlayer2.a"), mp::PlaybackStatus::unknown);
    EXPECT_EQ(players.playbackStatus("org.mpris.MediaPlayer2.b"), mp::PlaybackStatus::paused);
    // Two status questions were asked, the unanswered one included; the two players() calls do not
    // count.
    EXPECT_EQ(players.statusQuestions(), 2);
}

class MprisMediaPlayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = pt::PrivateSessionBus::start(&why);
        if (!bus_) GTEST_SKIP() << why;
    }

    // Generous time-out: the answering players must answer even on a loaded machine.
    mp::MprisMediaPlayers players(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Returned as a temporary that is built in the caller's variable: the mutex inside makes
        // the type neither copyable nor movable, so a named local could not be returned.
        return mp::MprisMediaPlayers({bus_->address(), timeout});
    }

    // Outlives the players and connections, which are locals of the test bodies and end before the
    // fixture does.
    std::unique_ptr<pt::PrivateSessionBus> bus_;
};

TEST_F(MprisMediaPlayersTest, ListsEveryPlayerInNameOrderWithItsStatus) {
    mp::FakeMprisPlayer tv(bus_->address(), "tv", "Paused");
    mp::FakeMprisPlayer music(bus_->address(), "music", "PLAYING\n");
    mp::FakeMprisPlayer other(bus_->address(), "other.instance42", "Buffering");
    // A name that is no player, and the bare prefix.
    auto unrelated = sdbus::createSessionBusConnectionWithAddress(bus_->address());
    unrelated->requestName("org.example.NotAPlayer");
    unrelated->requestName("org.mpris.MediaPlayer2");

    auto mpris = players();
    EXPECT_EQ(mpris.players(),
              (std::vector<std::string>{"org.mpris.MediaPlayer2.music", "org.mpris.MediaPlayer2.other.instance42",
                                        "org.mpris.MediaPlayer2.tv"}));
    EXPECT_EQ(mpris.playbackStatus(music.busName()), mp::PlaybackStatus::playing);
    EXPECT_EQ(mpris.playbackStatus(tv.busName()), mp::PlaybackStatus::paused);
    EXPECT_EQ(mpris.playbackStatus(other.busName()), mp::PlaybackStatus::unknown);
    EXPECT_EQ(mpris.playbackStatus("org.mpris.MediaPlayer2.gone"), mp::PlaybackStatus::unknown);
    EXPECT_EQ(mpris.playbackStatus("org.example.NotAPlayer"), mp::PlaybackStatus::unknown);

    tv.setStatusText("Stopped");
    // The same MprisMediaPlayers object must see the change, so an earlier answer may not be
    // reused.
    EXPECT_EQ(mpris.playbackStatus(tv.busName()), mp::PlaybackStatus::stopped);
}

TEST_F(MprisMediaPlayersTest, APlayerThatDoesNotAnswerInTimeIsUnknown) {
    mp::FakeMprisPlayer hung(bus_->address(), "hung", "Playing", mp::FakeMprisPlayer::Mode::silent);
    // A short limit keeps the test quick, since the status question below waits for a player that
    // stays silent.
    auto mpris = players(std::chrono::milliseconds(100));
    // Listing needs only the bus name, so a player that never answers is still present.
    EXPECT_EQ(mpris.players(), (std::vector<std::string>{"org.mpris.MediaPlayer2.hung"}));
    EXPECT_EQ(mpris.playbackStatus(hung.busName()), mp::PlaybackStatus::unknown);
}

TEST_F(MprisMediaPlayersTest, NoPlayersGiveAnEmptyList) { EXPECT_TRUE(players().players().empty()); }

}  // namespace
