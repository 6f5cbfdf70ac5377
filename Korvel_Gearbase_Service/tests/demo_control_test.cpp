// The demo service's control protocol: lines out of read chunks, the cap, the
// answers to each command, and the server that serves each client on its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Korvel_Gearbase_Service/demo/DemoControl.h"

namespace {

using namespace gearbaseservice::demo;

// Tests the control protocol from plain functions up to a live server. A recording target stands
// in for the bases: handleControlLine turns a line into a call on it and the returned value into
// the answer, so a test can compare both the answers and the calls that got through. The server
// tests put the same target behind a mutex, because the server's threads share it, and reach it
// over a Unix socket in a folder made for each test. There, an answer received is the proof that
// the server has taken a connection up.
class RecordingBases : public ControlTarget {
public:
    // Records the serial as it came in, before an empty one is replaced, so a plain "insert"
    // appears in calls as "insert " though its answer is "ok D1". A fault adds its kind as a
    // number and its offset: "insert B8 firmware-silent-from 64" is recorded as "insert B8 2 64".
    std::string insert(std::string serial, const std::optional<FaultCommand>& fault) override {
        calls.push_back("insert " + serial +
                        (fault
                             ? " " + std::to_string(static_cast<int>(fault->kind)) + " " + std::to_string(fault->offset)
                             : std::string()));
        if (serial.empty()) serial = "D1";
        bases.insert(serial);
        return serial;
    }
    // The call is recorded whether or not the base exists. Removing A123 twice therefore leaves
    // two entries, while the second erase returns 0 and the answer becomes "error no such base".
    bool remove(const std::string& serial) override {
        calls.push_back("remove " + serial);
        return bases.erase(serial) > 0;
    }
    std::vector<std::string> list() override { return {bases.begin(), bases.end()}; }
    // Three results for three answers: nullopt for a base that is not there, false for D1 ("error
    // not sent"), true for the others ("ok").
    std::optional<bool> pressButton(const std::string& serial, int request) override {
        calls.push_back("button " + serial + " " + std::to_string(request));
        if (!bases.count(serial)) return std::nullopt;
        return serial != "D1";
    }
    // Queries such as this one and list are not recorded, so the expected calls in the tests hold
    // no entry for them.
    std::optional<std::vector<int>> commands(const std::string& serial) override {
        if (!bases.count(serial)) return std::nullopt;
        return std::vector<int>{1, 2, 4};
    }
    std::uint64_t allocations() override { return 1234; }
    // Recorded before the base is looked up, which is why "fault NONE 0 0" stands among the
    // expected calls although its answer is an error.
    bool setFault(const std::string& serial, const FaultCommand& fault) override {
        calls.push_back("fault " + serial + " " + std::to_string(static_cast<int>(fault.kind)) + " " +
                        std::to_string(fault.offset));
        return bases.count(serial) > 0;
    }
    std::optional<std::string> updating() override { return updated; }

