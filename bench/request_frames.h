// The bytes the device request puts on the IPC socket: the invocation's frame
// and the reply's, each without its 4-byte length (the raw peer adds its own) -
// what the raw and D-Bus anchors of the request benchmarks carry.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "Platform/Xpc/Wire.h"

namespace bench {

// The request's bytes and the size of the reply's.
inline std::pair<std::vector<std::uint8_t>, std::size_t> deviceRequestFrames(
    const std::shared_ptr<gearbase::DeviceID>& deviceId, const std::shared_ptr<gearbase::Device>& device) {
    using namespace platform::xpc;
    wire::Message request{wire::MessageKind::invocation, 1,
                          "deviceFor:completion:", wire::archiveValues(Values{ObjectPtr(deviceId)})};
    wire::Message reply{wire::MessageKind::reply, 1, "", wire::archiveValues(Values{ObjectPtr(device), Nil{}})};
    auto requestFrame = wire::encodeFrame(request);
    requestFrame.erase(requestFrame.begin(), requestFrame.begin() + wire::kFrameHeaderSize);
    return {requestFrame, wire::encodeFrame(reply).size() - wire::kFrameHeaderSize};
}

}  // namespace bench
