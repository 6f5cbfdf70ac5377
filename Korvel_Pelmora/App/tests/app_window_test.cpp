// The splash, the swap to the web view, the closing handshake and the attention
// requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>

#include <algorithm>
#include <set>

#include "Korvel_Pelmora/App/ProgramShell.h"
#include "Korvel_Pelmora/App/SheetAlerts.h"
#include "Korvel_Pelmora/App/Splash.h"
#include "Korvel_Pelmora/App/SingleInstance.h"
#include "support/AppTestSupport.h"

namespace pelmoratest {
namespace {

using pelmora::RecordingUserAttention;
using pelmora::SplashProgressView;
using pelmora::SplashViewController;

class AppWindowTest : public AppFixture {
protected:
    // Launched with the window; the first page has not loaded yet.
    void launchWithSplash() {
        // Both preparations have to come before launch(), which runs the delegate's whole start
        // sequence in one go.
        storeCurrentVersionHash();
        removeAgentBundle();  // the agent plays no part here
        // SetUp() has installed the fixture's presenter; it is taken out again before the delegate
        // starts.
        sharedmodel::setAlertPresenter(nullptr);
        launch();
        // The fake reports its view as loaded once something has asked for it, so this waits until
        // the start has reached the web view. Calling finishLoading() before a hook is set does
        // nothing, and a test that did so too early would see no swap.
        ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
    }
};

TEST(SplashProgressViewTest, TwentyOneOwnFramesInACycleOf630Milliseconds) {
    ensureApplication();
    const auto& frames = SplashProgressView::frames();
    ASSERT_EQ(frames.size(), 21u);
    std::set<QByteArray> distinct;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.height(), 1);
        // The raw bytes of the frame are the key, so two frames with equal pixels would collapse
        // into one entry and the count below would fall short of 21.
        distinct.insert(QByteArray(reinterpret_cast<const char*>(frame.constBits()), frame.sizeInBytes()));
    }
    EXPECT_EQ(distinct.size(), 21u);

    SplashViewController splash;
    splash.resize(400, 300);
    splash.show();
    auto* progress = splash.progressView();
    // One frame lasts 630 / 21 = 30 ms. Multiplying instead of dividing keeps the comparison exact
    // in whole milliseconds.
    EXPECT_EQ(progress->frameInterval() * 21, std::chrono::milliseconds(630));
    // It keeps running, frame after frame, round the cycle.
    ASSERT_TRUE(runUntil([&] { return progress->framesShown() > 25; }));
    // framesShown() counts from one and frameIndex() from zero. With 26 frames shown the index is
    // (26 - 1) % 21 = 4, so waiting for more than 25 makes sure that the cycle has wrapped once.
    EXPECT_EQ(progress->frameIndex(), static_cast<int>(progress->framesShown() - 1) % 21);
}

TEST_F(AppWindowTest, TheWebViewTakesTheSplashsPlaceInTheSameFrame) {
    launchWithSplash();
    // An uncommon position and size, so that a swap that fell back to a default or to the new
    // view's own size would show in the comparison below.
    window->setGeometry(QRect(131, 97, 777, 555));
    // Lets pending geometry events run before the frame is recorded.
    runFor(std::chrono::milliseconds(10));
    const QRect frame = window->geometry();
    // QPointer becomes null when the widget is destroyed, which lets the test watch for the
    // deletion without touching a dead object.
    QPointer<QWidget> splash = window->contentViewController();
    ASSERT_TRUE(qobject_cast<SplashViewController*>(splash.data()));

    // The fake calls the hook directly, so the swap is complete when this returns and can be
    // checked without running the event loop.
    web->finishLoading();
    EXPECT_EQ(window->contentViewController(), web->view());
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_FALSE(web->hasHook());
    ASSERT_TRUE(runUntil([&] { return splash.isNull(); }));  // the splash and its animation are gone
    // The hook was removed by the first load, so a second one finds nothing to call and the log
    // still holds a single entry.
    web->finishLoading();
    EXPECT_EQ(logs.count("Web view loaded"), 1u);
}