    // The set keeps the serials sorted, so "list" answers "ok A123 D1" even though D1 was inserted
    // first.
    std::set<std::string> bases;
    std::optional<std::string> updated;
    std::vector<std::string> calls;
};

TEST(DemoControlTest, LinesComeWholeFromAnyChunkingAndAnOverlongLineEndsTheReader) {
    ControlLineReader reader;
    EXPECT_TRUE(reader.feed("ins").empty());
    // The reader keeps an unfinished line between calls: "ins" from the feed before joins "ert" to
    // give "insert", and "rem" is left over for the next one.
    EXPECT_EQ(reader.feed("ert\nlist\nrem"), (std::vector<std::string>{"insert", "list"}));
    EXPECT_EQ(reader.pending(), "rem");
    // The second newline yields an empty line instead of being skipped; handleControlLine answers
    // such a line with "error unknown command".
    EXPECT_EQ(reader.feed("ove A\n\n"), (std::vector<std::string>{"remove A", ""}));

    // The cap counts the characters without the newline: a line of exactly kMaxLineLength still
    // comes through, and one more character makes it overlong.
    const std::string atCap(ControlLineReader::kMaxLineLength, 'x');
    EXPECT_EQ(reader.feed(atCap + "\n"), std::vector<std::string>{atCap});
    EXPECT_FALSE(reader.isOverlong());

    // The lines before the overlong one count; nothing after it does.
    EXPECT_EQ(reader.feed("list\n" + atCap + "y\nlist\n"), std::vector<std::string>{"list"});
    EXPECT_TRUE(reader.isOverlong());
    // Being overlong is final: even a short, complete line in a later feed yields nothing.
    EXPECT_TRUE(reader.feed("list\n").empty());
}

TEST(DemoControlTest, ArgumentsNameTheBasesTheWaitsAndTheReportPacing) {
    using std::chrono::microseconds;
    // Rows fill the fields by position, and the fields with a default may be left off at the end.
    // The row for "--max-connections 4" has to write four zeros after the report interval to reach
    // its field, so a new field belongs at the end or the existing rows shift.
    struct Case {
        std::vector<std::string> arguments;
        int bases, firmwareWaits, restartTimeout;
        microseconds reportInterval;
        int replyTimeout = 0;
        int idleTime = 0;
        int restartDelay = 0;
        int quietGrace = 0;
        int maxConnections = 0;
        int stallTimeout = 0;
    };
    const std::vector<Case> cases = {
        {{}, 1, 0, 0, microseconds(0)},  // defaults: one base, not paced
        {{"--bases", "2", "--firmware-waits", "500", "--restart-timeout", "3000"}, 2, 500, 3000, microseconds(0)},
        {{"--report-interval", "1000"}, 1, 0, 0, microseconds(1000)},
        {{"--bases", "3", "--report-interval", "250"}, 3, 0, 0, microseconds(250)},
        {{"--bases", "2", "--reply-timeout", "4000"}, 2, 0, 0, microseconds(0), 4000},
        {{"--idle-time", "300"}, 1, 0, 0, microseconds(0), 0, 300},
        {{"--max-connections", "4"}, 1, 0, 0, microseconds(0), 0, 0, 0, 0, 4},
        {{"--bases", "1", "--bases", "0"}, 0, 0, 0, microseconds(0)},  // the last one given
        {{"--restart-delay", "1500", "--quiet-grace", "800"}, 1, 0, 0, microseconds(0), 0, 0, 1500, 800},
        {{"--stall-timeout-ms", "700"}, 1, 0, 0, microseconds(0), 0, 0, 0, 0, 0, 700},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& a : c.arguments) all += a + " ";
        SCOPED_TRACE(all);
        DemoArguments parsed;
        const auto outcome = demoArgumentParser(parsed).evaluate(c.arguments);
        // An empty exit means that the demo goes on to start; a value would be the status to end
        // with.
        EXPECT_FALSE(outcome.exit) << outcome.error;
        EXPECT_EQ(parsed.bases, c.bases);
        EXPECT_EQ(parsed.firmwareWaitsMs, c.firmwareWaits);
        EXPECT_EQ(parsed.restartTimeoutMs, c.restartTimeout);
        EXPECT_EQ(parsed.reportInterval, c.reportInterval);
        EXPECT_EQ(parsed.replyTimeoutMs, c.replyTimeout);
        EXPECT_EQ(parsed.idleTimeMs, c.idleTime);
        EXPECT_EQ(parsed.restartDelayMs, c.restartDelay);
        EXPECT_EQ(parsed.quietGraceMs, c.quietGrace);
        EXPECT_EQ(parsed.maxConnections, c.maxConnections);
        EXPECT_EQ(parsed.stallTimeoutMs, c.stallTimeout);
    }
}

TEST(DemoControlTest, AWrongArgumentEndsTheDemoBeforeItStarts) {
    // The expected texts are only the beginnings of the messages, so a row may leave out the range
    // that follows. 1001 is the first value above the upper limit for --bases.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bases", "3", "--other"}, "unknown option '--other'"},
        {{"--help-me"}, "unknown option '--help-me'"},
        {{"3"}, "unexpected argument '3'"},
        {{"--report-interval", "-5"}, "option --report-interval: '-5' is no whole number"},
        {{"--report-interval", "fast"}, "option --report-interval: 'fast' is no whole number"},
        {{"--report-interval"}, "option --report-interval needs a value"},
        {{"--reply-timeout", "-1"}, "option --reply-timeout: '-1' is no whole number"},
        {{"--idle-time", "-1"}, "option --idle-time: '-1' is no whole number"},
        {{"--quiet-grace", "-1"}, "option --quiet-grace: '-1' is no whole number"},
        {{"--max-connections", "-1"}, "option --max-connections: '-1' is no whole number"},
        {{"--bases", "1001"}, "option --bases: '1001' is no whole number from 0 to 1000"},
    };
    for (const auto& [arguments, error] : cases) {
        SCOPED_TRACE(error);
        DemoArguments parsed;
        const auto outcome = demoArgumentParser(parsed).evaluate(arguments);
        EXPECT_EQ(outcome.exit, 2);
        // rfind with position 0 can match only at the very start, so this is a prefix comparison
        // that ignores what follows the expected text.
        EXPECT_EQ(outcome.error.rfind("Korvel_Gearbase_Service_Demo: " + error, 0), 0u) << outcome.error;
    }
    DemoArguments parsed;
    // Help ends the demo too, but with status 0, its text in output rather than error, and also
    // when valid options come before it.
    const auto help = demoArgumentParser(parsed).evaluate({"--bases", "2", "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.output.rfind("usage: Korvel_Gearbase_Service_Demo [OPTIONS]\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find(kDemoArgumentsVariable), std::string::npos) << help.output;
}

