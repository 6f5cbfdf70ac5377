// The anchor of the round-trip benchmarks: one D-Bus method call (sdbus-c++)
// through a private dbus-daemon to a peer process, with the same bytes as the
// call it stands beside (the request as a byte array out, a byte array of the
// reply's size back).
//
// The peer is the benchmark's own executable started again with
// "--dbus-peer ADDRESS REPLY-BYTES": its main calls `DbusAnchor::peerMain` first.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ProcessInfo/Executable.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/PrivateDaemons.h"

namespace bench {

class DbusAnchor {
public:
    static constexpr const char* kPeerName = "org.korvel.BenchPeer";
    static constexpr const char* kPeerPath = "/org/korvel/BenchPeer";
    static constexpr const char* kPeerInterface = "org.korvel.BenchPeer";

    // In the peer process (arguments "--dbus-peer ADDRESS REPLY-BYTES"): serves
    // the calls until it is ended and returns its exit status; elsewhere none.
    // Prints "ready" once it owns its name.
    static std::optional<int> peerMain(int argc, char** argv) {
        if (argc != 4 || std::string(argv[1]) != "--dbus-peer") return std::nullopt;
        auto connection = sdbus::createSessionBusConnectionWithAddress(argv[2]);
        auto object = sdbus::createObject(*connection, kPeerPath);
        const std::vector<std::uint8_t> reply(std::stoul(argv[3]), 0x5A);
        object->registerMethod("Call")
            .onInterface(kPeerInterface)
            .implementedAs([&reply](const std::vector<std::uint8_t>&) { return reply; });
        object->finishRegistration();
        connection->requestName(kPeerName);
        std::printf("ready\n");
        std::fflush(stdout);
        connection->enterEventLoop();
        return 0;
    }

    // The private bus, the peer answering `replySize` bytes (its standard error in
    // `log`) and this process's connection; none with the reason in `*why`.
    static std::unique_ptr<DbusAnchor> start(std::size_t replySize, const std::filesystem::path& log,
                                             std::string* why) {
        std::unique_ptr<DbusAnchor> anchor(new DbusAnchor);
        anchor->bus_ = platform::testsupport::PrivateSessionBus::start(why);
        if (!anchor->bus_) return nullptr;
        platform::testsupport::ChildProcess::Options o;
        o.executable = platform::processinfo::ownExecutable().value_or(std::filesystem::path());
        o.arguments = {"--dbus-peer", anchor->bus_->address(), std::to_string(replySize)};
        o.captureStdout = true;
        o.stderrFile = log;
        anchor->peer_ = std::make_unique<platform::testsupport::ChildProcess>(o);
        if (anchor->peer_->readLine(std::chrono::seconds(30)) != std::optional<std::string>("ready")) {
            *why = "the D-Bus peer did not start";
            return nullptr;
        }
        anchor->connection_ = sdbus::createSessionBusConnectionWithAddress(anchor->bus_->address());
        // Synchronous calls on this thread: no loop thread of the library's own.
        anchor->proxy_ = sdbus::createProxy(*anchor->connection_, kPeerName, kPeerPath);
        return anchor;
    }

    // One method call: `request` out, the peer's bytes into `reply`.
    bool call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply) {
        try {
            proxy_->callMethod("Call").onInterface(kPeerInterface).withArguments(request).storeResultsTo(reply);
            return true;
        } catch (const sdbus::Error& e) {
            std::fprintf(stderr, "D-Bus call failed: %s\n", e.what());
            return false;
        }
    }

private:
    DbusAnchor() = default;
    std::unique_ptr<platform::testsupport::PrivateSessionBus> bus_;
    std::unique_ptr<platform::testsupport::ChildProcess> peer_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace bench
