// Helpers of the tests that run the softphone connection service as its own
// process: private XDG folders, the service's log lines, a recording client.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Internal.h"
#include "SharedModel/DialbridgeInterfaces.h"
#include "SharedModel/GroupDefaults.h"

namespace dialbridgetest {

// How long a wait that includes a start of the service may take: a sanitizer
// build of it has taken 20 s to start on a loaded machine, runnable all the while
// but waiting for a core.
inline constexpr std::chrono::seconds kServiceStart{60};

// Polls `done` until it holds or 20 s have passed (generous, for loaded machines;
// a wait that includes a start of the service takes `kServiceStart`).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The pid of the service the connection is linked with, once it names one other
// than `previous` (0: any); 0 when none came within `kServiceStart`. A client's
// connection names its peer once its own side of the link is up, which may be a
// moment after the service logged that it accepted it, or wrote what it wrote
// for the link.
inline pid_t linkedServicePid(const platform::xpc::Connection& connection, pid_t previous = 0) {
    pid_t pid = 0;
    waitUntil(
        [&] {
            auto peer = connection.peerCredentials();
            if (peer && peer->pid != previous) pid = peer->pid;
            return pid != 0;
        },
        kServiceStart);
    return pid;
}

// The processes of this user, other than this one, whose environment points
// XDG_RUNTIME_DIR into the "run" folder of `root` (see PrivateFolders). A
// process that has ended (a zombie not yet reaped) has no environment left, and
// is not among them.
inline std::vector<pid_t> processesIn(const std::filesystem::path& root) {
    const std::string entry = "XDG_RUNTIME_DIR=" + (root / "run").string();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = dir.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == ::getpid()) continue;
        std::ifstream in(dir.path() / "environ", std::ios::binary);
        const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = 0; at < environment.size();) {
            auto end = environment.find('\0', at);
            if (end == std::string::npos) end = environment.size();
            if (environment.compare(at, end - at, entry) == 0) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// Kills the processes running in the folders of `root` and waits until they have
// ended (`kServiceStart` at most, for a loaded machine).
inline void endProcessesIn(const std::filesystem::path& root) {
    waitUntil(
        [&] {
            auto pids = processesIn(root);
            for (pid_t pid : pids) ::kill(pid, SIGKILL);
            return pids.empty();
        },
        kServiceStart);
}

// Private runtime, configuration and state folders for one test (and the
// services it starts, which inherit its environment). The cases of a test
// program run one after another in one process, so the process's app-group
// settings move into the new folders too: `GroupDefaults::group()` otherwise
// keeps the file of the folders it was first used in. Made before the test
// starts any thread.
//
// When it goes, it first ends every process still running in its folders (the
// services the test started, and theirs) and waits until each has ended: one
// that went on could write its settings or log after the folders were removed,
// and make them again.
class PrivateFolders {
public:
    PrivateFolders() {
        // A connection of an earlier test that still ends its connect reads the
        // environment set below.
        platform::xpc::detail::waitForNoConnectUnderWay(std::chrono::seconds(30));
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-dialbridge-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* sub : {"run", "config", "state"}) std::filesystem::create_directory(root_ / sub);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        sharedmodel::GroupDefaults::install(
            std::make_shared<platform::defaults::FileStore>(platform::defaults::FileStore::defaultPath("group")));
    }
    ~PrivateFolders() {
        endProcessesIn(root_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The folder that holds the three (private to this user), for a test's own files.
    const std::filesystem::path& root() const { return root_; }
    // The texts the service logged, in order.
    std::vector<std::string> serviceLines() const {
        std::vector<std::string> lines;
        std::ifstream in(root_ / "state" / "korvel" / "Korvel_Dialbridge_Service.log");
        const std::string marker = "[scope 0] ";
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(marker);
            if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
        }
        return lines;
    }
    std::size_t count(const std::string& text) const {
        auto lines = serviceLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
    // The count of `text` once it has reached `least` (or the wait has run out):
    // the service writes its lines on a thread of its own, a moment after what it
    // did.
    std::size_t countOnceAtLeast(const std::string& text, std::size_t least) const {
        waitUntil([&] { return count(text) >= least; });
        return count(text);
    }

private:
    std::filesystem::path root_;
};

// What a client of the service received.
class RecordingClient : public sharedmodel::AvayaEquinoxConnectionDelegate {
public:
    struct CallReport {
        sharedmodel::AvayaEquinoxCalls calls;
        std::int64_t changeType;
    };
    void avayaEquinoxStateChanged() override { add("stateChanged"); }
    void avayaEquinoxClientSDKError() override { add("sdkError"); }
    void avayaEquinoxCallStateChanged(sharedmodel::AvayaEquinoxCalls calls, std::int64_t changeType) override {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({std::move(calls), changeType});
        }
        add("calls");
    }
    void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> names) override {
        {
            std::lock_guard lock(mutex_);
            names_.push_back(std::move(names));
        }
        add("devices");
    }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<CallReport> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::vector<std::string>> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(what));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<CallReport> reports_;
    std::vector<std::vector<std::string>> names_;
};

}  // namespace dialbridgetest
