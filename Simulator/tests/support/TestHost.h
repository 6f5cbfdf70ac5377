// A minimal host for tests and benchmarks of the emulated base. Like the base it
// is written from the wire-format document alone: it frames mails into output
// reports and gathers input reports back into mails without the host libraries,
// and it can drive a firmware transfer the way the document describes it.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/Hid.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/DeviceCodec.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simulator {

class TestHost {
public:
    // Runs a HID manager on `backend` for the given vendor and product ids.
    TestHost(std::shared_ptr<platform::hid::VirtualHidBackend> backend,
             std::vector<platform::hid::DeviceMatch> matches);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Waits until the mail interface (usage page 0xFF58) of the base with this
    // serial number is present and makes it the one this host talks to.
    platform::hid::HidDeviceRef waitForDevice(const std::string& serial, std::chrono::milliseconds timeout);
    // Waits until the base is back after a restart: its mail interface present and
    // not `before` (the host hears the removal and the return on its own thread,
    // a moment after the base is back on the bus), and makes it the current one.
    platform::hid::HidDeviceRef waitForReturn(const std::string& serial, const platform::hid::HidDeviceRef& before,
                                              std::chrono::milliseconds timeout);
    // Waits until that interface is gone.
    bool waitForRemoval(const std::string& serial, std::chrono::milliseconds timeout);
    // All interfaces the manager holds now.
    std::vector<platform::hid::HidDeviceRef> devices() const;

    // Frames one mail and writes it (destination task 1); true when every output
    // report was accepted.
    bool send(ByteView mail, std::uint8_t progId = 1);
    bool sendHex(const std::string& hex, std::uint8_t progId = 1);

    // The first gathered mail (oldest first) that `match` accepts, taken out of
    // the inbox; waits up to `timeout` for one. A mail runs to its frame's end.
    std::optional<Bytes> takeMail(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds timeout);
    std::optional<Bytes> takeMail(std::uint16_t primitive, std::chrono::milliseconds timeout);
    // Every mail gathered so far, taken or not.
    std::vector<Bytes> history() const;
    std::size_t skippedReports() const;
    std::uint8_t startCharacter() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    platform::dispatch::RunLoopThread loopThread_;
    std::unique_ptr<platform::hid::HidManager> manager_;
};

Bytes fromHex(const std::string& hex);
std::uint16_t primitiveOf(ByteView mail);

// Host-direction firmware mails.
Bytes hostFwuStartReq(std::uint16_t session, std::uint32_t fileSize, std::uint32_t deviceId,
                      const std::array<std::uint8_t, 5>& buildTime, std::uint8_t flags, std::uint16_t chunkSize,
                      std::uint8_t window, std::uint32_t crc);
Bytes hostFwuDataInd(std::uint16_t session, std::uint32_t offset, ByteView data);
Bytes hostFwuEndReq(std::uint16_t session, std::uint32_t fileSize, std::uint32_t crc);
Bytes hostFwuAbortInd(std::uint16_t session, std::uint8_t reason);

struct FirmwareTransfer {
    std::uint16_t session = 1;
    std::uint8_t flags = 0x03;  // write even the same build, restart afterwards
    std::uint16_t chunkSize = 992;
    std::uint8_t window = 8;
    std::chrono::milliseconds answerTimeout{10000};  // START_CFM, END_CFM
    std::chrono::milliseconds ackTimeout{2000};
    int ackTimeouts = 4;
};

struct FirmwareTransferResult {
    std::optional<std::uint8_t> startResult;  // none: no START_CFM
    std::optional<std::uint8_t> endResult;    // none: no END_CFM
    std::optional<std::uint8_t> dataResult;   // a DATA_ACK result other than 0 and 6
    bool restart = false;
    bool noAnswer = false;  // the transfer ended on time-outs (ABORT_IND reason 1 sent)
    std::uint16_t chunkSize = 0;
    std::uint8_t window = 0;
    std::vector<std::uint8_t> progress;  // whole percents of acknowledged bytes, rising
    int resends = 0;                     // restarts of the data from an acknowledged offset
    bool succeeded() const { return endResult == std::uint8_t{0}; }
};

// Transfers `file` to the base the host talks to, blocking until it ends.
FirmwareTransferResult transferFirmware(TestHost& host, ByteView file, const FirmwareTransfer& how = {});

}  // namespace simulator
