// The agent tests' pieces: a private runtime folder, a main application played by
// the test (a client connection exporting `Pelmora` that records what reaches it),
// and the executable of the running test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ProcessInfo/Executable.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/PrivateRuntime.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/PelmoraInterfaces.h"

namespace pelmorahelper::testing {

inline std::filesystem::path ownExecutable() { return platform::processinfo::ownExecutable().value(); }

// Points XDG_RUNTIME_DIR at a private folder while it lives.
using PrivateRuntime = platform::testsupport::PrivateRuntime;

// A unique service name for this test.
inline std::string uniqueServiceName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The main application's side of a connection to the agent. What the handlers
// write lives in a state the connection's handlers share, since they may still
// run after the client went.
class MainAppClient {
public:
    struct Message {
        std::string selector;
        platform::xpc::Values arguments;
    };
    struct State {
        std::mutex mutex;
        std::vector<Message> messages;
        std::atomic<bool> invalidated{false};
        std::atomic<int> proxyErrors{0};
    };

    explicit MainAppClient(const std::string& service) {
        auto table = std::make_shared<platform::xpc::MethodTable>();
        for (const auto& method : sharedmodel::interfaceForMainApp()->methods()) {
            table->on(method.selector, [state = state_](platform::xpc::Invocation& invocation) {
                std::lock_guard lock(state->mutex);
                state->messages.push_back({invocation.selector, invocation.arguments});
            });
        }
        connection = platform::xpc::Connection::toService(service);
        connection->setExportedInterface(sharedmodel::interfaceForMainApp());
        connection->setExportedObject(table);
        connection->setRemoteObjectInterface(sharedmodel::interfaceForHelperApp());
        connection->setInvalidationHandler([state = state_] { state->invalidated = true; });
        connection->resume();
        proxy = connection->remoteObjectProxyWithErrorHandler(
            [state = state_](const platform::archive::ErrorObject&) { ++state->proxyErrors; });
    }
    ~MainAppClient() { connection->invalidate(); }

    std::vector<Message> messages() const {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }
    std::vector<std::string> selectors() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m.selector);
        return out;
    }
    bool invalidated() const { return state_->invalidated; }

    std::shared_ptr<platform::xpc::Connection> connection;
    std::shared_ptr<platform::xpc::RemoteProxy> proxy;

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmorahelper::testing
