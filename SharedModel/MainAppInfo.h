// The main application's information, readable from every process of the system:
// one key/value file that the build lays out and the installation installs,
// `share/korvel/Info.json` one folder above the executables' folder (in the build
// tree, build/share/korvel/Info.json beside build/<Folder>/; installed,
// <prefix>/share/korvel/Info.json beside <prefix>/bin/). The folder above
// `share/` is the bundle (`mainAppBundlePath`).
//
// Beside Info.json lie the bundle's resources:
//   Localizable.json   the user-visible texts by key, {key: text} (English); in a
//                      text that takes an argument, "%@" marks its place
//   Licenses.json      the open-source components the system carries, a list of
//                      {"name", "version", "license", "homepage", "notice"}; each
//                      also names its Debian source packages ("debianSources"),
//                      which the test licenses_match_link_lines checks against
//                      the libraries the shipped programs link
//
// Every file is read once, on first use, and never changes afterwards, so every
// thread may read it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharedmodel {

class GroupDefaults;

// One open-source component with its licence notice. Absent texts encode as null.
struct LicenseComponent {
    std::string name;
    std::optional<std::string> version;
    std::string license;
    std::optional<std::string> homepage;
    std::string notice;

    nlohmann::json toJSON() const;
    // None unless `json` is an object with the texts "name", "license" and
    // "notice" (and "version", "homepage" texts or absent).
    static std::optional<LicenseComponent> fromJSON(const nlohmann::json& json);
    bool operator==(const LicenseComponent&) const = default;
};

class MainAppBundle {
public:
    // Keys of the values below.
    static constexpr std::string_view kEarlinkAppVersionKey = "EarlinkAppVersion";
    static constexpr std::string_view kAppBundleNameKey = "AppBundleName";
    static constexpr std::string_view kAppBundleIdentifierKey = "AppBundleIdentifier";
    static constexpr std::string_view kAppVersionKey = "AppVersion";
    static constexpr std::string_view kAppBuildNumberKey = "AppBuildNumber";
    static constexpr std::string_view kMMIProviderKey = "MMIProvider";
    static constexpr std::string_view kSYSProviderKey = "SYSProvider";
    static constexpr std::string_view kMainExecutableKey = "MainExecutable";
    // Names of the helper agent and the services, read by the processes that reach
    // them.
    static constexpr std::string_view kHelperProductNameKey = "PELMORA_HELPER_PRODUCT_NAME";
    static constexpr std::string_view kHelperBundleIdentifierKey = "PELMORA_HELPER_BUNDLE_IDENTIFIER";
    static constexpr std::string_view kHelperExecutableKey = "HelperExecutable";
    static constexpr std::string_view kGearbaseServiceKey = "GEARBASE_SERVICE_BUNDLE_IDENTIFIER";
    static constexpr std::string_view kDialbridgeServiceKey = "DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER";
    static constexpr std::string_view kPlaywatchServiceKey = "PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER";
    // The resource files beside Info.json.
    static constexpr std::string_view kStringsFileName = "Localizable.json";
    static constexpr std::string_view kLicensesFileName = "Licenses.json";
    // Larger files are not read.
    static constexpr std::uintmax_t kMaxFileSize = 64 * 1024;
    static constexpr std::uintmax_t kMaxResourceFileSize = 1024 * 1024;

    // The information of the installation the running executable belongs to. A
    // missing or unreadable file reads as no keys at all.
    static const MainAppBundle& mainAppBundle();
    // The bundle folder of that installation (the folder above `share/`).
    static std::filesystem::path mainAppBundlePath();
    // The file beside the executable in `executableFolder`.
    static std::filesystem::path infoFilePath(const std::filesystem::path& executableFolder);
    // The information of one file and the resources beside it; no keys (no texts,
    // no components) when a file cannot be read or is not JSON of the expected
    // form and bounded size.
    static MainAppBundle fromFile(const std::filesystem::path& file);
    // Values without resources unless a resource folder is given.
    static MainAppBundle fromJSON(const nlohmann::json& object, const std::filesystem::path& resourceFolder = {});

    // A key's value as text (numbers in decimal); an absent key reads as "".
    std::string infoValueForKey(std::string_view key) const;
    // The application's version of the device layers, "a.b.c.d".
    std::string earlinkAppVersion() const;
    // The application's name, identifier, version ("a.b.c") and build number.
    std::string appBundleName() const;
    std::string appBundleIdentifier() const;
    std::string appVersion() const;
    std::string appBuildNumber() const;
    // The version the user interface shows: `appVersion`, without the build.
    std::string uiAppVersion() const;
    // The application's provider numbers; 0 when absent or not a number.
    std::int64_t mmiProvider() const;
    std::int64_t sysProvider() const;
    // True only in the main application: the running executable is the one the
    // information names.
    bool isMainApp() const;

    // The fingerprint of this version: appVersionHash(appVersion, appBuildNumber).
    std::string appVersionHash() const;
    // This launch is the first of this version: the app-group defaults' stored
    // `currentAppVersionHash` differs from `appVersionHash()` (or none is stored).
    bool isLaunchAfterUpdate(const GroupDefaults& defaults) const;
    bool isLaunchAfterUpdate() const;
    // Whether the application relaunched itself after installing an update. The
    // update hand-over leaves the install to the desktop, so it never does.
    bool selfUpdateRelaunched() const { return false; }

    // The bundle's text for `key`; the key itself when the table lacks it, so the
    // user sees something rather than nothing.
    std::string localizedString(std::string_view key) const;
    // A text of the table that is a format: its first "%@" replaced by `argument`.
    std::string localizedFormat(std::string_view key, std::string_view argument) const;
    // The open-source components with their licence notices, in file order;
    // entries of the wrong form are left out.
    const std::vector<LicenseComponent>& licenseComponents() const { return licenseComponents_; }

private:
    std::int64_t integer(std::string_view key) const;
    void readResources(const std::filesystem::path& folder);
    nlohmann::json info_ = nlohmann::json::object();
    std::map<std::string, std::string, std::less<>> strings_;
    std::vector<LicenseComponent> licenseComponents_;
};

}  // namespace sharedmodel
