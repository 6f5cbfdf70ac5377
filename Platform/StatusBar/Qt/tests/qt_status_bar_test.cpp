// The tray icon through Qt Widgets, on Qt's offscreen platform: what a click on
// the item shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Qt/tests/support/RunEvents.h"
#include "Platform/StatusBar/Qt/QtStatusBar.h"

namespace {

using namespace std::chrono_literals;

QApplication& application() {
    static int argc = 1;
    static char name[] = "qt_status_bar_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Runs Qt's events until `done` holds or `bound` passed.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    return qttest::runEventsUntil(done, bound);
}

QSystemTrayIcon* shownTray() {
    for (auto* tray : application().findChildren<QSystemTrayIcon*>())
        if (tray->contextMenu()) return tray;
    return nullptr;
}

// A click on the item (the toolkit's "trigger", what a status notifier host's
// activation gives too) shows the item's menu with its entries, as the other
// mouse button does; a middle click does not.
TEST(QtStatusBarTest, AClickOnTheItemShowsItsMenu) {
    application();
    auto queue = platform::dispatch::Queue::serial("status bar actions");
    platform::statusbar::QtStatusBar bar(queue);
    auto item = bar.statusItem();
    item->setImage("StatusBarIcon");
    auto menu = std::make_shared<platform::statusbar::Menu>();
    menu->items = {{"Open Korvel", [] {}}, {"Hide from Menu Bar", [] {}}};
    item->setMenu(menu);
    QSystemTrayIcon* tray = nullptr;
    ASSERT_TRUE(runUntil([&] { return (tray = shownTray()) != nullptr; }));
    QMenu* shown = tray->contextMenu();
    ASSERT_EQ(shown->actions().size(), 2);
    EXPECT_EQ(shown->actions().at(0)->text(), "Open Korvel");
    EXPECT_FALSE(shown->isVisible());

    emit tray->activated(QSystemTrayIcon::MiddleClick);
    QApplication::processEvents();
    EXPECT_FALSE(shown->isVisible());

    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(runUntil([&] { return shown->isVisible(); }));
    EXPECT_EQ(QApplication::activePopupWidget(), shown);
    shown->hide();

    bar.removeStatusItem(item);
    EXPECT_TRUE(runUntil([&] { return shownTray() == nullptr; }));
}

}  // namespace