// Without a window the delegate cannot swap, so it sets a flag and leaves the hook in place. The
// activation that follows finds the flag and a window, does the swap and clears the flag.
TEST_F(AppWindowTest, APageLoadedWithoutWindowSwapsAtTheNextActivation) {
    launchWithSplash();
    delegate->setMainWindow(nullptr);
    web->finishLoading();
    EXPECT_TRUE(delegate->showsWebViewWhileAppDidBecomeActive());
    EXPECT_TRUE(web->hasHook());
    // The fixture kept its own pointer to the window, so the same one can be handed back.
    delegate->setMainWindow(window);
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(window->contentViewController(), web->view());
    EXPECT_FALSE(delegate->showsWebViewWhileAppDidBecomeActive());
}

TEST_F(AppWindowTest, ClosingDuringTheSplashIsAllowedWithoutAskingThePage) {
    launchWithSplash();
    // QWidget::close() returns true if the close was accepted. With the splash as content the
    // decision needs no answer from the page, so no handler call is recorded.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(web->handlerCalls().empty());
    EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppWindowTest, ClosingTheWebInterfaceAsksThePageEachTime) {
    launchWithSplash();
    web->finishLoading();
    // The refusal comes back at once as false: the page is only asked here, and its consent shows
    // up later through shouldTerminateApp.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->close());
    EXPECT_EQ(web->handlerCalls(),
              (std::vector<std::string>{"confirmApplicationClosing", "confirmApplicationClosing"}));
    EXPECT_EQ(logs.count("`confirmApplicationClosing`"), 2u);

    // The page confirmed: the next attempt closes and quits without another event.
    web->setShouldTerminateApp(true);
    // Quitting ends in the environment's terminate callback, which only counts in the fixture, so
    // the process lives on and the window can still be closed below.
    delegate->requestQuit();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(window->close());
    // Still the two calls from before: neither the quit nor the last close asked the page again
    // once it had consented.
    EXPECT_EQ(web->handlerCalls().size(), 2u);
}

TEST_F(AppWindowTest, AQuitRefusedWithoutMainWindowAsksForAttentionUntilActivation) {
    launchWithSplash();
    web->finishLoading();
    // This flag is what the environment's hasMainWindow callback reports. The real window still
    // exists; only the delegate's answer to the question changes.
    hasMainWindow = false;
    delegate->requestQuit();
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(web->handlerCalls(), std::vector<std::string>{"confirmApplicationClosing"});
    EXPECT_TRUE(attention->events().empty());  // the requests begin after the delay

    ASSERT_TRUE(runUntil([&] { return attention->events().size() >= 5; }));
    const auto events = attention->events();
    // Each tick withdraws the previous request and makes a critical one.
    EXPECT_EQ(events[0], (RecordingUserAttention::Event{true, 0}));
    // Events after the first come in pairs. With five events i is 1 and then 3, and since 1 / 2 is
    // 0 and 3 / 2 is 1, the expected identifiers are 101 and 102. The bound i + 1 keeps the second
    // access of a pair in range.
    for (std::size_t i = 1; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i], (RecordingUserAttention::Event{false, static_cast<int>(101 + i / 2)}));
        EXPECT_EQ(events[i + 1], (RecordingUserAttention::Event{true, 0}));
    }
    delegate->applicationDidBecomeActive();
    EXPECT_FALSE(delegate->hasUserAttentionTimer());
    EXPECT_FALSE(delegate->userAttentionRequestIdentifier().has_value());
    const auto after = attention->events().size();
    // Longer than three of the fixture's 60 ms intervals, so a timer that was still running would
    // have added events by now.
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(attention->events().size(), after);
}

TEST_F(AppWindowTest, AQuitRefusedWithAMainWindowAsksForNoAttention) {
    launchWithSplash();
    web->finishLoading();
    delegate->requestQuit();
    // The fixture starts the requests after 20 ms and repeats them every 60 ms, so 200 ms is long
    // enough for an unwanted one to appear.
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(attention->events().empty());
    EXPECT_EQ(terminations, 0);
}

// The program's shell: quit requests of the desktop, the menu, and sheets.
class ProgramShellTest : public AppFixture {
protected:
    void SetUp() override {
        // Comes first because it writes the placeholder agent that removeAgentBundle() then
        // deletes. The shell makes its own window and delegate, so these tests do not call
        // launch().
        AppFixture::SetUp();
        removeAgentBundle();
        storeCurrentVersionHash();
    }
};

