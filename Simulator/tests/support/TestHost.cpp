/*
 * Plays the host side of a HID link to a base: it cuts mails into output reports, rebuilds mails
 * from input reports, and runs a windowed firmware transfer on top. HID callbacks, scheduled on a
 * run loop thread, change a shared State under one mutex and signal its condition variable; the
 * wait and take calls sleep on that variable until their condition holds or the time runs out.
 * Outgoing mails go to the mail interface that arrived last, while incoming ones are collected per
 * device and land in one inbox. The transfer function uses nothing but send and takeMail, so a
 * failed send shows up there as a missing answer.
 */
#include "Simulator/tests/support/TestHost.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace simulator {

namespace hid = platform::hid;

namespace {

// Primary usage page of the interface that carries mails. Devices on other pages are listed too,
// but get no receiver and never become the current one.
constexpr std::int64_t kMailUsagePage = 0xFF58;

// Gathers the frame bytes of input reports (report id and last byte left out)
// into mails, following start-character announcements.
struct Receiver {
    std::uint8_t active = 0x10;
    Bytes buffer;
    std::size_t frameLength = 0;

    // Returns a mail once its last byte is in. While a frame is incomplete, each report is taken
    // as its continuation without looking at the first byte; start characters count only between
    // frames.
    std::optional<Bytes> feed(ByteView bytes, std::size_t& skipped) {
        if (!buffer.empty()) {
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            return complete();
        }
        if (bytes.size() < 3) {
            ++skipped;
            return std::nullopt;
        }
        if (bytes[0] == active) {
            // The length field leaves out the start character and itself, hence the 3. A 4-byte
            // mail has length 7 and a frame of 10 bytes, with the mail at offsets 6 to 9.
            frameLength = static_cast<std::size_t>(bytes[1] << 8 | bytes[2]) + 3;
            buffer.assign(bytes.begin(), bytes.end());
            return complete();
        }
        // Tested after the frame case, so only a report that opens with a character other than the
        // active one can switch it. The switch is neither a mail nor a skipped report.
        if (bytes.size() >= 8 && (bytes[0] == 0x10 || (bytes[0] >= 0x40 && bytes[0] <= 0x9F)) && bytes[6] == 0xF9 &&
            bytes[7] == 0xF0) {
            active = bytes[0];
            return std::nullopt;
        }
        ++skipped;
        return std::nullopt;
    }

    // Bytes beyond frameLength are the padding of the last report and are dropped with the buffer.
    // A frame shorter than its 6-byte header is consumed without yielding a mail.
    std::optional<Bytes> complete() {
        if (buffer.size() < frameLength) return std::nullopt;
        std::optional<Bytes> mail;
        if (frameLength >= 6)
            mail = Bytes(buffer.begin() + 6, buffer.begin() + static_cast<std::ptrdiff_t>(frameLength));
        buffer.clear();
        frameLength = 0;
        return mail;
    }
};

// Mail fields go low byte first, so 0x4F00 is sent as 00 4F. The frame length in send() is the
// other way round, high byte first.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

Bytes headed(std::uint16_t primitive, const Bytes& fields) {
    Bytes out;
    put16(out, primitive);
    put16(out, static_cast<std::uint16_t>(fields.size()));
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

}  // namespace

// All fields are guarded by mutex. The inbox loses mails as they are taken, while history keeps a
// copy of every mail received.
struct TestHost::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<hid::HidDeviceRef> devices;
    hid::HidDeviceRef current;
    std::map<const hid::HidDevice*, Receiver> receivers;
    std::deque<Bytes> inbox;
    std::vector<Bytes> history;
    std::size_t skipped = 0;
    std::uint8_t txSequence = 0;
    std::uint8_t startCharacter = 0x10;

    void arrived(const hid::HidDeviceRef& device) {
        const bool mailInterface = device->integerProperty(hid::kPrimaryUsagePageKey) == kMailUsagePage;
        {
            std::lock_guard lock(mutex);
            devices.push_back(device);
            if (mailInterface) {
                // The receiver must exist before the report callback is set below, because input()
                // drops reports of a device it has no receiver for. A returning device starts with
                // a fresh receiver and start character 0x10.
                receivers[device.get()] = Receiver{};
                current = device;
            }
        }
        if (mailInterface) {
            // A strong reference here would make the device own itself through its own callback
            // and never be freed.
            std::weak_ptr<hid::HidDevice> weakDevice = device;
            device->setInputReportCallback([this, weakDevice](const std::uint8_t* data, std::size_t length) {
                if (auto d = weakDevice.lock()) input(d.get(), ByteView(data, length));
            });
        }
        changed.notify_all();
    }

