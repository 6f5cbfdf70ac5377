// The Linux HID backend: hidraw devices found through libudev, properties read
// from sysfs, input and output through /dev/hidrawN.
//
// Where devices come from (`HidrawSource`) and how a node is opened (`NodeOpener`)
// are parameters, so the backend runs as well on a fixture sysfs tree with
// socketpairs in place of device nodes.
//
// How it meets the kernel's hidraw driver:
// - Every read returns one whole input report of the interface, any collection
//   and report id, the id byte first for numbered reports; every one is passed on.
// - A write sends one output report: the backend writes the id byte (0 for
//   unnumbered reports) and exactly the size the report descriptor declares for
//   that id, so the bus sees one transfer of the length the device expects.
// - A write waits in the kernel until the USB transfer has ended (hidraw ignores
//   O_NONBLOCK for writes). It runs on the writer's thread and holds nothing that
//   the read path or hotplug need; the descriptor is shared by the reader, the
//   writers and the owner, so closing never pulls it from under a running call.
// - Each opened node is locked with flock(LOCK_EX | LOCK_NB); a node that another
//   process holds is not opened (kIOReturnExclusiveAccess).
// - A read that fails with EIO or ENODEV (the device is gone) removes the device
//   at once, without waiting for udev's "remove".
#pragma once

#include "Platform/Hid/Hid.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::hid {

// A hidraw device as udev names it: its devpath below the sysfs root
// ("/devices/.../hidraw/hidraw3") and its node ("/dev/hidraw3").
struct HidrawNode {
    std::string devPath;
    std::string devNode;
};

struct HidrawEvent {
    // "change" is what `udevadm trigger` sends, also after new rules gave access.
    enum class Action { add, change, remove };
    Action action = Action::add;
    HidrawNode node;
};

// Enumeration and hotplug of the "hidraw" subsystem.
class HidrawSource {
public:
    virtual ~HidrawSource() = default;
    // Starts watching for hotplug events; returns a descriptor that is readable
    // while events wait, or -1 when watching is not possible. Called before
    // enumerate(), so no device falls between the two.
    virtual int startMonitor() = 0;
    // The devices present that udev has finished with (its rules have run, so the
    // node has its final owner and mode).
    virtual std::vector<HidrawNode> enumerate() = 0;
    // The events that wait now (may be none).
    virtual std::vector<HidrawEvent> receiveEvents() = 0;
    virtual void stopMonitor() = 0;
};

// The libudev source (udev monitor, so events arrive after the rules ran).
std::unique_ptr<HidrawSource> makeUdevHidrawSource();

// Opens a device node for reading and writing without blocking; returns the
// descriptor or a negative errno value.
using NodeOpener = std::function<int(const std::string& devNode)>;
int openHidrawNode(const std::string& devNode);

struct LinuxHidBackendOptions {
    std::filesystem::path sysfsRoot = "/sys";
    NodeOpener openNode = openHidrawNode;
    // The file name of the access rule the caller ships, named in the log line when
    // a node cannot be opened for lack of access (empty: the line names no rule).
    std::string accessRuleName;
    // How long a write waits for a node that reports itself full (EAGAIN). hidraw
    // never does: its writes wait in the kernel for the transfer to end.
    std::chrono::milliseconds writeTimeout{1000};
    // A node refused with EACCES or EPERM may be one whose udev rules have not
    // run yet: it is offered again this many times, this far apart.
    int accessRetries = 5;
    std::chrono::milliseconds accessRetryDelay{200};
};

class LinuxHidBackend : public HidBackend, public std::enable_shared_from_this<LinuxHidBackend> {
public:
    static std::shared_ptr<LinuxHidBackend> create(std::unique_ptr<HidrawSource> source,
                                                   LinuxHidBackendOptions options = {});
    ~LinuxHidBackend() override;

    std::vector<HidDeviceRef> start(std::shared_ptr<dispatch::RunLoop> loop,
                                    std::weak_ptr<HidBackendSink> sink) override;
    void stop() override;

    // The properties of the hidraw device whose sysfs folder is `sysPath`, read
    // from its parent HID device (uevent, report_descriptor) and, for a device on
    // the USB bus (bus 0003 in HID_ID), from the USB device above its interface.
    // Other devices (Bluetooth, I2C, uhid) are named by HID_ID, HID_UNIQ and
    // HID_NAME alone, even when they sit below a USB adapter. Properties that
    // cannot be read are left out.
    static Properties readProperties(const std::filesystem::path& sysPath, const std::filesystem::path& sysfsRoot);

private:
    LinuxHidBackend(std::unique_ptr<HidrawSource> source, LinuxHidBackendOptions options);
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::hid
