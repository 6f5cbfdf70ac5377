#include "Platform/Hid/LinuxHidBackend.h"

#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/LogTap.h"
#include "support/HidTestSupport.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <sstream>

using namespace platform::hid;
using platform::dispatch::RunLoopThread;
namespace fs = std::filesystem;

namespace {

// The mail interface: usage page 0xFF58; report 0x58 out and in, 63 data bytes
// each; report 0x05 out, 7 data bytes.
const std::vector<std::uint8_t> kMailDescriptor = {
    0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x58, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02, 0x85, 0x58,
    0x75, 0x08, 0x95, 0x3F, 0x09, 0x03, 0x81, 0x02, 0x85, 0x05, 0x75, 0x08, 0x95, 0x07, 0x09, 0x04, 0x91, 0x02, 0xC0,
};
// A consumer-control interface without report ids: 2 bytes in, 1 byte out.
const std::vector<std::uint8_t> kConsumerDescriptor = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x95, 0x01, 0x91, 0x02, 0xC0,
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string hidUevent(const std::string& hidId, const std::string& name, const std::string& uniq) {
    return "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=" + name + "\nHID_PHYS=phys\nHID_UNIQ=" + uniq + "\n";
}

// A sysfs tree with one USB device (bus 1, port path 2.4) and its HID interfaces.
class SysfsFixture {
public:
    SysfsFixture() {
        root_ =
            fs::temp_directory_path() / ("hid-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        usb_ = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4";
        writeUsbDevice(usb_, "3c5e", "a020", "Desk Base 20", "USB-SERIAL");
        writeFile(usb_ / "bcdDevice", "0213\n");
        writeFile(usb_ / "busnum", "1\n");
        writeFile(usb_ / "devpath", "2.4\n");
    }
    ~SysfsFixture() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Adds interface `number` with hidraw node `hidraw`; returns its devpath.
    std::string addInterface(int number, const std::string& hidraw, const std::vector<std::uint8_t>& descriptor,
                             const std::string& uniq) {
        const fs::path hid =
            usb_ / ("1-2.4:1." + std::to_string(number)) / ("0003:3C5E:A020.000" + std::to_string(number + 1));
        return addHid(hid, hidUevent("0003:00003C5E:0000A020", "Maker Desk Base 20", uniq), hidraw, descriptor);
    }

    // A Bluetooth HID device below a USB Bluetooth adapter (vendor 1d6b, product
    // 0246); returns its devpath.
    std::string addBluetoothDevice(const std::string& hidraw) {
        const fs::path adapter = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-3";
        writeUsbDevice(adapter, "1d6b", "0246", "Radio Adapter", "ADAPTER-1");
        const fs::path hid = adapter / "1-3:1.0/bluetooth/hci0/hci0:256/0005:3C5E:A262.0007";
        return addHid(hid, hidUevent("0005:00003C5E:0000A262", "Wireless Base 62", "aa:bb:cc:dd:ee:ff"), hidraw,
                      kMailDescriptor);
    }

    // A HID device on the USB bus that is no USB interface's child (a virtual
    // device made by a driver of the interface): the USB device is its
    // great-grandparent. Returns its devpath.
    std::string addVirtualUsbHid(const std::string& hidraw) {
        const fs::path hid = usb_ / "1-2.4:1.7/virtual-child/0003:3C5E:A021.0009";
        return addHid(hid, hidUevent("0003:00003C5E:0000A021", "Virtual Base 21", "V-1"), hidraw, kMailDescriptor);
    }

    const fs::path& root() const { return root_; }
    fs::path sysPath(const std::string& devPath) const { return root_ / fs::path(devPath).relative_path(); }

private:
    static void writeUsbDevice(const fs::path& dir, const std::string& vendor, const std::string& product,
                               const std::string& name, const std::string& serial) {
        writeFile(dir / "idVendor", vendor + "\n");
        writeFile(dir / "idProduct", product + "\n");
        writeFile(dir / "product", name + "\n");
        writeFile(dir / "serial", serial + "\n");
    }

    std::string addHid(const fs::path& hid, const std::string& uevent, const std::string& hidraw,
                       const std::vector<std::uint8_t>& descriptor) {
        writeFile(hid / "uevent", uevent);
        writeFile(hid / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        const fs::path node = hid / "hidraw" / hidraw;
        fs::create_directories(node);
        return "/" + node.lexically_relative(root_).string();
    }

    static inline int counter_ = 0;
    fs::path root_;
    fs::path usb_;
};

// Hotplug source driven by the test. Several sources may share one `Shared`
// (one after the other); each has its own wake-up pipe, since a source can end
// on the loop's thread after the next one has started.
class FakeSource : public HidrawSource {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<HidrawNode> present;
        std::deque<HidrawEvent> pending;
        int notify = -1;  // write end of the running source's pipe
    };
    explicit FakeSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~FakeSource() override { stopMonitor(); }

    int startMonitor() override {
        std::lock_guard lock(s_->mutex);
        if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
        s_->notify = pipe_[1];
        return pipe_[0];
    }
    std::vector<HidrawNode> enumerate() override {
        std::lock_guard lock(s_->mutex);
        return s_->present;
    }
    std::vector<HidrawEvent> receiveEvents() override {
        std::lock_guard lock(s_->mutex);
        char buf[64];
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
        std::vector<HidrawEvent> events(s_->pending.begin(), s_->pending.end());
        s_->pending.clear();
        return events;
    }
    void stopMonitor() override {
        std::lock_guard lock(s_->mutex);
        if (s_->notify == pipe_[1]) s_->notify = -1;
        for (int& fd : pipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    static void inject(Shared& s, HidrawEvent event) {
        std::lock_guard lock(s.mutex);
        s.pending.push_back(std::move(event));
        if (s.notify >= 0) (void)!::write(s.notify, "x", 1);
    }

private:
    std::shared_ptr<Shared> s_;
    int pipe_[2] = {-1, -1};
};

// Node opener handing out one end of a socketpair per node (a packet socket
// keeps report boundaries as hidraw does); unknown nodes are refused as a
// missing permission would.
struct Nodes {
    std::mutex mutex;
    std::map<std::string, int> peers;     // the test's end
    std::map<std::string, int> refusals;  // opens still to refuse with EACCES
    std::map<std::string, int> opens;     // open calls per node
    std::set<std::string> blocking;       // nodes whose writes wait, as hidraw's wait for the transfer

    NodeOpener opener() {
        return [this](const std::string& node) {
            std::lock_guard lock(mutex);
            ++opens[node];
            auto it = peers.find(node);
            if (it == peers.end()) return -EACCES;
            if (refusals[node] > 0) {
                --refusals[node];
                return -EACCES;
            }
            const bool blocks = blocking.count(node) != 0;
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | (blocks ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0, sv) != 0)
                return -errno;
            if (blocks) {
                // Full from the start: a write waits until the test drains the peer.
                const std::uint8_t filler[64] = {};
                while (::send(sv[0], filler, sizeof filler, MSG_DONTWAIT) > 0) {
                }
            }
            if (it->second >= 0) ::close(it->second);
            it->second = sv[1];
            return sv[0];
        };
    }
    void allow(const std::string& node) {
        std::lock_guard lock(mutex);
        peers.emplace(node, -1);
    }
    int peer(const std::string& node) {
        std::lock_guard lock(mutex);
        return peers.at(node);
    }
    int openCount(const std::string& node) {
        std::lock_guard lock(mutex);
        return opens[node];
    }
    ~Nodes() {
        for (auto& [n, fd] : peers)
            if (fd >= 0) ::close(fd);
    }
};

// What the node's other end received so far, one entry per report.
std::vector<std::vector<std::uint8_t>> receivedAt(int peer) {
    std::vector<std::vector<std::uint8_t>> reports;
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        reports.emplace_back(buf, buf + n);
    }
    return reports;
}

// Keeps the log lines; read while other threads may still log.
using CaptureSink = platform::testsupport::LogText;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LinuxHidBackendTest : public ::testing::Test {
protected:
    void SetUp() override { sink = std::make_shared<CaptureSink>(); }
    void TearDown() override { sink.reset(); }

    LinuxHidBackendOptions defaultOptions() {
        LinuxHidBackendOptions options;
        options.sysfsRoot = fixture.root();
        options.openNode = nodes.opener();
        options.accessRuleName = "70-korvel-headsets.rules";
        options.accessRetryDelay = std::chrono::milliseconds(5);
        return options;
    }

    std::shared_ptr<LinuxHidBackend> makeBackend() { return makeBackend(defaultOptions()); }
    std::shared_ptr<LinuxHidBackend> makeBackend(LinuxHidBackendOptions options) {
        return LinuxHidBackend::create(std::make_unique<FakeSource>(source), std::move(options));
    }

    // A manager on the backend, opened and matching the fixture's base.
    std::unique_ptr<HidManager> openManager(std::shared_ptr<LinuxHidBackend> backend) {
        auto manager = std::make_unique<HidManager>(std::move(backend));
        manager->setDeviceMatchingMultiple({{0x3C5E, 0xA020}, {0x3C5E, 0xA262}});
        manager->scheduleWithRunLoop(thread.loop());
        EXPECT_EQ(manager->open(), kIOReturnSuccess);
        log.attach(*manager, thread.loop());
        // The devices held now are announced before anything else happens.
        EXPECT_TRUE(hidtest::drain(thread.loop()));
        return manager;
    }

    // Waits until the backend has taken the injected events and handled them.
    bool settle() {
        const bool taken = hidtest::waitUntil([&] {
            std::lock_guard lock(source->mutex);
            return source->pending.empty();
        });
        // The handling runs on the loop in the call that took them; what it posts
        // runs before the blocks queued now.
        return taken && hidtest::drain(thread.loop());
    }

    // Declared first so it ends last: callbacks still queued on the loop write to it
    // until the loop thread has stopped.
    hidtest::CallbackLog log;
    SysfsFixture fixture;
    Nodes nodes;
    std::shared_ptr<FakeSource::Shared> source = std::make_shared<FakeSource::Shared>();
    std::shared_ptr<CaptureSink> sink;
    RunLoopThread thread{"hid-linux-test"};
};

TEST_F(LinuxHidBackendTest, PropertiesComeFromTheHidAndUsbParents) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "HID-UNIQ");
    const auto consumer = fixture.addInterface(0, "hidraw1", kConsumerDescriptor, "");