    void removed(const hid::HidDeviceRef& device) {
        {
            std::lock_guard lock(mutex);
            devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
            receivers.erase(device.get());
            // Only the departing device clears current; a successor that has already arrived stays
            // in place.
            if (current == device) current.reset();
        }
        changed.notify_all();
    }

    void input(const hid::HidDevice* device, ByteView report) {
        if (report.size() < 2) return;
        {
            std::lock_guard lock(mutex);
            auto it = receivers.find(device);
            if (it == receivers.end()) return;
            // Leaves out the report id in front and the last byte, so a 64-byte report gives 62
            // frame bytes.
            auto mail = it->second.feed(report.subspan(1, report.size() - 2), skipped);
            startCharacter = it->second.active;
            if (!mail) return;
            inbox.push_back(*mail);
            history.push_back(std::move(*mail));
        }
        changed.notify_all();
    }
};

TestHost::TestHost(std::shared_ptr<hid::VirtualHidBackend> backend, std::vector<hid::DeviceMatch> matches)
    : state_(std::make_shared<State>()), loopThread_("TestHost.hid") {
    manager_ = std::make_unique<hid::HidManager>(std::move(backend));
    manager_->setDeviceMatchingMultiple(std::move(matches));
    // The matching and removal callbacks share ownership of the state. They are registered before
    // the manager is scheduled and opened, so that devices already present are reported too.
    auto state = state_;
    manager_->registerDeviceMatchingCallback([state](const hid::HidDeviceRef& d) { state->arrived(d); });
    manager_->registerDeviceRemovalCallback([state](const hid::HidDeviceRef& d) { state->removed(d); });
    manager_->scheduleWithRunLoop(loopThread_.loop());
    if (manager_->open() != hid::kIOReturnSuccess) throw std::runtime_error("the test host's HID manager did not open");
}

TestHost::~TestHost() {
    // The list is copied so that the callbacks are cleared without holding the mutex, which
    // input() also takes. They hold a plain pointer to the state, and a caller may keep a device
    // reference longer than this host, so they must go before the state does.
    std::vector<hid::HidDeviceRef> devices;
    {
        std::lock_guard lock(state_->mutex);
        devices = state_->devices;
    }
    for (const auto& d : devices) d->setInputReportCallback({});
    manager_->close();
    manager_->unscheduleFromRunLoop();
    manager_.reset();
}

hid::HidDeviceRef TestHost::waitForDevice(const std::string& serial, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] {
        return state_->current && state_->current->stringProperty(hid::kSerialNumberKey) == serial;
    });
    if (state_->current && state_->current->stringProperty(hid::kSerialNumberKey) == serial) return state_->current;
    return nullptr;
}

hid::HidDeviceRef TestHost::waitForReturn(const std::string& serial, const hid::HidDeviceRef& before,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The serial alone is not enough: until the removal is noticed, current is still the interface
    // from before the restart. Comparing with the earlier reference tells the two apart.
    const auto back = [&] {
        return state_->current && state_->current != before &&
               state_->current->stringProperty(hid::kSerialNumberKey) == serial;
    };
    state_->changed.wait_for(lock, timeout, back);
    return back() ? state_->current : nullptr;
}

// Looks through all listed devices rather than current, and is true at once if no mail interface
// with this serial is present.
bool TestHost::waitForRemoval(const std::string& serial, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return std::none_of(state_->devices.begin(), state_->devices.end(), [&](const hid::HidDeviceRef& d) {
            return d->stringProperty(hid::kSerialNumberKey) == serial &&
                   d->integerProperty(hid::kPrimaryUsagePageKey) == kMailUsagePage;
        });
    });
}

std::vector<hid::HidDeviceRef> TestHost::devices() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

