// The page's requests about the application itself: settings, the softphone
// switch, log lines, firmware files, closing, links and updates.
#include <QFileDialog>

#include <fmt/format.h>

#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora/Web/LicenseComponent.h"
#include "Korvel_Pelmora/Web/LinkOpener.h"
#include "Korvel_Pelmora/Web/WebRequestTable.h"
#include "Platform/Defaults/Defaults.h"
#include "SharedModel/JSON.h"
#include "SharedModel/LogsLevel.h"
#include "SharedModel/MainAppInfo.h"

namespace pelmoraweb {

using Respond = WebRequestTable::Respond;

namespace {

Json defaultPayload() { return gearbase::payloadJSON(gearbase::defaultPayload()); }
// Built once on first use, which C++ makes thread-safe for a local static. Callers get a
// reference, and each answer takes its own copy.
const Json& success() {
    static const Json value = std::string(gearkeeper::ModelKey::success);
    return value;
}

// Settings that did not reach the disk (a full disk): the system's reason is the
// message's one parameter, for the page to show.
constexpr std::string_view kSettingsNotSaved = "ERROR_SETTINGS_NOT_SAVED";
// The reason appears twice: inside the readable message and alone as the only parameter. For "disk
// full" the message is "The settings could not be saved: disk full." and the parameters are ["disk
// full"]. The assignment replaces any parameters payloadOf has set.
Json settingsNotSavedPayload(const std::string& reason) {
    Json payload = gearbase::payloadJSON(
        gearbase::payloadOf(kSettingsNotSaved, fmt::format("The settings could not be saved: {}.", reason)));
    payload[std::string(gearbase::GearbaseErrorText::parameters)] = Json::array({reason});
    return payload;
}

// The one softphone whose integration the page may switch.
constexpr std::string_view kSoftphoneName = "Avaya Equinox® / Avaya IX™ Workplace";

// Links the page may open: web pages and mail addresses, nothing that runs or
// reads anything on this computer.
bool isOpenableLink(const QUrl& url) {
    // Text without a scheme parses as a relative URL and is refused here, so the page has to send
    // the scheme as well.
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    // A mail address is in the URL's path and not in its host, so mailto needs a test of its own;
    // "mailto:" with nothing after it is refused.
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// The default chooser when the environment brings none. It returns at once and reports through
// `done` when the dialog finishes, so the GUI thread's event loop goes on meanwhile.
void chooseWithDialog(QWidget* window, const QString& message, const QStringList& nameFilters, FileChooserDone done) {
    auto* dialog = new QFileDialog(window, message);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters(nameFilters);
    dialog->setWindowModality(Qt::WindowModal);
    // Nobody keeps the pointer after this function returns, so the dialog has to delete itself
    // once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // `finished` is emitted for acceptance and for dismissal, so one connection covers both. On a
    // cancel the paths are passed along too, and the receiver must go by the response, not by
    // whether the list is empty.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        std::vector<std::string> paths;
        for (const QString& file : dialog->selectedFiles()) paths.push_back(file.toStdString());
        done(result == QDialog::Accepted ? FileChooserResponse::ok : FileChooserResponse::cancel, std::move(paths));
    });
    dialog->open();
}

// Brings the file dialog open on `window` forward.
void raiseOpenDialog(QWidget* window) {
    // Without a window there is no parent to search, so nothing is raised.
    if (!window) return;
    for (auto* dialog : window->findChildren<QFileDialog*>()) {
        // A dialog that has closed but is not yet deleted is still a child of the window, so
        // hidden ones are passed over.
        if (!dialog->isVisible()) continue;
        dialog->raise();
        dialog->activateWindow();
    }
}

}  // namespace