    const Properties p = LinuxHidBackend::readProperties(fixture.sysPath(mail), fixture.root());
    const Properties expected = {
        {"VendorID", std::int64_t{0x3C5E}},
        {"ProductID", std::int64_t{0xA020}},
        {"VersionNumber", std::int64_t{0x0213}},
        {"SerialNumber", std::string("HID-UNIQ")},
        {"Product", std::string("Desk Base 20")},
        {"LocationID", std::int64_t{0x01240000}},
        {"PrimaryUsagePage", std::int64_t{0xFF58}},
        {"PrimaryUsage", std::int64_t{1}},
        {"DeviceUsagePairs", std::vector<UsagePair>{{0xFF58, 1}}},
        {"MaxInputReportSize", std::int64_t{64}},
        {"MaxOutputReportSize", std::int64_t{64}},
        {"MaxFeatureReportSize", std::int64_t{0}},
    };
    EXPECT_EQ(p, expected);

    // No HID_UNIQ: the USB serial number stands in.
    const Properties c = LinuxHidBackend::readProperties(fixture.sysPath(consumer), fixture.root());
    EXPECT_EQ(std::get<std::string>(c.at("SerialNumber")), "USB-SERIAL");
    EXPECT_EQ(std::get<std::int64_t>(c.at("MaxInputReportSize")), 2);

