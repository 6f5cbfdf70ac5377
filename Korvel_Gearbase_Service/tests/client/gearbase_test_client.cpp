// A client process of the device service for the tests: it connects to the
// service named by `--service NAME` (the tests run the demo build under a name of
// its own, so that a lost demo is started again as the demo, never as the hidraw
// service beside this program; or under the service's own name with `--program
// PATH`, the demo build started when none runs), initializes the data source for
// every provider, sends `--requests N` device-list requests one after the other
// (or, with `--send-and-wait`, one full device list without waiting for it; with
// `--firmware-file PATH`, first the firmware requests that read that file: its
// information and its verification against PATH.sig, and with `--update SERIAL`
// then the update of that base with the file), and then prints every event it
// receives until it is ended (or the process that started it has ended). Before the device lists it runs, in the order given,
// the device requests `--settings SERIAL` (read the settings), `--save SERIAL`
// (write the setting auto-answer off) and `--devices` (the full device list), each
// once its previous one was answered, and `--state SERIAL` (the state of that
// base's firmware update), `--stop SERIAL` and `--complete SERIAL` (stop or complete
// that base's firmware update), `--firmware SERIAL` (the firmware that base runs),
// and `--poll SERIAL`: the state of that base's update, asked again and again until
// it is up to date or carries an error, each new answer printed, then (as the
// client that started the update does) the complete of the update and its state
// once more. `--hold-start PATH` holds the start, and `--hold-complete PATH` the
// complete after the poll, and `--hold-steps PATH` the device requests (the client
// connected and initialized meanwhile), until PATH exists; with `--complete-when N` the poll
// completes the update as soon as its state is N too. With `--updates N` the update's
// start and the device requests run N times in a row. Output lines:
//   reply devicesLite <count>     sent                   event <selector> <key>
//   reply firmwareInfo error|info|none                   reply verifyFirmware error|verified|none
//   reply startFirmwareUpdate started|error|none
//   reply settings|updateSettings ok|<error type>|none after <ms> ms
//   reply devices <count> [<key> ...] after <ms> ms
//   reply firmwareUpdateState <state> <percent> [<error type>]|none|error <error type>
//   reply stop|complete ok|<error type>|none
//   reply firmware <version> <build date>|<error type>|none
//   poll <state> <percent> [<error type>]|none|error <error type>
//   final <state> <percent> [<error type>]|none|error <error type>
//   gave up: <what did not come> within <ms> ms   (and exit status 3)
// A wait for a file or for an update's end lasts at most `--wait-limit MS`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/GearbaseError.h"
#include "Gearbase/GearbaseProtocols.h"
#include "Gearbase/Settings.h"
#include "Platform/CommandLine/CommandLine.h"
#include "support/ServiceTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "ok", the error's type text, or "none" for a reply that did not come.
std::string outcome(const platform::xpc::Values& reply, std::size_t errorSlot) {
    if (reply.size() <= errorSlot) return "none";
    auto error = reply.error(errorSlot);
    if (!error) return "ok";
    const auto payload = gearbase::gearbaseErrorPayloadOrDefault(*error);
    const auto type = payload.find("apiErrorType");
    return type != payload.end() && type->second.is_string() ? type->second.get<std::string>() : "unknown";
}

