// The main application's information, readable from every process of the system:
// one key/value file that the build lays out and the installation installs,
// `share/korvel/Info.json` one folder above the executables' folder (in the build
// tree, build/share/korvel/Info.json beside build/<Folder>/; installed,
// <prefix>/share/korvel/Info.json beside <prefix>/bin/).
//
// The file holds one JSON object of texts and numbers. It is read once, on first
// use, and never changes afterwards, so every thread may read it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sharedmodel {

class MainAppBundle {
public:
    // Keys of the values below.
    static constexpr std::string_view kEarlinkAppVersionKey = "EarlinkAppVersion";
    static constexpr std::string_view kMMIProviderKey = "MMIProvider";
    static constexpr std::string_view kSYSProviderKey = "SYSProvider";
    static constexpr std::string_view kMainExecutableKey = "MainExecutable";
    static constexpr std::string_view kAppBundleNameKey = "AppBundleName";
    static constexpr std::string_view kAppVersionKey = "AppVersion";
    static constexpr std::string_view kAppBuildNumberKey = "AppBuildNumber";
    // Larger files are not read.
    static constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

    // The information of the installation the running executable belongs to. A
    // missing or unreadable file reads as no keys at all.
    static const MainAppBundle& mainAppBundle();
    // The file beside the executable in `executableFolder`.
    static std::filesystem::path infoFilePath(const std::filesystem::path& executableFolder);
    // The information of one file; no keys when it cannot be read or is not a
    // JSON object of bounded size.
    static MainAppBundle fromFile(const std::filesystem::path& file);
    static MainAppBundle fromJSON(const nlohmann::json& object);

    // A key's value as text (numbers in decimal); an absent key reads as "".
    std::string infoValueForKey(std::string_view key) const;
    // The application's version, "a.b.c.d".
    std::string earlinkAppVersion() const;
    // The application's name, its version ("1.0.0") and its build number ("0");
    // "" when absent.
    std::string appBundleName() const { return infoValueForKey(kAppBundleNameKey); }
    std::string appVersion() const { return infoValueForKey(kAppVersionKey); }
    std::string appBuildNumber() const { return infoValueForKey(kAppBuildNumberKey); }
    // The application's provider numbers; 0 when absent or not a number.
    std::int64_t mmiProvider() const;
    std::int64_t sysProvider() const;
    // True only in the main application: the running executable is the one the
    // information names.
    bool isMainApp() const;

private:
    std::int64_t integer(std::string_view key) const;
    nlohmann::json info_ = nlohmann::json::object();
};

}  // namespace sharedmodel
