// `Cloudkeeper`: the one object through which the helper agent and the main
// application reach the update server. It owns the process's `ServerClient` and
// offers the firmware checks, the device reports and the server version refresh.
//
// A firmware check asks the server, separately for the base (FP) and for the
// registered headset (PP) of a device, whether newer firmware exists, records
// what it found in the device additions ("newFirmwareVersionFP", ...), and answers
// one merged result per device.
//
// Threads: every operation may be called from any thread and returns at once.
// Each device's check runs as one server operation on the "ServerClient" queue;
// merged results reach handlers on the main queue. The early failures (no server
// address, a failed device lookup) are answered at once, on the calling thread or
// on the thread of the device lookup's reply.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Cloudkeeper/FirmwareDownloads.h"
#include "Cloudkeeper/ServerClient.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"

namespace cloudkeeper {

// The server's answer for one device part. Both keys are required; others are
// ignored.
class FirmwareUpdateInfo {
public:
    FirmwareUpdateInfo() = default;
    FirmwareUpdateInfo(std::string link, std::string version) : link(std::move(link)), version(std::move(version)) {}

    std::string link;     // "link": where the new firmware file can be downloaded
    std::string version;  // "version": the new firmware version

    static std::shared_ptr<FirmwareUpdateInfo> fromJSON(const gearbase::coding::Decoder& decoder);
    Json toJSON() const;
    bool operator==(const FirmwareUpdateInfo&) const = default;
};

// The outcome for one device part.
struct DevicePartFirmwareResult {
    enum class Case { newVersionAvailable, failure, upToDate };

    static DevicePartFirmwareResult newVersionAvailable(std::shared_ptr<FirmwareUpdateInfo> info);
    static DevicePartFirmwareResult failure(ErrorObject error);
    static DevicePartFirmwareResult upToDate();

    Case kind = Case::upToDate;
    std::shared_ptr<FirmwareUpdateInfo> info;  // newVersionAvailable
    std::optional<ErrorObject> error;          // failure
};

// The outcome for one device.
struct DeviceFirmwaresResult {
    enum class Case { newVersionAvailable, failure, upToDate };

    // At least one of the two is present.
    static DeviceFirmwaresResult newVersionAvailable(std::shared_ptr<FirmwareUpdateInfo> fpInfo,
                                                     std::shared_ptr<FirmwareUpdateInfo> ppInfo);
    static DeviceFirmwaresResult failure(ErrorObject error);
    static DeviceFirmwaresResult upToDate();

    Case kind = Case::upToDate;
    std::shared_ptr<FirmwareUpdateInfo> fpInfo;  // newVersionAvailable: the base part's answer
    std::shared_ptr<FirmwareUpdateInfo> ppInfo;  // newVersionAvailable: the headset part's answer
    std::optional<ErrorObject> error;            // failure
};

// A check was asked for while no server address is set. It carries no payload,
// so the web interface reads it as the default payload ("ERROR_UNKNOWN").
enum class CheckFirmwareError : std::int64_t {
    noServerBaseURI = 0,
};
constexpr std::string_view errorDomain(CheckFirmwareError) { return "Cloudkeeper.CheckFirmwareError"; }

class Cloudkeeper : public sharedmodel::Logs, public std::enable_shared_from_this<Cloudkeeper> {
public:
    using Options = ServerClient::Options;
    using FirmwaresHandler = std::function<void(DeviceFirmwaresResult)>;
    // "Success" (a JSON text) or an error payload (a JSON object).
    using JSONCompletion = std::function<void(nlohmann::json)>;

    // Makes the server client (its queue, session and event-loop group).
    static std::shared_ptr<Cloudkeeper> create(Options options = {});
    // The same with the firmware downloads' own options (their folder, bound and
    // callback queue).
    static std::shared_ptr<Cloudkeeper> create(Options options, FirmwareDownloads::Options downloads);
    // The process's instance, made on first use (once, even when threads race).
    static const std::shared_ptr<Cloudkeeper>& shared();
    virtual ~Cloudkeeper() = default;
    Cloudkeeper(const Cloudkeeper&) = delete;
    Cloudkeeper& operator=(const Cloudkeeper&) = delete;

    const std::shared_ptr<ServerClient>& serverClient() const { return serverClient_; }

