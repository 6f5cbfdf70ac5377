/*
 * Puts an item in the system tray from calls made on another thread. Each item call packs its work
 * into a closure queued to the application object, so the Qt objects are created, changed and
 * deleted on Qt's thread alone. The closures share a small state block that holds the tray
 * pointer; hiding the item clears it, and closures that run later find null and do nothing. Menu
 * choices travel the other way, from Qt's signal to the action queue.
 */
#include "Platform/StatusBar/Qt/QtStatusBar.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace platform::statusbar {

namespace {

// Runs `f` on Qt's thread, later, in the order of the calls.
template <class F>
void onQt(F f) {
    // Without an application object there is no thread to run on, so the call is dropped.
    if (!qApp) return;
    // Queued even when the caller is already on Qt's thread; a direct call could overtake work
    // still waiting.
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
}

QIcon iconNamed(const std::string& name) {
    if (name == "StatusBarIcon") {
        QIcon themed = QIcon::fromTheme("audio-headset");
        if (!themed.isNull()) return themed;
    }
    // A plain mark, so the item is never invisible.
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(40, 110, 200));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(3, 3, 16, 16);
    return QIcon(pixmap);
}

class QtItem final : public StatusItem {
public:
    explicit QtItem(std::shared_ptr<dispatch::Queue> actionQueue)
        : actionQueue_(std::move(actionQueue)), state_(std::make_shared<State>()) {
        // Captures the state and not `this`, so the item may be destroyed before its queued work
        // runs.
        onQt([state = state_] {
            // A child of the application, so that the running program's items can be found.
            state->tray = new QSystemTrayIcon(iconNamed({}), qApp);
            // A click shows the menu, as the other mouse button does: the item has
            // nothing else to do when clicked.
            QObject::connect(state->tray, &QSystemTrayIcon::activated, state->tray,
                             [tray = state->tray](QSystemTrayIcon::ActivationReason reason) {
                                 if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
                                     return;
                                 // Looked up at each click, since setMenu puts a new QMenu in
                                 // place of the old one.
                                 QMenu* menu = tray->contextMenu();
                                 if (!menu || menu->isVisible()) return;
                                 const QRect icon = tray->geometry();
                                 menu->popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
                             });
            state->tray->show();
        });
    }
    ~QtItem() override { hide(); }

    void setImage(const std::string& name) override {
        onQt([state = state_, name] {
            if (state->tray) state->tray->setIcon(iconNamed(name));
        });
    }
    void setMenu(std::shared_ptr<const Menu> menu) override {
        onQt([state = state_, menu, queue = actionQueue_] {
            if (!state->tray) return;
            auto* qmenu = new QMenu();
            if (menu) {
                for (const auto& entry : menu->items) {
                    // The connection keeps its own copy of the action, so it does not depend on
                    // `menu` after this closure ends.
                    auto action = entry.action;
                    QObject::connect(qmenu->addAction(QString::fromStdString(entry.title)), &QAction::triggered,
                                     [queue, action] {
                                         if (action) queue->async(action);
                                     });
                }
            }
            // setContextMenu takes no ownership, so the replaced menu is deleted here, after the
            // tray has let go of it.
            QMenu* old = state->tray->contextMenu();
            state->tray->setContextMenu(qmenu);
            delete old;
        });
    }
    void setLength(double) override {}  // a tray icon has the size the panel gives it

    void hide() {
        onQt([state = state_] {
            // A removed item comes here a second time from its destructor; the null pointer makes
            // that run do nothing.
            if (!state->tray) return;
            state->tray->hide();
            delete state->tray->contextMenu();
            delete state->tray;
            state->tray = nullptr;
        });
    }

private:
    // Touched on Qt's thread only.
    struct State {
        QSystemTrayIcon* tray = nullptr;
    };
    std::shared_ptr<dispatch::Queue> actionQueue_;
    std::shared_ptr<State> state_;
};

}  // namespace

QtStatusBar::QtStatusBar(std::shared_ptr<dispatch::Queue> actionQueue) : actionQueue_(std::move(actionQueue)) {}

std::shared_ptr<StatusItem> QtStatusBar::statusItem() { return std::make_shared<QtItem>(actionQueue_); }

void QtStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    if (auto qtItem = std::dynamic_pointer_cast<QtItem>(item)) qtItem->hide();
}

}  // namespace platform::statusbar
