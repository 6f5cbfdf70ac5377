// The kinds of the IPC frames in a byte stream, read as the bytes come, without
// keeping the frames: a raw peer of a service (a test's or a benchmark's) learns
// which of the frames it was sent are replies. Allocates nothing, so a forked
// child may use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Platform/Xpc/Wire.h"

namespace platform::testsupport {

class FrameKinds {
public:
    // Takes the next `size` bytes of the stream and calls `whole(kind)` for each
    // frame that ends in them.
    template <class Whole>
    void take(const std::uint8_t* data, std::size_t size, Whole&& whole) {
        constexpr std::size_t kHeader = xpc::wire::kFrameHeaderSize;
        for (std::size_t k = 0; k < size;) {
            if (headerBytes_ < kHeader) {
                length_ = (length_ << 8) | data[k++];
                ++headerBytes_;
            } else if (headerBytes_ == kHeader) {
                kind_ = static_cast<xpc::wire::MessageKind>(data[k++]);
                left_ = length_ > 0 ? length_ - 1 : 0;
                ++headerBytes_;
            } else {
                const auto skip = std::min(left_, size - k);
                left_ -= skip;
                k += skip;
            }
            if (headerBytes_ > kHeader && left_ == 0) {
                whole(kind_);
                headerBytes_ = 0;
                length_ = 0;
            }
        }
    }

private:
    std::size_t headerBytes_ = 0;  // of the length and the kind
    std::uint32_t length_ = 0;
    xpc::wire::MessageKind kind_{};
    std::size_t left_ = 0;  // of the message after its kind
};

}  // namespace platform::testsupport
