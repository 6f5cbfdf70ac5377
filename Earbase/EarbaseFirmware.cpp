// The firmware requests: verification of signed files, the update flow (start, stop,
// complete), the update state, and the identity of firmware files with the OTA
// container around them.
//
// Only verified firmware reaches a base: a successful verification records the
// SHA-256 of the bytes it verified, and a start copies the file into a private
// folder first and updates from that copy only when its digest was verified.
#include "Earbase/Earbase.h"
#include "Earbase/FirmwareCopies.h"

#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Support/Resources.h"
#include "Earlink/Support/SecurityWrapper.h"
#include "Gearbase/FWUBookmarks.h"
#include "UsbProtocols/FirmwareFile.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <span>

namespace earbase {

namespace fs = std::filesystem;
using earlink::FirmwareUpdateWrapper;
using earlink::FwuDeviceProgressType;
using earlink::FwuDeviceStatusType;
using earlink::HsFirmwareUpdate;
using gearbase::GearbaseError;
using gearbase::UpdateState;
using platform::archive::ErrorException;
using Machine = FirmwareUpdateMachine;

namespace {

constexpr std::size_t kMaxFirmwareBytes = earlink::SecurityWrapper::kMaxFirmwareFileBytes;

std::string otaContainerText() { return fmt::format("{:08X}", usbprotocols::kOtaContainerIdentifier); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 of the firmware file could not be computed");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A new random UUID in canonical (upper-case) text form.
std::string newUUID() {
    std::random_device device;
    std::array<std::uint8_t, 16> b{};
    for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Writes `bytes` to a new file at `path` (never an existing file or a link).
void writeNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("Cannot create file", path, std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code code(errno, std::generic_category());
            ::close(fd);
            throw fs::filesystem_error("Cannot write file", path, code);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw fs::filesystem_error("Cannot write file", path, std::error_code(errno, std::generic_category()));
}

// What a firmware file that cannot be read says: one that is gone says so, with
// the system's reason; any other failure as the system gives it.
std::string unreadableFirmwareText(const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory)
        return fmt::format("Missing firmware file: {} is gone ({})", e.path1().string(), e.code().message());
    return e.what();
}

// What a private copy of a firmware file that could not be made in `folder`
// says: no room when the disk (or the quota) is full, with the system's reason.
std::string copyFailureText(const fs::path& folder, std::error_code why) {
    if (!why) why = std::make_error_code(std::errc::io_error);
    if (why == std::errc::no_space_on_device || why.value() == EDQUOT)
        return fmt::format("No room to copy the firmware file into {}: {}", folder.string(), why.message());
    return fmt::format("The firmware file could not be copied into {}: {}", folder.string(), why.message());
}

// A start's platform error for `why`, whose description says `text`.
ErrorObject fileError(std::error_code why, const std::string& text) {
    auto error = platform::archive::toErrorObject(why);
    error.userInfo.insert_or_assign("description", text);
    return error;
}

bool isUpdating(const std::optional<FwuDeviceStatusType>& status) {
    return status == FwuDeviceStatusType::DS_UPDATE_PENDING || status == FwuDeviceStatusType::DS_UPDATE_IN_PROGRESS;
}

// What the state request answers, beside the last phase, for an update that was
// stopped or completed before it had ended.
ErrorObject stoppedBeforeItsEndError() {
    return gearbase::withPayload(GearbaseError::fwuStop,
                                 "The firmware update was stopped before it ended; the base keeps its firmware.", {});
}

// A base's firmware as a line names it: "1.1A of 2024-05-17 14:30".
std::string firmwareText(const std::string& version, const std::string& buildDate) {
    return buildDate.empty() ? version : fmt::format("{} of {}", version, buildDate);
}

ErrorObject fwuStatusError(const std::string& phase) {
    return gearbase::withPayload(GearbaseError::fwuStatus,
                                 fmt::format("Status received from the FirmwareUpdate component is {}", phase),
                                 {phase});
}

}  // namespace

// ---- temporary files ------------------------------------------------------------------------

fs::path Earbase::temporaryDirectory() const {
    if (!options_.temporaryDirectory.empty()) return options_.temporaryDirectory;
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    return firmwareCopiesFolder(ec ? fs::path("/tmp") : dir);
}

std::optional<std::string> Earbase::makeTemporaryFilePath(const std::string& path, std::error_code* why) const {
    auto fail = [why](int error) -> std::optional<std::string> {
        if (why) *why = std::error_code(error, std::generic_category());
        return std::nullopt;
    };
    const auto directory = temporaryDirectory();
    if (::access(directory.c_str(), W_OK) != 0) {
        const int error = errno;
        logger_.error("No write permission for temporary directory: {}", directory.string());
        return fail(error);
    }
    const auto folder = directory / newUUID();
    // A folder of our own: made here, private, never one that existed before.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        logger_.error("Cannot create temporary directory: {}", folder.string());
        return fail(error);
    }
    std::error_code ec;
    if (::access(folder.c_str(), W_OK) != 0) {
        const int error = errno;
        logger_.error("No write permission for temporary directory: {}", folder.string());
        fs::remove(folder, ec);
        return fail(error);
    }
    const auto name = fs::path(path).filename();
    if (name.empty() || name == "." || name == "..") {
        fs::remove(folder, ec);
        return fail(EINVAL);
    }
    return (folder / name).string();
}

void Earbase::writeFirmwareCopy(const std::string& path, std::span<const std::uint8_t> bytes) const {
    if (options_.writeFirmwareCopy) return options_.writeFirmwareCopy(path, bytes);
    writeNewFile(path, bytes);
}

std::optional<std::string> Earbase::makeFileWithoutOTAHeader(const std::string& path) const {
    const auto temporary = makeTemporaryFilePath(path);
    if (!temporary) {
        logger_.error("Unable to make a temporary file name for {}", path);
        return std::nullopt;
    }
    try {
        const auto bytes = earlink::resources::readBoundedFile(path, kMaxFirmwareBytes);
        const std::size_t skip = std::min(bytes.size(), usbprotocols::kOtaHeaderLength);
        const std::span<const std::uint8_t> inner(bytes.data() + skip, bytes.size() - skip);
        writeNewFile(*temporary, inner);
        logger_.debug("Temporary file created at path: {}", *temporary);
        logger_.debug("Bytes skipped: {}", usbprotocols::kOtaHeaderLength);
        logger_.debug("Data written to temporary file: {} bytes", inner.size());
        return temporary;
    } catch (const std::exception& e) {
        logger_.error("Error creating FWU file without OTA header: {}", e.what());
        std::error_code ec;
        fs::remove_all(fs::path(*temporary).parent_path(), ec);
        return std::nullopt;
    }
}

// ---- file identity --------------------------------------------------------------------------

void Earbase::firmwareInfoStep(const std::string& path, const FirmwareInfoCompletion& completion) const {
    logger_.debug("Entering function: firmwareInfo(for:completion:), path = {}", path);
    std::uint32_t deviceId = 0;
    std::string modelName, variant, buildTime;
    if (!FirmwareUpdateWrapper::getFileInfo(path, deviceId, modelName, variant, buildTime)) {
        logger_.warning("firmwareInfo(for:completion:) - getFileInfo returned false");
        completion(nullptr, platform::archive::toErrorObject(GearbaseError::fwuStatus));
    } else {
        auto info = std::make_shared<gearbase::FirmwareInfo>(fmt::format("{:08X}", deviceId), modelName, buildTime);
        logger_.debug("Device ID before check: {}", deviceId);
        if (deviceId == usbprotocols::kOtaContainerIdentifier) {
            if (const auto stripped = makeFileWithoutOTAHeader(path)) {
                logger_.debug("New path after stripping OTA header: {}", *stripped);
                if (FirmwareUpdateWrapper::getFileInfo(*stripped, deviceId, modelName, variant, buildTime)) {
                    info->setModelName(modelName);
                    logger_.debug(
                        "Updated device info - Device ID: {}, Device Name: {}, Device Variant: {}, "
                        "Build Time: {}",
                        deviceId, modelName, variant, buildTime);
                    logger_.debug("Adjusted firmwareInfo.modelName: {}", info->modelName());
                }
                std::error_code ec;
                fs::remove_all(fs::path(*stripped).parent_path(), ec);
            }
        }
        completion(info, std::nullopt);
    }
    logger_.debug("Leaving function: firmwareInfo(for:completion:)");
}

void Earbase::firmwareInfo(std::string path, FirmwareInfoCompletion completion) { firmwareInfoStep(path, completion); }

// ---- verification ---------------------------------------------------------------------------

void Earbase::verifyFirmwareFiles(const std::string& firmware, const std::string& signature,
                                  const ErrorCompletion& completion) {
    std::error_code ec;
    if (!fs::exists(fs::path(signature), ec)) {
        completion(gearbase::withPayload(GearbaseError::fwuVerificationMissingSignatureFile,
                                         "Missing firmware signature file", {}));
        return;
    }
    std::string failure;
    try {
        // The bytes are read once and checked in a private copy, so the digest
        // recorded is that of exactly the bytes whose signature was checked.
        std::vector<std::uint8_t> bytes;
        try {
            bytes = earlink::resources::readBoundedFile(firmware, kMaxFirmwareBytes);
        } catch (const fs::filesystem_error& e) {
            throw std::runtime_error(unreadableFirmwareText(e));
        }
        std::error_code why;
        const auto copy = makeTemporaryFilePath(firmware, &why);
        if (!copy) throw std::runtime_error(copyFailureText(temporaryDirectory(), why));
        bool verified = false;
        try {
            try {
                writeFirmwareCopy(*copy, bytes);
            } catch (const fs::filesystem_error& e) {
                throw std::runtime_error(copyFailureText(temporaryDirectory(), e.code()));
            }
            verified = options_.verifySignature ? options_.verifySignature(*copy, signature)
                                                : earlink::SecurityWrapper::verifySignature(*copy, signature);
        } catch (...) {
            fs::remove_all(fs::path(*copy).parent_path(), ec);
            throw;
        }
        fs::remove_all(fs::path(*copy).parent_path(), ec);
        logger_.debug("SecurityWrapper.verifySignature() returned: {}", verified);
        if (verified) {
            const auto digest = sha256Hex(bytes);
            std::lock_guard lock(firmwareMutex_);
            verifiedFirmwareDigests_.insert(digest);
        } else {
            failure = "SecurityWrapper.verifySignature() returned: false";
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) {
        completion(std::nullopt);
        return;
    }
    logger_.error("{}", failure);
    completion(gearbase::withPayload(GearbaseError::fwuVerificationFail, failure, {}));
}

void Earbase::verifyFirmwareAtURL(gearbase::FileURL firmware, gearbase::FileURL signature, ErrorCompletion completion) {
    verifyFirmwareFiles(firmware, signature, completion);
}

void Earbase::verifyFirmwareAtBookmark(gearbase::Bytes firmware, gearbase::Bytes signature,
                                       ErrorCompletion completion) {
    std::string firmwarePath;
    try {
        firmwarePath = gearbase::startBookmarkAccess(firmware);
    } catch (const ErrorException& e) {
        completion(e.error());
        return;
    }
    std::string signaturePath;
    try {
        signaturePath = gearbase::startBookmarkAccess(signature);
    } catch (const ErrorException& e) {
        gearbase::stopBookmarkAccess(firmwarePath);
        completion(e.error());
        return;
    }
    verifyFirmwareFiles(firmwarePath, signaturePath, completion);
    gearbase::stopBookmarkAccess(firmwarePath);
    gearbase::stopBookmarkAccess(signaturePath);
}

// ---- the end of an update --------------------------------------------------------------------

// Hears the firmware controller's reports for the data source, which does not
// observe the controller itself.
class Earbase::FirmwareUpdateWatch final : public earlink::HsFirmwareUpdateObserver {
public:
    explicit FirmwareUpdateWatch(std::weak_ptr<Earbase> owner) : owner_(std::move(owner)) {}
    void fwuNotifyCallback(bool) override {}
    void fwuStatusCallback(std::uint16_t deviceNr, FwuDeviceStatusType status) override {
        if (auto owner = owner_.lock()) owner->firmwareReported(deviceNr, status);
    }
    void fwuProgressCallback(std::uint16_t deviceNr, FwuDeviceProgressType, std::uint8_t) override {
        if (auto owner = owner_.lock()) owner->firmwareReported(deviceNr, std::nullopt);
    }

private:
    std::weak_ptr<Earbase> owner_;
};

void Earbase::watchFirmwareUpdates() {
    firmwareWatch_ = std::make_shared<FirmwareUpdateWatch>(weak_from_this());
    HsFirmwareUpdate::shared()->addObserver(firmwareWatch_);
}

bool Earbase::FirmwareUpdateAnswer::ended() const {
    return error || (state && state->state() == UpdateState::upToDate);
}

Earbase::FirmwareUpdateAnswer Earbase::openFirmwareUpdateAnswer(bool combined) const {
    return answerOf(HsFirmwareUpdate::shared()->fwuStatusInfo(), combined);
}

void Earbase::keepFirmwareUpdateAnswer(const std::string& key, FirmwareUpdateAnswer answer) {
    auto& kept = keptFirmwareUpdateAnswers_;
    std::erase_if(kept, [&](const auto& entry) { return entry.first == key; });
    if (kept.size() >= kKeptFirmwareUpdateAnswers) kept.erase(kept.begin());
    kept.emplace_back(key, std::move(answer));
}

void Earbase::firmwareReported(std::uint16_t deviceNr, std::optional<FwuDeviceStatusType> status) {
    // On the controller's queue, whose accessors the machine's driver uses:
    // everything moves on.
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return;
        run = firmwareUpdateRun_;
    }
    if (deviceNr == 0 && status == FwuDeviceStatusType::DS_NO_RESPONSE) {
        const auto phase = earlink::description(*status);
        return moveFirmwareUpdateLater(run, Machine::Event::stall, FirmwareUpdateAnswer{nullptr, fwuStatusError(phase)},
                                       "the base stopped answering during the update");
    }
    // Once the firmware is written, the engine's own last words of the writing
    // (its progress, its "no device") may still come: only the base's reports
    // after that are news of the update going on.
    const bool newsAfterRestart = deviceNr != 0 || (status && *status != FwuDeviceStatusType::DS_NO_DEVICE);
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->async([weak, run, newsAfterRestart] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard flow(self->firmwareFlowMutex_);
        self->followFirmwareReports(run, true, newsAfterRestart);
    });
}

