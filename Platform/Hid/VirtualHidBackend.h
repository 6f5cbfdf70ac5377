// In-process HID devices for tests and for the emulated devices.
//
// Devices are attached with any properties and detached again; the manager on
// this backend sees them arrive and go on its run loop. Output reports the host
// sets are recorded per device and handed to the device's hook as they are
// written; input reports are delivered on the manager's run loop.
#pragma once

#include "Platform/Hid/Hid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::hid {

class VirtualHidBackend : public HidBackend, public std::enable_shared_from_this<VirtualHidBackend> {
public:
    using Handle = std::uint64_t;

    struct OutputReport {
        ReportType type = ReportType::output;
        std::uint8_t reportId = 0;
        std::vector<std::uint8_t> data;  // the whole report as the host passed it
        bool operator==(const OutputReport&) const = default;
    };
    // Runs on the writer's thread, inside setReport, for each accepted report.
    using OutputReportHook = std::function<void(Handle handle, const OutputReport& report)>;

    static std::shared_ptr<VirtualHidBackend> create();
    ~VirtualHidBackend() override;

    // Plugs in a device. The handle stays valid after detach (its records remain).
    Handle attach(Properties properties, OutputReportHook hook = {});
    // Unplugs the device: it closes, its I/O fails with kIOReturnNotOpen, and the
    // manager sees it go. Unknown or detached handles are ignored.
    void detach(Handle handle);

    // The device object of the handle; null for an unknown handle, and after
    // detach once nobody holds the object any more.
    HidDeviceRef device(Handle handle) const;

    // Queues an input report for delivery on the manager's run loop; it reaches
    // the device's input callback when the device is open then. False when the
    // device is unknown or detached or no manager is running.
    bool sendInputReport(Handle handle, std::vector<std::uint8_t> report);

    // The output reports the device accepted, oldest first: all of them, or the
    // latest ones when the backend keeps only those (keepOutputReports).
    std::vector<OutputReport> outputReports(Handle handle) const;
    // From now on each device keeps only its latest `count` output reports (0:
    // none; the hooks still see every report). A backend that serves for long
    // (the demo's) keeps none, so its memory stays flat; by default every report is
    // kept for the tests that read them.
    void keepOutputReports(std::size_t count);
    void setOutputReportHook(Handle handle, OutputReportHook hook);
    // The next `count` set-report calls on the device fail with `code`; they are
    // neither recorded nor passed to the hook.
    void refuseSetReport(Handle handle, int count, HidReturn code = kIOReturnError);

    std::vector<HidDeviceRef> start(std::shared_ptr<dispatch::RunLoop> loop,
                                    std::weak_ptr<HidBackendSink> sink) override;
    void stop() override;

    struct Shared;

private:
    VirtualHidBackend();
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::hid
