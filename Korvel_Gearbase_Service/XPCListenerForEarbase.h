// The device service's one object: it admits client connections, serves every
// `Gearbase` request of every client through one command queue against the one
// data source, sends every device event to every client, and writes the headset
// layer's "Log" notifications into the service log.
//
// Queues and threads:
// - admission (`shouldAcceptNewConnection`) on the listener's queue; the
//   connection's set-up and the lists of connections and client proxies on the
//   main queue (the admission waits for it);
// - requests arrive on their connection's queue and are queued on the command
//   queue, which runs one request at a time (a body that finds the queue idle
//   runs on the connection's thread: at once when it does not wait for a base,
//   else after the connection's turn, and once it waits for the base the
//   connection's second thread serves the connection; later bodies on pool
//   threads), taking the client processes that have requests waiting in turn,
//   one request each (a process's requests in the order they came, over all its
//   connections), so that one process's many requests, on however many
//   connections, hold up another's by at most one;
// - events arrive on the data source's threads and are sent from the main queue;
// - `log` on the thread that posted the notification.
//
// Each request is answered exactly once: by the data source's answer, or by the
// time-out reply when the command queue's time-out comes first (a later answer is
// then only logged). The command queue stays occupied until the data source has
// answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Gearbase/PingAnswers.h"
#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/Logger.h"
#include "SharedModel/OperationQueue.h"

