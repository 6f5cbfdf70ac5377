// Test support of the device service: the service log captured line by line, and
// a client of the service (a connection with the Gearbase interface whose events
// are recorded) that asks one request at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/LogTap.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/GearbaseInterface.h"

namespace gearbaseservice::testing {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;        // "[scope N] ..."
    std::size_t thread = 0;  // the writing thread's id
};

// The lines of the process's log while it lives.
class LogSink {
public:
    LogSink() : tap_([this](const spdlog::details::log_msg& msg) { add(msg); }) {}
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(copy_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }
    // Index of the first line equal to `text` at or after `from`, or -1.
    int indexOf(const std::string& text, int from = 0) {
        auto all = texts();
        for (int i = from; i < static_cast<int>(all.size()); ++i)
            if (all[static_cast<std::size_t>(i)] == text) return i;
        return -1;
    }
    int count(const std::string& text) {
        int n = 0;
        for (auto& t : texts()) n += t == text;
        return n;
    }
    std::optional<CapturedLine> find(const std::string& text) {
        for (auto& l : lines())
            if (l.text == text) return l;
        return std::nullopt;
    }

private:
    void add(const spdlog::details::log_msg& msg) {
        std::lock_guard lock(copy_);
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }

    std::mutex copy_;
    std::vector<CapturedLine> lines_;
    platform::testsupport::LogTap tap_;  // last: gone before the lines
};

class ScopedLogSink {
public:
    ScopedLogSink() : sink(std::make_shared<LogSink>()) {}
    LogSink* operator->() const { return sink.get(); }
    std::shared_ptr<LogSink> sink;
};

// Records the events a client receives.
class EventRecorder : public platform::xpc::ExportedObject {
public:
    void invoke(platform::xpc::Invocation invocation) override {
        std::lock_guard lock(mutex_);
        events_.push_back({invocation.selector, invocation.arguments.object(0)});
    }
    std::vector<std::pair<std::string, platform::xpc::ObjectPtr>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& selector) {
        std::size_t n = 0;
        for (auto& e : events()) n += e.first == selector;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, platform::xpc::ObjectPtr>> events_;
};

class ServiceClient {
public:
    // Events go to `exported` when given, else to `events`. A service that does not
    // run is started from `program` when given (else looked up by its name).
    explicit ServiceClient(const std::string& serviceName,
                           std::shared_ptr<platform::xpc::ExportedObject> exported = nullptr,
                           std::filesystem::path program = {})
        : connection(platform::xpc::Connection::toService(serviceName, optionsStarting(std::move(program)))),
          events(std::make_shared<EventRecorder>()) {
        connection->setRemoteObjectInterface(sharedmodel::interfaceForGearbase());
        connection->setExportedInterface(sharedmodel::interfaceForGearbaseDelegate());
        if (exported) connection->setExportedObject(std::move(exported));
        else connection->setExportedObject(events);
        connection->resume();
    }
    ~ServiceClient() { connection->invalidate(); }

    // Sends a request and returns its reply future (an error of the connection
    // gives an empty reply).
    std::shared_future<platform::xpc::Values> send(std::string_view selector, platform::xpc::Values arguments = {}) {
        auto promise = std::make_shared<std::promise<platform::xpc::Values>>();
        auto once = std::make_shared<std::once_flag>();
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [promise, once](const auto&) { std::call_once(*once, [&] { promise->set_value({}); }); });
        std::shared_future<platform::xpc::Values> future = promise->get_future().share();
        proxy->invoke(selector, std::move(arguments), [promise, once](platform::xpc::Values values) {
            std::call_once(*once, [&] { promise->set_value(std::move(values)); });
        });
        return future;
    }
    platform::xpc::Values call(std::string_view selector, platform::xpc::Values arguments = {}) {
        auto future = send(selector, std::move(arguments));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
        return future.get();
    }
    void oneWay(std::string_view selector, platform::xpc::Values arguments) {
        connection->remoteObjectProxy()->invoke(selector, std::move(arguments));
    }

    std::shared_ptr<platform::xpc::Connection> connection;
    std::shared_ptr<EventRecorder> events;

private:
    static platform::xpc::ConnectionOptions optionsStarting(std::filesystem::path program) {
        platform::xpc::ConnectionOptions options;
        options.executable = std::move(program);
        return options;
    }
};

}  // namespace gearbaseservice::testing