    // Outside any HID device (or outside the root) there is nothing to read.
    EXPECT_TRUE(LinuxHidBackend::readProperties(fixture.root() / "devices/virtual/misc/x", fixture.root()).empty());
    EXPECT_TRUE(LinuxHidBackend::readProperties(fixture.sysPath(mail), fixture.root() / "devices/elsewhere").empty());
}

TEST_F(LinuxHidBackendTest, DevicesNotOnAUsbInterfaceAreNamedByTheirHidIds) {
    struct Case {
        const char* name;
        std::string devPath;
        std::int64_t product;
        std::string serial;
        std::string productName;
    };
    const Case cases[] = {
        // Below a USB Bluetooth adapter, whose ids and name are not the device's.
        {"Bluetooth device", fixture.addBluetoothDevice("hidraw5"), 0xA262, "aa:bb:cc:dd:ee:ff", "Wireless Base 62"},
        // On the USB bus by HID_ID, but no USB interface's child.
        {"virtual USB device", fixture.addVirtualUsbHid("hidraw6"), 0xA021, "V-1", "Virtual Base 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Properties p = LinuxHidBackend::readProperties(fixture.sysPath(c.devPath), fixture.root());
        EXPECT_EQ(p.at("VendorID"), PropertyValue(std::int64_t{0x3C5E}));
        EXPECT_EQ(p.at("ProductID"), PropertyValue(c.product));
        EXPECT_EQ(p.at("SerialNumber"), PropertyValue(c.serial));
        EXPECT_EQ(p.at("Product"), PropertyValue(c.productName));
        // Nothing of a USB device: no version, no location.
        EXPECT_EQ(p.count("VersionNumber"), 0u);
        EXPECT_EQ(p.count("LocationID"), 0u);
        EXPECT_EQ(p.at("PrimaryUsagePage"), PropertyValue(std::int64_t{0xFF58}));
    }
}

TEST_F(LinuxHidBackendTest, EnumerationHotplugAndUnopenableNodes) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    const auto consumer = fixture.addInterface(0, "hidraw1", kConsumerDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    nodes.allow("/dev/hidraw1");
    source->present = {{mail, "/dev/hidraw3"}, {consumer, "/dev/hidraw1"}};

    auto options = defaultOptions();
    options.accessRetries = 2;
    auto manager = openManager(makeBackend(options));
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    ASSERT_EQ(manager->copyDevices().size(), 2u);
    ASSERT_EQ(log.snapshot().size(), 2u);

    // Unplugging the mail interface.
    auto mailDevice = log.snapshot()[0].second->usagePairs()->front().usagePage == 0xFF58 ? log.snapshot()[0].second
                                                                                          : log.snapshot()[1].second;
    FakeSource::inject(*source, {HidrawEvent::Action::remove, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 3; }));
    EXPECT_EQ(log.snapshot()[2], std::make_pair('-', mailDevice));
    EXPECT_FALSE(mailDevice->isOpen());

    // Plugged in again, but the node stays inaccessible: tried three times (two
    // retries), then logged, never announced.
    {
        std::lock_guard lock(nodes.mutex);
        nodes.peers.erase("/dev/hidraw3");
    }
    const int opensBefore = nodes.openCount("/dev/hidraw3");
    FakeSource::inject(*source, {HidrawEvent::Action::add, {mail, "/dev/hidraw3"}});
    const std::string line =
        "Cannot open /dev/hidraw3: Permission denied. The user may not access this device: install the udev rule "
        "70-korvel-headsets.rules";
    ASSERT_TRUE(hidtest::waitUntil([&] { return sink->text().find(line) != std::string::npos; })) << sink->text();
    ASSERT_TRUE(settle());
    EXPECT_EQ(nodes.openCount("/dev/hidraw3") - opensBefore, 3);
    EXPECT_EQ(count(sink->text(), line), 1u);
    EXPECT_EQ(log.snapshot().size(), 3u);
    EXPECT_EQ(manager->copyDevices().size(), 1u);

    // Accessible again and plugged in: a new device object is announced.
    nodes.allow("/dev/hidraw3");
    FakeSource::inject(*source, {HidrawEvent::Action::remove, {mail, "/dev/hidraw3"}});
    FakeSource::inject(*source, {HidrawEvent::Action::add, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 4; }));
    EXPECT_EQ(log.snapshot()[3].first, '+');
    EXPECT_NE(log.snapshot()[3].second, mailDevice);
    EXPECT_EQ(log.snapshot()[3].second->stringProperty(kSerialNumberKey), "SN-1");
    EXPECT_TRUE(log.allOnLoop);
}

