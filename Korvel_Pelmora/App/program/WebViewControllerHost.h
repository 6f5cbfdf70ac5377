// The shell's hold on the web view controller of Korvel_Pelmora/Web.
#pragma once

#include <memory>

#include "Korvel_Pelmora/App/WebViewHost.h"
#include "Korvel_Pelmora/Web/WebViewController.h"

namespace pelmora {

// The controller with the program's environment: the shared Gearkeeper and group
// defaults, the application's string table, `checkForUpdates` for the page's
// user-started application-update check and `startHelper` for its start of the
// helper agent.
std::shared_ptr<WebViewHost> makeWebViewControllerHost(std::function<void()> checkForUpdates,
                                                       std::function<void()> startHelper);

}  // namespace pelmora
