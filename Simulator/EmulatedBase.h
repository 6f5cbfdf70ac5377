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
// It is put together from parts, as the host's headset layer is:
//   Link/HidLink            the HID interfaces, plugging, report gathering and
//                           pacing, framing (start character, multi-report frames)
//   MailDispatcher          decoding, the record of mails, routing by protocol,
//                           the mail sink, the "silent" switch
//   Responders/<Protocol>Responder
//                           configuration, call control, update status, trace and
//                           firmware, each with its own state and fault switches
//                           (the factory settings image: Responders/FactorySettings)
// The records a test scripts and reads are in BaseTypes.h.
//
// Mails are handled on the base's own serial queue, never on the host's writer
// thread; the output report hook only gathers frames (and paces the link when
// asked to).
#pragma once

#include "Platform/Hid/HidReturn.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/BaseTypes.h"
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
    // Takes the host's mail of that primitive and command and answers nothing, so
    // that the host's wait runs out; `times` < 0 for every such mail.
    void ignoreCommand(std::uint16_t hostPrimitive, std::uint8_t command, int times = -1);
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
    bool requestTimeDate();                                                      // configuration 23
    bool sendWirelessHeadsetStatus();                                            // configuration 13: items 7 to 10
    bool sendSmartReleaseStatus();                                               // configuration 16: items 13, 14
    bool sendRegistrationsStatus();                                              // configuration 19: the registrations
    bool sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds);  // configuration 24
    bool sendBatteryStatus();                                                    // configuration 36: items 18, 19
    bool sendReadyInd(bool ready);
    bool sendFirmwareStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus);  // 0x4F0C
    bool sendMail(ByteView mail);        // any mail, framed (program id 2 for update status)
    bool sendInputReport(Bytes report);  // any report, raw

    // A state for a base of that model with that headset model (empty: none):
    // device types and settings image; everything else as the default state.
    static BaseState stateFor(std::string_view model, std::string_view headsetModel = "");

    // ---- Mail level (no HID link) ----
    // Hands the base one mail of the host as if it had come in a frame of the HID
    // link: it is recorded and answered on the base's queue after `replyDelay`,
    // with every fault switch applied. Any thread.
    void receiveMail(ByteView mail);
    // While set, every mail the base sends (answers and mails of its own) goes to
    // `sink`, on the base's queue, instead of the HID link, plugged or not; an empty
    // function goes back to the link. Set it before the first mail.
    void setMailSink(std::function<void(const Bytes& mail)> sink);
    // Returns once everything queued on the base so far has run.
    void drain();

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