    // ---- firmware checks ---------------------------------------------------------------
    // Every connected device: without a server address nothing happens (the handler
    // is never called); otherwise `handler` is called once for each listed device.
    void checkFirmwares(FirmwaresHandler handler);
    // One device: the completion is called exactly once. Without a server address
    // it gets `noServerBaseURI` at once; a device lookup that fails, or answers
    // neither a record nor an error, gives `failure` with that error (the latter
    // with `deviceNotFound`); otherwise the check runs as a server operation.
    void checkFirmware(std::shared_ptr<gearbase::DeviceID> deviceId, FirmwaresHandler completion);
    // One device, for the web interface: "Success" when the check found newer
    // firmware or everything up to date, otherwise the error's payload.
    void checkFirmware(std::shared_ptr<gearbase::DeviceID> deviceId, JSONCompletion completion);

    // ---- configuration check, device reports and the server version ----------------------
    // The configuration check of every connected device (ServerClient::checkConfigurations).
    void checkConfigurations(ConfigurationCheckCompletion completion = {});
    virtual void trackDevices();
    virtual void updateServerVersion();

    // ---- firmware file downloads (Cloudkeeper/FirmwareDownloads.h) ---------------------------
    // The web page's three requests; each answers "Success", a state or an error
    // payload. Any thread; the transfers report on the main queue.
    std::map<std::string, FirmwareDownloading> firmwareDownloadings() const;
    nlohmann::json downloadFirmwareFrom(std::string_view link);
    nlohmann::json firmwareDownloadingStateFor(std::string_view link);
    nlohmann::json cancelFirmwareDownloadingFrom(std::string_view linkOrPath);

    // ---- the check's steps (exposed for the agent and for tests) --------------------------
    // The check URLs of a device: the base part's, then the headset part's; none
    // without a server address.
    std::vector<std::string> firmwareURLs(const gearbase::Device& device) const;
    std::optional<std::string> baseFirmwareURL(const gearbase::Device& device) const;
    std::optional<std::string> headsetFirmwareURL(const gearbase::Device& device) const;

protected:
    explicit Cloudkeeper(Options options);

private:
    // GETs `url` and waits: the answer, or throws `firmwareUpToDate` (404, 304) or
    // the `updateServerError` error with the failure's description. On `queue`.
    std::shared_ptr<FirmwareUpdateInfo> fetchFirmwareUpdateInfo(const std::string& url) const;
    DevicePartFirmwareResult checkBaseFirmware(const gearbase::Device& device) const;
    DevicePartFirmwareResult checkHeadsetFirmware(const gearbase::Device& device) const;
    DevicePartFirmwareResult checkPart(const gearbase::Device& device, const std::string& url,
                                       const std::string& modelName, bool basePart) const;
    // "<model> on base <serial>": what the lines of a part's check name.
    static std::string partName(const gearbase::Device& device, const std::string& modelName);
    // "Check firmware failed for <part>: <error>"; the server client's errors by case name.
    void logFailure(const gearbase::Device& device, const std::string& modelName, bool basePart,
                    const ErrorObject& error) const;
    // What a check of a part found (`line`; `failure` when it failed), logged when it
    // differs from what the last check of that part found: a failure at the error
    // level, anything else at the info level. A failure of the same kind (domain and
    // code) found again is counted, with a debug line; one that the next check does
    // not find is said to have ended, with the number of checks that found it.
    void logCheckOutcome(const gearbase::Device& device, const std::string& modelName, bool basePart,
                         const std::string& line, const std::optional<ErrorObject>& failure = std::nullopt) const;
    // Both parts, merged; the result goes to `handler` on the main queue. On `queue`.
    void checkDeviceFirmwares(const gearbase::Device& device, FirmwaresHandler handler) const;
    // The device lookup and the queued check of one device.
    void checkListedFirmware(std::shared_ptr<gearbase::DeviceID> deviceId, FirmwaresHandler completion);

    std::shared_ptr<ServerClient> serverClient_;
    // What the last check of each part found, by the base's serial and the part.
    struct CheckOutcome {
        std::string condition;  // the line, or for a failure its kind
        bool failed = false;
        std::size_t times = 0;  // the checks in a row that found it
    };
    mutable std::mutex outcomesMutex_;
    mutable std::map<std::string, CheckOutcome> lastOutcomes_;
    // Not through the server client's queue: downloads run side by side.
    std::unique_ptr<FirmwareDownloads> firmwareDownloads_ = std::make_unique<FirmwareDownloads>();
};

// Adopted by classes that reach the process's `Cloudkeeper`.
class Server {
public:
    virtual ~Server() = default;
    const std::shared_ptr<Cloudkeeper>& cloudkeeper() const { return Cloudkeeper::shared(); }
};

// The merge of a device's two part results.
DeviceFirmwaresResult mergeFirmwareResults(const DevicePartFirmwareResult& base,
                                           const DevicePartFirmwareResult& headset);

}  // namespace cloudkeeper