// A demo that a client starts again on demand gets no arguments: it runs with the
// words of the variable, which its own arguments follow.
TEST(DemoControlTest, TheVariablesWordsComeBeforeTheArguments) {
    // The environment belongs to the whole process, so the variable is removed even if the test is
    // left early; otherwise its words would reach demoWords in later tests.
    struct Restore {
        ~Restore() { ::unsetenv(kDemoArgumentsVariable); }
    } restore;
    ::setenv(kDemoArgumentsVariable, " --bases 1  --idle-time 300 ", 1);
    // Leading, doubled and trailing spaces in the variable produce no empty words.
    EXPECT_EQ(demoWords({}), (std::vector<std::string>{"--bases", "1", "--idle-time", "300"}));
    EXPECT_EQ(demoWords({"--bases", "2"}),
              (std::vector<std::string>{"--bases", "1", "--idle-time", "300", "--bases", "2"}));
    DemoArguments parsed;
    EXPECT_FALSE(demoArgumentParser(parsed).evaluate(demoWords({"--bases", "2"})).exit);
    // Of a repeated option the last one counts. The words become "--bases 1 --idle-time 300
    // --bases 2", so the argument's 2 replaces the variable's 1, while the idle time of 300 stays.
    EXPECT_EQ(parsed.bases, 2);
    EXPECT_EQ(parsed.idleTimeMs, 300);
    ::unsetenv(kDemoArgumentsVariable);
    EXPECT_EQ(demoWords({"--bases", "2"}), (std::vector<std::string>{"--bases", "2"}));
}

TEST(DemoControlTest, EachCommandsAnswer) {
    RecordingBases bases;
    struct Case {
        std::string line;
        std::string answer;
    };
    // The rows share one target and run in order, so each depends on those before it: "remove
    // A123" succeeds once and then fails, and the last "list" shows only D1. A new row that
    // inserts or removes a base changes later answers, and one that reaches the target also
    // changes the calls expected below.
    const std::vector<Case> cases{
        {"insert", "ok D1"},
        {"insert A123", "ok A123"},
        {"list", "ok A123 D1"},
        {"insert bad-serial", "error bad serial number"},
        {"insert " + std::string(33, 'A'), "error bad serial number"},
        {"button A123 11", "ok"},
        {"button D1 0", "error not sent"},
        {"button A123 12", "error bad request"},
        {"button A123 -1", "error bad request"},
        {"button A123", "error bad request"},
        {"button NONE 3", "error no such base"},
        {"commands A123", "ok 1 2 4"},
        {"commands NONE", "error no such base"},
        {"commands", "error no such base"},
        {"fault A123 silent", "ok"},
        {"fault A123 talk", "ok"},
        {"fault A123 firmware-silent-from 1984", "ok"},
        {"fault A123 stay-away-after-restart", "ok"},
        {"fault A123 quiet-after-restart", "ok"},
        {"fault A123 report-once-after-restart", "ok"},
        {"fault A123 headset-silent", "ok"},
        {"fault NONE silent", "error no such base"},
        {"fault A123 firmware-silent-from", "error bad offset"},
        {"fault A123 firmware-silent-from 12x", "error bad offset"},
        {"fault A123 firmware-silent-from 1234567890", "error bad offset"},
        {"fault A123 silent 3", "error unknown fault"},
        {"fault A123 loud", "error unknown fault"},
        {"fault ../x silent", "error no such base"},
        {"remove A123", "ok"},
        {"remove A123", "error no such base"},
        {"remove", "error no such base"},
        {"remove ../x", "error no such base"},
        {"list", "ok D1"},
        // A base plugged in with a fault has it before it is plugged in.
        {"insert B7 silent", "ok B7"},
        {"insert B8 firmware-silent-from 64", "ok B8"},
        {"insert B9 loud", "error unknown fault"},
        {"insert B9 firmware-silent-from x", "error bad offset"},
        {"insert B9 ", "error unknown fault"},
        {"insert ../x silent", "error bad serial number"},
        {"insert  silent", "error bad serial number"},
        {"", "error unknown command"},
        {"LIST", "error unknown command"},
        {"allocations", "ok 1234"},
        {"allocations A123", "error unknown command"},
        {"insert\r", "error unknown command"},
        {"help insert", "error unknown command"},
    };
    for (const auto& c : cases) EXPECT_EQ(handleControlLine(bases, c.line), c.answer) << c.line;
    // "updating" names the base whose firmware update runs, or none.
    EXPECT_EQ(handleControlLine(bases, "updating"), "ok");
    bases.updated = "D1";
    EXPECT_EQ(handleControlLine(bases, "updating"), "ok D1");
    EXPECT_EQ(handleControlLine(bases, "updating D1"), "error unknown command");
    // Only valid serial numbers (or none) reach the bases.
    EXPECT_EQ(bases.calls,
              (std::vector<std::string>{"insert ", "insert A123", "button A123 11", "button D1 0", "button NONE 3",
                                        "fault A123 0 0", "fault A123 1 0", "fault A123 2 1984", "fault A123 3 0",
                                        "fault A123 4 0", "fault A123 5 0", "fault A123 6 0", "fault NONE 0 0",
                                        "remove A123", "remove A123", "insert B7 0 0", "insert B8 2 64"}));
}

