/*
 * Starts dbus-daemon and pulseaudio as child processes with their files in a temporary folder, and
 * waits until each can be used. Both start functions look for the program first, then fill the
 * folder, build the options and launch. The bus is ready when it prints its address line; the
 * sound server when its socket accepts a connection, a wait that start() and restart() share
 * through launch(). The child has to end before its folder is removed, so the destructors reset
 * process_ first.
 */
#include "Platform/TestSupport/PrivateDaemons.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform::testsupport {

namespace {

// One attempt that also closes its socket again, so launch() can call it over and over; a failure
// of any kind just means not ready yet.
bool canConnect(const fs::path& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socketPath.string();
    // The path must leave room for the terminating zero that addr{} already holds: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 do not.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::copy(p.begin(), p.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string, so the error messages built from it still
// work.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// ------------------------------------------------------------------ session bus

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(std::string* why, std::chrono::milliseconds timeout) {
    auto program = findExecutable("dbus-daemon");
    if (!program) {
        if (why) *why = "dbus-daemon is not installed";
        return nullptr;
    }
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus);
    bus->directory_ = std::make_unique<TempDirectory>("korvel-bus");
    const fs::path dir = bus->directory_->path();
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "xdg-data");

    ChildProcess::Options options;
    options.executable = *program;
    options.arguments = {"--session", "--nofork", "--print-address", "--address=unix:dir=" + dir.string()};
    // Service activation looks in $XDG_DATA_HOME and $XDG_DATA_DIRS: point both
    // at empty folders of our own.
    options.environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                           {"XDG_DATA_DIRS", (dir / "xdg-data").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", ""}};
    options.captureStdout = true;
    options.stderrFile = dir / "dbus-daemon.log";
    bus->process_ = std::make_unique<ChildProcess>(options);
    auto line = bus->process_->readLine(timeout);
    if (!line || line->empty()) {
        // The log is read while the message is built, before the throw destroys `bus` and with it
        // the folder the log is in.
        throw std::runtime_error("dbus-daemon printed no address: " + readText(dir / "dbus-daemon.log"));
    }
    bus->address_ = *line;
    return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
    process_.reset();  // ends the daemon before its folder goes
}

// ------------------------------------------------------------------ sound server

std::unique_ptr<PrivatePulseAudio> PrivatePulseAudio::start(const std::vector<std::string>& modules, std::string* why,
                                                            std::chrono::milliseconds timeout) {
    auto program = findExecutable("pulseaudio");
    if (!program) {
        if (why) *why = "pulseaudio is not installed";
        return nullptr;
    }
    std::unique_ptr<PrivatePulseAudio> server(new PrivatePulseAudio);
    server->directory_ = std::make_unique<TempDirectory>("korvel-pulse");
    const fs::path dir = server->directory_->path();
    const fs::path runtime = dir / "run";
    const fs::path home = dir / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    ::chmod(runtime.c_str(), 0700);
    server->socket_ = runtime / "pulse" / "native";
    server->logFile_ = dir / "pulseaudio.log";
    server->environment_ = {{"XDG_RUNTIME_DIR", runtime.string()},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"XDG_STATE_HOME", (home / ".state").string()},
                            {"PULSE_SERVER", ""},
                            {"PULSE_RUNTIME_PATH", ""},
                            {"PULSE_STATE_PATH", ""},
                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                            {"DISPLAY", ""}};

    ChildProcess::Options options;
    options.executable = *program;
    options.arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr"};
    for (const auto& module : modules) options.arguments.push_back("--load=" + module);
    options.arguments.push_back("--load=module-native-protocol-unix");
    options.environment = server->environment_;
    options.workingDirectory = dir;
    options.stderrFile = server->logFile_;
    // Kept for restart(), which launches again from the same options and so on the same socket.
    server->options_ = options;
    server->launch(timeout);
    return server;
}

void PrivatePulseAudio::launch(std::chrono::milliseconds timeout) {
    process_ = std::make_unique<ChildProcess>(options_);
    ChildProcess* process = process_.get();
    // An exited process ends the wait too, so a server that dies at once is reported at once
    // rather than after the whole timeout.
    bool ready = waitUntil([&] { return !process->running() || canConnect(socket_); }, timeout);
    // `ready` is also true for a process that has exited, hence the second look at running().
    if (!ready || !process->running()) {
        throw std::runtime_error("pulseaudio did not start: " + log());
    }
    // A module that fails to load does not stop the server; it would only show
    // later as a missing device.
    if (log().find("Failed to load module") != std::string::npos) {
        throw std::runtime_error("pulseaudio could not load a module: " + log());
    }
}

void PrivatePulseAudio::restart(std::chrono::milliseconds timeout) {
    // The old server has to end first: both use the same socket path, and canConnect() could
    // otherwise reach the old one and take it for the new.
    process_.reset();
    launch(timeout);
}

PrivatePulseAudio::~PrivatePulseAudio() { process_.reset(); }

// A missing pactl gives false just as a refused command does; what pactl writes to its error
// output goes to pactl.log, not to log().
bool PrivatePulseAudio::control(const std::vector<std::string>& arguments) {
    auto program = findExecutable("pactl");
    if (!program) return false;
    ChildProcess::Options options;
    options.executable = *program;
    options.arguments = {"--server=" + server()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environment_;
    options.stderrFile = directory_->path() / "pactl.log";
    auto status = runToCompletion(options);
    return status && *status == 0;
}

std::string PrivatePulseAudio::log() const { return readText(logFile_); }

}  // namespace platform::testsupport
