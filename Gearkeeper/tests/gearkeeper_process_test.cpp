// The controller against the demo device service as its own process, on emulated
// bases: requests with their reply queues, events to both receivers, and the
// service killed while requests wait.
//
// The controller names the demo executable as its service and finds it through
// the service search path, so the connection starts it again by itself after it
// was killed, as it starts the real service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/GearbaseError.h"
#include "Gearbase/Settings.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/Xpc/Listener.h"
#include "support/DemoServiceProcess.h"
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

// The reply's error as "TYPE message", or "".
std::string payloadText(const OptionalError& e) {
    if (!e) return "";
    const auto payload = gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(*e));
    return payload.value("apiErrorType", std::string()) + " " + payload.value("apiErrorMessage", std::string());
}

constexpr const char* kServiceName = "Korvel_Gearbase_Service_Demo";
// The provider numbers of a client that sees every device.
constexpr std::int64_t kEveryProvider = 81;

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
        demo_.emplace(GEARBASE_DEMO_SERVICE, kServiceName, "gearkeeper-process-test");
        GearkeeperFixture::SetUp();
        environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", "1.2.3.4"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kServiceName}}));
        // The demo is a sanitizer build: give it time to start on a loaded machine.
        environment_.connection.launchTimeout = std::chrono::seconds(60);
        if (!startsAtOnce()) return;
        ASSERT_TRUE(demo_->start(serviceArguments())) << "the demo service never listened";
        keeper = Gearkeeper::create(true, "Common", kEveryProvider, kEveryProvider, environment_);
        ASSERT_TRUE(keeper->connection());
    }
    // Whether the service and the controller are there when the test begins.
    virtual bool startsAtOnce() const { return true; }

    void TearDown() override {
        if (keeper) keeper->closeServiceConnection();
        keeper.reset();
        // Also the services the connection started on demand: none outlives the test.
        EXPECT_EQ(demo_->stop(), 0u) << "a service started on demand did not end";
        GearkeeperFixture::TearDown();
        demo_.reset();
    }

    virtual std::vector<std::string> serviceArguments() const { return {"--bases", "1"}; }

    fs::path controlPath() const { return demo_->controlPath(); }

    // One command on the demo's control socket; its answer line.
    std::string control(const std::string& line) { return platform::testsupport::socketCommand(controlPath(), line); }

    // Runs `send` on the main queue with a `done` that takes the reply's text, and
    // waits for that text.
    std::string ask(const std::function<void(std::function<void(std::string)>)>& send) {
        auto text = std::make_shared<std::optional<std::string>>();
        onMain([&] { send([text](std::string t) { *text = std::move(t); }); });
        EXPECT_TRUE(waitOnMain([&] { return text->has_value(); }));
        return text->value_or("no reply");
    }

    // False while a request for the base ends with the device-not-found error: a
    // base just plugged in is listed at once, but found by requests only once it
    // has been opened.
    bool isOpened(const std::shared_ptr<DeviceID>& id) {
        const auto answer = ask([&](auto done) {
            keeper->device(id, [done](auto, auto error) { done(error ? payloadText(error) : "device"); });
        });
        return answer.rfind("ERROR_DEVICE_NOT_FOUND", 0) != 0;
    }

    // The first device the service lists, once requests for it find it; asks again
    // while the list is empty or the base is still being opened.
    std::shared_ptr<DeviceID> firstDevice() {
        std::shared_ptr<DeviceID> opened;
        waitUntil([&] {
            std::shared_ptr<DeviceID> id;
            std::atomic<bool> done{false};
            onMain([&] {
                keeper->devicesLite([&](auto list, auto error) {
                    EXPECT_FALSE(error);
                    if (!list.empty()) id = list.front()->deviceId();
                    done = true;
                });
            });
            EXPECT_TRUE(waitUntil([&] { return done.load(); }));
            if (id && isOpened(id)) opened = id;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return opened != nullptr;
        });
        return opened;
    }

    std::shared_ptr<Gearkeeper> keeper;
    fs::path folder() const { return demo_->folder(); }

private:
    std::optional<DemoServiceProcess> demo_;

protected:
    ChildProcess& service() { return demo_->process(); }
    DemoServiceProcess& demo() { return *demo_; }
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
                Where where = caller->isCurrent()        ? Where::caller
                              : dispatch::isMainThread() ? Where::main
                                                         : Where::other;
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
            else EXPECT_EQ(replies[0].first, request.expected);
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
    ASSERT_TRUE(platform::testsupport::stopProcess(service().pid()));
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

    // Shared with the handler, which the connection keeps.
    auto restarts = std::make_shared<std::atomic<int>>(0);
    keeper->setServiceRestartHandler([restarts] { ++*restarts; });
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
    // starts the service again, which then listens anew; the restart is told once.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(controlPath()); })) << "the service was not started again";
    EXPECT_TRUE(waitUntil([&] { return *restarts == 1; })) << *restarts;
    ASSERT_TRUE(waitUntil([&] {
        auto peer = keeper->connection()->peerCredentials();
        return peer && peer->pid != firstPeer->pid;
    }));

    // The next request is served by the new process.
    auto again = firstDevice();
    ASSERT_TRUE(again);
    // Shared with the completion, which may still come after a failed wait.
    auto text = std::make_shared<std::string>();
    onMain([&] {
        keeper->device(again, [text](auto device, auto error) {
            *text = error ? errorText(error) : device ? device->deviceId()->key() : "none";
        });
    });
    ASSERT_TRUE(waitOnMain([&] { return !text->empty(); }));
    EXPECT_EQ(*text, again->key());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures.size(), 3u);  // nothing failed twice
    }
}

