/*
 * Shows the bundle's web page in a widget and carries calls between that page and the application.
 * The constructor only prepares the event relay, the request table and the page timer; the view,
 * its page and the script bridge are made by `configureWebView`, which the first `viewDidLoad`
 * runs. Calls out of the application go through `callWebHandler` to the bridge, and requests from
 * the page go to the bodies taken from the request table. Work from other threads is queued to the
 * GUI thread with a weak pointer to `alive_`, and is dropped there once the destructor has reset
 * it.
 */
#include "Korvel_Pelmora/Web/WebViewController.h"

#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <fmt/format.h>

#include "Korvel_Pelmora/Web/BundlePage.h"
#include "SharedModel/WebLocale.h"

namespace pelmoraweb {

using sharedmodel::MainAppGoToAction;

// Gearkeeper's second receiver of device events: moves each event to the GUI
// thread, where it reaches the controller while the controller lives.
class WebViewController::EventRelay : public gearkeeper::GearkeeperDelegate {
public:
    explicit EventRelay(std::weak_ptr<WebViewController*> controller) : controller_(std::move(controller)) {}

    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) override {
        // The block holds the shared pointer, so the message lives until its turn on the GUI
        // thread; a null message is dropped before anything is queued.
        if (message) relay([message](WebViewController& c) { c.configMessageDidReceive(*message); });
    }
    void callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceID> deviceId) override {
        if (deviceId) relay([deviceId](WebViewController& c) { c.callControlMessageDidReceive(*deviceId); });
    }
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> event) override {
        if (event) relay([event](WebViewController& c) { c.deviceStatusDidChange(*event); });
    }
    void deviceDidInsert(std::shared_ptr<gearbase::DeviceID> deviceId) override {
        if (deviceId) relay([deviceId](WebViewController& c) { c.deviceDidInsert(*deviceId); });
    }
    void deviceDidRemove(std::shared_ptr<gearbase::DeviceID> deviceId) override {
        if (deviceId) relay([deviceId](WebViewController& c) { c.deviceDidRemove(*deviceId); });
    }

private:
    void relay(std::function<void(WebViewController&)> handle) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [controller = controller_, handle = std::move(handle)] {
                // The shared cell holds a plain pointer to the controller, hence the two
                // dereferences. The lock is tried here and not in `relay`, because only on the GUI
                // thread can the controller not end between the test and the call.
                if (auto alive = controller.lock()) handle(**alive);
            },
            Qt::QueuedConnection);
    }

    std::weak_ptr<WebViewController*> controller_;
};

WebViewController::WebViewController(WebViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      environment_(std::move(environment)),
      observationQueue_(environment_.observationQueue
                            ? environment_.observationQueue
                            : platform::dispatch::Queue::serial("WebViewController.observations")) {
    // Must come before the relay and `owner.post`: a weak pointer taken from an empty `alive_`
    // would stay expired and every event and completion would be dropped.
    alive_ = std::make_shared<WebViewController*>(this);
    relay_ = std::make_shared<EventRelay>(alive_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    WebRequestTable::Owner owner;
    // Called from completions that may come after this controller has gone.
    owner.post = [alive = std::weak_ptr<WebViewController*>(alive_)](std::function<void()> block) {
        postWhileAlive(alive, std::move(block));
    };
    owner.window = [this] { return window(); };
    owner.closeApplication = [this] {
        // Set before the hook runs, so code that the hook reaches already sees the flag.
        shouldTerminateApp = true;
        if (environment_.terminateApplication) {
            environment_.terminateApplication();
        } else {
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        }
    };
    requests_ = std::make_unique<WebRequestTable>(environment_, std::move(owner));
    pageTimer_ = new QTimer(this);
    pageTimer_->setSingleShot(true);
    connect(pageTimer_, &QTimer::timeout, this, [this] {
        if (!webView_) return;
        logLine("The page request timed out");
        webView_->stop();
    });
}

WebViewController::~WebViewController() {
    // The observations go first, then `alive_`, so that blocks already queued find nothing to
    // call. The delegate is cleared only if it is still this controller's relay, since another
    // controller may have put its own there; without a view none was ever set.
    removeApplicationSettingsObservers();
    alive_.reset();
    if (webView_ && gearkeeper().controllerDelegate() == relay_) gearkeeper().setControllerDelegate({});
    didFinishLoading = nullptr;
}

gearkeeper::Gearkeeper& WebViewController::gearkeeper() const {
    return environment_.gearkeeper ? *environment_.gearkeeper : *gearkeeper::Gearkeeper::shared();
}

sharedmodel::GroupDefaults& WebViewController::defaults() const {
    return environment_.defaults ? *environment_.defaults : sharedmodel::GroupDefaults::group();
}

void WebViewController::logLine(std::string_view text) const {
    log(text, sharedmodel::LogsScope{0}, sharedmodel::logs::info);
}

// Reads the member `alive_`, so the caller must know that the controller still exists; completions
// that may come later keep a weak pointer and use `postWhileAlive`.
void WebViewController::onGui(std::function<void()> block) const {
    postWhileAlive(std::weak_ptr<WebViewController*>(alive_), std::move(block));
}

// Always queues, even when called on the GUI thread, so the block never runs inside its caller.
void WebViewController::postWhileAlive(std::weak_ptr<WebViewController*> alive, std::function<void()> block) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive = std::move(alive), block = std::move(block)] {
            if (alive.lock()) block();
        },
        Qt::QueuedConnection);
}