void Earbase::followFirmwareReports(std::uint64_t run, bool progressReport, bool newsAfterRestart) {
    bool combined = false;
    bool written = false;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || run != firmwareUpdateRun_) return;
        combined = openFirmwareUpdate_->combined;
        written = openFirmwareUpdate_->machine.written();
    }
    const auto status = HsFirmwareUpdate::shared()->fwuStatusInfo();
    // The base restarts to take the new firmware into use, whether or not the
    // engine has reported it yet. (Reports of the writing that come after that
    // are no news of the restart.)
    if (!written) {
        if (FirmwareUpdateWrapper::restartExpected() || status.statusFP == FwuDeviceStatusType::DS_NO_DEVICE) {
            moveFirmwareUpdate(run, Machine::Event::restart);
            return;
        }
    }
    const auto answer = answerOf(status, combined);
    if (answer.error) {
        moveFirmwareUpdate(run, Machine::Event::failed, answer, "the engine reported its failure");
        return;
    }
    if (answer.ended()) {
        // Reported installed: judged by the build the base told since its return,
        // when it told one.
        std::optional<FirmwareUpdateAnswer> failure;
        std::string why;
        std::optional<Machine::Event> judged;
        {
            std::lock_guard lock(firmwareMutex_);
            if (openFirmwareUpdate_ && run == firmwareUpdateRun_ && openFirmwareUpdate_->firmwareBack)
                judged = judgeReturnedFirmware(*openFirmwareUpdate_, failure, why);
        }
        if (judged == Machine::Event::failed) moveFirmwareUpdate(run, Machine::Event::failed, failure, why);
        else moveFirmwareUpdate(run, Machine::Event::installed, std::nullopt, "the base reported it installed");
        return;
    }
    if (progressReport && (!written || newsAfterRestart)) moveFirmwareUpdate(run, Machine::Event::progress);
}

