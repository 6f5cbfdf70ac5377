/*
 * Looks for a newer version in a signed XML feed and, when asked to install, downloads the
 * package, checks it and hands it to an installer. A check runs as a chain: start(), fetchFeed(),
 * fetchSignature(), evaluate(), downloadPackage(), verifyAndInstall(), each step starting the next
 * directly or from an HTTP callback. A shared Check travels along the chain. checking_ admits one
 * check at a time, and whichever step ends the check must clear it through notify() with `last`
 * set, or later checks would be turned away. Messages about the outcome go through the delegate
 * queue.
 */
#include "Platform/Updater/Updater.h"

#include "Platform/Updater/Signature.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace platform::updater {

namespace {

constexpr const char* kReleaseCertificate = "certificate.der";
constexpr const char* kDevelopmentCertificate = "certificate_dv.der";
constexpr std::size_t kMaxVersionText = 64;
constexpr std::size_t kMaxURLText = 4096;

bool isVersionNumber(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionText || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            // text[i - 1] exists, since a leading dot was refused above. So "1.10.2" passes, while
            // "1..2" and "1.2b" do not.
            if (text[i - 1] == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Both letter cases pass; parseFeed() lowers them afterwards, as verifyAndInstall() compares the
// text exactly.
bool isHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool isBase64Text(std::string_view text) {
    return !text.empty() && text.size() <= SignatureVerifier::kMaxSignatureText &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '\n' ||
                      c == '\r' || c == ' ';
           });
}

bool isPrintable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the sum cannot overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The leading digits of each dot-separated part, without leading zeros.
std::vector<std::string_view> versionParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // `<=` lets an empty text or one ending in a dot yield a last, empty part; `end` at the text's
    // end puts start one past it and stops the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        std::size_t digits = 0;
        while (digits < part.size() && std::isdigit(static_cast<unsigned char>(part[digits]))) ++digits;
        part = part.substr(0, digits);
        while (!part.empty() && part.front() == '0') part.remove_prefix(1);
        // "007-beta" is "7" by now, and "0" is empty, the same as a part that is missing. The
        // views point into the caller's text.
        parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// A file name for the package from the last piece of its address's path.
std::string packageFileName(const std::string& url) {
    // The query goes first, as it may hold slashes itself: "pool/app 1.deb?from=a/b" gives "app
    // 1.deb", then "app_1.deb".
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '+') c = '_';
    // "." and ".." would name a folder instead of a file in the download folder.
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "update-package";
    return name;
}

archive::ErrorObject makeError(UpdaterError code, std::string description) {
    return archive::toErrorObject(code, {{"description", archive::Value(std::move(description))}});
}

std::string describe(const std::optional<archive::ErrorObject>& error) {
    if (!error) return "no error";
    auto it = error->userInfo.find("description");
    if (it != error->userInfo.end() && it->second.is_string()) return it->second.get<std::string>();
    return error->description();
}

}  // namespace

// What one check carries from step to step. evaluate() sets the verifier, and verifyAndInstall()
// uses it again, so feed and package are checked with the same key.
struct Updater::Check {
    bool install = false;
    std::string feedURL;
    std::optional<SignatureVerifier> verifier;
};

