/*
 * Converts actions to texts and back; parsing compares against `rawValue`, so both directions
 * share one set of texts.
 */
#include "SharedModel/MainAppGoToAction.h"

namespace sharedmodel {

std::string_view rawValue(MainAppGoToAction action) {
    switch (action) {
        case MainAppGoToAction::none: return "none";
        case MainAppGoToAction::toolUpdate: return "toolUpdate";
        case MainAppGoToAction::firmwareUpdate: return "firmwareUpdate";
    }
    return "none";
}

std::optional<MainAppGoToAction> mainAppGoToActionFromRaw(std::string_view text) {
    // A new action must be added here too, or its text parses to none.
    for (auto action : {MainAppGoToAction::none, MainAppGoToAction::toolUpdate, MainAppGoToAction::firmwareUpdate}) {
        if (rawValue(action) == text) return action;
    }
    return std::nullopt;
}

}  // namespace sharedmodel
