// The agent's display mode with Qt (see AgentDisplay.h): the only code of the agent
// that links Qt, loaded by the program when a display is present.
#include "Korvel_Pelmora_Helper/display/AgentDisplay.h"

#include <QApplication>
#include <QMessageBox>

#include "Platform/Dispatch/Qt/MainQueueBridge.h"
#include "Platform/StatusBar/Qt/QtStatusBar.h"

namespace pelmorahelper {
namespace {

// Alerts are shown on the main queue, which is Qt's thread: a modal alert holds the
// main queue until the user closed it, as a modal panel does.
class QtAlerts final : public sharedmodel::AlertPresenter {
public:
    void showSheetAlert(const std::string& title, const std::string& message) override { show(title, message); }
    void showModalAlert(const std::string& title, const std::string& message) override { show(title, message); }

private:
    static void show(const std::string& title, const std::string& message) {
        QMessageBox::warning(nullptr, QString::fromStdString(title), QString::fromStdString(message));
    }
};

class QtAgentDisplay final : public AgentDisplay {
public:
    QtAgentDisplay(int& argc, char** argv) : qt_(argc, argv) {
        qt_.setQuitOnLastWindowClosed(false);
        mainQueueBridge_ = std::make_unique<platform::dispatch::MainQueueBridge>();
    }
    // The bridge goes before the application.
    ~QtAgentDisplay() override { mainQueueBridge_.reset(); }

    std::shared_ptr<platform::statusbar::StatusBar> statusBar() override {
        return std::make_shared<platform::statusbar::QtStatusBar>();
    }
    std::shared_ptr<sharedmodel::AlertPresenter> alerts() override { return std::make_shared<QtAlerts>(); }
    void run() override { qt_.exec(); }
    void quit() override {
        QMetaObject::invokeMethod(
            qApp, [] { qApp->quit(); }, Qt::QueuedConnection);
    }

private:
    QApplication qt_;
    std::unique_ptr<platform::dispatch::MainQueueBridge> mainQueueBridge_;
};

}  // namespace
}  // namespace pelmorahelper

extern "C" __attribute__((visibility("default"))) pelmorahelper::AgentDisplay* korvel_agent_display_create(
    int* argc, char** argv) {
    try {
        return new pelmorahelper::QtAgentDisplay(*argc, argv);
    } catch (...) {
        return nullptr;
    }
}
