// The service object in this process, behind the in-process IPC double: peers
// that are not the helper agent are refused before anything changes; an event
// before any softphone object exists gets the service's own error; the
// automatic-termination hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "testing/Dialbridge/DialbridgeTestSupport.h"
#include "Korvel_Dialbridge_Service/AvayaConnectionServiceDelegate.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/ProcessInfo/ProcessInfo.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/DialbridgeXpc.h"

namespace dialbridge {
namespace {

using namespace std::chrono_literals;
using dialbridgetest::waitUntil;
using platform::archive::ErrorObject;

// Puts one service object at a time under test, with a thread of its own running the main queue, a
// memory store for its settings and a factory that counts the softphone objects made. A test that
// needs a client creates the service, makes it the delegate of a loopback listener and calls
// `sendThroughConnection`, whose variant tells a reply from a failed connection. The others call
// the object directly. The main queue has to be running before a connection arrives, because
// accepting one waits for work done there.
class ServiceObjectTest : public ::testing::Test {
protected:
    std::thread mainThread{[] { platform::dispatch::runMain(); }};
    std::shared_ptr<platform::defaults::MemoryStore> store = std::make_shared<platform::defaults::MemoryStore>();
    sharedmodel::GroupDefaults defaults{store};
    // Atomic because the factory can raise it on the main-queue thread while the test body reads
    // it.
    std::atomic<int> softphonesMade{0};

    ~ServiceObjectTest() override {
        // `join` returns only after `runMain` has, so the stop comes first; destroying a thread
        // that is still joinable would end the whole test process.
        platform::dispatch::stopMain();
        mainThread.join();
    }

    AvayaConnectionServiceDelegate::Options options(std::vector<std::filesystem::path> peers) {
        AvayaConnectionServiceDelegate::Options o;
        o.defaults = &defaults;
        o.allowedPeers = std::move(peers);
        // Captures the fixture, and `o.defaults` points into it too, so a service made from these
        // options must not outlive the test.
        o.makeConnection = [this](bool enabled) {
            ++softphonesMade;
            return std::make_unique<platform::softphone::NullSoftphoneConnection>(enabled);
        };
        return o;
    }

    // Sends one event through a client connection to the loopback service; the
    // reply, or the connection's error.
    std::variant<std::optional<ErrorObject>, ErrorObject> sendThroughConnection(const std::string& name) {
        auto connection = platform::xpc::Connection::toService(name);
        connection->setRemoteObjectInterface(sharedmodel::dialbridgeServiceInterface());
        connection->resume();
        // A bare `ErrorObject` means that the connection failed; the optional alternative means
        // that a reply came, and it is empty when the event succeeded.
        std::promise<std::variant<std::optional<ErrorObject>, ErrorObject>> done;
        auto proxy = sharedmodel::dialbridgeServiceProxy(
            connection->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) { done.set_value(e); }));
        proxy->sendEvent(4, "c", [&](std::optional<ErrorObject> e) { done.set_value(std::move(e)); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        auto result = future.get();
        // The result has been taken by now, so closing the connection cannot become the outcome
        // that is returned.
        connection->invalidate();
        return result;
    }
};

TEST_F(ServiceObjectTest, APeerThatIsNotTheHelperAgentIsRefusedAndChangesNothing) {
    defaults.setIsAvayaEquinoxEnabled(true);
    // Taken after the switch is written, so the comparison starts from a store with content and
    // would also show a lost key.
    auto dictionaryBefore = store->dictionary();
    platform::xpc::LoopbackService loopback("DialbridgeRefusing");
    auto service = AvayaConnectionServiceDelegate::create(options({"/nonexistent/Korvel_Pelmora_Helper"}));
    loopback.listener().setDelegate(service);

    auto result = sendThroughConnection("DialbridgeRefusing");
    ASSERT_TRUE(std::holds_alternative<ErrorObject>(result));
    EXPECT_TRUE(platform::archive::errorIs(std::get<ErrorObject>(result), platform::xpc::ConnectionError::invalidated));
    EXPECT_EQ(softphonesMade.load(), 0);
    EXPECT_EQ(store->dictionary(), dictionaryBefore);
}

TEST_F(ServiceObjectTest, TheHelperAgentIsAdmittedAndGetsTheSoftphonesAnswer) {
    defaults.setIsAvayaEquinoxConnected(true);  // stale from an earlier run
    platform::xpc::LoopbackService loopback("DialbridgeAdmitting");
    auto self = platform::processinfo::ownExecutable();
    ASSERT_TRUE(self);
    // The loopback client lives in this process, so the service sees this executable as its peer.
    auto service = AvayaConnectionServiceDelegate::create(options({*self}));
    loopback.listener().setDelegate(service);

    auto result = sendThroughConnection("DialbridgeAdmitting");
    ASSERT_TRUE(std::holds_alternative<std::optional<ErrorObject>>(result));
    // A reply that carries an error, not a connection failure: the null softphone's own answer
    // comes back through the service.
    EXPECT_EQ(std::get<std::optional<ErrorObject>>(result),
              platform::archive::toErrorObject(platform::softphone::SoftphoneError::notConnected));
    EXPECT_EQ(softphonesMade.load(), 1);
    EXPECT_FALSE(defaults.isAvayaEquinoxConnected());  // copied from the new softphone object
}

TEST_F(ServiceObjectTest, AnEventBeforeAnySoftphoneObjectGetsTheServicesError) {
    // With no listener there is no accepted client, and so no softphone object when the event
    // arrives.
    auto service = AvayaConnectionServiceDelegate::create(options({}));
    std::promise<std::optional<ErrorObject>> done;
    service->sendEvent(12, "", [&](std::optional<ErrorObject> e) { done.set_value(std::move(e)); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Korvel_Dialbridge_Service.AvayaConnectionServiceDelegate.ServiceError");
    EXPECT_EQ(error->code, 0);
    EXPECT_TRUE(error->userInfo.empty());
}

TEST_F(ServiceObjectTest, HoldsOffAutomaticTerminationWhileItLives) {
    // The count belongs to the process, so the test compares with its starting value instead of
    // zero.
    int before = platform::processinfo::automaticTerminationHolds();
    {
        auto service = AvayaConnectionServiceDelegate::create(options({}));
        EXPECT_EQ(platform::processinfo::automaticTerminationHolds(), before + 1);
        // 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(service->processInfoUUID().size(), 36u);
        EXPECT_NE(service->processInfoUUID(), makeUUIDString());
    }
    EXPECT_EQ(platform::processinfo::automaticTerminationHolds(), before);
}

}  // namespace
}  // namespace dialbridge
