#include "Platform/Hid/LinuxHidBackend.h"

#include "Platform/Logging/Logging.h"
#include "support/HidTestSupport.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace platform::hid;
using platform::dispatch::RunLoopThread;
namespace fs = std::filesystem;

namespace {

// The mail interface: usage page 0xFF58, output report 0x58 and input report
// 0x59 of 63 data bytes each.
const std::vector<std::uint8_t> kMailDescriptor = {
    0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x58, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02,
    0x85, 0x59, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x03, 0x81, 0x02,
    0xC0,
};
// A consumer-control interface without report ids.
const std::vector<std::uint8_t> kConsumerDescriptor = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0,
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A sysfs tree with one USB device (bus 1, port path 2.4) and its HID interfaces.
class SysfsFixture {
public:
    SysfsFixture() {
        root_ = fs::temp_directory_path() /
                ("hid-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        usb_ = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4";
        writeFile(usb_ / "idVendor", "3c5e\n");
        writeFile(usb_ / "idProduct", "a020\n");
        writeFile(usb_ / "bcdDevice", "0213\n");
        writeFile(usb_ / "serial", "USB-SERIAL\n");
        writeFile(usb_ / "product", "Desk Base 20\n");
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
        const fs::path hid = usb_ / ("1-2.4:1." + std::to_string(number)) /
                             ("0003:3C5E:A020.000" + std::to_string(number + 1));
        writeFile(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:00003C5E:0000A020\nHID_NAME=Maker Desk Base 20\n"
                                  "HID_PHYS=usb-0000:00:14.0-2.4/input0\nHID_UNIQ=" + uniq + "\n");
        writeFile(hid / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        const fs::path node = hid / "hidraw" / hidraw;
        fs::create_directories(node);
        return "/" + node.lexically_relative(root_).string();
    }

    const fs::path& root() const { return root_; }

private:
    static inline int counter_ = 0;
    fs::path root_;
    fs::path usb_;
};

// Hotplug source driven by the test.
class FakeSource : public HidrawSource {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<HidrawNode> present;
        std::deque<HidrawEvent> pending;
        int pipe[2] = {-1, -1};
    };
    explicit FakeSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~FakeSource() override { stopMonitor(); }

    int startMonitor() override {
        std::lock_guard lock(s_->mutex);
        if (::pipe2(s_->pipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
        return s_->pipe[0];
    }
    std::vector<HidrawNode> enumerate() override {
        std::lock_guard lock(s_->mutex);
        return s_->present;
    }
    std::vector<HidrawEvent> receiveEvents() override {
        std::lock_guard lock(s_->mutex);
        char buf[64];
        while (::read(s_->pipe[0], buf, sizeof buf) > 0) {
        }
        std::vector<HidrawEvent> events(s_->pending.begin(), s_->pending.end());
        s_->pending.clear();
        return events;
    }
    void stopMonitor() override {
        std::lock_guard lock(s_->mutex);
        for (int& fd : s_->pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    static void inject(Shared& s, HidrawEvent event) {
        std::lock_guard lock(s.mutex);
        s.pending.push_back(std::move(event));
        if (s.pipe[1] >= 0) (void)!::write(s.pipe[1], "x", 1);
    }

private:
    std::shared_ptr<Shared> s_;
};

// Node opener handing out one end of a socketpair per node; unknown nodes are
// refused as a missing permission would.
struct Nodes {
    std::mutex mutex;
    std::map<std::string, int> peers;  // the test's end
    std::map<std::string, int> opened;

    NodeOpener opener() {
        return [this](const std::string& node) {
            std::lock_guard lock(mutex);
            auto it = peers.find(node);
            if (it == peers.end()) return -EACCES;
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
            if (it->second >= 0) ::close(it->second);
            it->second = sv[1];
            opened[node] = sv[0];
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
    ~Nodes() {
        for (auto& [n, fd] : peers)
            if (fd >= 0) ::close(fd);
    }
};

// Keeps the log lines; read while other threads may still log.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

class LinuxHidBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<CaptureSink>();
        platform::logging::logger()->sinks().push_back(sink);
    }
    void TearDown() override {
        auto& sinks = platform::logging::logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    std::shared_ptr<LinuxHidBackend> makeBackend() {
        LinuxHidBackendOptions options;
        options.sysfsRoot = fixture.root();
        options.openNode = nodes.opener();
        options.accessRuleName = "70-korvel-headsets.rules";
        return LinuxHidBackend::create(std::make_unique<FakeSource>(source), options);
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

    const Properties p = LinuxHidBackend::readProperties(fixture.root() / fs::path(mail).relative_path(), fixture.root());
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
    const Properties c =
        LinuxHidBackend::readProperties(fixture.root() / fs::path(consumer).relative_path(), fixture.root());
    EXPECT_EQ(std::get<std::string>(c.at("SerialNumber")), "USB-SERIAL");
    EXPECT_EQ(std::get<std::int64_t>(c.at("MaxInputReportSize")), 2);

    // Outside any HID device (or outside the root) there is nothing to read.
    EXPECT_TRUE(LinuxHidBackend::readProperties(fixture.root() / "devices/virtual/misc/x", fixture.root()).empty());
    EXPECT_TRUE(LinuxHidBackend::readProperties(fixture.root() / fs::path(mail).relative_path(),
                                                fixture.root() / "devices/elsewhere")
                    .empty());
}

TEST_F(LinuxHidBackendTest, EnumerationHotplugAndUnopenableNodes) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    const auto consumer = fixture.addInterface(0, "hidraw1", kConsumerDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    nodes.allow("/dev/hidraw1");
    source->present = {{mail, "/dev/hidraw3"}, {consumer, "/dev/hidraw1"}};

    HidManager manager{makeBackend()};
    manager.setDeviceMatchingMultiple({{0x3C5E, 0xA020}});
    manager.scheduleWithRunLoop(thread.loop());
    ASSERT_EQ(manager.open(), kIOReturnSuccess);
    log.attach(manager, thread.loop());
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    ASSERT_EQ(manager.copyDevices().size(), 2u);
    ASSERT_EQ(log.snapshot().size(), 2u);

    // Unplugging the mail interface.
    auto mailDevice = log.snapshot()[0].second->usagePairs()->front().usagePage == 0xFF58 ? log.snapshot()[0].second
                                                                                          : log.snapshot()[1].second;
    FakeSource::inject(*source, {HidrawEvent::Action::remove, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::waitUntil([&] { return log.snapshot().size() == 3; }));
    EXPECT_EQ(log.snapshot()[2], std::make_pair('-', mailDevice));
    EXPECT_FALSE(mailDevice->isOpen());

    // Plugged in again, but the node is not accessible: logged, not announced.
    {
        std::lock_guard lock(nodes.mutex);
        nodes.peers.erase("/dev/hidraw3");
    }
    FakeSource::inject(*source, {HidrawEvent::Action::add, {mail, "/dev/hidraw3"}});
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    ASSERT_TRUE(hidtest::waitUntil([&] { return sink->text().find("/dev/hidraw3") != std::string::npos; }));
    EXPECT_EQ(log.snapshot().size(), 3u);
    EXPECT_EQ(manager.copyDevices().size(), 1u);
    const std::string text = sink->text();
    EXPECT_NE(text.find("Cannot open /dev/hidraw3: Permission denied. The user may not access this device: "
                        "install the udev rule 70-korvel-headsets.rules"),
              std::string::npos)
        << text;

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

TEST_F(LinuxHidBackendTest, ReportsTravelOverTheNode) {
    const auto mail = fixture.addInterface(3, "hidraw3", kMailDescriptor, "SN-1");
    nodes.allow("/dev/hidraw3");
    source->present = {{mail, "/dev/hidraw3"}};
    HidManager manager{makeBackend()};
    manager.setDeviceMatchingMultiple({{0x3C5E, 0xA020}});
    manager.scheduleWithRunLoop(thread.loop());
    ASSERT_EQ(manager.open(), kIOReturnSuccess);
    auto devices = manager.copyDevices();
    ASSERT_EQ(devices.size(), 1u);
    auto device = devices[0];
    const int peer = nodes.peer("/dev/hidraw3");

    // Output: the report as given, its id first; unnumbered reports get a 0 id byte.
    const std::uint8_t numbered[] = {0x58, 0x10, 0x20, 0x00};
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, numbered, sizeof numbered), kIOReturnSuccess);
    const std::uint8_t plain[] = {0x7F};
    EXPECT_EQ(device->setReport(ReportType::output, 0, plain, sizeof plain), kIOReturnSuccess);
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, plain, sizeof plain), kIOReturnError);
    std::uint8_t buf[128];
    ASSERT_EQ(::read(peer, buf, sizeof buf), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), std::vector<std::uint8_t>(numbered, numbered + 4));
    ASSERT_EQ(::read(peer, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0x7F);

    // Input: whole reports, id byte included, on the loop's thread.
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> received;
    device->setInputReportCallback([&](const std::uint8_t* data, std::size_t length) {
        std::lock_guard lock(m);
        received.emplace_back(data, data + length);
    });
    const std::uint8_t in1[] = {0x59, 1, 2, 3};
    const std::uint8_t in2[] = {0x59, 4};
    ASSERT_EQ(::write(peer, in1, sizeof in1), 4);
    ASSERT_EQ(::write(peer, in2, sizeof in2), 2);
    ASSERT_TRUE(hidtest::waitUntil([&] {
        std::lock_guard lock(m);
        return received.size() == 2;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(received[0], std::vector<std::uint8_t>(in1, in1 + 4));
        EXPECT_EQ(received[1], std::vector<std::uint8_t>(in2, in2 + 2));
    }

    // The other end going away closes the device; writes then fail as not open.
    ::close(peer);
    {
        std::lock_guard lock(nodes.mutex);
        nodes.peers["/dev/hidraw3"] = -1;
    }
    ASSERT_TRUE(hidtest::waitUntil([&] { return !device->isOpen(); }));
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, numbered, sizeof numbered), kIOReturnNotOpen);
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
