/*
 * A detached thread per child blocks in waitpid, then sets the shared flag and last runs the
 * callback.
 */
#include "Platform/ProcessInfo/Child.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace platform::processinfo {

std::shared_ptr<std::atomic<bool>> reapWhenEnded(pid_t pid) { return reapWhenEnded(pid, {}); }

std::shared_ptr<std::atomic<bool>> reapWhenEnded(pid_t pid, std::function<void()> whenEnded) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([pid, ended, whenEnded = std::move(whenEnded)] {
        int status = 0;
        // A signal can interrupt the wait while the child still runs, so EINTR starts it again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ended->store(true);
        if (whenEnded) whenEnded();
    }).detach();
    return ended;
}

}  // namespace platform::processinfo
