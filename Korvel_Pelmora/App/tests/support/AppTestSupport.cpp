#include "support/AppTestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "Gearbase/GearbaseError.h"
#include "Platform/Dispatch/Qt/MainQueueBridge.h"
#include "Korvel_Pelmora/App/Splash.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/PrivateRuntime.h"
#include "SharedModel/AppVersionHash.h"
#include "SharedModel/PelmoraInterfaces.h"

namespace pelmoratest {

namespace fs = std::filesystem;
using namespace platform::xpc;

// Qt's font configuration keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

void ensureApplication() {
    // A function-local static, so the application is made on the first call and then shared by all
    // tests of the process. The platform variable has to be set before QApplication is
    // constructed; the final 0 leaves a value chosen by the caller in place.
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Private folders for everything the process keeps (sockets, locks, logs,
        // Qt's caches), so that test programs can run side by side.
        static platform::testsupport::PrivateFolders folders("pelmora-app-test");
        // QApplication keeps referring to argc and argv for as long as it lives, hence the static
        // storage.
        static int argc = 1;
        static char name[] = "PelmoraApp_tests";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        // Tests close their last window and go on; without this Qt would ask the application to
        // quit.
        QApplication::setQuitOnLastWindowClosed(false);
        new platform::dispatch::MainQueueBridge(app);
        return app;
    }();
    (void)application;
}

// Returns true as soon as the condition holds and false once the limit has passed. The condition
// is tested before the clock, so one that already holds needs no event loop, and one fulfilled in
// a late last round still counts.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QEventLoop loop;
        // Ends the round after about 2 ms even if no other event arrives, so the condition is
        // polled regularly.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs for the whole span whatever happens, which suits checks that something does not occur.
void runFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(span.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- FakeWebView -------------------------------------------------------------------------

FakeWebView::FakeWebView() = default;

// A view that has a parent belongs to that widget and is deleted with it; only one without a
// parent is deleted here.
FakeWebView::~FakeWebView() {
    // The view may sit in a window that the test still holds.
    if (view_ && !view_->parent()) delete view_.data();
}

// Creates the view on first use and returns the same one afterwards. This is also the point at
// which viewLoaded() turns true, which tests use to see that the delegate has got this far.
QWidget* FakeWebView::view() {
    if (!view_) {
        view_ = new QLabel(QStringLiteral("web page"));
        view_->setObjectName(QStringLiteral("webView"));
        viewLoaded_ = true;
    }
    return view_;
}

void FakeWebView::setDidFinishLoading(std::function<void()> hook) { hook_ = std::move(hook); }

void FakeWebView::callWebHandler(std::string_view name) { handlerCalls_.emplace_back(name); }

// Calls with data go into both lists, calls without only into handlerCalls_, so positions in the
// two lists need not match.
void FakeWebView::callWebHandler(std::string_view name, const nlohmann::json& data) {
    handlerCalls_.emplace_back(name);
    handlerData_.emplace_back(std::string(name), data);
}

void FakeWebView::loadPage(std::string_view pageSelector) {
    // The serial is read at the moment of the call, so each entry keeps the device selected then,
    // even if the selection changes later. Without defaults it stays empty.
    loads_.push_back({std::string(pageSelector), defaults ? defaults->selectedDeviceSerial() : std::nullopt});
}

void FakeWebView::finishLoading() {
    // Calls a copy, because the hook may clear or replace hook_ while it runs, which would
    // otherwise destroy the function being executed.
    if (auto hook = hook_) hook();
}

// ---- StandInAgent ------------------------------------------------------------------------

namespace {
class Recorder final : public ExportedObject {
public:
    explicit Recorder(std::function<void(Invocation&)> record) : record_(std::move(record)) {}
    void invoke(Invocation invocation) override { record_(invocation); }

private:
    std::function<void(Invocation&)> record_;
};

// Lets a plain function decide about new connections in place of a delegate class.
class Accept final : public ListenerDelegate {
public:
    explicit Accept(std::function<bool(const std::shared_ptr<Connection>&)> accept) : accept_(std::move(accept)) {}
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        return accept_(connection);
    }

private:
    std::function<bool(const std::shared_ptr<Connection>&)> accept_;
};
}  // namespace

StandInAgent::StandInAgent(std::string name) : service_(std::move(name)) {
    // The handlers capture the shared state and not the StandInAgent itself, so they do not depend
    // on its address.
    service_.setStartHandler([state = state_](Listener& listener) {
        listener.setDelegate(std::make_shared<Accept>([state](const std::shared_ptr<Connection>& connection) {
            // Seen from the agent's side: it exports the helper's interface and calls the main
            // app's.
            connection->setExportedInterface(sharedmodel::interfaceForHelperApp());
            connection->setRemoteObjectInterface(sharedmodel::interfaceForMainApp());
            connection->setExportedObject(std::make_shared<Recorder>([state](Invocation& invocation) {
                {
                    // Recorded before any reply is sent, so a test that has seen the answer also
                    // finds the message. The lock ends with this block and is not held while
                    // replying.
                    std::lock_guard lock(state->mutex);
                    state->messages.push_back({invocation.selector, invocation.arguments});
                }
                if (invocation.selector == "devicesWithCompletion:") {
                    // An empty device list and no error: the answer of an agent with nothing
                    // connected.
                    invocation.reply({Values::list<gearbase::Device>({}), Nil{}});
                }
                if (invocation.selector == sharedmodel::kCheckForConfigurationUpdatesWithReplySelector) {
                    std::optional<std::string> summary;
                    {
                        // Copied under the lock and used outside it, as a test may set another
                        // summary from its own thread.
                        std::lock_guard lock(state->mutex);
                        summary = state->configurationSummary;
                    }
                    // Without a summary the request is recorded but stays unanswered, which lets a
                    // test look at the time spent waiting.
                    if (summary) invocation.reply({*summary});
                }
            }));
            {
                std::lock_guard lock(state->mutex);
                state->client = connection;
            }
            connection->resume();  // kept first: once a message of it is seen, it can be answered
            return true;
        }));
    });
}

StandInAgent::~StandInAgent() {
    std::shared_ptr<Connection> client;
    {
        std::lock_guard lock(state_->mutex);
        // Moved out under the lock and invalidated after it, so that a handler that needs the
        // mutex meanwhile cannot block against this destructor.
        client = std::move(state_->client);
    }
    if (client) client->invalidate();
}

std::vector<std::string> StandInAgent::selectors() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& m : state_->messages) out.push_back(m.selector);
    return out;
}

