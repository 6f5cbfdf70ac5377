/*
 * Takes requests from client connections, runs them against one headset data source and sends the
 * data source's events back to the connected clients. A request goes from `invoke` to a shared
 * request object, then to the operation queue; the queued body calls the data source, replies,
 * logs its times and calls `finish`. The queue's time-out handler may reply first, so an atomic
 * flag lets one side answer. Events take the opposite way through `fanOut`, which runs on the main
 * queue, as do changes to the connection lists. Connection ids and the firmware-update client are
 * shared between threads under `connectionIdsMutex_`.
 */
#include "Korvel_Gearbase_Service/XPCListenerForEarbase.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>

#include "Earbase/Earbase.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Logging/OutsideText.h"
#include "SharedModel/GearbaseInterface.h"
#include "SharedModel/GearbaseValues.h"
#include "SharedModel/Sync.h"

namespace gearbaseservice {

using gearbase::DeviceCall;
using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::OptionalError;
using platform::archive::ErrorObject;
using platform::xpc::Argument;
using platform::xpc::Invocation;
using platform::xpc::Kind;
using platform::xpc::Nil;
using platform::xpc::ObjectPtr;
using platform::xpc::Reply;
using platform::xpc::Values;
using sharedmodel::callIdAt;
using sharedmodel::errorArgument;
using sharedmodel::idAt;
using sharedmodel::LogsLevel;
using sharedmodel::LogsScope;
using sharedmodel::objectArgument;
using sharedmodel::optionalArgument;
using sharedmodel::textAt;

namespace {

// `kScope1` gets the "Earbase -> ... success" and "failed with error" result lines; the enqueue,
// begin, end and time-out lines go to `kScope0`.
constexpr LogsScope kScope0{0};
constexpr LogsScope kScope1{1};
// In seconds, like the clock's values. The comparisons are strict, so a command of exactly 0.3 is
// not marked.
constexpr double kTooLong = 0.3;
constexpr std::size_t kHeadsetLayerLineBytes = 4096;
using platform::logging::outsideText;

std::string backquoted(std::string_view label) { return fmt::format("`{}`", label); }

// A line formatted into a buffer on the stack (lines of ordinary length need no
// heap), read as a string_view while it lives.
class LineText {
public:
    template <class... Args>
    explicit LineText(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    }
    // The view points into this object's buffer. A temporary LineText passed straight to a log
    // call is fine, as it lives until the end of that full expression; a view kept longer would
    // dangle.
    operator std::string_view() const { return {buffer_.data(), buffer_.size()}; }

    // Appends the seconds as `secondsText` writes them.
    void appendSeconds(double seconds) {
        // Remembers where the number starts, so that the search below looks at the digits alone
        // and not at a dot or letter of the label before them.
        const std::size_t start = buffer_.size();
        fmt::format_to(std::back_inserter(buffer_), "{}", seconds);
        // A whole number gets ".0": 2 is written "2.0", while 0.25 stays as it is. The letters
        // cover the forms that must not get a suffix: the exponent of 1e-07, and "inf" and "nan".
        if (std::string_view(buffer_.data() + start, buffer_.size() - start).find_first_of(".eni") ==
            std::string_view::npos)
            buffer_.append(std::string_view(".0"));
    }
    void append(std::string_view text) { buffer_.append(text); }

private:
    // The first 256 characters sit inside the object; a longer line moves to the heap.
    fmt::basic_memory_buffer<char, 256> buffer_;
};

LineText beginLine(std::string_view label, double waiting) {
    LineText line("`{}` begin (waiting time: ", label);
    line.appendSeconds(waiting);
    line.append(")");
    return line;
}

// Both times are in seconds. With a command of 0.5 and a wait of 2 the line ends "(command time:
// 0.5 - TOO LONG, waiting time: 2.0)"; with a command of 0.25 the mark is left out.
LineText endLine(std::string_view label, double command, double waiting) {
    LineText line("`{}` end (command time: ", label);
    line.appendSeconds(command);
    line.append(command > kTooLong ? " - TOO LONG, waiting time: " : ", waiting time: ");
    line.appendSeconds(waiting);
    line.append(")");
    return line;
}

// The time-out reply of a method: an empty list where the reply's list is never
// absent, nothing for every other result, and the error.
Values timeoutReply(const std::vector<platform::xpc::Slot>& slots, const ErrorObject& error) {
    Values out;
    // The last slot is the error's and is filled after the loop. Written as `i + 1 < size`, the
    // test also holds for an empty slot list, where `size - 1` would wrap around. Slots of a list,
    // a plain value and an error give an empty list, Nil and the error.
    for (std::size_t i = 0; i + 1 < slots.size(); ++i) {
        if (slots[i].kind == Kind::objects) out.push_back(std::vector<ObjectPtr>{});
        else out.push_back(Nil{});
    }
    out.push_back(ObjectPtr(std::make_shared<ErrorObject>(error)));
    return out;
}

// The clock used when Options brings none. It counts seconds since the epoch as a double; the code
// here uses its readings only as differences.
double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Row = sharedmodel::requests::Row<Gearbase>;
namespace flag = gearbase::requestflags;

// The row of a request; every request has one.
const Row& rowOf(std::string_view selector) {
    // A selector looked up here is named by the service's own code, so a missing row is a
    // programming error and throws. `invoke` does its own lookup, because there the selector comes
    // with the client's message.
    const auto* row = sharedmodel::gearbaseRequests().find(selector);
    if (!row) throw std::logic_error("no request row");
    return *row;
}

// The steps of the composed call requests are call-control requests named by their
// wire names (`steps::ringOff`), so that a misspelt step does not compile; a step's
// log lines use its row's label.
namespace steps = gearbase::selectors;

// The call-control request `step` (a member of `steps`), served through its row.
void callControl(Gearbase& source, std::string_view step, const std::shared_ptr<DeviceID>& deviceId,
                 std::uint64_t callId, sharedmodel::SyncCompletion done) {
    // A step's arguments are the device id and then the call id, carried as a signed 64-bit value.
    // The step's result values are dropped, as the composed requests need only its error.
    rowOf(step).dispatch(source, Values{objectArgument(deviceId), static_cast<std::int64_t>(callId)},
                         [done](Values, OptionalError e) { done(std::move(e)); });
}

// Either way of starting an update makes the requesting connection the update's owner once the
// start has succeeded; see `noteFirmwareUpdateClient`.
bool startsFirmwareUpdate(const Row& row) {
    return row.selector == gearbase::selectors::startFirmwareUpdateWithURL ||
           row.selector == gearbase::selectors::startFirmwareUpdateWithBookmark;
}

bool completesFirmwareUpdate(const Row& row) { return row.selector == gearbase::selectors::completeFirmwareUpdate; }

}  // namespace

std::string secondsText(double seconds) {
    LineText text("");
    text.appendSeconds(seconds);
    // Copied into a string because the buffer behind the view ends with this function.
    return std::string(std::string_view(text));
}

// ---- one request ------------------------------------------------------------

// What a queued request holds until it ends. `answer` claims the one reply.
struct XPCListenerForEarbase::Request {
    std::string label;
    // Stays null in the composed settings request, as does `replySlots`: its closures use neither.
    // The closures built by `enqueue` dereference both, so a request passed there must have them
    // set.
    const Row* row = nullptr;  // the plain requests' row
    Values arguments;
    // The method's reply slots, in the exported interface: the request table's,
    // which is never destroyed.
    const std::vector<platform::xpc::Slot>* replySlots = nullptr;
    Reply reply;
    double enqueueTime = 0;
    // Read and set in one atomic step by `claim`, because the data source's answer and the
    // time-out may come at the same moment; the later one finds it true and sends nothing.
    std::atomic<bool> answered{false};
    Client client;

