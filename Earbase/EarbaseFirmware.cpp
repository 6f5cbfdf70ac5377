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

// The status with which the engine gives up on a base that stopped answering.
// (Other failures leave the update to the state request, stop and complete.)
bool endsTheUpdate(FwuDeviceStatusType status) { return status == FwuDeviceStatusType::DS_NO_RESPONSE; }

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

// ---- the end of an update -------------------------------------------------------------------

// Hears the firmware controller's status reports for the data source, which does
// not observe the controller itself.
class Earbase::FirmwareUpdateWatch final : public earlink::HsFirmwareUpdateObserver {
public:
    explicit FirmwareUpdateWatch(std::weak_ptr<Earbase> owner) : owner_(std::move(owner)) {}
    void fwuNotifyCallback(bool) override {}
    void fwuStatusCallback(std::uint16_t deviceNr, FwuDeviceStatusType status) override {
        if (auto owner = owner_.lock()) owner->firmwareStatusReported(deviceNr, status);
    }
    void fwuProgressCallback(std::uint16_t, FwuDeviceProgressType, std::uint8_t) override {}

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

void Earbase::firmwareStatusReported(std::uint16_t deviceNr, FwuDeviceStatusType status) {
    // On the controller's queue, whose accessors the end uses: everything moves on.
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return;
        run = firmwareUpdateRun_;
        if (status != FwuDeviceStatusType::DS_NO_DEVICE) ++openFirmwareUpdate_->reports;
    }
    std::weak_ptr<Earbase> weak = weak_from_this();
    if (deviceNr == 0 && endsTheUpdate(status)) {
        firmwareQueue_->async([weak, run, status] {
            if (auto self = weak.lock()) {
                const auto phase = earlink::description(status);
                self->endFirmwareUpdate(run, fwuStatusError(phase), phase);
            }
        });
        return;
    }
    if (deviceNr == 0 && status == FwuDeviceStatusType::DS_NO_DEVICE) awaitFirmwareRestart(run);
    firmwareQueue_->async([weak, run] {
        if (auto self = weak.lock()) self->watchFirmwareUpdateEnd(run);
    });
}

void Earbase::awaitFirmwareRestart(std::uint64_t run) {
    std::uint64_t heard = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        auto& open = openFirmwareUpdate_;
        if (!open || run != firmwareUpdateRun_) return;
        if (!open->written) {
            open->written = true;
            open->reportsAtRestart = open->reports;
        }
        heard = open->reports;
    }
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->asyncAfter(options_.firmwareRestartTimeout, [weak, run, heard] {
        auto self = weak.lock();
        if (!self) return;
        bool combined = false;
        {
            std::lock_guard lock(self->firmwareMutex_);
            const auto& open = self->openFirmwareUpdate_;
            // Closed, or the base reported again since (back, or updating on), or
            // it is back on the bus: the state table, or the quiet grace, follows
            // it from here.
            if (!open || run != self->firmwareUpdateRun_ || open->reports != heard || open->back) return;
            combined = open->combined;
        }
        if (self->openFirmwareUpdateAnswer(combined).ended()) return;
        const std::string why = "The device did not come back after the restart that ends its firmware update.";
        self->endFirmwareUpdate(run, gearbase::withPayload(GearbaseError::deviceNotResponding, why, {}), why);
    });
}

void Earbase::watchFirmwareUpdateEnd(std::uint64_t run) {
    bool combined = false;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || run != firmwareUpdateRun_ || openFirmwareUpdate_->endWatched) return;
        combined = openFirmwareUpdate_->combined;
    }
    if (!openFirmwareUpdateAnswer(combined).ended()) return;
    const char* closeNow = nullptr;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || run != firmwareUpdateRun_ || openFirmwareUpdate_->endWatched) return;
        openFirmwareUpdate_->endWatched = true;
        closeNow = openFirmwareUpdate_->closeAtItsEnd;
    }
    if (closeNow) return closeEndedFirmwareUpdate(run, closeNow);
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->asyncAfter(options_.firmwareEndGrace, [weak, run] {
        if (auto self = weak.lock()) self->closeEndedFirmwareUpdate(run, "its client did not end it");
    });
}

void Earbase::closeEndedFirmwareUpdate(std::uint64_t run, std::string_view why) {
    std::lock_guard flow(firmwareFlowMutex_);
    bool combined = false;
    std::string serial;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || run != firmwareUpdateRun_) return;
        combined = openFirmwareUpdate_->combined;
        serial = openFirmwareUpdate_->serial;
    }
    if (!openFirmwareUpdateAnswer(combined).ended()) {
        // Not at its end after all: watched again at its next report.
        std::lock_guard lock(firmwareMutex_);
        if (openFirmwareUpdate_ && run == firmwareUpdateRun_) openFirmwareUpdate_->endWatched = false;
        return;
    }
    logger_.info("Firmware update of device {} closed: it has ended and {}", serial, why);
    bool folderFailed = false;
    closeFirmwareUpdate(std::nullopt, EngineRelease::destroy, folderFailed);
}

