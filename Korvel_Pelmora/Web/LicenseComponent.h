// The page's answer to "getThirdPartyLicenses", for its acknowledgements screen:
// the open-source components of the bundle's component list
// (share/korvel/Licenses.json, read by `sharedmodel::MainAppBundle`), one
// {"name", "license", "url"} each, the component's home page as "url" (null
// when the list names none). Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "SharedModel/MainAppInfo.h"

namespace pelmoraweb {

nlohmann::json licenseAnswer(const std::vector<sharedmodel::LicenseComponent>& components);

}  // namespace pelmoraweb
