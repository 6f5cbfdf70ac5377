/*
 * Turns Linux hidraw nodes into HidDevice objects for one HidBackendSink. start() lists the nodes
 * a HidrawSource knows and watches it for events; makeDevice() reads a node's properties from
 * sysfs and pairs the HidDevice with an IoState, which its LinuxIo and the run loop's read handler
 * share. Once a device is opened, onReadable() passes its input reports on, while setReport()
 * writes on the caller's thread. The backend's mutex may be held while a device's IoState mutex is
 * taken, so code holding an IoState mutex must not call back into the backend. Sink calls are made
 * with both released.
 */
#include "Platform/Hid/LinuxHidBackend.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/ReportDescriptor.h"
#include "Platform/Logging/Logging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace platform::hid {

namespace fs = std::filesystem;
using logging::Level;

namespace {

constexpr std::string_view kScope = "Hid";
// Largest report hidraw hands out in one read.
constexpr std::size_t kReadBufferSize = 16384;
// Bounds for sysfs attribute files (a report descriptor is at most 4 KiB).
constexpr std::size_t kMaxAttributeSize = 64 * 1024;
// The bus number of USB in HID_ID.
constexpr std::int64_t kBusUsb = 0x0003;

// Takes a positive errno value; callers that hold a negative return code negate it first.
std::string errnoText(int error) { return std::strerror(error); }

// ------------------------------------------------------------------ sysfs

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads up to a fixed bound and trims to what arrived, because the size sysfs gives for an
    // attribute file need not match its content. A short read sets the stream's fail bit, which is
    // expected here; none is returned only when the file cannot be opened.
    std::string data(kMaxAttributeSize, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// Sysfs ends its text attributes with a newline, which parseInteger() would reject, so line ends
// are cut off here. An empty file gives an empty text, not none.
std::optional<std::string> readAttribute(const fs::path& dir, const char* name) {
    auto text = readFile(dir / name);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

// Accepts a text only if all of it, apart from surrounding spaces, is one non-negative number that
// fits. In base 16, "0210" gives 528, while "0x12" gives none because from_chars stops at the 'x'.
std::optional<std::int64_t> parseInteger(std::string_view text, int base) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Splits the file into KEY=value lines at the first '=', so a value may itself contain one. Lines
// without '=' are skipped, the first of two equal keys wins, and an unreadable file gives an empty
// map.
std::map<std::string, std::string> readUevent(const fs::path& dir) {
    std::map<std::string, std::string> values;
    auto text = readFile(dir / "uevent");
    if (!text) return values;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + pos, end - pos);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        // After a last line without a newline this is one past the size, which ends the loop.
        pos = end + 1;
    }
    return values;
}

// "BBBB:VVVVVVVV:PPPPPPPP" (hexadecimal bus, vendor, product).
bool parseHidId(const std::string& text, std::int64_t& bus, std::int64_t& vendor, std::int64_t& product) {
    // For example, "0003:00001234:00005678" gives bus 3, vendor 0x1234 and product 0x5678.
    auto first = text.find(':');
    if (first == std::string::npos) return false;
    auto second = text.find(':', first + 1);
    if (second == std::string::npos) return false;
    auto b = parseInteger(std::string_view(text).substr(0, first), 16);
    auto v = parseInteger(std::string_view(text).substr(first + 1, second - first - 1), 16);
    auto p = parseInteger(std::string_view(text).substr(second + 1), 16);
    // The outputs are written only when all three parts parse, so on failure the caller's starting
    // values stay as they were.
    if (!b || !v || !p) return false;
    bus = *b;
    vendor = *v;
    product = *p;
    return true;
}

// Bus number in the top byte, then one nibble per port of the device's path
// ("2.1.3"), as a location id reads.
std::optional<std::int64_t> locationId(const fs::path& usbDir) {
    auto bus = readAttribute(usbDir, "busnum");
    auto path = readAttribute(usbDir, "devpath");
    if (!bus || !path) return std::nullopt;
    auto busNumber = parseInteger(*bus, 10);
    if (!busNumber || *busNumber > 0xFF) return std::nullopt;
    // Bus 2 with path "1.3" gives 0x02000000, then 1 << 20 and 3 << 16 are added, which makes
    // 0x02130000.
    std::int64_t location = *busNumber << 24;
    int shift = 20;
    std::string_view rest(*path);
    // The shift runs 20, 16, 12, 8, 4, 0, so six ports fit; deeper ones are left out of the id.
    while (!rest.empty() && shift >= 0) {
        auto dot = rest.find('.');
        auto port = parseInteger(rest.substr(0, dot), 10);
        if (!port) return std::nullopt;
        location |= (*port & 0xF) << shift;
        shift -= 4;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return location;
}

fs::path withoutTrailingSlash(const fs::path& path) {
    // A path ending in a slash has an empty last component after normalizing, which would make
    // parent_path() drop just the slash and would upset the comparison in isInside(). "/sys/a/"
    // becomes "/sys/a", while "/" stays as it is.
    fs::path p = path.lexically_normal();
    return p.has_filename() || p == p.root_path() ? p : p.parent_path();
}

// True when `path` lies strictly inside `root` (both lexically).
bool isInside(const fs::path& path, const fs::path& root) {
    const fs::path p = withoutTrailingSlash(path);
    const fs::path r = withoutTrailingSlash(root);
    if (p == r) return false;
    // Compares whole path components, not characters, so "/system/x" is not inside "/sys". The
    // path is inside when the root's components run out without a difference.
    auto [rIt, pIt] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return rIt == r.end();
}

// ------------------------------------------------------------------ device I/O

// An open node, shared by the reader, the writers and the owner: the last of
// them to let go closes it.
struct NodeDescriptor {
    explicit NodeDescriptor(int f) : fd(f) {}
    ~NodeDescriptor() {
        // The lock would outlive close() while the run loop's poll still holds
        // the open file; let go of it first.
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    // A copy would close the same descriptor number twice, and by the second time the number could
    // belong to another file.
    NodeDescriptor(const NodeDescriptor&) = delete;
    NodeDescriptor& operator=(const NodeDescriptor&) = delete;
    const int fd;
};

// What the backend learns from one device's sysfs folders.
struct SysfsDevice {
    Properties properties;
    // Bytes after the report-id byte of each output report, by report id.
    std::map<std::uint8_t, std::int64_t> outputReportSizes;
};

// The part of a device that its LinuxIo, the backend's table and the run loop's handler have in
// common. The fields above `mutex` are filled in by makeDevice() and must not change afterwards,
// since onReadable(), outputBytes() and setReport() read them without locking.
struct IoState {
    std::string node;
    NodeOpener opener;
    // Weak, so a device does not keep the run loop alive. Once the loop is gone, opening fails
    // with kIOReturnNotOpen and closing has nothing to unregister.
    std::weak_ptr<dispatch::RunLoop> loop;
    std::string accessRuleName;
    std::chrono::milliseconds writeTimeout{};
    // The value `retriesLeft` is refilled with after a successful open, or when udev reports a
    // known device that is not open.
    int accessRetries = 0;
    std::map<std::uint8_t, std::int64_t> outputReportSizes;
    // Set by the backend before the device is handed out. `offerAgainLater` asks
    // for the device to be offered again after the access-retry delay;
    // `gone` announces that the device went away under a read. Both run with
    // `mutex` not held.
    std::function<void()> offerAgainLater;
    std::function<void()> gone;

    // Guards the fields below; never held across a read or a write.
    mutable std::mutex mutex;
    // Set exactly while the device is open; `token` and `deliver` have meaning only together with
    // it.
    std::shared_ptr<NodeDescriptor> descriptor;
    dispatch::RunLoop::FdToken token = 0;
    InputReportCallback deliver;
    // How many more access refusals may still lead to another offer instead of an error in the
    // log.
    int retriesLeft = 0;

    // One write at a time, so reports of two writers never interleave.
    std::mutex writeMutex;

    // Used on the loop's thread only.
    std::vector<std::uint8_t> buffer;

    // Stops watching the node and lets go of it; mutex held. True when it was open.
    bool closeLocked() {
        if (!descriptor) return false;
        // The loop has to stop watching before the reference below goes, since that may close the
        // descriptor and free its number for another file.
        if (auto l = loop.lock()) l->removeFileDescriptor(token);
        // Drops just this reference. A read or write in progress holds its own copy, so the
        // descriptor stays valid until that call has finished.
        descriptor.reset();
        token = 0;
        deliver = nullptr;
        return true;
    }

    // The loop's handler for a readable node: one read, one report. Descriptor and callback are
    // copied under the mutex but used without it, so the callback may itself close the device or
    // send a report without deadlocking.
    void onReadable() {
        std::shared_ptr<NodeDescriptor> d;
        InputReportCallback callback;
        {
            std::lock_guard lock(mutex);
            d = descriptor;
            callback = deliver;
        }
        // The device may have been closed on another thread after the loop had already picked this
        // handler to run.
        if (!d) return;
        if (buffer.size() != kReadBufferSize) buffer.assign(kReadBufferSize, 0);
        // hidraw hands out one whole report per read, so the bytes need no further framing.
        const ssize_t n = ::read(d->fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (callback) callback(buffer.data(), static_cast<std::size_t>(n));
            return;
        }
        const int error = n < 0 ? errno : 0;
        // Nothing was read but the device is still there; the loop calls again when the node is
        // readable.
        if (error == EAGAIN || error == EINTR) return;
        // EIO or ENODEV: the device is gone (end of file only comes from stand-in
        // nodes). The node stays readable forever, and udev's "remove" may never
        // reach this process, so the device goes now.
        bool wasOpen = false;
        {
            std::lock_guard lock(mutex);
            // Between the read and this lock the device may have been closed and opened again. The
            // failure belongs to the old descriptor, so a newer one is left alone.
            if (descriptor == d) wasOpen = closeLocked();
        }
        // Somebody else closed the device first, so this is not reported as a device that went
        // away.
        if (!wasOpen) return;
        logging::log(Level::info, kScope, "{} is gone: {}", node,
                     error ? errnoText(error) : std::string("end of file"));
        // Leads to removeDevice(), which locks the backend's mutex. onMonitorReadable() takes an
        // IoState mutex while holding that one, so calling this with `mutex` held could deadlock.
        if (gone) gone();
    }

    // The bytes to write for one output report: the id byte, then exactly the
    // declared size. Shorter reports are padded with zeros; surplus bytes are
    // dropped only when they are all zero.
    std::optional<std::vector<std::uint8_t>> outputBytes(std::uint8_t reportId, const std::uint8_t* data,
                                                         std::size_t length) const {
        // With a declared size of 4, id 2 and data 02 AA BB are written as 02 AA BB 00 00. With id
        // 0 the data carries no id byte, so AA BB becomes 00 AA BB 00 00.
        const std::uint8_t* payload = data;
        std::size_t payloadLength = length;
        if (reportId != 0) {
            // The length is tested first, so that data[0] is not read from an empty report.
            if (length == 0 || data[0] != reportId) {
                logging::log(Level::error, kScope, "Output report {:#04x} for {} does not start with its id", reportId,
                             node);
                return std::nullopt;
            }
            ++payload;
            --payloadLength;
        }
        // Reports without a number are looked up under id 0. When the report descriptor could not
        // be parsed the map is empty, and every output report is refused here.
        const auto it = outputReportSizes.find(reportId);
        if (it == outputReportSizes.end()) {
            logging::log(Level::error, kScope, "{} declares no output report {:#04x}", node, reportId);
            return std::nullopt;
        }
        const auto size = static_cast<std::size_t>(it->second);
        // With a declared size of 4, a payload of 6 bytes passes if its last two are zero, which
        // suits callers that send fixed-size buffers.
        if (payloadLength > size &&
            std::any_of(payload + size, payload + payloadLength, [](std::uint8_t b) { return b != 0; })) {
            logging::log(Level::error, kScope,
                         "Output report {:#04x} for {} has {} bytes where the device takes {}; the bytes beyond "
                         "are not zero, so nothing is written",
                         reportId, node, payloadLength, size);
            return std::nullopt;
        }
        std::vector<std::uint8_t> out(size + 1, 0);
        // hidraw expects the id byte in front even of an unnumbered report, where it is 0.
        out[0] = reportId;
        std::copy_n(payload, std::min(size, payloadLength), out.begin() + 1);
        return out;
    }
};

// The handle a HidDevice owns. It keeps nothing itself; all state is in the shared IoState, so a
// handler still running on the loop does not depend on this object's lifetime.
class LinuxIo : public HidDeviceIo {
public:
    explicit LinuxIo(std::shared_ptr<IoState> state) : state_(std::move(state)) {}
    // IoState has no destructor that unregisters from the loop, so the node has to be closed here
    // before the state can go.
    ~LinuxIo() override { close(); }

    HidReturn open(InputReportCallback deliver) override {
        std::function<void()> retry;
        const HidReturn result = openLocked(std::move(deliver), retry);
        // Runs after openLocked() has released the IoState mutex, because the function locks the
        // backend's mutex and the two must not be taken in that order.
        if (retry) retry();
        return result;
    }

    void close() override {
        std::lock_guard lock(state_->mutex);
        state_->closeLocked();
    }

    bool isOpen() const override {
        std::lock_guard lock(state_->mutex);
        return state_->descriptor != nullptr;
    }

    HidReturn setReport(ReportType, std::uint8_t reportId, const std::uint8_t* data, std::size_t length) override {
        // The report is checked before the open state, so a report the device does not take gives
        // kIOReturnError even when the device is closed.
        const auto out = state_->outputBytes(reportId, data, length);
        if (!out) return kIOReturnError;
        std::shared_ptr<NodeDescriptor> d;
        {
            std::lock_guard lock(state_->mutex);
            d = state_->descriptor;
        }
        if (!d) return kIOReturnNotOpen;
        // Separate from the state's mutex, so input, isOpen() and close() go on while a write
        // blocks. The copy in `d` keeps the descriptor valid if the device is closed meanwhile.
        std::lock_guard writing(state_->writeMutex);
        for (;;) {
            const ssize_t n = ::write(d->fd, out->data(), out->size());
            // One write carries one report, so the rest of a short write cannot be sent as a
            // continuation and counts as a failure.
            if (n >= 0) return static_cast<std::size_t>(n) == out->size() ? kIOReturnSuccess : kIOReturnError;
            const int error = errno;
            if (error == EINTR) continue;
            // Unplugged: no later try can succeed.
            if (error == ENODEV || error == ESHUTDOWN) return kIOReturnNotOpen;
            if (error != EAGAIN) return -error;
            // The node is non-blocking, so a full queue shows as EAGAIN. The timeout applies to
            // each wait, not to the whole call; after a wait that ends in readiness or a signal
            // the write is tried again.
            pollfd p{d->fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(state_->writeTimeout.count()));
            if (ready < 0 && errno != EINTR) return -errno;
            if (ready == 0) return kIOReturnError;
        }
    }

private:
    // Takes the mutex itself. When access is refused and tries are left, it puts into `retry` the
    // function the caller must run once the mutex is free.
    HidReturn openLocked(InputReportCallback deliver, std::function<void()>& retry) {
        std::lock_guard lock(state_->mutex);
        if (state_->descriptor) return kIOReturnSuccess;
        auto loop = state_->loop.lock();
        if (!loop) return kIOReturnNotOpen;
        // The opener returns a descriptor, or a negative errno value that becomes this method's
        // result.
        const int fd = state_->opener(state_->node);
        if (fd < 0) {
            const int error = -fd;
            if (error == EACCES || error == EPERM) {
                // With accessRetries at 3, the first three refusals each ask for another offer and
                // the fourth logs the error.
                if (state_->retriesLeft > 0 && state_->offerAgainLater) {
                    // Right after plug-in udev may not have applied its rules yet.
                    --state_->retriesLeft;
                    logging::log(Level::debug, kScope, "Cannot open {} yet: {}; trying again", state_->node,
                                 errnoText(error));
                    retry = state_->offerAgainLater;
                } else if (state_->accessRuleName.empty()) {
                    logging::log(Level::error, kScope, "Cannot open {}: {}. The user may not access this device.",
                                 state_->node, errnoText(error));
                } else {
                    logging::log(Level::error, kScope,
                                 "Cannot open {}: {}. The user may not access this device: install the "
                                 "udev rule {} (into /etc/udev/rules.d/) and plug the device in again.",
                                 state_->node, errnoText(error), state_->accessRuleName);
                }
            } else {
                logging::log(Level::error, kScope, "Cannot open {}: {}", state_->node, errnoText(error));
            }
            // The refusal is returned even when a retry was arranged; this attempt has failed, and
            // a later one comes as a new arrival.
            return fd;
        }
        // Owned from here on, so the failure returns below close the descriptor. The unlock in its
        // destructor does not touch another process's lock, which belongs to a different open
        // file.
        auto descriptor = std::make_shared<NodeDescriptor>(fd);
        // hidraw lets any number of processes open a node, and each gets every
        // input report; one owner at a time keeps frames from interleaving.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved before logging, which may change errno.
            const int error = errno;
            if (error == EWOULDBLOCK) {
                logging::log(Level::warning, kScope, "Cannot open {}: another process holds it", state_->node);
                return kIOReturnExclusiveAccess;
            }
            logging::log(Level::error, kScope, "Cannot lock {}: {}", state_->node, errnoText(error));
            return -error;
        }
        state_->retriesLeft = state_->accessRetries;
        state_->descriptor = std::move(descriptor);
        state_->deliver = std::move(deliver);
        std::weak_ptr<IoState> weak = state_;
        // The handler holds the state weakly, so the registration does not keep a dropped device
        // alive. The mutex is still held, so a handler that fires at once waits until the token is
        // stored.
        state_->token = loop->addFileDescriptor(fd, [weak] {
            if (auto s = weak.lock()) s->onReadable();
        });
        return kIOReturnSuccess;
    }

    std::shared_ptr<IoState> state_;
};

}  // namespace

int openHidrawNode(const std::string& devNode) {
    // Non-blocking because onReadable() runs on the run loop, which must not stall in a read.
    // Close-on-exec because a child process would otherwise inherit the open file and, with it,
    // the flock that marks the owner.
    const int fd = ::open(devNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// ------------------------------------------------------------------ properties

namespace {

// Climbs from the hidraw folder to the nearest parent with a report descriptor, which is the HID
// device's folder, and gathers properties from there and from the USB device above it. Whatever
// cannot be read is left out of the properties instead of failing the whole device.
SysfsDevice readSysfsDevice(const fs::path& sysPath, const fs::path& sysfsRoot) {
    SysfsDevice result;
    Properties& props = result.properties;
    std::optional<fs::path> hidDir;
    for (fs::path p = withoutTrailingSlash(sysPath).parent_path(); isInside(p, sysfsRoot); p = p.parent_path()) {
        // With an error code, a folder that cannot be examined counts as not matching instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(p / "report_descriptor", ec)) {
            hidDir = p;
            break;
        }
    }
    if (!hidDir) return result;

    const auto uevent = readUevent(*hidDir);
    std::int64_t bus = -1, vendor = 0, product = 0;
    bool haveIds = false;
    if (auto it = uevent.find("HID_ID"); it != uevent.end()) haveIds = parseHidId(it->second, bus, vendor, product);

    // A USB HID device sits on a USB interface, which sits on the USB device. Any
    // other bus (a Bluetooth device below a USB adapter, say) keeps its own ids:
    // the USB device further up is the adapter.
    std::optional<fs::path> usbDir;
    if (haveIds && bus == kBusUsb) {
        // In ".../1-2/1-2:1.0/0003:1234:5678.0001" the last folder is the HID device, its parent
        // the USB interface "1-2:1.0" and the grandparent the USB device "1-2".
        const fs::path grandparent = hidDir->parent_path().parent_path();
        std::error_code ec;
        if (isInside(grandparent, sysfsRoot) && fs::is_regular_file(grandparent / "idVendor", ec)) usbDir = grandparent;
    }
    if (usbDir) {
        auto v = readAttribute(*usbDir, "idVendor");
        auto p = readAttribute(*usbDir, "idProduct");
        auto vv = v ? parseInteger(*v, 16) : std::nullopt;
        auto pp = p ? parseInteger(*p, 16) : std::nullopt;
        // Both ids are replaced or neither, so a vendor from one source is never paired with a
        // product from the other.
        if (vv && pp) {
            vendor = *vv;
            product = *pp;
        }
    }
    // Unknown ids are left out, not stored as 0, so that integerProperty() can tell them apart
    // from a real value.
    if (haveIds) {
        props.emplace(kVendorIDKey, vendor);
        props.emplace(kProductIDKey, product);
    }

    // An empty HID_UNIQ counts as missing, and the USB device's own serial number is then tried.
    if (auto it = uevent.find("HID_UNIQ"); it != uevent.end() && !it->second.empty()) {
        props.emplace(kSerialNumberKey, it->second);
    } else if (usbDir) {
        if (auto serial = readAttribute(*usbDir, "serial")) props.emplace(kSerialNumberKey, *serial);
    }
    if (auto name = usbDir ? readAttribute(*usbDir, "product") : std::nullopt) {
        props.emplace(kProductKey, *name);
    } else if (auto it = uevent.find("HID_NAME"); it != uevent.end()) {
        props.emplace(kProductKey, it->second);
    }
    if (usbDir) {
        if (auto bcd = readAttribute(*usbDir, "bcdDevice")) {
            // The attribute is hexadecimal text: "0110" is stored as 0x0110, which is 272.
            if (auto version = parseInteger(*bcd, 16)) props.emplace(kVersionNumberKey, *version);
        }
        if (auto location = locationId(*usbDir)) props.emplace(kLocationIDKey, *location);
    }

    if (auto descriptor = readFile(*hidDir / "report_descriptor")) {
        auto parsed =
            parseReportDescriptor(reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size());
        if (auto* info = std::get_if<ReportDescriptorInfo>(&parsed)) {
            if (!info->usagePairs.empty()) {
                // The first top-level collection counts as the primary usage; without any
                // collection the two primary keys are absent.
                props.emplace(kPrimaryUsagePageKey, info->usagePairs.front().usagePage);
                props.emplace(kPrimaryUsageKey, info->usagePairs.front().usage);
            }
            props.emplace(kDeviceUsagePairsKey, info->usagePairs);
            props.emplace(kMaxInputReportSizeKey, info->maxInputReportSize);
            props.emplace(kMaxOutputReportSizeKey, info->maxOutputReportSize);
            props.emplace(kMaxFeatureReportSizeKey, info->maxFeatureReportSize);
            result.outputReportSizes = info->outputReportSizes;
        } else {
            // The device keeps its ids and names, but without usage pairs or report sizes, and
            // with no output report it would accept.
            const auto& error = std::get<ReportDescriptorError>(parsed);
            logging::log(Level::warning, kScope, "Unreadable report descriptor of {} at byte {}: {}", sysPath.string(),
                         error.offset, error.message);
        }
    }
    return result;
}

}  // namespace

Properties LinuxHidBackend::readProperties(const fs::path& sysPath, const fs::path& sysfsRoot) {
    return readSysfsDevice(sysPath, sysfsRoot).properties;
}

// ------------------------------------------------------------------ backend

struct LinuxHidBackend::Impl : std::enable_shared_from_this<LinuxHidBackend::Impl> {
    // The device is what the sink sees and is compared by identity; the state is kept beside it so
    // that the backend can refill its retries.
    struct Entry {
        HidDeviceRef device;
        std::shared_ptr<IoState> state;
    };

    std::unique_ptr<HidrawSource> source;
    LinuxHidBackendOptions options;

    // Guards the fields below and the use of `source`. It is released before the sink is called,
    // because a sink that opens a device can come back here through offerAgainLater.
    std::mutex mutex;
    std::shared_ptr<dispatch::RunLoop> loop;
    std::weak_ptr<HidBackendSink> sink;
    bool started = false;
    dispatch::RunLoop::FdToken monitorToken = 0;
    // `monitorToken` is valid only while this is true. It stays false when monitoring could not be
    // started, and the backend then serves just the devices found by start().
    bool watching = false;
    // Holds the interfaces that could not be opened as well, so that a later event can offer the
    // same object again.
    std::map<std::string, Entry> devices;  // by devpath

    // Called with the mutex held and after `loop` is set, since the state takes its loop from
    // there.
    Entry makeDevice(const HidrawNode& node) {
        // The device path starts with a slash, and appending an absolute path would replace the
        // root. Made relative, "/devices/x" under "/sys" becomes "/sys/devices/x".
        const fs::path sysPath = options.sysfsRoot / fs::path(node.devPath).relative_path();
        SysfsDevice sysfs = readSysfsDevice(sysPath, options.sysfsRoot);
        auto state = std::make_shared<IoState>();
        state->node = node.devNode;
        state->opener = options.openNode;
        state->loop = loop;
        state->accessRuleName = options.accessRuleName;
        state->writeTimeout = options.writeTimeout;
        state->accessRetries = std::max(0, options.accessRetries);
        state->retriesLeft = state->accessRetries;
        state->outputReportSizes = std::move(sysfs.outputReportSizes);
        auto device = HidDevice::create(std::move(sysfs.properties), std::make_unique<LinuxIo>(state));

        // The device owns the state through its LinuxIo, and the state owns the functions below.
        // Strong references in them would form a cycle that keeps all of them alive.
        std::weak_ptr<Impl> weakSelf = weak_from_this();
        std::weak_ptr<HidDevice> weakDevice = device;
        const std::string devPath = node.devPath;
        const auto delay = options.accessRetryDelay;
        state->offerAgainLater = [weakSelf, weakDevice, devPath, delay] {
            auto self = weakSelf.lock();
            if (!self) return;
            // stop() clears `loop` under this mutex, so `started` has to be checked and the loop
            // used under the same lock.
            std::lock_guard lock(self->mutex);
            if (!self->started) return;
            self->loop->postAfter(delay, [weakSelf, weakDevice, devPath] {
                if (auto s = weakSelf.lock()) s->offerAgain(devPath, weakDevice.lock());
            });
        };
        state->gone = [weakSelf, weakDevice, devPath] {
            if (auto self = weakSelf.lock()) self->removeDevice(devPath, weakDevice.lock());
        };
        return Entry{std::move(device), std::move(state)};
    }

    std::shared_ptr<HidBackendSink> currentSinkLocked() const { return started ? sink.lock() : nullptr; }

    // Offers a known device once more unless it is open (held) or was replaced.
    void offerAgain(const std::string& devPath, const HidDeviceRef& device) {
        std::shared_ptr<HidBackendSink> target;
        {
            std::lock_guard lock(mutex);
            auto it = devices.find(devPath);
            // An interface plugged in again at the same path is a new object. Comparing identity
            // stops a late retry for the old object from offering either one.
            if (!device || it == devices.end() || it->second.device != device) return;
            target = currentSinkLocked();
        }
        // Called without the mutex: the sink may open the device, and another refusal would lock
        // it again in offerAgainLater.
        if (target && !device->isOpen()) target->deviceArrived(device);
    }

    // The device went away under a read (on the loop's thread).
    void removeDevice(const std::string& devPath, const HidDeviceRef& device) {
        std::shared_ptr<HidBackendSink> target;
        {
            std::lock_guard lock(mutex);
            auto it = devices.find(devPath);
            if (!device || it == devices.end() || it->second.device != device) return;
            // When udev's own "remove" arrives later it finds no entry and is skipped, so the
            // removal is reported once.
            devices.erase(it);
            target = currentSinkLocked();
        }
        if (target) target->deviceRemoved(device);
    }

    // Works in three steps: updates the table and collects the changes under the mutex, closes the
    // removed devices, then tells the sink. The order of events is kept, so a remove and an add in
    // one batch report the old object going before the new one arrives.
    void onMonitorReadable() {
        std::vector<std::pair<bool, HidDeviceRef>> changes;  // (arrived, device)
        std::shared_ptr<HidBackendSink> target;
        {
            std::lock_guard lock(mutex);
            if (!started) return;
            // The strong reference keeps the sink alive through the calls at the end.
            target = sink.lock();
            for (const auto& event : source->receiveEvents()) {
                auto it = devices.find(event.node.devPath);
                if (event.action == HidrawEvent::Action::remove) {
                    if (it == devices.end()) continue;  // never seen, or gone already
                    auto device = it->second.device;
                    devices.erase(it);
                    changes.emplace_back(false, device);
                } else if (it == devices.end()) {
                    // A "change" for an unknown path is treated like an "add", so a device whose
                    // "add" was missed still appears.
                    auto entry = makeDevice(event.node);
                    changes.emplace_back(true, entry.device);
                    devices.emplace(event.node.devPath, std::move(entry));
                } else if (!it->second.device->isOpen()) {
                    // Known but not held: refused before udev gave access, or
                    // held by another process then. Its rules may have run now.
                    {
                        std::lock_guard stateLock(it->second.state->mutex);
                        // The event starts a fresh round of tries, even if earlier refusals had
                        // used them all up.
                        it->second.state->retriesLeft = it->second.state->accessRetries;
                    }
                    changes.emplace_back(true, it->second.device);
                }
            }
        }
        // Removed devices close outside the lock: a device's open holds its own lock
        // and may come back to this one (a refused open offers the device again).
        for (const auto& [arrived, device] : changes)
            if (!arrived) device->close();
        // Tested after the closing above, so removed devices are closed even when the sink no
        // longer exists.
        if (!target) return;
        for (const auto& [arrived, device] : changes) {
            if (arrived) target->deviceArrived(device);
            else target->deviceRemoved(device);
        }
    }
};

std::shared_ptr<LinuxHidBackend> LinuxHidBackend::create(std::unique_ptr<HidrawSource> source,
                                                         LinuxHidBackendOptions options) {
    return std::shared_ptr<LinuxHidBackend>(new LinuxHidBackend(std::move(source), std::move(options)));
}

LinuxHidBackend::LinuxHidBackend(std::unique_ptr<HidrawSource> source, LinuxHidBackendOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->source = std::move(source);
    impl_->options = std::move(options);
    // An empty opener means the real device node; a caller may pass its own function with the same
    // result convention.
    if (!impl_->options.openNode) impl_->options.openNode = openHidrawNode;
}

LinuxHidBackend::~LinuxHidBackend() { stop(); }

std::vector<HidDeviceRef> LinuxHidBackend::start(std::shared_ptr<dispatch::RunLoop> loop,
                                                 std::weak_ptr<HidBackendSink> sink) {
    std::lock_guard lock(impl_->mutex);
    std::vector<HidDeviceRef> present;
    // A second start returns an empty list and leaves the running discovery untouched.
    if (impl_->started || !impl_->source || !loop) return present;
    impl_->started = true;
    impl_->loop = std::move(loop);
    impl_->sink = std::move(sink);
    // Monitoring starts before the listing below, so a device that appears in between is not lost.
    // If it shows up in both, its event finds it already in the table. The handler waits for the
    // mutex until start() has finished.
    const int fd = impl_->source->startMonitor();
    if (fd < 0) {
        logging::log(Level::warning, kScope, "Cannot watch for HID devices coming and going");
    } else {
        std::weak_ptr<Impl> weak = impl_;
        impl_->monitorToken = impl_->loop->addFileDescriptor(fd, [weak] {
            if (auto self = weak.lock()) self->onMonitorReadable();
        });
        impl_->watching = true;
    }
    for (const auto& node : impl_->source->enumerate()) {
        if (impl_->devices.count(node.devPath)) continue;
        auto entry = impl_->makeDevice(node);
        present.push_back(entry.device);
        impl_->devices.emplace(node.devPath, std::move(entry));
    }
    // These devices are handed over by the return value alone; the sink is not called for them
    // here.
    return present;
}

void LinuxHidBackend::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return;
    // Retries already posted to the loop check this flag through currentSinkLocked() and then do
    // nothing.
    impl_->started = false;
    // The descriptor belongs to the monitor, so the loop must stop watching it before
    // stopMonitor() closes it.
    if (impl_->watching) impl_->loop->removeFileDescriptor(impl_->monitorToken);
    impl_->watching = false;
    impl_->source->stopMonitor();
    impl_->sink.reset();
    impl_->loop.reset();
    // Drops the backend's references only; a device that others still hold lives on, and closing
    // it remains up to them.
    impl_->devices.clear();
}

// ------------------------------------------------------------------ libudev source

namespace {

// Owns the libudev context and, while watching, one monitor. If the context could not be made,
// startMonitor() answers -1 and the other calls return empty lists.
class UdevHidrawSource : public HidrawSource {
public:
    UdevHidrawSource() : udev_(udev_new()) {}
    ~UdevHidrawSource() override {
        stopMonitor();
        if (udev_) udev_unref(udev_);
    }

