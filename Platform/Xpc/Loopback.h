// A test double of a service, in process: connections go over a socket pair
// through the same framing, archive and handler code as between two processes,
// but no process is started and no socket folder is used.
//
// While a `LoopbackService` lives, `Connection::toService(name)` in this process
// reaches its listener instead of a socket, so code that makes its own connection
// by service name needs no change to be tested.
//
//     LoopbackService service("Korvel_Gearbase_Service");
//     service.setStartHandler([&](Listener& l) { l.setDelegate(makeServiceObject()); });
//     auto c = Connection::toService("Korvel_Gearbase_Service");   // reaches it
//     ...
//     service.killPeer();   // the service "process" ends: clients are interrupted
//
// The start handler runs, on the listener's queue, before the first connection
// and before the first connection after each `killPeer()`: that is when a real
// service process would start, with fresh state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Xpc/Listener.h"

namespace platform::xpc {

class LoopbackService {
public:
    // Registers `serviceName` for this process; throws std::logic_error when the
    // name is already registered.
    explicit LoopbackService(std::string serviceName, ListenerOptions options = {});
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // The listener of the service; resumed already.
    Listener& listener();
    void setStartHandler(std::function<void(Listener&)> handler);

    // The service "process" ends at once: every connection it accepted drops as
    // if the process had crashed (its clients are interrupted; the accepted
    // connections are invalidated). The next message of a client starts it again.
    void killPeer();
    // While set, new connections are refused as a failed peer check would refuse
    // them: the client's connection is invalidated.
    void setRefusesConnections(bool refuses);

    // How often the service "process" started.
    int starts() const;
    // How many connections it accepted, over all starts.
    int acceptedConnections() const;

    struct Impl;  // internal

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::xpc
