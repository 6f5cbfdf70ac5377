/*
 * Starts each private daemon for real, uses it, and checks that destroying its object ends the
 * process; a daemon that is not installed skips its test.
 */
#include "Platform/TestSupport/PrivateDaemons.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace pt = platform::testsupport;

namespace {

// Signal 0 delivers nothing and only looks the pid up; an ended child that nobody has waited for
// still counts as existing.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(PrivateDaemons, SessionBusPrintsAnAddressInItsOwnFolderAndEndsWithTheObject) {
    std::string why;
    auto bus = pt::PrivateSessionBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    EXPECT_EQ(bus->address().rfind("unix:path=", 0), 0u) << bus->address();
    const pid_t pid = bus->pid();
    EXPECT_TRUE(processExists(pid));
    bus.reset();
    EXPECT_FALSE(processExists(pid));
}

TEST(PrivateDaemons, SoundServerAcceptsConnectionsAndEndsWithTheObject) {
    std::string why;
    auto server = pt::PrivatePulseAudio::start({"module-null-sink sink_name=probe"}, &why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_TRUE(std::filesystem::exists(server->socket()));
    EXPECT_TRUE(server->control({"set-sink-mute", "probe", "1"})) << server->log();
    EXPECT_FALSE(server->control({"set-sink-mute", "no-such-sink", "1"}));
    const pid_t pid = server->pid();
    // A copy, since directory() returns a reference into the server that reset() destroys.
    const auto dir = server->directory();
    server.reset();
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
