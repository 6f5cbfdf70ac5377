/*
 * Encodes and decodes configuration mails and keeps a copy of what is known about each base, keyed
 * by its device id string and guarded by one mutex. HandleIncomingMail parses a result into locals
 * and then takes it into the copy, from which the getters answer without any device traffic.
 * SetSetting and SaveToolInfo change just the copy; their values travel when a matching indication
 * is built later. Sending takes a size call and then a generate call with that size. Plain
 * indications are built afresh from the copy in both calls, so a change in between can make the
 * sizes differ.
 */
#include "UsbProtocols/ConfigurationVeneer.h"

#include <array>
#include <map>
#include <mutex>

#include "Gearbase/KnownDevices.h"
#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

// Shared bound of SetSetting, which refuses higher ids, and parseSettings, which skips them, so
// the copy holds at most 64 settings. It is also the last index of the settings name table below.
constexpr uint8_t kMaxSettingId = 63;
// GetRegistrationInfo and GetRegistrationInfoArray take an 8-bit index; with 255 entries the last
// index is 254, so each entry can be reached.
constexpr std::size_t kMaxRegistrations = 255;

// One paired device as listed by a base. `deviceId` is a number from the mail and has nothing to
// do with the string of the same name that selects the base. `connected` keeps the byte as
// received, so it may hold values other than 0 and 1.
struct Registration {
    uint32_t deviceId = 0;
    std::array<uint8_t, kRegistrationIpuiLength> ipui{};
    uint8_t connected = 0;
};

// Looking up an unknown base creates this state, empty and zeroed, so getters report "nothing
// stored" rather than a missing device. `settings` mixes values from the base with those from
// SetSetting, and whichever was written last wins. `toolVersion` is in the order major, minor,
// patch, build.
struct BaseState {
    std::map<uint8_t, std::vector<uint8_t>> items;
    std::map<uint8_t, uint32_t> settings;
    std::vector<Registration> registrations;
    std::array<uint16_t, 4> toolVersion{};
    uint8_t toolKind = 0;
};

// Guards the map from states() and all that it holds, for all bases together. It is not recursive:
// a function that holds it must not call another that locks it. The version table is used outside
// this lock.
std::mutex stateMutex;
// Never destroyed: HID and queue threads may still decode while the process ends,
// after static objects are gone.
std::map<std::string, BaseState>& states() {
    static auto* s = new std::map<std::string, BaseState>;
    return *s;
}
// Called without stateMutex, possibly from several threads at once; the language guarantees that a
// function-local static is set up once even then. Like states(), the table is left allocated on
// purpose.
VersionTable& versions() {
    static auto* t = new VersionTable;
    return *t;
}

// Caller holds stateMutex.
BaseState& stateOf(const char* deviceId) { return states()[deviceId]; }

// Valid commands are 0 to 36 with a hole at 35, the same hole as in the command name table. It
// takes a plain number so that raw wire bytes can be tested before they are trusted as a command.
bool isCommand(unsigned c) { return c <= 36 && c != 35; }
// SET_Kxx, SET_Mxx and SET_Pxx: the commands whose body is the stored settings.
bool isSetConfig(unsigned c) { return c == 1 || c == 3 || c == 5; }
// SET_EHS_CONFIG and SET_EHS_AUDIO_2_CONFIG: their body is a block of bytes from the caller, so
// they have their own size and generate methods.
bool isEhs(unsigned c) { return c == 7 || c == 28; }