TEST_F(LinuxHidBackendTest, NodeRefusedUntilUdevIsDoneAppearsLater) {
    // Right after plug-in the node is still root-only; udev's rules then give
    // access, and `udevadm trigger` (or a repeated "add") says so.
    struct Case {
        const char* name;
        int retries;  // access retries of the backend
        std::optional<HidrawEvent::Action> event;
    };
    const Case cases[] = {
        {"a later retry", 5, std::nullopt},
        {"a change event", 0, HidrawEvent::Action::change},
        {"a repeated add event", 0, HidrawEvent::Action::add},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string node = "/dev/hidraw" + std::to_string(10 + n);
        const auto devPath = fixture.addInterface(3 + n++, node.substr(5), kMailDescriptor, "SN-R");
        nodes.allow(node);
        {
            std::lock_guard lock(nodes.mutex);
            // With retries: refused twice, then open. Otherwise refused until access is given.
            nodes.refusals[node] = c.event ? 1000 : 2;
        }
        source->present = {{devPath, node}};
        auto options = defaultOptions();
        options.accessRetries = c.retries;
        auto manager = openManager(makeBackend(options));
        ASSERT_TRUE(hidtest::drain(thread.loop()));
        if (c.event) {
            EXPECT_TRUE(manager->copyDevices().empty());
            {
                std::lock_guard lock(nodes.mutex);
                nodes.refusals[node] = 0;
            }
            FakeSource::inject(*source, {*c.event, {devPath, node}});
        }
        ASSERT_TRUE(hidtest::waitUntil([&] { return manager->copyDevices().size() == 1; }));
        auto device = manager->copyDevices()[0];
        EXPECT_TRUE(device->isOpen());
        // A further change for the held device changes nothing.
        FakeSource::inject(*source, {HidrawEvent::Action::change, {devPath, node}});
        ASSERT_TRUE(settle());
        const auto events = log.snapshot();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], std::make_pair('+', device));
        EXPECT_EQ(nodes.openCount(node), c.event ? 2 : 3);
        manager.reset();
        std::lock_guard lock(log.mutex);
        log.events.clear();
    }
}

