#include "Korvel_Pelmora/App/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "Platform/Xpc/Listener.h"

namespace pelmora {

namespace fs = std::filesystem;

namespace {

// The write end of the pipe the SIGUSR1 handler wakes the GUI thread through.
int signalPipe[2] = {-1, -1};

void onActivationSignal(int) {
    const int saved = errno;
    const char one = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &one, 1);
    errno = saved;
}

fs::path privateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(fmt::format("cannot make {}: {}", folder.string(), std::strerror(errno)));
    if (auto reason = platform::xpc::checkPrivateFolder(folder); !reason.empty())
        throw std::runtime_error(fmt::format("{}: {}", folder.string(), reason));
    return folder;
}

fs::path lockPath(const std::string& name) { return SingleInstance::lockFolder() / (name + ".lock"); }

}  // namespace

fs::path SingleInstance::lockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime && *runtime == '/' ? fs::path(runtime)
                                               : privateFolder(fmt::format("/tmp/korvel-runtime-{}", ::geteuid()));
    return privateFolder(base / "korvel-instances");
}

SingleInstance::SingleInstance(int lockFd, std::function<void()> activate)
    : lockFd_(lockFd), activate_(std::move(activate)) {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        if (activate_) activate_();
    });
    struct sigaction action {};
    action.sa_handler = onActivationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
}

SingleInstance::~SingleInstance() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &action, nullptr);
    // Emptied first, so that nobody reads a stale pid once the lock has gone.
    [[maybe_unused]] auto r = ::ftruncate(lockFd_, 0);
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(std::function<void()> activate, std::string name) {
    const fs::path path = lockPath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot write {}", path.string()));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::move(activate)));
}

std::optional<pid_t> SingleInstance::holder(const std::string& name) {
    int fd = ::open(lockPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // Held: a shared probe fails. Not held: the probe succeeds and is let go.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) ::flock(fd, LOCK_UN);
    char buffer[32] = {};
    const auto n = held ? ::pread(fd, buffer, sizeof buffer - 1, 0) : -1;
    ::close(fd);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buffer, &end, 10);
    if (end == buffer || pid <= 0 || pid > 4194304) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool SingleInstance::activateRunningInstance(const std::string& name) {
    auto pid = holder(name);
    if (!pid) return false;
    auto theirs = platform::xpc::executableOf(*pid);
    auto ours = platform::xpc::executableOf(::getpid());
    if (!theirs || !ours || *theirs != *ours) return false;
    return ::kill(*pid, SIGUSR1) == 0;
}

}  // namespace pelmora
