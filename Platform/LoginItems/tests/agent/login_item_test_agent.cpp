// A stand-in login-item agent for the tests: it serves under its executable's file
// name, holding the service's instance lock, until SIGTERM. It appends its pid to
// $LOGIN_ITEM_TEST_LOG and ends by itself once $LOGIN_ITEM_TEST_PARENT has gone,
// so a test that died leaves nothing behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Listener.h"

namespace {
class Refuse : public platform::xpc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>&) override {
        return false;
    }
};
}  // namespace

int main() {
    if (const char* parent = std::getenv("LOGIN_ITEM_TEST_PARENT")) {
        std::thread([pid = static_cast<pid_t>(std::atoi(parent))] {
            while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::_Exit(0);
        }).detach();
    }
    std::shared_ptr<platform::xpc::Listener> listener;
    try {
        listener = platform::xpc::Listener::serviceListener();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "login_item_test_agent: %s\n", e.what());
        return 1;
    }
    if (const char* log = std::getenv("LOGIN_ITEM_TEST_LOG")) std::ofstream(log, std::ios::app) << ::getpid() << "\n";
    listener->setDelegate(std::make_shared<Refuse>());
    listener->resume();
    platform::dispatch::runMain();
    return 0;
}
