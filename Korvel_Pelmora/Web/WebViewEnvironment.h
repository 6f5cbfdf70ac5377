// What a web view controller and its request table take from their process:
// the device and server façades, the settings store, the page's folder and
// language, and the hooks for what reaches outside the application (the file
// chooser, links, closing, updates, the helper). Tests and fuzz targets give their
// own.
#pragma once

#include <QStringList>
#include <QUrl>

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
#include "Korvel_Pelmora/Web/Payload.h"
#include "Platform/Dispatch/Dispatch.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/MainAppInfo.h"

class QWidget;

namespace pelmoraweb {

// The outcome of the firmware file chooser.
enum class FileChooserResponse { ok, cancel, other };
using FileChooserDone = std::function<void(FileChooserResponse response, std::vector<std::string> paths)>;
// Shows a chooser for one file on `window` with `message`, admitting the name
// filters given; calls `done` once, on the GUI thread, when it ends.
using FirmwareFileChooser =
    std::function<void(QWidget* window, const QString& message, const QStringList& nameFilters, FileChooserDone done)>;

// What a controller takes from its process; tests give their own.
struct WebViewEnvironment {
    // null: Gearkeeper::shared().
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper;
    // null: GroupDefaults::group().
    sharedmodel::GroupDefaults* defaults = nullptr;
    // empty: bundleWwwFolder().
    std::filesystem::path wwwFolder;
    // The page's language; null: the user's locale (currentWebLocaleIdentifier).
    std::function<std::string()> webLocaleIdentifier;
    // The application's string table; null: every key stands for itself.
    std::function<std::string(const std::string& key)> localizedString;
    // null: a file dialog on the window.
    FirmwareFileChooser chooseFirmwareFile;
    // Opens a link through the desktop; null: the desktop's opener, whose outcome
    // the answer waits for (openLinkWithDesktop).
    std::function<bool(const QUrl& url)> openUrl;
    // Asks the application to terminate; null: QCoreApplication::quit at the
    // event loop's next turn.
    std::function<void()> terminateApplication;
    // Starts the user's application-update check; null: nothing to start.
    std::function<void()> checkForUpdates;
    // Starts the helper agent again (the page's "startHelper", offered while the
    // helper is not running); null: nothing to start.
    std::function<void()> startHelper;
    // null: Cloudkeeper::shared().
    std::shared_ptr<cloudkeeper::Cloudkeeper> cloudkeeper;
    // The components the page lists; null: the bundle's
    // (MainAppBundle::mainAppBundle().licenseComponents(), from Licenses.json).
    std::optional<std::vector<sharedmodel::LicenseComponent>> licenseComponents;
    // Firmware files the page names must not be larger.
    std::uintmax_t maxFirmwareFileSize = kDefaultMaxFirmwareFileSize;
    // The page request's time-out: a load still running then is stopped.
    std::chrono::milliseconds pageRequestTimeout{60000};
    // Where the controller takes the settings changes it observes, before it moves
    // them to the GUI thread; null: a serial queue of its own.
    std::shared_ptr<platform::dispatch::Queue> observationQueue;
};

}  // namespace pelmoraweb
