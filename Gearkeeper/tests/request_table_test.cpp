// A request is one row of a request table plus its handler. A test-only table
// (SampleRequests.def), expanded the way Gearbase/GearbaseRequests.def is, gives
// an interface, a proxy and a dispatcher, and its rows are served end to end:
// proxy -> connection -> dispatcher -> handler -> reply. The `Gearbase` rows go
// the same way from `GearbaseRemote` through `gearbaseRequests()` to a recording
// data source.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "Gearbase/RequestMacros.h"
#include "Gearkeeper/GearbaseRemote.h"
#include "Platform/Xpc/Loopback.h"
#include "SharedModel/GearbaseInterface.h"
#include "SharedModel/RequestTable.h"
#include "support/Fixture.h"
#include "support/RecordingGearbase.h"

namespace gearkeepertest {
namespace {

namespace xpc = platform::xpc;
namespace requests = sharedmodel::requests;
using gearbase::DeviceID;
using gearbase::OptionalError;
using platform::archive::ErrorObject;
using namespace gearbase::requestflags;

// ---- the test-only table, expanded as the Gearbase one is ------------------------

class Sample {
public:
    using DeviceIDPtr = std::shared_ptr<DeviceID>;
    using LabelsCompletion =
        std::function<void(std::optional<std::vector<std::string>>, std::shared_ptr<DeviceID>, OptionalError)>;
    virtual ~Sample() = default;
#define KORVEL_SAMPLE_REQUEST(method, selector, label, parameters, flags) \
    virtual void method(KORVEL_REQUEST_TYPES parameters) = 0;
#include "SampleRequests.def"
#undef KORVEL_SAMPLE_REQUEST
};

// The static is built once, on the first call, and lives until the program ends. Serving keeps
// only a reference to its table, so it relies on that lifetime. Each line of the .def file becomes
// one row, and SampleRemote expands the same lines, which keeps both sides on the same selectors.
const requests::RequestTable<Sample>& sampleRequests() {
    static const requests::RequestTable<Sample> table("Sample", {
#define KORVEL_SAMPLE_REQUEST(method, selector, label, parameters, flags) \
    requests::row<&Sample::method>(selector, label, flags),
#include "SampleRequests.def"
#undef KORVEL_SAMPLE_REQUEST
                                                                });
    return table;
}

class SampleRemote final : public Sample {
public:
    explicit SampleRemote(std::shared_ptr<xpc::RemoteProxy> proxy) : proxy_(std::move(proxy)) {}
#define KORVEL_SAMPLE_REQUEST(method, selector, label, parameters, flags)                                   \
    void method(KORVEL_REQUEST_PARAMETERS parameters) override {                                            \
        requests::Request<&Sample::method>::invoke(*proxy_, selector, KORVEL_REQUEST_ARGUMENTS parameters); \
    }
#include "SampleRequests.def"
#undef KORVEL_SAMPLE_REQUEST

private:
    // Each generated method sends through this proxy; holding it shared keeps it alive for as long
    // as the remote is.
    std::shared_ptr<xpc::RemoteProxy> proxy_;
};

// The handlers: the one hand-written part of a new request.
class SampleHandler final : public Sample {
public:
    void labels(DeviceIDPtr deviceId, std::int64_t count, std::string prefix, LabelsCompletion completion) override {
        // A negative count is the failure case: no list, no device and SampleDomain 7, so a test
        // can ask for an error by sending -1.
        if (count < 0) return completion(std::nullopt, nullptr, ErrorObject("SampleDomain", 7));
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
        completion(std::move(out), std::move(deviceId), std::nullopt);
    }
    // There is no completion to call, so the stored text is the only sign that the request
    // arrived. The lock is needed because a request may be served on another thread than the one
    // calling noted().
    void note(std::string text) override {
        std::lock_guard lock(mutex);
        notes.push_back(std::move(text));
    }
    // Returns a copy made under the lock, so the caller can compare it while further notes come
    // in.
    std::vector<std::string> noted() {
        std::lock_guard lock(mutex);
        return notes;
    }

private:
    std::mutex mutex;
    std::vector<std::string> notes;
};

// ---- serving a table over a connection --------------------------------------------

// Serves every request of `table` on `target`, as the agent's relay does.
template <class I>
class Serving final : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    // The table is kept by reference and must outlive this object; the target is shared.
    Serving(const requests::RequestTable<I>& table, std::shared_ptr<I> target)
        : table_(table), target_(std::move(target)) {}