TEST_F(LinuxHidBackendTest, OutputReportsAreWrittenAtTheirDeclaredSize) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    const auto consumer = fixture.addInterface(0, "hidraw1", kConsumerDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    nodes.allow("/dev/hidraw1");
    source->present = {{mail, "/dev/hidraw3"}, {consumer, "/dev/hidraw1"}};
    auto manager = openManager(makeBackend());
    ASSERT_EQ(manager->copyDevices().size(), 2u);
    auto device = manager->copyDevices()[0];
    auto plain = manager->copyDevices()[1];
    if (device->usagePairs()->front().usagePage != 0xFF58) std::swap(device, plain);
    const int peer = nodes.peer("/dev/hidraw3");

    auto bytes = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
        std::vector<std::uint8_t> b(head);
        b.resize(size, 0);
        return b;
    };
    struct Case {
        const char* name;
        std::uint8_t reportId;
        std::vector<std::uint8_t> given;
        HidReturn result;
        std::vector<std::uint8_t> written;  // empty: nothing reaches the node
    };
    const Case cases[] = {
        // The headset layer's 65 bytes for a 64-byte report: the zero byte beyond goes.
        {"surplus zero byte", 0x58, bytes({0x58, 0x10, 0x00, 0x0A}, 65), kIOReturnSuccess,
         bytes({0x58, 0x10, 0x00, 0x0A}, 64)},
        {"exact size", 0x58, bytes({0x58, 0x11}, 64), kIOReturnSuccess, bytes({0x58, 0x11}, 64)},
        {"short report padded", 0x58, {0x58, 0x12, 0x34}, kIOReturnSuccess, bytes({0x58, 0x12, 0x34}, 64)},
        {"another report at its own size", 0x05, {0x05, 1, 2, 3}, kIOReturnSuccess, bytes({0x05, 1, 2, 3}, 8)},
        {"non-zero surplus byte",
         0x58,
         [&] {
             auto b = bytes({0x58, 0x13}, 65);
             b[64] = 0x01;
             return b;
         }(),
         kIOReturnError,
         {}},
        {"undeclared report id", 0x07, {0x07, 1}, kIOReturnError, {}},
        {"unnumbered report on a numbered interface", 0, {0x7F}, kIOReturnError, {}},
        {"data not starting with the id", 0x58, {0x05, 1}, kIOReturnError, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device->setReport(ReportType::output, c.reportId, c.given.data(), c.given.size()), c.result);
        const auto received = receivedAt(peer);
        if (c.written.empty()) {
            EXPECT_TRUE(received.empty());
        } else {
            EXPECT_EQ(received, std::vector<std::vector<std::uint8_t>>{c.written});
        }
    }
    EXPECT_NE(sink->text().find("Output report 0x58 for /dev/hidraw3 has 64 bytes where the device takes 63; the "
                                "bytes beyond are not zero, so nothing is written"),
              std::string::npos)
        << sink->text();

    // Unnumbered reports: a 0 byte, then the report.
    const std::uint8_t one[] = {0x7F};
    EXPECT_EQ(plain->setReport(ReportType::output, 0, one, sizeof one), kIOReturnSuccess);
    EXPECT_EQ(receivedAt(nodes.peer("/dev/hidraw1")), (std::vector<std::vector<std::uint8_t>>{{0x00, 0x7F}}));
}