// ---- a first link that could not be made ---------------------------------------------------

// The device service's instance lock is held by an older service that is still
// ending, so the controller's first link fails ("holds its instance lock but does
// not listen") and its initialize with it. Once the lock is free and a service
// listens, the next request's link begins with the provider numbers: the service,
// which admits no device to a client that never gave them, lists the base. Who
// shows the bases hears once, when the service answers, that they are to be read.
class GearkeeperFailedFirstLinkTest : public GearkeeperProcessTest {
protected:
    bool startsAtOnce() const override { return false; }
    void TearDown() override {
        if (lock_ >= 0) ::close(lock_);
        GearkeeperProcessTest::TearDown();
    }

    // Holds the service's instance lock, as an instance that ends does.
    bool holdInstanceLock() {
        const auto path = xpc::socketFolder() / (std::string(kServiceName) + ".instance");
        lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return lock_ >= 0 && ::flock(lock_, LOCK_EX) == 0;
    }
    void freeInstanceLock() {
        ::close(lock_);
        lock_ = -1;
    }

    // One list of short records: "listed N", or the error.
    std::string listedCount() {
        auto text = std::make_shared<std::optional<std::string>>();
        onMain([&] {
            keeper->devicesLite([text](auto list, auto error) {
                *text = error ? errorText(error) : "listed " + std::to_string(list.size());
            });
        });
        EXPECT_TRUE(waitOnMain([&] { return text->has_value(); }));
        return text->value_or("no reply");
    }

    int lock_ = -1;
};

TEST_F(GearkeeperFailedFirstLinkTest, TheNextLinkIntroducesTheClientAndTheBaseIsListed) {
    ASSERT_TRUE(holdInstanceLock());
    // Long enough to find the lock held, short enough not to wait for it long.
    environment_.connection.launchTimeout = std::chrono::seconds(2);
    keeper = Gearkeeper::create(true, "Common", kEveryProvider, kEveryProvider, environment_);
    ASSERT_TRUE(keeper->connection());
    // Shared with the handler, which the connection keeps.
    auto restarts = std::make_shared<std::atomic<int>>(0);
    keeper->setServiceRestartHandler([restarts] { ++*restarts; });
    const std::string unavailable =
        errorText(platform::archive::toErrorObject(xpc::ConnectionError::serviceUnavailable));
    EXPECT_EQ(listedCount(), unavailable);

    // The old instance has ended; the service runs again and lists its base to a
    // client that gave its provider numbers.
    freeInstanceLock();
    ASSERT_TRUE(demo().start(serviceArguments())) << "the demo service never listened";
    std::string answer;
    EXPECT_TRUE(waitUntil([&] {
        answer = listedCount();
        return answer == "listed 1";
    })) << answer;
    EXPECT_TRUE(waitUntil([&] { return *restarts == 1; })) << *restarts;
    EXPECT_EQ(listedCount(), "listed 1");
    EXPECT_EQ(*restarts, 1);
}

// The softphone controller's instance makes no request of its own: after its first
// link failed, it is tried again by itself, and once the service runs, a base
// plugged in is announced to it.
TEST_F(GearkeeperFailedFirstLinkTest, WithoutAnyRequestTheEventsComeOnceTheServiceRuns) {
    ASSERT_TRUE(holdInstanceLock());
    environment_.connection.launchTimeout = std::chrono::seconds(2);
    keeper = Gearkeeper::create(true, "Avaya Equinox", kEveryProvider, kEveryProvider, environment_);
    EventLog log;
    auto delegate = std::make_shared<DelegateReceiver>(log);
    keeper->setDelegate(delegate);
    auto answered = std::make_shared<std::atomic<int>>(0);
    keeper->setServiceRestartHandler([answered] { ++*answered; });
    // The service could not be started: the initialize failed with it.
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(std::string("cannot reach service ") + kServiceName) != std::string::npos;
        });
    })) << "the first link did not fail";

    freeInstanceLock();
    ASSERT_TRUE(demo().start(serviceArguments())) << "the demo service never listened";
    // A try of its own links, and its answer shows that the link holds (the
    // initialize went first on it): a base plugged in from then on is told.
    ASSERT_TRUE(waitUntil([&] { return *answered >= 1; })) << "the service never answered a try of the instance";
    const auto inserted = control("insert");
    ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
    const std::string key = DeviceID::fromSerialNumber(inserted.substr(3))->key();
    const auto heard = [&] {
        const auto l = log.list();
        return std::find(l.begin(), l.end(), "delegate insert " + key) != l.end();
    };
    EXPECT_TRUE(waitUntil(heard)) << "the base plugged in after the link held was not announced";
}

