/*
 * Reads firmware files and decides whether they are usable. Both readers open the file through
 * openFirmware, which bounds its length, and pass the header to parseFwuHeader; readFwuFile goes
 * on to check the payload against the CRC in that header. Failures come back as false with a text
 * in `error`.
 */
#include "UsbProtocols/FirmwareFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Platform/Files/RegularFile.h"
#include "UsbProtocols/WireCodec.h"

namespace usbprotocols {

namespace {

// Checks one packed decimal byte: 0x59 gives 59, while 0x5A fails because its low digit is 10.
bool validBcd(uint8_t b, unsigned low, unsigned high) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
    unsigned v = (b >> 4) * 10u + (b & 0x0Fu);
    return v >= low && v <= high;
}

// A zero-padded ASCII field: printable up to the first zero, zeros after it.
bool readTextField(const uint8_t* p, std::size_t n, std::string& out) {
    // A field filled to its last byte has no terminating zero; `end` then equals `n` and the loop
    // below has nothing to check.
    std::size_t end = 0;
    while (end < n && p[end] != 0) {
        if (p[end] < 0x20 || p[end] > 0x7E) return false;
        ++end;
    }
    for (std::size_t i = end; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    out.assign(reinterpret_cast<const char*>(p), end);
    return true;
}

// read may deliver less than asked, so this goes on until `n` bytes are in. An end of file before
// that, as with a file that has shrunk since its length was taken, counts as failure.
bool readFully(int fd, uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, out + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Opens a regular file of bounded size; never waits for a FIFO's writer or a device.
platform::files::FileDescriptor openFirmware(const std::string& path, uint64_t& length, std::string& error) {
    std::error_code code;
    struct stat st {};
    auto fd = platform::files::openRegularFile(path, code, {kMaxFwuFileLength, platform::files::Links::follow}, &st);
    if (!fd) {
        error = code.category() == platform::files::fileErrorCategory()
                    ? code.message()
                    : fmt::format("cannot open: {}", code.message());
        return fd;
    }
    length = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace

uint32_t crc32Of(const uint8_t* data, std::size_t size) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes the length as uInt, which can be narrower than size_t, so large input is fed
        // in pieces of at most 1 GiB.
        const uInt part = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = ::crc32(crc, data, part);
        data += part;
        size -= part;
    }
    return static_cast<uint32_t>(crc);
}

bool parseFwuHeader(const uint8_t* data, std::size_t size, uint64_t fileLength, FwuFileInfo& info, std::string& error) {
    if (data == nullptr || size < kFwuHeaderLength) {
        error = "shorter than the header";
        return false;
    }
    if (std::memcmp(data, kFwuMagic.data(), kFwuMagic.size()) != 0) {
        error = "not a firmware file";
        return false;
    }
    FwuFileInfo out;
    // The fields after the magic take 4 + 32 + 16 + 5 + 3 + 4 + 4 = 68 bytes, exactly what the
    // reader holds, so the single reads need no check. Change the layout and kFwuHeaderLength
    // together.
    ByteReader r(data + 4, kFwuHeaderLength - 4);
    r.u32(out.deviceId);
    const uint8_t* model = nullptr;
    const uint8_t* variant = nullptr;
    const uint8_t* build = nullptr;
    r.bytes(32, model);
    r.bytes(16, variant);
    r.bytes(5, build);
    r.skip(3);
    r.u32(out.payloadLength);
    r.u32(out.payloadCrc);
    if (!readTextField(model, 32, out.modelName) || out.modelName.empty() || !readTextField(variant, 16, out.variant)) {
        error = "bad model name or variant";
        return false;
    }
    if (!validBcd(build[0], 0, 99) || !validBcd(build[1], 1, 12) || !validBcd(build[2], 1, 31) ||
        !validBcd(build[3], 0, 23) || !validBcd(build[4], 0, 59)) {
        error = "bad build time";
        return false;
    }
    std::memcpy(out.buildTime.data(), build, 5);
    // A file of 172 bytes must announce a payload of 100. The sum is made in 64 bits so that a
    // huge announced length cannot wrap round to a match.
    if (out.payloadLength == 0 || fileLength != kFwuHeaderLength + uint64_t{out.payloadLength}) {
        error = "payload length does not match the file";
        return false;
    }
    info = std::move(out);
    return true;
}

bool readFwuFileInfo(const std::string& path, FwuFileInfo& info, std::string& error) {
    uint64_t length = 0;
    const auto fd = openFirmware(path, length, error);
    if (!fd) return false;
    std::array<uint8_t, kFwuHeaderLength> header{};
    if (length < kFwuHeaderLength || !readFully(fd.get(), header.data(), header.size())) {
        error = "shorter than the header";
        return false;
    }
    return parseFwuHeader(header.data(), header.size(), length, info, error);
}

bool readFwuFile(const std::string& path, std::vector<uint8_t>& bytes, FwuFileInfo& info, std::string& error) {
    uint64_t length = 0;
    const auto fd = openFirmware(path, length, error);
    if (!fd) return false;
    std::vector<uint8_t> data(static_cast<std::size_t>(length));
    if (!readFully(fd.get(), data.data(), data.size())) {
        error = "cannot read the file";
        return false;
    }
    // Must come before the CRC: it proves that payloadLength bytes really follow the header.
    // `info` is already filled if the CRC then fails, whereas `bytes` is not.
    if (!parseFwuHeader(data.data(), data.size(), length, info, error)) return false;
    if (crc32Of(data.data() + kFwuHeaderLength, info.payloadLength) != info.payloadCrc) {
        error = "payload CRC mismatch";
        return false;
    }
    bytes = std::move(data);
    return true;
}

}  // namespace usbprotocols