TEST_F(LinuxHidBackendTest, InputReportsArePassedOnWhole) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    source->present = {{mail, "/dev/hidraw3"}};
    auto manager = openManager(makeBackend());
    auto devices = manager->copyDevices();
    ASSERT_EQ(devices.size(), 1u);
    auto device = devices[0];
    const int peer = nodes.peer("/dev/hidraw3");

    // Whole reports, id byte included, of any id, on the loop's thread.
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> received;
    bool onLoop = true;
    device->setInputReportCallback([&](const std::uint8_t* data, std::size_t length) {
        std::lock_guard lock(m);
        onLoop = onLoop && thread.loop()->isCurrent();
        received.emplace_back(data, data + length);
    });
    const std::vector<std::uint8_t> in1 = {0x58, 1, 2, 3};
    const std::vector<std::uint8_t> in2 = {0x01, 4};
    ASSERT_EQ(::write(peer, in1.data(), in1.size()), 4);
    ASSERT_EQ(::write(peer, in2.data(), in2.size()), 2);
    ASSERT_TRUE(hidtest::waitUntil([&] {
        std::lock_guard lock(m);
        return received.size() == 2;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{in1, in2}));
    EXPECT_TRUE(onLoop);
}

TEST_F(LinuxHidBackendTest, ReadErrorAnnouncesTheRemovalOnce) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    int backendFd = -1;
    auto options = defaultOptions();
    options.openNode = [&backendFd, open = nodes.opener()](const std::string& node) {
        backendFd = open(node);
        return backendFd;
    };
    source->present = {{mail, "/dev/hidraw3"}};
    auto manager = openManager(makeBackend(options));
    ASSERT_EQ(manager->copyDevices().size(), 1u);
    auto device = manager->copyDevices()[0];
    ASSERT_GE(backendFd, 0);

    // Unplugged: from now on a read of the backend's descriptor fails with EIO, as
    // hidraw's does once the device is gone. (Reading this process's memory file
    // at offset 0 does exactly that.)
    const int failing = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(failing, 0);
    ASSERT_EQ(::dup3(failing, backendFd, O_CLOEXEC), backendFd);
    ::close(failing);
    thread.loop()->post([] {});  // a poll under way still waits on the node that was there
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 2; }));
    // udev's "remove" for it, should it come after all, is ignored.
    FakeSource::inject(*source, {HidrawEvent::Action::remove, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(settle());
    const auto events = log.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], std::make_pair('-', device));
    EXPECT_TRUE(manager->copyDevices().empty());
    EXPECT_FALSE(device->isOpen());
    EXPECT_NE(sink->text().find("/dev/hidraw3 is gone: Input/output error"), std::string::npos) << sink->text();
    const std::uint8_t report[] = {0x58, 1};
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnNotOpen);

    // Plugged in again: a new device.
    FakeSource::inject(*source, {HidrawEvent::Action::add, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 3; }));
    EXPECT_EQ(log.snapshot()[2].first, '+');
    EXPECT_NE(log.snapshot()[2].second, device);
}

