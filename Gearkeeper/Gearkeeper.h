// `Gearkeeper`: the client-side façade of `Gearbase` that every process above the
// device service uses to reach the devices.
//
// Requests. Each of the 36 requests logs its line, reads the data source once and,
// without one, calls its completion at once, on the calling thread, with
// `connectionWithDataSourceInvalid`. Otherwise it stores the completion under a
// fresh key (an upper-case UUID) in its handler dictionary, takes the reply queue
// (the queue whose block runs on the calling thread, else the main queue) and
// sends the request. The reply runs as one block on the reply queue: it claims
// the key, post-processes (factory-reset read-back, firmware-update state,
// firmware information) and calls the completion.
//
// Exactly once. Taking a key out of its dictionary is the one claim on a
// completion, for replies and for `resetAllHandlers` alike: a reply whose key the
// reset already took does nothing, and a reset never sees a completion a reply
// has claimed. The dictionaries and `callControlCommands` share one lock per
// instance; completions always run outside it.
//
// Blocking-friendly variants (`...OnlyForSyncFunction`) claim and complete on the
// thread that delivers the reply (the connection's queue for the service), so a
// caller may block its own queue, the main one included, until they complete.
//
// Events arrive on any thread (the connection's queue), are logged there and are
// passed on in one main-queue block each: first to `delegate`, then to
// `controllerDelegate`, both read when the block runs.
//
// Instances are shared objects: make them with `create`.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Backoff.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"

namespace gearkeeper {

using gearbase::Bytes;
using gearbase::DeviceCall;
using gearbase::DeviceID;
using gearbase::DeviceSettings;
using gearbase::FileURL;
using gearbase::OptionalError;
using Json = nlohmann::json;

// The reply of the JSON-ready requests that return no data.
struct ModelKey {
    static constexpr std::string_view success = "Success";
};

// The second receiver of device events (the web view controller). Main queue.
class GearkeeperDelegate {
public:
    virtual ~GearkeeperDelegate() = default;
    virtual void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) = 0;
    virtual void callControlMessageDidReceive(std::shared_ptr<DeviceID> deviceId) = 0;
    virtual void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> event) = 0;
    virtual void deviceDidInsert(std::shared_ptr<DeviceID> deviceId) = 0;
    virtual void deviceDidRemove(std::shared_ptr<DeviceID> deviceId) = 0;
};

