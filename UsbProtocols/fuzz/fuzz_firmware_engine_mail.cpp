// Fuzz target: the firmware engine while an update runs. For every input the
// harness starts an update of a small firmware file (chunks of at most 64 bytes,
// a window of 4) and plays the base: the input is a list of mails, each
// [flags u8][length u8][length bytes]. Flag 1 puts the running session into the
// mail, flag 2 (a data acknowledgement) the end of the data sent so far as the
// next offset, flag 4 one chunk less than that (a gap, as a base that missed a
// chunk reports it). After each mail the engine takes, the harness gives it a
// moment to send its next one, so that start, data acknowledgements, resends and
// end are all reached. The bytes also go through the mail parser as they are.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Simulator/FwuFile.h"
#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"

namespace {

using namespace usbprotocols;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSerial = "fuzz";
constexpr uint16_t kChunk = 64;

// What the engine sent (the harness's side of the transport).
struct Sent {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    uint16_t session = 0;
    uint32_t dataEnd = 0;
};
Sent sent;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool transport(const std::string&, const Bytes& mail) {
    std::lock_guard lock(sent.mutex);
    ++sent.count;
    if (mail.size() >= 6) {
        const uint16_t primitive = le16(mail.data());
        const uint8_t* body = mail.data() + 4;
        const std::size_t length = mail.size() - 4;
        if (primitive == FWU_START_REQ) sent.session = le16(body);
        if (primitive == FWU_DATA_IND && length >= 6) {
            sent.dataEnd = std::max<uint32_t>(sent.dataEnd, le32(body + 2) + static_cast<uint32_t>(length - 6));
        }
    }
    sent.changed.notify_all();
    return true;
}

void noNotify(bool) {}
void noStatus(uint16_t, uint8_t) {}
void noProgress(uint16_t, uint8_t, uint8_t) {}

// A firmware file of 1000 bytes, built as the emulated base reads them. It lives
// in memory only, named by its descriptor (the engine reads it again at every
// start), so that nothing of it stays behind however the process ends: libFuzzer
// ends a run that crashed or timed out without running destructors or exit
// handlers.
std::string firmwareFile() {
    Bytes payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes file = simulator::buildFwuFile(0x00120004, "M44", "EU", {0x24, 0x05, 0x17, 0x14, 0x30}, payload);
    const int fd = ::memfd_create("a.fwu", 0);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < file.size()) {
        const ssize_t n = ::write(fd, file.data() + written, file.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

void setUp() {
    static const bool done = [] {
        FwuEngineTimings timings;
        // Long waits: within one input the engine moves only on the harness's mails.
        timings.startTimeout = 20s;
        timings.ackTimeout = 20s;
        timings.endTimeout = 20s;
        timings.chunkSize = kChunk;
        timings.window = 4;
        FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(timings);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport(transport);
        FirmwareUpdateVeneer::FirmwareUpdate_RegisterForEvents(noNotify, noStatus, noProgress);
        if (FirmwareUpdateVeneer::FirmwareUpdate_Constructor(kSerial) != 0) std::abort();
        if (!FirmwareUpdateVeneer::FirmwareUpdate_AddPath(firmwareFile().c_str(), true, true)) std::abort();
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FwuBaseMail parsed;
    parseFwuBaseMail(data, size, parsed);

    setUp();
    {
        std::lock_guard lock(sent.mutex);
        sent.session = 0;
        sent.dataEnd = 0;
    }
    // A fresh run for every input: the previous one ends first.
    FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate();
    {
        std::unique_lock lock(sent.mutex);
        sent.changed.wait_for(lock, 5s, [] { return sent.session != 0; });
    }

    std::size_t pos = 0;
    for (int mails = 0; mails < 64 && pos + 2 <= size; ++mails) {
        const uint8_t flags = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        Bytes mail(data + pos + 2, data + pos + 2 + length);
        pos += 2 + length;
        uint64_t before = 0;
        {
            std::lock_guard lock(sent.mutex);
            before = sent.count;
            if ((flags & 1) && mail.size() >= 6) put16(mail.data() + 4, sent.session);
            if ((flags & 6) && mail.size() >= 10 && le16(mail.data()) == FWU_DATA_ACK) {
                uint32_t offset = sent.dataEnd;
                if ((flags & 4) && offset >= kChunk) offset -= kChunk;
                put32(mail.data() + 6, offset);
            }
        }
        if (FirmwareUpdateVeneer::FirmwareUpdate_HandleMail(kSerial, mail.data(), static_cast<uint32_t>(mail.size()))) {
            std::unique_lock lock(sent.mutex);
            sent.changed.wait_for(lock, 2ms, [&] { return sent.count != before; });
        }
    }
    return 0;
}