std::vector<StandInAgent::Message> StandInAgent::messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::size_t StandInAgent::count(const std::string& selector) const {
    // selectors() takes the lock and returns a copy, so nothing is locked here while counting.
    auto all = selectors();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), selector));
}

void StandInAgent::answerConfigurationCheck(std::optional<std::string> summary) {
    // Applies to checks that arrive from now on; one received earlier without a summary is not
    // answered afterwards.
    std::lock_guard lock(state_->mutex);
    state_->configurationSummary = std::move(summary);
}

std::shared_ptr<Connection> StandInAgent::client() const {
    std::lock_guard lock(state_->mutex);
    return state_->client;
}

void StandInAgent::send(const std::string& selector, Values arguments) {
    // Needs an accepted connection: client() is empty until the app has connected.
    client()->remoteObjectProxy()->invoke(selector, std::move(arguments));
}

// ---- AppFixture --------------------------------------------------------------------------

sharedmodel::MainAppBundle AppFixture::bundle() {
    // SetUp() passes the same 81 and 82 to the Gearkeeper, and the helper's name is also the file
    // name of the placeholder, so these values have to change together.
    return sharedmodel::MainAppBundle::fromJSON({{"EarlinkAppVersion", "1.2.3.45"},
                                                 {"MMIProvider", 81},
                                                 {"SYSProvider", 82},
                                                 {"PELMORA_HELPER_PRODUCT_NAME", "Korvel_Pelmora_Helper"},
                                                 {"PELMORA_HELPER_BUNDLE_IDENTIFIER", "Korvel_Pelmora_Helper"}});
}

