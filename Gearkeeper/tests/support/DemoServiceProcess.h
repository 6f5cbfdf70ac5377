// The demo device service as a child process for tests, in private folders: the
// process's XDG_RUNTIME_DIR and XDG_STATE_HOME point into a fresh temporary folder
// while the harness lives (and are put back after), the service search path names
// the demo's folder, so that a connection to the service name reaches (and, after a
// kill, starts again) the demo, which serves under `serviceName`.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport/ChildProcess.h"

namespace gearkeepertest {

// An environment variable set for the holder's life, the old value put back after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class DemoServiceProcess {
public:
    // Sets the folders and the search path; the service starts with `start`.
    DemoServiceProcess(std::string executable, std::string serviceName, std::string folderPrefix);
    ~DemoServiceProcess();

    // Starts the service with its arguments ("--bases N", ...); true once it listens (60 s bound).
    bool start(std::vector<std::string> arguments = {"--bases", "1"});
    // Ends the service it started and every one this process started on demand (a
    // connection's next message starts the service again after a kill, or when a
    // link is tried as the harness starts one), once no start is under way; how
    // many of those still run after a wait of 10 s.
    std::size_t stop();

    std::filesystem::path folder() const { return folder_.path(); }
    std::filesystem::path controlPath() const;
    platform::testsupport::ChildProcess& process() { return *process_; }

private:
    std::string executable_;
    std::string serviceName_;
    platform::testsupport::TempDirectory folder_;
    std::optional<ScopedVariable> runtime_;
    std::optional<ScopedVariable> state_;
    std::optional<platform::testsupport::ChildProcess> process_;
};

}  // namespace gearkeepertest
