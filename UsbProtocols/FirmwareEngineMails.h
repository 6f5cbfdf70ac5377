// Mails of the firmware engine's transfer protocol between host and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbprotocols {

enum FwuEnginePrimitive : uint16_t {
    FWU_START_REQ = 0x4F00,
    FWU_START_CFM = 0x4F01,
    FWU_DATA_IND = 0x4F02,
    FWU_DATA_ACK = 0x4F03,
    FWU_END_REQ = 0x4F04,
    FWU_END_CFM = 0x4F05,
    FWU_ABORT_IND = 0x4F06,
    FWU_READY_IND = 0x4F07,
};

// Result byte of START_CFM, DATA_ACK and END_CFM.
enum FwuTransferResult : uint8_t {
    FWU_RESULT_OK = 0,
    FWU_RESULT_NOT_MATCHING = 1,
    FWU_RESULT_BUSY = 2,
    FWU_RESULT_NO_CAPABILITY = 3,
    FWU_RESULT_BAD_ARGUMENTS = 4,
    FWU_RESULT_UNKNOWN_SESSION = 5,
    FWU_RESULT_BAD_OFFSET = 6,
    FWU_RESULT_CRC_MISMATCH = 7,
    FWU_RESULT_FLASH_ERROR = 8,
    FWU_RESULT_ALREADY_RUNNING = 9,
};

enum FwuAbortReason : uint8_t { FWU_ABORT_STOPPED = 0, FWU_ABORT_NO_ANSWER = 1, FWU_ABORT_ERROR = 2 };

struct FwuStartRequest {
    uint16_t session = 0;
    uint32_t fileSize = 0;
    uint32_t deviceId = 0;
    uint8_t buildTime[5] = {};
    uint8_t flags = 0;
    uint16_t chunkSize = 0;
    uint8_t window = 0;
    uint32_t crc32 = 0;
};

std::vector<uint8_t> buildFwuStartReq(const FwuStartRequest& r);
std::vector<uint8_t> buildFwuDataInd(uint16_t session, uint32_t offset, const uint8_t* data, std::size_t n);
std::vector<uint8_t> buildFwuEndReq(uint16_t session, uint32_t fileSize, uint32_t crc32);
std::vector<uint8_t> buildFwuAbortInd(uint16_t session, uint8_t reason);

// A base-to-host engine mail, as far as its primitive defines fields.
struct FwuBaseMail {
    uint16_t primitive = 0;
    uint16_t session = 0;
    uint8_t result = 0;
    uint16_t chunkSize = 0;   // START_CFM
    uint8_t window = 0;       // START_CFM
    uint32_t nextOffset = 0;  // DATA_ACK
    uint8_t restart = 0;      // END_CFM
    uint8_t ready = 0;        // READY_IND
};

// False for mails that are not base-to-host engine mails or are too short.
bool parseFwuBaseMail(const uint8_t* data, std::size_t size, FwuBaseMail& out);

}  // namespace usbprotocols
