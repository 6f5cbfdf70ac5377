/*
 * Holds the instance lock and turns SIGUSR1 into a call on the GUI thread. The signal handler only
 * writes a byte to a pipe, because little else is allowed there; a socket notifier in the event
 * loop empties the pipe and runs the callback.
 */
#include "Korvel_Pelmora/App/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/ProcessInfo/Executable.h"

namespace pelmora {

namespace {

// The write end of the pipe the SIGUSR1 handler wakes the GUI thread through.
int signalPipe[2] = {-1, -1};

// The signal can interrupt code that is about to read errno, so the value is put back after
// write(). A full pipe makes the write fail without blocking, and the bytes already in it still
// wake the loop.
void onActivationSignal(int) {
    const int saved = errno;
    const char one = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &one, 1);
    errno = saved;
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<platform::workspace::InstanceLock> lock, std::function<void()> activate)
    : lock_(std::move(lock)), activate_(std::move(activate)) {
    // The pipe outlives an instance and is used again by the next. Non-blocking mode also lets the
    // drain loop below stop once the pipe is empty.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        // Signals that arrive before the loop gets here merge: three waiting bytes are read
        // together and lead to one activation.
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        if (activate_) activate_();
    });
    struct sigaction action {};
    action.sa_handler = onActivationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
}

SingleInstance::~SingleInstance() {
    struct sigaction action {};
    // Ignored rather than reset, since the default action of SIGUSR1 ends the process.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &action, nullptr);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(std::function<void()> activate, std::string name) {
    auto lock = platform::workspace::InstanceLock::acquire(name);
    if (!lock) return nullptr;
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(activate)));
}

std::optional<pid_t> SingleInstance::holder(const std::string& name) {
    return platform::workspace::InstanceLock::holder(name);
}

bool SingleInstance::activateRunningInstance(const std::string& name) {
    auto ours = platform::processinfo::ownExecutable();
    if (!ours) return false;
    // The executable is compared first because SIGUSR1 would end a program that has no handler for
    // it.
    auto pid = platform::workspace::InstanceLock::holderRunning(name, *ours);
    return pid && ::kill(*pid, SIGUSR1) == 0;
}

}  // namespace pelmora
