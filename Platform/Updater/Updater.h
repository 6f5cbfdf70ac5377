// Application updates: an updater bound to the running application's bundle
// checks a signed update feed, tells its delegate what it found, and on a
// user-started check downloads, checks and hands over the new package.
//
// The feed is our own small XML document:
//
//     <updates>
//       <release version="1.5.0.120" displayVersion="1.5.0">
//         <package url="https://…/korvel_1.5.0_amd64.deb" size="123456"
//                  sha256="<64 hex digits>" signature="<base64>"/>
//       </release>
//       …
//     </updates>
//
// `version` is dotted numbers and is compared with the bundle's version number
// by number; `displayVersion` is what the user is shown. The package's
// `signature` is base64 of an RSA PKCS#1 v1.5 SHA-256 signature over the whole
// package file. The feed itself is believed only when its detached signature,
// fetched from the feed address + ".sig" (the same form, over the feed's bytes),
// verifies; both are fetched through Platform/Http (https only) and bounded in
// size. Signatures are checked against the release certificate
// "certificate.der" in the bundle's certificate folder, or "certificate_dv.der"
// when the bundle's version begins "0." (a development build).
//
// Outcomes reach the delegate on the delegate queue (the main queue unless the
// configuration names another). Errors are in the domain "Updater"; code 1002
// means the feed could not be loaded, parsed or verified.
//
// An install happens only on a user-started check that found an update: the
// package is downloaded into a private folder, its size, SHA-256 and signature
// are checked, and only then is its path handed to the installer (by default
// the desktop's package installer, `xdg-open <path>`, run without a shell). A
// failed check hands over nothing, removes the download and aborts with its own
// code.
#pragma once

#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Http/Http.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

enum class UpdaterError {
    noFeedAddress = 1001,            // the delegate gave no feed address
    feedUnavailable = 1002,          // the feed could not be loaded, parsed or verified
    checkInProgress = 1003,          // a check of this updater is still running
    packageUnavailable = 2001,       // the package could not be downloaded
    packageSizeMismatch = 2002,      // its size is not the feed's, or above the bound
    packageDigestMismatch = 2003,    // its SHA-256 is not the feed's
    packageSignatureInvalid = 2004,  // its signature does not verify
    installerFailed = 2005,          // the installer could not be started
};
constexpr std::string_view errorDomain(UpdaterError) { return "Updater"; }

// The application the updater updates.
struct Bundle {
    // Its version number ("1.4.2.57"); one beginning "0." is a development build.
    std::string version;
    // Folder of the release and development certificates.
    std::filesystem::path certificateFolder;
};

struct UpdateItem {
    std::string version;
    std::string displayVersionString;
    std::string packageURL;
    std::uint64_t packageSize = 0;
    std::string sha256;     // lower-case hex
    std::string signature;  // base64
};

class Updater;

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed address, or none. Asked on the thread that starts the check.
    virtual std::optional<std::string> feedURLStringForUpdater(Updater& updater) = 0;
    // On the delegate queue. A check ends with one of the three; a user-started
    // check whose found update then fails to install also aborts.
    virtual void updaterDidFindValidUpdate(Updater& updater, const UpdateItem& item) = 0;
    virtual void updaterDidNotFindUpdate(Updater& updater) = 0;
    virtual void updaterDidAbortWithError(Updater& updater, const archive::ErrorObject& error) = 0;
};

// Hands a checked package over for installation; runs on the updater's queue.
// Answers none when the hand-over worked, or a description of what failed.
using Installer = std::function<std::optional<std::string>(const std::filesystem::path& package)>;

// Runs "xdg-open" with the package's path as its one argument (found on PATH,
// no shell) and does not wait for it.
std::optional<std::string> openWithDesktopInstaller(const std::filesystem::path& package);

struct UpdaterConfiguration {
    std::uint64_t maxFeedBytes = 1u << 20;
    std::uint64_t maxFeedSignatureBytes = 64u << 10;
    std::uint64_t maxPackageBytes = 256ull << 20;
    // Where the private folder of a downloaded package is made (empty: the
    // system's temporary folder).
    std::filesystem::path downloadFolder;
    std::shared_ptr<dispatch::Queue> delegateQueue;  // null: the main queue
    http::Configuration http;                        // its callback queue is the updater's own
    Installer installer = openWithDesktopInstaller;
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static std::shared_ptr<Updater> create(Bundle bundle, UpdaterConfiguration configuration = {});
    ~Updater();

    const Bundle& bundle() const { return bundle_; }
    // Held weakly: a delegate that is gone gets nothing.
    void setDelegate(std::weak_ptr<UpdaterDelegate> delegate);
    void setInstaller(Installer installer);

    // Both may be called from any thread and return at once.
    // Silent check: outcomes only through the delegate.
    void checkForUpdateInformation();
    // User-started check: as the silent one, and a found update is installed.
    void checkForUpdates();

    // Whether a check is running.
    bool isChecking() const;

    // The releases of a verified feed's text, in document order; throws
    // std::runtime_error when the document or any release is malformed.
    static std::vector<UpdateItem> parseFeed(std::string_view xml);
    // Compares dotted version numbers by number (missing parts count as 0):
    // negative, zero or positive.
    static int compareVersions(std::string_view a, std::string_view b);

private:
    struct Check;
    Updater(Bundle bundle, UpdaterConfiguration configuration);
    void start(bool install);
    void fetchFeed(std::shared_ptr<Check> check);
    void fetchSignature(std::shared_ptr<Check> check, std::string feed);
    void evaluate(std::shared_ptr<Check> check, const std::string& feed, const std::string& signature);
    void downloadPackage(std::shared_ptr<Check> check, UpdateItem item);
    void verifyAndInstall(std::shared_ptr<Check> check, const UpdateItem& item, const std::filesystem::path& folder,
                          const std::filesystem::path& file);
    // Queues `tell` for the delegate; `last` ends the check first.
    void notify(const std::shared_ptr<Check>& check, bool last, std::function<void(UpdaterDelegate&, Updater&)> tell);
    void abort(const std::shared_ptr<Check>& check, UpdaterError code, std::string description);

    Bundle bundle_;
    UpdaterConfiguration configuration_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::unique_ptr<http::Session> session_;
    mutable std::mutex mutex_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    Installer installer_;
    bool checking_ = false;
};

}  // namespace platform::updater
