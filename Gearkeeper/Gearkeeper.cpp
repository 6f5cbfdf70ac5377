// The controller's frame: construction, the shared instance, fields, `configure`,
// `resetAllHandlers` and the bookkeeping of the handler dictionaries.
#include "Gearkeeper/Gearkeeper.h"

#include <fmt/format.h>

#include <random>
#include <utility>

namespace gearkeeper {

namespace dispatch = platform::dispatch;
using platform::archive::ErrorObject;

namespace {

// Calls f(name, member) for each handler dictionary, in field order.
template <class F>
void forEachTable(F&& f) {
    using H = Gearkeeper::HandlerTables;
    // The strings must match the field names, since pendingKeys compares them. A dictionary left
    // out here would be skipped by resets, link failures and pendingCount, so its completions
    // would wait on.
    f("devicesHandlers", &H::devicesHandlers);
    f("devicesLiteHandlers", &H::devicesLiteHandlers);
    f("deviceHandlers", &H::deviceHandlers);
    f("settingsHandlers", &H::settingsHandlers);
    f("settingsAndVoicePromptLanguagesAndPhoneNamesHandlers", &H::settingsAndVoicePromptLanguagesAndPhoneNamesHandlers);
    f("firmwareUpdateHandlers", &H::firmwareUpdateHandlers);
    f("firmwareInfoHandlers", &H::firmwareInfoHandlers);
    f("stringsHandlers", &H::stringsHandlers);
    f("intsHandlers", &H::intsHandlers);
    f("deviceIdHandlers", &H::deviceIdHandlers);
    f("errorHandlers", &H::errorHandlers);
    f("callHandlers", &H::callHandlers);
    f("registrationsHandlers", &H::registrationsHandlers);
}

// What a reset passes to a pending completion beside the error: empty lists for
// the list replies (present ones for texts and integers), nothing otherwise.
template <class T>
void failWith(const std::function<void(std::vector<std::shared_ptr<T>>, OptionalError)>& c, const ErrorObject& e) {
    c({}, e);
}
// The passes over the dictionaries pick a failWith by the stored completion's type, so a
// dictionary with a new completion signature needs an overload of its own to compile.
template <class T>
void failWith(const std::function<void(std::shared_ptr<T>, OptionalError)>& c, const ErrorObject& e) {
    c(nullptr, e);
}
template <class T>
void failWith(const std::function<void(std::optional<std::vector<T>>, OptionalError)>& c, const ErrorObject& e) {
    c(std::vector<T>{}, e);
}
void failWith(const gearbase::Gearbase::SettingsAndListsCompletion& c, const ErrorObject& e) {
    c(nullptr, std::nullopt, std::nullopt, e);
}
void failWith(const gearbase::Gearbase::ErrorCompletion& c, const ErrorObject& e) { c(e); }

}  // namespace

std::string newRequestKey() {
    // One generator per thread, seeded at the thread's first key, so threads need no lock between
    // them.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uint64_t high = generator();
    std::uint64_t low = generator();
    // Bits 12 to 15 become 4, the first digit of the third group: a low half-word of 0xABCD turns
    // into 0x4BCD.
    high = (high & ~0xF000ULL) | 0x4000ULL;            // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B: a top byte of 0xFF
    // turns into 0xBF.
    low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
    // With high 0x0123456789AB4DEF and low 0x8123456789ABCDEF this gives
    // 01234567-89AB-4DEF-8123-456789ABCDEF; zero padding keeps the length at 36 characters.
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                       low >> 48, low & 0xFFFFFFFFFFFFULL);
}

// Members initialise in declaration order, so environment_ already holds the moved-in value when
// relinkBackoff_ reads its delays; the parameter has been moved from by then.
Gearkeeper::Gearkeeper(std::string softphoneName, std::int64_t mmiProvider, std::int64_t sysProvider,
                       Environment environment)
    : softphoneName_(std::move(softphoneName)),
      mmiProvider_(mmiProvider),
      sysProvider_(sysProvider),
      environment_(std::move(environment)),
      queue_(dispatch::mainQueue()),
      relinkQueue_(dispatch::Queue::serial("Gearkeeper.Relink")),
      relinkBackoff_({environment_.firstRelinkDelay, environment_.longestRelinkDelay}) {}