TEST_F(LinuxHidBackendTest, SecondOpenerOfAHeldNodeGetsExclusiveAccess) {
    // Two backends on one real file: a FIFO serves as the node, opened by the
    // backend's own opener, so each open is an open file of its own, as two
    // processes' opens are.
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    const fs::path fifo = fixture.root() / "hidraw3-node";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    source->present = {{mail, fifo.string()}};
    auto options = defaultOptions();
    options.openNode = openHidrawNode;
    auto first = openManager(makeBackend(options));
    ASSERT_EQ(first->copyDevices().size(), 1u);

    auto otherSource = std::make_shared<FakeSource::Shared>();
    otherSource->present = {{mail, fifo.string()}};
    auto second = LinuxHidBackend::create(std::make_unique<FakeSource>(otherSource), options);
    auto present = second->start(thread.loop(), {});
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0]->open(), kIOReturnExclusiveAccess);
    EXPECT_FALSE(present[0]->isOpen());
    EXPECT_NE(sink->text().find("Cannot open " + fifo.string() + ": another process holds it"), std::string::npos);

    // Once the first lets go, the node is free.
    first.reset();
    EXPECT_EQ(present[0]->open(), kIOReturnSuccess);
    second->stop();
}

TEST_F(LinuxHidBackendTest, StalledWriteHoldsBackNoInputNorHotplug) {
    // The first base's node takes no more output (its writes wait, as hidraw's
    // wait for the USB transfer); input of both bases and a newly plugged one must
    // still come through.
    const auto slow = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-SLOW");
    const auto other = fixture.addInterface(4, "hidraw4", kMailDescriptor, "SN-OTHER");
    const auto later = fixture.addInterface(5, "hidraw5", kMailDescriptor, "SN-LATER");
    for (const char* node : {"/dev/hidraw3", "/dev/hidraw4", "/dev/hidraw5"}) nodes.allow(node);
    nodes.blocking.insert("/dev/hidraw3");
    source->present = {{slow, "/dev/hidraw3"}, {other, "/dev/hidraw4"}};
    auto manager = openManager(makeBackend());
    ASSERT_EQ(manager->copyDevices().size(), 2u);
    HidDeviceRef slowDevice, otherDevice;
    for (const auto& d : manager->copyDevices())
        (d->stringProperty(kSerialNumberKey) == "SN-SLOW" ? slowDevice : otherDevice) = d;

    std::mutex m;
    std::map<HidDevice*, int> inputs;
    for (const auto& d : {slowDevice, otherDevice}) {
        d->setInputReportCallback([&m, &inputs, raw = d.get()](const std::uint8_t*, std::size_t) {
            std::lock_guard lock(m);
            ++inputs[raw];
        });
    }

    // The node's queue is full from the start: the first write stalls.
    constexpr int kReports = 10;
    std::atomic<bool> writing{false};
    std::atomic<int> written{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        std::vector<std::uint8_t> report(64, 0xAB);
        report[0] = 0x58;
        for (int i = 0; i < kReports; ++i) {
            writing = true;
            if (slowDevice->setReport(ReportType::output, 0x58, report.data(), report.size()) != kIOReturnSuccess)
                break;
            ++written;
        }
        writerDone = true;
    });
    ASSERT_TRUE(hidtest::waitUntil([&] { return writing.load(); }));

    const std::uint8_t in[] = {0x58, 1, 2};
    ASSERT_EQ(::write(nodes.peer("/dev/hidraw4"), in, sizeof in), 3);
    ASSERT_EQ(::write(nodes.peer("/dev/hidraw3"), in, sizeof in), 3);
    ASSERT_TRUE(hidtest::waitUntil([&] {
        std::lock_guard lock(m);
        return inputs[otherDevice.get()] == 1 && inputs[slowDevice.get()] == 1;
    }));
    FakeSource::inject(*source, {HidrawEvent::Action::add, {later, "/dev/hidraw5"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 3; }));

    // Unplugged during the stalled write: announced at once; the write ends when
    // the node lets it, and the next one finds the device closed.
    FakeSource::inject(*source, {HidrawEvent::Action::remove, {slow, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 4; }));
    EXPECT_EQ(log.snapshot()[3], std::make_pair('-', slowDevice));
    EXPECT_FALSE(writerDone);
    EXPECT_EQ(written, 0);
    const int peer = nodes.peer("/dev/hidraw3");
    std::uint8_t buf[128];
    while (!writerDone) {
        if (::recv(peer, buf, sizeof buf, MSG_DONTWAIT) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    // The stalled write went out on the descriptor it started with.
    EXPECT_EQ(written, 1);
    const std::uint8_t report[] = {0x58, 1};
    EXPECT_EQ(slowDevice->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnNotOpen);
}

TEST_F(LinuxHidBackendTest, PeerClosingTheNodeRemovesTheDevice) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    source->present = {{mail, "/dev/hidraw3"}};
    auto manager = openManager(makeBackend());
    ASSERT_EQ(manager->copyDevices().size(), 1u);
    auto device = manager->copyDevices()[0];
    {
        std::lock_guard lock(nodes.mutex);
        ::close(nodes.peers["/dev/hidraw3"]);
        nodes.peers["/dev/hidraw3"] = -1;
    }
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 2; }));
    EXPECT_EQ(log.snapshot()[1], std::make_pair('-', device));
    EXPECT_FALSE(device->isOpen());
    const std::uint8_t report[] = {0x58, 1};
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnNotOpen);
}

}  // namespace

namespace {

TEST(UdevHidrawSource, EnumeratesHidrawDevicesByDevpath) {
    // Whatever this machine has (often nothing in a container): every node is a
    // hidraw device named by its devpath below the sysfs root.
    auto source = makeUdevHidrawSource();
    for (const auto& node : source->enumerate()) {
        EXPECT_EQ(node.devPath.rfind("/devices/", 0), 0u) << node.devPath;
        EXPECT_NE(node.devPath.find("/hidraw"), std::string::npos) << node.devPath;
    }
    EXPECT_TRUE(source->receiveEvents().empty());
}

}  // namespace