TEST_F(ProgramShellTest, QuitRequestsOfTheDesktopAreDecidedByTheDelegate) {
    pelmora::ProgramShell shell(environment());
    shell.launch();
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
    QEvent quit(QEvent::Quit);
    // Called through the base class, where eventFilter() is public. A result of true means that
    // the event is swallowed and the quit stops there; false lets it pass on.
    QObject* filter = &shell;
    // While the splash is shown, the quit goes through.
    EXPECT_FALSE(filter->eventFilter(qApp, &quit));
    web->finishLoading();
    EXPECT_TRUE(filter->eventFilter(qApp, &quit));
    EXPECT_EQ(web->handlerCalls(), std::vector<std::string>{"confirmApplicationClosing"});
}

TEST_F(ProgramShellTest, TheMenuReachesTheDelegate) {
    pelmora::ProgramShell shell(environment());
    shell.launch();
    ASSERT_NE(shell.action("About Korvel"), nullptr);
    shell.action("About Korvel")->trigger();
    EXPECT_EQ(aboutPanels, (std::vector<pelmora::AboutPanelOptions>{{"1.2.3", ""}}));
    for (const char* text : {"Check for Firmware Updates", "Check for Configuration Updates", "Stop Agent",
                             "Relaunch Agent", "Quit Korvel"})
        EXPECT_NE(shell.action(text), nullptr) << text;
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
    web->finishLoading();
    shell.action("Quit Korvel")->trigger();
    EXPECT_EQ(web->handlerCalls(), std::vector<std::string>{"confirmApplicationClosing"});
}

// About was a tiny dialog whose title the window manager cut to "...": a window of its
// own with the application's name, its version and room for its title.
TEST(AboutPanelTest, AWindowWithRoomForItsTitleTheNameAndTheVersion) {
    ensureApplication();
    pelmora::showStandardAboutPanel({"1.2.3", ""});
    QWidget* panel = nullptr;
    ASSERT_TRUE(runUntil([&] {
        // The panel is looked up among the top-level widgets by its object name, as the call above
        // hands back nothing to hold on to.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "aboutPanel" && w->isVisible()) panel = w;
        return panel != nullptr;
    }));
    EXPECT_EQ(panel->windowTitle(), "About Korvel");
    EXPECT_GE(panel->width(), 360);
    // Measured in the panel's own font, so the room for the title is checked whatever font the
    // platform supplies.
    EXPECT_GE(panel->width(), panel->fontMetrics().horizontalAdvance(panel->windowTitle()) * 3);
    QStringList texts;
    for (QLabel* label : panel->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(" ").contains("Version 1.2.3")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.join(" ").contains("Korvel")) << texts.join(" | ").toStdString();
    // Closed, it goes.
    panel->close();
    ASSERT_TRUE(runUntil([&] {
        // Delivers pending deleteLater() requests in each round, so that the check does not depend
        // on when the event loop gets to them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Visibility is left out on purpose of this search: a panel that was merely hidden would
        // still be found and the wait would run into its limit.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "aboutPanel") return false;
        return true;
    }));
}

TEST_F(ProgramShellTest, AnotherStartRestoresAMinimizedWindowAndRaisesIt) {
    pelmora::ProgramShell shell(environment());
    shell.launch();
    // Another start's request arrives as the program receives it: SIGUSR1 to the
    // holder of the instance lock.
    auto instance = pelmora::SingleInstance::claim([&] { shell.raiseWindow(); }, "Korvel_Pelmora_Raise_Test");
    // The instance has to stay in scope to the end, since it holds the lock under which both
    // activations below find this process.
    ASSERT_NE(instance, nullptr);
    shell.window()->showMinimized();
    ASSERT_TRUE(runUntil([&] { return shell.window()->isMinimized(); }));

    ASSERT_TRUE(pelmora::SingleInstance::activateRunningInstance("Korvel_Pelmora_Raise_Test"));
    // The request is handled while the event loop runs. Its log entry tells that the window has
    // been dealt with, so the state can be checked afterwards.
    ASSERT_TRUE(runUntil([&] { return logs.count("Window restored and raised") == 1; }));
    EXPECT_FALSE(shell.window()->isMinimized());
    EXPECT_TRUE(shell.window()->isVisible());
    EXPECT_TRUE(shell.window()->windowState().testFlag(Qt::WindowActive));

    // A window that is only behind others is raised as it is.
    ASSERT_TRUE(pelmora::SingleInstance::activateRunningInstance("Korvel_Pelmora_Raise_Test"));
    // "Window raised" is not contained in "Window restored and raised", so the entry of the first
    // activation cannot satisfy this wait.
    ASSERT_TRUE(runUntil([&] { return logs.count("Window raised") == 1; }));
    EXPECT_FALSE(shell.window()->isMinimized());
}