std::optional<Machine::Event> Earbase::judgeReturnedFirmware(const OpenFirmwareUpdate& open,
                                                             std::optional<FirmwareUpdateAnswer>& failure,
                                                             std::string& why) const {
    if (!open.firmwareBack || !open.fileBuild) return std::nullopt;
    const auto& now = *open.firmwareBack;
    if (now.buildDate == *open.fileBuild) return Machine::Event::installed;
    why = fmt::format(
        "The device came back after the restart that ends its firmware update running build {}, not the "
        "file's build {}.",
        firmwareText(now.version, now.buildDate), *open.fileBuild);
    failure = FirmwareUpdateAnswer{
        nullptr, gearbase::withPayload(GearbaseError::fwuStatus, why, {now.buildDate, *open.fileBuild})};
    return Machine::Event::failed;
}

void Earbase::moveFirmwareUpdateLater(std::uint64_t run, Machine::Event event,
                                      std::optional<FirmwareUpdateAnswer> failure, std::string why) {
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->async([weak, run, event, failure = std::move(failure), why = std::move(why)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard flow(self->firmwareFlowMutex_);
        self->moveFirmwareUpdate(run, event, failure, why);
    });
}

std::optional<Machine::Move> Earbase::moveFirmwareUpdate(std::optional<std::uint64_t> run, Machine::Event event,
                                                         std::optional<FirmwareUpdateAnswer> failure,
                                                         std::string_view why) {
    Machine::Move move{Machine::State::starting, std::nullopt};
    std::string serial;
    std::uint64_t timer = 0;
    std::uint64_t thisRun = 0;
    bool combined = false;
    {
        std::lock_guard lock(firmwareMutex_);
        auto& open = openFirmwareUpdate_;
        if (!open || (run && *run != firmwareUpdateRun_)) return std::nullopt;  // that update is over already
        const auto from = open->machine.state();
        move = open->machine.move(event);
        serial = open->serial;
        combined = open->combined;
        thisRun = firmwareUpdateRun_;
        if (move.state != from || event == Machine::Event::stop || event == Machine::Event::complete ||
            event == Machine::Event::starterGone)
            logger_.debug("Firmware update of device {}: {} on {} -> {}", serial, Machine::name(event),
                          Machine::name(from), Machine::name(move.state));
        if (move.newDeadline) timer = ++open->deadlineTimer;
        // Off the bus again: what it told before is old news.
        if (move.state == Machine::State::restarting || move.state == Machine::State::away) open->firmwareBack.reset();
    }
    if (timer != 0 && move.deadline) {
        std::weak_ptr<Earbase> weak = weak_from_this();
        firmwareQueue_->asyncAfter(*move.deadline, [weak, thisRun, timer] {
            if (auto self = weak.lock()) self->firmwareDeadlinePassed(thisRun, timer);
        });
    }
    if (move.state == Machine::State::back && move.newDeadline) readReturnedFirmware(thisRun);
    if (!move.ended) return move;

    // The end: closed at once, every base served again.
    FirmwareUpdateAnswer end;
    EngineRelease release = EngineRelease::deselect;
    switch (move.state) {
        case Machine::State::installed:
            end = {std::make_shared<gearbase::FirmwareUpdateState>(100, UpdateState::upToDate), std::nullopt};
            release = EngineRelease::destroy;
            logger_.info("Firmware update of device {} installed: {}", serial, why);
            break;
        case Machine::State::stopped: {
            // Its last phase is kept, with the word that it was stopped.
            end = {withAState(openFirmwareUpdateAnswer(combined), combined).state, stoppedBeforeItsEndError()};
            release = event == Machine::Event::stop ? EngineRelease::stopped : EngineRelease::destroy;
            logger_.info("Firmware update of device {} ended before its firmware was written: {}", serial,
                         event == Machine::Event::stop ? "stopped" : "completed");
            break;
        }
        default: {
            std::string words(why);
            if (!failure) {
                switch (move.reason) {
                    case Machine::Reason::stalled:
                        words = "The device stopped answering during its firmware update.";
                        failure = {nullptr, gearbase::withPayload(GearbaseError::deviceNotResponding, words, {})};
                        break;
                    case Machine::Reason::removed:
                        words = "The device was removed during its firmware update.";
                        failure = {nullptr, gearbase::withPayload(GearbaseError::deviceRemoved, words, {serial})};
                        break;
                    case Machine::Reason::notBack:
                        words = "The device did not come back after the restart that ends its firmware update.";
                        failure = {nullptr, gearbase::withPayload(GearbaseError::deviceNotResponding, words, {})};
                        break;
                    default:
                        words =
                            "The device came back after the restart that ends its firmware update, but the "
                            "firmware it runs could not be compared with the file's.";
                        failure = {nullptr, gearbase::withPayload(GearbaseError::deviceNotResponding, words, {})};
                        break;
                }
            }
            logger_.error("Firmware update of device {} ended: {}", serial, words);
            end = *failure;
            break;
        }
    }
    bool folderFailed = false;
    closeFirmwareUpdate(end, release, folderFailed);
    return move;
}