void AppFixture::SetUp() {
    ensureApplication();
    fs::create_directories(root.path() / "bundle" / "LoginItems");
    const fs::path agent = root.path() / "bundle" / "LoginItems" / "Korvel_Pelmora_Helper";
    // A placeholder the stand-in agent serves for. Group-writable, so that a
    // connection that finds no agent never starts it on demand.
    std::ofstream(agent) << "#!/bin/sh\n";
    ::chmod(agent.c_str(), 0775);

    gearkeeper::Gearkeeper::Environment keeperEnvironment;
    keeperEnvironment.bundle = std::make_shared<const sharedmodel::MainAppBundle>(bundle());
    keeperEnvironment.defaults = &defaults;
    keeper = gearkeeper::Gearkeeper::create(false, "Common", 81, 82, keeperEnvironment);

    sharedmodel::setAlertPresenter(alerts);
    web->defaults = &defaults;

    environment_.bundle = bundle();
    environment_.bundleLocation = root.path() / "bundle";
    environment_.loginItems = loginItems;
    environment_.defaults = &defaults;
    environment_.gearkeeper = keeper;
    // The callbacks capture the fixture and read its members when called. A test can therefore
    // change hasMainWindow or processEnvironment after the launch, whereas the plain values above
    // have to be set before the delegate is created.
    environment_.makeWebViewController = [this] { return web; };
    environment_.attention = attention;
    environment_.processEnvironment = [this] { return processEnvironment; };
    environment_.hasMainWindow = [this] { return hasMainWindow; };
    environment_.terminate = [this] { ++terminations; };
    environment_.showAboutPanel = [this](const pelmora::AboutPanelOptions& o) { aboutPanels.push_back(o); };
    environment_.startLogging = [] {};
    // Short delays keep the tests quick, yet leave a gap in which a test can check that nothing
    // has happened so far.
    environment_.agentStartDelay = std::chrono::milliseconds(50);
    environment_.attentionStartDelay = std::chrono::milliseconds(20);
    environment_.attentionInterval = std::chrono::milliseconds(60);
}

void AppFixture::TearDown() {
    // The delegate goes before the window it was given. Deleting the window is harmless if there
    // was none.
    delegate.reset();
    delete window;
    window = nullptr;
    // Blocks the delegate queued run while nobody waits for them any more.
    runFor(std::chrono::milliseconds(5));
    // The presenter is set for the whole process, so it is cleared to keep it from reaching into
    // the next test.
    sharedmodel::setAlertPresenter(nullptr);
}

std::shared_ptr<pelmora::AppDelegate> AppFixture::makeDelegate() {
    delegate = pelmora::AppDelegate::create(environment_);
    return delegate;
}

// Hashes the same bundle that SetUp() gives the environment, so the stored version and the running
// one agree.
void AppFixture::storeCurrentVersionHash() { defaults.setCurrentAppVersionHash(pelmora::bundleVersionHash(bundle())); }

void AppFixture::removeAgentBundle() { fs::remove(root.path() / "bundle" / "LoginItems" / "Korvel_Pelmora_Helper"); }

std::optional<platform::archive::UserInfo> AppFixture::pageFailure(std::chrono::milliseconds limit) {
    std::optional<platform::archive::ErrorObject> failure;
    bool answered = false;
    keeper->devices([&](auto, auto error) {
        failure = error;
        answered = true;
    });
    // Empty both if the devices arrive without an error and if no answer comes within the limit;
    // otherwise the payload made from the error.
    if (!runUntil([&] { return answered; }, limit) || !failure) return std::nullopt;
    return gearbase::gearbaseErrorPayloadOrDefault(*failure);
}

std::size_t AppFixture::pageCalls(const std::string& name) const {
    const auto calls = web->handlerCalls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

void AppFixture::launch(bool withWindow) {
    // A delegate that the test made beforehand is kept, so it can be prepared before the launch.
    if (!delegate) makeDelegate();
    if (withWindow) {
        window = new pelmora::MainWindow;
        // Closing then only hides the window, so the fixture's pointer stays valid and TearDown()
        // can delete it.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setContentViewController(new pelmora::SplashViewController);
        // The delegate knows its window before the first start call. The order below matters too:
        // the window is shown between the two launch notifications, with the splash as its
        // content.
        delegate->setMainWindow(window);
    }
    delegate->awakeFromNib();
    delegate->applicationWillFinishLaunching();
    if (window) window->show();
    delegate->applicationDidFinishLaunching();
}

}  // namespace pelmoratest
