// The demo build of the device service: the same service on the in-process HID
// backend with emulated bases. It serves under the device service's name (or the
// name in KORVEL_XPC_SERVICE) and takes commands on the Unix socket
// "<service name>.control" beside the service's socket, in the same private
// folder, one line each, from processes of the same user:
//
//   insert [SERIAL]   plugs in a new emulated base      -> "ok SERIAL"
//   remove SERIAL     unplugs that base                  -> "ok" | "error no such base"
//   list              the plugged bases                  -> "ok SERIAL SERIAL ..."
//   button SERIAL N   the headset on that base asks for call-control request N
//                     (0 hook on ... 11 ignore)           -> "ok" | "error ..."
//   commands SERIAL   the call-control commands the base was sent, oldest
//                     first, pings left out (1 ring on ... 11 music off)
//                                                        -> "ok N N ..." | "error ..."
//
// Arguments: --bases N (emulated bases plugged in at start, default 1).
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Korvel_Gearbase_Service/ServiceMain.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Xpc/Listener.h"
#include "Simulator/EmulatedBase.h"

namespace {

class DemoBases {
public:
    explicit DemoBases(std::shared_ptr<platform::hid::VirtualHidBackend> backend) : backend_(std::move(backend)) {}

    std::string insert(std::string serial) {
        std::lock_guard lock(mutex_);
        if (serial.empty()) serial = fmt::format("D{:05d}{:04d}0000A1", static_cast<int>(::getpid() % 100000), ++next_);
        if (bases_.count(serial)) return serial;
        simulator::BaseOptions options;
        options.identity.serialNumber = serial;
        options.identity.locationId += static_cast<std::int64_t>(next_) * 0x1000;
        auto base = std::make_unique<simulator::EmulatedBase>(backend_, options, simulator::BaseState{});
        base->plug();
        bases_.emplace(serial, std::move(base));
        return serial;
    }
    bool remove(const std::string& serial) {
        std::unique_ptr<simulator::EmulatedBase> base;
        {
            std::lock_guard lock(mutex_);
            auto it = bases_.find(serial);
            if (it == bases_.end()) return false;
            base = std::move(it->second);
            bases_.erase(it);
        }
        base->unplug();
        return true;
    }
    // Runs `f` with the base, under the lock; false when there is no such base.
    bool withBase(const std::string& serial, const std::function<void(simulator::EmulatedBase&)>& f) {
        std::lock_guard lock(mutex_);
        auto it = bases_.find(serial);
        if (it == bases_.end()) return false;
        f(*it->second);
        return true;
    }
    std::string list() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [serial, base] : bases_) out += " " + serial;
        return out;
    }

private:
    std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<simulator::EmulatedBase>> bases_;
    int next_ = 0;
};

bool validSerial(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string handle(DemoBases& bases, const std::string& line) {
    auto space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "insert") {
        if (!argument.empty() && !validSerial(argument)) return "error bad serial number";
        return "ok " + bases.insert(argument);
    }
    if (command == "remove") return bases.remove(argument) ? "ok" : "error no such base";
    if (command == "list") return "ok" + bases.list();
    if (command == "button") {
        auto blank = argument.find(' ');
        std::string serial = argument.substr(0, blank);
        std::string number = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
        if (number.empty() || number.size() > 2 || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(number) > 11)
            return "error bad request";
        bool sent = false;
        if (!bases.withBase(serial, [&](simulator::EmulatedBase& base) {
                sent = base.sendHeadsetRequest(static_cast<std::uint8_t>(std::stoi(number)), 0);
            }))
            return "error no such base";
        return sent ? "ok" : "error not sent";
    }
    if (command == "commands") {
        std::string out = "ok";
        if (!bases.withBase(argument, [&](simulator::EmulatedBase& base) {
                for (const auto& m : base.receivedMails()) {
                    const auto& mail = m.decoded;
                    if (mail.protocol != simulator::Protocol::callControl ||
                        mail.primitive != simulator::primitive::ccSpCommandInd || !mail.command || *mail.command == 12)
                        continue;
                    out += " " + std::to_string(*mail.command);
                }
            }))
            return "error no such base";
        return out;
    }
    return "error unknown command";
}

// Serves the control socket on a thread of its own, one client at a time.
void serveControl(std::shared_ptr<DemoBases> bases, const std::string& serviceName) {
    auto path = platform::xpc::socketFolder() / (serviceName + ".control");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.string().size() >= sizeof(address.sun_path)) return;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    ::chmod(path.c_str(), 0600);
    std::thread([fd, bases] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
                ::close(client);
                continue;
            }
            std::string buffer;
            char chunk[256];
            for (;;) {
                ssize_t n = ::read(client, chunk, sizeof(chunk));
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = buffer.find('\n')) != std::string::npos) {
                    std::string answer = handle(*bases, buffer.substr(0, end)) + "\n";
                    buffer.erase(0, end + 1);
                    if (::write(client, answer.data(), answer.size()) < 0) break;
                }
                if (buffer.size() > 256) break;  // no line is that long
            }
            ::close(client);
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--bases") count = std::atoi(argv[i + 1]);
    ::setenv(platform::xpc::kServiceNameVariable, "Korvel_Gearbase_Service", 0);

    auto backend = platform::hid::VirtualHidBackend::create();
    auto bases = std::make_shared<DemoBases>(backend);
    gearbaseservice::ServiceStart start;
    start.beforeListener = [&] {
        earlink::HeadsetHIDDeviceMonitor::installShared(backend);
        for (int i = 0; i < count; ++i) bases->insert({});
    };
    start.afterListener = [bases](const std::string& name) { serveControl(bases, name); };
    return gearbaseservice::runService(start);
}