void Earbase::firmwareDeadlinePassed(std::uint64_t run, std::uint64_t timer) {
    std::lock_guard flow(firmwareFlowMutex_);
    std::optional<FirmwareUpdateAnswer> failure;
    std::string why;
    std::optional<Machine::Event> judged;
    {
        std::lock_guard lock(firmwareMutex_);
        const auto& open = openFirmwareUpdate_;
        if (!open || run != firmwareUpdateRun_ || open->deadlineTimer != timer) return;  // moved on since
        // Back and quiet: judged by the firmware the base told, when it told it.
        if (open->machine.state() == Machine::State::back) {
            judged = judgeReturnedFirmware(*open, failure, why);
            if (judged == Machine::Event::installed && open->combined) {
                // The base part is the file's; the headset part never reported.
                why =
                    "The device runs the file's build, but the headset part of its firmware update was "
                    "never reported.";
                failure = {nullptr, gearbase::withPayload(GearbaseError::fwuStatus, why, {})};
                judged = Machine::Event::failed;
            }
        }
    }
    if (judged == Machine::Event::installed)
        moveFirmwareUpdate(run, *judged, std::nullopt,
                           "back after its restart, the device runs the file's build and says nothing of the update");
    else if (judged) moveFirmwareUpdate(run, *judged, failure, why);
    else moveFirmwareUpdate(run, Machine::Event::deadline);
}

void Earbase::readReturnedFirmware(std::uint64_t run) {
    std::weak_ptr<Earbase> weak = weak_from_this();
    std::string serial;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || run != firmwareUpdateRun_) return;
        serial = openFirmwareUpdate_->serial;
    }
    // On the base's lane, after its insertion: the insertion asks the base the
    // same question, and two such questions at once take each other's answer.
    laneOf(serial)->queue->async([weak, run] {
        auto self = weak.lock();
        if (!self) return;
        std::string key;
        {
            std::lock_guard lock(self->firmwareMutex_);
            const auto& open = self->openFirmwareUpdate_;
            if (!open || run != self->firmwareUpdateRun_ || open->machine.state() != Machine::State::back ||
                open->firmwareBack)
                return;
            key = open->key;
        }
        std::optional<earlink::DeviceInfo> info;
        bool answered = false;
        if (auto context = self->connectedDevices_.context(key))
            answered = context->config->getHeadsetDeviceInfo(info) == USB_CFG_API_STATUS_SUCCESS && info &&
                       !info->firmwareVersion.empty();
        std::lock_guard lock(self->firmwareMutex_);
        auto& open = self->openFirmwareUpdate_;
        if (!open || run != self->firmwareUpdateRun_ || open->machine.state() != Machine::State::back) return;
        if (answered) {
            open->firmwareBack = BaseFirmware{info->firmwareVersion, info->firmwareBuilddate};
            return;
        }
        // Not yet: asked again in a moment, until the quiet grace ends.
        self->firmwareQueue_->asyncAfter(std::chrono::milliseconds(100), [weak, run] {
            if (auto self = weak.lock()) self->readReturnedFirmware(run);
        });
    });
}