// The request table is made once and outlives each bridge, so every new bridge has to be given the
// handlers again.
void WebViewController::registerWebToNativeHandlers() {
    // The bridge's response callback itself hands each answer to the GUI thread.
    for (const auto& [handler, body] : requests_->handlers())
        wkBridge_->registerHandler(std::string(rawValue(handler)), body);
}

// The cast holds because `configureWebView` gives each view a `BundlePage` before storing it in
// `webView_`.
BundlePage* WebViewController::page() const { return webView_ ? static_cast<BundlePage*>(webView_->page()) : nullptr; }

void WebViewController::viewDidLoad() {
    if (viewLoaded_) return;
    // Set before the work, so a nested call returns at once instead of building a second view.
    viewLoaded_ = true;
    configureWebView();
}

void WebViewController::configureWebView() {
    std::filesystem::path www = environment_.wwwFolder.empty() ? bundleWwwFolder() : environment_.wwwFolder;
    auto* view = new QWebEngineView(this);
    view->setPage(new BundlePage(www, view));
    if (webView_) {
        layout()->removeWidget(webView_);
        delete webView_;
        // Deleting the view has deleted the bridge with it; without this reset
        // `configureNativeToWebCommunications` would delete it a second time.
        wkBridge_ = nullptr;  // was a child of the old page's view
    }
    // Stored before the next call, which reaches the new page through `page()`. The load comes
    // last, so the handlers are in place when the page's scripts start.
    webView_ = view;
    configureNativeToWebCommunications();
    layout()->addWidget(webView_);
    gearkeeper().setControllerDelegate(relay_);
    load(webUIRequest(MainAppGoToAction::none));
    logLine("configureWebView()");
}

void WebViewController::configureNativeToWebCommunications() {
    delete wkBridge_;
    BundlePage* bundlePage = page();
    wkBridge_ = new WebBridge(bundlePage, webView_);
    // The address is read each time the check runs, so the result follows the page's navigation
    // rather than the address at set-up.
    wkBridge_->setCallerCheck([bundlePage] { return bundlePage->isBundleUrl(bundlePage->url()); });
    connect(bundlePage, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Stopped for a failed load too, otherwise the timer would later report a time-out for a
        // load that has already ended.
        pageTimer_->stop();
        if (!ok) return;
        if (didFinishLoading) didFinishLoading();
        emit navigationFinished();
    });
    registerWebToNativeHandlers();
    addApplicationSettingsObservers();
    logLine("configureNativeToWebCommunications()");
}

WebUIRequest WebViewController::webUIRequest(MainAppGoToAction action) const {
    std::filesystem::path www = environment_.wwwFolder.empty() ? bundleWwwFolder() : environment_.wwwFolder;
    std::filesystem::path index = www / "index.html";
    std::error_code error;
    // Only logged: the request is still built, and the failure then shows when it is loaded.
    if (!std::filesystem::is_regular_file(index, error)) logLine("The web page is missing from the bundle");
    std::string language = environment_.webLocaleIdentifier ? environment_.webLocaleIdentifier()
                                                            : sharedmodel::currentWebLocaleIdentifier();
    // Only a language subtag goes into the address.
    language = sharedmodel::webLocaleIdentifier(language);
    // The query has to precede the fragment, as anything after "#" would belong to the fragment.
    // For `toolUpdate` and the language "de" the suffix is "?lang=de#/application-settings";
    // resolved against the file address it keeps the path and gives
    // ".../index.html?lang=de#/application-settings".
    std::string suffix = "?lang=" + language;
    switch (action) {
        case MainAppGoToAction::none: break;
        case MainAppGoToAction::toolUpdate: suffix += "#/application-settings"; break;
        case MainAppGoToAction::firmwareUpdate: suffix += "#/firmware-update"; break;
    }
    QUrl base = QUrl::fromLocalFile(QString::fromStdString(index.string()));
    return WebUIRequest{base.resolved(QUrl(QString::fromStdString(suffix))), environment_.pageRequestTimeout};
}

void WebViewController::load(const WebUIRequest& request) {
    if (!webView_) return;
    // Starting a running timer restarts it, so a load that follows another gets its full interval.
    pageTimer_->start(request.timeoutInterval);
    webView_->load(request.url);
}

void WebViewController::callWebHandler(WebViewHandler handler, const std::optional<Json>& data) {
    // Before the first `configureWebView` there is no bridge, and the call is dropped, not kept
    // for later.
    if (wkBridge_) wkBridge_->callHandler(rawValue(handler), data);
}

}  // namespace pelmoraweb