    // True for the one caller that may send the reply.
    bool claim() { return !answered.exchange(true); }
};

// Sets up only what needs no pointer to the listener itself. The log observer and the data
// source's delegate need `weak_from_this`, which is empty until a shared_ptr owns the object, so
// they wait for `start`.
XPCListenerForEarbase::XPCListenerForEarbase(Options options) : options_(std::move(options)) {
    clock_ = options_.clock ? options_.clock : systemSeconds;
    mainQueue_ = options_.mainQueue ? options_.mainQueue : platform::dispatch::mainQueue();
    queue_ = sharedmodel::OperationQueue::create(options_.timeout);
}

XPCListenerForEarbase::~XPCListenerForEarbase() = default;

// The shared_ptr must exist before `start` runs, since the log observer and the delegate are made
// from its weak pointer. Objects made without this step have no data source, and the request
// bodies dereference it.
std::shared_ptr<XPCListenerForEarbase> XPCListenerForEarbase::create(Options options) {
    auto listener = std::shared_ptr<XPCListenerForEarbase>(new XPCListenerForEarbase(std::move(options)));
    listener->start();
    return listener;
}

void XPCListenerForEarbase::start() {
    // Observe "Log" before the data source exists, so that the lines the headset
    // layer writes while it starts reach the service log.
    std::weak_ptr<XPCListenerForEarbase> weak = weak_from_this();
    // The callback holds a weak pointer, so the observer kept in this member does not keep its own
    // listener alive; a notification that comes after the listener is gone is ignored.
    logObserver_ = platform::notifications::ScopedObserver(platform::notifications::NotificationCenter::defaultCenter(),
                                                           earlink::kLogNotification,
                                                           [weak](const platform::notifications::Notification& n) {
                                                               if (auto self = weak.lock()) self->log(n);
                                                           });
    dataSource_ = options_.makeDataSource ? options_.makeDataSource() : earbase::Earbase::create();
    // Set after the data source exists and passed as a weak pointer, so the data source and the
    // listener do not own each other in a circle.
    dataSource_->setDelegate(weak_from_this());
    log("Initialized", kScope0, sharedmodel::logs::info);
}

void XPCListenerForEarbase::log(const platform::notifications::Notification& notification) {
    if (notification.userInfo.empty()) return;
    const auto* message = notification.pointer<std::string>(earlink::kLogMessageKey);
    if (!message || message->empty()) return;
    // The level may be stored as a 64-bit integer or as an int, and the lookup is made by type, so
    // both are tried. A message with neither is dropped.
    std::optional<std::int64_t> level = notification.value<std::int64_t>(earlink::kLogLevelKey);
    if (!level) {
        if (auto small = notification.value<int>(earlink::kLogLevelKey)) level = *small;
    }
    if (!level) return;
    // Levels 0 to 6 pass as they are; anything outside, such as -1 or 9, is logged as level 3.
    std::int64_t n = (*level >= 0 && *level <= 6) ? *level : 3;
    // The headset layer's lines carry the devices' own strings and the library's
    // texts: escaped, and cut at a bound that leaves its longest lines whole.
    sharedmodel::Log(outsideText(*message, kHeadsetLayerLineBytes), kScope0, LogsLevel{static_cast<int>(n)});
}

// ---- admission --------------------------------------------------------------

bool XPCListenerForEarbase::shouldAcceptNewConnection(platform::xpc::Listener&,
                                                      const std::shared_ptr<platform::xpc::Connection>& connection) {
    auto self = shared_from_this();
    // The lists of connections and proxies are changed on the main queue. The block may capture by
    // reference because `sync` returns only after it has run.
    mainQueue_->sync([&] {
        connection->setExportedInterface(sharedmodel::interfaceForGearbase());
        connection->setExportedObject(self);
        connection->setInterruptionHandler([] {});
        // A client that has gone is dropped from the lists.
        std::weak_ptr<XPCListenerForEarbase> weak = self;
        // Kept as an address to compare with and not dereferenced, so the invalidation handler
        // does not hold the connection alive. An address can be used again later, which is why the
        // handler also carries the id.
        const platform::xpc::Connection* key = connection.get();
        std::uint64_t id = 0;
        {
            // A new id for every connection, also one at the address of one gone.
            std::lock_guard lock(connectionIdsMutex_);
            // Incremented before use, so that 0 stays free to mean "no known connection", as
            // `clientOf` and `startedFirmwareUpdate` take it.
            id = ++nextConnectionId_;
            connectionIds_[key] = id;
        }
        // The cleanup has two parts. The id and the firmware-update ownership are dealt with at
        // once under the mutex; the lists belong to the main queue, so their entries are removed
        // there a little later.
        connection->setInvalidationHandler([weak, key, id] {
            auto me = weak.lock();
            if (!me) return;
            me->connectionWent(id);
            me->mainQueue_->async([weak, key] {
                auto me = weak.lock();
                if (!me) return;
                // `connections_` and `delegates_` run in parallel: entry i of one belongs to entry
                // i of the other. They must be added to and erased from together, or events would
                // go on to the proxy of a connection that has gone.
                for (std::size_t i = 0; i < me->connections_.size(); ++i) {
                    if (me->connections_[i].get() != key) continue;
                    me->connections_.erase(me->connections_.begin() + static_cast<std::ptrdiff_t>(i));
                    me->delegates_.erase(me->delegates_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            });
        });
        connection->setRemoteObjectInterface(sharedmodel::interfaceForGearbaseDelegate());
        // An event that cannot be delivered is ignored here; the invalidation handler is what
        // removes a client.
        auto proxy = connection->remoteObjectProxyWithErrorHandler([](const ErrorObject&) {});
        // Comes after the interfaces, the exported object, the handlers and the id are in place,
        // because messages may arrive as soon as the connection is resumed, and `clientOf` looks
        // the id up for the first one.
        connection->resume();
        // The connection may be invalidated right after the resume. If that is seen here, it is
        // not listed at all; if it happens after this test, the handler's removal is queued behind
        // this block and finds the entry. Neither order leaves a dead entry behind.
        if (!connection->isInvalidated()) {
            delegates_.push_back(proxy);
            connections_.push_back(connection);
        }
        log("Accepts connection", kScope0, sharedmodel::logs::info);
    });
    return true;
}

void XPCListenerForEarbase::noteFirmwareUpdateClient(std::uint64_t connectionId) {
    {
        // The check for a live connection and the setting of the owner happen under one lock,
        // which `connectionWent` also takes. Say connection 7 starts an update and goes before the
        // answer: `connectionWent(7)` finds no owner and says nothing, then this method finds 7
        // missing and tells the data source. If 7 goes after the owner is set, `connectionWent`
        // tells it.
        std::lock_guard lock(connectionIdsMutex_);
        const bool live = std::any_of(connectionIds_.begin(), connectionIds_.end(),
                                      [&](const auto& entry) { return entry.second == connectionId; });
        firmwareUpdateClient_ = live ? connectionId : 0;
        if (live) return;
    }
    // Gone between its start and the reply: nobody will complete it.
    tellFirmwareUpdateClientGone();
}

bool XPCListenerForEarbase::startedFirmwareUpdate(std::uint64_t connectionId) {
    std::lock_guard lock(connectionIdsMutex_);
    // The test for 0 matters: with no update running the owner is 0 too, and a request without a
    // known connection would otherwise pass as the one that started it.
    return connectionId != 0 && firmwareUpdateClient_ == connectionId;
}

void XPCListenerForEarbase::connectionWent(std::uint64_t connectionId) {
    {
        std::lock_guard lock(connectionIdsMutex_);
        // Erased by id and not by address. If a new connection has already taken the old address,
        // its entry holds a new id and stays.
        std::erase_if(connectionIds_, [&](const auto& entry) { return entry.second == connectionId; });
        if (connectionId == 0 || firmwareUpdateClient_ != connectionId) return;
        firmwareUpdateClient_ = 0;
    }
    // Called after the lock is released, so the data source's code does not run while
    // `connectionIdsMutex_` is held.
    tellFirmwareUpdateClientGone();
}

void XPCListenerForEarbase::tellFirmwareUpdateClientGone() {
    // An update whose client has gone is followed to its end by the service:
    // nobody else would.
    if (auto earbase = std::dynamic_pointer_cast<earbase::Earbase>(dataSource_)) earbase->firmwareUpdateClientGone();
}

bool XPCListenerForEarbase::isServing(const platform::xpc::Connection& connection) {
    // Compares addresses only. It is true from the moment the body of a request of that connection
    // starts until its `finish`, unless another operation has set its own connection meanwhile.
    return serving_.load() == &connection;
}

// ---- requests ---------------------------------------------------------------

XPCListenerForEarbase::Client XPCListenerForEarbase::clientOf(const Invocation& invocation) const {
    const auto* connection = invocation.connection.get();
    // The last field built from this is the client's turn in the queue. Connections of one process
    // share a turn through their process id but keep separate connection ids; without credentials
    // the connection's address is the turn. An invocation without a connection gets id 0.
    const auto peer = connection ? connection->peerCredentials() : std::nullopt;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(connectionIdsMutex_);
        if (auto it = connectionIds_.find(connection); it != connectionIds_.end()) id = it->second;
    }
    // A process id is far below any address.
    return {connection, id,
            peer ? static_cast<std::uint64_t>(peer->pid) : reinterpret_cast<std::uintptr_t>(connection)};
}

void XPCListenerForEarbase::addOperation(const Client& client, std::optional<std::string> label,
                                         sharedmodel::OperationQueue::Body body,
                                         sharedmodel::OperationQueue::DidFail didFail,
                                         sharedmodel::OperationQueue::Start start) {
    // While the body runs, its connection is the one being served.
    auto self = shared_from_this();
    const void* connection = client.connection;
    // Wraps the body so that `serving_` is set before it and cleared by its `finish`. A body must
    // therefore call the `finish` it is given on each of its paths; the composed and plain
    // requests both do so as their last act.
    queue_->addEscapingOperation(
        std::move(label),
        [self, connection, body = std::move(body)](sharedmodel::OperationQueue::Finish finish) {
            self->serving_.store(connection);
            body([self, connection, finish = std::move(finish)] {
                // A local copy, because `compare_exchange_strong` writes the value it found into
                // it on failure. The exchange clears the mark only if it is still this
                // connection's: when a late `finish` comes after another operation has stored its
                // own connection, that mark stays.
                const void* expected = connection;
                self->serving_.compare_exchange_strong(expected, nullptr);
                finish();
            });
        },
        std::move(didFail), start, client.turn);
}

// Every request comes with its row of Gearbase/GearbaseRequests.def: the plain
// ones are forwarded to the data source's member of the same name, the answer
// going back as it came (settings get the requested DeviceID); the composed ones
// have their own handler.
void XPCListenerForEarbase::invoke(Invocation invocation) {
    // A selector without a row is ignored: nothing is queued and no reply is sent.
    const auto* row = sharedmodel::gearbaseRequests().find(invocation.selector);
    if (!row) return;
    if (row->has(flag::ownHandler)) {
        namespace wire = gearbase::selectors;
        // A reference into the invocation, which holds because this branch moves nothing out of
        // it. The handlers take what they need before they return, as their queued work outlives
        // the invocation.
        const auto& arguments = invocation.arguments;
        if (row->selector == wire::initialize) return initialize(arguments);
        if (row->selector == wire::settingsAndVoicePromptLanguagesAndPhoneNames)
            return settingsAndVoicePromptLanguagesAndPhoneNames(invocation);
        if (row->selector == wire::updateDevice) return updateDevice(invocation);
        if (row->selector == wire::resetDeviceToDefautlState)
            return resetDeviceToDefautlState(idAt(arguments, 0), arguments.object<DeviceCall>(1), invocation.reply,
                                             clientOf(invocation));
        if (row->selector == wire::endCallAndAccept) return endCallAndAccept(invocation);
        // Reached when a row has the `ownHandler` flag but no branch above. A new composed request
        // needs both the row and a branch here.
        throw std::logic_error("a request marked ownHandler has no handler");
    }
    // The method supplies the reply slots from which the time-out reply is built, so an invocation
    // without one goes no further.
    if (!invocation.method) return;
    auto request = std::make_shared<Request>();
    request->label = row->label;
    request->row = row;
    request->arguments = std::move(invocation.arguments);
    request->replySlots = &invocation.method->reply;
    request->reply = std::move(invocation.reply);
    // Still valid after the moves above, as `clientOf` reads only the invocation's connection.
    request->client = clientOf(invocation);
    enqueue(std::move(request));
}

void XPCListenerForEarbase::logEnd(const OptionalError& error, std::string_view line) const {
    // A busy refusal is what a client is told while an update runs, and it asks again
    // (a window opened during the update asks for the list until the update ends): no
    // error of the service's.
    if (error && platform::archive::errorIs(*error, gearbase::GearbaseError::deviceBusy)) {
        log(fmt::format("{}: {}", line, outsideText(error->description())), kScope0, sharedmodel::logs::info);
        return;
    }
    log(error, kScope0, line);
}

void XPCListenerForEarbase::enqueue(std::shared_ptr<Request> request) {
    log(LineText("`{}` enqueued", request->label), kScope0, sharedmodel::logs::info);
    // Taken before the operation is added, so the waiting time covers the whole stay in the queue.
    // A request enqueued at 10.0, begun at 12.5 and ended at 13.0 waited 2.5 and took 0.5 seconds.
    request->enqueueTime = now();
    auto self = shared_from_this();
    addOperation(
        request->client, request->label,
        [self, request](sharedmodel::OperationQueue::Finish finish) {
            const double begin = self->now();
            const double waiting = begin - request->enqueueTime;
            self->log(beginLine(request->label, waiting), kScope0, sharedmodel::logs::info);
            const Row& row = *request->row;
            // Tested when the body runs and not when the request arrives: a start queued ahead may
            // still have been waiting then, with its client not yet noted as the owner.
            if (completesFirmwareUpdate(row) && !self->startedFirmwareUpdate(request->client.connectionId)) {
                // Only the client that started the update ends it: a late or
                // repeated complete of another client ends no later update.
                const auto id = idAt(request->arguments, 0);
                self->log(LineText("{} of device {} from a client that did not start the firmware update: the "
                                   "update is left as it is",
                                   backquoted(request->label), id ? outsideText(id->key()) : std::string()),
                          kScope0, sharedmodel::logs::info);
                // The other client gets an answer without an error, and the data source is not
                // called.
                if (request->claim()) request->reply(sharedmodel::requests::replyValues({}, std::nullopt));
                self->logEnd(std::nullopt, endLine(request->label, self->now() - begin, waiting));
                return finish();
            }
            // Taken from the arguments now so that the completion can put the id as the client
            // sent it into the settings. Null for rows without the flag, which do not use it.
            auto deviceId = row.has(flag::stampsDeviceId) ? idAt(request->arguments, 0) : nullptr;
            row.dispatch(*self->dataSource_, request->arguments,
                         [self, request, begin, waiting, finish = std::move(finish), deviceId](Values results,
                                                                                               OptionalError error) {
                             // Read before the reply is sent, so the command time logged below is
                             // the data source's alone.
                             const double end = self->now();
                             const Row& row = *request->row;
                             // Blanks the results but keeps their number, so the reply has the
                             // same shape as a successful one. It comes before the stamping below,
                             // which then finds no settings to change.
                             if (error && row.has(flag::noResultOnError))
                                 for (std::size_t i = 0; i < results.size(); ++i) results[i] = Nil{};
                             if (row.has(flag::stampsDeviceId))
                                 if (auto settings = results.object<gearbase::DeviceSettings>(0))
                                     settings->setDeviceId(deviceId);
                             // Done before the reply, so the client is already the owner when it
                             // learns that its update has started. It does not depend on `claim`:
                             // an update that starts after the time-out reply is followed as well.
                             if (!error && startsFirmwareUpdate(row))
                                 self->noteFirmwareUpdateClient(request->client.connectionId);
                             // After a time-out the claim is gone and the late results are
                             // dropped, but the end is still logged and `finish` still called.
                             if (request->claim())
                                 request->reply(sharedmodel::requests::replyValues(std::move(results), error));
                             self->logEnd(error, endLine(request->label, end - begin, waiting));
                             if (row.has(flag::resultLine)) {
                                 if (error)
                                     self->log(LineText("Earbase -> `{}` failed with error ({})", request->label,
                                                        outsideText(error->description())),
                                               kScope1, sharedmodel::logs::info);
                                 else
                                     self->log(LineText("Earbase -> `{}` success", request->label), kScope1,
                                               sharedmodel::logs::info);
                             }
                             finish();
                         });
        },
        [self, request](const ErrorObject& error) {
            self->log(fmt::format("{} operation timeout", backquoted(request->label)), kScope0,
                      sharedmodel::logs::error);
            // Built from the method's reply slots, so the client gets as many values as in a
            // normal reply. The data source's call is not stopped; its answer later finds the
            // request claimed.
            if (request->claim()) request->reply(timeoutReply(*request->replySlots, error));
        },
        request->row->has(flag::startsInline) ? sharedmodel::OperationQueue::Start::inlineWhenIdle
                                              : sharedmodel::OperationQueue::Start::queued);
}

void XPCListenerForEarbase::initialize(const Values& arguments) {
    // The first call wins, whichever client makes it; later ones return without queuing anything.
    // Nothing here resets the flag, so a time-out does not open the way for a second attempt.
    if (isInitialized_.exchange(true)) return;
    const std::string label(rowOf(gearbase::selectors::initialize).label);
    log(fmt::format("{} enqueued", backquoted(label)), kScope0, sharedmodel::logs::info);
    const double enqueueTime = now();
    // The arguments are read out here because they belong to the invocation, which may be gone
    // when the queued body runs.
    auto version = textAt(arguments, 0);
    auto mmi = arguments.int64(1);
    auto sys = arguments.int64(2);
    auto self = shared_from_this();
    // Goes to the queue directly and not through `addOperation`, so no connection is marked as
    // being served while it runs.
    queue_->addEscapingOperation(
        label,
        [self, label, enqueueTime, version, mmi, sys](sharedmodel::OperationQueue::Finish finish) {
            const double begin = self->now();
            const double waiting = begin - enqueueTime;
            self->log(beginLine(label, waiting), kScope0, sharedmodel::logs::info);
            self->dataSource_->initialize(version, mmi, sys);
            // The device list is asked for after the data source is initialized, and `finish`
            // waits for it. The devices are then told one by one without waiting for their
            // answers, and null entries are skipped. An error of the list itself is not looked at.
            self->dataSource_->devicesLite([self, label, begin, waiting, finish](auto devices, OptionalError) {
                for (const auto& device : devices)
                    if (device) self->dataSource_->informHsPelmoraStarted(device->deviceId(), [](OptionalError) {});
                self->log(endLine(label, self->now() - begin, waiting), kScope0, sharedmodel::logs::info);
                finish();
            });
        },
        [self, label](const ErrorObject&) {
            // Logging is all there is to do: this request was given no reply to send.
            self->log(fmt::format("{} operation timeout", backquoted(label)), kScope0, sharedmodel::logs::error);
        });
}

// ---- composed settings request ---------------------------------------------

namespace {

// Calls a data-source request and waits for its answer (which may come on
// another thread, or before the call returns).
template <class Result, class Start>
Result await(Start&& start) {
    // Owned jointly with the callback, which may be called again after `await` has returned; a
    // promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    // Only the first answer is taken. A second `set_value` on the same promise would throw.
    auto once = std::make_shared<std::atomic<bool>>(false);
    start([promise, once](Result result) {
        if (!once->exchange(true)) promise->set_value(std::move(result));
    });
    // Blocks the calling thread until the answer comes, with no time limit of its own. This is
    // also why the callers' lambdas may capture locals by reference for the call itself.
    return future.get();
}

}  // namespace

void XPCListenerForEarbase::settingsAndVoicePromptLanguagesAndPhoneNames(Invocation& invocation) {
    const std::string label(rowOf(gearbase::selectors::settingsAndVoicePromptLanguagesAndPhoneNames).label);
    // Uses only the label, reply, client, time and claim of Request. The time-out reply is spelt
    // out below instead of being built from the reply slots.
    auto request = std::make_shared<Request>();
    request->label = label;
    request->reply = invocation.reply;
    request->client = clientOf(invocation);
    auto id = idAt(invocation.arguments, 0);
    log(fmt::format("{} enqueued", backquoted(label)), kScope0, sharedmodel::logs::info);
    request->enqueueTime = now();
    auto self = shared_from_this();
    // Shared by the body and the time-out handler, so that the claim is made in one place. The
    // reply's order is settings, languages, phone names, error.
    auto replyOnce = [request](Argument settings, Argument languages, Argument names, const OptionalError& error) {
        if (request->claim())
            request->reply(Values{std::move(settings), std::move(languages), std::move(names), errorArgument(error)});
    };
    addOperation(
        request->client, label,
        [self, request, id, replyOnce](sharedmodel::OperationQueue::Finish finish) {
            const double begin = self->now();
            const double waiting = begin - request->enqueueTime;
            self->log(beginLine("settings", waiting), kScope0, sharedmodel::logs::info);
            using SettingsAnswer = std::pair<std::shared_ptr<gearbase::DeviceSettings>, OptionalError>;
            auto [settings, error] = await<SettingsAnswer>([&](auto done) {
                self->dataSource_->settings(id, [done](auto s, OptionalError e) {
                    done({std::move(s), std::move(e)});
                });
            });
            // Ends the settings call and also starts the timing of the voice prompt languages.
            const double t1 = self->now();
            // Without settings there is nothing to tell whether the two further lists are needed,
            // so the client gets three empty values and the error, and the other calls are not
            // made.
            if (error) {
                replyOnce(Nil{}, Nil{}, Nil{}, error);
                self->log(error, kScope0, endLine("settings", t1 - begin, waiting));
                return finish();
            }
            if (settings) settings->setDeviceId(id);
            std::optional<std::vector<std::int64_t>> languages;
            std::optional<std::vector<std::string>> names;
            // The languages are fetched only for a device whose settings have this value. Each
            // level may be absent, so the tests go from the outside in. When it is absent
            // `languages` stays empty.
            if (settings && settings->audioPrompt() && settings->audioPrompt()->voicePromptLanguage()) {
                self->log(beginLine("voicePromptLanguages", waiting), kScope0, sharedmodel::logs::info);
                using Answer = std::pair<std::optional<std::vector<std::int64_t>>, OptionalError>;
                auto [list, e] = await<Answer>([&](auto done) {
                    self->dataSource_->voicePromptLanguages(id, [done](auto l, OptionalError e) {
                        done({std::move(l), std::move(e)});
                    });
                });
                languages = std::move(list);
                // An error here, or in the phone names below, is logged but does not fail the
                // request: the client still gets the settings, with whatever list came back.
                self->log(e, kScope0, endLine("voicePromptLanguages", self->now() - t1, waiting));
            }
            const double t2 = self->now();
            if (settings && settings->general() && settings->general()->ehsSettings() &&
                settings->general()->ehsSettings()->phoneName()) {
                self->log(beginLine("phoneNames", waiting), kScope0, sharedmodel::logs::info);
                using Answer = std::pair<std::optional<std::vector<std::string>>, OptionalError>;
                auto [list, e] = await<Answer>([&](auto done) {
                    self->dataSource_->phoneNames([done](auto l, OptionalError e) {
                        done({std::move(l), std::move(e)});
                    });
                });
                names = std::move(list);
                self->log(e, kScope0, endLine("phoneNames", self->now() - t2, waiting));
            }
            replyOnce(objectArgument(settings), optionalArgument(languages), optionalArgument(names), std::nullopt);
            // Written last but timed from `begin` to `t1`: it covers the settings call alone, as
            // the two lists have lines of their own.
            self->log(std::nullopt, kScope0, endLine("settings", t1 - begin, waiting));
            finish();
        },
        [self, label, replyOnce](const ErrorObject& error) {
            self->log(fmt::format("{} operation timeout", backquoted(label)), kScope0, sharedmodel::logs::error);
            replyOnce(Nil{}, Nil{}, Nil{}, error);
        },
        sharedmodel::OperationQueue::Start::queued);
}

// ---- composed call-state requests ------------------------------------------

// One call-state request. The DeviceCall is changed only under `mutex`, so a
// time-out reply reads it in a consistent state.
struct XPCListenerForEarbase::CallRequest {
    std::string label;
    std::shared_ptr<DeviceID> deviceId;
    std::uint64_t callId = 0;
    std::shared_ptr<DeviceCall> call;  // null for end-and-accept
    // Empty once the request has been handed over to a reset; the queue handlers test it before
    // answering.
    Reply reply;
    double enqueueTime = 0;
    double begin = 0;
    double waiting = 0;
    std::mutex mutex;
    std::string step;  // the step last started
    std::atomic<bool> answered{false};
    Client client;

    // Runs `f` on the call while holding the mutex. `f` must not use `with`, `currentStep` or
    // `runStep`, since the mutex is not recursive. The call is dereferenced unchecked, so this is
    // not for end-and-accept, whose call is null.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*call);
    }
    std::string currentStep() {
        std::lock_guard lock(mutex);
        return step;
    }
    // Sends the one reply: the call as it is now (reset and update) and the error.
    void answer(const OptionalError& error) {
        if (answered.exchange(true)) return;
        Values values;
        if (call) {
            std::shared_ptr<DeviceCall> snapshot;
            {
                // The reply carries a copy made under the lock. After a time-out the steps may
                // still be changing the original while the reply is on its way.
                std::lock_guard lock(mutex);
                snapshot = std::make_shared<DeviceCall>(*call);
            }
            values.push_back(ObjectPtr(snapshot));
        }
        values.push_back(errorArgument(error));
        reply(std::move(values));
    }
};

// Runs one call-control request and waits for it. An error leaves as an ErrorException, so the end
// and success lines are skipped and so are the caller's remaining steps. Passing false for `lines`
// drops the begin and end lines; the success line stays.
void XPCListenerForEarbase::runStep(CallRequest& request, std::string_view step, std::uint64_t callId, bool lines) {
    const std::string label(rowOf(step).label);
    {
        std::lock_guard lock(request.mutex);
        // Recorded before the call, so that the failure line in `enqueueCallRequest` can name the
        // step that threw.
        request.step = label;
    }
    const double start = now();
    if (lines) log(beginLine(label, request.waiting), kScope0, sharedmodel::logs::info);
    sharedmodel::sync([&](sharedmodel::SyncCompletion done) {
        callControl(*dataSource_, step, request.deviceId, callId, std::move(done));
    });
    if (lines) log(endLine(label, now() - start, request.waiting), kScope0, sharedmodel::logs::info);
    log(fmt::format("{} -> Earbase -> {} success", request.label, backquoted(label)), kScope1, sharedmodel::logs::info);
}

// Brings the headset's mute in line with `activeCallMuted`. Wanted true and now false sends
// `muteOn`; both false sends nothing, or `muteOff` when forced. Callers force it after a hook-off,
// where the recorded state is not relied on.
void XPCListenerForEarbase::ensureMute(CallRequest& request, bool force) {
    const bool target = request.with([](DeviceCall& c) { return c.activeCallMuted; });
    const bool isMuted = request.with([](DeviceCall& c) { return c.isMuted; });
    if (isMuted == target && !force) return;
    // Changed before the command is sent and not set back on failure, so a reply sent meanwhile
    // shows the wanted state.
    request.with([&](DeviceCall& c) { c.isMuted = target; });
    const std::string_view step = target ? steps::muteOn : steps::muteOff;
    const std::string command(rowOf(step).label);
    const double start = now();
    log(fmt::format("{} begin", backquoted(command)), kScope0, sharedmodel::logs::info);
    try {
        sharedmodel::sync([&](sharedmodel::SyncCompletion done) {
            callControl(*dataSource_, step, request.deviceId, request.callId, std::move(done));
        });
    } catch (const platform::archive::ErrorException& e) {
        // This method does not set `request.step`, so this line is the one that names the failed
        // mute command. The rethrow then ends the request in `enqueueCallRequest`.
        log(fmt::format("ensureMute -> Earbase -> {} failed with error ({})", backquoted(command),
                        outsideText(e.error().description())),
            kScope1, sharedmodel::logs::info);
        throw;
    }
    const double took = now() - start;
    log(fmt::format("{} end (command time: {}{})", backquoted(command), secondsText(took),
                    took > kTooLong ? " - TOO LONG" : ""),
        kScope0, sharedmodel::logs::info);
    log(fmt::format("ensureMute -> Earbase -> {} success", backquoted(command)), kScope1, sharedmodel::logs::info);
}

void XPCListenerForEarbase::enqueueCallRequest(std::shared_ptr<CallRequest> request,
                                               std::function<void(CallRequest&)> steps) {
    log(fmt::format("{} enqueued", backquoted(request->label)), kScope0, sharedmodel::logs::info);
    request->enqueueTime = now();
    auto self = shared_from_this();
    addOperation(
        request->client, std::string(),
        [self, request, steps = std::move(steps)](sharedmodel::OperationQueue::Finish finish) {
            auto& r = *request;
            r.begin = self->now();
            r.waiting = r.begin - r.enqueueTime;
            self->log(beginLine(r.label, r.waiting), kScope0, sharedmodel::logs::info);
            try {
                // The steps block until each is done, so when this returns they have all
                // succeeded; the first failure jumps to the handler below.
                steps(r);
                // A request handed over to another one answers nothing itself.
                self->log(fmt::format("{} end (command time: {}, waiting time: {})", backquoted(r.label),
                                      secondsText(self->now() - r.begin), secondsText(r.waiting)),
                          kScope0, sharedmodel::logs::info);
                if (r.reply) r.answer(std::nullopt);
            } catch (const platform::archive::ErrorException& e) {
                const auto& error = e.error();
                self->log(fmt::format("{} -> Earbase -> {} failed with error ({})", r.label,
                                      backquoted(r.currentStep()), outsideText(error.description())),
                          kScope1, sharedmodel::logs::info);
                self->log(OptionalError(error), kScope0,
                          fmt::format("{} end with error {} (command time: {}, waiting time: {})", backquoted(r.label),
                                      outsideText(error.description()), secondsText(self->now() - r.begin),
                                      secondsText(r.waiting)));
                r.answer(error);
            }
            // Reached after success and after a failed step alike, which lets the queue go on.
            finish();
        },
        [self, request](const ErrorObject& error) {
            self->log(fmt::format("{} operation timeout", backquoted(request->label)), kScope0,
                      sharedmodel::logs::error);
            // A request whose reply has moved to a reset says nothing here; the reset has its own
            // time-out.
            if (request->reply) request->answer(error);
        },
        sharedmodel::OperationQueue::Start::queued);
}

void XPCListenerForEarbase::resetDeviceToDefautlState(std::shared_ptr<DeviceID> deviceId,
                                                      std::shared_ptr<DeviceCall> call, Reply reply, Client client) {
    auto request = std::make_shared<CallRequest>();
    request->client = client;
    request->label = rowOf(gearbase::selectors::resetDeviceToDefautlState).label;
    request->deviceId = std::move(deviceId);
    // A missing call is replaced by a default one, so `with` has something to work on and the
    // reply has a call in its place.
    request->call = call ? std::move(call) : std::make_shared<DeviceCall>();
    request->reply = std::move(reply);
    auto self = shared_from_this();
    enqueueCallRequest(request, [self](CallRequest& r) {
        // Cleared before the first step, so the call sent back shows the reset state even if a
        // step fails or the time runs out.
        r.with([](DeviceCall& c) { c.isRinging = c.isMuted = c.isHeld = c.isInCall = false; });
        // In this order, each waiting for the one before it, and with call id 0 in place of a
        // certain call. A failed step ends the series.
        for (auto step : {steps::ringOff, steps::muteOff, steps::unhold, steps::hookOn}) self->runStep(r, step, 0);
    });
}

// Leaves `call` null, so the reply holds the error slot only.
void XPCListenerForEarbase::endCallAndAccept(Invocation& invocation) {
    auto request = std::make_shared<CallRequest>();
    request->label = rowOf(gearbase::selectors::endCallAndAccept).label;
    request->client = clientOf(invocation);
    request->deviceId = idAt(invocation.arguments, 0);
    request->callId = callIdAt(invocation.arguments, 1);
    request->reply = invocation.reply;
    auto self = shared_from_this();
    enqueueCallRequest(request, [self](CallRequest& r) {
        // The ringing is switched off, on and off again before the mute is lifted, each step with
        // the client's call id. The order is the request's whole content, so the steps must not be
        // merged or sorted.
        for (auto step : {steps::ringOff, steps::ringOn, steps::ringOff, steps::muteOff})
            self->runStep(r, step, r.callId);
    });
}

// Compares what the client wants (`hasRinging`, `hasActiveCall`, `hasHeldCall`) with the recorded
// state (`isRinging`, `isInCall`, `isHeld`, `isMuted`) and sends only the steps for the
// difference. Each flag is changed just before its step. The reply returns the call with the new
// state, which the client can send with its next update.
void XPCListenerForEarbase::updateDevice(Invocation& invocation) {
    auto request = std::make_shared<CallRequest>();
    request->label = rowOf(gearbase::selectors::updateDevice).label;
    request->client = clientOf(invocation);
    request->deviceId = idAt(invocation.arguments, 0);
    request->callId = callIdAt(invocation.arguments, 1);
    auto call = invocation.arguments.object<DeviceCall>(2);
    request->call = call ? call : std::make_shared<DeviceCall>();
    request->reply = invocation.reply;
    auto self = shared_from_this();
    enqueueCallRequest(request, [self](CallRequest& r) {
        self->log(
            fmt::format("{} call: {}", backquoted(r.label), r.with([](DeviceCall& c) { return c.description(); })),
            kScope0, sharedmodel::logs::info);
        // Returns a copy taken under the lock. The copy does not follow later changes, so the code
        // takes a new one after a `set` whose result it needs.
        auto flags = [&] { return r.with([](DeviceCall& c) { return c; }); };
        auto set = [&](auto f) { r.with(f); };
        // Must be called outside `set`, because `runStep` locks the same mutex.
        auto step = [&](std::string_view name) { self->runStep(r, name, r.callId); };

        DeviceCall c = flags();
        // Only a change is sent: wanted and not ringing gives `ringOn`, ringing and not wanted
        // gives `ringOff`, and equal values send nothing.
        if (c.hasRinging && !c.isRinging) {
            set([](DeviceCall& d) { d.isRinging = true; });
            step(steps::ringOn);
        } else if (!c.hasRinging && c.isRinging) {
            set([](DeviceCall& d) { d.isRinging = false; });
            step(steps::ringOff);
        }
        c = flags();
        // An active call comes before a held one: with both present, only this branch runs.
        if (c.hasActiveCall) {
            if (!c.isInCall) {
                set([](DeviceCall& d) { d.isInCall = true; });
                step(steps::hookOff);
                // Forced after going off-hook. For a call that is not held, the unforced
                // `ensureMute` further down then finds the state equal and returns at once.
                self->ensureMute(r, true);
            }
            if (flags().isHeld) {
                set([](DeviceCall& d) { d.isHeld = false; });
                // With one call or none the headset's hold is lifted by `unhold`. With two or more
                // that step is left out and the hook-off below follows directly.
                if (flags().numberOfCalls <= 1) step(steps::unhold);
                // Sent also when the hook-off above has just run; without begin and end lines, so
                // the log shows only its success.
                self->runStep(r, steps::hookOff, r.callId, false);
                self->ensureMute(r, true);
            } else {
                self->ensureMute(r, false);
            }
            return;
        }
        if (c.hasHeldCall) {
            if (!c.isInCall) {
                set([](DeviceCall& d) { d.isInCall = true; });
                step(steps::hookOff);
            }
            // Already on hold: nothing is sent again, and the request answers with the call as it
            // is.
            if (flags().isHeld) return;
            set([](DeviceCall& d) {
                // Both flags change under one lock, so a time-out reply cannot show one without
                // the other. `isMuted` matches the `muteOff` sent below.
                d.isHeld = true;
                d.isMuted = false;
            });
            for (auto name : {steps::hookOn, steps::muteOff, steps::hold}) step(name);
            return;
        }
        // `c` was read after the ringing was settled, so true here means the client wants ringing
        // and has it; no reset may follow. What is left below has no ringing, active or held call.
        if (c.isRinging) return;
        // Nothing to show: a reset, queued behind every waiting request of this
        // client process, answers.
        Reply reply = std::move(r.reply);
        // A moved-from object need not be empty, so it is emptied by hand: `enqueueCallRequest`
        // tests the reply to know that this request must not answer.
        r.reply = Reply();
        // Passes on the same DeviceCall object, so the client gets back the one it sent, with its
        // flags cleared, and the same client, so the reset keeps its turn.
        self->resetDeviceToDefautlState(r.deviceId, r.call, std::move(reply), r.client);
    });
}

// ---- event fan-out ----------------------------------------------------------

template <class Event>
void XPCListenerForEarbase::fanOut(std::string mainLine, std::string_view selector, std::shared_ptr<Event> event,
                                   sharedmodel::LogsLevel level) {
    auto self = shared_from_this();
    // Runs on the main queue, where `delegates_` is changed, so the list cannot change under the
    // loop. `selector` is captured as a view and not copied: pass one of the `gearbase::selectors`
    // constants, not a temporary string.
    mainQueue_->async([self, mainLine = std::move(mainLine), selector, event, level] {
        self->log(mainLine, kScope0, level);
        // The proxies get the same event object one after another. An exception from one is caught
        // inside the loop, so the remaining clients still get the event.
        for (const auto& proxy : self->delegates_) {
            try {
                proxy->invoke(selector, Values{ObjectPtr(event)});
            } catch (const std::exception&) {
                // A proxy that cannot take the event (a programming error) is skipped.
            }
        }
    });
}

void XPCListenerForEarbase::configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) {
    fanOut("`configMessageDidReceive`", gearbase::selectors::configMessageDidReceive, std::move(message));
}

