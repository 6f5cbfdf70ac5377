/*
 * Gives each controller test a fresh store, a recording data source, a controller and a running
 * main queue, and captures what is logged. SetUp builds these in dependency order and TearDown
 * releases them while the main queue still runs, stopping that queue last. The log sink is shared
 * by all tests in the process, so each SetUp empties it. The free functions read captured lines,
 * poll for a condition and answer recorded completions.
 */
#include "support/Fixture.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>

#include "Platform/Logging/Logging.h"
#include "SharedModel/Logger.h"

namespace gearkeepertest {

namespace dispatch = platform::dispatch;
using gearbase::Gearbase;
using platform::archive::ErrorObject;

namespace {

// Keeps the bare message text in memory. The base class holds mutex_ while it calls sink_it_, so
// the readers here take the same mutex and return copies that later logging cannot change.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines(bool errorsOnly = false) {
        std::lock_guard lock(mutex_);
        return errorsOnly ? errors_ : lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        errors_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
        // An error line lands in both lists, so the full list keeps the complete order of
        // messages.
        if (msg.level >= spdlog::level::err) errors_.push_back(lines_.back());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
};

// The static local starts the logger and attaches the sink once, on the first call; later calls
// return the same sink. Console and file output are off and the level is trace, so that low-level
// lines are captured too.
std::shared_ptr<LineSink>& sink() {
    static std::shared_ptr<LineSink> instance = [] {
        platform::logging::Options options;
        options.console = false;
        options.file = false;
        options.level = platform::logging::Level::trace;
        sharedmodel::Logger::shared().start("gearkeeper_test", options);
        auto s = std::make_shared<LineSink>();
        s->set_pattern("%v");
        platform::logging::logger()->sinks().push_back(s);
        return s;
    }();
    return instance;
}

}  // namespace

std::vector<std::string> logLines() { return sink()->lines(); }
std::vector<std::string> errorLogLines() { return sink()->lines(true); }
void clearLogLines() { sink()->clear(); }

bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. The deadline is looked at only between polls: a call to done that blocks is not
    // cut short.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The pointer form of any_cast gives null unless the stored type matches exactly, so the chain
// tries each completion type in turn and calls the one that fits. A type missing from the chain
// fails the test and its completion is not called; a new completion type needs a line here.
void answerWithError(const std::any& c, const ErrorObject& e) {
    if (auto* f = std::any_cast<Gearbase::ErrorCompletion>(&c)) return (*f)(e);
    if (auto* f = std::any_cast<Gearbase::DevicesCompletion>(&c)) return (*f)({}, e);
    if (auto* f = std::any_cast<Gearbase::DevicesLiteCompletion>(&c)) return (*f)({}, e);
    if (auto* f = std::any_cast<Gearbase::DeviceCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&c))
        return (*f)(nullptr, std::nullopt, std::nullopt, e);
    if (auto* f = std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::FirmwareInfoCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::TextsCompletion>(&c)) return (*f)(std::nullopt, e);
    if (auto* f = std::any_cast<Gearbase::DeviceIDCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::IntegersCompletion>(&c)) return (*f)(std::nullopt, e);
    if (auto* f = std::any_cast<Gearbase::DeviceCallCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::RegistrationsCompletion>(&c)) return (*f)({}, e);
    ADD_FAILURE() << "unknown completion type " << c.type().name();
}

void GearkeeperFixture::SetUp() {
    // Attaches the sink before the main queue's thread exists, so the logger's sink list is not
    // changed while that thread may be logging.
    sink();
    clearLogLines();
    mainThread_ = std::thread([] { dispatch::runMain(); });
    store_ = std::make_shared<platform::defaults::MemoryStore>();
    defaults_ = std::make_unique<sharedmodel::GroupDefaults>(store_);
    environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
        {{"EarlinkAppVersion", "1.2.3.4"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", "gearkeeper.test.service"}}));
    // The environment holds a plain pointer, so defaults_ must outlive the controllers made from
    // it. The member order helps: keeper_ is declared later and is therefore destroyed first.
    environment_.defaults = defaults_.get();
    source_ = std::make_shared<RecordingGearbase>();
    keeper_ = makeKeeper();
    keeper_->configure(source_);
}

void GearkeeperFixture::TearDown() {
    // Work already queued runs first, so that requests it makes are recorded before the double is
    // cleared. The second drain lets through what clearing and unconfiguring queued. Only then is
    // the queue stopped, since a drain needs it running, and the join needs runMain to return.
    drainMain();
    // Unanswered requests hold the controller, which holds the double.
    source_->clear();
    keeper_->configure(nullptr);
    drainMain();
    dispatch::stopMain();
    mainThread_.join();
}

void GearkeeperFixture::onMain(const std::function<void()>& f) { dispatch::mainQueue()->sync(f); }

std::shared_ptr<gearkeeper::Gearkeeper> GearkeeperFixture::makeKeeper(std::string softphoneName) {
    // Made with `shouldNotUseXPCService` false: never connects.
    return gearkeeper::Gearkeeper::create(false, std::move(softphoneName), 7, 8, environment_);
}

}  // namespace gearkeepertest
