// One main application per user. The running instance holds the workspace's
// instance lock `Korvel_Pelmora` (platform::workspace::InstanceLock) and raises
// its window on SIGUSR1. A later start finds the lock held and sends SIGUSR1 to
// the holder, as the helper agent does when it opens the application, then ends.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "Platform/Workspace/InstanceLock.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelmora {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view kName = "Korvel_Pelmora";

    // Takes the lock. `activate` runs on the GUI thread for each SIGUSR1. Null when
    // another process holds the lock.
    static std::unique_ptr<SingleInstance> claim(std::function<void()> activate, std::string name = std::string(kName));
    ~SingleInstance() override;

    // The pid written by the lock's holder, while a process holds it.
    static std::optional<pid_t> holder(const std::string& name = std::string(kName));
    // Asks the holder to raise its window, when it runs this same executable. True
    // when the request was sent.
    static bool activateRunningInstance(const std::string& name = std::string(kName));

private:
    SingleInstance(std::unique_ptr<platform::workspace::InstanceLock> lock, std::function<void()> activate);
    std::unique_ptr<platform::workspace::InstanceLock> lock_;
    std::function<void()> activate_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace pelmora
