// The automatic-termination hold and the executables of processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/ProcessInfo/Executable.h"
#include "Platform/ProcessInfo/ProcessInfo.h"

namespace fs = std::filesystem;
namespace processinfo = platform::processinfo;

TEST(ProcessInfo, TheAutomaticTerminationHoldIsCountedPerReason) {
    // Holds are counted for the whole process, so the test compares with the number it found
    // instead of with zero.
    const int before = processinfo::automaticTerminationHolds();
    processinfo::disableAutomaticTermination("a");
    processinfo::disableAutomaticTermination("a");
    // Nothing holds "b", so this must not release one of the two holds of "a".
    processinfo::enableAutomaticTermination("b");
    EXPECT_EQ(processinfo::automaticTerminationHolds(), before + 2);
    EXPECT_TRUE(processinfo::automaticTerminationIsDisabled());
    processinfo::enableAutomaticTermination("a");
    processinfo::enableAutomaticTermination("a");
    // One release more than there were holds: the reason is already erased, so the count must not
    // go below its start.
    processinfo::enableAutomaticTermination("a");
    EXPECT_EQ(processinfo::automaticTerminationHolds(), before);
}

TEST(ProcessInfo, TheOwnExecutableIsThisTestProgram) {
    auto own = processinfo::ownExecutable();
    ASSERT_TRUE(own);
    // The name of the built test program; the two must change together.
    EXPECT_EQ(own->filename(), "PlatformProcessInfo_tests");
    EXPECT_TRUE(own->is_absolute());
    EXPECT_EQ(processinfo::executableOf(::getpid()), own);
    EXPECT_EQ(processinfo::siblingProgram("Korvel_Pelmora_Helper"), own->parent_path() / "Korvel_Pelmora_Helper");
}

TEST(ProcessInfo, AProcessThatIsGoneHasNoExecutable) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the copy at once, without running exit handlers or flushing output buffers
    // inherited from the test.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Reaping removes the child's /proc entry, so the link read below has nothing to find.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processinfo::executableOf(child));
    EXPECT_FALSE(processinfo::executableOf(-1));
}

TEST(ProcessInfo, AProgramIsLookedForBesideTheFolderAndInItsOwnFolderAbove) {
    EXPECT_EQ(processinfo::programPlaces("/opt/k/bin", "Korvel_Pelmora_Helper"),
              (std::vector<fs::path>{"/opt/k/bin/Korvel_Pelmora_Helper",
                                     "/opt/k/Korvel_Pelmora_Helper/Korvel_Pelmora_Helper"}));
    // The first three are refused by value, the other two because they hold a slash.
    for (const char* bad : {"", ".", "..", "../../bin/sh", "a/b"})
        EXPECT_TRUE(processinfo::programPlaces("/opt/k/bin", bad).empty()) << bad;
}

TEST(ProcessInfo, SameExecutableComparesFilesNotTexts) {
    auto own = processinfo::ownExecutable();
    ASSERT_TRUE(own);
    EXPECT_TRUE(processinfo::sameExecutable(*own, own->parent_path() / "." / own->filename()));
    EXPECT_FALSE(processinfo::sameExecutable(*own, "/usr/bin/env"));
    EXPECT_FALSE(processinfo::sameExecutable(*own, fs::path()));
    // Two empty paths are equal as texts but name no file.
    EXPECT_FALSE(processinfo::sameExecutable(fs::path(), fs::path()));
    EXPECT_FALSE(
        processinfo::sameExecutable(own->parent_path() / "no-such-program", own->parent_path() / "no-such-program"));
}
