// A tiny service for the IPC tests: started on demand by a client, it serves the
// test interface until it is killed (or asked to crash). Each start appends its
// pid to $XPC_TEST_START_LOG when that is set, once it listens; it waits
// $XPC_TEST_START_DELAY_MS milliseconds before it listens when that is set.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <chrono>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Listener.h"
#include "TestInterfaces.h"

namespace {

using namespace platform::xpc;

class Service : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        auto table = std::make_shared<MethodTable>();
        std::weak_ptr<Connection> weak = connection;
        table->on("echo:reply:", [](Invocation& i) { i.reply({*i.arguments.string(0)}); })
            .on("record:reply:",
                [](Invocation& i) {
                    auto r = i.arguments.object<xpctest::Record>(0);
                    i.reply({std::make_shared<xpctest::Record>(r->name, r->number + 1), Nil{}});
                })
            .on("pidWithReply:", [](Invocation& i) { i.reply({int64_t{::getpid()}}); })
            .on("bytesOfSize:reply:",
                [](Invocation& i) { i.reply({Bytes(static_cast<std::size_t>(i.arguments.int64(0)), 0xA5)}); })
            .on("crashWithReply:", [](Invocation&) { ::kill(::getpid(), SIGKILL); })
            .on("emit:", [weak](Invocation& i) {
                if (auto c = weak.lock()) c->remoteObjectProxy()->invoke("event:", {*i.arguments.string(0)});
            });
        connection->setExportedInterface(xpctest::serviceInterface());
        connection->setRemoteObjectInterface(xpctest::clientInterface());
        connection->setExportedObject(table);
        connection->resume();
        return true;
    }
};

}  // namespace

int main() {
    // A test that died leaves no service behind: the service ends when the
    // process that started it has gone.
    std::thread([parent = ::getppid()] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
    }).detach();
    // A slow start, for the tests of what a client does meanwhile.
    if (const char* delay = std::getenv("XPC_TEST_START_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    std::shared_ptr<Listener> listener;
    try {
        listener = Listener::serviceListener();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "xpc_test_service: %s\n", e.what());
        return 1;
    }
    if (const char* log = std::getenv("XPC_TEST_START_LOG")) std::ofstream(log, std::ios::app) << ::getpid() << "\n";
    listener->setDelegate(std::make_shared<Service>());
    listener->resume();
    platform::dispatch::runMain();
    return 0;
}