void Earbase::firmwareUpdateClientGone() { closeFirmwareUpdateAtItsEnd("its client has gone"); }

void Earbase::closeFirmwareUpdateAtItsEnd(const char* why) {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return;
        openFirmwareUpdate_->closeAtItsEnd = why;
        if (!openFirmwareUpdate_->endWatched) return;  // closed when its end is seen
        run = firmwareUpdateRun_;
    }
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->async([weak, run, why] {
        if (auto self = weak.lock()) self->closeEndedFirmwareUpdate(run, why);
    });
}

void Earbase::firmwareBaseRemoved(const std::string& serial) {
    const bool restartExpected = FirmwareUpdateWrapper::restartExpected();
    std::uint64_t run = 0;
    bool written = false;
    {
        std::lock_guard lock(firmwareMutex_);
        insertedFirmware_.erase(serial);
        if (!openFirmwareUpdate_ || openFirmwareUpdate_->serial != serial) return;
        run = firmwareUpdateRun_;
        written = openFirmwareUpdate_->written;
        openFirmwareUpdate_->back = false;
    }
    // Dropping off the bus after announcing its restart is the base's last step:
    // it has the restart time-out to come back, whether or not the engine has
    // reported the restart yet (or ever does).
    if (written || restartExpected) return awaitFirmwareRestart(run);
    const std::string why = "The device was removed during its firmware update.";
    endFirmwareUpdate(std::nullopt, gearbase::withPayload(GearbaseError::deviceRemoved, why, {serial}), why);
}

void Earbase::firmwareBaseInserted(const std::string& serial, std::optional<BaseFirmware> firmware) {
    std::uint64_t run = 0;
    std::uint64_t returns = 0;
    {
        std::lock_guard lock(firmwareMutex_);
        if (firmware) insertedFirmware_.insert_or_assign(serial, *firmware);
        else insertedFirmware_.erase(serial);
        auto& open = openFirmwareUpdate_;
        if (!open || open->serial != serial || !open->written) return;
        open->back = true;
        open->firmwareBack = std::move(firmware);
        returns = ++open->returns;
        run = firmwareUpdateRun_;
    }
    std::weak_ptr<Earbase> weak = weak_from_this();
    firmwareQueue_->asyncAfter(options_.firmwareQuietGrace, [weak, run, returns] {
        if (auto self = weak.lock()) self->endQuietFirmwareUpdate(run, returns);
    });
}

void Earbase::endQuietFirmwareUpdate(std::uint64_t run, std::uint64_t returns) {
    std::lock_guard flow(firmwareFlowMutex_);
    bool combined = false;
    std::string serial;
    std::optional<BaseFirmware> before, now;
    {
        std::lock_guard lock(firmwareMutex_);
        const auto& open = openFirmwareUpdate_;
        // Closed, gone again, or the base has reported since its restart: the
        // state table follows it.
        if (!open || run != firmwareUpdateRun_ || !open->back || open->returns != returns ||
            open->reports != open->reportsAtRestart)
            return;
        combined = open->combined;
        serial = open->serial;
        before = open->before;
        now = open->firmwareBack;
    }
    if (openFirmwareUpdateAnswer(combined).ended()) return;  // its end is watched
    bool folderFailed = false;
    if (!before || !now) {
        const std::string why =
            "The device came back after the restart that ends its firmware update, but the firmware it runs "
            "could not be compared with the one it ran before.";
        logger_.error("Firmware update of device {} ended: {}", serial, why);
        closeFirmwareUpdate(
            FirmwareUpdateAnswer{nullptr, gearbase::withPayload(GearbaseError::deviceNotResponding, why, {})},
            EngineRelease::deselect, folderFailed);
    } else if (*now != *before) {
        logger_.info(
            "Firmware update of device {} installed: back after its restart, the device runs firmware {} "
            "(before: {}), and says nothing of the update",
            serial, firmwareText(now->version, now->buildDate), firmwareText(before->version, before->buildDate));
        closeFirmwareUpdate(
            FirmwareUpdateAnswer{std::make_shared<gearbase::FirmwareUpdateState>(100, UpdateState::upToDate),
                                 std::nullopt},
            EngineRelease::destroy, folderFailed);
    } else {
        const std::string why = fmt::format(
            "The device came back after the restart that ends its firmware update running the firmware it had "
            "before: {}.",
            firmwareText(before->version, before->buildDate));
        logger_.error("Firmware update of device {} ended: {}", serial, why);
        closeFirmwareUpdate(FirmwareUpdateAnswer{nullptr, gearbase::withPayload(GearbaseError::fwuStatus, why,
                                                                                {before->version, before->buildDate})},
                            EngineRelease::deselect, folderFailed);
    }
}

