// The demo build of the device service: the same service on the in-process HID
// backend with emulated bases. It serves under the device service's name (or the
// name in KORVEL_XPC_SERVICE) and takes commands on the Unix socket
// "<service name>.control" beside the service's socket, in the same private
// folder, one line each, from processes of the same user (the commands are in
// Korvel_Gearbase_Service/demo/DemoControl.h).
//
// Arguments (demo/DemoControl.h, --help): --bases N, --firmware-waits MS,
// --restart-timeout MS, --report-interval US (a base paced like a real one),
// --reply-timeout MS, --idle-time MS, --max-connections N,
// --restart-delay MS, --quiet-grace MS; read after the words of
// KORVEL_DEMO_SERVICE_ARGS, which a demo started again on demand runs with too.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Earbase/Earbase.h"
#include "Earlink/Channels/HsFirmwareUpdate.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Korvel_Gearbase_Service/ServiceMain.h"
#include "Korvel_Gearbase_Service/demo/DemoControl.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Xpc/Listener.h"
#include "Simulator/EmulatedBase.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"

// Heap allocations through operator new, counted for the "allocations" command
// (a benchmark's allocations per request). Sanitizer builds keep their own
// allocator's operators and count nothing.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

class DemoBases : public gearbaseservice::demo::ControlTarget {
public:
    DemoBases(std::shared_ptr<platform::hid::VirtualHidBackend> backend, std::chrono::microseconds reportInterval,
              std::chrono::milliseconds restartDelay)
        : backend_(std::move(backend)), reportInterval_(reportInterval), restartDelay_(restartDelay) {}

