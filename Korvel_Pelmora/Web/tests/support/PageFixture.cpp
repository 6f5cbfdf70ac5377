/*
 * Stands in for the device side of the web page tests: every call recorded by source_ gets a
 * scripted reply through its own completion. The responder tries intercept_ first, then the held
 * and silent rules in quiet(), and last answer(), which builds a normal reply from fixture state
 * such as devices_ and settings_. Tests change that state or install an interceptor, then drive
 * the page through its hash, selectors and inputs. quietMutex_ guards the silent, held and
 * selector collections, and completions run outside it.
 */
#include "support/PageFixture.h"

#include <any>
#include <fstream>

#include "Gearbase/EventRecords.h"
#include "SharedModel/JSON.h"

namespace webtest {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::GearbaseError;

// Only key, model, version and USB status vary between test devices; the other fields are fixed,
// so a test can't tell two devices apart by them.
std::shared_ptr<gearbase::Device> device(const std::string& key, const std::string& model, const std::string& version,
                                         gearbase::USBStatusCategory status) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromKey(key), nullptr, model, std::string("Headset M40"), std::nullopt, version, std::string("4.5.6"),
        "2026-01-01", std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(status, 0), std::nullopt, std::nullopt);
}

platform::archive::ErrorObject failure(GearbaseError error, std::string message) {
    return gearbase::withPayload(error, std::move(message), {});
}

void PageFixture::SetUp() {
    WebFixture::SetUp();
    environment_.maxFirmwareFileSize = 1 << 20;
    devices_ = {device(kKey, "Base M44", "1.2.3")};
    // Order matters here: a call taken by intercept_ is never held or silenced, and one taken by
    // quiet() never reaches answer(). Each stage returns true only once it has dealt with the
    // call.
    source_->setResponder([this](RecordingGearbase::Call& call) {
        if (intercept_ && intercept_(call)) return;
        if (quiet(call)) return;
        answer(call);
    });
}

// Silent devices drop out of list replies altogether, while calls addressed to them by key go
// through failWith() in quiet(). The result shares the Device objects with devices_, so it is a
// new list but not a deep copy.
std::vector<std::shared_ptr<gearbase::Device>> PageFixture::listed() {
    std::lock_guard lock(quietMutex_);
    std::vector<std::shared_ptr<gearbase::Device>> answering;
    for (auto& d : devices_)
        if (!silent_.contains(d->deviceId()->key())) answering.push_back(d);
    return answering;
}

bool PageFixture::quiet(RecordingGearbase::Call& call) {
    std::unique_lock lock(quietMutex_);
    // Holding is checked before silence, so a held call to a silent device waits instead of
    // failing.
    if (heldSelectors_.contains(call.selector)) {
        // The copy keeps the completion alive after the responder returns, so release() can still
        // call it.
        held_.push_back(call);
        return true;
    }
    if (call.deviceKey.empty() || !silent_.contains(call.deviceKey)) return false;
    // The completion may lead to another call that needs quietMutex_, so the lock goes before it
    // runs.
    lock.unlock();
    return failWith(call, failure(GearbaseError::deviceNotResponding, "No response from the device"));
}

void PageFixture::silence(const std::string& key) {
    std::lock_guard lock(quietMutex_);
    silent_.insert(key);
}

void PageFixture::talk(const std::string& key) {
    std::lock_guard lock(quietMutex_);
    silent_.erase(key);
}

// Replaces the earlier set instead of adding to it. Calls already held stay held, even when the
// new set is empty; only release() answers them.
void PageFixture::hold(std::set<std::string> selectors) {
    std::lock_guard lock(quietMutex_);
    heldSelectors_ = std::move(selectors);
}

void PageFixture::release() {
    std::vector<RecordingGearbase::Call> calls;
    {
        std::lock_guard lock(quietMutex_);
        // Selectors are cleared under the same lock that takes the calls, so nothing new can be
        // held between the two steps.
        heldSelectors_.clear();
        calls.swap(held_);
    }
    // Held calls go straight to answer() in arrival order, skipping intercept_ and silence. They
    // see the settings and devices as they are now, not as they were when the call came in.
    for (auto& call : calls) answer(call);
}

std::size_t PageFixture::heldCount() {
    std::lock_guard lock(quietMutex_);
    return held_.size();
}

