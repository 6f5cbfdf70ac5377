// The controller against the demo device service as its own process, on emulated
// bases: requests with their reply queues, events to both receivers, and the
// service killed while requests wait.
//
// The controller names the demo executable as its service and finds it through
// the service search path, so the connection starts it again by itself after it
// was killed, as it starts the real service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/Settings.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"
#include "support/Fixture.h"

namespace gearkeepertest {
namespace {

namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;
namespace fs = std::filesystem;
using gearbase::DeviceID;
using gearbase::OptionalError;
using gearkeeper::Gearkeeper;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;

constexpr const char* kServiceName = "Korvel_Gearbase_Service_Demo";
// The provider numbers of a client that sees every device.
constexpr std::int64_t kEveryProvider = 81;

// Sets an environment variable for the test's life and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Where a reply ran, seen from the block.
enum class Where { caller, main, other };

// What the receivers saw, in order.
struct EventLog {
    void add(std::string s) {
        std::lock_guard lock(mutex);
        seen.push_back((dispatch::isMainThread() ? "" : "off-main ") + std::move(s));
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

class DelegateReceiver : public gearbase::GearbaseDelegate {
public:
    explicit DelegateReceiver(EventLog& log) : log_(log) {}
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage>) override {}
    void callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage>) override {}
    void updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage>) override {}
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent>) override {}
    void deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> e) override {
        log_.add("delegate insert " + e->deviceId()->key());
    }
    void deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> e) override {
        log_.add("delegate remove " + e->deviceId()->key());
    }

private:
    EventLog& log_;
};

class ControllerReceiver : public gearkeeper::GearkeeperDelegate {
public:
    explicit ControllerReceiver(EventLog& log) : log_(log) {}
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage>) override {}
    void callControlMessageDidReceive(std::shared_ptr<DeviceID>) override {}
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent>) override {}
    void deviceDidInsert(std::shared_ptr<DeviceID> d) override { log_.add("controller insert " + d->key()); }
    void deviceDidRemove(std::shared_ptr<DeviceID> d) override { log_.add("controller remove " + d->key()); }

private:
    EventLog& log_;
};

class GearkeeperProcessTest : public GearkeeperFixture {
protected:
    void SetUp() override {
        fs::create_directories(folder_.path() / "run");
        fs::permissions(folder_.path() / "run", fs::perms::owner_all);
        runtime_.emplace("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
        state_.emplace("XDG_STATE_HOME", (folder_.path() / "state").string());
        xpc::setServiceSearchPath({fs::path(GEARBASE_DEMO_SERVICE).parent_path().string()});
        GearkeeperFixture::SetUp();
        environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", "1.2.3.4"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kServiceName}}));
        // The demo is a sanitizer build: give it time to start on a loaded machine.
        environment_.connection.launchTimeout = std::chrono::seconds(60);

        ChildProcess::Options o;
        o.executable = GEARBASE_DEMO_SERVICE;
        o.arguments = {"--bases", "1"};
        o.environment = {{"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
                         {"XDG_STATE_HOME", (folder_.path() / "state").string()},
                         {"KORVEL_XPC_SERVICE", kServiceName}};
        o.stderrFile = folder_.path() / "service.log";
        service_.emplace(o);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(controlPath()); })) << "the demo service never listened";
        keeper = Gearkeeper::create(true, "Common", kEveryProvider, kEveryProvider, environment_);
        ASSERT_TRUE(keeper->connection());
    }

    void TearDown() override {
        if (keeper && keeper->connection()) keeper->connection()->invalidate();
        keeper.reset();
        // A service the connection started is not our child: end it by its id.
        for (pid_t pid : started_) ::kill(pid, SIGKILL);
        service_.reset();
        GearkeeperFixture::TearDown();
        xpc::setServiceSearchPath({});
        state_.reset();
        runtime_.reset();
    }

    fs::path controlPath() const {
        return folder_.path() / "run" / "korvel-xpc" / (std::string(kServiceName) + ".control");
    }

    // One command on the demo's control socket; its answer line.
    std::string control(const std::string& line) { return platform::testsupport::socketCommand(controlPath(), line); }

    // The first device the service lists; asks again while the list is empty (a
    // base just started is still being opened).
    std::shared_ptr<DeviceID> firstDevice() {
        std::shared_ptr<DeviceID> id;
        waitUntil([&] {
            std::atomic<bool> done{false};
            onMain([&] {
                keeper->devicesLite([&](auto list, auto error) {
                    EXPECT_FALSE(error);
                    if (!list.empty()) id = list.front()->deviceId();
                    done = true;
                });
            });
            EXPECT_TRUE(waitUntil([&] { return done.load(); }));
            if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return id != nullptr;
        });
        return id;
    }

    std::shared_ptr<Gearkeeper> keeper;
    std::vector<pid_t> started_;