void Earbase::firmwareUpdateClientGone() {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return;
        run = firmwareUpdateRun_;
        logger_.info("The client of the firmware update of device {} has gone: the update goes on to its end",
                     openFirmwareUpdate_->serial);
    }
    moveFirmwareUpdateLater(run, Machine::Event::starterGone);
}

void Earbase::firmwareBaseRemoved(const std::string& serial) {
    const bool restartExpected = FirmwareUpdateWrapper::restartExpected();
    // On the removal path: the update ends (or waits for the restart) before the
    // removal is told.
    std::lock_guard flow(firmwareFlowMutex_);
    std::uint64_t run = 0;
    bool written = false;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || openFirmwareUpdate_->serial != serial) return;
        run = firmwareUpdateRun_;
        written = openFirmwareUpdate_->machine.written();
    }
    // Dropping off the bus after announcing its restart is the base's last step:
    // it restarts, whether or not the engine has reported it yet (or ever does).
    if (restartExpected && !written) moveFirmwareUpdate(run, Machine::Event::restart);
    moveFirmwareUpdate(run, Machine::Event::pull);
}

void Earbase::firmwareBaseReturned(const std::string& serial) {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        auto& open = openFirmwareUpdate_;
        if (!open || open->serial != serial) return;
        run = firmwareUpdateRun_;
    }
    moveFirmwareUpdateLater(run, Machine::Event::returned);
}

void Earbase::firmwareBaseInserted(const std::string& serial, std::optional<BaseFirmware> firmware) {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        auto& open = openFirmwareUpdate_;
        if (!open || open->serial != serial || !firmware) return;
        run = firmwareUpdateRun_;
    }
    // After its return (handed on after the return itself): what it runs now.
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->async([weak, run, firmware = std::move(firmware)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard flow(self->firmwareFlowMutex_);
        std::lock_guard lock(self->firmwareMutex_);
        auto& open = self->openFirmwareUpdate_;
        if (open && run == self->firmwareUpdateRun_ && open->machine.written()) open->firmwareBack = firmware;
    });
}

void Earbase::closeFirmwareUpdate(const FirmwareUpdateAnswer& end, EngineRelease release, bool& folderFailed) {
    const auto& fwu = HsFirmwareUpdate::shared();
    if (release == EngineRelease::destroy) FirmwareUpdateWrapper::stopUpdate();
    // The guard first: from here on every request of every base is served.
    fwu->setFwuEnabled(false);
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(firmwareMutex_);
        ++firmwareUpdateRun_;  // no later report or timer moves this update again
        if (openFirmwareUpdate_) keepFirmwareUpdateAnswer(openFirmwareUpdate_->key, end);
        openFirmwareUpdate_.reset();
        folders = std::exchange(firmwareUpdateFolders_, {});
    }
    switch (release) {
        case EngineRelease::deselect:
            FirmwareUpdateWrapper::stopUpdate();
            if (!fwu->deselectDevice()) logger_.warning("The firmware engine could not be let go of its device");
            FirmwareUpdateWrapper::removeAllPaths();
            break;
        case EngineRelease::destroy:  // stopped above
            FirmwareUpdateWrapper::destructor();
            FirmwareUpdateWrapper::removeAllPaths();
            break;
        case EngineRelease::stopped: break;
    }
    fwu->setFwuFilePath(std::nullopt);
    removeFirmwareUpdateFolders(folders, folderFailed);
    if (!folders.empty()) {
        // Tried again when the next update is set up or closed.
        std::lock_guard lock(firmwareMutex_);
        firmwareUpdateFolders_.insert(firmwareUpdateFolders_.end(), folders.begin(), folders.end());
    }
    // A base that did not restart keeps its keep-alive.
    resumeSuspendedPings(nullptr);
}

// ---- start, stop, complete ------------------------------------------------------------------

void Earbase::resumeSuspendedPings(const HsDeviceContext* except) {
    std::vector<std::shared_ptr<HsDeviceContext>> resume;
    {
        std::lock_guard lock(firmwareMutex_);
        std::vector<std::weak_ptr<HsDeviceContext>> kept;
        for (auto& weak : suspendedPings_) {
            auto context = weak.lock();
            if (!context) continue;
            if (context.get() == except) kept.push_back(weak);
            else resume.push_back(std::move(context));
        }
        suspendedPings_ = std::move(kept);
    }
    for (auto& context : resume) context->resumePingTimer();
}

void Earbase::removeFirmwareUpdateFolders(std::vector<fs::path>& folders, bool& failed) {
    std::vector<fs::path> left;
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) {
            failed = true;
            left.push_back(folder);
        }
    }
    folders = std::move(left);
}

void Earbase::endFailedFirmwareUpdateStart(const std::vector<fs::path>& madeFolders) {
    const auto& fwu = HsFirmwareUpdate::shared();
    FirmwareUpdateWrapper::stopUpdate();
    FirmwareUpdateWrapper::removeAllPaths();
    fwu->setFwuEnabled(false);
    fwu->setFwuFilePath(std::nullopt);
    resumeSuspendedPings(nullptr);
    std::vector<fs::path> folders = madeFolders;
    {
        std::lock_guard lock(firmwareMutex_);
        if (openFirmwareUpdate_) {
            // Opened before the engine refused to start: nothing of it ran.
            openFirmwareUpdate_.reset();
            ++firmwareUpdateRun_;
        }
        folders.insert(folders.end(), firmwareUpdateFolders_.begin(), firmwareUpdateFolders_.end());
        firmwareUpdateFolders_.clear();
    }
    bool failed = false;
    removeFirmwareUpdateFolders(folders, failed);
}