// What an instance reads from its process; tests give their own.
struct GearkeeperEnvironment {
    // The main application's information (service name, version, whether this
    // process is the main application); null: MainAppBundle::mainAppBundle().
    std::shared_ptr<const sharedmodel::MainAppBundle> bundle;
    // Where device configurations and firmware-update information are kept;
    // null: GroupDefaults::group().
    sharedmodel::GroupDefaults* defaults = nullptr;
    platform::xpc::ConnectionOptions connection;
    // After the device service closed or refused a link, or could not be reached
    // or started, the wait before the next link: `firstRelinkDelay`, doubled with
    // each further failure up to `longestRelinkDelay`, and the first again once
    // the service answers.
    std::chrono::milliseconds firstRelinkDelay{500};
    std::chrono::milliseconds longestRelinkDelay{30'000};
};

class Gearkeeper : public gearbase::Gearbase,
                   public gearbase::GearbaseDelegate,
                   public sharedmodel::Logs,
                   public std::enable_shared_from_this<Gearkeeper> {
public:
    enum class GearkeeperError : int64_t {
        // A request was made while the instance had no data source.
        connectionWithDataSourceInvalid = 0,
        // The firmware information could not be completed with the file's size.
        unableToGetFileSizeForFirmware = 1,
    };
    friend constexpr std::string_view errorDomain(GearkeeperError) { return "Gearkeeper.Gearkeeper.GearkeeperError"; }

    using Environment = GearkeeperEnvironment;

    // The only constructor. An instance connects to the device service (named by
    // the main application's "GEARBASE_SERVICE_BUNDLE_IDENTIFIER") only when
    // `shouldNotUseXPCService` is true and this process is not the main
    // application; it then sends the initialize request with the application's
    // version and the two provider numbers, and every later link of that
    // connection (after an interruption, or after a link that could not be made)
    // begins with that request too. Logs nothing.
    //
    // The links are kept up: when the service ends the connection (it refused or
    // closed the link: it was full, the client stalled, and so on) or could not
    // be reached or started, the instance makes a new connection, or a new link
    // of the one it has, after the environment's relink delay, and so on with
    // longer waits until the service answers; the events then come again.
    // Requests pending on a link that failed still fail with its error.
    static std::shared_ptr<Gearkeeper> create(bool shouldNotUseXPCService, std::string softphoneName,
                                              std::int64_t mmiProvider, std::int64_t sysProvider,
                                              Environment environment = {});
    // The process's shared instance ("Common", provider numbers of the main
    // application), made on first use; concurrent first uses make one instance.
    // Its connection is read on the main queue's loop: a blocking-friendly
    // variant of it must not be waited for on that loop (the softphone
    // controller, which waits for them, has an instance of its own).
    static const std::shared_ptr<Gearkeeper>& shared();

    ~Gearkeeper() override;

    // ---- fields ------------------------------------------------------------------------
    std::vector<std::string> callControlCommands() const;
    void setCallControlCommands(std::vector<std::string> commands);
    void appendCallControlCommand(std::string command);

    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) override;
    std::shared_ptr<GearkeeperDelegate> controllerDelegate() const;
    void setControllerDelegate(std::weak_ptr<GearkeeperDelegate> delegate);

    const std::string& softphoneName() const { return softphoneName_; }
    bool shouldUseQueue() const { return shouldUseQueue_; }
    // The connection to the device service, when this instance made one (the
    // latest, when an ended one was made anew).
    std::shared_ptr<platform::xpc::Connection> connection() const;
    // Ends the link to the device service for good: the connection is invalidated
    // and no new one is made (an ended connection is otherwise made anew). For an
    // owner that is done with the instance; the link holds the instance until then.
    void closeServiceConnection();
    std::shared_ptr<gearbase::Gearbase> dataSource() const;

    // Replaces the data source (absent: every request fails at once). Nothing else
    // changes. Any thread.
    virtual void configure(std::shared_ptr<gearbase::Gearbase> dataSource);
    // The user information of `connectionWithDataSourceInvalid` while there is no
    // data source (empty at first): an error payload tells its receivers why (the
    // main application's says that its helper agent is not running). Any thread.
    void setUnavailablePayload(platform::archive::UserInfo payload);
    // Called on the connection's queue after each interruption of the connection to
    // the device service, once the initialize request that starts it again is sent:
    // the new service knows none of the old one's bases. Called too, on the queue
    // that delivers the reply, when the service answers after it could not be
    // reached (started at last, it may list bases nobody has read). Any thread.
    void setServiceRestartHandler(std::function<void()> handler);
    // Called once when the device service cannot be reached any more (it closed
    // or refused the link, or could not be started), before the instance tries
    // again; the restart handler follows once it answers. On the thread that
    // saw the failure; a handler set while the service is unreached is called
    // at once, on the calling thread, so that a failure that came first is not
    // missed. Any thread.
    void setServiceUnreachableHandler(std::function<void()> handler);
    // The error of a request made without data source.
    platform::archive::ErrorObject noDataSource() const;
    // Fails every pending request with `error` and empties the dictionaries, in
    // field order; completions run on the calling thread, one after another.
    virtual void resetAllHandlers(const platform::archive::ErrorObject& error);

    // How many completions wait in all dictionaries (tests, diagnostics).
    std::size_t pendingCount() const;
    // The keys pending in the dictionary of that field name (tests).
    std::vector<std::string> pendingKeys(std::string_view dictionary) const;

