// Private daemons for tests: a session bus and a sound server that exist only
// for one test and are always ended with it.
//
// Both are made through `start()`, which returns none with a reason in `*why`
// when the daemon's program is not installed (the test then skips with that
// reason); any other failure to start throws std::runtime_error, so a broken
// set-up fails the test instead of skipping it. Readiness is awaited by polling
// (the bus address line, the server's socket), never by fixed sleeps.
#pragma once

#include "Platform/TestSupport/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::testsupport {

// `dbus-daemon --session --nofork --print-address` listening in a private 0700
// folder; its service-activation folders are private too (empty), so no
// program of the machine is activated on it.
class PrivateSessionBus {
public:
    static std::unique_ptr<PrivateSessionBus> start(std::string* why,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~PrivateSessionBus();

    // The address clients connect to (as for DBUS_SESSION_BUS_ADDRESS).
    const std::string& address() const { return address_; }
    pid_t pid() const { return process_->pid(); }

private:
    PrivateSessionBus() = default;
    std::unique_ptr<TempDirectory> directory_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

// A sound server: `pulseaudio -n --daemonize=no --exit-idle-time=-1` with a
// private XDG_RUNTIME_DIR and HOME, loading the given modules (each one module
// name with its arguments, as after --load=) and then the native-protocol module,
// last, so that the socket appears only once every other module is loaded. A
// module that fails to load fails the start.
//
// Running as root: the server warns that it is not meant to run as root outside
// system mode but runs; with -n nothing of the machine's configuration is read,
// HOME points to a private folder (its cookie and state go there), and no
// session bus is given to it.
class PrivatePulseAudio {
public:
    static std::unique_ptr<PrivatePulseAudio> start(const std::vector<std::string>& modules, std::string* why,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~PrivatePulseAudio();

    // The server string clients pass to pa_context_connect ("unix:<socket>").
    std::string server() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& directory() const { return directory_->path(); }
    pid_t pid() const { return process_->pid(); }

    // Ends the server and starts it again with the same modules and socket, as
    // after a crash; throws std::runtime_error when it does not come back.
    void restart(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Runs `pactl` against this server with `arguments`; true when it exits 0.
    bool control(const std::vector<std::string>& arguments);

    // The server's log so far (for failure messages).
    std::string log() const;

private:
    PrivatePulseAudio() = default;
    void launch(std::chrono::milliseconds timeout);
    std::unique_ptr<TempDirectory> directory_;
    std::unique_ptr<ChildProcess> process_;
    std::filesystem::path socket_;
    std::filesystem::path logFile_;
    std::map<std::string, std::string> environment_;
    ChildProcess::Options options_;
};

}  // namespace platform::testsupport