    std::string insert(std::string serial, const std::optional<gearbaseservice::demo::FaultCommand>& fault) override {
        std::lock_guard lock(mutex_);
        if (serial.empty()) serial = fmt::format("D{:05d}{:04d}0000A1", static_cast<int>(::getpid() % 100000), ++next_);
        if (auto it = bases_.find(serial); it != bases_.end()) {
            if (it->second->isPlugged()) {
                if (fault) applyFault(*it->second, serial, *fault);
                return serial;
            }
            // Off the bus by itself (a restart it did not come back from): plugged in
            // again as a base that was pulled, with what it keeps.
            unplugged_.insert_or_assign(serial, keptWithoutPower(*it->second));
            bases_.erase(it);
            firmwareFaults_.erase(serial);
        }
        simulator::BaseOptions options;
        options.identity.serialNumber = serial;
        options.identity.locationId += static_cast<std::int64_t>(next_) * 0x1000;
        options.outputReportInterval = reportInterval_;
        if (restartDelay_.count() > 0) options.restartDelay = restartDelay_;
        // The demo runs for long: its bases keep a window of recent mails (the
        // control's "commands" reads them), not every mail they ever saw.
        options.mailHistory = kMailHistory;
        // A base plugged in again is the one that was pulled: it comes back with the
        // firmware, settings and registrations it had.
        simulator::BaseState state;
        if (auto kept = unplugged_.extract(serial)) state = std::move(kept.mapped());
        auto base = std::make_unique<simulator::EmulatedBase>(backend_, options, std::move(state));
        if (fault) applyFault(*base, serial, *fault);
        base->plug();
        bases_.emplace(serial, std::move(base));
        return serial;
    }
    bool remove(const std::string& serial) override {
        std::unique_ptr<simulator::EmulatedBase> base;
        {
            std::lock_guard lock(mutex_);
            auto it = bases_.find(serial);
            if (it == bases_.end()) return false;
            base = std::move(it->second);
            bases_.erase(it);
            firmwareFaults_.erase(serial);
        }
        base->unplug();
        auto state = keptWithoutPower(*base);
        std::lock_guard lock(mutex_);
        unplugged_.insert_or_assign(serial, std::move(state));
        return true;
    }
    // What a base keeps without power; a call it was in ends with it.
    static simulator::BaseState keptWithoutPower(const simulator::EmulatedBase& base) {
        auto state = base.state();
        state.call = {};
        state.timeDate.reset();
        return state;
    }
    std::optional<bool> pressButton(const std::string& serial, int request) override {
        std::lock_guard lock(mutex_);
        auto it = bases_.find(serial);
        if (it == bases_.end()) return std::nullopt;
        return it->second->sendHeadsetRequest(static_cast<std::uint8_t>(request), 0);
    }
    std::optional<std::vector<int>> commands(const std::string& serial) override {
        std::lock_guard lock(mutex_);
        auto it = bases_.find(serial);
        if (it == bases_.end()) return std::nullopt;
        std::vector<int> out;
        for (const auto& m : it->second->receivedMails()) {
            const auto& mail = m.decoded;
            if (mail.protocol != simulator::Protocol::callControl ||
                mail.primitive != simulator::primitive::ccSpCommandInd || !mail.command || *mail.command == 12)
                continue;
            out.push_back(*mail.command);
        }
        return out;
    }
    std::uint64_t allocations() override { return gAllocations.load(std::memory_order_relaxed); }
    bool setFault(const std::string& serial, const gearbaseservice::demo::FaultCommand& fault) override {
        std::lock_guard lock(mutex_);
        auto it = bases_.find(serial);
        if (it == bases_.end()) return false;
        applyFault(*it->second, serial, fault);
        return true;
    }
    // Switches `fault` on for `base`, plugged or not yet (`mutex_` held).
    void applyFault(simulator::EmulatedBase& base, const std::string& serial,
                    const gearbaseservice::demo::FaultCommand& fault) {
        using Kind = gearbaseservice::demo::FaultCommand::Kind;
        auto firmware = [&](const std::function<void(simulator::FirmwareFaults&)>& change) {
            auto& faults = firmwareFaults_[serial];
            change(faults);
            base.setFirmwareFaults(faults);
        };
        switch (fault.kind) {
            case Kind::silent: base.setSilent(true); break;
            case Kind::talk: base.setSilent(false); break;
            case Kind::firmwareSilentFrom:
                firmware([&](simulator::FirmwareFaults& f) { f.silentFromOffset = fault.offset; });
                break;
            case Kind::stayAwayAfterRestart:
                firmware([](simulator::FirmwareFaults& f) { f.stayAwayAfterRestart = true; });
                break;
            case Kind::quietAfterRestart:
                firmware([](simulator::FirmwareFaults& f) { f.quietAfterRestart = true; });
                break;
            case Kind::reportOnceAfterRestart:
                firmware([](simulator::FirmwareFaults& f) { f.reportOnceAfterRestart = true; });
                break;
            case Kind::headsetSilent: firmware([](simulator::FirmwareFaults& f) { f.headsetSilent = true; }); break;
        }
    }
    std::optional<std::string> updating() override {
        const auto& fwu = earlink::HsFirmwareUpdate::shared();
        // Kept on by the service a moment after the end too (until a client ends the
        // update, or the service closes it): what the base last reported tells
        // whether it still runs.
        if (!fwu->fwuEnabled() || !stillRuns(fwu->fwuStatusInfo())) return std::nullopt;
        const auto device = fwu->hidDevice();
        if (!device) return std::nullopt;
        return device->serialNumber();
    }
    std::vector<std::string> list() override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [serial, base] : bases_) out.push_back(serial);
        return out;
    }

private:
    static constexpr std::size_t kMailHistory = 256;

    // Whether an update with this status has yet to end: nothing reported since its
    // start, pending, in progress, or the base restarting; a base that is up to
    // date while its headset's part runs.
    static bool stillRuns(const earlink::FwuStatusInfo& status) {
        using S = earlink::FwuDeviceStatusType;
        const auto runs = [](std::optional<S> s) {
            return !s || *s == S::DS_UPDATE_PENDING || *s == S::DS_UPDATE_IN_PROGRESS || *s == S::DS_NO_DEVICE ||
                   *s == S::DS_UNKNOWN;
        };
        if (status.statusPP && runs(status.statusPP) && status.statusPP != S::DS_UNKNOWN) return true;
        return runs(status.statusFP);
    }

    std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    const std::chrono::microseconds reportInterval_;
    const std::chrono::milliseconds restartDelay_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<simulator::EmulatedBase>> bases_;
    std::map<std::string, simulator::FirmwareFaults> firmwareFaults_;  // by serial, of the plugged bases
    std::map<std::string, simulator::BaseState> unplugged_;            // by serial, of the pulled bases
    int next_ = 0;
};

