/*
 * Answers the host's configuration commands from the base's state and sends the configuration
 * results the base starts itself. A host mail first passes the fault switches, which may leave
 * nothing to answer. An admitted command then runs through one switch inside a single state
 * access, where it changes the state or fills the result body. The result and a restart, if the
 * command wants one, follow after that access. Mails of the base's own build their bodies with the
 * same helpers, so both paths encode items, settings and registrations alike.
 */
#include "Simulator/Responders/ConfigurationResponder.h"

#include "Simulator/StateStore.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace simulator {

namespace {

// Takes the narrowest of three widths, so the value decides the item's length: 255 takes one byte,
// 256 two, and 65536 four.
Bytes number(std::uint32_t value) { return numberItem(value, value < 0x100 ? 1 : value < 0x10000 ? 2 : 4); }

std::map<std::uint8_t, Bytes> deviceInfoItems(const BaseState& s) {
    std::map<std::uint8_t, Bytes> items;
    if (!s.phoneModel.empty()) items[0] = s.phoneModel;
    items[3] = number(s.baseVersion.major);
    items[4] = number(s.baseVersion.minor);
    items[5] = Bytes(s.baseBuildDate.begin(), s.baseBuildDate.end());
    items[6] = number(s.deviceType);
    // 255 means no headset: version and build date are then left out, while item 10 below still
    // reports the type 255.
    if (s.headsetType != 255) {
        items[7] = number(s.headsetVersion.major);
        items[8] = number(s.headsetVersion.minor);
        items[9] = Bytes(s.headsetBuildDate.begin(), s.headsetBuildDate.end());
    }
    items[10] = number(s.headsetType);
    items[11] = number(s.voicePrompts ? 1 : 0);
    Bytes languages;
    for (const auto id : s.languages) {
        // Low byte first: 1033 (0x0409) goes out as 09 04.
        languages.push_back(static_cast<std::uint8_t>(id & 0xFF));
        languages.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    items[12] = languages;
    if (s.smartReleaseDeviceType != 255) items[13] = number(s.smartReleaseDeviceType);
    if (s.smartReleaseHeadset != 255) items[14] = number(s.smartReleaseHeadset);
    if (s.speakerphoneType != 255) items[15] = number(s.speakerphoneType);
    if (s.mmiProvider) items[16] = number(*s.mmiProvider);
    if (s.systemProvider) items[17] = number(*s.systemProvider);
    if (s.batteryCharging) items[18] = number(*s.batteryCharging ? 1 : 0);
    if (s.batteryLevel) items[19] = number(*s.batteryLevel);
    items[20] = Bytes(s.primaryIpui.begin(), s.primaryIpui.end());
    // Must stay last: an extra item replaces a value built above and can also supply one that was
    // left out.
    for (const auto& [item, value] : s.extraItems) items[item] = value;
    return items;
}

// Keeps the order asked for and skips items the state does not have, so the body can be shorter
// than the list. Without a headset, 7 to 10 yields just item 10 unless extra items fill in the
// others.
Bytes itemsBody(const BaseState& s, std::initializer_list<std::uint8_t> which) {
    const auto all = deviceInfoItems(s);
    std::vector<std::pair<std::uint8_t, Bytes>> chosen;
    for (const auto item : which) {
        if (auto it = all.find(item); it != all.end()) chosen.emplace_back(item, it->second);
    }
    return deviceInfoBody(chosen);
}

Bytes allItemsBody(const BaseState& s) {
    const auto all = deviceInfoItems(s);
    return deviceInfoBody({all.begin(), all.end()});
}

std::vector<SettingEntry> settingsList(const std::map<std::uint8_t, std::uint32_t>& settings) {
    return {settings.begin(), settings.end()};
}

}  // namespace

void ConfigurationResponder::handle(const HostMail& m, DecodeStatus status) {
    if (m.primitive == primitive::cfgRej) return;
    const auto command = faults_.admit(m, status, configurationRejectStatus, cfgstatus::commandVersionUnknown,
                                       [this](std::uint8_t c, std::uint8_t s) { base_.send(cfgReject(c, s)); });
    if (!command) return;
    const std::uint8_t c = *command;
    // The version is read only after a command was admitted, so this must stay below the check
    // above.
    const std::uint8_t v = faults_.replyVersion(*m.version);
    // Only noted inside the state access; the restart itself has to wait until the result is sent.
    bool restartAfter = false;
    const Bytes body = base_.state().with([&](BaseState& s) {
        Bytes b;
        switch (c) {
            case 0: b = allItemsBody(s); break;
            case 1:
            case 3:
            case 5:
                // A base keeps only the settings its model has.
                for (const auto& [id, value] : m.settings) {
                    // An id missing from the image or marked as not on the model is passed over
                    // without an error, and the host still gets a normal result with an empty
                    // body.
                    auto it = s.settings.find(id);
                    if (it != s.settings.end() && it->second != kSettingNotOnModel) it->second = value;
                }
                break;
            case 2:
            case 4:
            case 6:
            case 24:
            case 26: b = settingsBody(settingsList(s.settings), v); break;
            case 7:
            // Keyed by command, so the data of 7 and of 28 are kept side by side.
            case 28: s.ehsData[c] = m.ehsData; break;
            case 9: b = itemsBody(s, {0}); break;
            case 10:
            case 29:
            case 31:
            case 32:
            // Replaces the whole image, including which settings count as not on the model.
            // Registrations stay; command 12 clears those.
            case 34: s.settings = s.factorySettings; break;
            case 11:
            case 30:
            case 33: restartAfter = true; break;
            case 12: s.registrations.clear(); break;
            case 13: b = itemsBody(s, {7, 8, 9, 10}); break;
            case 15: b = itemsBody(s, {11, 12}); break;
            case 16: b = itemsBody(s, {13, 14}); break;
            case 18:
            case 19: b = registrationsBody(s.registrations); break;
            case 21: s.timeDate = m.timeDate; break;
            case 22: s.toolInfo = m.toolInfo; break;
            case 36: b = itemsBody(s, {18, 19}); break;
            // An admitted command without a case changes nothing and is answered with an empty
            // body.
            default: break;
        }
        return b;
    });
    base_.send(cfgResult(c, v, body));
    if (restartAfter) base_.restart(false, false);
}

bool ConfigurationResponder::sendStatus(std::uint8_t command, const Bytes& body) {
    return base_.send(cfgResult(command, faults_.replyVersion(2), body));
}

bool ConfigurationResponder::requestTimeDate() { return sendStatus(23, {}); }

bool ConfigurationResponder::sendWirelessHeadsetStatus() {
    return sendStatus(13, base_.state().with([](const BaseState& s) { return itemsBody(s, {7, 8, 9, 10}); }));
}

bool ConfigurationResponder::sendSmartReleaseStatus() {
    return sendStatus(16, base_.state().with([](const BaseState& s) { return itemsBody(s, {13, 14}); }));
}

bool ConfigurationResponder::sendRegistrationsStatus() {
    return sendStatus(19, base_.state().with([](const BaseState& s) { return registrationsBody(s.registrations); }));
}

// Ids not in the image are dropped, but one marked as not on the model is still sent with that
// marker. The version is fetched once because both the settings encoding and the result around it
// depend on it.
bool ConfigurationResponder::sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds) {
    const std::uint8_t v = faults_.replyVersion(2);
    const auto entries = base_.state().with([&settingIds](const BaseState& s) {
        std::vector<SettingEntry> found;
        for (const auto id : settingIds) {
            if (auto it = s.settings.find(id); it != s.settings.end()) found.push_back(*it);
        }
        return found;
    });
    return base_.send(cfgResult(24, v, settingsBody(entries, v)));
}

// A charging state or level that is not set is left out of the body, not sent as zero.
bool ConfigurationResponder::sendBatteryStatus() {
    return sendStatus(36, base_.state().with([](const BaseState& s) { return itemsBody(s, {18, 19}); }));
}

}  // namespace simulator
