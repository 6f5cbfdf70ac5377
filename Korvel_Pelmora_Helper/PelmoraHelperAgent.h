// `PelmoraHelperAgent`: the agent's one exported object for the main application.
//
// It serves `PelmoraHelper` (SharedModel/PelmoraInterfaces.h): each `Gearbase`
// request moves to the main queue and goes unchanged to the shared `Gearkeeper`,
// whose answer goes back as the reply (exactly what it delivered, once); the
// three agent requests update the status item or start a check on the update
// server. As the `GearbaseDelegate` of the shared `Gearkeeper` it passes every
// device event to the newest admitted main application (`mainApp`), and in
// addition reports the devices to the update server on an insertion and lets the
// computer's input follow an update-status message, connected application or not.
//
// Admission: only a peer of this user whose executable is the main application's
// (the one the bundle names) is admitted; the newest admitted connection replaces
// the previous one and its `Pelmora` proxy receives the events. A refused peer
// changes nothing.
//
// Threads: admission runs on the listener's queue and hands the admitted
// connection to the main queue without waiting for it; `mainApp` and
// `connection` are read and written there only. The admitted connections run on
// the main queue (`listenerOptions()`): their messages arrive there, read by the
// main thread, and each `Gearbase` request takes one more turn of the main queue.
// Nothing on the main queue may wait synchronously for such a connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Cloudkeeper/ConfigurationCheckSummary.h"
#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

class PelmoraHelperAgent final : public gearbase::GearbaseDelegate,
                                 public platform::xpc::ListenerDelegate,
                                 public std::enable_shared_from_this<PelmoraHelperAgent> {
public:
    struct Options {
        // `Devices.gearkeeper`: the shared device model controller, asked on the
        // main queue at each use.
        std::function<std::shared_ptr<gearbase::Gearbase>()> gearkeeper;
        // The main application's executable; a peer running any other is refused.
        std::filesystem::path mainAppExecutable;
        // A peer's executable; null: platform::processinfo::executableOf.
        std::function<std::optional<std::filesystem::path>(pid_t)> executableOf;
        // null: GroupDefaults::group().
        sharedmodel::GroupDefaults* defaults = nullptr;
        // The update server's operations (`Server.cloudkeeper`): the device report,
        // the firmware check of all devices and the configuration check. Main
        // queue; an empty one does nothing.
        std::function<void()> trackDevices;
        std::function<void()> checkFirmwares;
        // Called with the completion that gets what came of the check, or with an
        // empty one when nobody asked for it.
        std::function<void(cloudkeeper::ConfigurationCheckCompletion)> checkConfigurations;
        // The input processing of an update-status message; main queue. null:
        // performAudioDeviceProcessingIfNeeded with the shared controller.
        std::function<void(const gearbase::DeviceUpdateStatusMessage&)> processAudio;
        // Applies `showsInMenuBar` (`updateUI`): builds the status item anew with
        // true, takes it out of the bar with false. Main queue.
        std::function<void(bool showsInMenuBar)> applyShowsInMenuBar;
    };

    // Holds off automatic termination under `processInfoUUID()` until it goes.
    static std::shared_ptr<PelmoraHelperAgent> create(Options options);
    // The options of the listener the agent is the delegate of: the connections
    // it admits run on the main queue, without a thread each.
    static platform::xpc::ListenerOptions listenerOptions();
    ~PelmoraHelperAgent() override;
    PelmoraHelperAgent(const PelmoraHelperAgent&) = delete;
    PelmoraHelperAgent& operator=(const PelmoraHelperAgent&) = delete;

    // The `delegate` property `Gearbase` requires: stored, returned, never used.
    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const;
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate);

    // Set once by the application delegate before the listener starts.
    void setApplyShowsInMenuBar(std::function<void(bool)> apply);

    // Main queue.
    const std::shared_ptr<platform::xpc::RemoteProxy>& mainApp() const { return mainApp_; }
    const std::shared_ptr<platform::xpc::Connection>& connection() const { return connection_; }
    const std::string& processInfoUUID() const { return processInfoUUID_; }

    // platform::xpc::ListenerDelegate (the listener's queue).
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override;
    // Whether the peer is the main application: this user, its executable.
    bool isMainApplication(const platform::xpc::PeerCredentials& peer) const;

    // The exported object of an admitted connection.
    std::shared_ptr<platform::xpc::ExportedObject> exportedObject();
    // One message of the main application (the connection's queue, the main queue
    // for a connection of `listenerOptions()`): an agent request, or a `Gearbase`
    // request relayed in a later block of the main queue.
    void handleInvocation(platform::xpc::Invocation invocation);

    // The device service was started again (the shared controller's connection was
    // interrupted, or the service answered after it could not be reached): the main
    // application hears it, to read the bases anew. Any thread.
    void deviceServiceDidRestart();
    // The shared controller cannot reach the device service (it tries again until
    // the service answers): the main application hears it, to say so. Any thread.
    void deviceServiceUnreachable();

    // The agent requests; any thread.
    void updateUI();
    void checkForFirmwareUpdates();
    // `reply` (may be empty) gets the JSON text of what came of the check: at once
    // without a server address (no update server is set), else when it ended.
    void checkForConfigurationUpdates(std::function<void(std::string summary)> reply = {});

    // GearbaseDelegate; any thread (each one becomes a main-queue block).
#include "Gearbase/GearbaseEventOverrides.inc"

private:
    explicit PelmoraHelperAgent(Options options);
    sharedmodel::GroupDefaults& defaults() const;
    // Main queue: sends the event to `mainApp` when there is one, then runs `then`.
    void relayEvent(std::string_view selector, platform::xpc::ObjectPtr record, std::function<void()> then = {});
    // Sends the one-way notice `selector` to `mainApp`, on the main queue.
    void tellMainApp(const char* selector);

    Options options_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<gearbase::GearbaseDelegate> delegate_;
    std::shared_ptr<platform::xpc::RemoteProxy> mainApp_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    const std::string processInfoUUID_;
};

}  // namespace pelmorahelper