// The state of a base's update as "<state> <percent>", followed by " <error type>"
// when an error comes with it; "error <error type>" when only an error comes.
std::string stateText(gearbaseservice::testing::ServiceClient& client, const std::string& serial) {
    auto reply = client.call("firmwareUpdateStateFor:completion:",
                             {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
    if (reply.size() != 2) return "no reply";
    auto state = reply.object<gearbase::FirmwareUpdateState>(0);
    const auto error = reply.error(1) ? outcome(reply, 1) : std::string();
    if (!state) return error.empty() ? "none" : "error " + error;
    if (!state->state()) return error.empty() ? "none" : "none " + error;
    auto text = std::to_string(static_cast<int>(*state->state())) + " " + std::to_string(state->percent());
    return error.empty() ? text : text + " " + error;
}

// How long a wait for a file or for the end of an update may last.
std::chrono::milliseconds gWaitLimit{600'000};

// Says what did not come within the wait limit, and ends the client.
[[noreturn]] void gaveUp(const std::string& what) {
    std::printf("gave up: %s within %lld ms\n", what.c_str(), static_cast<long long>(gWaitLimit.count()));
    std::fflush(stdout);
    std::fprintf(stderr, "gearbase_test_client: %s within %lld ms\n", what.c_str(),
                 static_cast<long long>(gWaitLimit.count()));
    std::_Exit(3);
}

void waitForFile(const std::string& path) {
    const auto deadline = Clock::now() + gWaitLimit;
    while (!path.empty() && !std::filesystem::exists(path)) {
        if (Clock::now() >= deadline) gaveUp(path + " did not appear");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string endUpdate(gearbaseservice::testing::ServiceClient& client, const char* selector,
                      const std::string& serial) {
    auto reply = client.call(selector, {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
    return outcome(reply, 0);
}

struct PollOptions {
    std::optional<int> completeWhen;
    std::string holdComplete;
};

// Polls the state until the update has ended, then completes it.
void poll(gearbaseservice::testing::ServiceClient& client, const std::string& serial, const PollOptions& options) {
    const char* complete = "completeFirmwareUpdateFor:completion:";
    std::string last;
    bool completed = false;
    const auto deadline = Clock::now() + gWaitLimit;
    for (;;) {
        const auto text = stateText(client, serial);
        if (text != last) {
            std::printf("poll %s\n", text.c_str());
            std::fflush(stdout);
            last = text;
        }
        if (options.completeWhen && !completed && text.rfind(std::to_string(*options.completeWhen) + " ", 0) == 0) {
            completed = true;
            std::printf("reply complete %s\n", endUpdate(client, complete, serial).c_str());
            std::fflush(stdout);
        }
        const bool ended = text.rfind("7 ", 0) == 0 || text.find("ERROR_") != std::string::npos || text == "no reply";
        if (ended) break;
        if (Clock::now() >= deadline)
            gaveUp("the update of " + serial + " did not end (its state stayed \"" + last + "\")");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waitForFile(options.holdComplete);
    std::printf("reply complete %s\n", endUpdate(client, complete, serial).c_str());
    std::printf("final %s\n", stateText(client, serial).c_str());
    std::fflush(stdout);
}

void deviceRequest(gearbaseservice::testing::ServiceClient& client, const std::string& step, const std::string& serial,
                   const PollOptions& pollOptions) {
    const auto start = Clock::now();
    if (step == "--devices") {
        auto reply = client.call("devicesWithCompletion:");
        auto list = reply.size() == 2 ? reply.objects<gearbase::Device>(0) : std::nullopt;
        std::string keys;
        if (list)
            for (const auto& device : *list) keys += " " + (device->deviceId() ? device->deviceId()->key() : "-");
        std::printf("reply devices %d%s after %lld ms\n", list ? static_cast<int>(list->size()) : -1, keys.c_str(),
                    millisecondsSince(start));
    } else if (step == "--settings") {
        auto reply = client.call("settingsFor:completion:",
                                 {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
        std::printf("reply settings %s after %lld ms\n", outcome(reply, 1).c_str(), millisecondsSince(start));
    } else if (step == "--state") {
        std::printf("reply firmwareUpdateState %s\n", stateText(client, serial).c_str());
    } else if (step == "--stop" || step == "--complete") {
        const auto selector =
            step == "--stop" ? "stopFirmwareUpdateFor:completion:" : "completeFirmwareUpdateFor:completion:";
        std::printf("reply %s %s\n", step.c_str() + 2, endUpdate(client, selector, serial).c_str());
    } else if (step == "--poll") {
        poll(client, serial, pollOptions);
    } else if (step == "--firmware") {
        auto reply = client.call("deviceFor:completion:",
                                 {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
        auto device = reply.size() == 2 ? reply.object<gearbase::Device>(0) : nullptr;
        if (device)
            std::printf("reply firmware %s %s\n", device->firmwareVersionFP().c_str(),
                        device->firmwareBuildDateFP().c_str());
        else std::printf("reply firmware %s\n", outcome(reply, 1).c_str());
    } else if (step == "--save") {
        gearbase::GeneralSettings::Fields general;
        general.autoAnswer = false;
        auto settings =
            std::make_shared<gearbase::DeviceSettings>(std::make_shared<gearbase::GeneralSettings>(std::move(general)),
                                                       nullptr, nullptr, std::nullopt, std::nullopt);
        auto reply = client.call("updateSettingsFor:with:completion:",
                                 {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial)),
                                  platform::xpc::ObjectPtr(settings)});
        std::printf("reply updateSettings %s after %lld ms\n", outcome(reply, 1).c_str(), millisecondsSince(start));
    }
    std::fflush(stdout);
}

class PrintingEvents : public platform::xpc::ExportedObject {
public:
    void invoke(platform::xpc::Invocation invocation) override {
        std::string key;
        if (auto e = invocation.arguments.object<gearbase::USBDeviceEvent>(0); e && e->deviceId())
            key = e->deviceId()->key();
        std::printf("event %s %s\n", invocation.selector.c_str(), key.c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int requests = 0;
    bool sendAndWait = false;
    std::string service;
    std::string firmwareFile;
    std::vector<std::pair<std::string, std::string>> steps;  // device requests: option, serial number
    std::string updated;
    int updates = 1;
    std::string program;
    std::string holdStart;
    std::string holdSteps;
    PollOptions pollOptions;
    platform::commandline::Parser parser(
        "gearbase_test_client",
        "A client of the device service for the tests: connects to the service NAME, initializes the\n"
        "data source for every provider, runs the requests asked for and prints every event it\n"
        "receives until it is ended.");
    const auto step = [&steps](const std::string& option) {
        return [&steps, option](const std::string& serial) -> std::optional<std::string> {
            steps.emplace_back(option, serial);
            return std::nullopt;
        };
    };
    parser.text("service", "NAME", "the service's name (required)", service)
        .text("program", "PATH", "the program started when the service does not run", program)
        .number("requests", "N", "device-list requests, one after the other", requests, 0, 1000000)
        .flag("send-and-wait", "one full device list, without waiting for it", [&sendAndWait] { sendAndWait = true; })
        .text("firmware-file", "PATH", "the firmware information and verification of that file first", firmwareFile)
        .text("update", "SERIAL", "then the update of that base with the file", updated)
        .option("settings", "SERIAL", "read that base's settings", step("--settings"))
        .option("save", "SERIAL", "write that base's setting auto-answer off", step("--save"))
        .option("state", "SERIAL", "the state of that base's firmware update", step("--state"))
        .option("stop", "SERIAL", "stop that base's firmware update", step("--stop"))
        .option("complete", "SERIAL", "complete that base's firmware update", step("--complete"))
        .option("firmware", "SERIAL", "the firmware that base runs", step("--firmware"))
        .option("poll", "SERIAL",
                "the state of that base's firmware update, asked until it has ended; then its\n"
                "complete, and its state once more",
                step("--poll"))
        .number("complete-when", "N", "the poll completes the update as soon as its state is N too", 0, 7,
                [&pollOptions](int state) { pollOptions.completeWhen = state; })
        .number("updates", "N", "the update's start and the device requests, N times in a row", updates, 1, 10000)
        .text("hold-start", "PATH", "the start of the update waits until PATH exists", holdStart)
        .text("hold-complete", "PATH", "the complete after the poll waits until PATH exists", pollOptions.holdComplete)
        .text("hold-steps", "PATH", "the device requests wait until PATH exists", holdSteps)
        .flag("devices", "the full device list", [&steps] { steps.emplace_back("--devices", std::string()); })
        .number("wait-limit", "MS", "the longest wait for a held file or for an update's end (600000)", 1, 86'400'000,
                [](int ms) { gWaitLimit = std::chrono::milliseconds(ms); })
        .note(
            "The device requests run in the order given, each once the one before was answered,\n"
            "before the device lists.");
    if (auto exit = parser.parse(argc, argv)) return *exit;
    if (service.empty()) return parser.fail("--service NAME is required");
    gearbaseservice::testing::ServiceClient client(service, std::make_shared<PrintingEvents>(), program);
    client.oneWay("initializeWithVersion:mmiProvider:sysProvider:",
                  {std::string("1.0.0.0"), std::int64_t{81}, std::int64_t{81}});
    if (!firmwareFile.empty()) {
        auto info = client.call("firmwareInfoFor:completion:", {firmwareFile});
        std::printf("reply firmwareInfo %s\n", info.size() != 2 ? "none" : info.error(1) ? "error" : "info");
        auto verified = client.call("verifyFirmwareAtURL:with:completion:", {firmwareFile, firmwareFile + ".sig"});
        std::printf("reply verifyFirmware %s\n", verified.size() != 1 ? "none"
                                                 : verified.error(0)  ? "error"
                                                                      : "verified");
        std::fflush(stdout);
    }
    for (int n = 0; n < updates; ++n) {
        if (!firmwareFile.empty() && !updated.empty()) {
            waitForFile(holdStart);
            auto started =
                client.call("startFirmwareUpdateFor:withURL:completion:",
                            {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(updated)), firmwareFile});
            std::printf("reply startFirmwareUpdate %s\n", started.size() != 1 ? "none"
                                                          : started.error(0)  ? "error"
                                                                              : "started");
            std::fflush(stdout);
        }
        if (n == 0) waitForFile(holdSteps);
        for (const auto& [step, serial] : steps) deviceRequest(client, step, serial, pollOptions);
    }
    for (int i = 0; i < requests; ++i) {
        auto reply = client.call("devicesLiteWithCompletion:");
        auto list = reply.size() == 2 ? reply.objects<gearbase::DeviceLite>(0) : std::nullopt;
        std::printf("reply devicesLite %d\n", list ? static_cast<int>(list->size()) : -1);
        std::fflush(stdout);
    }
    if (sendAndWait) {
        client.send("devicesWithCompletion:");
        std::printf("sent\n");
        std::fflush(stdout);
    }
    // The events are printed until the client is ended; once the process that
    // started it has gone, nobody reads them.
    const pid_t parent = getppid();
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
