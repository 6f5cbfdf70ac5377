/*
 * Connects the emulated base to the virtual HID backend in both directions. Host reports enter
 * through the hook given at attachment, are paced, gathered into frames and passed to the frame
 * event; mails go out framed, cut into input reports and sent to the current handle. One mutex
 * guards the plug state and the other what the hook uses; plug() takes both, the plug state's
 * first. Events and most backend calls run with neither held, so they can come back into the link.
 */
#include "Simulator/Link/HidLink.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace simulator {

namespace hid = platform::hid;

// The primitive is the first two bytes, low byte first. A mail too short to hold one gets program
// id 1.
std::uint8_t programIdOf(ByteView mail) {
    if (mail.size() >= 2) {
        const std::uint16_t p = static_cast<std::uint16_t>(mail[0] | mail[1] << 8);
        if (p >= primitive::usHsCommandReq && p <= primitive::usCommandRej) return 2;
    }
    return 1;
}

// A negative interval counts as no pacing. The assembler is given one byte less than the output
// report size, 63 for a size of 64, and at least 1.
HidLink::HidLink(std::shared_ptr<hid::VirtualHidBackend> backend, const BaseOptions& options)
    : backend_(std::move(backend)),
      identity_(options.identity),
      reportInterval_(std::max(options.outputReportInterval, std::chrono::microseconds::zero())),
      extraInterface_(options.extraInterface),
      assembler_(static_cast<std::size_t>(std::max<std::int64_t>(options.identity.outputReportSize - 1, 1))) {}

void HidLink::setEvents(Events events) {
    std::lock_guard hookLock(hookMutex_);
    events_ = std::move(events);
}

hid::Properties HidLink::mailInterfaceProperties(FirmwareVersion v) const {
    const auto& id = identity_;
    return hid::Properties{
        {std::string(hid::kVendorIDKey), id.vendorId},
        {std::string(hid::kProductIDKey), id.productId},
        {std::string(hid::kVersionNumberKey), std::int64_t{v.major} << 8 | v.minor},
        {std::string(hid::kPrimaryUsagePageKey), std::int64_t{0xFF58}},
        {std::string(hid::kPrimaryUsageKey), std::int64_t{1}},
        {std::string(hid::kMaxInputReportSizeKey), id.inputReportSize},
        {std::string(hid::kMaxOutputReportSizeKey), id.outputReportSize},
        {std::string(hid::kMaxFeatureReportSizeKey), std::int64_t{0}},
        {std::string(hid::kLocationIDKey), id.locationId},
        {std::string(hid::kSerialNumberKey), id.serialNumber},
        {std::string(hid::kProductKey), id.product},
        {std::string(hid::kDeviceUsagePairsKey), std::vector<hid::UsagePair>{{0xFF58, 1}}},
    };
}

hid::Properties HidLink::extraInterfaceProperties(FirmwareVersion v) const {
    // Starts from the mail interface's properties, so that vendor, product, serial number and
    // location match on both interfaces; only usage and report sizes are replaced.
    auto p = mailInterfaceProperties(v);
    // A telephony interface for the headset buttons; it carries no mails.
    p[std::string(hid::kPrimaryUsagePageKey)] = std::int64_t{0x0B};
    p[std::string(hid::kPrimaryUsageKey)] = std::int64_t{0x05};
    p[std::string(hid::kMaxInputReportSizeKey)] = std::int64_t{3};
    p[std::string(hid::kMaxOutputReportSizeKey)] = std::int64_t{2};
    p[std::string(hid::kDeviceUsagePairsKey)] = std::vector<hid::UsagePair>{{0x0B, 0x05}};
    return p;
}

hid::Properties HidLink::properties() const { return mailInterfaceProperties(events_.version()); }

void HidLink::plug() {
    // Asked before the lock is taken, because the callback is promised that no link lock is held.
    const FirmwareVersion version = events_.version();
    {
        // Held throughout, so that a closing base cannot be attached behind its back.
        std::lock_guard lock(mutex_);
        // Tested under the same lock that covers the attachment, so two concurrent calls cannot
        // both attach.
        if (plugged_ || closed_) return;
        Handle h = 0;
        {
            // Held across the attachment: a host that writes as soon as it sees the
            // device waits in the hook until the handle is known, so its first
            // report is not dropped.
            std::lock_guard hookLock(hookMutex_);
            // Drops a frame left half gathered by the previous attachment; its bytes would
            // otherwise run into the first new report.
            assembler_.reset();
            h = backend_->attach(
                mailInterfaceProperties(version),
                [this, owner = events_.owner](Handle from, const hid::VirtualHidBackend::OutputReport& r) {
                    // The strong reference lasts for the whole call, so the owner cannot be
                    // destroyed while a report is handled. Once the owner is gone, the report is
                    // dropped.
                    if (auto keep = owner.lock()) onOutputReport(from, r);
                });
            assemblerHandle_ = h;
        }
        extraHandle_.reset();
        // Attached without an output hook, so nothing written to it reaches the assembler.
        if (extraInterface_) extraHandle_ = backend_->attach(extraInterfaceProperties(version));
        handle_ = h;
        plugged_ = true;
    }
    // Called after the lock is released: the handler may ask for handle() or isPlugged(), which
    // would deadlock on the non-recursive mutex otherwise.
    if (events_.plugged) events_.plugged();
}