bool XPCListenerForEarbase::repeatsLastPingAnswer(const gearbase::DeviceCallControlMessage& message) {
    return pingAnswers_.repeatsLast(message);
}

void XPCListenerForEarbase::forgetPingAnswers(const gearbase::USBDeviceEvent& event) { pingAnswers_.forget(&event); }

void XPCListenerForEarbase::callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> message) {
    // Built while `message` is still held, as it is moved into `fanOut` below. A message without a
    // command leaves that part of the line blank.
    std::string line = fmt::format("`callControlMessageDidReceive` event is {} command is {}",
                                   gearbase::description(message->hsEvent()),
                                   message->hsCommand() ? gearbase::description(*message->hsCommand()) : "");
    // A repeated ping answer is logged at debug level instead of info; the clients get the event
    // either way.
    const auto level = repeatsLastPingAnswer(*message) ? sharedmodel::logs::debug : sharedmodel::logs::info;
    fanOut(std::move(line), gearbase::selectors::callControlMessageDidReceive, std::move(message), level);
}

void XPCListenerForEarbase::updateStatusMessageDidReceive(
    std::shared_ptr<gearbase::DeviceUpdateStatusMessage> message) {
    std::string line =
        fmt::format("`updateStatusMessageDidReceive` command is {}",
                    message->hsCommand() == gearbase::DeviceUpdateStatusCommandType::muteOn ? "muteOn" : "muteOff");
    fanOut(std::move(line), gearbase::selectors::updateStatusMessageDidReceive, std::move(message));
}