// Builds the part after the head: command, version and body.
UsbCfgApiStatusTypeVeneer buildIndication(const char* deviceId, UsbCfgApiCmdTypeVeneer command, const uint8_t* ehsData,
                                          uint32_t ehsLength, std::vector<uint8_t>& mail) {
    if (!isCommand(command)) return USB_CFG_API_STATUS_UNKNOWN_COMMAND;
    // Read once and used both for the version byte and for the width of the settings entries, so a
    // reject handled on another thread meanwhile cannot make the two disagree within one mail.
    uint8_t version = versions().version(deviceId, PC_USB_CFG_API_COMMAND_IND, command);
    ByteWriter w;
    w.u8(command);
    w.u8(version);
    if (isSetConfig(command)) {
        std::lock_guard lock(stateMutex);
        // All stored settings go out, whichever of the three set commands is built. The map
        // iterates by rising id, so the same copy gives the same bytes; with no settings the body
        // is just command and version.
        for (auto [id, value] : stateOf(deviceId).settings) {
            w.u8(id);
            // Entries take 5 bytes from version 2 on and 3 before it. Three settings make a body
            // of 2 + 15 = 17 bytes or 2 + 9 = 11 bytes, which is why a size must not be kept
            // across a version change.
            if (version >= 2) {
                w.u32(value);
            } else {
                // One value that needs more than 16 bits fails the whole mail. Cutting it down
                // would send a different setting: 70000 would arrive as 4464.
                if (value > 0xFFFF) return USB_CFG_API_STATUS_INVALID_VALUE;
                w.u16(static_cast<uint16_t>(value));
            }
        }
    } else if (isEhs(command)) {
        // A null pointer is fine with length 0. GetMailSize relies on this and gets the size of an
        // EHS mail without data.
        if (ehsLength > 0 && ehsData == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
        w.u16(static_cast<uint16_t>(ehsLength));
        w.bytes(ehsData, ehsLength);
    } else if (command == USB_CFG_API_CMD_SET_TIME_DATE) {
        // The clock is read at each build, so the size call and the generate call may see
        // different times. The length stays the same because the fields have fixed widths, 7 bytes
        // in all.
        std::tm t = currentLocalTime();
        // std::tm counts years from 1900 and months from 0: 124 and 0 go out as 2024 and 1.
        w.u16(static_cast<uint16_t>(t.tm_year + 1900));
        w.u8(static_cast<uint8_t>(t.tm_mon + 1));
        w.u8(static_cast<uint8_t>(t.tm_mday));
        w.u8(static_cast<uint8_t>(t.tm_hour));
        w.u8(static_cast<uint8_t>(t.tm_min));
        w.u8(static_cast<uint8_t>(t.tm_sec));
    } else if (command == USB_CFG_API_CMD_SET_TOOL_INFO) {
        // The body gains four 16-bit parts and the kind, 9 bytes. They are zeros if SaveToolInfo
        // has not stored anything for this base.
        std::lock_guard lock(stateMutex);
        const BaseState& s = stateOf(deviceId);
        for (uint16_t part : s.toolVersion) w.u16(part);
        w.u8(s.toolKind);
    }
    // Commands that match no branch above, such as GET_HS_INFO, get here with just command and
    // version. The limit covers the head too, so it is added before comparing.
    if (w.data().size() + kMailHeadLength > kMaxMailLength) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    // `mail` is assigned at this single point, so the caller's vector is unchanged after an error.
    mail = finishMail(PC_USB_CFG_API_COMMAND_IND, w.data());
    return USB_CFG_API_STATUS_SUCCESS;
}

// Device-information entries: item, size, bytes; to the end of the body.
bool parseItems(ByteReader& r, std::map<uint8_t, std::vector<uint8_t>>& out) {
    while (r.remaining() > 0) {
        uint8_t item = 0, size = 0;
        const uint8_t* bytes = nullptr;
        // The bytes 5, 2, 0x34, 0x12 read as item 5 with the two bytes 0x34 and 0x12. An entry
        // whose size runs past the body fails the parse; `out` may then hold earlier entries, and
        // applyResult drops it.
        if (!r.u8(item) || !r.u8(size) || !r.bytes(size, bytes)) return false;
        // Unknown items are skipped rather than refused, and since their bytes have been read
        // already, the next entry still starts at the right place. The vector takes its own copy,
        // and a repeated item replaces the earlier one.
        if (item < CONF_DEVICE_INFO_MAX) out[item] = std::vector<uint8_t>(bytes, bytes + size);
    }
    return true;
}

// Reads id and value pairs in the layout that buildIndication writes for the same version.
bool parseSettings(ByteReader& r, uint8_t version, std::map<uint8_t, uint32_t>& out) {
    const std::size_t entry = version >= 2 ? 5 : 3;
    // Checked before the loop so that the reads inside cannot run short, which is why their
    // results are ignored. Seven bytes in version 2 leave 7 % 5 = 2 and are refused with `out`
    // untouched.
    if (r.remaining() % entry != 0) return false;
    while (r.remaining() > 0) {
        uint8_t id = 0;
        uint32_t value = 0;
        r.u8(id);
        if (version >= 2) {
            r.u32(value);
        } else {
            uint16_t v16 = 0;
            r.u16(v16);
            value = v16;
        }
        // Ids above the limit are dropped without an error and the rest of the mail still counts.
        // A repeated id keeps its last value.
        if (id <= kMaxSettingId) out[id] = value;
    }
    return true;
}

// Reads fixed-size entries of a 4-byte device id, the IPUI and a connected byte. An empty body is
// valid and gives an empty list, which makes applyResult clear the stored one.
UsbCfgApiStatusTypeVeneer parseRegistrations(ByteReader& r, std::vector<Registration>& out) {
    constexpr std::size_t entry = 4 + kRegistrationIpuiLength + 1;
    if (r.remaining() % entry != 0) return USB_CFG_API_STATUS_WRONG_SIZE;
    // The count follows from the length alone, so an overlong list is refused before anything is
    // stored.
    if (r.remaining() / entry > kMaxRegistrations) return USB_CFG_API_STATUS_INVALID_VALUE;
    while (r.remaining() > 0) {
        Registration reg;
        const uint8_t* ipui = nullptr;
        r.u32(reg.deviceId);
        // Whole entries were ensured above, so this read has its full length and `ipui` points at
        // valid bytes for the copy that follows.
        r.bytes(kRegistrationIpuiLength, ipui);
        std::copy(ipui, ipui + kRegistrationIpuiLength, reg.ipui.begin());
        r.u8(reg.connected);
        out.push_back(reg);
    }
    return USB_CFG_API_STATUS_SUCCESS;
}

// Takes a result body into the base's copy; nothing is changed when it is malformed.
UsbCfgApiStatusTypeVeneer applyResult(const char* deviceId, uint8_t command, uint8_t version, ByteReader& r) {
    // Each group parses into a local first and locks afterwards. That keeps a malformed body away
    // from the copy and keeps other threads from waiting on the parsing.
    switch (command) {
        case USB_CFG_API_CMD_GET_HS_INFO:
        case USB_CFG_API_CMD_GET_EHS_INFO:
        case USB_CFG_API_CMD_WIRELESS_HS_STATUS:
        case USB_CFG_API_CMD_GET_LANGUAGE_IDS:
        case USB_CFG_API_CMD_SMART_RELEASE_STATUS:
        case USB_CFG_API_CMD_BATTERY_CHARGE_STATUS_UPDATE: {
            std::map<uint8_t, std::vector<uint8_t>> items;
            if (!parseItems(r, items)) return USB_CFG_API_STATUS_WRONG_SIZE;
            std::lock_guard lock(stateMutex);
            auto& stored = stateOf(deviceId).items;
            // GET_HS_INFO replaces the full set, so items missing from the new mail disappear. The
            // other commands of this group merge over what is stored. Clearing comes after the
            // successful parse, so a bad mail does not lose the old items.
            if (command == USB_CFG_API_CMD_GET_HS_INFO) stored.clear();
            for (auto& [item, bytes] : items) stored[item] = std::move(bytes);
            return USB_CFG_API_STATUS_SUCCESS;
        }
        case USB_CFG_API_CMD_GET_Kxx_CONFIG:
        case USB_CFG_API_CMD_GET_Mxx_CONFIG:
        case USB_CFG_API_CMD_GET_Pxx_CONFIG:
        case USB_CFG_API_CMD_CONFIG_SETTING_CHANGED: {
            std::map<uint8_t, uint32_t> settings;
            if (!parseSettings(r, version, settings)) return USB_CFG_API_STATUS_WRONG_SIZE;
            std::lock_guard lock(stateMutex);
            auto& stored = stateOf(deviceId).settings;
            // Merges: ids missing from the mail keep their value, while those present overwrite
            // even a value from SetSetting that has not been sent yet.
            for (auto [id, value] : settings) stored[id] = value;
            return USB_CFG_API_STATUS_SUCCESS;
        }
        case USB_CFG_API_CMD_GET_REGISTRATIONS:
        case USB_CFG_API_CMD_REGISTRATIONS_STATUS: {
            std::vector<Registration> regs;
            auto status = parseRegistrations(r, regs);
            if (status != USB_CFG_API_STATUS_SUCCESS) return status;
            std::lock_guard lock(stateMutex);
            // The list is replaced as a whole, so an index that a caller obtained earlier may now
            // name another registration or none.
            stateOf(deviceId).registrations = std::move(regs);
            return USB_CFG_API_STATUS_SUCCESS;
        }
        // Results of the remaining commands count as success without a look at their body.
        default: return USB_CFG_API_STATUS_SUCCESS;
    }
}

// A false from storeMail becomes WRONG_SIZE. The usual cause is a copy that changed after the size
// call, for instance through a SetSetting that added an id.
UsbCfgApiStatusTypeVeneer storeBuilt(std::vector<uint8_t>&& mail, std::vector<uint8_t>& buffer, uint32_t mailSize) {
    return storeMail(std::move(mail), buffer, mailSize) ? USB_CFG_API_STATUS_SUCCESS : USB_CFG_API_STATUS_WRONG_SIZE;
}

}  // namespace

