// The admission rule by executable: same user, the same file as an admitted
// executable (links resolved), refused otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ProcessInfo/Executable.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/Xpc/PeerCheck.h"

namespace fs = std::filesystem;
using platform::xpc::ExecutableLookup;
using platform::xpc::executablePeerCheck;
using platform::xpc::isPeerExecutable;
using platform::xpc::PeerCredentials;

namespace {

// Checks the peer admission functions against small files in a temporary folder. SetUp lays out
// two programs, a link and a subfolder, and most cases pair the test's own credentials with a
// lookup that reports a chosen path, so no other process has to run. The last test leaves the
// lookup out and is judged by the executable it really runs.
class PeerCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = folder_ / "program";
        std::ofstream(program_) << "#!/bin/sh\n";
        other_ = folder_ / "other";
        // Same content as `program_`, so the "another program" case shows that equal bytes do not
        // make two files the same executable.
        std::ofstream(other_) << "#!/bin/sh\n";
        fs::create_symlink(program_, folder_ / "link");
        // Must exist for "sub/../program" to resolve to `program_`.
        fs::create_directory(folder_ / "sub");
    }

    // A lookup that says every process runs `path`.
    static ExecutableLookup runs(fs::path path) {
        return [path](pid_t) { return std::optional<fs::path>(path); };
    }
    PeerCredentials self() const { return {::getpid(), ::geteuid(), ::getegid()}; }

    platform::testsupport::TempDirectory dir_{"peer-check"};
    // Initialised from `dir_`, so it has to stay declared after it.
    const fs::path folder_ = dir_.path();
    fs::path program_, other_;
};

TEST_F(PeerCheckTest, AdmitsAPeerRunningAnAdmittedExecutableByAnyPathToIt) {
    struct Case {
        const char* name;
        fs::path running;
        std::vector<fs::path> admitted;
        bool admits;
    } cases[] = {
        {"same path", program_, {program_}, true},
        {"admitted through a link", program_, {folder_ / "link"}, true},
        {"running through a link", folder_ / "link", {program_}, true},
        {"a path with dots", program_, {folder_ / "sub" / ".." / "program"}, true},
        {"one of several", program_, {other_, program_}, true},
        {"another program", program_, {other_}, false},
        {"nothing admitted", program_, {}, false},
        {"an empty admitted path", program_, {fs::path()}, false},
        {"an admitted path that does not exist", program_, {folder_ / "missing"}, false},
        {"a replaced executable", fs::path(program_.string() + " (deleted)"), {program_}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPeerExecutable(self(), c.admitted, runs(c.running)), c.admits) << c.name;
        // The same case through the callable form, which takes the list and lookup first and the
        // credentials later; both forms must agree.
        EXPECT_EQ(executablePeerCheck(c.admitted, runs(c.running))(self()), c.admits) << c.name;
    }
}

TEST_F(PeerCheckTest, RefusesAnotherUserAPeerWithoutProcessAndAnUnreadableExecutable) {
    // Each call here spoils one input of an otherwise admitted peer: the user, then the pid, then
    // the lookup's answer.
    EXPECT_FALSE(isPeerExecutable({::getpid(), ::geteuid() + 1, ::getegid()}, {program_}, runs(program_)));
    EXPECT_FALSE(isPeerExecutable({0, ::geteuid(), ::getegid()}, {program_}, runs(program_)));
    EXPECT_FALSE(isPeerExecutable(self(), {program_}, [](pid_t) { return std::optional<fs::path>(); }));
}

TEST_F(PeerCheckTest, WithoutALookupReadsTheRealProcess) {
    auto own = platform::processinfo::ownExecutable();
    ASSERT_TRUE(own);
    EXPECT_TRUE(isPeerExecutable(self(), {*own}));
    // A real but different file is refused, so the admission above did not come from accepting
    // everything.
    EXPECT_FALSE(isPeerExecutable(self(), {program_}));
}

}  // namespace
