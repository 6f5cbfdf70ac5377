/*
 * Sorts device types into families by their numeric enum values and fills two constant lists, one
 * of commands and one of settings.
 */
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"

namespace earlink {

bool isWiredHeadset(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    return v <= 6 || (v >= 15 && v <= 17);
}

bool isWiredBaseOrDongle(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    return (v >= 11 && v <= 14) || v == 20 || v == 21;
}

bool isMxxBase(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    return v == 18 || v == 19 || v == 24;
}

// The three values of isMxxBase() plus 7 and 11, so a change to that family has to be considered
// here too.
bool hasOwnMxxConfiguration(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    return v == 7 || v == 11 || v == 18 || v == 19 || v == 24;
}

namespace {

// N must equal the total length of the ranges: surplus commands are dropped, and a shortfall
// leaves trailing entries of value 0.
template <std::size_t N>
std::array<UsbCfgApiCmdTypeVeneer, N> commandList(std::initializer_list<std::pair<int, int>> ranges) {
    std::array<UsbCfgApiCmdTypeVeneer, N> out{};
    std::size_t i = 0;
    for (auto [from, to] : ranges)
        for (int c = from; c <= to && i < N; ++c) out[i++] = static_cast<UsbCfgApiCmdTypeVeneer>(c);
    return out;
}

std::array<UsbCfgApiSettingsTypeVeneer, 57> settingList() {
    std::array<UsbCfgApiSettingsTypeVeneer, 57> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UsbCfgApiSettingsTypeVeneer>(i);
    return out;
}

}  // namespace

// The ranges give 9 + 1 + 10 + 8 + 6 = 34 entries; 28 stands before 9, and 19 is left out.
const std::array<UsbCfgApiCmdTypeVeneer, 34> allUsbCfgApiCmdTypes =
    commandList<34>({{0, 8}, {28, 28}, {9, 18}, {20, 27}, {29, 34}});
const std::array<UsbCfgApiSettingsTypeVeneer, 57> allUsbCfgApiSettingsTypes = settingList();

}  // namespace earlink