// ---- firmware updates that end badly, and bases that go -------------------------------------

// Two emulated bases, the firmware engine's waits and the restart time-out short.
class GearkeeperBasesTest : public GearkeeperProcessTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "2", "--firmware-waits", "500", "--restart-timeout", "3000"};
    }

    std::string listed() {
        return ask([&](auto done) {
            keeper->devicesLite([done](auto list, auto error) {
                if (error) return done("error " + payloadText(error));
                std::vector<std::string> keys;
                for (auto& d : list) keys.push_back(d->deviceId()->key());
                std::sort(keys.begin(), keys.end());
                std::string text = "listed";
                for (auto& k : keys) text += " " + k;
                done(text);
            });
        });
    }
    bool isListed(const std::string& key) { return listed().find(key) != std::string::npos; }
    // Listed, and found by requests.
    bool isServed(const std::string& key) { return isListed(key) && isOpened(DeviceID::fromKey(key)); }
    std::string settingsOf(const std::string& key) {
        return ask([&](auto done) {
            keeper->settings(DeviceID::fromKey(key), [done](auto settings, auto error) {
                done(error ? "error " + payloadText(error) : settings ? "settings" : "none");
            });
        });
    }
    // The base firmware version the base reports, or "error ...".
    std::string baseFirmwareOf(const std::string& key) {
        return ask([&](auto done) {
            keeper->device(DeviceID::fromKey(key), [done](auto device, auto error) {
                done(error ? "error " + payloadText(error) : device ? device->firmwareVersionFP() : "none");
            });
        });
    }
    // "STATE PERCENT" of the update, or "error TYPE message".
    std::string updateState(const std::string& key) {
        return ask([&](auto done) {
            keeper->firmwareUpdateState(DeviceID::fromKey(key), [done](auto state, auto error) {
                if (error) return done("error " + payloadText(error));
                done(state && state->state()
                         ? std::to_string(static_cast<int>(*state->state())) + " " + std::to_string(state->percent())
                         : "none");
            });
        });
    }
    // The serial numbers of the plugged bases.
    std::vector<std::string> serials() {
        auto answer = control("list");
        std::vector<std::string> out;
        std::istringstream in(answer);
        std::string word;
        in >> word;
        while (in >> word) out.push_back(word);
        return out;
    }
    static std::string keyOf(const std::string& serial) { return DeviceID::fromSerialNumber(serial)->key(); }

    // A firmware file for the emulated base with its signature, verified by the service.
    std::string verifiedFirmware() {
        const auto file = folder() / "demo.fwu";
        ChildProcess::Options o;
        o.executable = KORVEL_DEMO_FIRMWARE_TOOL;
        o.arguments = {file.string()};
        ChildProcess tool(o);
        EXPECT_EQ(tool.wait(std::chrono::seconds(60)), 0);
        EXPECT_EQ(ask([&](auto done) {
                      keeper->verifyFirmwareAtURL(file.string(), file.string() + ".sig", [done](auto error) {
                          done(error ? payloadText(error) : "verified");
                      });
                  }),
                  "verified");
        return file.string();
    }
    // The update's end taken, as the page does.
    std::string completeUpdate(const std::string& key) {
        return ask([&](auto done) {
            keeper->completeFirmwareUpdate(DeviceID::fromKey(key),
                                           [done](auto error) { done(error ? payloadText(error) : "done"); });
        });
    }
    std::string startUpdate(const std::string& key, const std::string& file) {
        return ask([&](auto done) {
            keeper->startFirmwareUpdateWithURL(DeviceID::fromKey(key), file,
                                               [done](auto error) { done(error ? payloadText(error) : "started"); });
        });
    }

    std::string serviceLog() {
        std::ifstream in(folder() / "service.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

constexpr int kChecking = 2;
constexpr int kWriting = 4;
constexpr int kRestarting = 6;

struct BadEnd {
    const char* name;
    std::vector<std::string> faults;  // fault switches of the updated base, before the start
    int phase;                        // the phase it is in when it goes (or falls silent)
    bool removed;                     // removed in that phase (else it just stops answering)
    std::string failure;              // the state request's error once the update has ended ("":
                                      // it ends installed, as the service finds it)
};

class GearkeeperUpdateEndTest : public GearkeeperBasesTest, public ::testing::WithParamInterface<BadEnd> {
protected:
    // A base that is removed is held in its phase by silence: the engine's waits
    // must not end the update first.
    std::vector<std::string> serviceArguments() const override {
        auto arguments = GearkeeperBasesTest::serviceArguments();
        if (GetParam().removed) arguments[3] = "60000";
        // A base back from its restart and silent about the update is given this long
        // before the service ends the update by the firmware the base runs.
        arguments.insert(arguments.end(), {"--quiet-grace", "1000"});
        return arguments;
    }
};

// The update of one base ends badly in each phase; the other base keeps being
// served, the ended update frees the guard, and every base that comes afterwards
// (or comes back) is served and idle.
TEST_P(GearkeeperUpdateEndTest, LeavesEveryBaseUsable) {
    const auto& c = GetParam();
    ASSERT_TRUE(firstDevice());
    auto plugged = serials();
    ASSERT_EQ(plugged.size(), 2u);
    const std::string updated = plugged[0], other = plugged[1];
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)) && isServed(keyOf(other)); }));
    const auto file = verifiedFirmware();
    for (const auto& fault : c.faults) ASSERT_EQ(control("fault " + updated + " " + fault), "ok");

    ASSERT_EQ(startUpdate(keyOf(updated), file), "started");
    // In the phase; meanwhile the other base is served. (The start clears the
    // status after the engine has begun: on a slow machine the engine's checking
    // reports can come before that, and a silent base reports nothing after them.)
    ASSERT_TRUE(waitUntil([&] {
        const auto state = updateState(keyOf(updated));
        return state.rfind(std::to_string(c.phase) + " ", 0) == 0 || state.rfind("error", 0) == 0 ||
               (c.phase == kChecking && state == "none");
    })) << updateState(keyOf(updated));
    EXPECT_EQ(settingsOf(keyOf(other)), "settings");
    if (c.removed) {
        // (A silent base's update may end by its time-out any moment now.)
        EXPECT_EQ(settingsOf(keyOf(updated)), "error ERROR_DEVICE_BUSY Device is being updated, try again later.");
        ASSERT_EQ(control("remove " + updated), "ok");
    }

    // The update ends (at once for a removal, after the time-out for silence) and
    // says how.
    const std::string end = c.failure.empty() ? "7 100" : "error " + c.failure;
    ASSERT_TRUE(waitUntil([&] {
        const auto state = updateState(keyOf(updated));
        return state.rfind("error", 0) == 0 || state == "7 100";
    }));
    EXPECT_EQ(updateState(keyOf(updated)), end);
    EXPECT_EQ(settingsOf(keyOf(other)), "settings");
    if (std::string_view(c.name) == "GoneAtItsRestart") {
        // It left the bus by itself: plugged in again, without a removal first, it
        // is back and served.
        ASSERT_FALSE(isListed(keyOf(updated))) << listed();
        ASSERT_EQ(control("insert " + updated), "ok " + updated);
        ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)); })) << listed();
    }
    // Unplugged (a silent base would hold up every device scan by its reply wait).
    control("remove " + updated);
    // Every other request is served: the lists, the other base's settings, a
    // third base plugged in now.
    ASSERT_TRUE(waitUntil([&] { return !isListed(keyOf(updated)); })) << listed();
    EXPECT_EQ(listed(), "listed " + keyOf(other));
    EXPECT_EQ(settingsOf(keyOf(other)), "settings");
    const auto third = control("insert");
    ASSERT_EQ(third.rfind("ok ", 0), 0u) << third;
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(third.substr(3))); })) << listed();
    EXPECT_EQ(settingsOf(keyOf(third.substr(3))), "settings");

    // Plugged in again (a new base object, without faults), the base is idle and served.
    ASSERT_EQ(control("insert " + updated), "ok " + updated);
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)); })) << listed();
    EXPECT_EQ(settingsOf(keyOf(updated)), "settings");
    EXPECT_EQ(updateState(keyOf(updated)), end);  // until the next start
    // Updated again only when asked, and then from the start, to its end.
    ASSERT_EQ(startUpdate(keyOf(updated), file), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(keyOf(updated)) == "7 100"; }))
        << updateState(keyOf(updated)) << "\nservice log:\n"
        << serviceLog();
    EXPECT_EQ(settingsOf(keyOf(other)), "settings");
}