// The return value tells how the decoding went, not whether the request was accepted: a readable
// reject returns SUCCESS with its code in `error`. Callers must look at `mailType` to tell them
// apart. Out-values are set step by step, so after a failure some may still hold what the caller
// put there.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                                  const uint8_t* mail, uint32_t length,
                                                                  UsbCfgApiMailTypeVeneer& mailType,
                                                                  UsbCfgApiCmdTypeVeneer& command,
                                                                  UsbCfgApiStatusTypeVeneer& error) {
    if (deviceId == nullptr || mail == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    MailHead head;
    HeadResult hr = readMailHead(mail, length, head);
    // Set before the result is checked, so that even a truncated mail tells its type once both
    // bytes of the primitive are there.
    if (length >= 2) mailType = static_cast<UsbCfgApiMailTypeVeneer>(head.primitive);
    if (hr != HeadResult::Ok) {
        logLine(log, LogLevel::Warning, __func__, "Configuration mail of {} bytes is truncated", length);
        return USB_CFG_API_STATUS_WRONG_SIZE;
    }
    // `mailType` is already set here, so a caller can see which foreign mail was turned away.
    if (head.primitive < PC_USB_CFG_API_COMMAND_IND || head.primitive > PC_USB_CFG_API_COMMAND_REJ) {
        return USB_CFG_API_STATUS_API_MISMATCH;
    }
    ByteReader r(head.body, head.length);
    uint8_t cmd = 0, version = 0;
    if (!r.u8(cmd) || !r.u8(version)) return USB_CFG_API_STATUS_WRONG_SIZE;
    // Handed out before it is checked, so the caller learns the number of an unknown command and
    // can name it in a reject.
    command = static_cast<UsbCfgApiCmdTypeVeneer>(cmd);
    if (!isCommand(cmd)) {
        logLine(log, LogLevel::Warning, __func__, "Configuration mail with unknown command {}", cmd);
        return USB_CFG_API_STATUS_UNKNOWN_COMMAND;
    }
    // The version decides the width of settings entries, so a body in an unknown version cannot be
    // split reliably.
    if (version != 1 && version != 2) {
        logLine(log, LogLevel::Warning, __func__, "Configuration mail for command {} in unknown version {}", cmd,
                version);
        return USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN;
    }
    switch (head.primitive) {
        case PC_USB_CFG_API_COMMAND_REJ: {
            uint8_t err = 0;
            // A reject without its error byte is malformed; `error` then stays as the caller set
            // it.
            if (!r.u8(err)) return USB_CFG_API_STATUS_WRONG_SIZE;
            error = static_cast<UsbCfgApiStatusTypeVeneer>(err);
            if (err == USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN) {
                // The rejected mail is not sent again from here. The caller has to ask for the
                // size anew before rebuilding, because the entries of set commands depend on the
                // version.
                versions().useOlder(deviceId, PC_USB_CFG_API_COMMAND_IND, cmd);
                logLine(log, LogLevel::Info, __func__, "Command {} falls back to version {}", cmd, kOlderVersion);
            }
            return USB_CFG_API_STATUS_SUCCESS;
        }
        case PC_USB_CFG_API_COMMAND_RES: return applyResult(deviceId, cmd, version, r);
        // An incoming indication is reported through `mailType` and `command` alone; its body is
        // not read and the copy does not change.
        default: return USB_CFG_API_STATUS_SUCCESS;
    }
}

// Builds the complete mail and keeps just its length, so size and content come from the same code.
// The result holds for the present copy and version. On an error `size` is left alone, and an EHS
// command gives the size without data.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                           UsbCfgApiMailTypeVeneer mailType,
                                                           UsbCfgApiCmdTypeVeneer command, uint32_t& size) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (mailType != PC_USB_CFG_API_COMMAND_IND) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> mail;
    auto status = buildIndication(deviceId, command, nullptr, 0, mail);
    if (status == USB_CFG_API_STATUS_SUCCESS) size = static_cast<uint32_t>(mail.size());
    return status;
}

