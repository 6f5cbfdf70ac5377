// The demo service's control, apart from the emulated bases it drives: its
// command-line arguments, and its control protocol, one command per line, "\n"-terminated, from a same-user peer on the control
// socket.
//
//   insert [SERIAL [F]]  plugs in an emulated base (a base pulled before comes
//                     back with its firmware, settings and registrations); with
//                     a fault F (as "fault" takes it), the base has it from
//                     before it is plugged in, so the service's first read
//                     meets it already          -> "ok SERIAL" | "error bad serial number" | "error ..."
//   remove SERIAL     unplugs that base                  -> "ok" | "error no such base"
//   list              the plugged bases                  -> "ok SERIAL SERIAL ..."
//   button SERIAL N   the headset on that base asks for call-control request N
//                     (0 hook on ... 11 ignore)           -> "ok" | "error ..."
//   commands SERIAL   the call-control commands the base was sent, oldest
//                     first, pings left out (1 ring on ... 11 music off)
//                                                        -> "ok N N ..." | "error ..."
//   allocations       heap allocations the service made since it started
//                     (what a benchmark divides by its requests) -> "ok N"
//   updating          the base whose firmware update runs: from its start
//                     until it is installed, failed or stopped  -> "ok SERIAL" | "ok"
//   fault SERIAL F    switches a fault of that base on:  -> "ok" | "error ..."
//                       silent                  takes mails, answers nothing
//                       talk                    answers again
//                       firmware-silent-from N  answers no firmware data from byte N on
//                       stay-away-after-restart a restart drops it off the bus for good
//                       quiet-after-restart     back from a restart, it reports nothing
//                                               of its update
//                       report-once-after-restart back from a restart, it reports its
//                                               update pending once, then nothing
//                       headset-silent          a combined image's headset part stalls
//                                               after the base part
//   help              the commands, on one line          -> "ok " + kControlCommands
//   anything else                                        -> "error unknown command"
//
// Serial numbers are 1 to 32 letters and digits. Lines are at most
// `ControlLineReader::kMaxLineLength` bytes; a longer one ends the connection.
// `ControlServer` serves each connection on a thread of its own, so a target is
// called from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/CommandLine/CommandLine.h"

namespace gearbaseservice::demo {

// What the commands act on.
// A fault switch of the "fault" command.
struct FaultCommand {
    enum class Kind {
        silent,
        talk,
        firmwareSilentFrom,
        stayAwayAfterRestart,
        quietAfterRestart,
        reportOnceAfterRestart,
        headsetSilent
    } kind;
    std::uint32_t offset = 0;  // firmwareSilentFrom
};

class ControlTarget {
public:
    virtual ~ControlTarget() = default;
    // Plugs in a base with `serial` (a fresh one when empty, none when it is
    // plugged already) and returns its serial number. A `fault` is switched on
    // before the base is plugged in (on a base plugged already, as setFault).
    virtual std::string insert(std::string serial, const std::optional<FaultCommand>& fault) = 0;
    // False when no base has that serial number.
    virtual bool remove(const std::string& serial) = 0;
    // The plugged bases' serial numbers.
    virtual std::vector<std::string> list() = 0;
    // The headset on that base sends call-control request `request` (0 to 11):
    // none when there is no such base, otherwise whether it went out.
    virtual std::optional<bool> pressButton(const std::string& serial, int request) = 0;
    // The call-control commands that base was sent, oldest first, without pings;
    // none when there is no such base.
    virtual std::optional<std::vector<int>> commands(const std::string& serial) = 0;
    // The heap allocations of the process so far.
    virtual std::uint64_t allocations() = 0;
    // False when there is no such base.
    virtual bool setFault(const std::string& serial, const FaultCommand& fault) = 0;
    // The serial number of the base whose firmware update runs, none when no
    // update runs.
    virtual std::optional<std::string> updating() = 0;
};

// Splits the bytes of one connection into lines.
class ControlLineReader {
public:
    static constexpr std::size_t kMaxLineLength = 256;

    // The complete lines in `bytes` (after what came before), without their "\n".
    // Once a line grows longer than the cap the reader is over: the lines before
    // it are given, nothing after it.
    std::vector<std::string> feed(std::string_view bytes);
    bool isOverlong() const { return overlong_; }
    // The start of a line still waiting for its "\n".
    const std::string& pending() const { return buffer_; }

private:
    std::string buffer_;
    bool overlong_ = false;
};

bool validSerial(std::string_view serial);

// What "help" lists: each command with its arguments, on one line.
inline constexpr const char* kControlCommands =
    "insert [SERIAL [FAULT]], remove SERIAL, list, button SERIAL N (0-11), commands SERIAL, "
    "fault SERIAL silent|talk|firmware-silent-from N|stay-away-after-restart|quiet-after-restart|"
    "report-once-after-restart|headset-silent, "
    "allocations, updating, help";

// The demo's command-line arguments (its --help lists them), each a name and a
// value: --bases N (emulated bases plugged in at start, default 1), and for the
// tests and benchmarks --firmware-waits MS, --restart-timeout MS, --report-interval
// US, --reply-timeout MS, --idle-time MS, --max-connections N,
// --restart-delay MS (how long every base takes to restart), --quiet-grace MS
// (how long a base back from the restart that ends its update may say nothing of
// it) and --stall-timeout-ms MS (how long a base may write its firmware without
// progress) (0, the default of each: the service's own, or the emulated base's).
// Before its own arguments the demo reads the words of
// `kDemoArgumentsVariable`, so that a demo a client starts again on demand (with
// no arguments) runs as the first was started (./run sets it).
struct DemoArguments {
    int bases = 1;
    int firmwareWaitsMs = 0;
    int restartTimeoutMs = 0;
    std::chrono::microseconds reportInterval{0};
    int replyTimeoutMs = 0;
    int idleTimeMs = 0;
    int restartDelayMs = 0;
    int quietGraceMs = 0;
    int stallTimeoutMs = 0;
    int maxConnections = 0;
};
inline constexpr const char* kDemoArgumentsVariable = "KORVEL_DEMO_SERVICE_ARGS";
// The demo's command line, read into `out`.
platform::commandline::Parser demoArgumentParser(DemoArguments& out);
// The words the demo reads: those of `kDemoArgumentsVariable`, then `arguments`.
std::vector<std::string> demoWords(const std::vector<std::string>& arguments);

// The answer to one line, without its "\n".
std::string handleControlLine(ControlTarget& target, std::string_view line);

// Serves one connection on `fd` (which it does not close): answers each line,
// until the peer closes, sends an overlong line, stops reading answers, or sends
// nothing for `timeout` (an idle peer, or one holding half a line).
void serveControlConnection(int fd, ControlTarget& target, std::chrono::milliseconds timeout);

// Accepts connections on a listening Unix socket, refuses peers of another user,
// and serves each connection on a thread of its own (at most `kMaxConnections` at
// once; more wait in the socket's backlog), so that a slow or idle peer holds up
// no other.
class ControlServer {
public:
    static constexpr std::chrono::milliseconds kReadTimeout{10000};
    static constexpr std::size_t kMaxConnections = 8;

    // Takes `listenFd` (listening already) and starts accepting.
    ControlServer(int listenFd, std::shared_ptr<ControlTarget> target,
                  std::chrono::milliseconds readTimeout = kReadTimeout);
    // Stops accepting, ends the connections being served and waits for their threads.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    void acceptLoop();

    int listenFd_;
    std::shared_ptr<ControlTarget> target_;
    std::chrono::milliseconds readTimeout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> connections_;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace gearbaseservice::demo