Gearkeeper::~Gearkeeper() = default;

std::shared_ptr<Gearkeeper> Gearkeeper::create(bool shouldNotUseXPCService, std::string softphoneName,
                                               std::int64_t mmiProvider, std::int64_t sysProvider,
                                               Environment environment) {
    // The constructor is protected, so make_shared cannot reach it. A shared_ptr must own the
    // object before connect() runs, because shared_from_this() throws until then.
    std::shared_ptr<Gearkeeper> instance(
        new Gearkeeper(std::move(softphoneName), mmiProvider, sysProvider, std::move(environment)));
    // With false no link is made: the instance starts without a data source, and its requests fail
    // until configure() supplies one. The same holds in the main application.
    if (!shouldNotUseXPCService) return instance;
    if (instance->bundle().isMainApp()) return instance;
    instance->connect();
    return instance;
}

const std::shared_ptr<Gearkeeper>& Gearkeeper::shared() {
    // The initialiser runs once while concurrent first callers wait. Nothing it runs on this
    // thread may call shared() again, since re-entering a static's initialiser is undefined.
    static const std::shared_ptr<Gearkeeper> instance = [] {
        const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
        // The shared instance is used on the main queue, where its replies and
        // events go on to: its connection is read on the main queue's loop, with no
        // thread of its own to hand each message over.
        Environment environment;
        environment.connection.queue =
            dispatch::Queue::onRunLoop("Gearkeeper.Connection", dispatch::mainQueue()->runLoop());
        return create(true, "Common", bundle.mmiProvider(), bundle.sysProvider(), std::move(environment));
    }();
    return instance;
}

const sharedmodel::MainAppBundle& Gearkeeper::bundle() const {
    return environment_.bundle ? *environment_.bundle : sharedmodel::MainAppBundle::mainAppBundle();
}

sharedmodel::GroupDefaults& Gearkeeper::defaults() const {
    return environment_.defaults ? *environment_.defaults : sharedmodel::GroupDefaults::group();
}

// ---- fields ----------------------------------------------------------------------------------

std::vector<std::string> Gearkeeper::callControlCommands() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while reply threads append.
    return callControlCommands_;
}

void Gearkeeper::setCallControlCommands(std::vector<std::string> commands) {
    std::lock_guard lock(mutex_);
    callControlCommands_ = std::move(commands);
}

void Gearkeeper::appendCallControlCommand(std::string command) {
    std::lock_guard lock(mutex_);
    callControlCommands_.push_back(std::move(command));
}

std::shared_ptr<gearbase::GearbaseDelegate> Gearkeeper::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Gearkeeper::setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<GearkeeperDelegate> Gearkeeper::controllerDelegate() const {
    std::lock_guard lock(mutex_);
    return controllerDelegate_.lock();
}

void Gearkeeper::setControllerDelegate(std::weak_ptr<GearkeeperDelegate> delegate) {
    std::lock_guard lock(mutex_);
    controllerDelegate_ = std::move(delegate);
}

std::shared_ptr<platform::xpc::Connection> Gearkeeper::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

std::shared_ptr<gearbase::Gearbase> Gearkeeper::dataSource() const {
    std::lock_guard lock(mutex_);
    return dataSource_;
}

void Gearkeeper::configure(std::shared_ptr<gearbase::Gearbase> dataSource) {
    std::lock_guard lock(mutex_);
    dataSource_ = std::move(dataSource);
    // Generation 0 belongs to no connection, so a failing link leaves requests sent on this source
    // pending. Requests already sent keep the generation recorded for them.
    dataSourceGeneration_ = 0;
}

