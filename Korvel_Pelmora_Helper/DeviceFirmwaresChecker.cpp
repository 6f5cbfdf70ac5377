/*
 * Holds the jobs behind the update timers: the firmware check, the device report and the
 * configuration check, none of which starts while no server address is set. The firmware check
 * goes in two stages, first the device list and then one cloud request for each device with an id.
 * A failed list is repeated through the single `retrier_`, a failed device request through that
 * device's own entry in `retriers_`, so one device's back-off does not disturb another's. `start`
 * clears both kinds before a new round.
 */
#include "Korvel_Pelmora_Helper/DeviceFirmwaresChecker.h"

#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "SharedModel/DeviceAdditions.h"
#include "SharedModel/MainAppGoToAction.h"

namespace pelmorahelper {

using cloudkeeper::DeviceFirmwaresResult;
using gearbase::Device;
using sharedmodel::NotificationTimeInterval;

namespace {

constexpr const char* kDevicesRetryPrefix = "[UPDATES][APP_UPDATES][DEVICES]";
constexpr const char* kFirmwaresRetryPrefix = "[UPDATES][FIMRWARES]";

sharedmodel::GroupDefaults& defaultsOf(const UpdateJobOptions& options) {
    return options.defaults ? *options.defaults : sharedmodel::GroupDefaults::group();
}

cloudkeeper::Cloudkeeper& cloudkeeperOf(const UpdateJobOptions& options) {
    return options.cloudkeeper ? *options.cloudkeeper : *cloudkeeper::Cloudkeeper::shared();
}

// `format` with its first "%@" replaced by `argument`.
std::string filledIn(std::string format, const std::string& argument) {
    // For example, "Update for %@" with "X" gives "Update for X". A format without the placeholder
    // comes back unchanged, and a second placeholder stays as it is.
    auto at = format.find("%@");
    if (at != std::string::npos) format.replace(at, 2, argument);
    return format;
}

}  // namespace

std::shared_ptr<DeviceFirmwaresChecker> DeviceFirmwaresChecker::create(Options options) {
    return std::shared_ptr<DeviceFirmwaresChecker>(new DeviceFirmwaresChecker(std::move(options)));
}

DeviceFirmwaresChecker::DeviceFirmwaresChecker(Options options)
    : options_(std::move(options)),
      defaults_(defaultsOf(options_)),
      random_(options_.random ? *options_.random : RandomSource::shared()) {}

gearkeeper::Gearkeeper& DeviceFirmwaresChecker::gearkeeper() const {
    return options_.gearkeeper ? *options_.gearkeeper : *gearkeeper::Gearkeeper::shared();
}

cloudkeeper::Cloudkeeper& DeviceFirmwaresChecker::cloudkeeper() const { return cloudkeeperOf(options_); }

// The pointer is borrowed from the map: it dangles once `stopRetriers` or `handle` removes the
// entry.
const Retrier* DeviceFirmwaresChecker::retrier(const std::string& deviceKey) const {
    auto it = retriers_.find(deviceKey);
    return it == retriers_.end() ? nullptr : it->second.get();
}

bool DeviceFirmwaresChecker::isQuiet() const {
    // Having no schedule counts as quiet, the same as the every-minute setting.
    return !timerInfo_ ||
           timerInfo_->timeInterval == sharedmodel::asTimeInterval(NotificationTimeInterval::everyMinute);
}

void DeviceFirmwaresChecker::start(std::shared_ptr<const TimerInfo> timerInfo) {
    if (!defaults_.serverBaseURI()) return;
    timerInfo_ = std::move(timerInfo);
    // Must come before `check`, or retries left from the previous fire would go on beside the new
    // round and keep their advanced back-off.
    stopRetriers();
    check();
}

void DeviceFirmwaresChecker::stopRetriers() {
    if (retrier_) retrier_->stop();
    retrier_.reset();
    for (auto& [key, retrier] : retriers_) retrier->stop();
    retriers_.clear();
}

void DeviceFirmwaresChecker::addRetriers(const std::vector<std::shared_ptr<Device>>& devices) {
    for (const auto& device : devices) {
        if (!device || !device->deviceId()) continue;
        // `operator[]` makes an empty slot for a new key, which the next line fills. A key already
        // present, such as a device listed twice, keeps its retrier and its progress.
        auto& retrier = retriers_[device->deviceId()->key()];
        if (!retrier) retrier = std::make_unique<Retrier>(RetryInfo::standard(defaults_, random_));
    }
}

void DeviceFirmwaresChecker::check() {
    std::weak_ptr<DeviceFirmwaresChecker> weak = weak_from_this();
    // The reply holds the checker weakly, so a request under way does not keep it alive and a late
    // answer is dropped.
    gearkeeper().devices([weak](std::vector<std::shared_ptr<Device>> devices, gearbase::OptionalError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            // Made only once between calls of `start`, so repeated list failures advance the same
            // back-off. The retry runs `check` again and so asks for the whole list anew.
            if (!self->retrier_)
                self->retrier_ = std::make_unique<Retrier>(RetryInfo::standard(self->defaults_, self->random_));
            self->retrier_->retry(kDevicesRetryPrefix, [weak] {
                if (auto again = weak.lock()) again->check();
            });
            return;
        }
        // Has to precede the requests, because `handle` gives up on a failure whose device has no
        // retrier.
        self->addRetriers(devices);
        for (const auto& device : devices)
            if (device && device->deviceId()) self->checkFirmware(device);
    });
    log(kUpdatesLogLevel, "[UPDATES][FWU] Did fire");
}

