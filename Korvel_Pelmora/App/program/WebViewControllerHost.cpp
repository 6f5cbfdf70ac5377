/*
 * Adapts the web view controller, itself a widget, to the small interface the shell holds, and
 * builds it with the program's own callbacks. Handler names and page selectors arrive as raw
 * strings and are converted to the controller's types; one that matches nothing is dropped
 * silently. The finished-loading hook sits in a slot shared with the controller's callback, which
 * looks there at each load. The controller may pass to a parent widget that deletes it, hence the
 * QPointer, which then becomes null.
 */
#include "Korvel_Pelmora/App/program/WebViewControllerHost.h"

#include <QPointer>

#include "Korvel_Pelmora/App/LocalizationKey.h"
#include "SharedModel/MainAppGoToAction.h"

namespace pelmora {

namespace {

class WebViewControllerHost final : public WebViewHost {
public:
    explicit WebViewControllerHost(pelmoraweb::WebViewEnvironment environment)
        : controller_(new pelmoraweb::WebViewController(std::move(environment))) {
        // The controller keeps one trampoline; the hook itself lives in a slot of
        // ours, so that removing it while it runs does not end the running function.
        controller_->didFinishLoading = [slot = slot_] {
            // Calls a copy, since a hook that clears the slot would otherwise destroy the function
            // object it is running in; an empty slot does nothing.
            if (auto hook = *slot) hook();
        };
    }
    ~WebViewControllerHost() override {
        // A controller still outside any window is ours to end.
        if (controller_ && !controller_->parent()) delete controller_.data();
    }

    QWidget* view() override {
        if (!loaded_) {
            // Set before the call, so that a nested view() during viewDidLoad() does not load a
            // second time.
            loaded_ = true;
            controller_->viewDidLoad();
        }
        return controller_;
    }
    void setDidFinishLoading(std::function<void()> hook) override { *slot_ = std::move(hook); }
    bool shouldTerminateApp() const override { return controller_ && controller_->shouldTerminateApp; }
    void callWebHandler(std::string_view name) override {
        if (auto handler = pelmoraweb::webViewHandlerFromRaw(name); handler && controller_)
            controller_->callWebHandler(*handler);
    }
    void callWebHandler(std::string_view name, const nlohmann::json& data) override {
        if (auto handler = pelmoraweb::webViewHandlerFromRaw(name); handler && controller_)
            controller_->callWebHandler(*handler, data);
    }
    void loadPage(std::string_view pageSelector) override {
        auto action = sharedmodel::mainAppGoToActionFromRaw(pageSelector);
        if (action && controller_) controller_->load(controller_->webUIRequest(*action));
    }

private:
    QPointer<pelmoraweb::WebViewController> controller_;
    std::shared_ptr<std::function<void()>> slot_ = std::make_shared<std::function<void()>>();
    bool loaded_ = false;
};

}  // namespace

std::shared_ptr<WebViewHost> makeWebViewControllerHost(std::function<void()> checkForUpdates,
                                                       std::function<void()> startHelper) {
    pelmoraweb::WebViewEnvironment environment;
    environment.localizedString = [](const std::string& key) { return localizedString(std::string_view(key)); };
    environment.checkForUpdates = std::move(checkForUpdates);
    environment.startHelper = std::move(startHelper);
    return std::make_shared<WebViewControllerHost>(std::move(environment));
}

}  // namespace pelmora
