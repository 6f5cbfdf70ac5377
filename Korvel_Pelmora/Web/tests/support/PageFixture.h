// The page tests' fixture: the web fixture with a data source that answers as a
// base does (the bases of devices_, the settings of settings_, the update state of
// percent_ and updateState_), firmware files to choose, and the helpers that drive
// the page's views and wait for what they show.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/GearbaseError.h"
#include "support/WebFixture.h"

namespace webtest {

// The key of the one base devices_ has at first.
inline const std::string kKey = "ABCDEF0123";
// The key of a second base, of the same model, that tests plug in.
inline const std::string kOther = "0123456789";

// A base as the data source describes it.
std::shared_ptr<gearbase::Device> device(const std::string& key, const std::string& model, const std::string& version,
                                         gearbase::USBStatusCategory status = gearbase::USBStatusCategory::hidSuccess);

// A data source's failure of kind `error`.
platform::archive::ErrorObject failure(gearbase::GearbaseError error, std::string message = "");

class PageFixture : public WebFixture {
protected:
    void SetUp() override;

    // The data source's answer to `call`, from the members below.
    void answer(RecordingGearbase::Call& call);

    // Every request for an update state (of the base `key`, of each base without
    // one) fails with `error`.
    void failUpdateStates(platform::archive::ErrorObject error, std::optional<std::string> key = std::nullopt);
    // While `busy` holds, the data source answers as a device service that runs an
    // update of the base `updating`: every list busy, and each read of a base for
    // which `baseBusy` holds (by default, of `updating`); each busy answer names
    // `updating` (its key, model and serial number, as devices_ has it now).
    void answerBusyWhile(std::shared_ptr<std::atomic<bool>> busy, const std::string& updating = kKey,
                         std::function<bool(const std::string& key)> baseBusy = nullptr);

    void open(const std::string& hash);
    bool exists(const std::string& selector);
    // Waits (bounded) until `selector` matches; a failure of the test when it does not.
    bool waitFor(const std::string& selector);
    bool messageShown();

    // base.fwu with its signature in dir_.
    void firmwareFiles();
    // The firmware file typed into the firmware view, and its details shown.
    bool firmwareFileChosen(const std::filesystem::path& file);
    bool firmwareFileChosen() { return firmwareFileChosen(firmware_); }
    // The firmware view of `key` opened, the firmware file chosen and Install pressed.
    bool install(const std::string& key);
    // Every check of a firmware file and its signature answers with `error`.
    void failVerificationWith(platform::archive::ErrorObject error);

    // A base that stops answering, as the device service tells of one: its lists leave
    // it out, and every request about it fails with deviceNotResponding. talk() ends it.
    void silence(const std::string& key);
    void talk(const std::string& key);
    // A device service that does not answer yet: the requests of these selectors are
    // held unanswered until release() answers them as answer() does.
    void hold(std::set<std::string> selectors);
    void release();
    // How many requests are held.
    std::size_t heldCount();
    // Answers `call` with the failure `error` in the form its completion takes; false
    // for a completion it does not know.
    static bool failWith(RecordingGearbase::Call& call, const platform::archive::ErrorObject& error);

    std::vector<std::shared_ptr<gearbase::Device>> devices_;
    Json settings_;
    // The settings a write leaves as they were.
    std::set<std::string> refuse_;
    // The failure a settings write answers with.
    std::optional<platform::archive::ErrorObject> refuseWith_;
    // Whether a write answered with refuseWith_ still takes its values (as a base
    // that fails part way does) or takes none.
    bool refusedWriteTakesValues_ = false;
    // Each settings write, as sent.
    std::vector<Json> written_;
    // Answers a call itself (true) before answer() would; it may run after the test's
    // body, until the fixture ends: it takes nothing of the body's by reference.
    std::function<bool(RecordingGearbase::Call&)> intercept_;
    std::int64_t percent_ = 0;
    std::optional<gearbase::UpdateState> updateState_ = gearbase::UpdateState::writing;
    // The voice prompt languages and desk-phone adapters a base offers.
    std::vector<std::int64_t> languages_{1033};
    std::vector<std::string> adapters_{"-"};
    // Whether a file is refused as no firmware file when asked for its details.
    std::function<bool(const RecordingGearbase::Call&)> notFirmware_;
    platform::testsupport::TempDirectory dir_;
    std::filesystem::path firmware_;

private:
    // Answers a call of a silent base, or holds one; true when it took the call.
    bool quiet(RecordingGearbase::Call& call);
    std::vector<std::shared_ptr<gearbase::Device>> listed();

    std::mutex quietMutex_;
    std::set<std::string> silent_;
    std::set<std::string> heldSelectors_;
    std::vector<RecordingGearbase::Call> held_;
};

}  // namespace webtest
