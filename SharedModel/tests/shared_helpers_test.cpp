// Update intervals, launch actions, web locale, log levels, the version hash and
// alerts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "SharedModel/Alerts.h"
#include "SharedModel/AppVersionHash.h"
#include "SharedModel/LogsLevel.h"
#include "SharedModel/MainAppGoToAction.h"
#include "SharedModel/NotificationTimeInterval.h"
#include "SharedModel/RepeatTimer.h"
#include "SharedModel/WebLocale.h"

namespace sharedmodel {
namespace {

// Two conversions are checked on the same raw values, and they treat unknown ones differently: the
// period has a fallback, the conversion from raw has none.
TEST(NotificationTimeIntervalTest, RawValueToPeriod) {
    // Seconds per raw value: 3600 is an hour, 86400 a day, 604800 seven days, 2592000 thirty days
    // and 60 a minute. The last three rows, 5, -1 and 99, belong to no interval and get the same
    // day as raw value 2.
    const std::vector<std::pair<std::int64_t, double>> cases{
        {0, 0}, {1, 3600}, {2, 86400}, {3, 604800}, {4, 2592000}, {7, 60}, {5, 86400}, {-1, 86400}, {99, 86400}};
    for (auto [raw, seconds] : cases) {
        EXPECT_EQ(asTimeInterval(static_cast<NotificationTimeInterval>(raw)), seconds) << raw;
        // An unknown number gives no value here. So 5 is rejected by this function although the
        // cast above still yields a period of 86400 for it.
        EXPECT_EQ(notificationTimeIntervalFromRaw(raw).has_value(),
                  raw == 0 || raw == 1 || raw == 2 || raw == 3 || raw == 4 || raw == 7)
            << raw;
    }
}

TEST(MainAppGoToActionTest, TextsAndKeys) {
    EXPECT_EQ(rawValue(MainAppGoToAction::none), "none");
    EXPECT_EQ(rawValue(MainAppGoToAction::toolUpdate), "toolUpdate");
    EXPECT_EQ(rawValue(MainAppGoToAction::firmwareUpdate), "firmwareUpdate");
    // The numeric value is separate from the text form, so reordering the enumerators would break
    // this line while the texts still matched.
    EXPECT_EQ(static_cast<int>(MainAppGoToAction::firmwareUpdate), 2);
    EXPECT_EQ(mainAppGoToActionFromRaw("toolUpdate"), MainAppGoToAction::toolUpdate);
    // Matching is case-sensitive and exact; a capital T is enough to get no action. The empty text
    // gives none either, not MainAppGoToAction::none.
    EXPECT_EQ(mainAppGoToActionFromRaw("ToolUpdate"), std::nullopt);
    EXPECT_EQ(mainAppGoToActionFromRaw(""), std::nullopt);
    EXPECT_EQ(MainAppGoToActionKey, "KORVEL_GOTO_ACTION");
    EXPECT_EQ(MainAppGoToActionPayloadKey, "KORVEL_GOTO_PAYLOAD");
}

TEST(WebLocaleTest, LanguageSubtag) {
    // The language is what stands before the first separator, which may be an underscore, hyphen,
    // at sign or dot, in lower case: EN_us gives en. Three letters are kept, as in fil. C, POSIX,
    // an empty locale and one that starts with digits fall back to en.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"de_DE.UTF-8", "de"}, {"fr_FR", "fr"},   {"pt-BR", "pt"}, {"EN_us", "en"},
        {"sr@latin", "sr"},    {"fil_PH", "fil"}, {"ja", "ja"},    {"C", "en"},
        {"C.UTF-8", "en"},     {"POSIX", "en"},   {"", "en"},      {"12_34", "en"}};
    for (auto [locale, web] : cases) EXPECT_EQ(webLocaleIdentifier(locale), web) << locale;
}

// The order of precedence is LC_ALL, LC_MESSAGES, LANG. The variables belong to the whole process,
// so they are unset at the end.
TEST(WebLocaleTest, CurrentLocaleFollowsTheEnvironment) {
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "nl_NL.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // LC_ALL is set but empty and counts as absent, so LC_MESSAGES decides and the German LANG is
    // passed over.
    EXPECT_EQ(currentWebLocaleIdentifier(), "nl");
    ::setenv("LC_ALL", "it_IT", 1);
    EXPECT_EQ(currentWebLocaleIdentifier(), "it");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    // With all three variables gone the result is the same fallback that the C locale gets.
    EXPECT_EQ(currentWebLocaleIdentifier(), "en");
}

TEST(LogsLevelTest, WebLevelNames) {
    EXPECT_EQ(logsLevel("debug"), LogsLevel::debug);
    EXPECT_EQ(logsLevel("info"), LogsLevel::info);
    EXPECT_EQ(logsLevel("warning"), LogsLevel::warning);
    EXPECT_EQ(logsLevel("error"), LogsLevel::error);
    // The numeric value is fixed as well as the name; inserting a level before info would change
    // it.
    EXPECT_EQ(static_cast<int>(LogsLevel::info), 3);
    // Only the exact lower-case names count: neither Info nor the short form warn is accepted, and
    // the result is empty, not a default level.
    for (const char* other : {"", "Info", "warn", "fatal", "trace"}) EXPECT_EQ(logsLevel(other), std::nullopt) << other;
}

TEST(AppVersionHashTest, Sha256OfVersionDotBuild) {
    // Digests computed with sha256sum.
    EXPECT_EQ(appVersionHash("2.4.1", "317"), "25284ce229fa00bfe92e75a00a3956ac705677e91d7d1257869a1867462651fa");
    // The dot is added even when both parts are empty, so this is the digest of a single dot and
    // not of an empty text.
    EXPECT_EQ(appVersionHash("", ""), "cdb4ee2aea69cc6a83331bbe96dc2caa9a299d21329efb0336fc02a82e1839a8");
    EXPECT_NE(appVersionHash("2.4.1", "318"), appVersionHash("2.4.1", "317"));
}

TEST(AppVersionHashTest, LaunchAfterUpdateWhenTheStoredHashDiffers) {
    const std::string now = appVersionHash("2.4.1", "317");
    EXPECT_FALSE(isLaunchAfterUpdate(now, now));
    EXPECT_TRUE(isLaunchAfterUpdate(appVersionHash("2.4.0", "300"), now));
    // No stored hash counts as an update too. Hashes can only be compared for equality, so the
    // answer says that the version differs, not which one is newer.
    EXPECT_TRUE(isLaunchAfterUpdate(std::nullopt, now));
}

// Adds nothing of its own: the three show methods come from Alerts.
struct Delegate : Alerts {};

TEST(AlertsTest, AlertsGoToTheInstalledPresenter) {
    Delegate delegate;
    delegate.showModalAlert("lost", "nobody sees this");  // no presenter: nothing happens
    auto capture = std::make_shared<AlertCapture>();
    // The presenter is shared by the whole process, not held by the delegate. A test that installs
    // one has to remove it again, or later tests would send their alerts to it.
    setAlertPresenter(capture);
    delegate.showSheetAlert("Title", "Message");
    delegate.showModalAlert("Unable to open", "Try again");
    delegate.showSheetInformation("Checking", "It runs");
    setAlertPresenter(nullptr);
    delegate.showSheetAlert("after", "removal");
    // Exactly three entries, in call order: the alerts shown before the presenter was installed
    // and after it was removed are not kept for later.
    EXPECT_EQ(capture->alerts(),
              (std::vector<AlertCapture::Alert>{{AlertCapture::Kind::sheet, "Title", "Message"},
                                                {AlertCapture::Kind::modal, "Unable to open", "Try again"},
                                                {AlertCapture::Kind::informationSheet, "Checking", "It runs"}}));
}

// A presenter that has no information sheet of its own shows it as its sheet alert.
TEST(AlertsTest, APresenterWithoutInformationSheetsShowsThemAsSheetAlerts) {
    // Overrides just the two methods it has to, so showSheetInformation runs the base class
    // version, which passes the text on to showSheetAlert.
    struct SheetsOnly final : AlertPresenter {
        void showSheetAlert(const std::string& title, const std::string& message) override {
            shown.push_back(title + ": " + message);
        }
        // Records nothing, so information that went out as a modal alert would leave the list
        // empty and fail the test.
        void showModalAlert(const std::string&, const std::string&) override {}
        std::vector<std::string> shown;
    };
    auto sheets = std::make_shared<SheetsOnly>();
    setAlertPresenter(sheets);
    Delegate().showSheetInformation("Checking", "It runs");
    setAlertPresenter(nullptr);
    EXPECT_EQ(sheets->shown, std::vector<std::string>{"Checking: It runs"});
}

}  // namespace
}  // namespace sharedmodel

namespace sharedmodel {
namespace {

TEST(RepeatTimerTest, TicksOnTheQueueUntilCancelled) {
    auto queue = platform::dispatch::Queue::serial("ticks");
    std::atomic<int> ticks{0};
    std::atomic<bool> onQueue{true};
    auto timer = repeat(
        [&] {
            // The flag starts true and is only ever cleared, so a single tick off the queue is
            // still visible at the end.
            if (!queue->isCurrent()) onQueue = false;
            ++ticks;
        },
        std::chrono::milliseconds(5), queue);
    // Three ticks need about 15 ms; the 20 seconds only keep a timer that does not tick from
    // hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ticks < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(ticks.load(), 3);
    EXPECT_TRUE(onQueue);
    timer->cancel();
    // The queue is serial, so this empty block returns after a tick that was already running or
    // waiting there. Without it such a tick could raise the count after atCancel was read.
    queue->sync([] {});
    const int atCancel = ticks;
    // Six periods of 5 ms, long enough for a timer that still runs to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Drains the queue once more before the count is compared. The tick body refers to local
    // variables of this test, so it must not run after the test returns.
    queue->sync([] {});
    EXPECT_EQ(ticks.load(), atCancel);
}

}  // namespace
}  // namespace sharedmodel