private:
    TempDirectory folder_{"gearkeeper-process-test"};
    std::optional<ScopedVariable> runtime_;
    std::optional<ScopedVariable> state_;
    std::optional<ChildProcess> service_;

protected:
    ChildProcess& service() { return *service_; }
};

// One request: sends it, and calls `done` from the completion with a short text
// of the reply (or the error).
struct Request {
    const char* name;
    std::function<void(Gearkeeper&, std::shared_ptr<DeviceID>, std::function<void(std::string)>)> send;
    std::string expected;  // the reply's text; empty: any text without error
};

std::string errorText(const OptionalError& e) { return e ? "error " + e->domain + " " + std::to_string(e->code) : ""; }

std::vector<Request> requests() {
    using Done = std::function<void(std::string)>;
    using Id = std::shared_ptr<DeviceID>;
    return {
        {"devices",
         [](Gearkeeper& k, Id id, Done done) {
             k.devices([id, done](auto list, auto error) {
                 if (error) return done(errorText(error));
                 done(list.size() == 1 && list.front()->deviceId()->key() == id->key() ? "one device" : "other list");
             });
         },
         "one device"},
        {"device",
         [](Gearkeeper& k, Id id, Done done) {
             k.device(id, [id, done](auto device, auto error) {
                 if (error) return done(errorText(error));
                 done(device && device->deviceId()->key() == id->key() ? "that device" : "other device");
             });
         },
         "that device"},
        {"registrations",
         [](Gearkeeper& k, Id id, Done done) {
             k.registrations(id, [done](auto list, auto error) {
                 done(error ? errorText(error) : "registrations " + std::to_string(list.size()));
             });
         },
         ""},
        {"settings",
         [](Gearkeeper& k, Id id, Done done) {
             k.settings(id, [done](auto settings, auto error) {
                 done(error ? errorText(error) : settings ? "settings" : "no settings");
             });
         },
         "settings"},
        {"settings (JSON)",
         [](Gearkeeper& k, Id id, Done done) {
             k.settings(id, Gearkeeper::JSONCompletion([id, done](gearkeeper::Json j) {
                            done(j.is_object() && j.contains("configFromServer") ? "settings JSON" : j.dump());
                        }));
         },
         "settings JSON"},
        {"muteOn",
         [](Gearkeeper& k, Id id, Done done) {
             k.muteOn(id, 1, [done](auto error) { done(error ? errorText(error) : "done"); });
         },
         "done"},
    };
}

TEST_F(GearkeeperProcessTest, RequestsByTableReplyOnTheCallersQueueElseOnTheMainQueue) {
    auto id = firstDevice();
    ASSERT_TRUE(id);
    auto caller = dispatch::Queue::serial("caller");
    // Where each request is made from, and where its reply must run.
    enum class From { main, serialQueue, plainThread };
    for (auto from : {From::main, From::serialQueue, From::plainThread}) {
        for (const auto& request : requests()) {
            SCOPED_TRACE(std::string(request.name) + " from " + std::to_string(static_cast<int>(from)));
            std::mutex mutex;
            std::vector<std::pair<std::string, Where>> replies;
            auto done = [&](std::string text) {
                Where where = caller->isCurrent() ? Where::caller : dispatch::isMainThread() ? Where::main : Where::other;
                std::lock_guard lock(mutex);
                replies.emplace_back(std::move(text), where);
            };
            auto send = [&] { request.send(*keeper, id, done); };
            if (from == From::main) onMain(send);
            if (from == From::serialQueue) caller->sync(send);
            if (from == From::plainThread) std::thread(send).join();
            ASSERT_TRUE(waitUntil([&] {
                std::lock_guard lock(mutex);
                return !replies.empty();
            }));
            drainMain();
            caller->sync([] {});
            std::lock_guard lock(mutex);
            ASSERT_EQ(replies.size(), 1u);
            if (request.expected.empty())
                EXPECT_EQ(replies[0].first.rfind("error", 0), std::string::npos) << replies[0].first;
            else
                EXPECT_EQ(replies[0].first, request.expected);
            EXPECT_EQ(replies[0].second, from == From::serialQueue ? Where::caller : Where::main);
        }
    }
    EXPECT_EQ(keeper->pendingCount(), 0u);
}