// "help" names every command there is, and only those: each word it lists is a
// command the control takes (with the arguments "help" shows), and a word it
// does not list is none.
TEST(DemoControlTest, HelpListsTheCommands) {
    RecordingBases bases;
    const std::string help = handleControlLine(bases, "help");
    // An assertion that stops the test, since the next steps cut off these three characters and
    // would otherwise split a text of another form.
    ASSERT_EQ(help.rfind("ok ", 0), 0u) << help;
    std::vector<std::string> names;
    // A view into help, which has to outlive the loop; the names are copied out as strings.
    std::string_view rest = std::string_view(help).substr(3);
    while (!rest.empty()) {
        // Entries are separated by a comma and a space, and an entry's name ends at its first
        // space. For the last entry the search gives npos, so substr takes all that remains and
        // rest becomes empty, which ends the loop.
        const auto comma = rest.find(", ");
        const std::string_view entry = rest.substr(0, comma);
        names.emplace_back(entry.substr(0, entry.find(' ')));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"insert", "remove", "list", "button", "commands", "fault", "allocations",
                                               "updating", "help"}));
    // Each listed command is known: with a made-up base its answer is about the
    // base or the arguments, never "unknown command".
    for (const auto& name : names) {
        // "fault" and "button" are sent with arguments for a base that was never inserted; the
        // other commands go out as the bare word.
        const std::string line = name == "fault" ? "fault NONE silent" : name == "button" ? "button NONE 1" : name;
        EXPECT_NE(handleControlLine(bases, line), "error unknown command") << line;
    }
    EXPECT_EQ(handleControlLine(bases, "unplug"), "error unknown command");
}

// ---- the server on a real socket ---------------------------------------------------

using namespace std::chrono_literals;

// The recording target, safe from the server's threads.
class LockedBases : public ControlTarget {
public:
    // Holds the lock for the whole call, as the other methods here do, and returns a copy, so no
    // caller keeps a reference into the target after the lock is released.
    std::string insert(std::string serial, const std::optional<FaultCommand>& fault) override {
        std::lock_guard lock(mutex);
        return bases.insert(serial, fault);
    }
    bool remove(const std::string& serial) override {
        std::lock_guard lock(mutex);
        return bases.remove(serial);
    }
    std::vector<std::string> list() override {
        std::lock_guard lock(mutex);
        return bases.list();
    }
    std::optional<bool> pressButton(const std::string& serial, int request) override {
        std::lock_guard lock(mutex);
        return bases.pressButton(serial, request);
    }
    std::optional<std::vector<int>> commands(const std::string& serial) override {
        std::lock_guard lock(mutex);
        return bases.commands(serial);
    }
    std::uint64_t allocations() override {
        std::lock_guard lock(mutex);
        return bases.allocations();
    }
    bool setFault(const std::string& serial, const FaultCommand& fault) override {
        std::lock_guard lock(mutex);
        return bases.setFault(serial, fault);
    }
    std::optional<std::string> updating() override {
        std::lock_guard lock(mutex);
        return bases.updating();
    }

private:
    // Not recursive: a method here must not call another locking method of this class while it
    // holds the lock.
    std::mutex mutex;
    RecordingBases bases;
};

class ControlServerTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in the string itself, so it needs a writable buffer. The
    // whole path has to fit into sun_path, which a one-letter file name helps.
    ControlServerTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-control-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        path = folder / "c";
    }
    ~ControlServerTest() override { std::filesystem::remove_all(folder); }

    // The socket already listens when the server object is built, so a client can connect as soon
    // as this returns. The descriptor is handed to the server and the fixture does not close it.
    // Each server gets a fresh, empty target.
    std::unique_ptr<ControlServer> start(std::chrono::milliseconds timeout) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf();
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return std::make_unique<ControlServer>(fd, std::make_shared<LockedBases>(), timeout);
    }
    // connect succeeds once the connection is queued in the backlog, so success does not show that
    // the server is serving this client yet. The caller closes the descriptor.
    int connectClient() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf();
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    static void send(int fd, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a
        // SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // The next answer line, or "<closed>" / "<nothing>" (no answer within the bound).
    static std::string answer(int fd, std::chrono::milliseconds bound = 60s) {
        std::string line;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The bound applies to each wait for a byte, not to the line as a whole.
            if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return "<nothing>";
            char c;
            // Reading single bytes leaves a following answer in the socket for the next call. When
            // the connection ends in the middle of a line, the part already read is dropped.
            if (::recv(fd, &c, 1, 0) != 1) return "<closed>";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    std::filesystem::path folder;
    std::filesystem::path path;

private:
    sockaddr_un addressOf() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }
};

// One client connected and silent, another holding half a line: a third is
// answered at once, and so are they once they go on.
TEST_F(ControlServerTest, EachClientIsServedOnItsOwn) {
    auto server = start(ControlServer::kReadTimeout);
    int idle = connectClient();
    int half = connectClient();
    send(half, "ins");
    int other = connectClient();
    send(other, "insert A1\nlist\n");
    EXPECT_EQ(answer(other), "ok A1");
    // This is the answer to "list", which happens to read the same as the one to "insert A1": both
    // lines went out in one send and are answered in order.
    EXPECT_EQ(answer(other), "ok A1");
    send(half, "ert B2\n");
    EXPECT_EQ(answer(half), "ok B2");
    send(idle, "list\n");
    // Shows both bases because all connections work on the one target.
    EXPECT_EQ(answer(idle), "ok A1 B2");
    for (int fd : {idle, half, other}) ::close(fd);
}

// A client that sends nothing, or stops in the middle of a line, for the read
// time-out is closed; the server goes on.
TEST_F(ControlServerTest, AClientSilentForTheReadTimeOutIsClosed) {
    auto server = start(300ms);
    int idle = connectClient();
    int half = connectClient();
    send(half, "lis");
    // answer itself waits up to 60 seconds, far beyond the server's 300 ms, so "<closed>" comes
    // from the server's time-out and not from the bound here.
    EXPECT_EQ(answer(idle), "<closed>");
    EXPECT_EQ(answer(half), "<closed>");
    int next = connectClient();
    send(next, "list\n");
    // A bare "ok" is the answer for an empty list.
    EXPECT_EQ(answer(next), "ok");
    for (int fd : {idle, half, next}) ::close(fd);
}

// More clients than are served at once wait their turn in the backlog; every one
// is answered once those before it are done.
TEST_F(ControlServerTest, ClientsBeyondTheCapAreServedInTurn) {
    auto server = start(ControlServer::kReadTimeout);
    std::vector<int> holders;
    for (std::size_t i = 0; i < ControlServer::kMaxConnections; ++i) {
        holders.push_back(connectClient());
        send(holders.back(), "list\n");
        // Waiting for each answer makes sure that the connection holds one of the server's places,
        // not just a spot in the backlog, before the next client connects.
        EXPECT_EQ(answer(holders.back()), "ok");
    }
    int waiting = connectClient();
    send(waiting, "list\n");
    // Connecting and sending succeed because the kernel queues both; only the answer is missing
    // while every place is taken.
    EXPECT_EQ(answer(waiting, 200ms), "<nothing>");
    ::close(holders.front());
    EXPECT_EQ(answer(waiting), "ok");
    // Starts at 1 because the first holder was closed above to free its place.
    for (std::size_t i = 1; i < holders.size(); ++i) ::close(holders[i]);
    ::close(waiting);
}

// Ending the server ends the connections it serves.
TEST_F(ControlServerTest, EndingTheServerClosesItsClients) {
    auto server = start(ControlServer::kReadTimeout);
    int client = connectClient();
    send(client, "list\n");
    // The answer proves that the connection is being served before the server is destroyed, so the
    // test covers a live connection and not one still queued.
    EXPECT_EQ(answer(client), "ok");
    server.reset();
    EXPECT_EQ(answer(client), "<closed>");
    ::close(client);
}

}  // namespace
