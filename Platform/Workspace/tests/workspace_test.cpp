// The workspace stand-ins on the real system: instance locks, file-system object
// events, opening an application (a stub executable records its environment), and
// wake signals from a fake logind on a private bus.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/InheritableDescriptor.h"
#include "Platform/TestSupport/PrivateDaemons.h"
#include "Platform/TestSupport/PrivateRuntime.h"
#include "Platform/Workspace/FileSystemObjectSource.h"
#include "Platform/Workspace/InstanceLock.h"
#include "Platform/Workspace/WakeNotifications.h"
#include "Platform/Workspace/Workspace.h"

namespace platform::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::InheritableDescriptor;
using testsupport::TempDirectory;
using testsupport::waitUntil;

using testsupport::PrivateRuntime;

// Walks one lock name through its life in a single process: free, held, refused to a second taker,
// and free again once the holder object is gone.
TEST(InstanceLockTest, OneHolderAtATimeWithItsPid) {
    PrivateRuntime runtime;
    // With nobody holding the name, both queries give a plain negative answer instead of throwing.
    EXPECT_FALSE(InstanceLock::isHeld("Korvel_Test"));
    EXPECT_FALSE(InstanceLock::holder("Korvel_Test"));
    {
        auto lock = InstanceLock::acquire("Korvel_Test");
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->path(), runtime.dir.path() / "korvel-instances" / "Korvel_Test.lock");
        EXPECT_TRUE(InstanceLock::isHeld("Korvel_Test"));
        // The optional is compared with a plain pid, so an empty result fails here as well as a
        // wrong pid.
        EXPECT_EQ(InstanceLock::holder("Korvel_Test"), ::getpid());
        // A second holder (another open file, as in another process) is refused.
        EXPECT_FALSE(InstanceLock::acquire("Korvel_Test", std::chrono::milliseconds(0)));
        // The mask drops the file type from st_mode: a directory with mode 040700 gives 0700,
        // which means that group and others have no access to the lock folder.
        struct stat st {};
        ASSERT_EQ(::stat((runtime.dir.path() / "korvel-instances").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The lock was released by the destructor at the end of the block. The acquire that follows
    // returns a temporary, which lets go again at the end of its own statement.
    EXPECT_FALSE(InstanceLock::isHeld("Korvel_Test"));
    EXPECT_TRUE(InstanceLock::acquire("Korvel_Test"));
    // A name becomes part of a file name, so one that would climb out of the lock folder must be
    // rejected rather than resolved.
    EXPECT_THROW(instanceLockPath("../escape"), std::invalid_argument);
}

TEST(InstanceLockTest, TheHolderOfAnExecutableIsFoundAlsoAfterTheFileWasReplaced) {
    PrivateRuntime runtime;
    TempDirectory dir{"instance-holder"};
    const fs::path self = platform::processinfo::ownExecutable().value();
    EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", self), std::nullopt);  // nobody holds it
    {
        auto lock = InstanceLock::acquire("Korvel_Test");
        ASSERT_TRUE(lock);
        EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", self), ::getpid());
        // The name is held by a live process, but the executable asked for is not the one it runs,
        // so the answer is the same as for a free lock.
        EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", dir.path() / "another"), std::nullopt);
    }

    // Another process holds the lock, running a copy of flock(1) that is then
    // replaced on disk, as a new layout of a bundle replaces its programs.
    const auto flock = testsupport::findExecutable("flock");
    ASSERT_TRUE(flock);
    const fs::path holder = dir.path() / "holder";
    // The copy can be removed and replaced later without touching the system's own program.
    fs::copy_file(*flock, holder);
    const fs::path keep = dir.path() / "keep";
    // The content does not matter: the child runs for as long as this file exists.
    std::ofstream(keep) << "";
    testsupport::ChildProcess::Options options;
    options.executable = holder;
    // With -o, flock closes its descriptor before it runs the command, so the lock stays with
    // flock itself and not with the shell. The shell gets the lock file as $0 and the keep file as
    // $1, and writes $PPID, the pid of flock, into the lock file. That pid is what holder() is
    // then expected to report.
    options.arguments = {"-o",
                         instanceLockPath("Korvel_Test").string(),
                         "sh",
                         "-c",
                         "echo $PPID > \"$0\"; while [ -e \"$1\" ]; do sleep 0.02; done",
                         instanceLockPath("Korvel_Test").string(),
                         keep.string()};
    testsupport::ChildProcess child(options);
    // The lock is taken before the shell has written the pid, so waiting for isHeld() alone could
    // go on too early.
    ASSERT_TRUE(waitUntil([&] { return InstanceLock::holder("Korvel_Test") == child.pid(); }));
    EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", holder), child.pid());
    // Removing first gives the new copy an inode of its own, while the child goes on running from
    // the deleted one. From then on Linux shows the child's executable link with " (deleted)"
    // appended, and the lookup must still match the path.
    fs::remove(holder);
    fs::copy_file(*flock, holder);
    EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", holder), child.pid());
    // Accepting a replaced file must not turn into accepting just any path.
    EXPECT_EQ(InstanceLock::holderRunning("Korvel_Test", self), std::nullopt);
    // The shell's loop ends at its next look, about 20 ms later at most, and flock passes on the
    // shell's exit status, 0.
    fs::remove(keep);
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
}

// Without $XDG_RUNTIME_DIR the locks lie under a folder in /tmp, where anyone may
// have made it first: it is used only when it is this user's own, 0700, not a link.
TEST(InstanceLockTest, TheFallbackRuntimeFolderIsUsedOnlyWhenPrivate) {
    TempDirectory dir;
    // A value that is set is returned as given, and the fallback folder is not even created.
    EXPECT_EQ(detail::runtimeFolder("/run/user/7", dir.path() / "unused"), fs::path("/run/user/7"));
    EXPECT_FALSE(fs::exists(dir.path() / "unused"));

    const fs::path made = dir.path() / "made";
    EXPECT_EQ(detail::runtimeFolder(nullptr, made), made);
    // An empty variable counts as unset. This second call also finds the folder made by the first
    // and accepts it again.
    EXPECT_EQ(detail::runtimeFolder("", made), made);
    struct stat st {};
    // lstat does not follow links, so a link in this place would show up as itself. The mask 07777
    // also covers the setuid, setgid and sticky bits, which must be clear.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    // The mode is set explicitly because the umask narrows what create_directory makes: a umask of
    // 022 would leave 0755.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_THROW(detail::runtimeFolder(nullptr, open), std::runtime_error);
    const fs::path link = dir.path() / "link";
    // The link leads to the very folder that was accepted above, so being a link is the one reason
    // left to refuse it.
    fs::create_directory_symlink(made, link);
    EXPECT_THROW(detail::runtimeFolder(nullptr, link), std::runtime_error);
    if (::geteuid() == 0) {  // only root can give a folder away
        const fs::path others = dir.path() / "others";
        fs::create_directory(others, made);
        // With the mode at 0700, the foreign owner set next is the one thing wrong with this
        // folder.
        ASSERT_EQ(::chmod(others.c_str(), 0700), 0);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_THROW(detail::runtimeFolder(nullptr, others), std::runtime_error);
    }
}

TEST(IsInsideTest, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    // The rows cover a path below the folder, the folder itself (a trailing slash makes no
    // difference), a sibling and an unrelated path. "Trash-old" starts with the text "Trash" but
    // is a different component, so it is outside. In the last row ".." is resolved first: the path
    // becomes /home/u/.local/share/apps/Korvel, which is not under Trash.
    const Case cases[] = {
        {"/home/u/.local/share/Trash/files/Korvel", "/home/u/.local/share/Trash", true},
        {"/home/u/.local/share/Trash", "/home/u/.local/share/Trash/", true},
        {"/home/u/.local/share/Trash-old/Korvel", "/home/u/.local/share/Trash", false},
        {"/home/u/apps/Korvel", "/home/u/.local/share/Trash", false},
        {"/home/u/.local/share/Trash/../apps/Korvel", "/home/u/.local/share/Trash", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// Gives each test a scratch folder and a run loop on its own thread, where the event handlers run
// while the test body waits. Members are destroyed in reverse order, so the loop goes before the
// folder.
class FileEventsTest : public ::testing::Test {
protected:
    FileEventsTest() { loop = std::make_unique<dispatch::RunLoopThread>("file-events"); }
    std::shared_ptr<dispatch::Queue> queue() { return dispatch::Queue::onRunLoop("events", loop->loop()); }
    TempDirectory dir{"file-events"};
    std::unique_ptr<dispatch::RunLoopThread> loop;
};

TEST_F(FileEventsTest, RenameAndDeleteOfTheFolderAreReported) {
    // Both rounds watch the same path with the same mask, so the event reported must come from
    // what happened and not from what was asked for.
    for (bool rename : {true, false}) {
        const fs::path folder = dir.path() / "Bundle";
        fs::create_directories(folder / "inside");
        std::atomic<unsigned> seen{0};
        std::atomic<int> calls{0}, cancels{0};
        auto source = FileSystemObjectSource::make(folder, fileRename | fileDelete, queue());
        ASSERT_TRUE(source);
        source->setEventHandler([&](unsigned events) {
            // The events are stored before the count goes up, so a test body that sees the count
            // also sees the events that belong to it.
            seen = events;
            ++calls;
        });
        source->setCancelHandler([&] { ++cancels; });
        source->resume();
        // A change inside the folder is no event of the folder itself.
        std::ofstream(folder / "inside" / "file") << "x";
        if (rename) fs::rename(folder, dir.path() / "Renamed");
        else fs::remove_all(folder);
        ASSERT_TRUE(waitUntil([&] { return calls.load() > 0; }));
        // Equality, not a bit test: a rename must not carry the delete bit, nor the other way
        // round.
        EXPECT_EQ(seen.load(), rename ? unsigned(fileRename) : unsigned(fileDelete));
        source->cancel();
        // The handlers refer to locals of this round, so the round must not end before the cancel
        // handler has run on the loop's thread.
        ASSERT_TRUE(waitUntil([&] { return cancels.load() == 1; }));
        // Clears what the rename round left; in the delete round there is nothing there, which
        // remove_all accepts.
        fs::remove_all(dir.path() / "Renamed");
    }
}

TEST_F(FileEventsTest, AMissingFolderCannotBeWatched) {
    std::string why;
    // Failure comes back as an empty result with the reason in `why`, not as an exception.
    EXPECT_FALSE(FileSystemObjectSource::make(dir.path() / "missing", fileDelete, queue(), &why));
    EXPECT_FALSE(why.empty());
}

// A stub application: writes its environment to the file named in its own
// environment, and its open descriptors to that name with ".fd" added, and exits.
fs::path writeStub(const fs::path& folder) {
    const fs::path stub = folder / "Korvel_Pelmora";
    // The order of the script's steps matters. The descriptor list is written first, and the
    // environment goes to a temporary name that is then renamed, so once the output file exists
    // both files are complete. The stream is a temporary and closes at the end of the statement;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(stub) << "#!/bin/sh\nls -l /proc/$$/fd > \"$STUB_OUTPUT.fd\"\n"
                           "env > \"$STUB_OUTPUT.tmp\" && mv \"$STUB_OUTPUT.tmp\" \"$STUB_OUTPUT\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    return stub;
}

std::string readText(const fs::path& file) {
    // A file that cannot be opened gives an empty string, so callers check for something they
    // expect to find.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> readEnvironment(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so "A=b=c" gives the key A with the value "b=c". Lines without
        // one are skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST(LinuxWorkspaceTest, StartsTheApplicationWithItsEnvironmentUnlessItRuns) {
    PrivateRuntime runtime;
    TempDirectory dir{"workspace-open"};
    const fs::path output = dir.path() / "environment";
    LinuxWorkspace workspace;
    const Application app{"Korvel_Pelmora_Test", writeStub(dir.path())};
    OpenConfiguration configuration;
    configuration.environment = {{"KORVEL_GOTO_ACTION", "firmwareUpdate"},
                                 {"KORVEL_GOTO_PAYLOAD", "ABCDEF0123"},
                                 {"STUB_OUTPUT", output.string()}};
    std::atomic<int> done{0};
    std::optional<RunningApplication> started;
    // Held open across the start, so that a descriptor leaking into the stub would appear in its
    // list.
    const InheritableDescriptor ours;
    workspace.openApplication(app, configuration, [&](std::optional<RunningApplication> running, std::string) {
        started = running;
        ++done;
    });
    // The callback and the stub's output come in no fixed order, so both are awaited.
    ASSERT_TRUE(waitUntil([&] { return done.load() == 1 && fs::exists(output); }));
    ASSERT_TRUE(started);
    // None of the starter's descriptors beyond the standard three.
    const std::string descriptors = readText(output.string() + ".fd");
    // Shows that the list was really written; on an empty one the next check would pass without
    // proving anything.
    EXPECT_NE(descriptors.find(" 1 -> "), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(ours.name()), std::string::npos) << descriptors;
    const auto environment = readEnvironment(output);
    EXPECT_EQ(environment.at("KORVEL_GOTO_ACTION"), "firmwareUpdate");
    EXPECT_EQ(environment.at("KORVEL_GOTO_PAYLOAD"), "ABCDEF0123");
    EXPECT_EQ(environment.count("XDG_RUNTIME_DIR"), 1u) << "the rest of the environment is inherited";

    // While the application holds its lock it is not started again.
    fs::remove(output);
    // The test process takes the lock in the application's place, which is why the pid reported
    // below is its own.
    auto lock = InstanceLock::acquire(app.identifier);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(workspace.isApplicationRunning(app.identifier));
    workspace.openApplication(app, configuration, [&](std::optional<RunningApplication> running, std::string) {
        started = running;
        ++done;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load() == 2; }));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->pid, ::getpid());
    // That something does not happen cannot be waited for, so a stub started by mistake gets 100
    // ms to leave its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(output));

    // An executable that cannot be started brings no application back.
    lock.reset();
    workspace.openApplication({"Korvel_Missing", dir.path() / "missing"}, configuration,
                              [&](std::optional<RunningApplication> running, std::string error) {
                                  started = running;
                                  EXPECT_FALSE(error.empty());
                                  ++done;
                              });
    ASSERT_TRUE(waitUntil([&] { return done.load() == 3; }));
    // `started` still held the result of the second call, so this also shows that the callback
    // passed an empty value.
    EXPECT_FALSE(started);
}

TEST(LinuxWorkspaceTest, TheTrashIsUnderTheDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string previous = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/home/someone/.data", 1);
    EXPECT_EQ(LinuxWorkspace().trashFolders(), std::vector<fs::path>{"/home/someone/.data/Trash"});
    if (previous.empty()) ::unsetenv("XDG_DATA_HOME");
    else ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
}

// logind's manager object on a private bus, owning logind's name.
class FakeLogind {
public:
    // With `ownsName` false, the object emits the same signal from the same path and interface,
    // but its connection lacks logind's bus name. The signal is registered before
    // finishRegistration publishes the object, and the event loop then runs on a thread of its
    // own.
    explicit FakeLogind(const std::string& address, bool ownsName = true)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(sdbus::createObject(*connection_, "/org/freedesktop/login1")) {
        object_->registerSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withParameters<bool>();
        object_->finishRegistration();
        if (ownsName) connection_->requestName("org.freedesktop.login1");
        connection_->enterEventLoopAsync();
    }
    // The loop is stopped before the members go; the object, declared last, is destroyed before
    // its connection.
    ~FakeLogind() { connection_->leaveEventLoop(); }
    void prepareForSleep(bool start) {
        object_->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(start);
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST(WakeNotificationsTest, AWakeFromLogindOnTheSystemBusRunsTheHandlerOnce) {
    std::string why;
    auto bus = testsupport::PrivateSessionBus::start(&why);
    // A machine where no private bus can be started skips the test instead of failing it.
    if (!bus) GTEST_SKIP() << why;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string previous = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    // The loop and the queue are declared outside the watcher's block, so they outlive it.
    dispatch::RunLoopThread loop("wake");
    auto queue = dispatch::Queue::onRunLoop("wake", loop.loop());
    std::atomic<int> wakes{0};
    FakeLogind logind(bus->address());
    FakeLogind impostor(bus->address(), false);
    {
        // The watcher's match is in place at the bus once it is made.
        WakeNotifications watcher({{}, queue}, [&] { ++wakes; });
        // Going to sleep is no wake, and a sender without logind's name is not heard.
        impostor.prepareForSleep(false);
        // logind sends true before sleep and false after resuming. The count therefore stays at 0
        // through the impostor's false and this true, reaches 1 with the next false and 2 with the
        // last.
        logind.prepareForSleep(true);
        logind.prepareForSleep(false);
        ASSERT_TRUE(waitUntil([&] { return wakes.load() >= 1; }));
        logind.prepareForSleep(false);
        ASSERT_TRUE(waitUntil([&] { return wakes.load() >= 2; }));
        // An empty block run in turn on the queue lets handler calls queued earlier finish first,
        // so a surplus wake among them would show in the exact count.
        queue->sync([] {});
        EXPECT_EQ(wakes.load(), 2);
    }
    if (previous.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
}

}  // namespace
}  // namespace platform::workspace
