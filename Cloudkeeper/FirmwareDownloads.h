// Firmware file downloads for the web interface: start a download of a link the
// update server handed out, tell its state, cancel it.
//
// One entry per download, keyed by the link as it is fetched (Cloudkeeper/
// ServerLinks.h), so the same link text starts, queries and cancels the same
// download. Each download is written into a private folder of its own (mkdtemp,
// mode 0700) under the user's temporary directory; a failure or a cancel removes
// that folder, and only folders this table made are ever removed. A download
// that sends too slowly or takes too long fails like any other (the session's
// bounds, below).
//
// Every operation answers a value for the web page: "Success", the state
// {"state", "progressPercentage", "pathToFile"}, or an error payload
// {"apiErrorType", "apiErrorMessage", "messageParams"}.
//
// Threads: the operations may be called from any thread (the web bridge calls
// them on the main queue); the table is kept under one lock. Progress reports
// and completions of the transfers are handled on the callback queue (the main
// queue unless the options name another). A start stores its entry before any
// report of its transfer is handled.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Http/Http.h"

namespace cloudkeeper {

// `Cloudkeeper.ServerError`: the download table's own errors. They carry no
// payload, so the web page reads each as the default payload.
enum class CloudkeeperServerError : int64_t {
    firmwareDownloadingNotInProgress = 0,      // the state query found no download
    firmwareDownloadingAlreadyInProgress = 1,  // the start found the link still downloading
    firmwareUpToDate = 2,                      // the server answered 304 to a download
    invalidURL = 3,                            // the link is not an address that may be fetched
};
constexpr std::string_view errorDomain(CloudkeeperServerError) { return "Cloudkeeper.Cloudkeeper.ServerError"; }

// One download of the table.
struct FirmwareDownloading {
    struct State {
        // The stage (`FirmwareDownloading.State.State`); its texts are "Failed",
        // "Downloading", "Cancelled" and "Done". A cancelled download's entry is
        // removed rather than stored as `cancelled`.
        enum class Stage { failed, downloading, cancelled, done };

        Stage state = Stage::downloading;
        std::optional<platform::archive::ErrorObject> error;  // why it failed (with `failed`)
        int progress = 0;                                     // percent received, 0-100
        std::optional<std::string> path;                      // the downloaded file's path

        // {"state": text, "progressPercentage": integer, "pathToFile": text}; the
        // path is left out when there is none.
        nlohmann::json toJSON() const;
    };

    State state;
    platform::http::Task request;  // cancels the transfer
    std::filesystem::path folder;  // the private folder made for this download
    std::uint64_t transfer = 0;    // which start made the entry
};

std::string_view stageText(FirmwareDownloading::State::Stage stage);

class FirmwareDownloads {
public:
    struct Options {
        // Where download folders are made; empty: $TMPDIR, else /tmp.
        std::filesystem::path temporaryDirectory;
        // A download that grows beyond this fails ("ERROR_UPDATE_SERVER", with the
        // text that the file is larger than allowed).
        std::uint64_t maxDownloadBytes = 256ull << 20;
        // The whole download, and the low-speed bound (Platform/Http/Http.h).
        std::chrono::milliseconds downloadTimeout = platform::http::Configuration{}.downloadTimeout;
        std::uint64_t lowSpeedBytesPerSecond = platform::http::Configuration{}.lowSpeedBytesPerSecond;
        std::chrono::milliseconds lowSpeedTime = platform::http::Configuration{}.lowSpeedTime;
        // Where progress reports and completions are handled; null: the main queue.
        std::shared_ptr<platform::dispatch::Queue> callbackQueue;
    };

    FirmwareDownloads();
    explicit FirmwareDownloads(Options options);
    // Cancels running transfers; files already downloaded stay where they are.
    ~FirmwareDownloads();
    FirmwareDownloads(const FirmwareDownloads&) = delete;
    FirmwareDownloads& operator=(const FirmwareDownloads&) = delete;

    // The table as it is now, keyed by the fetched link.
    std::map<std::string, FirmwareDownloading> firmwareDownloadings() const;

    // Starts downloading `link`: "Success", or the payload of the reason why no
    // download started (the folder could not be made; `invalidURL`;
    // `firmwareDownloadingAlreadyInProgress` while the link still downloads). A
    // finished or failed download of the same link is replaced by the new one in
    // a new folder; the earlier file stays.
    nlohmann::json downloadFirmwareFrom(std::string_view link);

    // The state of the download of `link`, or the payload of `invalidURL`, of
    // `firmwareDownloadingNotInProgress`, or of the error a failed download ended
    // with.
    nlohmann::json firmwareDownloadingStateFor(std::string_view link);

    // Cancels the download of a link, or the download whose file is the file at a
    // local path (same device and inode): its transfer stops, its folder is
    // removed, its entry goes. Always "Success".
    nlohmann::json cancelFirmwareDownloadingFrom(std::string_view linkOrPath);

private:
    struct Table;
    std::shared_ptr<Table> table_;
    std::unique_ptr<platform::http::Session> session_;
};

}  // namespace cloudkeeper