    // The interface and exported object are set before resume(), because messages can be delivered
    // from then on and need both in place.
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(table_.interface());
        // This shared_ptr points at the ExportedObject base but shares ownership with self_, so
        // the connection keeps the whole Serving alive. self_ must therefore be set before the
        // first connection arrives; otherwise the pointer would own nothing.
        connection->setExportedObject(std::shared_ptr<xpc::ExportedObject>(self_.lock(), this));
        {
            // The inner block releases the mutex before resume(), so no request is served while it
            // is held. The list keeps accepted connections alive after this call returns.
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        connection->resume();  // kept first: whatever it sends, the test finds it
        return true;
    }
    // Hands the request to the table, which finds the row by selector, calls the handler on the
    // target and passes the outcome to the callback. A request the table doesn't serve fails the
    // running test and names its selector.
    void invoke(xpc::Invocation invocation) override {
        // The callback captures its own copy of the reply, because a handler may complete after
        // invoke() has returned and the invocation is gone.
        auto reply = invocation.reply;
        const bool served = table_.dispatch(*target_, invocation.selector, invocation.arguments,
                                            [reply](xpc::Values results, OptionalError error) {
                                                // Results and error travel back as one list of
                                                // values, so a handler's error is an ordinary reply
                                                // and not a connection failure.
                                                reply(requests::replyValues(std::move(results), error));
                                            });
        EXPECT_TRUE(served) << invocation.selector;
    }

