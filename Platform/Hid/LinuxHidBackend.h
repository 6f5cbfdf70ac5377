// The Linux HID backend: hidraw devices found through libudev, properties read
// from sysfs, input and output through /dev/hidrawN.
//
// Where devices come from (`HidrawSource`) and how a node is opened (`NodeOpener`)
// are parameters, so the backend runs as well on a fixture sysfs tree with
// socketpairs in place of device nodes.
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
    enum class Action { add, remove };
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
    // How long a write may wait for a full output queue.
    std::chrono::milliseconds writeTimeout{1000};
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
    // from its parent HID device (uevent, report_descriptor) and, when there is
    // one, its parent USB device. Properties that cannot be read are left out.
    static Properties readProperties(const std::filesystem::path& sysPath,
                                     const std::filesystem::path& sysfsRoot);

private:
    LinuxHidBackend(std::unique_ptr<HidrawSource> source, LinuxHidBackendOptions options);
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::hid