// Returns false without a device, for a mail too long for the frame, or if any report fails.
// Reports are written after the mutex is released.
bool TestHost::send(ByteView mail, std::uint8_t progId) {
    hid::HidDeviceRef device;
    Bytes frame;
    {
        std::lock_guard lock(state_->mutex);
        device = state_->current;
        // The length field counts 3 header bytes besides the mail, so 65532 is the largest mail
        // that fits 16 bits.
        if (!device || mail.size() > 65532) return false;
        // The sequence number has 4 bits, wraps from 15 to 0 and travels in the upper half of its
        // byte. The first mail carries 1.
        state_->txSequence = static_cast<std::uint8_t>((state_->txSequence + 1) & 0x0F);
        const std::size_t length = mail.size() + 3;
        frame = {0x10,
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length & 0xFF),
                 static_cast<std::uint8_t>(state_->txSequence << 4),
                 progId,
                 1};
    }
    frame.insert(frame.end(), mail.begin(), mail.end());
    const auto outputSize = device->integerProperty(hid::kMaxOutputReportSizeKey).value_or(64);
    if (outputSize < 2) return false;
    // One byte of each report is the report id. With 64-byte reports, a 992-byte firmware chunk
    // becomes a 1002-byte mail and a 1008-byte frame, which fills exactly 16 reports of 63 bytes.
    const std::size_t chunk = static_cast<std::size_t>(outputSize - 1);
    bool ok = true;
    for (std::size_t at = 0; at < frame.size(); at += chunk) {
        Bytes report(static_cast<std::size_t>(outputSize), 0);
        report[0] = 0x58;
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), std::min(chunk, frame.size() - at),
                    report.begin() + 1);
        // setReport stands before ok so that the remaining reports still go out after one has
        // failed.
        ok = device->setReport(hid::ReportType::output, 0x58, report.data(), report.size()) == hid::kIOReturnSuccess &&
             ok;
    }
    return ok;
}

bool TestHost::sendHex(const std::string& hex, std::uint8_t progId) { return send(fromHex(hex), progId); }

// Takes the oldest match and leaves other mails in the inbox for later calls, so answers may be
// awaited in a different order than they came. The match function runs with the mutex held and
// must not call back into this host.
std::optional<Bytes> TestHost::takeMail(const std::function<bool(const Bytes&)>& match,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    std::optional<Bytes> found;
    state_->changed.wait_for(lock, timeout, [&] {
        auto it = std::find_if(state_->inbox.begin(), state_->inbox.end(), match);
        if (it == state_->inbox.end()) return false;
        found = std::move(*it);
        state_->inbox.erase(it);
        return true;
    });
    return found;
}

std::optional<Bytes> TestHost::takeMail(std::uint16_t primitive, std::chrono::milliseconds timeout) {
    return takeMail([primitive](const Bytes& m) { return primitiveOf(m) == primitive; }, timeout);
}

std::vector<Bytes> TestHost::history() const {
    std::lock_guard lock(state_->mutex);
    return state_->history;
}

std::size_t TestHost::skippedReports() const {
    std::lock_guard lock(state_->mutex);
    return state_->skipped;
}

std::uint8_t TestHost::startCharacter() const {
    std::lock_guard lock(state_->mutex);
    return state_->startCharacter;
}

// Skips anything that is not a hex digit, even between the two digits of a byte, and drops an
// unpaired last digit.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// A mail too short to hold a primitive gives 0.
std::uint16_t primitiveOf(ByteView mail) { return mail.size() >= 2 ? le16(mail, 0) : 0; }

Bytes hostFwuStartReq(std::uint16_t session, std::uint32_t fileSize, std::uint32_t deviceId,
                      const std::array<std::uint8_t, 5>& buildTime, std::uint8_t flags, std::uint16_t chunkSize,
                      std::uint8_t window, std::uint32_t crc) {
    Bytes f;
    put16(f, session);
    put32(f, fileSize);
    put32(f, deviceId);
    f.insert(f.end(), buildTime.begin(), buildTime.end());
    f.push_back(flags);
    put16(f, chunkSize);
    f.push_back(window);
    put32(f, crc);
    return headed(0x4F00, f);
}

Bytes hostFwuDataInd(std::uint16_t session, std::uint32_t offset, ByteView data) {
    Bytes f;
    put16(f, session);
    put32(f, offset);
    f.insert(f.end(), data.begin(), data.end());
    return headed(0x4F02, f);
}

Bytes hostFwuEndReq(std::uint16_t session, std::uint32_t fileSize, std::uint32_t crc) {
    Bytes f;
    put16(f, session);
    put32(f, fileSize);
    put32(f, crc);
    return headed(0x4F04, f);
}

Bytes hostFwuAbortInd(std::uint16_t session, std::uint8_t reason) {
    Bytes f;
    put16(f, session);
    f.push_back(reason);
    return headed(0x4F06, f);
}

