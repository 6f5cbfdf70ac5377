// An emulated headset base on the in-process HID backend.
//
// It shows the HID interface of a real base (vendor usage page 0xFF58, 64-byte
// reports), gathers the host's output reports into frames, answers configuration,
// call-control, update-status, trace and firmware mails as a base does, and sends
// the mails a base sends on its own when a test asks for them. Its state (device
// information, settings, registrations, languages, EHS data, firmware) is a plain
// record a test sets before or while the base runs; fault switches make it
// silent, reject, speak unknown versions, refuse reports, change its frame start
// character, stretch frames over several reports, drop off the bus, or fail a
// firmware transfer.
//
// Mails are handled on the base's own serial queue, never on the host's writer
// thread; the output report hook only gathers frames (and paces the link when
// asked to).
#pragma once

#include "Platform/Hid/HidReturn.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/DeviceCodec.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    // Accept at most one output report per 1 ms bus frame, as a full-speed
    // interrupt endpoint does; the host's write blocks until its report's frame.
    bool paceOutputReports = false;
    // Also show a second, non-mail HID interface with the same serial number.
    bool extraInterface = false;
    // The largest chunk size and window the base accepts for a transfer.
    std::uint16_t maxChunkSize = 992;
    std::uint8_t maxWindow = 8;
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
    bool voicePrompts = true;                             // item 11
    std::vector<std::uint16_t> languages{0x0409, 0x0407};  // item 12
    std::uint8_t smartReleaseDeviceType = 255;            // item 13
    std::uint8_t smartReleaseHeadset = 255;               // item 14
    std::uint8_t speakerphoneType = 255;                  // item 15
    std::optional<std::uint32_t> mmiProvider = 300;       // item 16
    std::optional<std::uint32_t> systemProvider = 70000;  // item 17
    std::optional<bool> batteryCharging;                  // item 18
    std::optional<std::uint8_t> batteryLevel;             // item 19
    std::array<std::uint8_t, 5> primaryIpui{0x00, 0x12, 0x34, 0x56, 0x78};  // item 20
    Bytes phoneModel;                                     // item 0 (EHS adapter)
    std::map<std::uint8_t, Bytes> extraItems;

    std::map<std::uint8_t, std::uint32_t> settings{{0, 1}, {8, 3}, {44, 1033}};
    std::map<std::uint8_t, std::uint32_t> factorySettings{{0, 1}, {8, 3}, {44, 1033}};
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
    std::optional<std::uint8_t> startResult;  // START_CFM result instead of the checks' one
    std::optional<std::uint8_t> endResult;    // END_CFM result instead of the checks' one
    std::optional<std::uint32_t> loseChunkAt;       // drop that chunk silently, once
    std::optional<std::uint32_t> silentFromOffset;  // stop answering data from there on
    std::optional<std::uint32_t> restartAtOffset;   // restart there, once, then send READY_IND
    bool erasingProgress = false;                   // send PS_ERASING progress after START_CFM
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
    std::vector<Bytes> writtenImages;  // files written and verified
    int restarts = 0;
};

class EmulatedBase {
public:
    EmulatedBase(std::shared_ptr<platform::hid::VirtualHidBackend> backend, BaseOptions options = {},
                 BaseState state = {});
    ~EmulatedBase();
    EmulatedBase(const EmulatedBase&) = delete;
    EmulatedBase& operator=(const EmulatedBase&) = delete;

    // ---- Bus ----
    void plug();    // attach (no-op when plugged)
    void unplug();  // detach (no-op when unplugged)
    // Drops off the bus, waits `restartDelay` and comes back with the same serial
    // number (and the firmware it runs by then). Returns at once.
    void restart();
    bool isPlugged() const;
    // The handle of the mail interface (of the current attachment), 0 when unplugged.
    platform::hid::VirtualHidBackend::Handle handle() const;
    std::optional<platform::hid::VirtualHidBackend::Handle> extraInterfaceHandle() const;
    // The HID properties the mail interface shows now.
    platform::hid::Properties properties() const;

    // ---- State ----
    BaseState state() const;
    void updateState(const std::function<void(BaseState&)>& change);

    // ---- Fault switches ----
    // Takes mails, answers nothing.
    void setSilent(bool silent);
    // Rejects the host's mail of that primitive and command with `status` (a
    // configuration status, or a reject error of the other protocols); `times`
    // < 0 for every such mail.
    void rejectCommand(std::uint16_t hostPrimitive, std::uint8_t command, std::uint8_t status, int times = -1);
    void clearRejects();
    // The base knows only version 1 of that command: version 2 mails are rejected
    // with "command version unknown".
    void setVersion1Only(std::uint16_t hostPrimitive, std::uint8_t command, bool only = true);
    // Answers and events carry this version instead of the host's (for example 3,
    // a version the host does not know). None restores the normal behaviour.
    void setReplyVersion(std::optional<std::uint8_t> version);
    // The next `count` output reports of the host fail with `code`.
    void refuseSetReports(int count, platform::hid::HidReturn code = platform::hid::kIOReturnError);
    // Once the next mail of the host with this primitive has arrived, the host's
    // following `count` output reports fail with `code` (set before plugging in to
    // fail what the host sends after its first mail).
    void refuseReportsAfterMail(std::uint16_t hostPrimitive, int count,
                                platform::hid::HidReturn code = platform::hid::kIOReturnError);
    // Announces a new frame start character and uses it from then on (0x10 or
    // 0x40..0x9F; a restart goes back to 0x10).
    bool changeStartCharacter(std::uint8_t character);
    // Every frame the base sends spans at least this many input reports.
    void setMinimumReportsPerFrame(int reports);
    void setFirmwareFaults(FirmwareFaults faults);

    // ---- Mails the base sends on its own (true when every report was queued) ----
    bool sendHeadsetRequest(std::uint8_t command, std::uint64_t callId, std::uint8_t version = 2);  // 0x9B02
    bool sendMuteRequest(bool mute, std::uint64_t callId, std::uint8_t version = 2);                // 0x9B32
    bool sendTraceAssert(std::uint8_t level, std::uint16_t line, const std::string& file, const std::string& function,
                         const std::string& text, std::uint8_t version = 2);
    bool sendTraceSimple(std::uint8_t level, const std::string& text, std::uint8_t version = 2);
    bool requestTimeDate();                // configuration 23
    bool sendWirelessHeadsetStatus();      // configuration 13: items 7 to 10
    bool sendSmartReleaseStatus();         // configuration 16: items 13, 14
    bool sendRegistrationsStatus();        // configuration 19: the registrations
    bool sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds);  // configuration 24
    bool sendBatteryStatus();              // configuration 36: items 18, 19
    bool sendReadyInd(bool ready);
    bool sendFirmwareStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus);   // 0x4F0C
    bool sendMail(ByteView mail);  // any mail, framed (program id 2 for update status)
    bool sendInputReport(Bytes report);                       // any report, raw

    // ---- Observation ----
    std::vector<ReceivedMail> receivedMails() const;
    // Waits until a received mail (earlier ones included) satisfies `match`.
    bool waitForMail(const std::function<bool(const ReceivedMail&)>& match, std::chrono::milliseconds timeout);
    std::vector<Bytes> sentMails() const;
    std::size_t skippedReports() const;
    FirmwareRecord firmware() const;
    // Waits until the base has restarted `count` times in all and is back on the bus.
    bool waitForRestarts(int count, std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace simulator
