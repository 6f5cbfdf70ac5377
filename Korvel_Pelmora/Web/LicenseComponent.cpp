/*
 * Turns the components into a JSON array in their given order; an empty list gives an empty array,
 * and "url" is present even when null.
 */
#include "Korvel_Pelmora/Web/LicenseComponent.h"

namespace pelmoraweb {

nlohmann::json licenseAnswer(const std::vector<sharedmodel::LicenseComponent>& components) {
    auto list = nlohmann::json::array();
    for (const auto& component : components)
        list.push_back({{"name", component.name},
                        {"license", component.license},
                        {"url", component.homepage ? nlohmann::json(*component.homepage) : nlohmann::json(nullptr)}});
    return list;
}

}  // namespace pelmoraweb