void HidLink::unplug() {
    Handle h = 0;
    std::optional<Handle> e;
    {
        // The handles are taken out and cleared under the lock, then detached outside it. A second
        // caller finds the link unplugged and returns, so each handle is detached once.
        std::lock_guard lock(mutex_);
        if (!plugged_) return;
        plugged_ = false;
        h = handle_;
        e = extraHandle_;
        handle_ = 0;
        extraHandle_.reset();
    }
    backend_->detach(h);
    if (e) backend_->detach(*e);
}

void HidLink::close() {
    // Only bars later attachments. A link that is plugged stays so until unplug().
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool HidLink::isPlugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

HidLink::Handle HidLink::handle() const {
    std::lock_guard lock(mutex_);
    return handle_;
}

std::optional<HidLink::Handle> HidLink::extraInterfaceHandle() const {
    std::lock_guard lock(mutex_);
    return extraHandle_;
}

// The host's writer thread, inside its set-report call.
void HidLink::onOutputReport(Handle from, const hid::VirtualHidBackend::OutputReport& report) {
    // Must come before the lock below, since pace() takes the same non-recursive mutex.
    if (reportInterval_.count() > 0) pace();
    std::optional<ReceivedFrame> frame;
    std::optional<RefuseAfter> refuse;
    {
        std::lock_guard lock(hookMutex_);
        // Drops a late report of an earlier attachment, which must not mix with the frames of the
        // current one.
        if (from != assemblerHandle_) return;
        frame = assembler_.feed(report.data);
        // The exchange disarms the switch with its first match, so one call of
        // refuseReportsAfterMail acts on one mail. Mails of other primitives leave it armed.
        if (frame && refuseAfter_ && frame->mail.size() >= 2 &&
            (frame->mail[0] | frame->mail[1] << 8) == refuseAfter_->primitive)
            refuse = std::exchange(refuseAfter_, std::nullopt);
    }
    // Still inside the host's write of this report: the refusal starts with its next one.
    if (refuse) backend_->refuseSetReport(from, refuse->count, refuse->code);
    if (frame && events_.frame) events_.frame(std::move(*frame));
}

// One report per interval (a full-speed base: per 1 ms bus frame). Slots follow a fixed grid while the host keeps
// the link busy, so a late wake-up does not push every later report back; an
// idle link starts a new grid.
void HidLink::pace() {
    // Held through the sleep, so concurrent writers get their slots one after another; other users
    // of this mutex wait as long.
    std::lock_guard lock(hookMutex_);
    const auto now = Clock::now();
    if (nextSlot_ < now) nextSlot_ = now;
    std::this_thread::sleep_until(nextSlot_);
    // Counted from the slot, not from the wake-up: with 1000 µs intervals, a slot at 5000 and a
    // wake-up at 5200, the next slot is 6000 and not 6200.
    nextSlot_ += reportInterval_;
}

bool HidLink::sendMail(const Bytes& mail) {
    Handle h = 0;
    std::size_t minimum = 1;
    {
        // Takes a snapshot of the plug state, so the lock is not held while the reports go to the
        // backend.
        std::lock_guard lock(mutex_);
        if (!plugged_) return false;
        h = handle_;
        minimum = minimumReports_;
    }
    const auto inputSize = static_cast<std::size_t>(std::max<std::int64_t>(identity_.inputReportSize, 3));
    Bytes padded = mail;
    // Zeros appended to the mail stretch its frame to the minimum number of reports. The program
    // id below is still taken from the unpadded mail.
    padded.resize(mail.size() + framePaddingFor(mail.size(), inputSize, minimum), 0);
    const Bytes frame = framer_.frame(padded, programIdOf(mail), 1);
    bool ok = true;
    // The send stands to the left of `&& ok`, so the remaining reports are still sent after one
    // has failed. The result is true only if each was accepted.
    for (auto& report : splitIntoInputReports(frame, inputSize))
        ok = backend_->sendInputReport(h, std::move(report)) && ok;
    return ok;
}

bool HidLink::sendRawReport(Bytes report) {
    const Handle h = handle();
    if (h == 0) return false;
    return backend_->sendInputReport(h, std::move(report));
}

bool HidLink::announceStartCharacter(std::uint8_t character) {
    const Handle h = handle();
    // Leaves before the framer is touched, so an announcement that cannot go out does not change
    // the start character.
    if (h == 0) return false;
    const Bytes frame = framer_.startCharacterAnnouncement(character);
    bool ok = true;
    for (auto& r : splitIntoInputReports(frame, static_cast<std::size_t>(identity_.inputReportSize)))
        ok = backend_->sendInputReport(h, std::move(r)) && ok;
    return ok;
}

void HidLink::resetFramer() { framer_.reset(); }

void HidLink::refuseSetReports(int count, hid::HidReturn code) {
    const Handle h = handle();
    // Applies to the current attachment only; when unplugged, the request is dropped and not kept
    // for the next plug().
    if (h != 0) backend_->refuseSetReport(h, count, code);
}

void HidLink::refuseReportsAfterMail(std::uint16_t hostPrimitive, int count, hid::HidReturn code) {
    std::lock_guard lock(hookMutex_);
    // Replaces a switch that is still waiting for its mail; the two do not add up.
    refuseAfter_ = RefuseAfter{hostPrimitive, count, code};
}

void HidLink::setMinimumReportsPerFrame(int reports) {
    std::lock_guard lock(mutex_);
    minimumReports_ = static_cast<std::size_t>(std::max(reports, 1));
}

std::size_t HidLink::skippedReports() const {
    std::lock_guard lock(hookMutex_);
    return assembler_.skippedReports();
}

}  // namespace simulator
