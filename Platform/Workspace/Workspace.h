// The desktop workspace as the agent needs it: open an application with a launch
// environment, tell whether it runs, and where the user's Trash is.
//
// `LinuxWorkspace` starts an application's executable with the environment added
// to its own, unless the application already runs (it holds its instance lock,
// Platform/Workspace/InstanceLock.h); then it asks the running one to raise its
// window (SIGUSR1 to the lock's holder, sent only when the holder's executable is
// the application's). `CaptureWorkspace` records the requests for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

struct Application {
    // Its bundle identifier, which also names its instance lock.
    std::string identifier;
    std::filesystem::path executable;
};

struct RunningApplication {
    pid_t pid = 0;
};

struct OpenConfiguration {
    // Added to (or replacing in) the environment of a started application.
    std::map<std::string, std::string> environment;
};

// The application that runs after the open call, or none with the reason.
using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::string error)>;

class Workspace {
public:
    virtual ~Workspace() = default;
    // Completes once, on any thread.
    virtual void openApplication(const Application& application, const OpenConfiguration& configuration,
                                 OpenCompletion completion) = 0;
    virtual bool isApplicationRunning(const std::string& identifier) const = 0;
    // The user's Trash folders (the file manager's "Trash" of the user domain).
    virtual std::vector<std::filesystem::path> trashFolders() const = 0;
};

class LinuxWorkspace final : public Workspace {
public:
    // Completes on the global pool.
    void openApplication(const Application& application, const OpenConfiguration& configuration,
                         OpenCompletion completion) override;
    bool isApplicationRunning(const std::string& identifier) const override;
    // $XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash.
    std::vector<std::filesystem::path> trashFolders() const override;
};

// Records open requests; the application runs when the test says so, and an open
// call answers on the calling thread, as scripted.
class CaptureWorkspace final : public Workspace {
public:
    struct Open {
        Application application;
        OpenConfiguration configuration;
        bool wasRunning = false;
    };

    void openApplication(const Application& application, const OpenConfiguration& configuration,
                         OpenCompletion completion) override;
    bool isApplicationRunning(const std::string& identifier) const override;
    std::vector<std::filesystem::path> trashFolders() const override;

    void setRunning(bool running);
    // Open calls fail (no application comes back) while set.
    void setOpenFails(bool fails);
    void setTrashFolders(std::vector<std::filesystem::path> folders);
    std::vector<Open> opens() const;

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    bool openFails_ = false;
    std::vector<std::filesystem::path> trash_;
    std::vector<Open> opens_;
};

// Whether `path` lies inside `folder` (component by component, both made absolute
// and normal first): "/a/Trash/x" lies in "/a/Trash", "/a/Trash-old/x" does not.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace platform::workspace
