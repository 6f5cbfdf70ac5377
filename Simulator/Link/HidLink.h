// The emulated base's HID link: the mail interface (vendor usage page 0xFF58)
// and the optional second interface on the virtual HID backend, plugging and
// unplugging, the host's output reports gathered into frames (with link pacing
// and refused reports as fault switches), and the base's mails framed into input
// reports (start character, frames stretched over several reports).
//
// The output report hook runs on the host's writer thread and only gathers
// frames; each complete frame goes to `Events::frame` there. Framing out
// (sendMail, announceStartCharacter, resetFramer) runs on the base's queue; the
// rest on any thread.
#pragma once

#include "Platform/Hid/HidReturn.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/BaseTypes.h"
#include "Simulator/DeviceFraming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace simulator {

// The program id a mail of the base or host travels with: 2 for update-status
// mails, 1 for all others.
std::uint8_t programIdOf(ByteView mail);

class HidLink {
public:
    using Handle = platform::hid::VirtualHidBackend::Handle;

    struct Events {
        // The output report hook does nothing once this is gone, and holds it while
        // it runs.
        std::weak_ptr<void> owner;
        // A frame of the host is complete (host's writer thread).
        std::function<void(ReceivedFrame)> frame;
        // The mail interface was attached (the thread that plugged).
        std::function<void()> plugged;
        // The firmware version the mail interface shows (any thread; no link lock held).
        std::function<FirmwareVersion()> version;
    };

    HidLink(std::shared_ptr<platform::hid::VirtualHidBackend> backend, const BaseOptions& options);
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    // Once, before the first plug().
    void setEvents(Events events);

    void plug();    // attach (no-op when plugged or closed)
    void unplug();  // detach (no-op when unplugged)
    // Never attaches again.
    void close();
    bool isPlugged() const;
    Handle handle() const;  // 0 when unplugged
    std::optional<Handle> extraInterfaceHandle() const;
    platform::hid::Properties properties() const;

    // Base's queue. Frames one mail (program id by programIdOf) into input
    // reports; false when unplugged or a report was not queued.
    bool sendMail(const Bytes& mail);
    bool sendRawReport(Bytes report);
    // Announces a new start character (0x10 or 0x40..0x9F, checked by the caller)
    // and frames with it from then on.
    bool announceStartCharacter(std::uint8_t character);
    // A base that comes back starts over with the default start character.
    void resetFramer();

    // ---- Fault switches (any thread) ----
    void refuseSetReports(int count, platform::hid::HidReturn code);
    void refuseReportsAfterMail(std::uint16_t hostPrimitive, int count, platform::hid::HidReturn code);
    void setMinimumReportsPerFrame(int reports);

    std::size_t skippedReports() const;

private:
    using Clock = std::chrono::steady_clock;
    struct RefuseAfter {
        std::uint16_t primitive;
        int count;
        platform::hid::HidReturn code;
    };

    platform::hid::Properties mailInterfaceProperties(FirmwareVersion version) const;
    platform::hid::Properties extraInterfaceProperties(FirmwareVersion version) const;
    void onOutputReport(Handle from, const platform::hid::VirtualHidBackend::OutputReport& report);
    void pace();

    const std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    const BaseIdentity identity_;
    const std::chrono::microseconds reportInterval_;  // zero: not paced
    const bool extraInterface_;
    Events events_;  // set before the first plug, read-only afterwards

    // Guarded by `mutex_`.
    mutable std::mutex mutex_;
    Handle handle_ = 0;
    std::optional<Handle> extraHandle_;
    bool plugged_ = false;
    bool closed_ = false;
    std::size_t minimumReports_ = 1;

    // Guarded by `hookMutex_` (the host's writer threads).
    mutable std::mutex hookMutex_;
    HostFrameAssembler assembler_;
    Handle assemblerHandle_ = 0;
    std::optional<RefuseAfter> refuseAfter_;
    Clock::time_point nextSlot_{};

    // Base's queue only.
    BaseFramer framer_;
};

}  // namespace simulator