// Rejects have one fixed length, so the error argument has no influence on the result.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                              UsbCfgApiStatusTypeVeneer, uint32_t& size) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    size = kShortRejectLength;
    return USB_CFG_API_STATUS_SUCCESS;
}

// Works out the size by adding up, since the EHS bytes are not at hand here. The sum must stay in
// step with what buildIndication writes for these commands.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetEhsMailSizes(const char* deviceId, UsbLogCallback,
                                                               UsbCfgApiCmdTypeVeneer command, uint32_t& mailSize,
                                                               uint32_t& dataSize, uint32_t ehsDataLength) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (!isEhs(command)) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    // The 4 stands for command, version and the 16-bit data length, so 10 bytes of data give the
    // head plus 14. Adding in 64 bits keeps a huge length from wrapping: 0xFFFFFFFF + 4 would be 3
    // in 32 bits and pass the limit below.
    const uint64_t total = uint64_t{kMailHeadLength} + 4 + ehsDataLength;
    if (total > kMaxMailLength) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    mailSize = static_cast<uint32_t>(total);
    dataSize = ehsDataLength;
    return USB_CFG_API_STATUS_SUCCESS;
}

UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GenerateCfgCommandIndicationMail(const char* deviceId,
                                                                                UsbLogCallback log,
                                                                                UsbCfgApiCmdTypeVeneer command,
                                                                                std::vector<uint8_t>& buffer,
                                                                                uint32_t mailSize) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    std::vector<uint8_t> mail;
    // Built anew rather than taken from the size call, so the mail carries the settings as they
    // are now. EHS commands pass through here with an empty data block.
    auto status = buildIndication(deviceId, command, nullptr, 0, mail);
    if (status != USB_CFG_API_STATUS_SUCCESS) return status;
    status = storeBuilt(std::move(mail), buffer, mailSize);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logLine(log, LogLevel::Warning, __func__, "Mail size {} does not fit command {}", mailSize,
                static_cast<unsigned>(command));
    }
    return status;
}