// None means that xdg-open was started, not that it managed to open the package: its exit status
// is collected but not looked at.
std::optional<std::string> openWithDesktopInstaller(const std::filesystem::path& package) {
    std::string program = "xdg-open";
    std::string argument = package.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // Standard input, output and error only: the installer may run long after we
    // ended, and must not hold our sockets meanwhile.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fmt::format("Could not start xdg-open: {}", std::strerror(rc));
    // Reaped in the background: the installer may stay open for long.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, which then has to be taken up again, or the ended child
        // would stay a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

// The steps use weak_from_this() and shared_from_this(), which need a shared_ptr to own the
// updater.
std::shared_ptr<Updater> Updater::create(Bundle bundle, UpdaterConfiguration configuration) {
    return std::shared_ptr<Updater>(new Updater(std::move(bundle), std::move(configuration)));
}

Updater::Updater(Bundle bundle, UpdaterConfiguration configuration)
    : bundle_(std::move(bundle)),
      configuration_(std::move(configuration)),
      queue_(dispatch::Queue::serial("Updater")),
      installer_(configuration_.installer ? configuration_.installer : Installer(openWithDesktopInstaller)) {
    if (!configuration_.delegateQueue) configuration_.delegateQueue = dispatch::mainQueue();
    if (configuration_.downloadFolder.empty()) configuration_.downloadFolder = std::filesystem::temp_directory_path();
    // A copy of the caller's HTTP settings with two of them overruled: callbacks go to our serial
    // queue, where they run one after another, and downloads get the package bound.
    http::Configuration httpConfiguration = configuration_.http;
    httpConfiguration.callbackQueue = queue_;
    httpConfiguration.maxDownloadBytes = configuration_.maxPackageBytes;
    session_ = std::make_unique<http::Session>(httpConfiguration);
}

Updater::~Updater() = default;

void Updater::setDelegate(std::weak_ptr<UpdaterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Updater::setInstaller(Installer installer) {
    std::lock_guard lock(mutex_);
    installer_ = std::move(installer);
}

bool Updater::isChecking() const {
    std::lock_guard lock(mutex_);
    return checking_;
}

void Updater::checkForUpdateInformation() { start(false); }
void Updater::checkForUpdates() { start(true); }

void Updater::start(bool install) {
    auto check = std::make_shared<Check>();
    check->install = install;
    std::shared_ptr<UpdaterDelegate> delegate;
    bool busy;
    {
        // Testing and setting checking_ under one lock keeps two threads from both starting a
        // check.
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        busy = checking_;
        if (!busy) checking_ = true;
    }
    if (busy) {
        // Not this check's end: the running check goes on.
        notify(check, false, [](UpdaterDelegate& d, Updater& u) {
            d.updaterDidAbortWithError(u,
                                       makeError(UpdaterError::checkInProgress, "An update check is already running"));
        });
        return;
    }
    // Asked on the caller's thread with mutex_ released, so the delegate may call isChecking() or
    // setDelegate() from here. Without a delegate there is no address, and the check ends as
    // noFeedAddress.
    std::optional<std::string> feed = delegate ? delegate->feedURLStringForUpdater(*this) : std::nullopt;
    if (!feed || feed->empty()) {
        abort(check, UpdaterError::noFeedAddress, "No update feed address");
        return;
    }
    check->feedURL = *feed;
    fetchFeed(check);
}

void Updater::fetchFeed(std::shared_ptr<Check> check) {
    http::Request request(check->feedURL);
    request.maxBytes = configuration_.maxFeedBytes;
    // The callback holds the updater weakly: a pending request does not keep it alive, and if it
    // is gone the check ends without a message.
    session_->request(request, [weak = weak_from_this(), check](http::Result result) {
        auto self = weak.lock();
        if (!self) return;
        if (result.error || !result.response || result.response->status < 200 || result.response->status > 299) {
            self->abort(check, UpdaterError::feedUnavailable,
                        result.error ? fmt::format("The update feed could not be loaded: {}", describe(result.error))
                                     : fmt::format("The update feed could not be loaded: status {}",
                                                   result.response ? result.response->status : 0));
            return;
        }
        self->fetchSignature(check, std::move(result.response->body));
    });
}

void Updater::fetchSignature(std::shared_ptr<Check> check, std::string feed) {
    // ".sig" goes at the very end of the address: "updates.xml" has its signature at
    // "updates.xml.sig".
    http::Request request(check->feedURL + ".sig");
    request.maxBytes = configuration_.maxFeedSignatureBytes;
    session_->request(request, [weak = weak_from_this(), check, feed = std::move(feed)](http::Result result) {
        auto self = weak.lock();
        if (!self) return;
        if (result.error || !result.response || result.response->status < 200 || result.response->status > 299) {
            self->abort(check, UpdaterError::feedUnavailable,
                        result.error
                            ? fmt::format("The update feed's signature could not be loaded: {}", describe(result.error))
                            : fmt::format("The update feed's signature could not be loaded: status {}",
                                          result.response ? result.response->status : 0));
            return;
        }
        self->evaluate(check, feed, result.response->body);
    });
}

void Updater::evaluate(std::shared_ptr<Check> check, const std::string& feed, const std::string& signature) {
    // Version "0.9" takes the development certificate, "10.0" the release one, as only a leading
    // "0." counts.
    const char* certificateName = bundle_.version.starts_with("0.") ? kDevelopmentCertificate : kReleaseCertificate;
    check->verifier = SignatureVerifier::fromCertificateFile(bundle_.certificateFolder / certificateName);
    if (!check->verifier) {
        abort(check, UpdaterError::feedUnavailable,
              fmt::format("The update feed cannot be verified: no usable certificate {}", certificateName));
        return;
    }
    // Verified before parsing, over the exact bytes received, so parseFeed() sees only text signed
    // with this key.
    if (!check->verifier->verify(feed, signature)) {
        abort(check, UpdaterError::feedUnavailable, "The update feed's signature is not valid");
        return;
    }
    std::vector<UpdateItem> releases;
    try {
        releases = parseFeed(feed);
    } catch (const std::exception& e) {
        abort(check, UpdaterError::feedUnavailable, fmt::format("The update feed is malformed: {}", e.what()));
        return;
    }
    // Points into `releases`, which must not change meanwhile. With equal versions the first one
    // listed stays.
    const UpdateItem* newest = nullptr;
    for (const auto& release : releases)
        if (!newest || compareVersions(release.version, newest->version) > 0) newest = &release;
    // An empty feed, an equal version and an older one all end here; a downgrade is not offered.
    if (!newest || compareVersions(newest->version, bundle_.version) <= 0) {
        notify(check, true, [](UpdaterDelegate& d, Updater& u) { d.updaterDidNotFindUpdate(u); });
        return;
    }
    UpdateItem item = *newest;
    // The last message when only information was wanted; otherwise checking_ stays set until the
    // package is dealt with.
    notify(check, !check->install, [item](UpdaterDelegate& d, Updater& u) { d.updaterDidFindValidUpdate(u, item); });
    if (check->install) downloadPackage(check, std::move(item));
}

void Updater::downloadPackage(std::shared_ptr<Check> check, UpdateItem item) {
    if (item.packageSize > configuration_.maxPackageBytes) {
        abort(check, UpdaterError::packageSizeMismatch,
              fmt::format("The package's size {} is above the bound of {} bytes", item.packageSize,
                          configuration_.maxPackageBytes));
        return;
    }
    std::string pattern = (configuration_.downloadFolder / "korvel-update-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so pattern is the new folder's path afterwards.
    // The folder is open to its owner only.
    if (!::mkdtemp(pattern.data())) {
        abort(check, UpdaterError::packageUnavailable,
              fmt::format("Could not make a download folder: {}", std::strerror(errno)));
        return;
    }
    std::filesystem::path folder = pattern;
    std::filesystem::path file = folder / packageFileName(item.packageURL);
    http::Request request(item.packageURL);
    // The feed's size caps the download: for a listed 5000 bytes, a longer body ends in
    // responseTooLarge, and a shorter one is caught by verifyAndInstall().
    request.maxBytes = item.packageSize;
    session_->download(
        request, file, nullptr, [weak = weak_from_this(), check, item, folder, file](http::Result result) {
            auto self = weak.lock();
            if (!self) {
                // Nobody else knows the folder by now, so it is removed here.
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
                return;
            }
            // Has to come before the general test below, which would report packageUnavailable for
            // it.
            if (result.error && archive::errorIs(*result.error, http::HttpError::responseTooLarge)) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
                self->abort(check, UpdaterError::packageSizeMismatch, "The package is larger than the feed says");
                return;
            }
            if (result.error || !result.response || result.response->status < 200 || result.response->status > 299) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
                self->abort(check, UpdaterError::packageUnavailable,
                            result.error
                                ? fmt::format("The package could not be downloaded: {}", describe(result.error))
                                : fmt::format("The package could not be downloaded: status {}",
                                              result.response ? result.response->status : 0));
                return;
            }
            self->verifyAndInstall(check, item, folder, file);
        });
}

void Updater::verifyAndInstall(std::shared_ptr<Check> check, const UpdateItem& item,
                               const std::filesystem::path& folder, const std::filesystem::path& file) {
    // Removes the folder with the package in it, then ends the check; each refusal below must go
    // through here or the download would be left behind.
    auto refuse = [&](UpdaterError code, std::string description) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        abort(check, code, std::move(description));
    };
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size != item.packageSize) {
        refuse(UpdaterError::packageSizeMismatch, "The package's size is not the one the feed gives");
        return;
    }
    auto digest = sha256OfFile(file);
    // Exact comparison works because both sides are lower-case hex.
    if (!digest || *digest != item.sha256) {
        refuse(UpdaterError::packageDigestMismatch, "The package's SHA-256 is not the one the feed gives");
        return;
    }
    if (!check->verifier || !check->verifier->verifyFile(file, item.signature)) {
        refuse(UpdaterError::packageSignatureInvalid, "The package's signature is not valid");
        return;
    }
    Installer installer;
    {
        // Copied under the lock and called after it, so a slow installer does not block
        // setInstaller() or isChecking().
        std::lock_guard lock(mutex_);
        installer = installer_;
    }
    if (auto failure = installer(file)) {
        refuse(UpdaterError::installerFailed, *failure);
        return;
    }
    // The package stays for the installer, which opens it later.
    notify(check, true, nullptr);
}