void WebRequestTable::addApplicationRequests(Table& table) {
    table.emplace_back(WebViewHandler::getApplicationSettings, [this](const PagePayload&, Respond respond) {
        logLine("`applicationSettings`");
        respond(defaults().webUIDefaultsDictionaryRepresentation());
    });

    table.emplace_back(WebViewHandler::updateApplicationSettings, [this](const PagePayload& data, Respond respond) {
        logLine("`updateApplicationSettings`");
        // Text that is absent or is not a JSON dictionary gets the same answer as settings the
        // store refuses. Only a failed write is told apart, because there the page can show the
        // user a reason.
        auto text = textPayload(data);
        auto dictionary = text ? sharedmodel::jsonDictionary(*text) : std::nullopt;
        // Settings the store refuses (an address it does not accept, say) are refused whole.
        try {
            if (!dictionary || !defaults().saveWebUIDefaults(*dictionary)) return respond(defaultPayload());
        } catch (const platform::defaults::WriteError& e) {
            return respond(settingsNotSavedPayload(e.reason()));
        }
        respond(success());
    });

    table.emplace_back(WebViewHandler::updateSoftphoneState, [this](const PagePayload& data, Respond respond) {
        logLine("`updateSoftphoneState`");
        auto pair = pairPayload(data, asText, asBoolean);
        // The name has to match exactly, including the special signs in it; any other name is
        // refused and the setting stays as it is.
        if (!pair || pair->first != kSoftphoneName) return respond(defaultPayload());
        defaults().setIsAvayaEquinoxEnabled(pair->second);
        respond(success());
    });

    // The pair is the level's name, then the message. Unlike its neighbours this handler does not
    // log the request itself, as that would add a second line to each one the page writes.
    table.emplace_back(WebViewHandler::writeLog, [this](const PagePayload& data, Respond respond) {
        auto pair = pairPayload(data, asText, asText);
        if (!pair) return respond(defaultPayload());
        auto level = sharedmodel::logsLevel(pair->first);
        if (!level) return respond(defaultPayload());
        // The message is escaped because its content comes from the page, and the prefix tells its
        // lines from the application's own.
        log("[JS] " + escapedLogMessage(pair->second), sharedmodel::LogsScope{0}, *level);
        respond(success());
    });

    table.emplace_back(WebViewHandler::openFirmwareFile, [this](const PagePayload&, Respond respond) {
        logLine("`openFirmwareFile`");
        // The owner may supply no window function, or one that returns null; the chooser then
        // opens without a parent.
        QWidget* window = owner_.window ? owner_.window() : nullptr;
        // One chooser at a time: a request while it is open brings it forward and
        // is answered as a chooser that could not be shown.
        if (*choosingFirmwareFile_) {
            raiseOpenDialog(window);
            return respond(defaultPayload());
        }
        *choosingFirmwareFile_ = true;
        // The flag is already set when the chooser is called, so a chooser that calls back before
        // it returns clears it in the right order.
        auto chooser = environment_.chooseFirmwareFile ? environment_.chooseFirmwareFile : chooseWithDialog;
        QString message = QString::fromStdString(localized("SelectFirmwareFile"));
        chooser(window, message, QStringList{QStringLiteral("*.fwu")},
                [this, respond, choosing = choosingFirmwareFile_](FileChooserResponse response,
                                                                  std::vector<std::string> paths) {
                    *choosing = false;
                    // A cancel is not an error: the page gets null. Acceptance without a path and
                    // any other response get the general refusal. Of several paths only the first
                    // is used.
                    switch (response) {
                        case FileChooserResponse::ok:
                            if (paths.empty()) return respond(defaultPayload());
                            return gearkeeper().firmwareInfoFor(paths.front(), answeringFileInfo(respond));
                        case FileChooserResponse::cancel: return respond(std::nullopt);
                        case FileChooserResponse::other: return respond(defaultPayload());
                    }
                });
    });

    table.emplace_back(WebViewHandler::getFirmwareFileInfo, [this](const PagePayload& data, Respond respond) {
        logLine("`getFirmwareFileInfo`");
        firmwareFileInfo(data, std::move(respond));
    });

    table.emplace_back(WebViewHandler::closeApplication, [this](const PagePayload&, Respond respond) {
        logLine("`closeApplication`");
        owner_.closeApplication();
        respond(success());
    });

    table.emplace_back(WebViewHandler::openUrl, [this](const PagePayload& data, Respond respond) {
        logLine("`openURL`");
        auto text = textPayload(data);
        if (!text) return respond(defaultPayload());
        // Strict parsing makes a malformed address invalid instead of having Qt repair it, so
        // isOpenableLink refuses it and what is opened is what the page sent.
        QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
        if (!isOpenableLink(url)) return respond(defaultPayload());
        // A function in the environment replaces the desktop's opener and answers at once through
        // its return value.
        if (environment_.openUrl) return respond(environment_.openUrl(url) ? success() : defaultPayload());
        // The answer waits for the opener, so that the page can say when no browser opened it.
        openLinkWithDesktop(url, [respond](bool opened) { respond(opened ? success() : defaultPayload()); });
    });

    table.emplace_back(WebViewHandler::checkApplicationUpdate, [this](const PagePayload&, Respond respond) {
        logLine("`checkApplicationUpdate`");
        // Success means only that the request was taken: it is also the answer when the
        // environment has no such function, and it says nothing about whether an update exists.
        if (environment_.checkForUpdates) environment_.checkForUpdates();
        respond(success());
    });

    table.emplace_back(WebViewHandler::startHelper, [this](const PagePayload&, Respond respond) {
        logLine("`startHelper`");
        // As with the update check, a missing function is passed over and the page still gets
        // success.
        if (environment_.startHelper) environment_.startHelper();
        respond(success());
    });

    table.emplace_back(WebViewHandler::getThirdPartyLicenses, [this](const PagePayload&, Respond respond) {
        logLine("`getThirdPartyLicenses`");
        respond(licenseAnswer(environment_.licenseComponents
                                  ? *environment_.licenseComponents
                                  : sharedmodel::MainAppBundle::mainAppBundle().licenseComponents()));
    });
}

}  // namespace pelmoraweb

