// The private folders of the tests that start the service: what still runs in
// them when they go is ended first, so that nothing writes into them once they
// are removed (and makes them again).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/Dialbridge/DialbridgeTestSupport.h"

extern char** environ;

namespace {

using dialbridgetest::waitUntil;

TEST(DialbridgePrivateFolders, EndTheProcessesRunningInThemBeforeTheyAreRemoved) {
    std::filesystem::path root;
    pid_t child = 0;
    {
        dialbridgetest::PrivateFolders folders;
        root = folders.root();
        // Started as the tests start the service, with the test's environment; it
        // writes into the folders until it is ended, as a service writes its
        // settings and log.
        std::string script =
            R"(while :; do mkdir -p "$XDG_STATE_HOME/korvel" && : >"$XDG_STATE_HOME/korvel/late"; done)";
        std::string shell = "/bin/sh", option = "-c";
        char* argv[] = {shell.data(), option.data(), script.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&child, shell.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(waitUntil([&] {
            auto pids = dialbridgetest::processesIn(root);
            return std::find(pids.begin(), pids.end(), child) != pids.end();
        }));
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(root / "state" / "korvel" / "late"); }));
    }
    // Ended before the folders went (a zombie until reaped here), and they stay gone.
    int status = 0;
    const pid_t reaped = ::waitpid(child, &status, WNOHANG);
    EXPECT_EQ(reaped, child) << "the process still ran after the folders were removed";
    if (reaped == child) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(root));

    if (reaped != child) {
        dialbridgetest::endProcessesIn(root);
        ::waitpid(child, &status, 0);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

}  // namespace