// The pointer form of any_cast gives null unless the stored type matches exactly, so the chain
// finds the one signature to call. The comma runs the completion and then yields true. False means
// no listed type matched and nothing was called, so quiet() lets the call go on to answer().
bool PageFixture::failWith(RecordingGearbase::Call& call, const platform::archive::ErrorObject& error) {
    const std::any& c = call.completion;
    if (auto* f = std::any_cast<Gearbase::ErrorCompletion>(&c)) return (*f)(error), true;
    if (auto* f = std::any_cast<Gearbase::DeviceCompletion>(&c)) return (*f)(nullptr, error), true;
    if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&c)) return (*f)(nullptr, error), true;
    if (auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&c))
        return (*f)(nullptr, std::nullopt, std::nullopt, error), true;
    if (auto* f = std::any_cast<Gearbase::RegistrationsCompletion>(&c)) return (*f)({}, error), true;
    if (auto* f = std::any_cast<Gearbase::DevicesCompletion>(&c)) return (*f)({}, error), true;
    if (auto* f = std::any_cast<Gearbase::DevicesLiteCompletion>(&c)) return (*f)({}, error), true;
    if (auto* f = std::any_cast<Gearbase::IntegersCompletion>(&c)) return (*f)(std::nullopt, error), true;
    if (auto* f = std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(&c)) return (*f)(nullptr, error), true;
    return false;
}

void PageFixture::answer(RecordingGearbase::Call& call) {
    const std::any& c = call.completion;
    if (auto* f = std::any_cast<Gearbase::ErrorCompletion>(&c)) return (*f)(std::nullopt);
    if (auto* f = std::any_cast<Gearbase::DevicesCompletion>(&c)) return (*f)(listed(), std::nullopt);
    if (auto* f = std::any_cast<Gearbase::DevicesLiteCompletion>(&c)) {
        std::vector<std::shared_ptr<gearbase::DeviceLite>> lite;
        for (auto& d : listed())
            lite.push_back(std::make_shared<gearbase::DeviceLite>(d->deviceId(), d->modelNameFP(), nullptr));
        return (*f)(lite, std::nullopt);
    }
    if (auto* f = std::any_cast<Gearbase::DeviceCompletion>(&c)) {
        for (auto& d : devices_) {
            if (d->deviceId()->key() == call.deviceKey) return (*f)(d, std::nullopt);
        }
        return (*f)(nullptr, failure(GearbaseError::deviceNotFound));
    }
    if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&c)) {
        // Recorded before any refusal, so written_ also holds writes that were turned down.
        written_.push_back(sharedmodel::jsonFrom(call.settings, true));
        if (refuseWith_ && !refusedWriteTakesValues_) return (*f)(nullptr, *refuseWith_);
        // The base takes what it has, and keeps the rest as it was.
        Json sent = written_.back();
        // Only names already present in settings_ change, and those in refuse_ keep their value in
        // whichever group they occur. With settings {"a":{"x":1}} and a write of
        // {"a":{"x":2,"y":3},"b":{"z":4}}, the result is {"a":{"x":2}}.
        for (auto& [group, values] : sent.items()) {
            if (!settings_.contains(group) || !values.is_object()) continue;
            for (auto& [name, value] : values.items()) {
                if (settings_[group].contains(name) && !refuse_.contains(name)) settings_[group][name] = value;
            }
        }
        // Reached with an error only when refusedWriteTakesValues_ is set: the write reports
        // failure although its values were merged above.
        if (refuseWith_) return (*f)(nullptr, *refuseWith_);
        return (*f)(sharedmodel::object<gearbase::DeviceSettings>(settings_), std::nullopt);
    }
    if (auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&c)) {
        return (*f)(sharedmodel::object<gearbase::DeviceSettings>(settings_), languages_, adapters_, std::nullopt);
    }
    if (auto* f = std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(&c)) {
        return (*f)(std::make_shared<gearbase::FirmwareUpdateState>(percent_, updateState_), std::nullopt);
    }
    if (auto* f = std::any_cast<Gearbase::FirmwareInfoCompletion>(&c)) {
        if (notFirmware_ && notFirmware_(call)) {
            return (*f)(nullptr, failure(GearbaseError::fwuVerificationFail, "Not a firmware file"));
        }
        return (*f)(std::make_shared<gearbase::FirmwareInfo>("M44", "Base M44", "2026-02-02 10:00"), std::nullopt);
    }
    if (auto* f = std::any_cast<Gearbase::TextsCompletion>(&c)) return (*f)(adapters_, std::nullopt);
    if (auto* f = std::any_cast<Gearbase::IntegersCompletion>(&c)) return (*f)(languages_, std::nullopt);
    if (auto* f = std::any_cast<Gearbase::RegistrationsCompletion>(&c)) return (*f)({}, std::nullopt);
    if (auto* f = std::any_cast<Gearbase::DeviceIDCompletion>(&c)) return (*f)(DeviceID::fromKey(kKey), std::nullopt);
    // The completion is not called here, so the test fails by name instead of just leaving the
    // page waiting.
    ADD_FAILURE() << "no answer for " << call.selector;
}