const std::string kRemoved = "ERROR_DEVICE_REMOVED The device was removed during its firmware update.";
const std::string kNoResponse = "ERROR_FWU_STATUS Status received from the FirmwareUpdate component is No response";
const std::string kNotBack =
    "ERROR_DEVICE_NOT_RESPONDING The device did not come back after the restart that ends its firmware update.";

INSTANTIATE_TEST_SUITE_P(
    Phases, GearkeeperUpdateEndTest,
    ::testing::Values(BadEnd{"RemovedWhileChecking", {"silent"}, kChecking, true, kRemoved},
                      BadEnd{"SilentWhileChecking", {"silent"}, kChecking, false, kNoResponse},
                      BadEnd{"RemovedWhileWriting", {"firmware-silent-from 4960"}, kWriting, true, kRemoved},
                      BadEnd{"SilentWhileWriting", {"firmware-silent-from 4960"}, kWriting, false, kNoResponse},
                      BadEnd{"GoneAtItsRestart", {"stay-away-after-restart"}, kRestarting, false, kNotBack},
                      // Back with its new firmware but silent about the update: the
                      // service compares the firmware it runs with the one before.
                      BadEnd{"SilentAfterItsRestart", {"quiet-after-restart"}, kRestarting, false, ""}),
    [](const ::testing::TestParamInfo<BadEnd>& info) { return std::string(info.param.name); });

