/*
 * Carries mails between callers and one HID headset base over two serial queues. On the way out,
 * write() moves to the write queue, where a mail becomes a frame, is padded to whole chunks and
 * goes out report by report with retries. On the way in, the HID callback copies each report to
 * the read queue, where the frame bytes pass through eap_ and finished mails go to the observers.
 * Separate mutexes guard the observer list, the input registration and the response state, and
 * observers are called with none of them held. The write path does not record commands itself;
 * senders have to note them.
 */
#include "Earlink/Transport/HeadsetHIDDevice.h"

#include <algorithm>
#include <utility>
#include <thread>

namespace earlink {

namespace {

// The logger is never deleted, so code still running while the process exits can use it.
const LoggerWrapper& deviceLogger() {
    static const LoggerWrapper* logger = new LoggerWrapper("HeadsetHIDDevice");  // shared by every device
    return *logger;
}

}  // namespace

std::optional<HeadsetHIDDeviceErrorCode> headsetHIDDeviceErrorCodeFromRawValue(int rawValue) {
    switch (rawValue) {
        case 0: return HeadsetHIDDeviceErrorCode::deviceRemoved;
        case 1: return HeadsetHIDDeviceErrorCode::max;
        default: return std::nullopt;
    }
}

HidOutputReport::HidOutputReport(const BaseHIDDevice& device) {
    // A negative length would turn into a huge size in the cast below, so it is raised to 0.
    const auto length = std::max<std::int64_t>(0, device.outputReportLength());
    dataBuffer_.assign(static_cast<std::size_t>(length), 0);
    dataLength_ = length;
}

void HidInputReport::setData(std::span<const std::uint8_t> inBuffer) {
    dataBuffer_.assign(inBuffer.begin(), inBuffer.end());
    dataLength_ = static_cast<std::int64_t>(inBuffer.size());
}

HeadsetHIDDevice::HeadsetHIDDevice(platform::hid::HidDeviceRef device, std::chrono::nanoseconds retryDelay)
    : BaseHIDDevice(std::move(device)),
      hidDeviceReadQueue_(platform::dispatch::Queue::serial("HeadsetHIDDevice.read")),
      hidDeviceWriteQueue_(platform::dispatch::Queue::serial("HeadsetHIDDevice.write")),
      retryDelay_(retryDelay) {}

// The constructor is private because activate(), read() and writeOnQueue() need the object to be
// owned by a shared_ptr; with the constructor private, std::make_shared cannot be used.
std::shared_ptr<HeadsetHIDDevice> HeadsetHIDDevice::create(platform::hid::HidDeviceRef device,
                                                           std::chrono::nanoseconds retryDelay) {
    return std::shared_ptr<HeadsetHIDDevice>(new HeadsetHIDDevice(std::move(device), retryDelay));
}

HeadsetHIDDevice::~HeadsetHIDDevice() { stopInput(); }

// Needs a non-null HID device. A null observer is allowed and just starts the input.
void HeadsetHIDDevice::activate(const std::shared_ptr<HeadsetHIDDeviceObserver>& observer) {
    const auto& log = deviceLogger();
    log.trace("Entering function: activate()");
    log.info("HID device:\n{}", toString());
    if (observer) {
        std::lock_guard lock(observerMutex_);
        observerList_[observer.get()] = WrappedObserver{observer};
    }
    {
        std::lock_guard lock(inputMutex_);
        // The report is copied here, on the discovery thread, so the HID layer may
        // reuse its buffer at once; the copy is handled on the read queue.
        std::weak_ptr<HeadsetHIDDevice> weak = weak_from_this();
        // The callback holds the queue itself and only a weak pointer to the device, so the
        // registration does not keep the device alive.
        auto queue = hidDeviceReadQueue_;
        device()->setInputReportCallback([weak, queue](const std::uint8_t* data, std::size_t length) {
            Bytes report(data, data + length);
            queue->async([weak, report = std::move(report)] {
                // The lock keeps the device alive while the report is handled; reports still
                // queued after its destruction are dropped. If this is the last reference, the
                // destructor runs on the read queue.
                if (auto self = weak.lock()) self->read(report);
            });
        });
        inputActive_ = true;
    }
    log.trace("Leaving function: activate()");
}

// Reports already queued find no observers once the list is cleared. A delivery under way works on
// its own copy of the list and may still reach an observer after this returns.
void HeadsetHIDDevice::deactivate() {
    {
        std::lock_guard lock(observerMutex_);
        observerList_.clear();
    }
    stopInput();
}

void HeadsetHIDDevice::stopInput() {
    std::lock_guard lock(inputMutex_);
    // Lets deactivate() and then the destructor run with the callback cleared once, and keeps a
    // device that was never activated from being dereferenced.
    if (!inputActive_) return;
    device()->setInputReportCallback({});
    inputActive_ = false;
}

// Hands out strong references so that callers can notify without holding observerMutex_; an
// observer that calls back into activate() would otherwise lock the same mutex twice.
std::vector<std::shared_ptr<HeadsetHIDDeviceObserver>> HeadsetHIDDevice::liveObservers() {
    std::vector<std::shared_ptr<HeadsetHIDDeviceObserver>> live;
    std::lock_guard lock(observerMutex_);
    for (auto it = observerList_.begin(); it != observerList_.end();) {
        if (auto o = it->second.observer.lock()) {
            live.push_back(std::move(o));
            ++it;
        } else {
            it = observerList_.erase(it);
        }
    }
    return live;
}

// Runs on the read queue. Of a 64-byte report, bytes 1 to 62 are frame bytes; below 2 bytes the
// subtraction of 2 would wrap around, hence the size test.
void HeadsetHIDDevice::read(const Bytes& report) {
    const auto& log = deviceLogger();
    log.trace("Entering function: read() with serial = {}", serialNumber());
    log.trace("Report data: {}", HexDump{report});
    // The mail interface may carry other reports (other collections, other ids):
    // only mail input reports hold frame bytes.
    if (report.size() >= 2 && report[0] == kInputReportId) {
        // Leave out the report id in front and the last byte of the report.
        std::span<const std::uint8_t> frameBytes(report.data() + 1, report.size() - 2);
        if (auto mail = eap_.getFramePayload(frameBytes)) {
            auto self = shared_from_this();
            for (const auto& observer : liveObservers()) observer->hidDeviceReceivedMail(self, *mail);
        }
    }
    log.trace("Leaving function: read()");
}

// Each command has one bit: command 5 sets the value 32. Commands from 64 up are ignored, as the
// shift would be undefined. Sending the same command twice sets the same bit, so a single answer
// settles both.
void HeadsetHIDDevice::noteCommandSent(std::uint8_t command) {
    if (command >= 64) return;
    std::lock_guard lock(responseMutex_);
    commandsOnTheirWay_ |= std::uint64_t{1} << command;
}

void HeadsetHIDDevice::noteCommandAnswered(std::uint8_t command) {
    if (command >= 64) return;
    bool answersAgain = false;
    {
        std::lock_guard lock(responseMutex_);
        const std::uint64_t bit = std::uint64_t{1} << command;
        if ((commandsOnTheirWay_ & bit) == 0) return;  // no answer to anything of ours
        commandsOnTheirWay_ &= ~bit;
        lastAnswerTime_ = platform::dispatch::Clock::now();
        // The exchange yields the old state, so the message is logged only on the change back, and
        // outside the lock.
        answersAgain = std::exchange(notResponding_, false);
    }
    if (answersAgain) deviceLogger().info("Device {} answers again", serialNumber());
}

// With a command sent at 10 s, another command's answer at 11 s prevents the mark, while a last
// answer at 9 s does not. The command's bit stays set, so a late answer still counts.
void HeadsetHIDDevice::noteReplyTimeout(platform::dispatch::Clock::time_point sentAt) {
    bool marked = false;
    {
        std::lock_guard lock(responseMutex_);
        // It answered other commands meanwhile, only not that one.
        if (lastAnswerTime_ && *lastAnswerTime_ >= sentAt) return;
        marked = !std::exchange(notResponding_, true);
        // Set only when the mark is new, so further time-outs do not push the next probe back.
        if (marked) lastProbeTime_ = platform::dispatch::Clock::now();
    }
    if (marked)
        deviceLogger().warning("Device {} does not respond: its commands fail at once until it answers again",
                               serialNumber());
}

bool HeadsetHIDDevice::isNotResponding() const {
    std::lock_guard lock(responseMutex_);
    return notResponding_;
}

// Test and update share one lock, so two threads cannot both take the same probe. Marked at 100 s
// with a period of 5 s, a call at 103 s gets false, at 105 s true and at 106 s false.
bool HeadsetHIDDevice::takeProbe(platform::dispatch::Duration period) {
    std::lock_guard lock(responseMutex_);
    if (!notResponding_) return false;
    const auto now = platform::dispatch::Clock::now();
    if (now - lastProbeTime_ < period) return false;
    lastProbeTime_ = now;
    return true;
}

// The caller waits for the result, so capturing the arguments by reference is valid. Calling this
// from the write queue itself would wait on itself.
bool HeadsetHIDDevice::write(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId) {
    return hidDeviceWriteQueue_->syncResult([&] { return writeOnQueue(dstTask, mail, progId); });
}

std::int32_t HeadsetHIDDevice::hidWriteCode() const {
    return hidDeviceWriteQueue_->syncResult([&] { return hidWriteCode_; });
}

bool HeadsetHIDDevice::writeOnQueue(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId) {
    const auto& log = deviceLogger();
    log.trace("Entering function: write() with serial = {}", serialNumber());
    auto leave = [&](bool result) {
        log.trace("Leaving function: write(), with return value: {}", result ? "true" : "false");
        return result;
    };
    // A report needs the id byte and at least one frame byte; a length of 1 would make chunkSize 0
    // and the division below invalid.
    if (mail.size() > NorqEap::kMaxMailLength || outputReportLength() < 2) return leave(false);

    Bytes frame = eap_.createFrame(dstTask, mail, progId);
    const HeadsetHidOutputReport reportTemplate(*this);
    const std::size_t chunkSize = reportTemplate.buffer().size() - 1;
    // Rounds up: with 64-byte reports a chunk is 63 bytes, so a 100-byte frame needs (100 + 62) /
    // 63 = 2 chunks and is padded with zeros to 126.
    const std::size_t chunks = (frame.size() + chunkSize - 1) / chunkSize;
    frame.resize(chunks * chunkSize, 0);

    auto self = shared_from_this();
    for (std::size_t i = 0; i < chunks; ++i) {
        // The template with 0x58 in byte 0 and the c chunk bytes behind it: exactly
        // the output report the base declares. (A trailing zero byte beyond it would
        // reach a real base as a second, stray transfer.)
        Bytes report = reportTemplate.buffer();
        report[0] = kOutputReportId;
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(i * chunkSize), chunkSize, report.begin() + 1);

        bool accepted = false;
        bool gone = false;
        for (int attempt = 0; attempt < kWriteTries && !accepted && !gone; ++attempt) {
            // Sleeps only before a retry, and holds up the write queue meanwhile: a report refused
            // three times at the default delay costs 500 ms.
            if (attempt > 0) std::this_thread::sleep_for(retryDelay_);
            const std::int32_t code =
                device()->setReport(platform::hid::ReportType::output, kOutputReportId, report.data(), report.size());
            // Observers hear of changes only. Starting from 0, the codes 0, 5, 5, 0 cause two
            // calls.
            if (code != hidWriteCode_) {
                hidWriteCode_ = code;
                for (const auto& observer : liveObservers()) observer->hidDeviceChangedHidWriteStatus(self, code);
            }
            if (code == 0) {
                accepted = true;
            } else {
                log.warning("Call to IOHIDDeviceSetReport() failed: 0x{:02X}", static_cast<std::uint32_t>(code));
                // Sent for each failed try, and with deviceRemoved whatever the code was; the code
                // itself tells whether the device has gone.
                for (const auto& observer : liveObservers())
                    observer->hidDeviceEncounteredSendMailError(self, HeadsetHIDDeviceErrorCode::deviceRemoved);
                // A base that has gone takes no later try either.
                gone = code == platform::hid::kIOReturnNotOpen;
            }
        }
        // A frame with a gap would corrupt the base's reassembly: stop here.
        if (!accepted) return leave(false);
    }
    return leave(true);
}

}  // namespace earlink
