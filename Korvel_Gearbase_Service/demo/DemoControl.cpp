/*
 * Carries the demo's text control protocol from an accepted socket to a ControlTarget and back,
 * and builds the demo's command-line parser. The accept thread hands each same-user connection to
 * a thread of its own, which reads bytes, has ControlLineReader cut them into lines, turns each
 * line into one call on the target and sends the answer back with a newline. The parsing functions
 * keep no state, so they may run on several connection threads at once. The server's threads share
 * the set of open descriptors and the stop flag, both under one mutex; the destructor relies on
 * them to end and await every connection thread.
 */
#include "Korvel_Gearbase_Service/demo/DemoControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>

namespace gearbaseservice::demo {

// Keeps an unfinished line in the buffer between calls, so a command may arrive over several
// reads: "li" gives no line, and a following "st\nhe" gives "list" and keeps "he".
std::vector<std::string> ControlLineReader::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    if (overlong_) return lines;
    for (char c : bytes) {
        if (c == '\n') {
            lines.push_back(std::move(buffer_));
            buffer_.clear();
            continue;
        }
        // Checked only for a byte that is not a newline, so a line of exactly 256 bytes still
        // passes and the 257th byte ends the reader.
        if (buffer_.size() == kMaxLineLength) {
            // A line this long is no command: nothing of it, nor after it, counts.
            overlong_ = true;
            buffer_.clear();
            return lines;
        }
        buffer_.push_back(c);
    }
    return lines;
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 127
// can be. As blanks are refused, a valid serial is always a single word of a command line.
bool validSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32) return false;
    for (char c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The parser keeps references into `out`, so `out` must live until the parsing is done. The report
// interval goes through a callback because its field is a chrono duration, not an int like the
// others.
platform::commandline::Parser demoArgumentParser(DemoArguments& out) {
    constexpr int kLongest = std::numeric_limits<int>::max();
    platform::commandline::Parser parser(
        "Korvel_Gearbase_Service_Demo",
        "The device service's demo build: the same service on emulated bases. It serves under the\n"
        "device service's name (or the name in KORVEL_XPC_SERVICE) and takes commands, one a line,\n"
        "on the Unix socket \"<service name>.control\" beside the service's socket (\"help\" lists\n"
        "them).");
    parser.number("bases", "N", "emulated bases plugged in at start (default 1)", out.bases, 0, 1000)
        .number("firmware-waits", "MS", "the firmware engine's waits for a base's answers", out.firmwareWaitsMs, 0,
                kLongest)
        .number("restart-timeout", "MS", "how long a base restarting at the end of its update may take to come\nback",
                out.restartTimeoutMs, 0, kLongest)
        .number("report-interval", "US",
                "every base takes the host's output reports one per US microseconds, as a real base's\n"
                "interrupt endpoint does (1000: full speed); 0, the default: not paced",
                0, kLongest, [&out](int us) { out.reportInterval = std::chrono::microseconds(us); })
        .number("reply-timeout", "MS", "how long a command and a device scan wait for a base's answer",
                out.replyTimeoutMs, 0, kLongest)
        .number("idle-time", "MS",
                "how long a connection must have been idle before it may give way to a new client\n"
                "when the service is full",
                out.idleTimeMs, 0, kLongest)
        .number("restart-delay", "MS",
                "how long every base takes to restart: it stays on the bus that long, and as long\n"
                "off it (0: the emulated base's own)",
                out.restartDelayMs, 0, kLongest)
        .number("quiet-grace", "MS",
                "how long a base back from the restart that ends its firmware update may say\n"
                "nothing of it before the service ends the update by the firmware it runs",
                out.quietGraceMs, 0, kLongest)
        .number("stall-timeout-ms", "MS",
                "how long a base may write its firmware (either part of a combined image) without\n"
                "progress before the service ends the update as failed",
                out.stallTimeoutMs, 0, kLongest)
        .number("max-connections", "N", "how many connections the service serves at once", out.maxConnections, 0,
                kLongest)
        .note("Times of 0, the default, are the service's own.")
        .note(std::string(kDemoArgumentsVariable) +
              ": words read before the arguments (a demo that a client starts again\n"
              "on demand gets no arguments; ./run sets it).");
    return parser;
}

// The variable's words come first, so the parser meets the arguments given directly after them.
std::vector<std::string> demoWords(const std::vector<std::string>& arguments) {
    auto words = platform::commandline::wordsOfVariable(kDemoArgumentsVariable);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

namespace {

// "NAME [N]" of a fault: the fault, or the answer that refuses it.
std::optional<FaultCommand> parseFault(std::string_view rest, std::string& refusal) {
    const auto next = rest.find(' ');
    const std::string_view name = rest.substr(0, next);
    // All that follows the first blank counts as the number, further blanks included, so "silent 1
    // 2" is refused below; a name with nothing after it gives an empty number.
    const std::string_view number = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    using Kind = FaultCommand::Kind;
    FaultCommand fault{Kind::silent};
    if (name == "silent") {
        fault.kind = Kind::silent;
    } else if (name == "talk") {
        fault.kind = Kind::talk;
    } else if (name == "stay-away-after-restart") {
        fault.kind = Kind::stayAwayAfterRestart;
    } else if (name == "quiet-after-restart") {
        fault.kind = Kind::quietAfterRestart;
    } else if (name == "report-once-after-restart") {
        fault.kind = Kind::reportOnceAfterRestart;
    } else if (name == "headset-silent") {
        fault.kind = Kind::headsetSilent;
    } else if (name == "firmware-silent-from") {
        fault.kind = Kind::firmwareSilentFrom;
        // At most nine digits, so the largest offset is 999999999, which fits 32 bits and lets the
        // sum below run without an overflow check. The digit test also refuses signs and blanks.
        if (number.empty() || number.size() > 9 ||
            !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            refusal = "error bad offset";
            return std::nullopt;
        }
        // Decimal, digit by digit: "4096" goes through 4, 40 and 409 to 4096.
        for (char c : number) fault.offset = fault.offset * 10 + static_cast<std::uint32_t>(c - '0');
    } else {
        refusal = "error unknown fault";
        return std::nullopt;
    }
    // Only firmware-silent-from takes a number; after another fault, any text makes the whole
    // request unknown.
    if (fault.kind != Kind::firmwareSilentFrom && !number.empty()) {
        refusal = "error unknown fault";
        return std::nullopt;
    }
    return fault;
}

// "SERIAL NAME [N]" of the fault command.
std::string handleFault(ControlTarget& target, std::string_view argument) {
    const auto blank = argument.find(' ');
    const std::string_view serial = argument.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
    std::string refusal;
    // The fault is parsed before the serial is checked, so a line wrong in both is answered with
    // the fault's error.
    const auto fault = parseFault(rest, refusal);
    if (!fault) return refusal;
    if (!validSerial(serial)) return "error no such base";
    return target.setFault(std::string(serial), *fault) ? "ok" : "error no such base";
}

// "[SERIAL [NAME [N]]]" of the insert command.
std::string handleInsert(ControlTarget& target, std::string_view argument) {
    const auto blank = argument.find(' ');
    const std::string_view serial = argument.substr(0, blank);
    // An empty argument passes as an empty serial, which asks the target for a fresh base; the
    // answer therefore uses the serial the target returns, not the one given.
    if (!argument.empty() && !validSerial(serial)) return "error bad serial number";
    std::optional<FaultCommand> fault;
    // A blank after the serial promises a fault: "insert A1 " with nothing behind the blank is
    // refused as an unknown fault, and no base is plugged in.
    if (blank != std::string_view::npos) {
        std::string refusal;
        fault = parseFault(argument.substr(blank + 1), refusal);
        if (!fault) return refusal;
    }
    return "ok " + target.insert(std::string(serial), fault);
}

}  // namespace

// Splits at the first blank only and leaves the rest to each command. Names must match exactly,
// case included, and an empty line is answered as an unknown command.
std::string handleControlLine(ControlTarget& target, std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (command == "insert") return handleInsert(target, argument);
    if (command == "remove") {
        if (!validSerial(argument)) return "error no such base";
        return target.remove(std::string(argument)) ? "ok" : "error no such base";
    }
    if (command == "list") {
        std::string answer = "ok";
        for (const auto& serial : target.list()) answer += " " + serial;
        return answer;
    }
    if (command == "button") {
        const auto blank = argument.find(' ');
        const std::string_view serial = argument.substr(0, blank);
        const std::string_view number =
            blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
        // Two digits at most keep the value below 100 before the range check; "07" is taken as 7,
        // while "12" passes here and is refused by the check against 11.
        if (number.empty() || number.size() > 2 ||
            !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return "error bad request";
        int request = 0;
        for (char c : number) request = request * 10 + (c - '0');
        if (request > 11) return "error bad request";
        if (!validSerial(serial)) return "error no such base";
        auto sent = target.pressButton(std::string(serial), request);
        // Two levels of answer: an empty optional means no such base, a contained false means the
        // base exists but the request did not go out.
        if (!sent) return "error no such base";
        return *sent ? "ok" : "error not sent";
    }
    if (command == "commands") {
        if (!validSerial(argument)) return "error no such base";
        auto sent = target.commands(std::string(argument));
        if (!sent) return "error no such base";
        std::string answer = "ok";
        // Appended piece by piece: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy (-Wrestrict).
        for (int c : *sent) {
            answer += ' ';
            answer += std::to_string(c);
        }
        return answer;
    }
    if (command == "fault") return handleFault(target, argument);
    // With an argument, this command and the other two that test for an empty one fall through to
    // the unknown-command answer.
    if (command == "allocations" && argument.empty()) return "ok " + std::to_string(target.allocations());
    if (command == "updating" && argument.empty()) {
        const auto serial = target.updating();
        return serial ? "ok " + *serial : std::string("ok");
    }
    if (command == "help" && argument.empty()) return std::string("ok ") + kControlCommands;
    return "error unknown command";
}

// The timeout is split into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
// 500000 us.
void serveControlConnection(int fd, ControlTarget& target, std::chrono::milliseconds timeout) {
    // An answer the peer does not read is given up after the same time.
    timeval sendTimeout{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    ControlLineReader reader;
    char chunk[256];
    while (!reader.isOverlong()) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew before each read, so the timeout bounds a silence, not the length
        // of the connection.
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;  // silent for too long
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer has closed; a last line without its newline is dropped unanswered.
        if (n <= 0) return;
        // Lines completed before an overlong one are still answered, then the loop condition ends
        // the connection. A send cut short by the send timeout returns fewer bytes than asked,
        // which also ends it, as the peer would otherwise see a torn answer.
        for (const auto& line : reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            std::string answer = handleControlLine(target, line) + "\n";
            // A client that went away must not end the service with SIGPIPE.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
        }
    }
}

ControlServer::ControlServer(int listenFd, std::shared_ptr<ControlTarget> target, std::chrono::milliseconds readTimeout)
    : listenFd_(listenFd), target_(std::move(target)), readTimeout_(readTimeout) {
    // Started in the body, once all members are initialized, since the loop uses them at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        // Wakes the accept and every read.
        ::shutdown(listenFd_, SHUT_RDWR);
        // A descriptor in the set is still open, because its thread erases and closes it under
        // this same mutex; so no reused number can be shut down here.
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // Joined before the wait below: with the accept thread gone nothing can be added to the set,
    // so once empty it stays empty.
    acceptor_.join();
    std::unique_lock lock(mutex_);
    // The connection threads are detached, so the empty set is the only sign that they are done
    // with this object. A command still running in the target holds up the destructor.
    changed_.wait(lock, [this] { return connections_.empty(); });
    ::close(listenFd_);
}

void ControlServer::acceptLoop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Waits for a free place before accepting. Only this thread adds connections, so the
            // count cannot rise between this check and the insert.
            changed_.wait(lock, [this] { return stopping_ || connections_.size() < kMaxConnections; });
            if (stopping_) return;
        }
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // These errors pass, so the loop goes on; others, such as the one accept gives after
            // the shutdown, end it.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
                std::unique_lock lock(mutex_);
                if (stopping_) return;
                if (errno != EINTR && errno != ECONNABORTED) {
                    // Out of descriptors or memory: try again a little later.
                    changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
                }
                continue;
            }
            return;  // the socket was shut down or is unusable
        }
        ucred peer{};
        socklen_t length = sizeof(peer);
        // Checked before any byte is read; a peer whose user cannot be determined is turned away
        // like one of another user.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        // The destructor may have gone through the set since the accept. A connection added now
        // would miss its shutdown and keep the destructor waiting until the peer closed or fell
        // silent for the timeout.
        if (stopping_) {
            ::close(client);
            return;
        }
        // Inserted before the thread starts, so the destructor also waits for a thread that has
        // not run yet.
        connections_.insert(client);
        std::thread([this, client] {
            serveControlConnection(client, *target_, readTimeout_);
            // Erase and close share one lock: were the descriptor closed first without it, a new
            // connection could get the same number and this erase would drop it from the set.
            // Notifying under the lock keeps the destructor from finishing while the condition
            // variable is in use. It wakes both the destructor and an accept loop waiting for a
            // place.
            std::lock_guard lock(mutex_);
            connections_.erase(client);
            ::close(client);
            changed_.notify_all();
        }).detach();
    }
}

}  // namespace gearbaseservice::demo