void Earbase::endFirmwareUpdate(std::optional<std::uint64_t> run, const ErrorObject& failure, std::string_view why) {
    std::lock_guard flow(firmwareFlowMutex_);
    std::string serial;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_ || (run && *run != firmwareUpdateRun_)) return;  // that update is over already
        serial = openFirmwareUpdate_->serial;
    }
    logger_.error("Firmware update of device {} ended: {}", serial, why);
    bool folderFailed = false;
    closeFirmwareUpdate(FirmwareUpdateAnswer{nullptr, failure}, EngineRelease::deselect, folderFailed);
}

void Earbase::closeFirmwareUpdate(const std::optional<FirmwareUpdateAnswer>& end, EngineRelease release,
                                  bool& folderFailed) {
    const auto& fwu = HsFirmwareUpdate::shared();
    bool combined = false;
    {
        std::lock_guard lock(firmwareMutex_);
        if (openFirmwareUpdate_) combined = openFirmwareUpdate_->combined;
    }
    // The last answer first: an end the engine has reported is never lost to its
    // stop. (An update cut short was stopped by its stop or complete already.)
    auto last = openFirmwareUpdateAnswer(combined);
    if (release == EngineRelease::destroy) FirmwareUpdateWrapper::stopUpdate();
    // An update closed before its end never reads as running afterwards: it ended
    // as the data source found, or its last phase is kept with the word that it
    // was stopped.
    if (!last.ended()) last = end ? *end : FirmwareUpdateAnswer{last.state, stoppedBeforeItsEndError()};
    // The guard first: from here on every request of every base is served.
    fwu->setFwuEnabled(false);
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(firmwareMutex_);
        ++firmwareUpdateRun_;  // no later report or timer ends this update again
        if (openFirmwareUpdate_) keepFirmwareUpdateAnswer(openFirmwareUpdate_->key, std::move(last));
        openFirmwareUpdate_.reset();
        folders = std::exchange(firmwareUpdateFolders_, {});
    }
    switch (release) {
        case EngineRelease::deselect:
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
    {
        std::lock_guard lock(firmwareMutex_);
        ++firmwareUpdateRun_;
        OpenFirmwareUpdate open;
        open.key = id->key();
        open.serial = context->serialNumber;
        open.combined = firmwareFileInfo_ && firmwareFileInfo_->deviceIdentifier() == otaContainerText();
        if (auto it = insertedFirmware_.find(open.serial); it != insertedFirmware_.end()) open.before = it->second;
        openFirmwareUpdate_ = std::move(open);
    }
    const bool started = FirmwareUpdateWrapper::startUpdate();
    logger_.debug("FirmwareUpdateWrapper.startUpdate returned: {}", started);
    if (!started)
        throw ErrorException(
            gearbase::withPayload(GearbaseError::fwuStart, "FirmwareUpdateWrapper.startUpdate returned: false", {}));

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
        // One update at a time, and one under way is never cut off for another:
        // its base would be left without an outcome (one that restarts may come
        // back with the new firmware). One that has ended is closed first.
        if (!openFirmwareUpdateAnswer(open->combined).ended()) {
            logger_.info("The firmware update of device {} is under way: the start for device {} is refused",
                         open->serial, keyOf(deviceId));
            flow.unlock();
            completion(deviceBusyError());
            return;
        }
        bool folderFailed = false;
        closeFirmwareUpdate(std::nullopt, EngineRelease::destroy, folderFailed);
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

bool Earbase::firmwareWritten(const earlink::FwuStatusInfo& status) {
    std::uint64_t run = 0;
    bool combined = false;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!openFirmwareUpdate_) return false;
        if (openFirmwareUpdate_->written) return true;
        run = firmwareUpdateRun_;
        combined = openFirmwareUpdate_->combined;
    }
    // The base restarts to take the new firmware into use: it has the restart
    // time-out to come back, as when the engine reports the restart.
    if (FirmwareUpdateWrapper::restartExpected() || status.statusFP == FwuDeviceStatusType::DS_NO_DEVICE) {
        awaitFirmwareRestart(run);
        return true;
    }
    // Back already, its part done (a combined image's headset part follows).
    const auto answer = answerOf(status, combined);
    if (status.statusFP != FwuDeviceStatusType::DS_UP_TO_DATE &&
        !(answer.state && answer.state->state() == UpdateState::deviceRestarting))
        return false;
    std::lock_guard lock(firmwareMutex_);
    auto& open = openFirmwareUpdate_;
    if (open && run == firmwareUpdateRun_ && !open->written) {
        open->written = true;
        open->reportsAtRestart = open->reports;
    }
    return true;
}

