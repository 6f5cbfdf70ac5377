// What the application shell needs of the web view controller (the web view, its
// page-loaded hook, the closing flag, calls into the page and page requests), so
// that the shell holds the controller through one small interface.
#pragma once

#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace pelmora {

class WebViewHost {
public:
    virtual ~WebViewHost() = default;

    // The controller's view; the first use loads it, which starts loading the page.
    virtual QWidget* view() = 0;
    // `didFinishLoading`: run on the main queue after each finished page load while
    // set; empty removes it. The hook may remove itself while it runs.
    virtual void setDidFinishLoading(std::function<void()> hook) = 0;
    // `shouldTerminateApp`: set once the page has confirmed closing.
    virtual bool shouldTerminateApp() const = 0;
    // `WebViewController::callWebHandler(handler, data)` without data; the answer is discarded.
    virtual void callWebHandler(std::string_view name) = 0;
    // The same with `data` for the page.
    virtual void callWebHandler(std::string_view name, const nlohmann::json& data) = 0;
    // Loads `WebViewController::webUIRequest(action)` of the page selector into the web view, replacing
    // the page shown.
    virtual void loadPage(std::string_view pageSelector) = 0;
};

// Instantiates the controller "WebViewController" of the interface resource "Main".
using WebViewControllerFactory = std::function<std::shared_ptr<WebViewHost>()>;

}  // namespace pelmora