    int startMonitor() override {
        // Starting again while a monitor exists returns the descriptor already in use.
        if (!udev_ || monitor_) return monitor_ ? udev_monitor_get_fd(monitor_) : -1;
        // The "udev" group sends events after the rules have been processed, whereas the "kernel"
        // group would announce a node before its access rights are set.
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (!monitor_) return -1;
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            udev_monitor_unref(monitor_);
            // Cleared so that a later call can try again and stopMonitor() does not release it
            // twice.
            monitor_ = nullptr;
            return -1;
        }
        const int fd = udev_monitor_get_fd(monitor_);
        // receiveEvents drains until empty, so the socket must not block.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return fd;
    }

    std::vector<HidrawNode> enumerate() override {
        std::vector<HidrawNode> nodes;
        if (!udev_) return nodes;
        udev_enumerate* e = udev_enumerate_new(udev_);
        if (!e) return nodes;
        udev_enumerate_add_match_subsystem(e, "hidraw");
        // Devices udev is still working on come with their "add" event, once
        // their rules (and so their access rights) are in place.
        udev_enumerate_add_match_is_initialized(e);
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            // A device can vanish between the scan and this lookup; it is simply left out.
            if (!d) continue;
            if (auto node = toNode(d)) nodes.push_back(std::move(*node));
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        return nodes;
    }