TEST_F(ProgramShellTest, OneSheetAtATimeAndNoneWithoutWindow) {
    pelmora::ProgramShell shell(environment());
    shell.launch();
    // The agent's bundle is missing: its alert is the first sheet.
    ASSERT_TRUE(runUntil([&] { return shell.alerts().currentSheet() != nullptr; }));
    QMessageBox* sheet = shell.alerts().currentSheet();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), shell.window());
    EXPECT_EQ(sheet->text().toStdString(),
              "Korvel cannot reach its background agent, so your devices cannot be "
              "shown. Quit Korvel and open it again.");

    shell.delegate()->showSheetAlert("Second", "not stacked");
    EXPECT_EQ(shell.alerts().currentSheet(), sheet);
    // Counts the message boxes owned by the window, which shows that the second alert was not
    // created and kept waiting behind the first.
    EXPECT_EQ(shell.window()->findChildren<QMessageBox*>().size(), 1);
    EXPECT_EQ(logs.count("Alert not shown while another is shown: Second: not stacked"), 1u);

    sheet->accept();
    // The next alert is shown only if no sheet is current, so the test waits for the old one to be
    // gone before it asks for another.
    ASSERT_TRUE(runUntil([&] { return shell.alerts().currentSheet() == nullptr; }));
    shell.delegate()->showSheetAlert("Third", "shown");
    ASSERT_NE(shell.alerts().currentSheet(), nullptr);
    EXPECT_EQ(shell.alerts().currentSheet()->text().toStdString(), "shown");

    // A sheet that tells what happens shows the information icon; the others warn.
    EXPECT_EQ(shell.alerts().currentSheet()->icon(), QMessageBox::Warning);
    shell.alerts().currentSheet()->accept();
    ASSERT_TRUE(runUntil([&] { return shell.alerts().currentSheet() == nullptr; }));
    shell.delegate()->showSheetInformation("Fourth", "for information");
    ASSERT_NE(shell.alerts().currentSheet(), nullptr);
    EXPECT_EQ(shell.alerts().currentSheet()->text().toStdString(), "for information");
    EXPECT_EQ(shell.alerts().currentSheet()->icon(), QMessageBox::Information);
    EXPECT_EQ(shell.alerts().currentSheet()->windowModality(), Qt::WindowModal);

    // The function supplies the parent window; with null there is nothing to attach a sheet to and
    // the alert goes to the log alone.
    pelmora::SheetAlerts windowless([] { return nullptr; });
    windowless.showSheetAlert("Lonely", "logged");
    EXPECT_EQ(logs.count("Alert without a window: Lonely: logged"), 1u);
    // An alert's words may carry a server's text: logged escaped and cut.
    windowless.showSheetAlert("Unable to check", "reason\n[error] forged\x1b[31m" + std::string(5000, 'x'));
    // The line feed and the escape byte are expected as visible characters, so the forged
    // "[error]" stays in the middle of one log line.
    const std::string logged = "Alert without a window: Unable to check: reason\\n[error] forged\\x1B[31mxxx";
    const auto lines = logs.lines();
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(logged); });
    ASSERT_NE(line, lines.end());
    EXPECT_LT(line->size(), 400u) << *line;
    EXPECT_TRUE(line->ends_with("[cut: 5026 bytes in all]")) << *line;
    // The fourth sheet is still open; it is accepted before the shell goes out of scope.
    shell.alerts().currentSheet()->accept();
}

}  // namespace
}  // namespace pelmoratest
