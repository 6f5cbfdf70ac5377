#include "SharedModel/MainAppInfo.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sharedmodel {

namespace {
std::filesystem::path runningExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}
}  // namespace

const MainAppBundle& MainAppBundle::mainAppBundle() {
    static const MainAppBundle bundle = fromFile(infoFilePath(runningExecutable().parent_path()));
    return bundle;
}

std::filesystem::path MainAppBundle::infoFilePath(const std::filesystem::path& executableFolder) {
    return executableFolder.parent_path() / "share" / "korvel" / "Info.json";
}

MainAppBundle MainAppBundle::fromFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return {};
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxFileSize) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return fromJSON(json);
}

MainAppBundle MainAppBundle::fromJSON(const nlohmann::json& object) {
    MainAppBundle bundle;
    if (!object.is_object()) return bundle;
    for (const auto& [key, value] : object.items())
        if (value.is_string() || value.is_number_integer()) bundle.info_[key] = value;
    return bundle;
}

std::string MainAppBundle::infoValueForKey(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string MainAppBundle::earlinkAppVersion() const { return infoValueForKey(kEarlinkAppVersionKey); }

std::int64_t MainAppBundle::integer(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const auto text = it->get<std::string>();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::int64_t MainAppBundle::mmiProvider() const { return integer(kMMIProviderKey); }
std::int64_t MainAppBundle::sysProvider() const { return integer(kSYSProviderKey); }

bool MainAppBundle::isMainApp() const {
    const auto name = infoValueForKey(kMainExecutableKey);
    return !name.empty() && runningExecutable().filename() == name;
}

}  // namespace sharedmodel
