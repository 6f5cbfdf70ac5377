/*
 * Runs firmware downloads for the web page and keeps their states in one table under a mutex. A
 * start makes a private folder, hands the transfer to the HTTP session and stores an entry under
 * the fetchable form of the link. The session's callbacks then move that entry to its percentage
 * and its final stage, while queries read it and a cancel takes it out. The callbacks hold the
 * table weakly and carry the number of their start, so a late report can neither prolong the
 * table's life nor change the entry of a newer download.
 */
#include "Cloudkeeper/FirmwareDownloads.h"

#include "Cloudkeeper/ServerLinks.h"
#include "Gearbase/GearbaseError.h"
#include "Gearkeeper/Gearkeeper.h"
#include "SharedModel/UUID.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace cloudkeeper {

namespace fs = std::filesystem;
using platform::archive::ErrorObject;
using Stage = FirmwareDownloading::State::Stage;

namespace {

constexpr const char* kSomethingWentWrong = "Something went wrong...";

nlohmann::json payloadOf(const ErrorObject& error) {
    return gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error));
}

nlohmann::json success() { return std::string(gearkeeper::ModelKey::success); }

// An empty TMPDIR counts as unset; otherwise the folders would be made relative to the working
// directory.
fs::path userTemporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

// A new private folder (mode 0700) below `parent`, or the error.
std::variant<fs::path, ErrorObject> makeFolder(const fs::path& parent) {
    // mkdtemp overwrites the six X in place, so the string must be writable, and afterwards it
    // holds the name of the folder really made. The parent has to exist already.
    std::string pattern = (parent / (sharedmodel::makeUUIDString() + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return platform::archive::toErrorObject(std::error_code(errno, std::generic_category()));
    return fs::path(pattern);
}

// Removes a download folder with what it holds. The transfer may still remove
// its partial file meanwhile, which makes one pass fail; a few passes settle it.
void removeFolder(const fs::path& folder) {
    if (folder.empty()) return;
    for (int pass = 0; pass < 5; ++pass) {
        std::error_code error;
        fs::remove_all(folder, error);
        // symlink_status does not follow links, so a dangling link at this path still counts as
        // present and gets another pass.
        if (!error || !fs::exists(fs::symlink_status(folder))) return;
    }
}

// The file name a link is stored under: its last non-empty "/" piece (a new UUID
// when there is none), without a query, never "." or "..": always one path
// component.
std::string fileNameOf(std::string_view link) {
    std::string_view name;
    for (std::size_t start = 0; start <= link.size();) {
        std::size_t end = link.find('/', start);
        if (end == std::string_view::npos) end = link.size();
        if (end > start) name = link.substr(start, end - start);
        start = end + 1;
    }
    if (name.empty()) return sharedmodel::makeUUIDString();
    auto question = name.find('?');
    if (question != std::string_view::npos) {
        std::string_view before = name.substr(0, question);
        std::string_view after = name.substr(question + 1);
        if (!before.empty()) name = before;
        else if (!after.empty()) name = after;
    }
    if (name == "." || name == ".." || name.find('\0') != std::string_view::npos) return sharedmodel::makeUUIDString();
    return std::string(name);
}

// "256 MiB", or the bytes when they are no whole MiB.
std::string sizeText(std::uint64_t bytes) {
    // 268435456 bytes divide evenly and give "256 MiB"; 1500000 do not and are written as "1500000
    // bytes".
    constexpr std::uint64_t kMiB = 1u << 20;
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// The text a failed download's payload carries: what the transfer reported.
std::string errorText(const std::optional<ErrorObject>& error, std::uint64_t maxDownloadBytes) {
    // The order matters: the size limit gets a text of its own before the transfer's description
    // is looked at, and the error's general description is the last resort.
    if (!error) return kSomethingWentWrong;
    if (platform::archive::errorIs(*error, platform::http::HttpError::responseTooLarge))
        return fmt::format("The file is larger than allowed (more than {}).", sizeText(maxDownloadBytes));
    auto description = error->userInfo.find(platform::http::kDescriptionKey);
    if (description != error->userInfo.end() && description->second.is_string())
        return description->second.get<std::string>();
    return error->description();
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

// stat follows symbolic links, so two different spellings of a path to one file compare equal. The
// NUL test is needed because c_str() would end the path there and a different, shorter path would
// be examined.
std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

std::string_view stageText(Stage stage) {
    switch (stage) {
        case Stage::failed: return "Failed";
        case Stage::downloading: return "Downloading";
        case Stage::cancelled: return "Cancelled";
        case Stage::done: return "Done";
    }
    return "Failed";
}

nlohmann::json FirmwareDownloading::State::toJSON() const {
    nlohmann::json json = {{"state", std::string(stageText(state))}, {"progressPercentage", progress}};
    if (path) json["pathToFile"] = *path;
    return json;
}

struct FirmwareDownloads::Table {
    fs::path temporaryDirectory;
    std::uint64_t maxDownloadBytes = 0;
    mutable std::mutex mutex;
    std::map<std::string, FirmwareDownloading> entries;
    std::uint64_t lastTransfer = 0;

    // The entry under `key` when the transfer `transfer` made it; called with
    // `mutex` held.
    FirmwareDownloading* entryOf(const std::string& key, std::uint64_t transfer) {
        // The number tells a restarted download from its predecessor. If transfer 1 is cancelled
        // and the same link starts again as transfer 2, a late report of transfer 1 finds the key
        // but not its number, and gets null.
        auto it = entries.find(key);
        return it != entries.end() && it->second.transfer == transfer ? &it->second : nullptr;
    }

    void progress(const std::string& key, std::uint64_t transfer, const platform::http::Progress& report) {
        std::lock_guard lock(mutex);
        if (auto* entry = entryOf(key, transfer)) {
            entry->state.state = Stage::downloading;
            // The cast cuts off the fraction, so 0.999 shows as 99.
            entry->state.progress = static_cast<int>(report.fraction() * 100);
        }
    }

    // Runs once the transfer has ended. It settles the entry as done or failed, or, when the entry
    // is gone or belongs to a newer start, only clears up its own folder, which is why the folder
    // comes in as an argument.
    void complete(const std::string& key, std::uint64_t transfer, const fs::path& folder,
                  const platform::http::Result& result) {
        std::unique_lock lock(mutex);
        auto* entry = entryOf(key, transfer);
        if (!entry) {
            lock.unlock();
            // Cancelled: a file placed after the cancel removed the folder goes too.
            removeFolder(folder);
            return;
        }
        // Stays empty when the transfer ended without a response; the comparisons below are then
        // all false and the general server error is chosen.
        std::optional<long> status;
        if (result.response) status = result.response->status;
        auto& state = entry->state;
        // Both conditions are needed: a transfer can break off or outgrow the limit after the
        // server has already answered 200.
        if (status == 200 && !result.error) {
            state.state = Stage::done;
            state.progress = 100;
            state.error.reset();
            return;
        }
        // Nothing of a failed download stays: its folder goes (with a file that a
        // 2xx answer other than 200 placed) before anyone learns of the failure.
        removeFolder(folder);
        state.state = Stage::failed;
        if (status == 304) {
            state.error = platform::archive::toErrorObject(CloudkeeperServerError::firmwareUpToDate);
        } else if (status == 404) {
            state.error = gearbase::withPayload(gearbase::GearbaseError::updateServerFileRemoved, "", {});
        } else {
            state.error = gearbase::withPayload(gearbase::GearbaseError::updateServerError, "",
                                                {errorText(result.error, maxDownloadBytes)});
        }
    }
};

FirmwareDownloads::FirmwareDownloads(Options options) : table_(std::make_shared<Table>()) {
    table_->temporaryDirectory =
        options.temporaryDirectory.empty() ? userTemporaryDirectory() : options.temporaryDirectory;
    // The limit is kept twice: the session's copy bounds the transfer, and the table's copy is
    // only for the wording of the error.
    table_->maxDownloadBytes = options.maxDownloadBytes;
    platform::http::Configuration configuration;
    configuration.maxDownloadBytes = options.maxDownloadBytes;
    configuration.downloadTimeout = options.downloadTimeout;
    configuration.lowSpeedBytesPerSecond = options.lowSpeedBytesPerSecond;
    configuration.lowSpeedTime = options.lowSpeedTime;
    configuration.callbackQueue = options.callbackQueue;
    session_ = std::make_unique<platform::http::Session>(std::move(configuration));
}

FirmwareDownloads::FirmwareDownloads() : FirmwareDownloads(Options{}) {}

// Members are destroyed in reverse order, so the session goes before the table. A callback that
// runs after both are gone finds its weak pointer expired and does nothing.
FirmwareDownloads::~FirmwareDownloads() = default;

std::map<std::string, FirmwareDownloading> FirmwareDownloads::firmwareDownloadings() const {
    std::lock_guard lock(table_->mutex);
    return table_->entries;
}

nlohmann::json FirmwareDownloads::downloadFirmwareFrom(std::string_view link) {
    // The folder is made before the link is checked, so every refusal further down has to remove
    // it again. When both the folder and the link are bad, the page hears of the folder.
    auto made = makeFolder(table_->temporaryDirectory);
    if (auto* error = std::get_if<ErrorObject>(&made)) return payloadOf(*error);
    fs::path folder = std::get<fs::path>(made);
    fs::path file = folder / fileNameOf(link);

    auto key = fetchableLink(link);
    if (!key) {
        removeFolder(folder);
        return payloadOf(platform::archive::toErrorObject(CloudkeeperServerError::invalidURL));
    }

    std::unique_lock lock(table_->mutex);
    if (auto it = table_->entries.find(*key); it != table_->entries.end()) {
        auto stage = it->second.state.state;
        // A done or failed entry passes this test and is overwritten at the end. The lock stays
        // held from here until the new entry is stored, so two starts of one link cannot both get
        // through.
        if (stage == Stage::downloading || stage == Stage::cancelled) {
            lock.unlock();
            removeFolder(folder);
            return payloadOf(
                platform::archive::toErrorObject(CloudkeeperServerError::firmwareDownloadingAlreadyInProgress));
        }
    }
    // Counting begins at 1, so the default 0 of an entry never matches a real transfer.
    std::uint64_t transfer = ++table_->lastTransfer;
    std::weak_ptr<Table> weak = table_;
    // The transfer's reports reach the callback queue only after this entry is stored (the lock is held).
    auto task = session_->download(
        platform::http::Request(*key, platform::http::Method::get), file,
        [weak, key = *key, transfer](platform::http::Progress report) {
            if (auto table = weak.lock()) table->progress(key, transfer, report);
        },
        [weak, key = *key, transfer, folder](platform::http::Result result) {
            if (auto table = weak.lock()) table->complete(key, transfer, folder, result);
        });
    FirmwareDownloading entry;
    entry.state.state = Stage::downloading;
    entry.state.progress = 0;
    entry.state.path = file.string();
    entry.request = task;
    entry.folder = folder;
    entry.transfer = transfer;
    table_->entries[*key] = std::move(entry);
    return success();
}

nlohmann::json FirmwareDownloads::firmwareDownloadingStateFor(std::string_view link) {
    auto key = fetchableLink(link);
    if (!key) return payloadOf(platform::archive::toErrorObject(CloudkeeperServerError::invalidURL));
    std::lock_guard lock(table_->mutex);
    auto it = table_->entries.find(*key);
    if (it == table_->entries.end())
        return payloadOf(platform::archive::toErrorObject(CloudkeeperServerError::firmwareDownloadingNotInProgress));
    const auto& state = it->second.state;
    // A failed download answers with its error payload instead of a state, so the page never gets
    // the stage text "Failed" from this query.
    if (state.state == Stage::failed) return payloadOf(state.error.value_or(ErrorObject()));
    return state.toJSON();
}

nlohmann::json FirmwareDownloads::cancelFirmwareDownloadingFrom(std::string_view linkOrPath) {
    std::optional<FirmwareDownloading> cancelled;
    {
        std::lock_guard lock(table_->mutex);
        // The text may be a local path, so it is not turned away as an invalid link. It is looked
        // up as a link first, and only without a match compared with the downloaded files.
        auto it = table_->entries.find(escapedLink(linkOrPath));
        if (it == table_->entries.end()) {
            if (auto wanted = identityOf(std::string(linkOrPath))) {
                it = std::find_if(table_->entries.begin(), table_->entries.end(), [&](const auto& entry) {
                    const auto& path = entry.second.state.path;
                    // The wanted identity is known to exist here, so an entry whose file is not on
                    // disk yet cannot match; such a download can be cancelled by its link only.
                    return path && identityOf(*path) == wanted;
                });
            }
        }
        if (it != table_->entries.end()) {
            // The entry leaves the table under the lock, while the cancel and the folder removal
            // wait until it is released. A completion arriving in between finds no entry and
            // removes the same folder, which is harmless to do twice.
            cancelled = std::move(it->second);
            table_->entries.erase(it);
        }
    }
    if (cancelled) {
        cancelled->request.cancel();
        // This holds for a finished download too: cancelling it deletes the downloaded file along
        // with its folder.
        if (cancelled->state.path) removeFolder(cancelled->folder);
    }
    return success();
}

}  // namespace cloudkeeper