void DeviceFirmwaresChecker::checkFirmware(std::shared_ptr<Device> device) {
    std::weak_ptr<DeviceFirmwaresChecker> weak = weak_from_this();
    // The reply shares ownership of the device, since `handle` needs its id and model names after
    // the device list is gone.
    cloudkeeper().checkFirmware(device->deviceId(), [weak, device](DeviceFirmwaresResult result) {
        if (auto self = weak.lock()) self->handle(device, result);
    });
}

// Ends the work for one device unless the request failed. Only the failure case leaves the switch
// and goes on to the retry logic below it.
void DeviceFirmwaresChecker::handle(const std::shared_ptr<Device>& devicePointer, const DeviceFirmwaresResult& result) {
    const Device& device = *devicePointer;
    switch (result.kind) {
        case DeviceFirmwaresResult::Case::upToDate: return;
        case DeviceFirmwaresResult::Case::newVersionAvailable:
            if (isQuiet()) return;
            // The two infos are tested independently, so one result can deliver two notifications,
            // both carrying the same device key. The second uses the first's model name when the
            // device has no `modelNamePP`.
            if (result.fpInfo) notifyNewFirmware(device.modelNameFP(), device.deviceId()->key());
            if (result.ppInfo)
                notifyNewFirmware(device.modelNamePP().value_or(device.modelNameFP()), device.deviceId()->key());
            return;
        case DeviceFirmwaresResult::Case::failure: break;
    }
    auto it = retriers_.find(device.deviceId()->key());
    // Without an entry there is no back-off to follow, so the failure is dropped.
    if (it == retriers_.end()) return;
    // A failure that carries no error is read through a default error object, so the lookup of the
    // type below works in either case.
    auto payload = gearbase::gearbaseErrorPayloadOrDefault(result.error.value_or(platform::archive::ErrorObject()));
    auto type = payload.find(gearbase::GearbaseErrorText::type);
    const bool notFound = type != payload.end() && type->second.is_string() &&
                          type->second.get<std::string>() == gearbase::GearbaseErrorText::deviceNotFound;
    // An unknown device would fail again in the same way, and a quiet round does not retry.
    // Removing the entry ends the attempts for this device until a later device list adds it
    // again.
    if (notFound || isQuiet()) {
        // (A retrier may go while its own retry runs this handler.)
        it->second->stop();
        retriers_.erase(it);
        return;
    }
    std::weak_ptr<DeviceFirmwaresChecker> weak = weak_from_this();
    // The retry leads back through `checkFirmware` to this method, and the entry stays in the map,
    // so a further failure continues the same back-off. The device is held by the retry until
    // then.
    it->second->retry(kFirmwaresRetryPrefix, [weak, devicePointer] {
        if (auto self = weak.lock()) self->checkFirmware(devicePointer);
    });
}

void DeviceFirmwaresChecker::notifyNewFirmware(const std::string& modelName, const std::string& deviceKey) {
    if (!options_.notificationCenter) return;
    platform::usernotifications::UserNotification notification;
    // Title and subtitle keys as the string table has always been used.
    notification.title = options_.localize("NewFirmwareVersionAvailableNotificationSubtitle");
    notification.subtitle = filledIn(options_.localize("NewFirmwareVersionAvailableNotificationTitle"),
                                     sharedmodel::displayName(modelName));
    notification.soundName = platform::usernotifications::kDefaultSoundName;
    notification.userInfo[std::string(sharedmodel::MainAppGoToActionKey)] =
        std::string(sharedmodel::rawValue(sharedmodel::MainAppGoToAction::firmwareUpdate));
    // The device key goes along as payload, so the notification tells which device the firmware
    // page is wanted for.
    notification.userInfo[std::string(sharedmodel::MainAppGoToActionPayloadKey)] = deviceKey;
    options_.notificationCenter->deliverNotification(notification);
}

DeviceTracker::DeviceTracker(UpdateJobOptions options) : options_(std::move(options)) {}

void DeviceTracker::fire() {
    // The address is read on each fire, so setting or clearing it takes effect at the next one
    // without making the job anew.
    if (!defaultsOf(options_).serverBaseURI()) return;
    cloudkeeperOf(options_).trackDevices();
    log(kUpdatesLogLevel, "[UPDATES][TRACKING] Did fire");
}

DeviceConfigsUpdater::DeviceConfigsUpdater(UpdateJobOptions options) : options_(std::move(options)) {}

void DeviceConfigsUpdater::fire() {
    // Same gate as in `DeviceTracker::fire`: without a server address nothing is requested or
    // logged.
    if (!defaultsOf(options_).serverBaseURI()) return;
    cloudkeeperOf(options_).checkConfigurations();
    log(kUpdatesLogLevel, "[UPDATES][CONFIGS] Did fire");
}

}  // namespace pelmorahelper
