// The records of an emulated base that a test scripts and reads: what it shows
// on the bus, its options, its scriptable state, its firmware faults, and what it
// observed. The responders (Simulator/Responders/) act on them; EmulatedBase.h
// puts them together.
#pragma once

#include "Simulator/DeviceCodec.h"
#include "Simulator/Responders/FactorySettings.h"

#include <array>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simulator {

// What the base shows on the bus. The default is an M44 base of the table of
// known devices; identityOf() makes the identity of any row of it.
struct BaseIdentity {
    std::int64_t vendorId = 0x3C5E;
    std::int64_t productId = 0xA144;
    std::string serialNumber = "SIM44000001";
    std::string product = "Headset Base M44";
    std::int64_t locationId = 0x14100000;
    std::int64_t inputReportSize = 64;
    std::int64_t outputReportSize = 64;
};

// The identity of the known interface with these ids ("Headset Base " and its
// model name); nullopt for ids not in the table.
std::optional<BaseIdentity> identityOf(std::uint16_t vendorId, std::uint16_t productId,
                                       std::string serialNumber = "SIM44000001");

// The configuration device type of a model of the table (255, "no device", for
// an unknown name).
std::uint8_t deviceTypeOf(std::string_view model);

struct BaseOptions {
    BaseIdentity identity;
    // Wait before a mail from the host is handled (and so answered).
    std::chrono::milliseconds replyDelay{0};
    // How long a restarting base stays off the bus.
    std::chrono::milliseconds restartDelay{20};
    // Repeat interval of the status mail after a restart (a real base: 1 s), and
    // the number of repeats.
    std::chrono::milliseconds statusInterval{50};
    int statusRepeats = 10;
    // Pause between the steps of the headset part of a combined update.
    std::chrono::milliseconds headsetUpdateStep{2};
    // Accept at most one output report per this interval, as a real base's
    // interrupt endpoint does (full speed: one per 1 ms bus frame); the host's
    // write blocks until its report's slot. Zero: not paced.
    std::chrono::microseconds outputReportInterval{0};
    // Also show a second, non-mail HID interface with the same serial number.
    bool extraInterface = false;
    // The largest chunk size and window the base accepts for a transfer.
    std::uint16_t maxChunkSize = 992;
    std::uint8_t maxWindow = 8;
    // How many of the latest mails each way the base keeps for receivedMails and
    // sentMails; 0 keeps every mail (tests read whole exchanges). A base that
    // runs for long (the demo's) keeps a window, so its memory stays flat.
    std::size_t mailHistory = 0;
};

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const FirmwareVersion&) const = default;
};

// What the headset was told last over call control.
struct CallState {
    bool ringing = false;
    bool offHook = false;
    bool muted = false;
    bool held = false;
    std::uint8_t music = 11;  // 9 on, 10 paused, 11 off
    std::uint64_t callId = 0;
    int pings = 0;
    bool operator==(const CallState&) const = default;
};

// The scriptable state of the base. Device-information items are made from the
// named fields; `extraItems` adds items or replaces them by number.
struct BaseState {
    std::uint8_t deviceType = deviceTypeOf("M44");   // item 6
    std::uint8_t headsetType = deviceTypeOf("M40");  // item 10 (255: no headset)
    FirmwareVersion baseVersion{1, 0x1A};
    std::array<std::uint8_t, 5> baseBuildDate{0x24, 0x05, 0x17, 0x14, 0x30};
    FirmwareVersion headsetVersion{2, 3};
    std::array<std::uint8_t, 5> headsetBuildDate{0x24, 0x03, 0x15, 0x10, 0x30};
    bool voicePrompts = true;                                               // item 11
    std::vector<std::uint16_t> languages{0x0409, 0x0407};                   // item 12
    std::uint8_t smartReleaseDeviceType = 255;                              // item 13
    std::uint8_t smartReleaseHeadset = 255;                                 // item 14
    std::uint8_t speakerphoneType = 255;                                    // item 15
    std::optional<std::uint32_t> mmiProvider = 300;                         // item 16
    std::optional<std::uint32_t> systemProvider = 70000;                    // item 17
    std::optional<bool> batteryCharging;                                    // item 18
    std::optional<std::uint8_t> batteryLevel;                               // item 19
    std::array<std::uint8_t, 5> primaryIpui{0x00, 0x12, 0x34, 0x56, 0x78};  // item 20
    Bytes phoneModel;                                                       // item 0 (EHS adapter)
    std::map<std::uint8_t, Bytes> extraItems;

    // The settings image: SET_xxx_CONFIG changes the settings it holds (not those
    // at kSettingNotOnModel), GET_xxx_CONFIG answers all of it, a factory reset
    // restores `factorySettings`.
    std::map<std::uint8_t, std::uint32_t> settings = factorySettingsOf(deviceTypeOf("M44"), deviceTypeOf("M40"));
    std::map<std::uint8_t, std::uint32_t> factorySettings = settings;
    std::vector<Registration> registrations;
    std::map<std::uint8_t, Bytes> ehsData;  // the last EHS data, by command (7, 28)
    std::optional<TimeDate> timeDate;       // last SET_TIME_DATE
    std::optional<ToolInfo> toolInfo;       // last SET_TOOL_INFO
    CallState call;

    // Firmware: the device identifier of files for this base, whether it takes
    // combined images (OTA containers) and updates at all, and the versions it
    // runs after the next update (default: minor + 1).
    std::uint32_t firmwareDeviceId = 0x00120004;
    bool acceptsOtaContainer = true;
    bool updateCapable = true;
    std::optional<FirmwareVersion> nextBaseVersion;
    std::optional<FirmwareVersion> nextHeadsetVersion;
};

// Faults of a firmware transfer. Offsets are file offsets of DATA_IND mails.
struct FirmwareFaults {
    std::optional<std::uint8_t> startResult;        // START_CFM result instead of the checks' one
    std::optional<std::uint8_t> endResult;          // END_CFM result instead of the checks' one
    std::optional<std::uint32_t> loseChunkAt;       // drop that chunk silently, once
    std::optional<std::uint32_t> silentFromOffset;  // stop answering data from there on
    std::optional<std::uint32_t> restartAtOffset;   // restart there, once, then send READY_IND
    bool erasingProgress = false;                   // send PS_ERASING progress after START_CFM
    bool stayAwayAfterRestart = false;              // a restart drops off the bus for good
    bool quietAfterRestart = false;                 // back from a restart, report nothing of the update
    bool reportOnceAfterRestart = false;            // back from a restart, report "pending" once, then nothing
    bool headsetSilent = false;                     // a combined image's headset part reports its start, then nothing
};

// One mail the base received.
struct ReceivedMail {
    Bytes mail;
    std::uint8_t progId = 0;
    std::uint8_t dstTask = 0;
    std::uint8_t sequence = 0;
    DecodeStatus status = DecodeStatus::ok;
    HostMail decoded;
};

// What happened to firmware transfers so far.
struct FirmwareRecord {
    int sessionsStarted = 0;
    int aborts = 0;
    std::uint32_t bytesReceived = 0;  // of the running or last session
    // Files written and verified: how many, and the last few of them, oldest
    // first (a base that runs for days keeps no more than these).
    int imagesWritten = 0;
    std::vector<Bytes> writtenImages;
    static constexpr std::size_t kKeptWrittenImages = 4;
    int restarts = 0;
};

}  // namespace simulator
