// The program's wiring of the application delegate to Qt: the main window with
// the splash and the menu, the application's activation and quit requests, the
// sheet alerts, the about panel and the window's raise on another start. Kept
// apart from main() so the tests build the same shell offscreen.
#pragma once

#include <QObject>

#include <memory>

#include "Korvel_Pelmora/App/AppDelegate.h"
#include "Korvel_Pelmora/App/MainWindow.h"
#include "Korvel_Pelmora/App/SheetAlerts.h"

namespace pelmora {

class ProgramShell final : public QObject {
    Q_OBJECT
public:
    // Makes the window (splash content, menu) and the delegate, installs the alert
    // presenter and filters the application's quit requests. Fills the
    // environment's Qt-side defaults (main window, terminate, about panel,
    // attention) where they are empty.
    explicit ProgramShell(AppEnvironment environment);
    ~ProgramShell() override;

    // The launch sequence: interface loaded, will finish, window shown, did finish.
    void launch();
    // Restores the window when it is minimized, raises it and asks for the focus
    // (another start, or the agent, asked for it); logs "Window raised" (or
    // "Window restored and raised").
    void raiseWindow();

    const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
    MainWindow* window() const { return delegate_->firstWindow(); }
    SheetAlerts& alerts() const { return *alerts_; }

    // The menu's actions, by their texts (tests).
    QAction* action(const QString& text) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu(MainWindow* window);

    std::shared_ptr<AppDelegate> delegate_;
    std::shared_ptr<SheetAlerts> alerts_;
};

// The about panel, a window of its own titled "About Korvel": the application's name,
// "Version <applicationVersion>" with the build in parentheses when the options carry
// one, and what the application is for.
void showStandardAboutPanel(const AboutPanelOptions& options);

}  // namespace pelmora
