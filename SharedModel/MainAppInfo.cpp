/*
 * Reads the application's description from Info.json, and its interface texts and licence list
 * from two files in the same folder. `mainAppBundle` finds the folder from the running executable
 * and loads once; `fromFile` and `fromJSON` fill the three containers, and the accessors only look
 * things up in them. Unreadable or unsuitable input leaves entries out instead of failing, so
 * accessors answer with an empty text, 0 or the key itself.
 */
#include "SharedModel/MainAppInfo.h"

#include <charconv>
#include <system_error>

#include "Platform/Files/BoundedJson.h"
#include "Platform/Files/RegularFile.h"

#include "Platform/ProcessInfo/Executable.h"
#include "SharedModel/AppVersionHash.h"
#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {

namespace {

std::filesystem::path runningExecutable() {
    return platform::processinfo::ownExecutable().value_or(std::filesystem::path());
}

// The JSON of a regular file of at most `maxSize` bytes; discarded (not an
// exception) when it is missing, too large or not JSON.
nlohmann::json readJSONFile(const std::filesystem::path& file, std::uintmax_t maxSize) {
    std::error_code ec;
    std::string text;
    if (!platform::files::readRegularFile(file, maxSize, text, ec)) return nlohmann::json::value_t::discarded;
    return platform::files::parseJsonWithin(text);
}

// Absent and null both give none and are fine; another type also clears `valid`. The flag is never
// set back to true, so one flag can collect the outcome of several calls.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key, bool& valid) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

nlohmann::json LicenseComponent::toJSON() const {
    auto orNull = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json();
    };
    // Absent texts are written as null, which `fromJSON` reads back as absent.
    return {{"name", name},
            {"version", orNull(version)},
            {"license", license},
            {"homepage", orNull(homepage)},
            {"notice", notice}};
}

std::optional<LicenseComponent> LicenseComponent::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    bool valid = true;
    auto name = optionalText(json, "name", valid);
    auto license = optionalText(json, "license", valid);
    auto notice = optionalText(json, "notice", valid);
    auto version = optionalText(json, "version", valid);
    auto homepage = optionalText(json, "homepage", valid);
    // A wrong type refuses the component even in an optional field: a "version" of 3 gives none, a
    // null one does not.
    if (!valid || !name || !license || !notice) return std::nullopt;
    return LicenseComponent{*name, version, *license, homepage, *notice};
}

const MainAppBundle& MainAppBundle::mainAppBundle() {
    // Loaded on the first call and kept for the life of the process; a later change to the files
    // is not seen.
    static const MainAppBundle bundle = fromFile(infoFilePath(runningExecutable().parent_path()));
    return bundle;
}

std::filesystem::path MainAppBundle::mainAppBundlePath() { return runningExecutable().parent_path().parent_path(); }

std::filesystem::path MainAppBundle::infoFilePath(const std::filesystem::path& executableFolder) {
    // For an executable in /usr/bin this gives /usr/share/korvel/Info.json.
    return executableFolder.parent_path() / "share" / "korvel" / "Info.json";
}

MainAppBundle MainAppBundle::fromFile(const std::filesystem::path& file) {
    auto json = readJSONFile(file, kMaxFileSize);
    // Without a readable Info.json the texts and licences are not loaded either.
    if (json.is_discarded()) return {};
    return fromJSON(json, file.parent_path());
}

MainAppBundle MainAppBundle::fromJSON(const nlohmann::json& object, const std::filesystem::path& resourceFolder) {
    MainAppBundle bundle;
    if (!object.is_object()) return bundle;
    // Keeps only texts and integers. `infoValueForKey` and `integer` rely on this: `integer` takes
    // whatever is not an integer as a text, and `get` would throw on another type.
    for (const auto& [key, value] : object.items())
        if (value.is_string() || value.is_number_integer()) bundle.info_[key] = value;
    if (!resourceFolder.empty()) bundle.readResources(resourceFolder);
    return bundle;
}

// The two files are independent: one that is missing or has the wrong top-level type adds nothing,
// and a bad entry is skipped without losing the others. Licences keep the file's order.
void MainAppBundle::readResources(const std::filesystem::path& folder) {
    auto strings = readJSONFile(folder / kStringsFileName, kMaxResourceFileSize);
    if (strings.is_object())
        for (const auto& [key, value] : strings.items())
            if (value.is_string()) strings_.emplace(key, value.get<std::string>());
    auto licenses = readJSONFile(folder / kLicensesFileName, kMaxResourceFileSize);
    if (licenses.is_array())
        for (const auto& entry : licenses)
            if (auto component = LicenseComponent::fromJSON(entry)) licenseComponents_.push_back(std::move(*component));
}

std::string MainAppBundle::infoValueForKey(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Only an integer gets here, so the dump is its plain digits: 42 gives "42".
    return it->dump();
}

std::string MainAppBundle::earlinkAppVersion() const { return infoValueForKey(kEarlinkAppVersionKey); }
std::string MainAppBundle::appBundleName() const { return infoValueForKey(kAppBundleNameKey); }
std::string MainAppBundle::appBundleIdentifier() const { return infoValueForKey(kAppBundleIdentifierKey); }
std::string MainAppBundle::appVersion() const { return infoValueForKey(kAppVersionKey); }
std::string MainAppBundle::appBuildNumber() const { return infoValueForKey(kAppBuildNumberKey); }
std::string MainAppBundle::uiAppVersion() const { return appVersion(); }

std::int64_t MainAppBundle::integer(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const auto text = it->get<std::string>();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number in range: "12" gives 12, while "12a", " 12" and an empty
    // text give 0.
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::int64_t MainAppBundle::mmiProvider() const { return integer(kMMIProviderKey); }
std::int64_t MainAppBundle::sysProvider() const { return integer(kSYSProviderKey); }

bool MainAppBundle::isMainApp() const {
    const auto name = infoValueForKey(kMainExecutableKey);
    // Without the empty check, a missing name would match when the executable's path is unknown,
    // since both would be empty.
    return !name.empty() && runningExecutable().filename() == name;
}

std::string MainAppBundle::appVersionHash() const {
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return sharedmodel::appVersionHash(appVersion(), appBuildNumber());
}

bool MainAppBundle::isLaunchAfterUpdate(const GroupDefaults& defaults) const {
    // Only reads the stored hash; recording the current one is left to the caller.
    return sharedmodel::isLaunchAfterUpdate(defaults.currentAppVersionHash(), appVersionHash());
}

bool MainAppBundle::isLaunchAfterUpdate() const { return isLaunchAfterUpdate(GroupDefaults::group()); }

std::string MainAppBundle::localizedString(std::string_view key) const {
    auto it = strings_.find(key);
    // An untranslated key is shown as it is.
    return it != strings_.end() ? it->second : std::string(key);
}

std::string MainAppBundle::localizedFormat(std::string_view key, std::string_view argument) const {
    auto text = localizedString(key);
    // Replaces the first "%@" only: "Version %@" with "2.1" gives "Version 2.1". A text without
    // the placeholder is returned unchanged and the argument is dropped.
    if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

}  // namespace sharedmodel
