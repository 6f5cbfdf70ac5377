#include "Korvel_Pelmora/Web/LicenseComponent.h"

namespace pelmoraweb {

nlohmann::json LicenseComponent::toJSON() const {
    return {{"name", name}, {"license", license}, {"url", url ? nlohmann::json(*url) : nlohmann::json(nullptr)}};
}

std::vector<LicenseComponent> defaultLicenseComponents() {
    return {
        {"Qt", "LGPL-3.0-only", "https://www.qt.io/"},
        {"JSON for Modern C++", "MIT", "https://github.com/nlohmann/json"},
        {"{fmt}", "MIT", "https://fmt.dev/"},
        {"spdlog", "MIT", "https://github.com/gabime/spdlog"},
        {"OpenSSL", "Apache-2.0", "https://www.openssl.org/"},
        {"ICU", "Unicode-DFS-2016", "https://icu.unicode.org/"},
        {"pugixml", "MIT", "https://pugixml.org/"},
        {"libcurl", "curl", "https://curl.se/"},
    };
}

}  // namespace pelmoraweb
