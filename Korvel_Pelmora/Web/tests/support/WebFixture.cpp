/*
 * Builds the surroundings of a real web page under test and the helpers that drive it. SetUp wires
 * an in-memory store, a recording data source and the two keepers into environment_,
 * makeController turns that environment into a shown web view, and TearDown undoes it in order. A
 * test changes environment_ between SetUp and makeController, since the controller is constructed
 * from it. The page helpers are built on js, and their waits run Qt's events, because script
 * results and bridge traffic arrive while this thread is waiting. Traffic gathers in traffic_
 * behind a mutex, and the request counts are taken from copies of it.
 */
#include "support/WebFixture.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora/Web/BundlePage.h"
#include "Platform/Dispatch/Qt/tests/support/RunEvents.h"

namespace webtest {

std::filesystem::path builtWwwFolder() { return KORVEL_TEST_WWW; }

const sharedmodel::MainAppBundle& builtBundle() {
    // Read once per test program; the static keeps the returned reference valid for all later
    // tests.
    static const auto bundle = sharedmodel::MainAppBundle::fromFile(KORVEL_TEST_INFO_FILE);
    return bundle;
}

// How long a test waits for the page to load, and so the page request's time-out.
constexpr std::chrono::milliseconds kPageLoadWait = std::chrono::seconds(90);

Json defaultPayload() { return gearbase::payloadJSON(gearbase::defaultPayload()); }

std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (auto& line : gearkeepertest::logLines()) {
        // Strips the tag by position: in "[scope 3] hello" the "] " is found at 8, so the text
        // from 10 on, "hello", is kept. A line without the tag, or with one that never closes,
        // stays whole.
        auto end = line.starts_with("[scope ") ? line.find("] ") : std::string::npos;
        lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
}

// Counts lines equal to `line` as a whole once the tag is gone; a line that merely contains it
// does not count.
std::size_t loggedCount(const std::string& line) { return std::ranges::count(logged(), line); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return qttest::runEventsUntil(done, timeout);
}

void WebFixture::SetUp() {
    gearkeepertest::logLines();  // starts the capturing sink
    // The sink outlives a single test, so lines left by the one before are dropped here and
    // loggedCount starts from zero.
    gearkeepertest::clearLogLines();
    store_ = std::make_shared<platform::defaults::MemoryStore>();
    defaults_ = std::make_unique<sharedmodel::GroupDefaults>(store_);
    gearkeeper::Gearkeeper::Environment keeperEnvironment;
    keeperEnvironment.bundle = std::make_shared<sharedmodel::MainAppBundle>(
        sharedmodel::MainAppBundle::fromJSON({{"EarlinkAppVersion", "1.2.3.4"}}));
    keeperEnvironment.defaults = defaults_.get();
    source_ = std::make_shared<RecordingGearbase>();
    keeper_ = gearkeeper::Gearkeeper::create(false, "Common", 7, 8, keeperEnvironment);
    // The data source is in place before a page can exist, so the page's first requests already
    // find it.
    keeper_->configure(source_);
    cloudkeeper::Cloudkeeper::Options serverOptions;
    serverOptions.defaults = defaults_.get();
    serverOptions.gearkeeper = keeper_;
    cloudkeeper::FirmwareDownloads::Options downloadOptions;
    downloadOptions.temporaryDirectory = downloadsFolder_.path();
    cloudkeeper_ = cloudkeeper::Cloudkeeper::create(serverOptions, downloadOptions);
    environment_.cloudkeeper = cloudkeeper_;
    environment_.gearkeeper = keeper_;
    environment_.defaults = defaults_.get();
    environment_.wwwFolder = builtWwwFolder();
    // A test program is no bundle's executable: the page lists the build's components.
    environment_.licenseComponents = builtBundle().licenseComponents();
    // Fixed to English, because tests compare the words the page shows and must not depend on the
    // machine's locale.
    environment_.webLocaleIdentifier = [] { return std::string("en"); };
    // Opens nothing and reports that; a test that follows links puts its own function here before
    // makeController.
    environment_.openUrl = [](const QUrl&) { return false; };
    environment_.terminateApplication = [] {};
    // The controller stops a load still running at the request's time-out, after
    // which no finish comes: the page gets as long as loadPage waits for it.
    environment_.pageRequestTimeout = kPageLoadWait;
}

namespace {

// Settings whose file the disk does not take: every write that changes something
// throws the system's error, as a file store's does on a full disk.
class FullDiskStore final : public platform::defaults::Store {
public:
    explicit FullDiskStore(platform::defaults::Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

protected:
    platform::defaults::Dictionary load() const override { return dictionary_; }
    void commit(const std::function<void(platform::defaults::Dictionary&)>& change) override {
        // The change is tried on a copy, so one that leaves the values equal returns quietly and
        // any other throws ENOSPC. dictionary_ itself stays as constructed, and a later load()
        // still reads the first values.
        platform::defaults::Dictionary next = dictionary_;
        change(next);
        if (next != dictionary_)
            throw std::system_error(ENOSPC, std::generic_category(), "cannot write /settings/group.json");
    }

private:
    const platform::defaults::Dictionary dictionary_;
};

}  // namespace

// Must come before makeController. Only the controller's settings are swapped: keeper_ and
// cloudkeeper_ were created with defaults_ and keep it. The fixture owns the new object because
// environment_ holds a bare pointer to it.
void WebFixture::useFullDisk(const Json& dictionary) {
    fullDiskDefaults_ = std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<FullDiskStore>(dictionary));
    environment_.defaults = fullDiskDefaults_.get();
}

void WebFixture::TearDown() {
    // The controller goes first, while the keepers and settings its environment refers to still
    // exist.
    controller_.reset();
    // The condition is never true, so this runs events for the full 20 ms and lets what the
    // controller left queued happen before the rest is taken down.
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
    cloudkeeper_.reset();
    source_->clear();
    keeper_->configure(nullptr);
    // An empty block run synchronously on the main queue returns after the work queued ahead of
    // it, so none of that work is left to run once the fixture's members are destroyed.
    platform::dispatch::mainQueue()->sync([] {});
}

void WebFixture::makeController(bool load) {
    controller_ = std::make_unique<pelmoraweb::WebViewController>(environment_);
    controller_->resize(1024, 768);
    controller_->show();
    if (load) loadPage();
}

// A failed ASSERT here returns from this function alone; the test that called it goes on to its
// next statement.
void WebFixture::loadPage() {
    // Shared with the connection, which outlives this call when the page does not
    // load in time (it would then write to a finished stack frame).
    auto finished = std::make_shared<bool>(false);
    // Connected before viewDidLoad starts the load, so the finish cannot be missed; single-shot,
    // so a later navigation does not fire it again.
    QObject::connect(
        controller_.get(), &pelmoraweb::WebViewController::navigationFinished, controller_.get(),
        [finished] { *finished = true; }, Qt::SingleShotConnection);
    controller_->viewDidLoad();
    // Installed before the first wait below runs any events. It captures the fixture, which
    // outlives the controller because TearDown resets the controller first.
    controller_->wkBridge()->setTrafficObserver([this](const pelmoraweb::WebBridge::Traffic& entry) {
        std::lock_guard lock(trafficMutex_);
        traffic_.push_back(entry);
    });
    // The web engine's first load has taken over 30 s on a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return *finished; }, kPageLoadWait)) << "the page did not load";
    // A finished navigation does not mean the page's script has its bridge, so connection is a
    // second wait, with waitUntil's default of 30 seconds.
    ASSERT_TRUE(waitUntil([&] { return js("window.korvelBridge && window.korvelBridge.connected === true").toBool(); }))
        << "the bridge did not connect";
}

QVariant WebFixture::js(const QString& script) {
    // Shared with the callback, which may come after a time-out.
    struct Result {
        bool done = false;
        QVariant value;
    };
    auto result = std::make_shared<Result>();
    controller_->webView()->page()->runJavaScript(script, [result](const QVariant& value) {
        result->value = value;
        result->done = true;
    });
    // A time-out is recorded as a failure and the caller gets an invalid QVariant, which reads as
    // false, 0 or an empty string.
    if (!waitUntil([&] { return result->done; })) ADD_FAILURE() << "script did not finish: " << script.toStdString();
    return result->value;
}

std::optional<Json> WebFixture::callFromPage(const std::string& name, const std::optional<Json>& data,
                                             std::chrono::milliseconds timeout) {
    // Each call has its own slot in window.__answers, so an answer that comes after its time-out
    // cannot be taken for a later call's.
    const int slot = nextAnswer_++;
    // The comma belongs to the argument: without data the script becomes callHandler("name",
    // function ...), with the callback as second argument.
    QString args = data ? QString::fromStdString(pelmoraweb::pageJSONText(*data)) + "," : QString();
    // The answer is stored as JSON text, so an answer of null is the string "null" and differs
    // from a slot still unset. The closing true gives js a plain value to return.
    js(QString("window.__answers = window.__answers || {};"
               "korvelBridge.callHandler(%1, %2 function (a) { window.__answers[%3] = JSON.stringify(a); }); true")
           .arg(QString::fromStdString(Json(name).dump()), args)
           .arg(slot));
    QString answer;
    bool got = waitUntil(
        [&] {
            QVariant v = js(QString("window.__answers[%1]").arg(slot));
            if (!v.isValid() || v.isNull()) return false;
            answer = v.toString();
            return true;
        },
        timeout);
    if (!got) return std::nullopt;
    return Json::parse(answer.toStdString());
}

// The page draws once per frame what the last events changed: a person acts on what
// is drawn, so the control is used once the drawing asked for has come.
bool WebFixture::drawn(const std::string& id) {
    // A page without korvelPage or drawingAsked counts as having no drawing to come, so only the
    // control's presence matters there.
    return js(QString("!!document.getElementById('%1') && !(window.korvelPage && korvelPage.drawingAsked &&"
                      " korvelPage.drawingAsked())")
                  .arg(id.c_str()))
        .toBool();
}

// Waits for the control, clicks, then waits for the drawing that follows. Changes that hang on an
// answer from the application come later and need a wait of their own, such as waitForText.
void WebFixture::click(const std::string& id) {
    ASSERT_TRUE(waitUntil([&] { return drawn(id); })) << "no control " << id;
    js(QString("document.getElementById('%1').click(); true").arg(id.c_str()));
    settle();
}
void WebFixture::settle() {
    if (!waitUntil([&] {
            return !js("!!(window.korvelPage && korvelPage.drawingAsked && korvelPage.drawingAsked())").toBool();
        }))
        ADD_FAILURE() << "the page did not draw";
}
void WebFixture::setValue(const std::string& id, const std::string& value) {
    ASSERT_TRUE(waitUntil([&] { return drawn(id); })) << "no control " << id;
    // Both events bubble, so listeners on enclosing elements hear them too. The value goes in as a
    // JSON literal, which takes care of quotes, and the two-argument arg() fills both places in
    // one pass, so a "%1" inside the value is left alone.
    js(QString("(function (el) { el.value = %2; el.dispatchEvent(new Event('input', {bubbles: true}));"
               " el.dispatchEvent(new Event('change', {bubbles: true})); })(document.getElementById('%1')); true")
           .arg(id.c_str(), QString::fromStdString(Json(value).dump())));
    settle();
}
std::string WebFixture::text(const std::string& id) {
    // A missing element reads as empty text, so waitForText simply keeps waiting for one not drawn
    // yet. textContent also includes text that is hidden.
    return js(QString("(document.getElementById('%1') || {}).textContent || ''").arg(id.c_str()))
        .toString()
        .toStdString();
}
bool WebFixture::waitForText(const std::string& id, const std::string& part) {
    bool found = waitUntil([&] { return text(id).find(part) != std::string::npos; });
    if (!found) ADD_FAILURE() << id << " never showed \"" << part << "\" (shows \"" << text(id) << "\")";
    return found;
}
std::size_t WebFixture::requests(const std::string& name) const {
    return std::ranges::count_if(traffic(), [&](const auto& e) {
        return e.kind == pelmoraweb::WebBridge::Traffic::Kind::request && e.name == name;
    });
}
bool WebFixture::waitForRequests(const std::string& name, std::size_t n) {
    // `n` is a total since the traffic was last cleared, and more than `n` passes. To wait for a
    // new request, take requests(name) before the action and wait for one more.
    bool got = waitUntil([&] { return requests(name) >= n; });
    if (!got) ADD_FAILURE() << "expected " << n << " " << name << " requests, saw " << requests(name);
    return got;
}

std::size_t WebFixture::handledReplies(const std::string& name) {
    return js(QString("korvelBridge.handled.replies[%1] || 0").arg(QString::fromStdString(Json(name).dump()))).toUInt();
}
std::size_t WebFixture::handledEvents(const std::string& name) {
    return js(QString("korvelBridge.handled.events[%1] || 0").arg(QString::fromStdString(Json(name).dump()))).toUInt();
}
bool WebFixture::waitForHandledReplies(const std::string& name, std::size_t n) {
    bool got = waitUntil([&] { return handledReplies(name) >= n; });
    if (!got) ADD_FAILURE() << "the page handled " << handledReplies(name) << " answers to " << name << ", not " << n;
    return got;
}
bool WebFixture::waitForHandledEvents(const std::string& name, std::size_t n) {
    bool got = waitUntil([&] { return handledEvents(name) >= n; });
    if (!got) ADD_FAILURE() << "the page handled " << handledEvents(name) << " " << name << " events, not " << n;
    return got;
}

void WebFixture::fence() {
    // The number makes each mark new, so an earlier fence's entry cannot end this wait: "test
    // fence 1" does not contain "test fence 10". Each fence also adds one writeLog request to the
    // traffic.
    const std::string mark = "test fence " + std::to_string(nextFence_++);
    js(QString("korvelBridge.callHandler('writeLog', ['debug', %1]); true")
           .arg(QString::fromStdString(Json(mark).dump())));
    const bool passed = waitUntil([&] {
        return std::ranges::any_of(traffic(), [&](const auto& e) {
            return e.kind == pelmoraweb::WebBridge::Traffic::Kind::request && e.name == "writeLog" &&
                   e.json.find(mark) != std::string::npos;
        });
    });
    if (!passed) ADD_FAILURE() << "the page's requests did not reach the application";
}

bool WebFixture::waitForAnswersHandled(const std::string& name) {
    // The fence comes first so that requests(name) already includes everything sent before. Both
    // counts must start at the page's load, so clearTraffic must not have been called since then.
    fence();
    return waitForHandledReplies(name, requests(name));
}

bool WebFixture::waitForAllAnswersHandled() {
    bool done = waitUntil([&] { return js("korvelBridge.handled.outstanding === 0").toBool(); });
    if (!done) ADD_FAILURE() << js("korvelBridge.handled.outstanding").toInt() << " answers were not handled";
    return done;
}

std::vector<pelmoraweb::WebBridge::Traffic> WebFixture::traffic() const {
    // Returns a copy made under the lock, so callers can walk it while the observer goes on
    // appending.
    std::lock_guard lock(trafficMutex_);
    return traffic_;
}

void WebFixture::clearTraffic() {
    std::lock_guard lock(trafficMutex_);
    traffic_.clear();
}

std::vector<std::pair<std::string, std::string>> WebFixture::calls() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : traffic()) {
        if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::call) out.emplace_back(entry.name, entry.json);
    }
    return out;
}

}  // namespace webtest