// ---- the end of an update belongs to the service ----------------------------------------------

struct ClientEnd {
    const char* name;
    bool disconnects;        // the client goes right after the start (else it stays and never ends it)
    std::string closedLine;  // the service's line when it closes the update
};

class GearkeeperClientEndTest : public GearkeeperBasesTest, public ::testing::WithParamInterface<ClientEnd> {};

// A client starts an update and goes away (or stays and never ends the update):
// nobody completes it. The update runs to its end, and then the service closes it
// by itself: every device request is served again, no update is said to run, and
// the base's last state stays readable; a complete that comes late is harmless.
TEST_P(GearkeeperClientEndTest, TheServiceEndsTheUpdateItself) {
    const auto& c = GetParam();
    ASSERT_TRUE(firstDevice());
    const std::string updated = serials().at(0);
    const auto key = keyOf(updated);
    ASSERT_TRUE(waitUntil([&] { return isServed(key); }));
    const auto before = baseFirmwareOf(key);
    const auto file = verifiedFirmware();

    auto client = Gearkeeper::create(true, "Updater", kEveryProvider, kEveryProvider, environment_);
    ASSERT_TRUE(client->connection());
    const auto started = ask([&](auto done) {
        client->startFirmwareUpdateWithURL(DeviceID::fromKey(key), file,
                                           [done](auto error) { done(error ? payloadText(error) : "started"); });
    });
    ASSERT_EQ(started, "started");
    if (c.disconnects) {
        client->closeServiceConnection();
        client.reset();
    }

    // Nobody completes the update: the lists are answered again once the service
    // has closed it.
    ASSERT_TRUE(waitUntil([&] { return listed().rfind("listed ", 0) == 0; })) << listed();
    EXPECT_EQ(control("updating"), "ok");
    EXPECT_EQ(updateState(key), "7 100");
    EXPECT_EQ(settingsOf(key), "settings");
    const auto after = baseFirmwareOf(key);
    EXPECT_EQ(after.rfind("error", 0), std::string::npos) << after;
    EXPECT_NE(after, before);  // installed, though its client went
    // (The service's log thread writes its lines a moment after they were logged.)
    const std::string closed = "Firmware update of device " + updated + " " + c.closedLine;
    EXPECT_TRUE(waitUntil([&] { return serviceLog().find(closed) != std::string::npos; }));
    // The page's complete, late: nothing changes.
    EXPECT_EQ(completeUpdate(key), "done");
    EXPECT_EQ(updateState(key), "7 100");
    EXPECT_EQ(listed().rfind("listed ", 0), 0u);
    if (client) client->closeServiceConnection();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, GearkeeperClientEndTest,
    ::testing::Values(ClientEnd{"GoneAfterTheStart", true, "installed: the base reported it installed"},
                      ClientEnd{"StaysAndNeverEndsIt", false, "installed: the base reported it installed"}),
    [](const ::testing::TestParamInfo<ClientEnd>& info) { return std::string(info.param.name); });

// Two bases; the first stays away after the restart that ends its update. While it
// is awaited no other update starts, and each base's state is its own: the first
// ends as failed when it has not come back in time, the second is then updated to
// its end, and neither takes the other's outcome.
TEST_F(GearkeeperBasesTest, ABaseThatStaysAwayEndsFailedAndHoldsBackTheNextUpdateUntilThen) {
    ASSERT_TRUE(firstDevice());
    auto plugged = serials();
    ASSERT_EQ(plugged.size(), 2u);
    const auto away = keyOf(plugged[0]), other = keyOf(plugged[1]);
    ASSERT_TRUE(waitUntil([&] { return isServed(away) && isServed(other); }));
    const auto file = verifiedFirmware();
    ASSERT_EQ(control("fault " + plugged[0] + " stay-away-after-restart"), "ok");

    ASSERT_EQ(startUpdate(away, file), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(away) == std::to_string(kRestarting) + " 98"; }))
        << updateState(away);
    EXPECT_EQ(startUpdate(other, file), "ERROR_DEVICE_BUSY Device is being updated, try again later.");
    EXPECT_EQ(updateState(other), "none");
    EXPECT_EQ(updateState(away), std::to_string(kRestarting) + " 98");

    // The restart time-out ends the first as failed; then the second can start.
    ASSERT_TRUE(waitUntil([&] { return updateState(away).rfind("error", 0) == 0; })) << updateState(away);
    EXPECT_EQ(updateState(away), "error " + kNotBack);
    ASSERT_EQ(startUpdate(other, file), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(other) == "7 100"; })) << updateState(other);
    EXPECT_EQ(updateState(away), "error " + kNotBack);
    ASSERT_EQ(completeUpdate(other), "done");
    EXPECT_EQ(settingsOf(other), "settings");
    EXPECT_EQ(updateState(other), "7 100");
}