// Tells the delegate later, on its queue, and with `last` ends the check. An empty `tell` only
// ends it, as after a started installer.
void Updater::notify(const std::shared_ptr<Check>&, bool last, std::function<void(UpdaterDelegate&, Updater&)> tell) {
    std::weak_ptr<UpdaterDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the message is queued, so the delegate can start the next check from
        // within it.
        if (last) checking_ = false;
        delegate = delegate_;
    }
    if (!tell) return;
    // The strong self keeps the updater alive until the message is delivered; the delegate stays
    // weak and is skipped if it is gone.
    configuration_.delegateQueue->async([self = shared_from_this(), delegate, tell = std::move(tell)] {
        if (auto d = delegate.lock()) tell(*d, *self);
    });
}

void Updater::abort(const std::shared_ptr<Check>& check, UpdaterError code, std::string description) {
    notify(check, true, [error = makeError(code, std::move(description))](UpdaterDelegate& d, Updater& u) {
        d.updaterDidAbortWithError(u, error);
    });
}

// All or nothing: one bad release throws and evaluate() rejects the whole feed. Having no releases
// is not an error.
std::vector<UpdateItem> Updater::parseFeed(std::string_view xml) {
    pugi::xml_document document;
    auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw std::runtime_error(fmt::format("not XML: {}", parsed.description()));
    pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "updates") throw std::runtime_error("the root element is not <updates>");
    std::vector<UpdateItem> releases;
    for (pugi::xml_node release : root.children("release")) {
        UpdateItem item;
        // pugixml gives "" for a missing attribute, so the checks for empty text below also catch
        // what is absent.
        item.version = release.attribute("version").value();
        item.displayVersionString = release.attribute("displayVersion").value();
        if (!isVersionNumber(item.version)) throw std::runtime_error("a release has no valid version");
        if (item.displayVersionString.empty() || item.displayVersionString.size() > kMaxVersionText ||
            !isPrintable(item.displayVersionString))
            throw std::runtime_error("a release has no valid display version");
        pugi::xml_node package = release.child("package");
        if (!package) throw std::runtime_error("a release has no package");
        item.packageURL = package.attribute("url").value();
        if (item.packageURL.empty() || item.packageURL.size() > kMaxURLText || !isPrintable(item.packageURL))
            throw std::runtime_error("a package has no valid address");
        auto size = parseSize(package.attribute("size").value());
        if (!size || *size == 0) throw std::runtime_error("a package has no valid size");
        item.packageSize = *size;
        item.sha256 = package.attribute("sha256").value();
        if (!isHexDigest(item.sha256)) throw std::runtime_error("a package has no valid SHA-256");
        std::transform(item.sha256.begin(), item.sha256.end(), item.sha256.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        item.signature = package.attribute("signature").value();
        if (!isBase64Text(item.signature)) throw std::runtime_error("a package has no valid signature");
        releases.push_back(std::move(item));
    }
    return releases;
}

// Gives -1, 0 or 1. Parts are compared as text, not converted, so long numbers cannot overflow.
int Updater::compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a), pb = versionParts(b);
    std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A missing part is empty, like a zero: "1.2" equals "1.2.0".
        std::string_view x = i < pa.size() ? pa[i] : std::string_view();
        std::string_view y = i < pb.size() ? pb[i] : std::string_view();
        // Without leading zeros the longer number is the larger: "1.10" beats "1.9", as "10" has
        // two digits. At equal length the order of the text is the order of the numbers, as with
        // "25" and "31".
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace platform::updater