// Takes over intercept_, replacing any earlier interceptor, as answerBusyWhile() and
// failVerificationWith() also do. Without a key, the error goes to every device; the selector
// needs only to begin with the given text.
void PageFixture::failUpdateStates(platform::archive::ErrorObject error, std::optional<std::string> key) {
    intercept_ = [error = std::move(error), key = std::move(key)](RecordingGearbase::Call& call) {
        if (call.selector.find("firmwareUpdateState") != 0 || (key && call.deviceKey != *key)) return false;
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(nullptr, error);
        return true;
    };
}

void PageFixture::answerBusyWhile(std::shared_ptr<std::atomic<bool>> busy, const std::string& updating,
                                  std::function<bool(const std::string& key)> baseBusy) {
    // Payload order is key, model name, serial number. A key not found in devices_ gives an empty
    // model and the key again as serial. The values are fixed now, so later changes to devices_
    // don't show in the refusal.
    std::vector<std::string> named{updating, "", updating};
    for (const auto& d : devices_) {
        if (d->deviceId()->key() == updating) named = {updating, d->modelNameFP(), d->deviceId()->serialNumber()};
    }
    if (!baseBusy) baseBusy = [updating](const std::string& key) { return key == updating; };
    intercept_ = [busy = std::move(busy), baseBusy = std::move(baseBusy), named](RecordingGearbase::Call& call) {
        // The flag is shared with the caller and read on each call, so clearing it restores normal
        // replies without removing the interceptor.
        if (!*busy) return false;
        const auto refusal =
            gearbase::withPayload(GearbaseError::deviceBusy, "Device is being updated, try again later.", named);
        if (call.selector == "devicesWithCompletion:") {
            std::any_cast<Gearbase::DevicesCompletion>(call.completion)({}, refusal);
            return true;
        }
        if (call.selector == "deviceFor:completion:" && baseBusy(call.deviceKey)) {
            std::any_cast<Gearbase::DeviceCompletion>(call.completion)(nullptr, refusal);
            return true;
        }
        return false;
    };
}

void PageFixture::open(const std::string& hash) {
    // Dumping through Json yields a quoted, escaped string literal, so quotes in the hash can't
    // break the script.
    js(QString("location.hash = %1; true").arg(QString::fromStdString(Json(hash).dump())));
}

bool PageFixture::exists(const std::string& selector) {
    return js(QString("!!document.querySelector(%1)").arg(QString::fromStdString(Json(selector).dump()))).toBool();
}

bool PageFixture::waitFor(const std::string& selector) {
    bool found = waitUntil([&] { return exists(selector); });
    // ADD_FAILURE doesn't stop the test, so callers should check the result before using the
    // element.
    if (!found) ADD_FAILURE() << "nothing matched " << selector;
    return found;
}

bool PageFixture::messageShown() { return !js("document.getElementById('message').hidden").toBool(); }

void PageFixture::firmwareFiles() {
    firmware_ = dir_.path() / "base.fwu";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the page is given the path.
    std::ofstream(firmware_) << "firmware";
    std::ofstream(firmware_.string() + ".sig") << "signature";
}

bool PageFixture::firmwareFileChosen(const std::filesystem::path& file) {
    setValue("firmware-path", file.string());
    // This is the model name answer() puts in its FirmwareInfo, so a file rejected through
    // notFirmware_ doesn't supply it.
    return waitForText("firmware-info", "Base M44");
}

void PageFixture::failVerificationWith(platform::archive::ErrorObject error) {
    intercept_ = [error = std::move(error)](RecordingGearbase::Call& call) {
        if (call.selector.find("verifyFirmware") != 0) return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(error);
        return true;
    };
}

// True means the install button was clicked, not that the update finished. The firmware files
// aren't created here, so firmwareFiles() has to come first.
bool PageFixture::install(const std::string& key) {
    open("#/firmware-update/" + key);
    if (!firmwareFileChosen()) return false;
    click("install-file");
    return true;
}

}  // namespace webtest