void Earbase::runFirmwareUpdateStart(const DeviceIDPtr& deviceId, const std::string& path,
                                     std::vector<fs::path>& madeFolders) {
    const auto& fwu = HsFirmwareUpdate::shared();
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    const auto context = deviceContext(*id);

    const bool selected = fwu->selectDevice(context->serialNumber);
    const auto selectLine =
        fmt::format("HsFirmwareUpdate.selectDevice({}) returned {}", context->serialNumber, selected);
    logger_.debug("{}", selectLine);
    if (!selected) throw ErrorException(gearbase::withPayload(GearbaseError::fwuStart, selectLine, {}));

    context->suspendPingTimer();
    {
        std::lock_guard lock(firmwareMutex_);
        suspendedPings_.push_back(context);
    }

    // The private copy: read once (a regular file of bounded size, never blocking),
    // written into a folder of our own, and accepted only when verified.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = earlink::resources::readBoundedFile(path, kMaxFirmwareBytes);
    } catch (const fs::filesystem_error& e) {
        throw ErrorException(fileError(e.code(), unreadableFirmwareText(e)));
    }
    std::error_code why;
    const auto copy = makeTemporaryFilePath(path, &why);
    if (!copy) {
        if (!why) why = std::make_error_code(std::errc::io_error);
        throw ErrorException(fileError(why, copyFailureText(temporaryDirectory(), why)));
    }
    madeFolders.push_back(fs::path(*copy).parent_path());
    try {
        writeFirmwareCopy(*copy, bytes);
    } catch (const fs::filesystem_error& e) {
        throw ErrorException(fileError(e.code(), copyFailureText(temporaryDirectory(), e.code())));
    }
    bool verified = false;
    {
        const auto digest = sha256Hex(bytes);
        std::lock_guard lock(firmwareMutex_);
        verified = verifiedFirmwareDigests_.count(digest) > 0;
    }
    if (!verified)
        throw ErrorException(
            gearbase::withPayload(GearbaseError::fwuVerificationFail, "Firmware file was not verified", {}));
    std::string updatePath = *copy;

    if (const auto device = fwu->hidDevice()) {
        const auto model = device->deviceType();
        logger_.debug("Selected device type: {}", model);
        if (!model.empty() && model.front() == 'M') {
            firmwareInfoStep(updatePath, [&](std::shared_ptr<gearbase::FirmwareInfo> info, gearbase::OptionalError) {
                if (!info) return;
                logger_.debug("Device ID: {}", info->deviceIdentifier());
                if (info->deviceIdentifier() != otaContainerText()) return;
                logger_.debug("Stripping OTA header for deviceId: {} at path: {}", info->deviceIdentifier(),
                              updatePath);
                if (const auto stripped = makeFileWithoutOTAHeader(updatePath); stripped && *stripped != updatePath) {
                    madeFolders.push_back(fs::path(*stripped).parent_path());
                    updatePath = *stripped;
                }
                logger_.debug("New firmware path after stripping OTA header: {}", updatePath);
            });
        }
    }

    firmwareInfoStep(updatePath, [&](std::shared_ptr<gearbase::FirmwareInfo> info, gearbase::OptionalError) {
        firmwareFileInfo_ = std::move(info);
    });

    const bool added = FirmwareUpdateWrapper::addPath(updatePath, true, true);
    logger_.debug("FirmwareUpdateWrapper.addPath({}) returned: {}", updatePath, added);
    if (!added)
        throw ErrorException(gearbase::withPayload(
            GearbaseError::fwuPathAdd, fmt::format("FirmwareUpdateWrapper.addPath({}) returned: false", updatePath),
            {updatePath}));

    // Open before the engine starts: every report it makes from now on is about
    // this update, its first ones too (enabling clears what the last one left).
    fwu->setFwuFilePath(updatePath);
    fwu->setFwuEnabled(true);
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        run = ++firmwareUpdateRun_;
        OpenFirmwareUpdate open{
            .key = id->key(),
            .serial = context->serialNumber,
            .model = context->config->hidDevice() ? context->config->hidDevice()->deviceType() : std::string(),
            .combined = firmwareFileInfo_ && firmwareFileInfo_->deviceIdentifier() == otaContainerText(),
            .machine = Machine({std::chrono::duration_cast<Machine::Duration>(options_.firmwareStallTimeout),
                                std::chrono::duration_cast<Machine::Duration>(options_.firmwareRestartTimeout),
                                std::chrono::duration_cast<Machine::Duration>(options_.firmwareQuietGrace)}),
        };
        // What the file installs: the base runs its build afterwards.
        if (firmwareFileInfo_ && !firmwareFileInfo_->buildTime().empty())
            open.fileBuild = firmwareFileInfo_->buildTime();
        open.deadlineTimer = 1;
        openFirmwareUpdate_ = std::move(open);
    }
    const bool started = FirmwareUpdateWrapper::startUpdate();
    logger_.debug("FirmwareUpdateWrapper.startUpdate returned: {}", started);
    if (!started)
        throw ErrorException(
            gearbase::withPayload(GearbaseError::fwuStart, "FirmwareUpdateWrapper.startUpdate returned: false", {}));
    // Starting has its deadline too.
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->asyncAfter(options_.firmwareStallTimeout, [weak, run] {
        if (auto self = weak.lock()) self->firmwareDeadlinePassed(run, 1);
    });

    // The base's earlier answer goes with its new update; the update that step
    // one stopped is over: its folders go, and its base (when another one) gets
    // its pings back.
    std::vector<fs::path> previous;
    {
        std::lock_guard lock(firmwareMutex_);
        std::erase_if(keptFirmwareUpdateAnswers_, [&](const auto& entry) { return entry.first == id->key(); });
        lastFirmwareUpdateKey_ = id->key();
        previous = std::exchange(firmwareUpdateFolders_, madeFolders);
    }
    bool failed = false;
    removeFirmwareUpdateFolders(previous, failed);
    resumeSuspendedPings(context.get());
}