    // Weak, because a shared pointer to itself would keep the object alive forever. The creator
    // sets it, since it can't be filled before make_shared has returned.
    std::weak_ptr<Serving> self_;

private:
    const requests::RequestTable<I>& table_;
    std::shared_ptr<I> target_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;
};

// The process id keeps test processes running at the same time apart, and the counter keeps
// services within one process apart: in process 4711, base "x" gives "x.4711.0", then "x.4711.1".
std::string uniqueServiceName(const char* base) {
    static std::atomic<int> next{0};
    return std::string(base) + "." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

// A loopback service serving `table` on `target`, and a client proxy of it.
template <class I>
struct Served {
    // Members are initialised in declaration order, so the name exists before the service that is
    // built from it. The service side is set up first and the client connection after it, so a
    // delegate is ready when the listener starts.
    Served(const requests::RequestTable<I>& table, std::shared_ptr<I> target)
        : name(uniqueServiceName("request.table.test")),
          service(name),
          serving(std::make_shared<Serving<I>>(table, std::move(target))) {
        // Must come before any connection is accepted, because accepting one locks self_.
        serving->self_ = serving;
        // The handler captures this, so a Served has to stay at the address where it was built.
        service.setStartHandler([this](xpc::Listener& l) { l.setDelegate(serving); });
        connection = xpc::Connection::toService(name);
        connection->setRemoteObjectInterface(table.interface());
        connection->setInvalidationHandler([] {});
        connection->setInterruptionHandler([] {});
        connection->resume();
        // Counts only errors reported by the proxy itself. Errors that a handler returns reach the
        // completion instead, so a test can provoke one and still expect zero failures here.
        proxy = connection->remoteObjectProxyWithErrorHandler([this](const ErrorObject&) { ++failures; });
    }
    // Runs before any member is destroyed, so the error handler, which captures this, still finds
    // the failure counter while the connection is shut down.
    ~Served() { connection->invalidate(); }

    std::string name;
    xpc::LoopbackService service;
    std::shared_ptr<Serving<I>> serving;
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;
    // Atomic because the error handler may run on another thread than the test reading it.
    std::atomic<int> failures{0};
};

// A value set once from another thread, then read.
template <class T>
struct Answered {
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
    // Returns a copy, empty until set() has run; tests dereference it only after wait() has
    // succeeded.
    std::optional<T> get() {
        std::lock_guard lock(mutex);
        return value;
    }
    // Polls until a value is there and returns what waitUntil reports, so a missing answer ends in
    // a failed assertion and not in reading an empty value.
    bool wait() {
        return waitUntil([&] { return get().has_value(); });
    }
    std::mutex mutex;
    // With T as OptionalError there are two layers: the outer one says that an answer came, the
    // inner one whether it carried an error.
    std::optional<T> value;
};

// ---- the test-only rows ------------------------------------------------------------

TEST(RequestTable, ATestOnlyRowHasItsMethodMadeFromTheParameterTypes) {
    const auto& table = sampleRequests();
    // The lookups below depend on the table's contents, so a wrong row count ends the test here.
    ASSERT_EQ(table.rows().size(), 2u);
    const auto* labels = table.interface()->find("labelsFor:count:prefix:completion:");
    ASSERT_NE(labels, nullptr);
    ASSERT_TRUE(labels->hasReply);
    std::vector<xpc::Kind> arguments, reply;
    for (const auto& slot : labels->arguments) arguments.push_back(slot.kind);
    for (const auto& slot : labels->reply) reply.push_back(slot.kind);
    // The completion isn't an argument: its own parameters make up the reply slots. The device
    // pointer becomes an object, and the count and prefix keep their own kinds.
    EXPECT_EQ(arguments, (std::vector<xpc::Kind>{xpc::Kind::object, xpc::Kind::int64, xpc::Kind::string}));
    // The optional list of strings maps to strings, the device pointer to an object and the
    // trailing OptionalError to an object as well.
    EXPECT_EQ(reply, (std::vector<xpc::Kind>{xpc::Kind::strings, xpc::Kind::object, xpc::Kind::object}));
    const auto* note = table.interface()->find("note:");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->hasReply);
    EXPECT_EQ(table.find("note:")->label, "note");
    EXPECT_TRUE(table.find("note:")->has(startsInline));
    // An unknown selector gives a null pointer, not an error.
    EXPECT_EQ(table.find("nothing:"), nullptr);
}

TEST(RequestTable, ATestOnlyRowIsServedEndToEnd) {
    // The test keeps its own pointer to the handler so it can read the notes directly, past the
    // connection.
    auto handler = std::make_shared<SampleHandler>();
    Served<Sample> served(sampleRequests(), handler);
    SampleRemote remote(served.proxy);

    using Reply = std::tuple<std::optional<std::vector<std::string>>, std::shared_ptr<DeviceID>, OptionalError>;
    Answered<Reply> answer;
    remote.labels(DeviceID::fromSerialNumber("AB12345678"), 3, "line ",
                  [&](auto names, auto deviceId, OptionalError error) {
                      answer.set({names, deviceId, error});
                  });
    ASSERT_TRUE(answer.wait());
    auto [names, deviceId, error] = *answer.get();
    EXPECT_EQ(names, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    ASSERT_TRUE(deviceId);
    EXPECT_EQ(deviceId->key(), "AB12345678");
    EXPECT_FALSE(error);

    // A failure comes back with no results and the handler's error.
    Answered<Reply> failed;
    // The count of -1 takes the handler's failure branch, and the null device id shows that an
    // absent object can be sent as an argument.
    remote.labels(nullptr, -1, "", [&](auto names, auto deviceId, OptionalError error) {
        failed.set({names, deviceId, error});
    });
    ASSERT_TRUE(failed.wait());
    EXPECT_FALSE(std::get<0>(*failed.get()));
    EXPECT_FALSE(std::get<1>(*failed.get()));
    ASSERT_TRUE(std::get<2>(*failed.get()));
    EXPECT_EQ(std::get<2>(*failed.get())->domain, "SampleDomain");
    EXPECT_EQ(std::get<2>(*failed.get())->code, 7);

    // The one-way row reaches its handler and answers nothing.
    remote.note("kept");
    // A one-way request gives no answer to wait for, so the test polls the handler until the note
    // shows up.
    ASSERT_TRUE(waitUntil([&] { return handler->noted() == std::vector<std::string>{"kept"}; }));
    EXPECT_EQ(served.failures.load(), 0);
}

// ---- the Gearbase rows -------------------------------------------------------------

class GearbaseRowsTest : public ::testing::Test {
protected:
    // The order of these three matters: served_ is built from source_, and remote_ takes the proxy
    // that served_ creates.
    std::shared_ptr<RecordingGearbase> source_ = std::make_shared<RecordingGearbase>();
    Served<gearbase::Gearbase> served_{sharedmodel::gearbaseRequests(), source_};
    gearkeeper::GearbaseRemote remote_{served_.proxy};
};

TEST_F(GearbaseRowsTest, EveryRowIsAMethodOfTheInterfaceWithItsSelector) {
    const auto& rows = sharedmodel::gearbaseRequests().rows();
    // The first two wire names have no row, so row 0 is compared with name 2, row 1 with name 3
    // and so on; the rows must keep the order of the names.
    ASSERT_EQ(rows.size(), gearbase::kGearbaseWireNames.size() - 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].selector, gearbase::kGearbaseWireNames[i + 2]);
        EXPECT_EQ(rows[i].method.selector, rows[i].selector);
        EXPECT_FALSE(rows[i].label.empty()) << rows[i].selector;
    }
    EXPECT_EQ(gearbase::selectors::ringOn, "ringOnFor:with:completion:");
    EXPECT_EQ(sharedmodel::gearbaseRequests().find(gearbase::selectors::getDeviceIdFromFriendlyName)->label,
              "serialKey");
}

