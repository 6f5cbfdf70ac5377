/*
 * Runs a feed check for a timer fire and turns the updater's answers into stored settings, a
 * notification or a retry. `check` records the schedule of the fire, and the delegate methods read
 * it later through `isQuiet` to decide whether to notify or retry. The feed address is not kept
 * here: it is read from the settings both as the gate in `check` and again when the updater asks
 * for it.
 */
#include "Korvel_Pelmora_Helper/AppUpdatesChecker.h"

#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "SharedModel/MainAppGoToAction.h"

namespace pelmorahelper {

using platform::updater::Updater;
using platform::updater::UpdaterError;
using sharedmodel::NotificationTimeInterval;

namespace {
constexpr const char* kLogPrefix = "[UPDATES][APP_UPDATES]";
}

std::shared_ptr<AppUpdatesChecker> AppUpdatesChecker::create(Options options) {
    return std::shared_ptr<AppUpdatesChecker>(new AppUpdatesChecker(std::move(options)));
}

AppUpdatesChecker::AppUpdatesChecker(Options options)
    : options_(std::move(options)),
      defaults_(options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group()),
      random_(options_.random ? *options_.random : RandomSource::shared()) {}

const std::shared_ptr<Updater>& AppUpdatesChecker::updater() {
    // The flag, not the pointer, remembers the attempt, so a factory that gave no updater is not
    // asked again. The delegate is set here and not in the constructor because `weak_from_this()`
    // is still empty there.
    if (!updaterMade_) {
        updaterMade_ = true;
        if (options_.makeUpdater) updater_ = options_.makeUpdater();
        if (updater_) updater_->setDelegate(weak_from_this());
    }
    return updater_;
}

bool AppUpdatesChecker::isQuiet() const {
    return !timerInfo_ ||
           timerInfo_->timeInterval == sharedmodel::asTimeInterval(NotificationTimeInterval::everyMinute);
}

void AppUpdatesChecker::check(std::shared_ptr<const TimerInfo> timerInfo) {
    if (!defaults_.toolUpdatesURI()) return;
    timerInfo_ = std::move(timerInfo);
    // Dropping the old retrier keeps its pending retry from running beside this check, and makes
    // the next failure start a new back-off.
    if (retrier_) retrier_->stop();
    retrier_.reset();
    if (!updater()) return;  // no updater for the main application: nothing to check with
    updater_->checkForUpdateInformation();
    log(kUpdatesLogLevel, std::string(kLogPrefix) + " Did fire");
}

std::optional<std::string> AppUpdatesChecker::feedURLStringForUpdater(Updater&) { return defaults_.toolUpdatesURI(); }

void AppUpdatesChecker::updaterDidFindValidUpdate(Updater&, const platform::updater::UpdateItem& item) {
    // Stored before the quiet test, so the every-minute setting still records the version although
    // it shows no notification.
    defaults_.setNewApplicationVersion(item.displayVersionString);
    if (isQuiet()) return;
    if (options_.notificationCenter) {
        platform::usernotifications::UserNotification notification;
        // Title and subtitle keys as the string table has always been used.
        notification.title = options_.localize("DidFindValidUpdateUserNotificationSubtitle");
        notification.subtitle = options_.localize("DidFindValidUpdateUserNotificationAlternativeTitle");
        notification.soundName = platform::usernotifications::kDefaultSoundName;
        notification.userInfo[std::string(sharedmodel::MainAppGoToActionKey)] =
            std::string(sharedmodel::rawValue(sharedmodel::MainAppGoToAction::toolUpdate));
        options_.notificationCenter->deliverNotification(notification);
    }
    log(kUpdatesLogLevel, std::string(kLogPrefix) + " " + __func__);
}

void AppUpdatesChecker::updaterDidNotFindUpdate(Updater&) { defaults_.resetToolUpdateConfigurations(); }

void AppUpdatesChecker::updaterDidAbortWithError(Updater&, const platform::archive::ErrorObject& error) {
    // Other errors leave the stored update values as they were; this too happens before the quiet
    // test.
    if (platform::archive::errorIs(error, UpdaterError::feedUnavailable)) defaults_.resetToolUpdateConfigurations();
    if (isQuiet()) return;
    // Reused for further failures of the same fire, so the back-off carries on until `check` drops
    // it.
    if (!retrier_) retrier_ = std::make_unique<Retrier>(RetryInfo::standard(defaults_, random_));
    retrier_->retry(kLogPrefix, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->updater_) self->updater_->checkForUpdateInformation();
    });
}

}  // namespace pelmorahelper
