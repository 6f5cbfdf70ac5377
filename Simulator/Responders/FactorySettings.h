// The settings image a base leaves the factory with, by model family. A settings
// family of a new model is a column of the table in FactorySettings.cpp; the
// configuration responder (ConfigurationResponder.h) answers and changes the image.
#pragma once

#include <cstdint>
#include <map>

namespace simulator {

// What a base reports for a setting its model does not have.
inline constexpr std::uint32_t kSettingNotOnModel = 0xFFFF;

// The factory settings image of a base of that device type with that headset
// (255: none): every setting id from 0 to 62 but 52, the settings of the base's
// family and of a headset with a configuration of its own at their factory
// values, every other one at kSettingNotOnModel.
std::map<std::uint8_t, std::uint32_t> factorySettingsOf(std::uint8_t deviceType, std::uint8_t headsetType = 255);

}  // namespace simulator