// One base paced as a real full-speed one: it takes an output report per millisecond.
class GearkeeperPacedBaseTest : public GearkeeperBasesTest {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "1", "--report-interval", "1000"}; }
};

// At a real base's pace the state follows the write step by step, not only at its
// end, and the update runs to its end.
TEST_F(GearkeeperPacedBaseTest, TheWritingPercentageMovesDuringTheWrite) {
    ASSERT_TRUE(firstDevice());
    const auto key = keyOf(serials().at(0));
    ASSERT_TRUE(waitUntil([&] { return isServed(key); }));
    ASSERT_EQ(startUpdate(key, verifiedFirmware()), "started");
    std::set<int> writing;
    std::string state;
    ASSERT_TRUE(waitUntil([&] {
        state = updateState(key);
        if (state.rfind(std::to_string(kWriting) + " ", 0) == 0) writing.insert(std::stoi(state.substr(2)));
        return state == "7 100" || state.rfind("error", 0) == 0;
    })) << state;
    EXPECT_EQ(state, "7 100");
    const auto between = std::count_if(writing.begin(), writing.end(), [](int p) { return p > 26 && p < 75; });
    EXPECT_GE(between, 3) << ::testing::PrintToString(writing);
    EXPECT_EQ(completeUpdate(key), "done");
}

// ---- an update ended before its end, by its client or another --------------------------------

struct EarlyEnd {
    const char* name;
    bool byOtherClient;  // the other client ends it (else the client that started it)
    bool complete;       // complete (else stop)
    bool namesNoBase;    // with an empty DeviceID (else the base's)
};

// One base held in its write (it answers no firmware data from some byte on, and
// the engine's waits outlast the test), and two clients.
class GearkeeperEarlyEndTest : public GearkeeperBasesTest, public ::testing::WithParamInterface<EarlyEnd> {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "1", "--firmware-waits", "600000", "--restart-timeout", "3000"};
    }
    // "STATE PERCENT" of the update as `client` reads it, with " error TYPE message"
    // when the reply carries an error too.
    std::string stateWithError(Gearkeeper& client, const std::string& key) {
        return ask([&](auto done) {
            client.firmwareUpdateState(DeviceID::fromKey(key), [done](auto state, auto error) {
                std::string text = state && state->state() ? std::to_string(static_cast<int>(*state->state())) + " " +
                                                                 std::to_string(state->percent())
                                                           : "none";
                if (error) text += " error " + payloadText(error);
                done(text);
            });
        });
    }
};