// `dataSize` must be the length given to GetEhsMailSizes and `mailSize` the size it returned.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GenerateCfgEhsCommandIndicationMail(
    const char* deviceId, UsbLogCallback log, UsbCfgApiCmdTypeVeneer command, std::vector<uint8_t>& buffer,
    uint32_t mailSize, const uint8_t* ehsData, uint32_t dataSize) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (!isEhs(command)) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    // A coarse bound that stops oversized data before it is copied; buildIndication tests the
    // exact limit with the head included.
    if (dataSize > kMaxMailLength) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> mail;
    auto status = buildIndication(deviceId, command, ehsData, dataSize, mail);
    if (status != USB_CFG_API_STATUS_SUCCESS) return status;
    status = storeBuilt(std::move(mail), buffer, mailSize);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logLine(log, LogLevel::Warning, __func__, "Mail size {} does not fit {} bytes of EHS data", mailSize, dataSize);
    }
    return status;
}

// The command is not tested with isCommand, so a command that HandleIncomingMail reported as
// unknown can be rejected by its number. `mailSize` comes from GetRejMailSize.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GenerateCfgCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                            std::vector<uint8_t>& buffer,
                                                                            uint32_t mailSize,
                                                                            UsbCfgApiCmdTypeVeneer command,
                                                                            UsbCfgApiStatusTypeVeneer error) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    return storeBuilt(buildShortReject(PC_USB_CFG_API_COMMAND_REJ, command, error), buffer, mailSize);
}

// Returns 0 for a null device id and for a setting that is not stored, so neither can be told from
// a stored 0.
int32_t ConfigurationVeneer::GetSetting(const char* deviceId, UsbLogCallback, UsbCfgApiSettingsTypeVeneer settingId) {
    if (deviceId == nullptr) return 0;
    std::lock_guard lock(stateMutex);
    const auto& settings = stateOf(deviceId).settings;
    auto it = settings.find(settingId);
    if (it == settings.end()) return 0;
    // A version 2 mail can carry values beyond the signed range; 0x80000000 is returned as
    // 0x7FFFFFFF instead of turning negative.
    return it->second > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(it->second);
}

// Changes the stored copy and sends nothing; the value goes out with the next set command built
// for this base. Values above 0xFFFF are accepted here, but while a command uses version 1 its
// build then fails with INVALID_VALUE.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::SetSetting(const char* deviceId, UsbLogCallback log,
                                                          UsbCfgApiSettingsTypeVeneer settingId, int32_t value) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (settingId > kMaxSettingId) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    // The copy is unsigned, so -1 would otherwise be stored and sent as 0xFFFFFFFF.
    if (value < 0) {
        logLine(log, LogLevel::Warning, __func__, "Setting {} cannot take the value {}",
                static_cast<unsigned>(settingId), value);
        return USB_CFG_API_STATUS_INVALID_VALUE;
    }
    std::lock_guard lock(stateMutex);
    stateOf(deviceId).settings[settingId] = static_cast<uint32_t>(value);
    return USB_CFG_API_STATUS_SUCCESS;
}

// Reads an item as a number. 255 means no answer, but a stored 255 looks the same;
// GetDeviceInfoArraySize returns 0 for an item that is not stored and so tells the two apart.
uint32_t ConfigurationVeneer::GetDeviceInfo(const char* deviceId, UsbLogCallback, ConfDeviceInfoTypeVeneer item) {
    if (deviceId == nullptr) return 255;
    std::lock_guard lock(stateMutex);
    const auto& items = stateOf(deviceId).items;
    auto it = items.find(item);
    // More than four bytes do not fit the result; such items are read with
    // GetDeviceInfoArraySetting.
    if (it == items.end() || it->second.empty() || it->second.size() > 4) return 255;
    uint32_t value = 0;
    // The lowest byte is stored first, so the loop runs from the end: 0x34, 0x12 gives 0x12 and
    // then 0x1234. The index is compared before it is decremented, so the unsigned counter stops
    // correctly at 0.
    for (std::size_t i = it->second.size(); i-- > 0;) value = (value << 8) | it->second[i];
    return value;
}

// An item that is not stored gives size 0 and SUCCESS, the same as one stored without bytes. The
// 16-bit size is ample, as the mail gives item lengths in one byte.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetDeviceInfoArraySize(const char* deviceId, UsbLogCallback,
                                                                      ConfDeviceInfoTypeVeneer item, uint16_t& size) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (item >= CONF_DEVICE_INFO_MAX) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    std::lock_guard lock(stateMutex);
    const auto& items = stateOf(deviceId).items;
    auto it = items.find(item);
    size = it == items.end() ? 0 : static_cast<uint16_t>(it->second.size());
    return USB_CFG_API_STATUS_SUCCESS;
}

UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetDeviceInfoArraySetting(const char* deviceId, UsbLogCallback,
                                                                         ConfDeviceInfoTypeVeneer item,
                                                                         std::vector<uint8_t>& buffer, uint16_t size) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (item >= CONF_DEVICE_INFO_MAX) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    std::lock_guard lock(stateMutex);
    const auto& items = stateOf(deviceId).items;
    auto it = items.find(item);
    const std::size_t stored = it == items.end() ? 0 : it->second.size();
    // `size` has to match exactly and is not an upper limit. If a new result changed the item
    // since the size call, the caller gets WRONG_SIZE and has to ask again; an absent item with
    // size 0 succeeds and empties the buffer.
    if (stored != size) return USB_CFG_API_STATUS_WRONG_SIZE;
    buffer = it == items.end() ? std::vector<uint8_t>{} : it->second;
    return USB_CFG_API_STATUS_SUCCESS;
}

// Stores the version that buildIndication puts into SET_TOOL_INFO; nothing is sent here.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::SaveToolInfo(const char* deviceId, UsbLogCallback log, uint32_t major,
                                                            uint32_t minor, uint32_t patch, uint32_t build,
                                                            uint8_t kind) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    const std::array<uint32_t, 4> parts{major, minor, patch, build};
    // All parts are checked before the first is stored, so a refused call leaves the earlier
    // version whole. A part of 70000, for example, does not fit its 16-bit field.
    for (uint32_t p : parts) {
        if (p > 0xFFFF) {
            logLine(log, LogLevel::Warning, __func__, "Tool version part {} does not fit 16 bits", p);
            return USB_CFG_API_STATUS_INVALID_VALUE;
        }
    }
    std::lock_guard lock(stateMutex);
    BaseState& s = stateOf(deviceId);
    for (std::size_t i = 0; i < parts.size(); ++i) s.toolVersion[i] = static_cast<uint16_t>(parts[i]);
    s.toolKind = kind;
    return USB_CFG_API_STATUS_SUCCESS;
}

// Passes a null log callback, which is fine because the called method does not use it. The lock is
// taken there, so it must not be held here.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetDeviceInfoPrimaryIPUISize(const char* deviceId, uint16_t& size) {
    return GetDeviceInfoArraySize(deviceId, nullptr, CONF_DEVICE_INFO_PRIMARY_IPUI, size);
}

UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetDeviceInfoPrimaryIPUI(const char* deviceId, uint16_t size,
                                                                        std::vector<uint8_t>& buffer) {
    return GetDeviceInfoArraySetting(deviceId, nullptr, CONF_DEVICE_INFO_PRIMARY_IPUI, buffer, size);
}

// The length is a constant, so this succeeds even for a base without registrations.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetRegistrationInfoArraySize(const char* deviceId,
                                                                            ConfRegistrationInfoTypeVeneer item,
                                                                            uint16_t& size) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (item != CONF_REGISTRATION_INFO_IPUI) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    size = kRegistrationIpuiLength;
    return USB_CFG_API_STATUS_SUCCESS;
}

// Gives the numeric fields of a registration; the IPUI comes from GetRegistrationInfoArray. Count
// and entries are read in separate calls, so the list may change in between and a loop over it
// must expect INVALID_PARAMETER.
UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetRegistrationInfo(const char* deviceId,
                                                                   ConfRegistrationInfoTypeVeneer item, uint8_t index,
                                                                   uint32_t& result) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    std::lock_guard lock(stateMutex);
    const auto& regs = stateOf(deviceId).registrations;
    // Answered before the index is checked, so the count can be read from an empty list and
    // `index` plays no part.
    if (item == CONF_REGISTRATION_INFO_COUNT) {
        result = static_cast<uint32_t>(regs.size());
        return USB_CFG_API_STATUS_SUCCESS;
    }
    if (item != CONF_REGISTRATION_INFO_DEVICE_ID && item != CONF_REGISTRATION_INFO_CONNECTED)
        return USB_CFG_API_STATUS_INVALID_PARAMETER;
    if (index >= regs.size()) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    result = item == CONF_REGISTRATION_INFO_DEVICE_ID ? regs[index].deviceId : regs[index].connected;
    return USB_CFG_API_STATUS_SUCCESS;
}

UsbCfgApiStatusTypeVeneer ConfigurationVeneer::GetRegistrationInfoArray(const char* deviceId,
                                                                        ConfRegistrationInfoTypeVeneer item,
                                                                        uint8_t index, uint16_t size,
                                                                        std::vector<uint8_t>& buffer) {
    if (deviceId == nullptr) return USB_CFG_API_STATUS_INVALID_POINTER;
    if (item != CONF_REGISTRATION_INFO_IPUI) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    // The size is checked before the index, so a wrong size is reported even when the registration
    // does not exist.
    if (size != kRegistrationIpuiLength) return USB_CFG_API_STATUS_WRONG_SIZE;
    std::lock_guard lock(stateMutex);
    const auto& regs = stateOf(deviceId).registrations;
    if (index >= regs.size()) return USB_CFG_API_STATUS_INVALID_PARAMETER;
    buffer.assign(regs[index].ipui.begin(), regs[index].ipui.end());
    return USB_CFG_API_STATUS_SUCCESS;
}

