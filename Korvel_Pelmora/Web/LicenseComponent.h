// The open-source components the application is built with, for the page's
// acknowledgements screen.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelmoraweb {

struct LicenseComponent {
    std::string name;
    std::string license;             // the licence's SPDX identifier
    std::optional<std::string> url;  // the component's home page

    // {"name", "license", "url"}, an absent url as null.
    nlohmann::json toJSON() const;
};

std::vector<LicenseComponent> defaultLicenseComponents();

}  // namespace pelmoraweb