void Gearkeeper::configureLink(std::shared_ptr<gearbase::Gearbase> dataSource, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    dataSource_ = std::move(dataSource);
    dataSourceGeneration_ = generation;
}

void Gearkeeper::setUnavailablePayload(platform::archive::UserInfo payload) {
    std::lock_guard lock(mutex_);
    unavailablePayload_ = std::move(payload);
}

void Gearkeeper::setServiceRestartHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    serviceRestartHandler_ = std::move(handler);
}

void Gearkeeper::setServiceUnreachableHandler(std::function<void()> handler) {
    // The failure's first sight reads the handler under the same lock as it marks
    // the service unreached: either it calls this handler, or this handler is
    // set after the mark and hears it here.
    bool unreached = false;
    {
        std::lock_guard lock(mutex_);
        serviceUnreachableHandler_ = handler;
        unreached = unreached_;
    }
    // Called after the lock is released, since the mutex is not recursive and the handler may use
    // this instance's locking methods.
    if (unreached && handler) handler();
}

platform::archive::ErrorObject Gearkeeper::noDataSource() const {
    auto error = platform::archive::toErrorObject(GearkeeperError::connectionWithDataSourceInvalid);
    std::lock_guard lock(mutex_);
    error.userInfo = unavailablePayload_;
    return error;
}

void Gearkeeper::initialize(std::string, std::int64_t, std::int64_t) {}

// ---- the handler dictionaries -------------------------------------------------------------------

void Gearkeeper::resetAllHandlers(const ErrorObject& error) {
    forEachTable([&](std::string_view, auto member) {
        std::remove_reference_t<decltype(handlers_.*member)> taken;
        {
            std::lock_guard lock(mutex_);
            // The swap claims the whole dictionary at once. The lock is taken anew for each
            // dictionary, so a completion may send a new request: one stored in a dictionary still
            // to come fails in this same pass, while one stored in a dictionary already done stays
            // pending.
            taken.swap(handlers_.*member);
            // Both maps lose a key under the same lock; otherwise the generations of finished
            // requests would pile up.
            for (const auto& entry : taken) requestGenerations_.erase(entry.first);
        }
        for (auto& entry : taken) failWith(entry.second, error);
    });
}

void Gearkeeper::failRequestsOf(std::uint64_t generation, const ErrorObject& error) {
    forEachTable([&](std::string_view, auto member) {
        std::remove_reference_t<decltype(handlers_.*member)> taken;
        {
            std::lock_guard lock(mutex_);
            auto& handlers = handlers_.*member;
            for (auto it = handlers.begin(); it != handlers.end();) {
                auto sent = requestGenerations_.find(it->first);
                // A key with no recorded generation is left pending too. If generation 2 fails
                // while A was sent on 1 and B on 2, only B is taken.
                if (sent == requestGenerations_.end() || sent->second != generation) {
                    ++it;
                    continue;
                }
                requestGenerations_.erase(sent);
                // it++ steps on before extract invalidates the iterator to the taken node; the
                // other iterators stay valid. The node changes maps without copying its
                // completion.
                taken.insert(handlers.extract(it++));
            }
        }
        for (auto& entry : taken) failWith(entry.second, error);
    });
}

std::size_t Gearkeeper::pendingCount() const {
    std::size_t count = 0;
    // One lock spans the whole walk, so the count belongs to a single moment. Locking mutex_ again
    // inside the visitor would deadlock.
    std::lock_guard lock(mutex_);
    forEachTable([&](std::string_view, auto member) { count += (handlers_.*member).size(); });
    return count;
}

std::vector<std::string> Gearkeeper::pendingKeys(std::string_view dictionary) const {
    std::vector<std::string> keys;
    std::lock_guard lock(mutex_);
    forEachTable([&](std::string_view name, auto member) {
        // An unknown name matches no dictionary and gives an empty list. Keys come in the map's
        // unspecified order.
        if (name != dictionary) return;
        for (const auto& entry : handlers_.*member) keys.push_back(entry.first);
    });
    return keys;
}

}  // namespace gearkeeper
