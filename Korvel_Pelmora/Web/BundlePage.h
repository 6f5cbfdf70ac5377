// The web page that shows only the application's own files: the files under the
// bundle's "www" folder and the web channel's script. Every other navigation, in
// the main frame or a sub-frame, and every other resource request is refused, and
// no new window is ever opened. GUI thread.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

#include <filesystem>
#include <memory>

class QWebEngineUrlRequestInterceptor;

namespace pelmoraweb {

class BundlePage : public QWebEnginePage {
    Q_OBJECT
public:
    BundlePage(std::filesystem::path wwwFolder, QObject* parent = nullptr);
    ~BundlePage() override;

    const std::filesystem::path& wwwFolder() const { return wwwFolder_; }
    // A file URL of a file below the www folder (links resolved), or the web
    // channel's script. Any thread.
    bool isBundleUrl(const QUrl& url) const;

signals:
    void navigationRefused(const QUrl& url);
    void windowRefused();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    std::filesystem::path wwwFolder_;  // canonical
    std::unique_ptr<QWebEngineUrlRequestInterceptor> interceptor_;
};

// The www folder of the installation the running executable belongs to
// (`share/korvel/www` beside the information file).
std::filesystem::path bundleWwwFolder();

}  // namespace pelmoraweb
