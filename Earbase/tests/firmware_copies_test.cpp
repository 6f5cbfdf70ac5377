// The folders of the private firmware copies: one per process, held while it
// lives; those of ended processes found and removed, those of living ones kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Earbase/FirmwareCopies.h"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "korvel-copies-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

fs::path userFolder(const fs::path& root) { return root / ("korvel-firmware-" + std::to_string(::geteuid())); }

// A child process that makes its copy folder with a copy in it, writes the
// folder's path to `out` and waits for a byte on `hold` (or its end) before it ends
// without removing anything, as a killed service does.
pid_t childWithCopy(const fs::path& root, int out, int hold) {
    pid_t pid = ::fork();
    if (pid == 0) {
        fs::path folder = earbase::firmwareCopiesFolder(root);
        fs::create_directory(folder / "copy");
        std::ofstream(folder / "copy" / "firmware.fwu") << "firmware";
        std::string text = folder.string() + "\n";
        if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
        char c;
        (void)::read(hold, &c, 1);
        ::_exit(0);
    }
    return pid;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(FirmwareCopiesTest, CopiesOfEndedProcessesAreRemovedThoseOfLivingOnesKept) {
    TempFolder root;
    int out[2], hold[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t ended = childWithCopy(root.path, out[1], hold[0]);
    const fs::path endedFolder = readLine(out[0]);
    pid_t living = childWithCopy(root.path, out[1], hold[0]);
    const fs::path livingFolder = readLine(out[0]);
    ASSERT_FALSE(endedFolder.empty());
    ASSERT_FALSE(livingFolder.empty());
    EXPECT_NE(endedFolder, livingFolder);
    EXPECT_EQ(endedFolder.parent_path(), userFolder(root.path));
    EXPECT_EQ(fs::status(endedFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(userFolder(root.path)).permissions() & fs::perms::all, fs::perms::owner_all);

    // The first child ends (killed: nothing of its own is removed).
    ::kill(ended, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    ASSERT_TRUE(fs::exists(endedFolder / "copy" / "firmware.fwu"));

    // A folder whose lock is gone (its process ended while it removed them).
    fs::create_directories(userFolder(root.path) / "orphan" / "copy");

    // This process's own folder.
    const fs::path own = earbase::firmwareCopiesFolder(root.path);
    EXPECT_EQ(earbase::firmwareCopiesFolder(root.path), own);
    std::ofstream(own / "mine") << "kept";

    EXPECT_EQ(earbase::removeStaleFirmwareCopies(root.path), 2u);
    EXPECT_FALSE(fs::exists(endedFolder));
    EXPECT_FALSE(fs::exists(endedFolder.string() + ".lock"));
    EXPECT_FALSE(fs::exists(userFolder(root.path) / "orphan"));
    EXPECT_TRUE(fs::exists(livingFolder / "copy" / "firmware.fwu"));
    EXPECT_TRUE(fs::exists(own / "mine"));
    EXPECT_EQ(earbase::removeStaleFirmwareCopies(root.path), 0u);

    // Once the other child has ended too, its copy goes with the next pass.
    ASSERT_EQ(::write(hold[1], "x", 1), 1);
    ASSERT_EQ(::waitpid(living, &status, 0), living);
    EXPECT_EQ(earbase::removeStaleFirmwareCopies(root.path), 1u);
    EXPECT_FALSE(fs::exists(livingFolder));
    EXPECT_TRUE(fs::exists(own / "mine"));
    for (int fd : {out[0], out[1], hold[0], hold[1]}) ::close(fd);
}

// A folder in the copies' place that others may enter (or a link) is not used:
// the copies then go straight under the root, and nothing there is removed.
TEST(FirmwareCopiesTest, AFolderOthersMayEnterIsNeitherUsedNorEmptied) {
    TempFolder root;
    fs::create_directory(userFolder(root.path));
    fs::permissions(userFolder(root.path), fs::perms::owner_all | fs::perms::others_all);
    fs::create_directories(userFolder(root.path) / "someone" / "copy");
    EXPECT_EQ(earbase::removeStaleFirmwareCopies(root.path), 0u);
    EXPECT_TRUE(fs::exists(userFolder(root.path) / "someone" / "copy"));

    TempFolder other;
    fs::create_directory(other.path / "target");
    fs::create_directory_symlink(other.path / "target", userFolder(other.path));
    EXPECT_EQ(earbase::removeStaleFirmwareCopies(other.path), 0u);
}

}  // namespace