// Sends start, data and end requests in turn and stops at the first refusal, error or lasting
// silence. The result's optional fields stay empty for steps that were not reached.
FirmwareTransferResult transferFirmware(TestHost& host, ByteView file, const FirmwareTransfer& how) {
    FirmwareTransferResult result;
    // The device id at offset 4 and the build time at 56 to 60 are read from the file header; a
    // shorter file returns an untouched result and sends nothing.
    if (file.size() < 72) return result;
    const auto size = static_cast<std::uint32_t>(file.size());
    const std::uint32_t crc = crc32(file);
    std::array<std::uint8_t, 5> buildTime{};
    std::copy_n(file.begin() + 56, 5, buildTime.begin());
    const std::uint16_t session = how.session;

    // Engine mails of this session (READY_IND carries none).
    auto ofSession = [session](std::uint16_t primitive, std::size_t length) {
        return [session, primitive, length](const Bytes& m) {
            return m.size() >= 4 + length && primitiveOf(m) == primitive && le16(m, 2) >= length &&
                   le16(m, 4) == session;
        };
    };

    host.send(hostFwuStartReq(session, size, le32(file, 4), buildTime, how.flags, how.chunkSize, how.window, crc));
    const auto cfm = host.takeMail(ofSession(0x4F01, 6), how.answerTimeout);
    if (!cfm) {
        result.noAnswer = true;
        host.send(hostFwuAbortInd(session, 1));
        return result;
    }
    result.startResult = (*cfm)[6];
    if (*result.startResult != 0) return result;
    // The base's answer, not the request, sets the chunk size and window. Zero in either would
    // leave the loop below unable to send.
    result.chunkSize = le16(*cfm, 7);
    result.window = (*cfm)[9];
    if (result.chunkSize == 0 || result.window == 0) return result;

    const std::uint32_t chunk = result.chunkSize;
    std::uint32_t next = 0, acked = 0;
    int timeouts = 0;
    while (acked < size) {
        // Keeps at most a window of unacknowledged bytes under way: 992 times 8 is 7936.
        while (next < size && next - acked < chunk * result.window) {
            const std::uint32_t n = std::min(chunk, size - next);
            host.send(hostFwuDataInd(session, next, file.subspan(next, n)));
            next += n;
        }
        const auto ack = host.takeMail(ofSession(0x4F03, 7), how.ackTimeout);
        if (!ack) {
            // Counts silences in a row, since progress or a resend request resets it. With a limit
            // of 2, the first silence resends from the last acknowledged offset and the second
            // aborts.
            if (++timeouts >= how.ackTimeouts) {
                result.noAnswer = true;
                host.send(hostFwuAbortInd(session, 1));
                return result;
            }
            next = acked;
            ++result.resends;
            continue;
        }
        const std::uint32_t nextOffset = le32(*ack, 6);
        const std::uint8_t code = (*ack)[10];
        // Code 6 asks for a resend from the given offset: 1984 makes the third 992-byte chunk the
        // next one sent. The bounds keep acked from moving back or past the end of the file.
        if (code == 6) {
            timeouts = 0;
            acked = std::max(acked, std::min(nextOffset, size));
            next = acked;
            ++result.resends;
            continue;
        }
        if (code != 0) {
            result.dataResult = code;
            host.send(hostFwuAbortInd(session, 2));
            return result;
        }
        // An acknowledgement that does not advance is ignored and leaves the timeout count as it
        // is.
        if (nextOffset > acked && nextOffset <= size) {
            timeouts = 0;
            acked = nextOffset;
            // Multiplied in 64 bits, because 32 would overflow beyond about 42.9 million bytes.
            // Rounded down, 992 of 20000 bytes is 4, and a percentage is recorded only when it
            // rises.
            const auto percent = static_cast<std::uint8_t>(static_cast<std::uint64_t>(acked) * 100 / size);
            if (result.progress.empty() || percent > result.progress.back()) result.progress.push_back(percent);
        }
    }

    host.send(hostFwuEndReq(session, size, crc));
    const auto end = host.takeMail(ofSession(0x4F05, 4), how.answerTimeout);
    if (!end) {
        result.noAnswer = true;
        host.send(hostFwuAbortInd(session, 1));
        return result;
    }
    result.endResult = (*end)[6];
    result.restart = (*end)[7] == 1;
    return result;
}

}  // namespace simulator