void XPCListenerForEarbase::deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> event) {
    const auto& status = event->usbStatus();
    // Logged at once on the calling thread, while the "delegates foreach" line follows on the main
    // queue when the event is handed out. The error code has at least two hex digits, so 5 is
    // written 0x05; without a status it is 0x00.
    log(fmt::format("`deviceStatusDidChange` serialKey is {} category is {} errorCode is 0x{:02X}",
                    event->deviceId() ? outsideText(event->deviceId()->description()) : std::string(),
                    status ? std::string(gearbase::identifier(status->category())) : std::string(),
                    status ? static_cast<std::uint32_t>(status->errorCode()) : 0u),
        kScope0, sharedmodel::logs::info);
    fanOut("`deviceStatusDidChange`: delegates foreach", gearbase::selectors::deviceStatusDidChange, std::move(event));
}

void XPCListenerForEarbase::deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    log("`deviceDidInsert`", kScope0, sharedmodel::logs::info);
    fanOut("`deviceDidInsert`: delegates foreach", gearbase::selectors::deviceDidInsert, std::move(event));
}

void XPCListenerForEarbase::deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    // Done before the event is moved on. Only this step needs the event to be there, hence the
    // test.
    if (event) forgetPingAnswers(*event);
    log("`deviceDidRemove`", kScope0, sharedmodel::logs::info);
    fanOut("`deviceDidRemove`: delegates foreach", gearbase::selectors::deviceDidRemove, std::move(event));
}

}  // namespace gearbaseservice

namespace gearbaseservice {
// With default options the listener runs on the system clock, the platform's main queue and a
// newly created Earbase.
std::shared_ptr<XPCListenerForEarbase> XPCListenerForEarbase::create() { return create(Options{}); }
}  // namespace gearbaseservice