void Earbase::startFirmwareUpdateAtPath(const DeviceIDPtr& deviceId, const std::string& path,
                                        const ErrorCompletion& completion) {
    std::unique_lock flow(firmwareFlowMutex_);
    std::optional<OpenFirmwareUpdate> open;
    {
        std::lock_guard lock(firmwareMutex_);
        open = openFirmwareUpdate_;
    }
    if (open) {
        // An end the engine has reported and the machine has not heard yet is
        // taken first: such an update is closed.
        if (openFirmwareUpdateAnswer(open->combined).ended()) {
            std::uint64_t run = 0;
            {
                std::lock_guard lock(firmwareMutex_);
                run = firmwareUpdateRun_;
            }
            followFirmwareReports(run, false);
            std::lock_guard lock(firmwareMutex_);
            open = openFirmwareUpdate_;
        }
    }
    if (open) {
        // One update at a time, and one under way is never cut off for another:
        // its base would be left without an outcome (one that restarts may come
        // back with the new firmware).
        logger_.info("The firmware update of device {} is under way: the start for device {} is refused", open->serial,
                     keyOf(deviceId));
        flow.unlock();
        completion(deviceBusyError());
        return;
    }
    FirmwareUpdateWrapper::stopUpdate();
    FirmwareUpdateWrapper::removeAllPaths();
    std::vector<fs::path> madeFolders;
    std::optional<ErrorObject> error;
    try {
        runFirmwareUpdateStart(deviceId, path, madeFolders);
    } catch (const ErrorException& e) {
        error = e.error();
    } catch (const std::exception& e) {
        error = platform::archive::toErrorObject(e);
    }
    if (error) endFailedFirmwareUpdateStart(madeFolders);
    flow.unlock();
    completion(error);
}

void Earbase::startFirmwareUpdateWithURL(DeviceIDPtr deviceId, gearbase::FileURL firmware, ErrorCompletion completion) {
    startFirmwareUpdateAtPath(deviceId, firmware, completion);
}

void Earbase::startFirmwareUpdateWithBookmark(DeviceIDPtr deviceId, gearbase::Bytes firmware,
                                              ErrorCompletion completion) {
    std::string path;
    try {
        path = gearbase::startBookmarkAccess(firmware);
    } catch (const ErrorException& e) {
        completion(e.error());
        return;
    }
    startFirmwareUpdateAtPath(deviceId, path, completion);
    gearbase::stopBookmarkAccess(path);
}

bool Earbase::isOpenFirmwareUpdateOf(const DeviceID& id) const {
    return openFirmwareUpdate_ && (!id.hasValue() || openFirmwareUpdate_->key == id.key());
}

// The machine hears of a restart the engine expects before its report comes
// (caller holds firmwareFlowMutex_): a stop or a complete is judged by it.
std::optional<Machine::State> Earbase::syncFirmwareUpdate() {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return std::nullopt;
        run = firmwareUpdateRun_;
    }
    followFirmwareReports(run, false);
    std::lock_guard lock(firmwareMutex_);
    if (!openFirmwareUpdate_ || run != firmwareUpdateRun_) return std::nullopt;
    return openFirmwareUpdate_->machine.state();
}

void Earbase::stopFirmwareUpdate(DeviceIDPtr deviceId, ErrorCompletion completion) {
    const auto fwuStop = [] {
        return gearbase::withPayload(GearbaseError::fwuStop,
                                     "Firmware update could not be stopped right now! Please try later.", {});
    };
    const auto& fwu = HsFirmwareUpdate::shared();
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    std::shared_ptr<HsDeviceContext> context;
    try {
        context = deviceContext(*id);
    } catch (const ErrorException&) {
        completion(fwuStop());
        return;
    }
    std::unique_lock flow(firmwareFlowMutex_);
    const auto reply = [&](gearbase::OptionalError error) {
        flow.unlock();
        completion(error);
    };
    bool ours = false;
    std::string other, serial;
    {
        std::lock_guard lock(firmwareMutex_);
        if (isOpenFirmwareUpdateOf(*id)) {
            ours = true;
            serial = openFirmwareUpdate_->serial;
        } else if (openFirmwareUpdate_) {
            other = openFirmwareUpdate_->serial;
        }
    }
    if (!other.empty()) {
        // That base has no update to stop; the one of another base goes on.
        logger_.info("No firmware update of device {} to stop; the one of device {} goes on", id->key(), other);
        return reply(std::nullopt);
    }
    // Once its firmware is written, the update runs to its end: the base restarts
    // into the new firmware, or tells why not.
    const auto writtenAlready = [&] {
        moveFirmwareUpdate(std::nullopt, Machine::Event::stop);
        logger_.info(
            "The firmware of device {} is written: the stop changes nothing, the update is followed to "
            "its end",
            serial);
        return reply(fwuStop());
    };
    const auto written = [&] {
        const auto state = syncFirmwareUpdate();
        return state && Machine::isWritten(*state);
    };
    if (ours && written()) return writtenAlready();
    const bool stopped = FirmwareUpdateWrapper::stopUpdate();
    logger_.debug("FirmwareUpdateWrapper.stopUpdate returned: {}", stopped);
    if (!stopped) return reply(fwuStop());
    const bool removed = FirmwareUpdateWrapper::removeAllPaths();
    logger_.debug("FirmwareUpdateWrapper.removeAllPaths returned: {}", removed);
    if (!removed) return reply(fwuStop());
    bool folderFailed = false;
    if (ours) {
        // Written as the engine stopped: too late to stop.
        if (written()) return writtenAlready();
        moveFirmwareUpdate(std::nullopt, Machine::Event::stop);
    } else {
        fwu->setFwuEnabled(false);
        fwu->setFwuFilePath(std::nullopt);
        resumeSuspendedPings(nullptr);
    }
    {
        // A folder the close could not remove stays for the next close.
        std::lock_guard lock(firmwareMutex_);
        folderFailed = ours && !openFirmwareUpdate_ && !firmwareUpdateFolders_.empty();
    }
    context->resumePingTimer();
    reply(folderFailed ? gearbase::OptionalError(fwuStop()) : std::nullopt);
}