// Serves the control socket for the life of the process, each client on its own.
void serveControl(std::shared_ptr<DemoBases> bases, const std::string& serviceName) {
    // The socket appears listening: a client that sees it can send its first line.
    std::string error;
    const int fd =
        platform::xpc::listeningSocketAt(platform::xpc::socketFolder() / (serviceName + ".control"), 4, 0, error);
    if (fd < 0) return;
    // Kept for the life of the process (never destroyed: it ends with the process).
    static auto* server = new gearbaseservice::demo::ControlServer(fd, std::move(bases));
    (void)server;
}

}  // namespace

int main(int argc, char** argv) {
    namespace demo = gearbaseservice::demo;
    demo::DemoArguments arguments;
    if (auto exit = demo::demoArgumentParser(arguments).parse(
            demo::demoWords(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))))
        return *exit;
    gearbaseservice::limitMallocArenas();
    const int count = arguments.bases;
    const int firmwareWaits = arguments.firmwareWaitsMs;
    const int restartTimeout = arguments.restartTimeoutMs;
    if (firmwareWaits > 0) {
        FwuEngineTimings timings;
        timings.startTimeout = timings.ackTimeout = timings.endTimeout = std::chrono::milliseconds(firmwareWaits);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(timings);
    }
    // The demo stands in for the device service under that service's name, unless
    // told another (an empty value names none).
    if (const char* given = std::getenv(platform::xpc::kServiceNameVariable); !given || !*given)
        ::setenv(platform::xpc::kServiceNameVariable, "Korvel_Gearbase_Service", 1);

    auto backend = platform::hid::VirtualHidBackend::create();
    backend->keepOutputReports(0);  // nothing here reads them back
    auto bases = std::make_shared<DemoBases>(backend, arguments.reportInterval,
                                             std::chrono::milliseconds(arguments.restartDelayMs));
    gearbaseservice::ServiceStart start;
    start.beforeListener = [&] {
        earlink::HeadsetHIDDeviceMonitor::installShared(backend);
        for (int i = 0; i < count; ++i) bases->insert({}, std::nullopt);
    };
    start.afterListener = [bases](const std::string& name) { serveControl(bases, name); };
    if (arguments.idleTimeMs > 0) start.idleTime = std::chrono::milliseconds(arguments.idleTimeMs);
    if (arguments.maxConnections > 0) start.maxConnections = static_cast<std::size_t>(arguments.maxConnections);
    const int replyTimeout = arguments.replyTimeoutMs;
    const int quietGrace = arguments.quietGraceMs;
    const int stallTimeout = arguments.stallTimeoutMs;
    if (restartTimeout > 0 || replyTimeout > 0 || quietGrace > 0 || stallTimeout > 0) {
        start.makeDataSource = [restartTimeout, replyTimeout, quietGrace,
                                stallTimeout]() -> std::shared_ptr<gearbase::Gearbase> {
            earbase::Earbase::Options options;
            if (restartTimeout > 0) options.firmwareRestartTimeout = std::chrono::milliseconds(restartTimeout);
            if (stallTimeout > 0) options.firmwareStallTimeout = std::chrono::milliseconds(stallTimeout);
            if (quietGrace > 0) options.firmwareQuietGrace = std::chrono::milliseconds(quietGrace);
            if (replyTimeout > 0)
                options.configuration.replyTimeout = options.scanTimeout = std::chrono::milliseconds(replyTimeout);
            return earbase::Earbase::create(options);
        };
    }
    return gearbaseservice::runService(start);
}
