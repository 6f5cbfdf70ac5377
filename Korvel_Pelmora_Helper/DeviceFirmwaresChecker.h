// The agent's scheduled firmware check: on each fire of the update timer, one pass
// over the connected devices that asks the update server for newer firmware of each
// and tells the user of what it finds by a notification. A failed device list is
// retried on the standard back-off, and so is each device whose check failed, with
// one retrier per device for the pass. On the every-minute setting (raw 7) a pass
// neither notifies nor retries.
//
// Thread: create it, call it and let it go on the agent's main thread, which runs
// the main queue (the controller's replies and the server client's results arrive
// there) and the timer loop the retries wait on. Pending replies and retries hold
// the checker weakly.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora_Helper/AgentStrings.h"
#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "Korvel_Pelmora_Helper/Retrier.h"
#include "Korvel_Pelmora_Helper/TimerInfo.h"
#include "Platform/UserNotifications/UserNotifications.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

// What the agent's scheduled jobs reach; null members are the process's own.
struct UpdateJobOptions {
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper;     // null: Gearkeeper::shared()
    std::shared_ptr<cloudkeeper::Cloudkeeper> cloudkeeper;  // null: Cloudkeeper::shared()
    sharedmodel::GroupDefaults* defaults = nullptr;         // null: GroupDefaults::group()
};

class DeviceFirmwaresChecker final : public std::enable_shared_from_this<DeviceFirmwaresChecker> {
public:
    struct Options : UpdateJobOptions {
        std::shared_ptr<platform::usernotifications::UserNotificationCenter> notificationCenter;
        Localizer localize = localizedString;
        RandomSource* random = nullptr;  // null: RandomSource::shared(), for the retry policy
    };

    static std::shared_ptr<DeviceFirmwaresChecker> create(Options options);

    // Starts a pass with the schedule of the fire that asked for it. Without a server
    // address nothing happens (retries of the previous pass stay scheduled);
    // otherwise every retry of the previous pass is cancelled and its retriers are
    // forgotten, and the device list is asked for.
    void start(std::shared_ptr<const TimerInfo> timerInfo);
    // Asks for the device list and checks every listed device (also the action of
    // the device-list retry). Logs "[UPDATES][FWU] Did fire".
    void check();
    // Stops and forgets every retrier.
    void stopRetriers();
    // Gives each listed device without a retrier a fresh one.
    void addRetriers(const std::vector<std::shared_ptr<gearbase::Device>>& devices);

    // The schedule of the current pass; none before the first.
    const std::shared_ptr<const TimerInfo>& timerInfo() const { return timerInfo_; }
    // The device's retrier in this pass, or null (tests, diagnostics).
    const Retrier* retrier(const std::string& deviceKey) const;
    std::size_t retrierCount() const { return retriers_.size(); }

private:
    explicit DeviceFirmwaresChecker(Options options);
    gearkeeper::Gearkeeper& gearkeeper() const;
    cloudkeeper::Cloudkeeper& cloudkeeper() const;
    // The pass runs on no fire, or on the every-minute setting: no notification,
    // no retry.
    bool isQuiet() const;
    void checkFirmware(std::shared_ptr<gearbase::Device> device);
    void handle(const std::shared_ptr<gearbase::Device>& device, const cloudkeeper::DeviceFirmwaresResult& result);
    void notifyNewFirmware(const std::string& modelName, const std::string& deviceKey);

    Options options_;
    sharedmodel::GroupDefaults& defaults_;
    RandomSource& random_;
    std::map<std::string, std::unique_ptr<Retrier>> retriers_;  // by device key
    std::unique_ptr<Retrier> retrier_;                          // the device list's
    std::shared_ptr<const TimerInfo> timerInfo_;
};

// The scheduled device report: on each fire of the device tracking timer, when a
// server address is set, a report pass of the process's Cloudkeeper and the line
// "[UPDATES][TRACKING] Did fire". Main thread.
class DeviceTracker final {
public:
    explicit DeviceTracker(UpdateJobOptions options = {});
    void fire();

private:
    UpdateJobOptions options_;
};

// The scheduled configuration update: on each fire of the configuration timer, when
// a server address is set, a configuration check of every connected device by the
// process's Cloudkeeper and the line "[UPDATES][CONFIGS] Did fire". Main thread.
class DeviceConfigsUpdater final {
public:
    explicit DeviceConfigsUpdater(UpdateJobOptions options = {});
    void fire();

private:
    UpdateJobOptions options_;
};

}  // namespace pelmorahelper