    // ---- Gearbase ----------------------------------------------------------------------
    // Does nothing: a connected instance initializes the service itself.
    void initialize(std::string version, std::int64_t mmiProvider, std::int64_t sysProvider) override;
    void informHsPelmoraStarted(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void devices(DevicesCompletion completion) override;
    void devicesLite(DevicesLiteCompletion completion) override;
    void device(std::shared_ptr<DeviceID> deviceId, DeviceCompletion completion) override;
    void settings(std::shared_ptr<DeviceID> deviceId, SettingsCompletion completion) override;
    void settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> deviceId,
                                                      SettingsAndListsCompletion completion) override;
    // Sends the settings unchanged (their deviceId as it is).
    void updateSettings(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceSettings> settings,
                        SettingsCompletion completion) override;
    void clearRegistrations(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    // After a successful reset the device is read back from the same data source and
    // its kept configuration replaced by an empty one; the completion gets the
    // read-back's error.
    void factoryReset(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void restart(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void verifyFirmwareAtURL(FileURL firmware, FileURL signature, ErrorCompletion completion) override;
    void verifyFirmwareAtBookmark(Bytes firmware, Bytes signature, ErrorCompletion completion) override;
    void startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> deviceId, FileURL firmware,
                                    ErrorCompletion completion) override;
    void startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> deviceId, Bytes firmware,
                                         ErrorCompletion completion) override;
    // `upToDate` clears the kept firmware-update information of `deviceId`.
    void firmwareUpdateState(std::shared_ptr<DeviceID> deviceId, FirmwareUpdateStateCompletion completion) override;
    void stopFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void completeFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    // Completes the information with the path as given, its last component and the
    // file's size.
    void firmwareInfo(std::string path, FirmwareInfoCompletion completion) override;
    void phoneNames(TextsCompletion completion) override;
    void getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion completion) override;
    void voicePromptLanguages(std::shared_ptr<DeviceID> deviceId, IntegersCompletion completion) override;
    // The eight commands append "ringOn" ... "unhold" ("holdOn" for hold) to
    // `callControlCommands` on the reply thread, errors or not.
    void ringOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void ringOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hookOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hookOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void muteOn(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void muteOff(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void hold(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void unhold(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, ErrorCompletion completion) override;
    void musicOn(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void musicPaused(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void musicOff(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) override;
    void updateDevice(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                      std::shared_ptr<DeviceCall> call, DeviceCallCompletion completion) override;
    void resetDeviceToDefautlState(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceCall> call,
                                   DeviceCallCompletion completion) override;
    void endCallAndAccept(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                          ErrorCompletion completion) override;
    void registrations(std::shared_ptr<DeviceID> deviceId, RegistrationsCompletion completion) override;

    // ---- blocking-friendly variants ------------------------------------------------------
    void getDeviceIdFromFriendlyNameOnlyForSyncFunction(std::string friendlyName, DeviceIDCompletion completion);
    void resetDeviceToDefaultStateOnlyForSyncFunction(std::shared_ptr<DeviceID> deviceId,
                                                      std::shared_ptr<DeviceCall> call,
                                                      DeviceCallCompletion completion);
    void updateDeviceOnlyForSyncFunction(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                                         std::shared_ptr<DeviceCall> call, DeviceCallCompletion completion);

    // ---- JSON-ready variants (GearkeeperJSON.cpp) ----------------------------------------
    // The completion receives one value, on the reply queue: a JSON object or a list
    // of them, "Success", or the error payload (GearbaseError's default payload for
    // errors without one). Fields without a value are left out.
    using JSONCompletion = std::function<void(Json)>;
    void devices(JSONCompletion completion);
    void devicesLite(JSONCompletion completion);
    void device(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    // The device record first, then the settings with their voice-prompt languages
    // and phone names, plus "configFromServer" from the device's kept configuration.
    void settings(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    // Sets the settings' deviceId to `deviceId` (in place) before sending them.
    void updateSettings(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceSettings> settings,
                        JSONCompletion completion);
    void clearRegistrationsFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void factoryResetFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void restartFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void verifyFirmwareFileAtBookmark(Bytes firmware, Bytes signature, JSONCompletion completion);
    void verifyFirmwareFile(FileURL firmware, FileURL signature, JSONCompletion completion);
    void startFirmwareUpdateFor(std::shared_ptr<DeviceID> deviceId, Bytes firmware, JSONCompletion completion);
    void startFirmwareUpdateFor(std::shared_ptr<DeviceID> deviceId, FileURL firmware, JSONCompletion completion);
    void stopFirmwareUpdateFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void completeFirmwareUpdateFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void firmwareInfoFor(std::string path, JSONCompletion completion);
    void phoneNames(JSONCompletion completion);
    void getDeviceIdFromFriendlyName(std::string friendlyName, JSONCompletion completion);
    void voicePromptLanguages(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void ringOnFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void ringOffFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void hookOnFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void hookOffFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void muteOnFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void muteOffFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void holdFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void unholdFor(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier, JSONCompletion completion);
    void musicOnFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void musicPausedFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void musicOffFor(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);
    void registrations(std::shared_ptr<DeviceID> deviceId, JSONCompletion completion);

    // ---- GearbaseDelegate (GearkeeperEvents.cpp) -------------------------------------------
#include "Gearbase/GearbaseEventOverrides.inc"

    // The pending completions, each under its request key.
    template <class C>
    using Handlers = std::unordered_map<std::string, C>;
    struct HandlerTables {
        Handlers<DevicesCompletion> devicesHandlers;
        Handlers<DevicesLiteCompletion> devicesLiteHandlers;
        Handlers<DeviceCompletion> deviceHandlers;
        Handlers<SettingsCompletion> settingsHandlers;
        Handlers<SettingsAndListsCompletion> settingsAndVoicePromptLanguagesAndPhoneNamesHandlers;
        Handlers<FirmwareUpdateStateCompletion> firmwareUpdateHandlers;
        Handlers<FirmwareInfoCompletion> firmwareInfoHandlers;
        Handlers<TextsCompletion> stringsHandlers;
        Handlers<IntegersCompletion> intsHandlers;
        Handlers<DeviceIDCompletion> deviceIdHandlers;
        Handlers<ErrorCompletion> errorHandlers;
        Handlers<DeviceCallCompletion> callHandlers;
        Handlers<RegistrationsCompletion> registrationsHandlers;
    };

protected:
    Gearkeeper(std::string softphoneName, std::int64_t mmiProvider, std::int64_t sysProvider, Environment environment);

private:
    template <class C>
    using Table = Handlers<C> HandlerTables::*;

    void connect();
    // A link of the connection of `generation` failed (`why`): says once that the
    // service cannot be reached and makes the next link after the back-off.
    void linkFailed(std::uint64_t generation, std::string_view why);
    void relink();
    // Whether `generation` is that of the latest connection.
    bool isCurrentLink(std::uint64_t generation) const;
    // The data source of the connection of `generation`, made by `connect`.
    void configureLink(std::shared_ptr<gearbase::Gearbase> dataSource, std::uint64_t generation);
    // Fails the pending requests sent on the connection of `generation` with
    // `error`, in field order; those of other connections stay pending.
    void failRequestsOf(std::uint64_t generation, const platform::archive::ErrorObject& error);
    const sharedmodel::MainAppBundle& bundle() const;
    sharedmodel::GroupDefaults& defaults() const;

    void store(auto table, const std::string& key, auto completion, std::uint64_t generation);
    template <class C>
    std::optional<C> claim(Table<C> table, const std::string& key);

    // The request pattern: logs, reads the data source, fails at once without one,
    // stores the completion and sends with a reply block from `makeReply(key, queue)`.
    template <class C, class Fail, class Send, class MakeReply>
    void request(Table<C> table, C completion, const std::string& logLine, int scope, Fail&& fail, Send&& send,
                 MakeReply&& makeReply);
    template <class C, class Fail, class Send>
    void request(Table<C> table, C completion, const std::string& logLine, int scope, Fail&& fail, Send&& send);
    // The common reply: one block on `queue` that claims the key, runs `post` on the
    // values and calls the completion.
    template <class C, class Post>
    C replyBlock(Table<C> table, std::string key, std::shared_ptr<platform::dispatch::Queue> queue, Post post);
    template <class C>
    C replyBlock(Table<C> table, std::string key, std::shared_ptr<platform::dispatch::Queue> queue);
    // The blocking-friendly reply: claims and completes on the replying thread.
    template <class C>
    C immediateReplyBlock(Table<C> table, std::string key);
    // Calls the service restart handler.
    void serviceRestarted();
    // A reply came from the data source: the restart handler runs when the service
    // could not be reached before.
    void serviceAnswered();
    void callControl(std::string_view name, std::string_view entry, std::shared_ptr<DeviceID> deviceId,
                     std::uint64_t callIdentifier, ErrorCompletion completion,
                     void (gearbase::Gearbase::*method)(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion));
    std::string callControlLine(std::string_view name) const;
    template <class Event, class ForController>
    void passOn(std::shared_ptr<Event> event, void (gearbase::GearbaseDelegate::*toDelegate)(std::shared_ptr<Event>),
                ForController forController);

    const std::string softphoneName_;
    const std::int64_t mmiProvider_;
    const std::int64_t sysProvider_;
    Environment environment_;
    const bool shouldUseQueue_ = true;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    // Where the next link is made, one at a time.
    const std::shared_ptr<platform::dispatch::Queue> relinkQueue_;
    // Whether a link to the service failed since its last answer.
    std::atomic<bool> unreached_{false};

    mutable std::mutex mutex_;  // guards everything below
    std::shared_ptr<platform::xpc::Connection> connection_;
    // Counts the connections made: the handlers of an older one change nothing.
    std::uint64_t connectionGeneration_ = 0;
    // Whether the next link waits for its time, and that wait.
    bool relinkPending_ = false;
    bool linkClosed_ = false;  // closeServiceConnection: no link is made again
    platform::xpc::Backoff relinkBackoff_;
    // What a link is made with, read from the bundle once, at the first link: the
    // links made again later (on the relink queue, at any time up to the process's
    // end) read no bundle.
    struct LinkWords {
        std::string serviceName;
        std::string serviceProgram;
        std::string appVersion;
    };
    const LinkWords& linkWords() const;
    mutable std::once_flag linkWordsOnce_;
    mutable LinkWords linkWords_;
    std::shared_ptr<gearbase::Gearbase> dataSource_;
    // The connection the data source belongs to (0: one given by `configure`),
    // and that of the source each pending request was sent on, by its key: a
    // connection's failure fails only the requests it carried.
    std::uint64_t dataSourceGeneration_ = 0;
    std::unordered_map<std::string, std::uint64_t> requestGenerations_;
    platform::archive::UserInfo unavailablePayload_;
    std::function<void()> serviceRestartHandler_;
    std::function<void()> serviceUnreachableHandler_;
    std::weak_ptr<gearbase::GearbaseDelegate> delegate_;
    std::weak_ptr<GearkeeperDelegate> controllerDelegate_;
    std::vector<std::string> callControlCommands_;
    HandlerTables handlers_;
};

using GearkeeperError = Gearkeeper::GearkeeperError;

// Adopted by classes that reach their process's controller: `gearkeeper()` is
// `Gearkeeper::shared()`.
class Devices {
public:
    virtual ~Devices() = default;
    const std::shared_ptr<Gearkeeper>& gearkeeper() const { return Gearkeeper::shared(); }
};

// A new request key: a random UUID in upper-case canonical text form.
std::string newRequestKey();

}  // namespace gearkeeper
