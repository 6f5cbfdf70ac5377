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
// receives until it is ended. Before the device lists it runs, in the order given,
// the device requests `--settings SERIAL` (read the settings), `--save SERIAL`
// (write the setting auto-answer off) and `--devices` (the full device list), each
// once its previous one was answered, and `--state SERIAL` (the state of that
// base's firmware update), `--stop SERIAL` and `--complete SERIAL` (stop or complete
// that base's firmware update). Output lines:
//   reply devicesLite <count>     sent                   event <selector> <key>
//   reply firmwareInfo error|info|none                   reply verifyFirmware error|verified|none
//   reply startFirmwareUpdate started|error|none
//   reply settings|updateSettings ok|<error type>|none after <ms> ms
//   reply devices <count> [<key> ...] after <ms> ms
//   reply firmwareUpdateState <state> <percent>|none|error <error type>
//   reply stop|complete ok|<error type>|none
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void deviceRequest(gearbaseservice::testing::ServiceClient& client, const std::string& step,
                   const std::string& serial) {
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
        auto reply = client.call("firmwareUpdateStateFor:completion:",
                                 {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
        auto state = reply.size() == 2 ? reply.object<gearbase::FirmwareUpdateState>(0) : nullptr;
        if (reply.size() == 2 && reply.error(1))
            std::printf("reply firmwareUpdateState error %s\n", outcome(reply, 1).c_str());
        else if (state && state->state())
            std::printf("reply firmwareUpdateState %d %lld\n", static_cast<int>(*state->state()),
                        static_cast<long long>(state->percent()));
        else std::printf("reply firmwareUpdateState %s\n", state ? "none" : "no reply");
    } else if (step == "--stop" || step == "--complete") {
        const auto selector =
            step == "--stop" ? "stopFirmwareUpdateFor:completion:" : "completeFirmwareUpdateFor:completion:";
        auto reply = client.call(selector, {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(serial))});
        std::printf("reply %s %s\n", step.c_str() + 2, outcome(reply, 0).c_str());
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
    std::string program;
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
        .flag("devices", "the full device list", [&steps] { steps.emplace_back("--devices", std::string()); })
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
    if (!firmwareFile.empty() && !updated.empty()) {
        auto started =
            client.call("startFirmwareUpdateFor:withURL:completion:",
                        {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(updated)), firmwareFile});
        std::printf("reply startFirmwareUpdate %s\n", started.size() != 1 ? "none"
                                                      : started.error(0)  ? "error"
                                                                          : "started");
        std::fflush(stdout);
    }
    for (const auto& [step, serial] : steps) deviceRequest(client, step, serial);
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
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
