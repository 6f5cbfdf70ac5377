// One main application per user. The running instance holds the lock file
// `<runtime>/korvel-instances/Korvel_Pelmora.lock` (flock, exclusive, with its pid
// inside; <runtime> is $XDG_RUNTIME_DIR, else /tmp/korvel-runtime-<uid>; the
// folder is ours and 0700) and raises its window on SIGUSR1. A later start finds
// the lock held and sends SIGUSR1 to the holder, as the helper agent does when it
// opens the application, then ends.
#pragma once

#include <QObject>
#include <QSocketNotifier>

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

    // The lock folder, made when missing; throws std::runtime_error when unsafe.
    static std::filesystem::path lockFolder();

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
    SingleInstance(int lockFd, std::function<void()> activate);
    int lockFd_;
    std::function<void()> activate_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace pelmora
