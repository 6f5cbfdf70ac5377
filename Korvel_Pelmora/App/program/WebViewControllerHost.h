// The shell's hold on the web view controller of Korvel_Pelmora/Web.
#pragma once

#include <memory>

#include "Korvel_Pelmora/App/WebViewHost.h"
#include "Korvel_Pelmora/Web/WebViewController.h"
#include "Platform/Updater/Updater.h"

namespace pelmora {

// The controller with the program's environment: the shared Gearkeeper and group
// defaults, the application's string table, and `checkForUpdates` starting the
// user's application-update check of `updater`.
std::shared_ptr<WebViewHost> makeWebViewControllerHost(std::shared_ptr<platform::updater::Updater> updater);

}  // namespace pelmora