// An update stopped or completed before its end, by its client or by another, in
// its write: the base keeps its firmware, every request is served again, and the
// state says, to both clients, that it was stopped, with the phase it had reached.
TEST_P(GearkeeperEarlyEndTest, ReadsAsStoppedNeverAsRunning) {
    const auto& c = GetParam();
    ASSERT_TRUE(firstDevice());
    const std::string serial = serials().at(0);
    const auto key = keyOf(serial);
    ASSERT_TRUE(waitUntil([&] { return isServed(key); }));
    const auto before = baseFirmwareOf(key);
    const auto file = verifiedFirmware();
    ASSERT_EQ(control("fault " + serial + " firmware-silent-from 4960"), "ok");
    auto other = Gearkeeper::create(true, "Other", kEveryProvider, kEveryProvider, environment_);
    ASSERT_TRUE(other->connection());

    ASSERT_EQ(startUpdate(key, file), "started");
    std::string writing;
    ASSERT_TRUE(waitUntil([&] {
        writing = stateWithError(*keeper, key);
        return writing.rfind(std::to_string(kWriting) + " ", 0) == 0;
    })) << writing;
    ASSERT_EQ(writing.find("error"), std::string::npos) << writing;

    Gearkeeper& ender = c.byOtherClient ? *other : *keeper;
    const auto id = c.namesNoBase ? DeviceID::empty() : DeviceID::fromKey(key);
    const auto ended = ask([&](auto done) {
        auto reply = [done](auto error) { done(error ? payloadText(error) : "done"); };
        if (c.complete) ender.completeFirmwareUpdate(id, reply);
        else ender.stopFirmwareUpdate(id, reply);
    });
    EXPECT_EQ(ended, "done");
    if (c.byOtherClient && c.complete) {
        // A complete of a client that did not start the update leaves it running;
        // its own client then stops it.
        const auto running = stateWithError(*keeper, key);
        EXPECT_EQ(running.rfind(std::to_string(kWriting) + " ", 0), 0u) << running;
        EXPECT_EQ(running.find("error"), std::string::npos) << running;
        EXPECT_EQ(control("updating"), "ok " + serial);
        EXPECT_EQ(ask([&](auto done) {
                      keeper->stopFirmwareUpdate(DeviceID::fromKey(key),
                                                 [done](auto error) { done(error ? payloadText(error) : "done"); });
                  }),
                  "done");
    }

    // Stopped, with the phase it had reached; the same to either client, and to a
    // request that names no base.
    const std::string stopped =
        " error ERROR_FWU_STOP The firmware update was stopped before it ended; the base keeps its firmware.";
    const auto state = stateWithError(*keeper, key);
    ASSERT_EQ(state.rfind(std::to_string(kWriting) + " ", 0), 0u) << state;
    const int percent = std::stoi(state.substr(2));
    EXPECT_GE(percent, 26);
    EXPECT_LE(percent, 75);
    const auto afterPercent = state.find(' ', 2);
    ASSERT_NE(afterPercent, std::string::npos) << "no error beside the phase: " << state;
    EXPECT_EQ(state.substr(afterPercent), stopped) << state;
    EXPECT_EQ(stateWithError(*other, key), state);
    EXPECT_EQ(ask([&](auto done) {
                  other->firmwareUpdateState(
                      DeviceID::empty(), [done](auto, auto error) { done(error ? payloadText(error) : "no error"); });
              }),
              stopped.substr(7));
    // Every request is served; nothing runs; the base kept its firmware.
    EXPECT_EQ(listed(), "listed " + key);
    EXPECT_EQ(control("updating"), "ok");
    EXPECT_EQ(settingsOf(key), "settings");
    EXPECT_EQ(baseFirmwareOf(key), before);
    // And it stays so: no later report of the engine takes it back to running.
    EXPECT_EQ(stateWithError(*keeper, key), state);
    other->closeServiceConnection();
}

INSTANTIATE_TEST_SUITE_P(Ways, GearkeeperEarlyEndTest,
                         ::testing::Values(EarlyEnd{"OtherClientStopsWithTheBasesId", true, false, false},
                                           EarlyEnd{"OtherClientCompletesWithTheBasesId", true, true, false},
                                           EarlyEnd{"OtherClientCompletesWithAnEmptyId", true, true, true},
                                           EarlyEnd{"ItsOwnClientStops", false, false, false}),
                         [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

// A request that waits for a base's answer ends when the base goes, with the
// device-not-found error, and the request of another client queued behind it is
// served; the removal sends the base nothing, and a base plugged in right after
// is announced.
TEST_F(GearkeeperBasesTest, ARequestWaitingOnARemovedBaseEndsAtOnceAndTheQueueMovesOn) {
    ASSERT_TRUE(firstDevice());
    auto plugged = serials();
    ASSERT_EQ(plugged.size(), 2u);
    const std::string gone = plugged[0], other = plugged[1];
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(gone)) && isServed(keyOf(other)); }));
    auto second = Gearkeeper::create(true, "Other", kEveryProvider, kEveryProvider, environment_);
    ASSERT_TRUE(second->connection());

    EventLog log;
    auto controller = std::make_shared<ControllerReceiver>(log);
    keeper->setControllerDelegate(controller);
    ASSERT_EQ(control("fault " + gone + " silent"), "ok");
    auto waiting = std::make_shared<std::optional<std::string>>();
    auto behind = std::make_shared<std::optional<std::string>>();
    onMain([&] {
        keeper->settings(DeviceID::fromKey(keyOf(gone)),
                         [waiting](auto, auto error) { *waiting = error ? payloadText(error) : "settings"; });
    });
    // The service serves one request at a time: the other client's waits behind.
    ASSERT_TRUE(waitUntil([&] { return serviceLog().find("`settings` begin") != std::string::npos; }));
    onMain([&] {
        second->device(DeviceID::fromKey(keyOf(other)), [behind](auto device, auto error) {
            *behind = error ? payloadText(error) : device ? device->deviceId()->key() : "none";
        });
    });
    ASSERT_EQ(control("remove " + gone), "ok");
    const auto fresh = control("insert");
    ASSERT_EQ(fresh.rfind("ok ", 0), 0u) << fresh;

    ASSERT_TRUE(waitOnMain([&] { return waiting->has_value() && behind->has_value(); }));
    EXPECT_EQ(waiting->value().rfind("ERROR_DEVICE_NOT_FOUND", 0), 0u) << waiting->value();
    EXPECT_EQ(behind->value(), keyOf(other));
    // Removal and plug-in reach the client, in that order.
    const auto freshKey = keyOf(fresh.substr(3));
    ASSERT_TRUE(waitUntil([&] {
        auto l = log.list();
        return std::find(l.begin(), l.end(), "controller insert " + freshKey) != l.end();
    }));
    auto l = log.list();
    const auto removedAt = std::find(l.begin(), l.end(), "controller remove " + keyOf(gone));
    ASSERT_NE(removedAt, l.end());
    EXPECT_LT(removedAt - l.begin(), std::find(l.begin(), l.end(), "controller insert " + freshKey) - l.begin());
    // Nothing was written to the base once it had gone, nor tried again.
    // The service's log thread writes its lines a moment after they were logged.
    const std::string removedLine = "HID device removed: serial = " + gone;
    ASSERT_TRUE(waitUntil([&] { return serviceLog().find(removedLine) != std::string::npos; }));
    const auto text = serviceLog();
    const auto removal = text.find(removedLine);
    const auto after = text.substr(removal);
    EXPECT_EQ(after.find("IOHIDDeviceSetReport() failed"), std::string::npos) << after;
    EXPECT_EQ(after.find("not sent to device"), std::string::npos) << after;
    second->closeServiceConnection();
}