// Requests of every reply shape and argument kind, from the proxy to the recording
// data source (which records what arrived) and its answer back to the completion.
TEST_F(GearbaseRowsTest, RequestsOfEveryShapeAreServedEndToEnd) {
    // Plays the data source's answers, chosen by selector. Each any_cast must name the exact
    // completion type stored for that request, or it throws. The initialize request has no branch
    // because it has no completion to call.
    source_->setResponder([](RecordingGearbase::Call& call) {
        using G = gearbase::Gearbase;
        const std::string& s = call.selector;
        if (s == gearbase::selectors::devices) std::any_cast<G::DevicesCompletion>(call.completion)({}, std::nullopt);
        else if (s == gearbase::selectors::getDeviceIdFromFriendlyName)
            std::any_cast<G::DeviceIDCompletion>(call.completion)(DeviceID::fromSerialNumber("CD98765432"),
                                                                  std::nullopt);
        else if (s == gearbase::selectors::phoneNames)
            std::any_cast<G::TextsCompletion>(call.completion)(std::vector<std::string>{"desk"}, std::nullopt);
        else if (s == gearbase::selectors::ringOn || s == gearbase::selectors::verifyFirmwareAtBookmark)
            std::any_cast<G::ErrorCompletion>(call.completion)(ErrorObject("RingDomain", 3));
        else if (s == gearbase::selectors::updateDevice)
            std::any_cast<G::DeviceCallCompletion>(call.completion)(call.call, std::nullopt);
    });
    const auto id = DeviceID::fromSerialNumber("AB12345678");

    Answered<std::size_t> devices;
    // An error is turned into 99, so the expected 0 can only mean an empty list that arrived
    // without one.
    remote_.devices([&](auto list, OptionalError error) { devices.set(error ? 99 : list.size()); });
    ASSERT_TRUE(devices.wait());
    EXPECT_EQ(*devices.get(), 0u);

    Answered<std::string> friendly;
    remote_.getDeviceIdFromFriendlyName(
        "Base 1", [&](auto deviceId, OptionalError) { friendly.set(deviceId ? deviceId->key() : "none"); });
    ASSERT_TRUE(friendly.wait());
    EXPECT_EQ(*friendly.get(), "CD98765432");

    Answered<std::vector<std::string>> phones;
    // A missing list becomes an empty one, which then fails the comparison with "desk".
    remote_.phoneNames([&](auto names, OptionalError) { phones.set(names.value_or(std::vector<std::string>{})); });
    ASSERT_TRUE(phones.wait());
    EXPECT_EQ(*phones.get(), std::vector<std::string>{"desk"});

    Answered<OptionalError> ring;
    // The identifier lies above the signed 64-bit range (read as signed it would be -16) and
    // doesn't fit in 32 bits, so the check on the recorded call shows that all its bits arrive.
    remote_.ringOn(id, 0xFFFFFFFFFFFFFFF0ull, [&](OptionalError error) { ring.set(error); });
    ASSERT_TRUE(ring.wait());
    ASSERT_TRUE(*ring.get());
    EXPECT_EQ((*ring.get())->domain, "RingDomain");

    Answered<OptionalError> verify;
    // The arrays have different lengths, 5 and 2, and the recorder notes those lengths as texts,
    // so swapped arguments would show up below.
    remote_.verifyFirmwareAtBookmark(gearbase::Bytes(5, 1), gearbase::Bytes(2, 0),
                                     [&](OptionalError error) { verify.set(error); });
    ASSERT_TRUE(verify.wait());

    auto call = std::make_shared<gearbase::DeviceCall>();
    // The responder sends the received call straight back, so finding this flag in the answer
    // shows that it survived both directions.
    call->hasRinging = true;
    Answered<bool> update;
    remote_.updateDevice(id, 42, call,
                         [&](auto answered, OptionalError) { update.set(answered && answered->hasRinging); });
    ASSERT_TRUE(update.wait());
    EXPECT_TRUE(*update.get());

    remote_.initialize("1.2.3.4", 7, 8);
    // The six requests before this one were each awaited, but initialize answers nothing. Waiting
    // for the seventh recorded call keeps the comparisons below from running too early. As each
    // earlier answer came before the next request was sent, the recorded order is fixed.
    ASSERT_TRUE(source_->waitForCalls(7));

    // What arrived at the data source, argument for argument.
    EXPECT_EQ(
        source_->selectors(),
        (std::vector<std::string>{
            "devicesWithCompletion:", "getDeviceIdFromFriendlyNameFrom:completion:", "phoneNamesWithCompletion:",
            "ringOnFor:with:completion:", "verifyFirmwareAtBookmark:with:completion:",
            "updateDeviceFor:callIdentifier:call:completion:", "initializeWithVersion:mmiProvider:sysProvider:"}));
    // Calls are numbered from zero in the order of the selector list above, so call 1 is the
    // friendly name request and call 6 is initialize.
    EXPECT_EQ(source_->call(1).texts, std::vector<std::string>{"Base 1"});
    EXPECT_EQ(source_->call(3).deviceKey, "AB12345678");
    EXPECT_EQ(source_->call(3).callIdentifier, 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(source_->call(4).texts, (std::vector<std::string>{"5", "2"}));
    EXPECT_EQ(source_->call(5).callIdentifier, 42u);
    EXPECT_EQ(source_->call(6).texts, (std::vector<std::string>{"1.2.3.4", "7", "8"}));
    // The RingDomain errors came back as replies, so they don't count as connection failures.
    EXPECT_EQ(served_.failures.load(), 0);
}

}  // namespace
}  // namespace gearkeepertest