namespace pelmoraweb {

void WebRequestTable::addServerRequests(Table& table) {
    table.emplace_back(WebViewHandler::checkFirmwareUpdate, [this](const PagePayload& data, Respond respond) {
        logLine("`checkFirmwareUpdate`");
        auto key = keyPayload(data);
        if (!key) return respond(defaultPayload());
        // The answer is passed on unchanged, on whichever thread the completion runs.
        cloudkeeper().checkFirmware(
            gearbase::DeviceID::fromKey(*key),
            cloudkeeper::Cloudkeeper::JSONCompletion([respond](nlohmann::json answer) { respond(std::move(answer)); }));
    });
    // The three download requests answer at once; the transfer runs on.
    using Step = nlohmann::json (cloudkeeper::Cloudkeeper::*)(std::string_view);
    auto download = [this](WebViewHandler handler, std::string logText, Step step) {
        // `step` returns its JSON directly, so the reply is sent before the handler returns. The
        // page follows a transfer by asking for its status, with the link as the only thing that
        // connects the three requests.
        return std::make_pair(handler, Handler([this, logText, step](const PagePayload& data, Respond respond) {
                                  logLine(logText);
                                  auto link = textPayload(data);
                                  if (!link) return respond(defaultPayload());
                                  respond((cloudkeeper().*step)(*link));
                              }));
    };
    table.push_back(download(WebViewHandler::startFileDownload, "`startFileDownload`",
                             &cloudkeeper::Cloudkeeper::downloadFirmwareFrom));
    table.push_back(download(WebViewHandler::getFileDownloadStatus, "`getFileDownloadStatus`",
                             &cloudkeeper::Cloudkeeper::firmwareDownloadingStateFor));
    table.push_back(download(WebViewHandler::cancelFileDownload, "`cancelFileDownload`",
                             &cloudkeeper::Cloudkeeper::cancelFirmwareDownloadingFrom));
}

}  // namespace pelmoraweb