namespace gearbaseservice {

// The seconds of a timing line: the shortest text that reads back as the same
// double, with at least one digit after the point, in exponent form below 0.0001
// ("0.25", "2.0", "5e-05").
std::string secondsText(double seconds);

class XPCListenerForEarbase final : public platform::xpc::ListenerDelegate,
                                    public platform::xpc::ExportedObject,
                                    public gearbase::GearbaseDelegate,
                                    public sharedmodel::Logs,
                                    public std::enable_shared_from_this<XPCListenerForEarbase> {
public:
    struct Options {
        // How long a request may take, from queuing to the data source's answer,
        // before the client is answered with the time-out error. A full settings
        // write with resends takes well over a minute.
        std::chrono::nanoseconds timeout = sharedmodel::OperationQueue::kDefaultTimeout;
        // The system's absolute time in seconds (tests give a controllable clock).
        std::function<double()> clock;
        // Makes the one data source; the headset data source on the process's
        // device registry when empty.
        std::function<std::shared_ptr<gearbase::Gearbase>()> makeDataSource;
        // The queue of the connection set-up and of event sending; the process's
        // main queue when null.
        std::shared_ptr<platform::dispatch::Queue> mainQueue;
    };

    static std::shared_ptr<XPCListenerForEarbase> create(Options options);
    static std::shared_ptr<XPCListenerForEarbase> create();
    ~XPCListenerForEarbase() override;

    // Listener delegate: admits the connection (same-user peers were checked by
    // the listener), exports this object on it and keeps its client proxy.
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override;
    // Whether the command queue runs a request of `connection` now (a connection
    // whose requests only wait their turn may give way to a new client).
    bool isServing(const platform::xpc::Connection& connection) override;
    // The requests of a client, on its connection's queue.
    void invoke(platform::xpc::Invocation invocation) override;

    // The "Log" bridge.
    void log(const platform::notifications::Notification& notification);
    using sharedmodel::Logs::log;

    // GearbaseDelegate: the data source's events, sent to every client.
#include "Gearbase/GearbaseEventOverrides.inc"

    // The number of kept client connections (main queue).
    std::size_t connectionCount() const { return connections_.size(); }
    const std::shared_ptr<gearbase::Gearbase>& dataSource() const { return dataSource_; }

    // Where a request came from: its connection (compared, never used), the
    // connection's id (a number given at its admission, never given again; 0 for
    // none), and its turn on the command queue, which is its client's process (the
    // connection's address when the peer is not known).
    struct Client {
        const void* connection = nullptr;
        std::uint64_t connectionId = 0;
        std::uint64_t turn = 0;
    };
    struct Request;
    struct CallRequest;

private:
    explicit XPCListenerForEarbase(Options options);
    void start();
    double now() const { return clock_(); }

    // The plain requests (rows of Gearbase/GearbaseRequests.def, served through
    // `sharedmodel::gearbaseRequests()`) and the composed ones (rows marked ownHandler).
    Client clientOf(const platform::xpc::Invocation& invocation) const;
    // Adds a client's request to the command queue, in its client's turn.
    void addOperation(const Client& client, std::optional<std::string> label, sharedmodel::OperationQueue::Body body,
                      sharedmodel::OperationQueue::DidFail didFail, sharedmodel::OperationQueue::Start start);
    void enqueue(std::shared_ptr<Request> request);
    void initialize(const platform::xpc::Values& arguments);
    void settingsAndVoicePromptLanguagesAndPhoneNames(platform::xpc::Invocation& invocation);
    void resetDeviceToDefautlState(std::shared_ptr<gearbase::DeviceID> deviceId,
                                   std::shared_ptr<gearbase::DeviceCall> call, platform::xpc::Reply reply,
                                   Client client);
    void updateDevice(platform::xpc::Invocation& invocation);
    void endCallAndAccept(platform::xpc::Invocation& invocation);
    void enqueueCallRequest(std::shared_ptr<CallRequest> request, std::function<void(CallRequest&)> steps);
    // A request's end line: with its error at the error level, but for a busy refusal.
    void logEnd(const gearbase::OptionalError& error, std::string_view line) const;
    void runStep(CallRequest& request, std::string_view step, std::uint64_t callId, bool lines = true);
    void ensureMute(CallRequest& request, bool force);

    // Logs `mainLine` at `level` and sends the event to every client, on the main queue.
    template <class Event>
    void fanOut(std::string mainLine, std::string_view selector, std::shared_ptr<Event> event,
                sharedmodel::LogsLevel level = sharedmodel::logs::info);
    // Whether a call-control message is a base's answer to a ping (accepted or
    // rejected, with no command) that repeats that base's last answer; records it.
    // The pings every few seconds keep a base's call control alive: a change of
    // the answer is worth a line at the ordinary level, a repeat is a debug line.
    bool repeatsLastPingAnswer(const gearbase::DeviceCallControlMessage& message);
    // A base that went, when it comes back, starts with no answer seen (its first
    // ping is answered before it is announced).
    void forgetPingAnswers(const gearbase::USBDeviceEvent& event);

    // The connection whose start of a firmware update succeeded last, by its id,
    // noted before the start's reply is sent, and what happens when a connection
    // goes: when it is that one (also when it went before its start was answered),
    // the data source follows the update to its end by itself. A complete from
    // any other connection (or from any, once that one has gone) is answered and
    // changes nothing.
    void noteFirmwareUpdateClient(std::uint64_t connectionId);
    bool startedFirmwareUpdate(std::uint64_t connectionId);
    void connectionWent(std::uint64_t connectionId);
    void tellFirmwareUpdateClientGone();

    Options options_;
    std::function<double()> clock_;
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    // Main queue only.
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
    std::vector<std::shared_ptr<platform::xpc::RemoteProxy>> delegates_;
    std::shared_ptr<gearbase::Gearbase> dataSource_;
    std::shared_ptr<sharedmodel::OperationQueue> queue_;
    std::atomic<bool> isInitialized_{false};
    // The connection whose request the command queue runs, if any.
    std::atomic<const void*> serving_{nullptr};
    platform::notifications::ScopedObserver logObserver_;
    gearbase::PingAnswers pingAnswers_;
    // The ids of the connections admitted and not gone, by connection (compared,
    // never used), and the next id; the starter of the firmware update (0: none).
    mutable std::mutex connectionIdsMutex_;
    std::map<const void*, std::uint64_t> connectionIds_;  // under connectionIdsMutex_
    std::uint64_t nextConnectionId_ = 0;                  // under connectionIdsMutex_
    std::uint64_t firmwareUpdateClient_ = 0;              // under connectionIdsMutex_
};

}  // namespace gearbaseservice
