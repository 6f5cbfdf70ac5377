/*
 * Confines a web engine page to the www folder and Qt's web channel script. One predicate,
 * isBundleUrl, decides for both paths: the request interceptor asks it for resource loads,
 * acceptNavigationRequest for navigations. Refused URLs are logged, and a refused navigation or
 * window also emits a signal. The predicate reads only wwwFolder_, which the constructor settles
 * before it installs the interceptor.
 */
#include "Korvel_Pelmora/Web/BundlePage.h"

#include <QWebEngineUrlRequestInterceptor>

#include <fmt/format.h>

#include <system_error>

#include "Korvel_Pelmora/Web/Payload.h"
#include "Platform/ProcessInfo/Executable.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"

namespace pelmoraweb {

namespace {

const QUrl& webChannelScript() {
    static const QUrl url(QStringLiteral("qrc:///qtwebchannel/qwebchannel.js"));
    return url;
}

void logRefusal(std::string_view what, const QUrl& url) {
    sharedmodel::Log(fmt::format("{} refused: {}", what, escapedLogMessage(url.toString().toStdString(), 512)),
                     sharedmodel::LogsScope{0}, sharedmodel::logs::info);
}

class BundleOnly : public QWebEngineUrlRequestInterceptor {
public:
    explicit BundleOnly(const BundlePage* page) : page_(page) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (page_->isBundleUrl(info.requestUrl())) return;
        logRefusal("Request", info.requestUrl());
        info.block(true);
    }

private:
    // Not owned: the page owns this interceptor and detaches it in its destructor.
    const BundlePage* page_;
};

}  // namespace

std::filesystem::path bundleWwwFolder() {
    const auto executable = platform::processinfo::ownExecutable().value_or(std::filesystem::path());
    return sharedmodel::MainAppBundle::infoFilePath(executable.parent_path()).parent_path() / "www";
}

BundlePage::BundlePage(std::filesystem::path wwwFolder, QObject* parent) : QWebEnginePage(parent) {
    std::error_code error;
    // Resolves links in the part of the path that exists, so a missing folder is no error by
    // itself.
    wwwFolder_ = std::filesystem::weakly_canonical(wwwFolder, error);
    if (error) wwwFolder_ = wwwFolder.lexically_normal();
    interceptor_ = std::make_unique<BundleOnly>(this);
    setUrlRequestInterceptor(interceptor_.get());
}

// Detached first, because interceptor_ is destroyed before the base class, which would otherwise
// still hold its pointer.
BundlePage::~BundlePage() { setUrlRequestInterceptor(nullptr); }

bool BundlePage::isBundleUrl(const QUrl& url) const {
    if (url.scheme() == QLatin1String("qrc")) {
        // Query and fragment don't count, so "qwebchannel.js?v=1" still matches; other qrc URLs
        // are refused.
        return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) == webChannelScript();
    }
    if (!url.isLocalFile() || !url.host().isEmpty() || wwwFolder_.empty()) return false;
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(std::filesystem::path(url.toLocalFile().toStdString()), error);
    if (error) return false;
    // With the folder /a/www, /a/www/js/x.js gives "js/x.js" and passes; /a/x.js gives "../x.js"
    // and the folder itself ".", both refused.
    auto relative = path.lexically_relative(wwwFolder_);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool BundlePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    if (isBundleUrl(url)) return true;
    logRefusal("Navigation", url);
    emit navigationRefused(url);
    return false;
}

QWebEnginePage* BundlePage::createWindow(WebWindowType) {
    sharedmodel::Log("New window refused", sharedmodel::LogsScope{0}, sharedmodel::logs::info);
    emit windowRefused();
    return nullptr;
}

}  // namespace pelmoraweb
