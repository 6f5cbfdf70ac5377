// Looks for a newer version of the main application on each fire of the update
// timer: a silent check of the update feed at `toolUpdatesURI`, the version found
// written to `newApplicationVersion`, a notification for the user, and a failed
// check repeated on the standard back-off.
//
// Thread: `check` and the updater's delegate calls run on the agent's main thread
// (the updater's delegate queue must be the queue of that thread); retries are
// scheduled on that thread's run loop and fire there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Korvel_Pelmora_Helper/AgentStrings.h"
#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "Korvel_Pelmora_Helper/Retrier.h"
#include "Korvel_Pelmora_Helper/TimerInfo.h"
#include "Platform/UserNotifications/UserNotifications.h"
#include "Platform/Updater/Updater.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

class AppUpdatesChecker final : public platform::updater::UpdaterDelegate,
                                public std::enable_shared_from_this<AppUpdatesChecker> {
public:
    // Makes the updater for the main application's bundle; may give none, and then
    // no check is ever made.
    using UpdaterFactory = std::function<std::shared_ptr<platform::updater::Updater>()>;

    struct Options {
        UpdaterFactory makeUpdater;
        std::shared_ptr<platform::usernotifications::UserNotificationCenter> notificationCenter;
        sharedmodel::GroupDefaults* defaults = nullptr;  // null: GroupDefaults::group()
        Localizer localize = localizedString;
        RandomSource* random = nullptr;  // null: RandomSource::shared(), for the retry policy
    };

    static std::shared_ptr<AppUpdatesChecker> create(Options options);

    // Starts a check on a fire of the update timer with that timer's schedule. Does
    // nothing while no feed address is set. Otherwise cancels a pending retry and
    // starts afresh.
    void check(std::shared_ptr<const TimerInfo> timerInfo);

    // The schedule of the fire that started the current check; none before.
    const std::shared_ptr<const TimerInfo>& timerInfo() const { return timerInfo_; }

    // platform::updater::UpdaterDelegate
    std::optional<std::string> feedURLStringForUpdater(platform::updater::Updater& updater) override;
    void updaterDidFindValidUpdate(platform::updater::Updater& updater,
                                   const platform::updater::UpdateItem& item) override;
    void updaterDidNotFindUpdate(platform::updater::Updater& updater) override;
    void updaterDidAbortWithError(platform::updater::Updater& updater,
                                  const platform::archive::ErrorObject& error) override;

private:
    explicit AppUpdatesChecker(Options options);
    const std::shared_ptr<platform::updater::Updater>& updater();
    // Whether the check runs on the every-minute setting (or on no fire at all),
    // which neither notifies nor retries.
    bool isQuiet() const;

    Options options_;
    sharedmodel::GroupDefaults& defaults_;
    RandomSource& random_;
    std::shared_ptr<platform::updater::Updater> updater_;
    bool updaterMade_ = false;
    std::unique_ptr<Retrier> retrier_;
    std::shared_ptr<const TimerInfo> timerInfo_;
};

}  // namespace pelmorahelper