namespace usbprotocols {

// Without a default case a compiler can warn about an enumerator that is not handled. Other
// numbers do occur, since HandleIncomingMail casts whatever primitive arrived, and they fall
// through to the last line.
std::string description(UsbCfgApiMailTypeVeneer v) {
    switch (v) {
        case PC_USB_CFG_API_COMMAND_INVALID: return "PC_USB_CFG_API_COMMAND_INVALID";
        case PC_USB_CFG_API_COMMAND_IND: return "PC_USB_CFG_API_COMMAND_IND";
        case PC_USB_CFG_API_COMMAND_RES: return "PC_USB_CFG_API_COMMAND_RES";
        case PC_USB_CFG_API_COMMAND_REJ: return "PC_USB_CFG_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL MAIL TYPE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbCfgApiCmdTypeVeneer v) {
    // The position in the table is the command number, so the nullptr at 35 has to stay or
    // BATTERY_CHARGE_STATUS_UPDATE would move off 36. MAX at 37 has a name here although isCommand
    // refuses it.
    static const char* const names[] = {"GET_HS_INFO",
                                        "SET_Kxx_CONFIG",
                                        "GET_Kxx_CONFIG",
                                        "SET_Mxx_CONFIG",
                                        "GET_Mxx_CONFIG",
                                        "SET_Pxx_CONFIG",
                                        "GET_Pxx_CONFIG",
                                        "SET_EHS_CONFIG",
                                        "SET_EHS_AUDIO_CONFIG",
                                        "GET_EHS_INFO",
                                        "FACTORY_DEFAULT",
                                        "RESTART",
                                        "CLEAR_REGISTRATIONS",
                                        "WIRELESS_HS_STATUS",
                                        "SYNC_SETTINGS",
                                        "GET_LANGUAGE_IDS",
                                        "SMART_RELEASE_STATUS",
                                        "PC_TOOL_STARTED",
                                        "GET_REGISTRATIONS",
                                        "REGISTRATIONS_STATUS",
                                        "SET_LANGUAGE_IDS",
                                        "SET_TIME_DATE",
                                        "SET_TOOL_INFO",
                                        "SYNC_TIME_DATE_DATE_REQUEST",
                                        "CONFIG_SETTING_CHANGED",
                                        "BASE_UI_SET_Mxx_CONFIG",
                                        "BASE_UI_GET_Mxx_CONFIG",
                                        "REGISTRATION_SET_Mxx_CONFIG",
                                        "SET_EHS_AUDIO_2_CONFIG",
                                        "BASE_UI_RESET_USER_SETTINGS",
                                        "BASE_UI_RESTART",
                                        "BASE_UI_FACTORY_RESET",
                                        "FACTORY_RESET",
                                        "DONGLE_RESTART",
                                        "DONGLE_FACTORY_RESET",
                                        nullptr,
                                        "BATTERY_CHARGE_STATUS_UPDATE",
                                        "MAX"};
    const unsigned i = v;
    if (i < std::size(names) && names[i] != nullptr) return std::string("USB_CFG_API_CMD_") + names[i];
    return fmt::format("ILLEGAL USB_CFG_API_CMD: {}!", i);
}

// Status codes lie in two blocks, 0 to 4 and 128 to 155, each with its own table. Code 134 is
// entry 6 of the second table, WRONG_SIZE; anything from 5 to 127 is reported as illegal.
std::string description(UsbCfgApiStatusTypeVeneer v) {
    static const char* const low[] = {"SUCCESS", "DEVICE_SELECT_SUCCESS", "SEND_CONFIG_TO_DEVICE_SUCCESS",
                                      "DEVICEINFO_UPDATED", "SMART_RELEASE_STATUS_CHANGED"};
    static const char* const high[] = {"NO_COMPATIBLE_DEVICES",
                                       "CANNOT_FIND_DEVICE",
                                       "API_MISMATCH",
                                       "INVALID_VALUE",
                                       "INVALID_PARAMETER",
                                       "INVALID_POINTER",
                                       "WRONG_SIZE",
                                       "COMMAND_UNSUCCESSFULL",
                                       "DEVICE_REMOVED",
                                       "TIMEOUT",
                                       "SEND_CONFIG_VERIFY_FAILED",
                                       "INVALID_PHONEMODEL",
                                       "EHS_SETTINGS_NOT_FOUND",
                                       "PHONENAME_NOT_FOUND",
                                       "SLIDER_POSITION_NOT_FOUND",
                                       "UNKNOWN_COMMAND",
                                       "EHS_NOT_SUPPORTED",
                                       "EHS_DEFAULT_VALUES",
                                       "COMMAND_VERSION_UNKNOWN",
                                       "REACHED_INVALID_CODE",
                                       "VP_LANGUAGE_MAP_INVALID",
                                       "VP_LCID_NOT_FOUND",
                                       "VP_LANGUAGE_NOT_FOUND",
                                       "VP_LANGUAGE_NOT_SUPPORTED",
                                       "REGISTRATIONS_CHANGED",
                                       "TIME_DATE_REQUEST",
                                       "CONFIG_SETTING_CHANGED",
                                       "MAX"};
    const unsigned i = v;
    if (i < std::size(low)) return std::string("USB_CFG_API_STATUS_") + low[i];
    if (i >= 128 && i - 128 < std::size(high)) return std::string("USB_CFG_API_STATUS_") + high[i - 128];
    return fmt::format("ILLEGAL USB_CFG_API_STATUS CODE: {}!", i);
}

std::string description(UsbCfgApiSettingsTypeVeneer v) {
    // Indexed by setting id up to 63. The nullptr entries hold the places of ids without a name,
    // 52 and 57 to 62, which SetSetting accepts all the same.
    static const char* const names[] = {"AUDIO_FEEDBACK",
                                        "BATTERY_STATUS_FEEDBACK",
                                        "SILENT_MODE",
                                        "SILENT_CHARGING",
                                        "AUTO_ANSWER",
                                        "EQUALIZER",
                                        "NOISE_REDUCTION",
                                        "RING_TONE",
                                        "RINGER_VOLUME",
                                        "TONE_PROTECTION",
                                        "SPEECH_VOLUME",
                                        "POWER_LEVELS_PP",
                                        "POWER_LEVELS_FP",
                                        "ANNOUNCE_NEW_CONF_MEMBER",
                                        "LOW_BAT_TONE_INTERVAL",
                                        "LOW_BAT_VOICE_INTERVAL",
                                        "CRIT_BAT_TONE_INTERVAL",
                                        "CRIT_BAT_VOICE_INTERVAL",
                                        "OUT_OF_RANGE_TONE_INTERVAL",
                                        "OUT_OF_RANGE_VOICE_INTERVAL",
                                        "MUTE_ACTIVATED_TONE_INTERVAL",
                                        "MUTE_ACTIVATED_VOICE_INTERVAL",
                                        "HEADSET_NOT_SUBSCRIBED_VOICEPROMPT",
                                        "HEADSET_SUBSCRIBED_VOICEPROMPT",
                                        "REGISTERING_VOICE_PROMPT",
                                        "MUTE_DEACTIVATED_VOICE_PROMPT",
                                        "CALL_LED_BUSY",
                                        "CALL_LED_RINGING",
                                        "CALL_LED_IDLE",
                                        "CHARGE_LED_BAT_LOW_NOT_CRADLED",
                                        "CHARGE_LED_BAT_LOW_CHARGING",
                                        "CHARGE_LED_BAT_NORMAL_NOT_CRADLED",
                                        "CHARGE_LED_BAT_NORMAL_CHARGING",
                                        "CHARGE_LED_BAT_FULL_NOT_CRADLED",
                                        "CHARGE_LED_BAT_FULL_CRADLED",
                                        "CALL_LED_COLOR",
                                        "MUTE_LED_COLOR",
                                        "ENV_NOISE_CANCEL",
                                        "EHS_PROTOCOL",
                                        "DEREGISTER_AT_HOOK_ON",
                                        "KEEP_CONFERENCE_AUDIO_AFTER_CALL_END",
                                        "RING_TONE_SPK",
                                        "RINGER_VOLUME_SPK",
                                        "USB_API_TYPE",
                                        "LANGUAGE_IDENTIFIER",
                                        "LINE_INTERFACE",
                                        "TONE_VOLUME",
                                        "ACTIVE_AUDIO_DEVICE",
                                        "COVERAGE_WARNING_VOICE_PROMPT",
                                        "AUTO_MUTE",
                                        "BASE_TIME_FORMAT",
                                        "BASE_DATE_FORMAT",
                                        nullptr,
                                        "POWER_MODE",
                                        "SYNC_DATE",
                                        "ANC",
                                        "PRIO_INC_CALL",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "API_NO_SETTINGS"};
    const unsigned i = v;
    if (i < std::size(names) && names[i] != nullptr) return std::string("USB_CFG_API_SETTINGS_") + names[i];
    return fmt::format("ILLEGAL USB_CFG_API_SETTING: {}!", i);
}

std::string description(ConfDeviceTypeVeneer v) {
    const unsigned i = v;
    // The table of known models is asked first, so the two fixed texts below apply just to numbers
    // it does not list.
    if (const auto* model = gearbase::devices::modelOfDeviceType(v)) return std::string(model->name);
    if (i == CONF_DEVICE_TYPE_UNKNOWN) return "<unknown>";
    if (i == 255) return "<no device>";
    return fmt::format("ILLEGAL DEVICE TYPE: {}!", i);
}

std::string description(ConfSpeakerphoneTypeVeneer v) {
    switch (v) {
        case CONF_SPEAKERPHONE_TYPE_SP9: return "SP9";
        case CONF_SPEAKERPHONE_TYPE_UNKNOWN: return "<unknown>";
        case CONF_SPEAKERPHONE_TYPE_NO_DEVICE: return "<no device>";
    }
    return fmt::format("ILLEGAL SPEAKERPHONE TYPE: {}!", static_cast<unsigned>(v));
}

}  // namespace usbprotocols