Earbase::FirmwareUpdateStage Earbase::openFirmwareUpdateStage(bool combined) {
    const auto status = HsFirmwareUpdate::shared()->fwuStatusInfo();
    if (answerOf(status, combined).ended()) return FirmwareUpdateStage::ended;
    return firmwareWritten(status) ? FirmwareUpdateStage::written : FirmwareUpdateStage::writing;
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
    std::optional<OpenFirmwareUpdate> open;
    std::string other;
    {
        std::lock_guard lock(firmwareMutex_);
        if (isOpenFirmwareUpdateOf(*id)) open = openFirmwareUpdate_;
        else if (openFirmwareUpdate_) other = openFirmwareUpdate_->serial;
    }
    if (!other.empty()) {
        // That base has no update to stop; the one of another base goes on.
        logger_.info("No firmware update of device {} to stop; the one of device {} goes on", id->key(), other);
        return reply(std::nullopt);
    }
    // Once its firmware is written, the update runs to its end: the base restarts
    // into the new firmware, or tells why not.
    const auto writtenAlready = [&] {
        logger_.info(
            "The firmware of device {} is written: the stop changes nothing, the update is followed to "
            "its end",
            open->serial);
        return reply(fwuStop());
    };
    const auto stage = open ? openFirmwareUpdateStage(open->combined) : FirmwareUpdateStage::writing;
    if (stage == FirmwareUpdateStage::written) return writtenAlready();
    const bool stopped = FirmwareUpdateWrapper::stopUpdate();
    logger_.debug("FirmwareUpdateWrapper.stopUpdate returned: {}", stopped);
    if (!stopped) return reply(fwuStop());
    const bool removed = FirmwareUpdateWrapper::removeAllPaths();
    logger_.debug("FirmwareUpdateWrapper.removeAllPaths returned: {}", removed);
    if (!removed) return reply(fwuStop());
    bool folderFailed = false;
    if (open) {
        // Written as the engine stopped: too late to stop.
        if (stage == FirmwareUpdateStage::writing &&
            openFirmwareUpdateStage(open->combined) == FirmwareUpdateStage::written)
            return writtenAlready();
        closeFirmwareUpdate(std::nullopt, EngineRelease::stopped, folderFailed);
    } else {
        fwu->setFwuEnabled(false);
        fwu->setFwuFilePath(std::nullopt);
        resumeSuspendedPings(nullptr);
    }
    context->resumePingTimer();
    reply(folderFailed ? gearbase::OptionalError(fwuStop()) : std::nullopt);
}

void Earbase::completeFirmwareUpdate(DeviceIDPtr deviceId, ErrorCompletion completion) {
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    std::unique_lock flow(firmwareFlowMutex_);
    std::optional<OpenFirmwareUpdate> open;
    {
        std::lock_guard lock(firmwareMutex_);
        if (isOpenFirmwareUpdateOf(*id)) open = openFirmwareUpdate_;
    }
    // Another base's update, or one closed already (by the data source after its
    // end, say), is left as it is.
    if (open) {
        auto stage = openFirmwareUpdateStage(open->combined);
        if (stage == FirmwareUpdateStage::writing) {
            // Cut short: nothing is written on. Read again once stopped, so that an
            // end or a restart reported meanwhile counts.
            FirmwareUpdateWrapper::stopUpdate();
            stage = openFirmwareUpdateStage(open->combined);
        }
        if (stage == FirmwareUpdateStage::written) {
            // The base restarts into its new firmware: the update is closed at its
            // end, which the data source follows.
            closeFirmwareUpdateAtItsEnd("its client completed it");
            logger_.info(
                "Firmware update of device {} completed after its firmware was written: it is followed "
                "to its end",
                open->serial);
        } else {
            bool folderFailed = false;
            closeFirmwareUpdate(std::nullopt, EngineRelease::destroy, folderFailed);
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
    const auto answer = openFirmwareUpdateAnswer(*combined);
    // A phase outside the table stops the engine; the update stays open until it
    // is closed.
    if (answer.error) FirmwareUpdateWrapper::stopUpdate();
    flow.unlock();
    completion(answer.state, answer.error);
}

}  // namespace earbase