void Earbase::completeFirmwareUpdate(DeviceIDPtr deviceId, ErrorCompletion completion) {
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    std::unique_lock flow(firmwareFlowMutex_);
    bool ours = false;
    std::string serial;
    {
        std::lock_guard lock(firmwareMutex_);
        ours = isOpenFirmwareUpdateOf(*id);
        if (ours) serial = openFirmwareUpdate_->serial;
    }
    // Another base's update, or one closed already (at its end, say), is left as it is.
    if (ours) {
        auto state = syncFirmwareUpdate();
        if (state && !Machine::isWritten(*state)) {
            // Cut short: nothing is written on. Read again once stopped, so that an
            // end or a restart reported meanwhile counts.
            FirmwareUpdateWrapper::stopUpdate();
            state = syncFirmwareUpdate();
        }
        if (state) {
            const auto move = moveFirmwareUpdate(std::nullopt, Machine::Event::complete);
            if (move && !move->ended)
                logger_.info(
                    "Firmware update of device {} completed after its firmware was written: it is followed "
                    "to its end",
                    serial);
        }
    }
    flow.unlock();
    completion(std::nullopt);
}

// ---- state ----------------------------------------------------------------------------------

Earbase::FirmwareUpdateAnswer Earbase::answerOf(const earlink::FwuStatusInfo& status, bool combined) {
    bool headsetPart = false;
    bool chosen = false;
    std::string phase;
    int p = 0;
    if (combined) {
        if (isUpdating(status.statusPP) && status.progressPP) {
            phase = earlink::description(*status.progressPP);
            p = status.percentagePP.value_or(0);
            headsetPart = chosen = true;
        } else if (status.statusPP && *status.statusPP != FwuDeviceStatusType::DS_UNKNOWN) {
            phase = earlink::description(*status.statusPP);
            headsetPart = chosen = true;
        }
    }
    if (!chosen) {
        if (isUpdating(status.statusFP) && status.progressFP) {
            phase = earlink::description(*status.progressFP);
            p = status.percentageFP.value_or(0);
        } else if (!status.statusFP) {
            return {std::make_shared<gearbase::FirmwareUpdateState>(0, std::nullopt), std::nullopt};
        } else {
            phase = earlink::description(*status.statusFP);
        }
    }
    p = std::clamp(p, 0, 100);

    std::optional<UpdateState> state;
    int percent = 0;
    bool halve = combined;
    if (phase == "Unknown") {
        state = UpdateState::unknown;
    } else if (phase == "Update pending" || phase == "Update in progress") {
        state = UpdateState::updatePending;
        percent = 3;
    } else if (phase == "Checking") {
        state = UpdateState::checking;
        percent = 4 + 7 * p / 100;
    } else if (phase == "Erasing") {
        state = UpdateState::erasing;
        percent = 12 + 13 * p / 100;
    } else if (phase == "Writing") {
        state = UpdateState::writing;
        percent = 26 + 49 * p / 100;
    } else if (phase == "Verifying") {
        if (combined && headsetPart && p >= 100) {
            state = UpdateState::deviceRestarting;
            percent = 98;
        } else {
            state = UpdateState::verifying;
            percent = 76 + 21 * p / 100;
        }
    } else if (phase == "No device") {
        state = UpdateState::deviceRestarting;
        percent = 98;
    } else if (phase == "Up to date") {
        if (combined && !headsetPart) {
            // The base part is done; the headset part has yet to report.
            state = UpdateState::updatePending;
            percent = 50;
            halve = false;
        } else {
            state = UpdateState::upToDate;
            percent = 100;
        }
    } else {
        return {nullptr, fwuStatusError(phase)};
    }
    if (halve) percent = headsetPart ? percent / 2 + 50 : percent / 2;
    return {std::make_shared<gearbase::FirmwareUpdateState>(percent, state), std::nullopt};
}

// From its start's success on, an update's answer carries a state: before the
// engine's first report it is pending.
Earbase::FirmwareUpdateAnswer Earbase::withAState(FirmwareUpdateAnswer answer, bool combined) {
    if (!answer.error && (!answer.state || !answer.state->state()))
        answer.state =
            std::make_shared<gearbase::FirmwareUpdateState>(combined ? 3 / 2 : 3, UpdateState::updatePending);
    return answer;
}

void Earbase::firmwareUpdateState(DeviceIDPtr deviceId, FirmwareUpdateStateCompletion completion) {
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    // In order with starts and ends: the update read as open is the one whose
    // reports are read (and which a phase outside the table stops).
    std::unique_lock flow(firmwareFlowMutex_);
    std::optional<bool> combined;  // of the open update, when the request is about it
    std::optional<FirmwareUpdateAnswer> kept;
    {
        std::lock_guard lock(firmwareMutex_);
        if (isOpenFirmwareUpdateOf(*id)) {
            combined = openFirmwareUpdate_->combined;
        } else {
            const auto& key = id->hasValue() ? id->key() : lastFirmwareUpdateKey_;
            for (const auto& [base, answer] : keptFirmwareUpdateAnswers_)
                if (base == key) kept = answer;
        }
    }
    if (!combined) {
        // A base whose update was closed answers as its update ended, until its next
        // start; a base without one answers as before any update.
        flow.unlock();
        if (kept) return completion(kept->state, kept->error);
        return completion(std::make_shared<gearbase::FirmwareUpdateState>(0, std::nullopt), std::nullopt);
    }
    const auto answer = withAState(openFirmwareUpdateAnswer(*combined), *combined);
    if (answer.error) {
        // A phase outside the table stops the engine, and the update ends failed.
        FirmwareUpdateWrapper::stopUpdate();
        syncFirmwareUpdate();
    }
    flow.unlock();
    completion(answer.state, answer.error);
}

}  // namespace earbase