TEST_F(GearkeeperProcessTest, AnInsertedBaseReachesTheDelegateThenTheControllerDelegateOnTheMainQueue) {
    EventLog log;
    auto delegate = std::make_shared<DelegateReceiver>(log);
    auto controller = std::make_shared<ControllerReceiver>(log);
    keeper->setDelegate(delegate);
    keeper->setControllerDelegate(controller);
    ASSERT_TRUE(firstDevice());  // the connection is up and serving

    auto inserted = control("insert");
    ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
    const std::string key = DeviceID::fromSerialNumber(inserted.substr(3))->key();
    // Only the inserted base's events count: the base plugged in at start may
    // still announce itself.
    auto forKey = [&] {
        std::vector<std::string> out;
        for (auto& line : log.list())
            if (line.size() > key.size() && line.compare(line.size() - key.size(), key.size(), key) == 0)
                out.push_back(line);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return forKey().size() >= 2; }));
    ASSERT_EQ(control("remove " + inserted.substr(3)), "ok");
    ASSERT_TRUE(waitUntil([&] { return forKey().size() >= 4; }));
    drainMain();
    EXPECT_EQ(forKey(), (std::vector<std::string>{"delegate insert " + key, "controller insert " + key,
                                                  "delegate remove " + key, "controller remove " + key}));
}

TEST_F(GearkeeperProcessTest, AKilledServiceFailsWaitingRequestsOnceOnTheMainQueueAndIsStartedAgain) {
    auto id = firstDevice();
    ASSERT_TRUE(id);
    const auto firstPeer = keeper->connection()->peerCredentials();
    ASSERT_TRUE(firstPeer);
    EXPECT_EQ(firstPeer->pid, service().pid());

    // A stopped service reads nothing: the requests are surely on their way when
    // it is killed.
    ASSERT_EQ(::kill(service().pid(), SIGSTOP), 0);
    std::mutex mutex;
    std::vector<std::string> failures;
    auto failed = [&](const char* name, const OptionalError& error) {
        std::lock_guard lock(mutex);
        failures.push_back(std::string(name) + (dispatch::isMainThread() ? " main " : " off-main ") +
                           (error && platform::archive::errorIs(*error, xpc::ConnectionError::interrupted)
                                ? "interrupted"
                                : errorText(error)));
    };
    auto caller = dispatch::Queue::serial("caller");
    onMain([&] {
        keeper->devices([&](auto, auto error) { failed("devices", error); });
        keeper->settings(id, [&](auto, auto error) { failed("settings", error); });
    });
    // Made on another queue, it still fails on the main queue.
    caller->sync([&] { keeper->muteOn(id, 1, [&](auto error) { failed("muteOn", error); }); });
    // The page's form of a request: its answer names what happened, in words.
    std::optional<gearkeeper::Json> pageAnswer;
    onMain([&] {
        keeper->settings(id, Gearkeeper::JSONCompletion([&](gearkeeper::Json j) {
                             std::lock_guard lock(mutex);
                             pageAnswer = j;
                         }));
    });
    ASSERT_EQ(keeper->pendingCount(), 4u);

    fs::remove(controlPath());
    ASSERT_EQ(::kill(service().pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return failures.size() >= 3 && pageAnswer;
    }));
    drainMain();
    caller->sync([] {});
    {
        std::lock_guard lock(mutex);
        std::sort(failures.begin(), failures.end());
        EXPECT_EQ(failures, (std::vector<std::string>{"devices main interrupted", "muteOn main interrupted",
                                                      "settings main interrupted"}));
        EXPECT_EQ(*pageAnswer, (gearkeeper::Json{{"apiErrorType", "ERROR_SERVICE_STOPPED"},
                                                 {"apiErrorMessage", "The device service stopped; trying again"},
                                                 {"messageParams", gearkeeper::Json::array()}}));
    }
    EXPECT_EQ(keeper->pendingCount(), 0u);

    // The initialize sent on the interruption is the only message: it alone
    // starts the service again, which then listens anew.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(controlPath()); })) << "the service was not started again";
    ASSERT_TRUE(waitUntil([&] {
        auto peer = keeper->connection()->peerCredentials();
        return peer && peer->pid != firstPeer->pid;
    }));
    started_.push_back(keeper->connection()->peerCredentials()->pid);

    // The next request is served by the new process.
    auto again = firstDevice();
    ASSERT_TRUE(again);
    std::string text;
    onMain([&] {
        keeper->device(again, [&](auto device, auto error) {
            text = error ? errorText(error) : device ? device->deviceId()->key() : "none";
        });
    });
    ASSERT_TRUE(waitOnMain([&] { return !text.empty(); }));
    EXPECT_EQ(text, again->key());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures.size(), 3u);  // nothing failed twice
    }
}

}  // namespace
}  // namespace gearkeepertest