    std::vector<HidrawEvent> receiveEvents() override {
        std::vector<HidrawEvent> events;
        if (!monitor_) return events;
        // Drains all waiting events and ends when the non-blocking socket has none left. Actions
        // other than the three below are dropped.
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(d);
            std::optional<HidrawNode> node = toNode(d);
            if (action && node) {
                if (std::strcmp(action, "add") == 0) events.push_back({HidrawEvent::Action::add, std::move(*node)});
                else if (std::strcmp(action, "change") == 0)
                    events.push_back({HidrawEvent::Action::change, std::move(*node)});
                else if (std::strcmp(action, "remove") == 0)
                    events.push_back({HidrawEvent::Action::remove, std::move(*node)});
            }
            udev_device_unref(d);
        }
        return events;
    }

    void stopMonitor() override {
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }

private:
    static std::optional<HidrawNode> toNode(udev_device* d) {
        const char* devPath = udev_device_get_devpath(d);
        const char* devNode = udev_device_get_devnode(d);
        // The device path is the key of the backend's table, so an entry without one is useless. A
        // missing node name is tolerated, since a removal needs just the path.
        if (!devPath) return std::nullopt;
        return HidrawNode{devPath, devNode ? devNode : ""};
    }

    udev* udev_;
    udev_monitor* monitor_ = nullptr;
};

}  // namespace

// The result is never null; a failure to reach udev shows as a source without devices.
std::unique_ptr<HidrawSource> makeUdevHidrawSource() { return std::make_unique<UdevHidrawSource>(); }

}  // namespace platform::hid