// A base pulled and plugged in again on the demo service is the same base: it keeps
// the firmware it was updated to.
TEST_F(GearkeeperBasesTest, ABasePluggedInAgainKeepsTheFirmwareItWasUpdatedTo) {
    ASSERT_TRUE(firstDevice());
    const std::string updated = serials().at(0);
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)); }));
    const auto before = baseFirmwareOf(keyOf(updated));
    ASSERT_EQ(startUpdate(keyOf(updated), verifiedFirmware()), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(keyOf(updated)) == "7 100"; })) << updateState(keyOf(updated));
    // The update's end taken, as the page does, frees the base.
    ASSERT_EQ(completeUpdate(keyOf(updated)), "done");
    const auto after = baseFirmwareOf(keyOf(updated));
    ASSERT_EQ(after.rfind("error", 0), std::string::npos) << after;
    ASSERT_NE(after, before);

    ASSERT_EQ(control("remove " + updated), "ok");
    ASSERT_TRUE(waitUntil([&] { return !isListed(keyOf(updated)); })) << listed();
    ASSERT_EQ(control("insert " + updated), "ok " + updated);
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)); })) << listed();
    EXPECT_EQ(baseFirmwareOf(keyOf(updated)), after);
    // A base never pulled before comes as it was made.
    const auto fresh = control("insert");
    ASSERT_EQ(fresh.rfind("ok ", 0), 0u) << fresh;
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(fresh.substr(3))); })) << listed();
    EXPECT_EQ(baseFirmwareOf(keyOf(fresh.substr(3))), before);
}

// A device service that ends during an update (killed while a state request is
// on its way): the request fails with the interruption, and the service started
// again serves every request, with no update running, until one is started anew.
TEST_F(GearkeeperBasesTest, AServiceRestartDuringAnUpdateEndsIt) {
    ASSERT_TRUE(firstDevice());
    auto plugged = serials();
    ASSERT_EQ(plugged.size(), 2u);
    const std::string updated = plugged[0];
    ASSERT_TRUE(waitUntil([&] { return isServed(keyOf(updated)); }));
    const auto file = verifiedFirmware();
    ASSERT_EQ(control("fault " + updated + " firmware-silent-from 4960"), "ok");
    ASSERT_EQ(startUpdate(keyOf(updated), file), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(keyOf(updated)).rfind(std::to_string(kWriting) + " ", 0) == 0; }))
        << updateState(keyOf(updated));

    // A stopped service reads nothing: the poll is surely on its way when it ends.
    const auto firstPid = service().pid();
    ASSERT_TRUE(platform::testsupport::stopProcess(firstPid));
    auto poll = std::make_shared<std::optional<std::string>>();
    onMain([&] {
        keeper->firmwareUpdateState(DeviceID::fromKey(keyOf(updated)), [poll](auto, auto error) {
            *poll = error && platform::archive::errorIs(*error, xpc::ConnectionError::interrupted)
                        ? "interrupted"
                        : "other: " + (error ? error->description() : std::string("no error"));
        });
    });
    fs::remove(controlPath());
    ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
    ASSERT_TRUE(waitOnMain([&] { return poll->has_value(); }));
    EXPECT_EQ(poll->value(), "interrupted");

    // Started again by the next message, on bases of its own.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(controlPath()); })) << "the service was not started again";
    ASSERT_TRUE(waitUntil([&] {
        auto peer = keeper->connection()->peerCredentials();
        return peer && peer->pid != firstPid;
    }));
    auto again = firstDevice();
    ASSERT_TRUE(again);
    EXPECT_EQ(listed(), "listed " + again->key());
    EXPECT_EQ(settingsOf(again->key()), "settings");
    EXPECT_EQ(updateState(again->key()), "none");
    ASSERT_EQ(startUpdate(again->key(), verifiedFirmware()), "started");
    ASSERT_TRUE(waitUntil([&] { return updateState(again->key()) == "7 100"; })) << updateState(again->key());
}

}  // namespace
}  // namespace gearkeepertest
