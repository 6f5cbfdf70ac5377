/*
 * Turns the engine's requests into mail bytes and the base's answers into an FwuBaseMail. The
 * builders write their fields in wire order and hand them to finishMail with the primitive; the
 * parser does the reverse, starting with readMailHead.
 */
#include "UsbProtocols/FirmwareEngineMails.h"

#include "UsbProtocols/WireCodec.h"

namespace usbprotocols {

// The order of the writes is the wire layout, so it must not be rearranged.
std::vector<uint8_t> buildFwuStartReq(const FwuStartRequest& r) {
    ByteWriter w;
    w.u16(r.session);
    w.u32(r.fileSize);
    w.u32(r.deviceId);
    w.bytes(r.buildTime, 5);
    w.u8(r.flags);
    w.u16(r.chunkSize);
    w.u8(r.window);
    w.u32(r.crc32);
    return finishMail(FWU_START_REQ, w.data());
}

std::vector<uint8_t> buildFwuDataInd(uint16_t session, uint32_t offset, const uint8_t* data, std::size_t n) {
    ByteWriter w;
    w.u16(session);
    w.u32(offset);
    w.bytes(data, n);
    return finishMail(FWU_DATA_IND, w.data());
}

std::vector<uint8_t> buildFwuEndReq(uint16_t session, uint32_t fileSize, uint32_t crc32) {
    ByteWriter w;
    w.u16(session);
    w.u32(fileSize);
    w.u32(crc32);
    return finishMail(FWU_END_REQ, w.data());
}

std::vector<uint8_t> buildFwuAbortInd(uint16_t session, uint8_t reason) {
    ByteWriter w;
    w.u16(session);
    w.u8(reason);
    return finishMail(FWU_ABORT_IND, w.data());
}

bool parseFwuBaseMail(const uint8_t* data, std::size_t size, FwuBaseMail& out) {
    MailHead head;
    if (readMailHead(data, size, head) != HeadResult::Ok) return false;
    ByteReader r(head.body, head.length);
    FwuBaseMail m;
    m.primitive = head.primitive;
    bool ok = false;
    switch (head.primitive) {
        // Each chain stops at the first field that cannot be read. Bytes behind the last field are
        // not looked at, so a longer body still parses.
        case FWU_START_CFM: ok = r.u16(m.session) && r.u8(m.result) && r.u16(m.chunkSize) && r.u8(m.window); break;
        case FWU_DATA_ACK: ok = r.u16(m.session) && r.u32(m.nextOffset) && r.u8(m.result); break;
        case FWU_END_CFM: ok = r.u16(m.session) && r.u8(m.result) && r.u8(m.restart); break;
        case FWU_READY_IND: ok = r.u8(m.ready); break;
        default: return false;
    }
    // On failure `out` keeps its old content.
    if (ok) out = m;
    return ok;
}

}  // namespace usbprotocols
