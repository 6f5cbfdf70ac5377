// Small helpers of the IPC tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "Platform/Xpc/Internal.h"
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"

namespace xpctest {

// Polls `done` until it holds or 60 s have passed (generous: on a loaded machine a
// sanitizer build of a service has been seen to take 20 s to start).
inline bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A private runtime folder for one test process, set as $XDG_RUNTIME_DIR.
class RuntimeFolder {
public:
    RuntimeFolder() {
        // A connection of an earlier test that still ends its connect (it looks
        // every few milliseconds whether its connection has ended) reads the
        // environment set below when it starts a service.
        platform::xpc::detail::waitForNoConnectUnderWay(std::chrono::seconds(20));
        std::string pattern = (std::filesystem::temp_directory_path() / "xpc-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A plain socket connected to the listener at `path`, for tests that write the wire by hand.
inline int rawConnect(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

struct EchoOptions {
    // The connections also call the peer's client interface.
    bool clientInterface = false;
};

// A listener's delegate that accepts each connection, answers "echo:reply:" on it
// and keeps it; it counts the connections it was asked to take and the requests
// it answered on each.
class EchoDelegate : public platform::xpc::ListenerDelegate {
public:
    using Connection = platform::xpc::Connection;

    explicit EchoDelegate(EchoOptions options = {}) : options_(options) {}

    bool shouldAcceptNewConnection(platform::xpc::Listener&, const std::shared_ptr<Connection>& c) override {
        ++asked;
        auto table = std::make_shared<platform::xpc::MethodTable>();
        table->on("echo:reply:", [this](platform::xpc::Invocation& i) {
            {
                std::lock_guard l(mutex);
                ++handled[i.connection.get()];
            }
            i.reply({*i.arguments.string(0)});
        });
        c->setExportedInterface(serviceInterface());
        if (options_.clientInterface) c->setRemoteObjectInterface(clientInterface());
        c->setExportedObject(table);
        // Recorded before it is resumed: from then on its peer can be served and
        // closed, and a test that saw that must find the connection here.
        {
            std::lock_guard l(mutex);
            connections.push_back(c);
        }
        c->resume();
        return true;
    }
    // The connection taken `i`th, or none (yet).
    std::shared_ptr<Connection> at(std::size_t i) {
        std::lock_guard l(mutex);
        return i < connections.size() ? connections[i] : nullptr;
    }
    std::size_t handledOn(const std::shared_ptr<Connection>& c) {
        std::lock_guard l(mutex);
        return handled[c.get()];
    }

    std::atomic<int> asked{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    std::map<const Connection*, std::size_t> handled;

private:
    EchoOptions options_;
};

}  // namespace xpctest
