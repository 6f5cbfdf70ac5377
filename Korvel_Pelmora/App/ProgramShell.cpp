/*
 * Builds the main window, its menu and the application delegate, and passes Qt's events on to that
 * delegate. The constructor fills the empty hooks of the environment before handing it over, then
 * installs the alert presenter, the menu and the event filter. After that launch() takes the
 * delegate through its start-up steps, and menu actions, activation and quit requests reach it as
 * they occur. The window can be destroyed by closing it while the shell lives on, so the code
 * looks it up again on each use and checks for null.
 */
#include "Korvel_Pelmora/App/ProgramShell.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>
#include <QEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <initializer_list>

#include "Korvel_Pelmora/App/Splash.h"

namespace pelmora {

// Returns at once: open() shows the panel without a nested event loop, and the panel deletes
// itself when closed. The labels, layout and buttons belong to the panel and go with it.
void showStandardAboutPanel(const AboutPanelOptions& options) {
    auto* panel = new QDialog(QApplication::activeWindow());
    panel->setObjectName(QStringLiteral("aboutPanel"));
    panel->setWindowTitle(QStringLiteral("About Korvel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(panel);
    auto* name = new QLabel(QStringLiteral("Korvel"), panel);
    QFont large = name->font();
    large.setPointSizeF(large.pointSizeF() * 1.6);
    large.setBold(true);
    name->setFont(large);
    QString version = QStringLiteral("Version %1").arg(QString::fromStdString(options.applicationVersion));
    // With application version 2.1 and build 57 the line reads "Version 2.1 (57)"; with an empty
    // build it stays "Version 2.1".
    if (!options.version.empty()) version += QStringLiteral(" (%1)").arg(QString::fromStdString(options.version));
    auto* versionLabel = new QLabel(version, panel);
    versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* what = new QLabel(QStringLiteral("Settings, firmware updates and diagnostics of your headset bases."), panel);
    what->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, panel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, panel, &QDialog::accept);
    for (QWidget* w : std::initializer_list<QWidget*>{name, versionLabel, what}) layout->addWidget(w);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    // Wide enough for the window manager to show the whole title.
    panel->setMinimumWidth(std::max(380, panel->fontMetrics().horizontalAdvance(panel->windowTitle()) * 4));
    panel->adjustSize();
    panel->open();
}

ProgramShell::ProgramShell(AppEnvironment environment) {
    auto* window = new MainWindow;
    auto* splash = new SplashViewController;
    window->setContentViewController(splash);
    // The window deletes itself on close, which turns this pointer null. The hooks below copy the
    // guard, so after a close they see no window instead of a dangling pointer.
    QPointer<MainWindow> guard(window);
    auto currentWindow = [guard]() -> QWidget* { return guard.data(); };
    // A hook the caller has set is kept; only empty ones get a default. This has to happen before
    // the environment is moved into the delegate.
    if (!environment.hasMainWindow) environment.hasMainWindow = [] { return QApplication::activeWindow() != nullptr; };
    // exit() ends the event loop directly without sending a Quit event, so the delegate is not
    // asked a second time through eventFilter.
    if (!environment.terminate) environment.terminate = [] { QCoreApplication::exit(0); };
    if (!environment.showAboutPanel) environment.showAboutPanel = showStandardAboutPanel;
    if (!environment.attention) environment.attention = std::make_shared<WindowUrgency>(currentWindow);
    if (!environment.offerUpdate) {
        // Asks without blocking: the function returns while the box is still open, and the answer
        // arrives later through buttonClicked. The window is looked up on each offer, so an offer
        // made after the window has closed gets a box without a parent.
        environment.offerUpdate = [currentWindow](const std::string& displayVersion, std::function<void()> install) {
            auto* box = new QMessageBox(
                QMessageBox::Information, QStringLiteral("Korvel update available"),
                QStringLiteral("Korvel %1 is available. Install it now?").arg(QString::fromStdString(displayVersion)),
                QMessageBox::NoButton, currentWindow());
            QPushButton* installButton = box->addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
            box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
            box->setObjectName(QStringLiteral("updateOffer"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(currentWindow() ? Qt::WindowModal : Qt::ApplicationModal);
            // The chosen button is recognised by its pointer, since it was added by text and role
            // and has no standard button code. Choosing Later just lets the box go.
            QObject::connect(box, &QMessageBox::buttonClicked, box, [installButton, install](QAbstractButton* button) {
                if (button == installButton && install) install();
            });
            QObject::connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
            box->open();
        };
    }
    // The environment is moved from here, so nothing below may read it.
    delegate_ = AppDelegate::create(std::move(environment));
    delegate_->setMainWindow(window);
    alerts_ = std::make_shared<SheetAlerts>(currentWindow);
    // The presenter is set for the whole process, not for this shell alone, which is why the
    // destructor has to take it back.
    sharedmodel::setAlertPresenter(alerts_);
    buildMenu(window);

    qApp->installEventFilter(this);
    // With this shell as the context object, Qt drops the connection when the shell is destroyed,
    // so the lambda cannot run on a dead shell.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) delegate_->applicationDidBecomeActive();
    });
}

// The body runs before the members are released, so the delegate can still be asked for its
// window.
ProgramShell::~ProgramShell() {
    qApp->removeEventFilter(this);
    // Cleared only while it is still this shell's own, so a presenter installed afterwards by
    // someone else stays in place.
    if (sharedmodel::alertPresenter() == alerts_) sharedmodel::setAlertPresenter(nullptr);
    // If the delegate has no window left, this deletes a null pointer, which does nothing.
    delete delegate_->firstWindow();
}

void ProgramShell::buildMenu(MainWindow* window) {
    QMenu* menu = window->menuBar()->addMenu(QStringLiteral("&Korvel"));
    // The actions hold the delegate weakly, so the menu does not prolong its life; an action
    // triggered after it has gone does nothing.
    std::weak_ptr<AppDelegate> weak = delegate_;
    // Ties a menu entry to a delegate method without arguments. Leaving the shortcut out gives an
    // empty key sequence, which assigns no key.
    auto add = [&](const QString& text, void (AppDelegate::*method)(), QKeySequence shortcut = {}) {
        QAction* action = menu->addAction(text);
        action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, [weak, method] {
            if (auto delegate = weak.lock()) ((*delegate).*method)();
        });
    };
    add(QStringLiteral("About Korvel"), &AppDelegate::showAboutWindow);
    menu->addSeparator();
    add(QStringLiteral("Check for Firmware Updates"), &AppDelegate::checkForFirmwareUpdates);
    add(QStringLiteral("Check for Configuration Updates"), &AppDelegate::checkForConfigurationUpdates);
    menu->addSeparator();
    add(QStringLiteral("Stop Agent"), &AppDelegate::stopAgentAction);
    add(QStringLiteral("Relaunch Agent"), &AppDelegate::relaunchAgent);
    menu->addSeparator();
    add(QStringLiteral("Quit Korvel"), &AppDelegate::requestQuit, QKeySequence::Quit);
}

// The text must equal the one given in buildMenu, such as "Quit Korvel". Null means that there is
// no window or no such entry.
QAction* ProgramShell::action(const QString& text) const {
    MainWindow* window = this->window();
    if (!window) return nullptr;
    // The search has to be recursive, as findChildren is by default: the actions are children of
    // the menu, not of the menu bar itself.
    for (QAction* action : window->menuBar()->findChildren<QAction*>())
        if (action->text() == text) return action;
    return nullptr;
}

void ProgramShell::launch() {
    delegate_->awakeFromNib();
    delegate_->applicationWillFinishLaunching();
    // The window is looked up only after the first two steps, and the last step runs even when
    // there is none.
    if (MainWindow* window = delegate_->firstWindow()) window->show();
    delegate_->applicationDidFinishLaunching();
}

void ProgramShell::raiseWindow() {
    MainWindow* window = delegate_->firstWindow();
    if (!window) return;
    // Read before the state changes below; afterwards the log could no longer tell a restored
    // window from one that was just raised.
    const bool minimized = window->isMinimized();
    // Restored first: a minimized window is only raised once it is shown again.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    delegate_->log(minimized ? "Window restored and raised" : "Window raised", sharedmodel::LogsScope{0},
                   sharedmodel::logs::info);
}

bool ProgramShell::eventFilter(QObject* watched, QEvent* event) {
    // A quit request of the desktop (or the last window closing) reaches the
    // application as a Quit event: the delegate decides.
    if (watched == qApp && event->type() == QEvent::Quit) {
        // True swallows the event and the application keeps running. Any reply other than
        // terminateCancel gives false, and Qt goes on to handle the quit.
        return delegate_->applicationShouldTerminate() == AppDelegate::TerminateReply::terminateCancel;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace pelmora
