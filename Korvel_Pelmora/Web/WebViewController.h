// `WebViewController`: the content of the main window. It hosts one web view that
// shows the application's own web page (www/index.html of the bundle), attaches
// the script bridge to it with the page's requests (`WebRequestTable`) and
// passes device events and settings changes to the page.
//
// Threads: the controller lives on the GUI thread and every call into it is made
// there; so are the bridge handlers and every call into the page. Gearkeeper's
// replies and events (dispatch main queue) and settings observations (a queue of
// the controller's) are moved to the GUI thread before they are handled; what
// arrives after the controller has ended is dropped.
#pragma once

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora/Web/LicenseComponent.h"
#include "Korvel_Pelmora/Web/Payload.h"
#include "Korvel_Pelmora/Web/WebBridge.h"
#include "Korvel_Pelmora/Web/WebRequestTable.h"
#include "Korvel_Pelmora/Web/WebViewEnvironment.h"
#include "Korvel_Pelmora/Web/WebViewHandler.h"
#include "Platform/Defaults/Defaults.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppGoToAction.h"

class QTimer;
class QWebEngineView;

namespace pelmoraweb {

class BundlePage;

// The request that loads the page.
struct WebUIRequest {
    QUrl url;
    std::chrono::milliseconds timeoutInterval{60000};
};

class WebViewController : public QWidget, public sharedmodel::Logs {
    Q_OBJECT
public:
    explicit WebViewController(WebViewEnvironment environment = {}, QWidget* parent = nullptr);
    ~WebViewController() override;

    // ---- fields ------------------------------------------------------------------------
    QWebEngineView* webView() const { return webView_; }
    WebBridge* wkBridge() const { return wkBridge_; }
    // Called each time a navigation of the web view finishes while it is set.
    std::function<void()> didFinishLoading;
    bool shouldTerminateApp = false;

    // Makes the web view, the bridge with its handlers and observations, and loads
    // the start page. The first call to `viewDidLoad` runs it; calling it again
    // replaces the view and the bridge.
    void viewDidLoad();
    void configureWebView();
    void configureNativeToWebCommunications();

    // The page request for `action`, in the language of the environment.
    WebUIRequest webUIRequest(sharedmodel::MainAppGoToAction action) const;
    // Loads a request into the web view (the time-out runs from now).
    void load(const WebUIRequest& request);

    // Calls the page's handler for `handler` with `data`; the page's answer is dropped.
    void callWebHandler(WebViewHandler handler, const std::optional<Json>& data = std::nullopt);

    const WebViewEnvironment& environment() const { return environment_; }
    BundlePage* page() const;

    // ---- native-to-web events (WebViewEvents.cpp), GUI thread --------------------------
    void configMessageDidReceive(const gearbase::DeviceConfigMessage& message);
    void callControlMessageDidReceive(const gearbase::DeviceID& deviceId);
    void deviceStatusDidChange(const gearbase::USBDeviceStatusEvent& event);
    void deviceDidInsert(const gearbase::DeviceID& deviceId);
    void deviceDidRemove(const gearbase::DeviceID& deviceId);
    // The handling of one observed change of the group defaults.
    void observeValue(const std::string& keyPath, const platform::defaults::Change& change);

signals:
    void navigationFinished();

private:
    class EventRelay;

    gearkeeper::Gearkeeper& gearkeeper() const;
    sharedmodel::GroupDefaults& defaults() const;
    void logLine(std::string_view text) const;

    // Registers the request table's handlers on the bridge.
    void registerWebToNativeHandlers();
    void addApplicationSettingsObservers();
    void removeApplicationSettingsObservers();
    void refreshApplicationSettings();
    // Runs `block` on the GUI thread while this controller lives.
    void onGui(std::function<void()> block) const;
    // The same through `alive` alone: safe to call after the controller has gone.
    static void postWhileAlive(std::weak_ptr<WebViewController*> alive, std::function<void()> block);

    WebViewEnvironment environment_;
    // Set at construction and reset by the destructor, both on the GUI thread;
    // blocks moved to the GUI thread run only while it is set.
    std::shared_ptr<WebViewController*> alive_;
    QWebEngineView* webView_ = nullptr;
    WebBridge* wkBridge_ = nullptr;
    QTimer* pageTimer_ = nullptr;
    bool viewLoaded_ = false;
    std::shared_ptr<EventRelay> relay_;
    // The page's requests; their handlers run while the controller lives.
    std::unique_ptr<WebRequestTable> requests_;
    std::shared_ptr<platform::dispatch::Queue> observationQueue_;
    std::vector<platform::defaults::Observation> observations_;
};

}  // namespace pelmoraweb
