// The 36 requests and the three blocking-friendly variants: one request pattern,
// one line per request naming its dictionary, log line, failure values and the
// data-source call; the reply path with its post-processing.
#include "Gearkeeper/Gearkeeper.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "SharedModel/DeviceConfiguration.h"

namespace gearkeeper {

namespace dispatch = platform::dispatch;
using platform::archive::ErrorObject;
using H = Gearkeeper::HandlerTables;

namespace {

// Scope goes with the kind of log line: requests logged through logLine pass kDeviceScope, those
// logged through callControlLine pass kCallControlScope.
constexpr int kDeviceScope = 0;
constexpr int kCallControlScope = 1;

// The queue whose block runs on the calling thread, else the main queue.
std::shared_ptr<dispatch::Queue> replyQueue() {
    // The shared pointer lets a reply block keep the queue alive until the reply comes. request()
    // asks for it on the caller's thread, so a request made from a queue's block gets its
    // completion back on that queue.
    if (auto* current = dispatch::Queue::current()) return current->shared_from_this();
    return dispatch::mainQueue();
}

// Appended piece by piece: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy (-Wrestrict).
std::string logLine(std::string_view name) {
    std::string line = "`";
    line += name;
    line += '`';
    return line;
}

// The failure values of a request without data source.
template <class T>
void failNow(const std::function<void(std::vector<std::shared_ptr<T>>, OptionalError)>& c, ErrorObject error) {
    // The completion's own std::function type selects the overload, so T is deduced only when that
    // type is passed as it is; a bare lambda would not match. A list request fails with an empty
    // vector.
    c({}, std::move(error));
}
template <class T>
void failNow(const std::function<void(std::shared_ptr<T>, OptionalError)>& c, ErrorObject error) {
    c(nullptr, std::move(error));
}
template <class T>
void failNow(const std::function<void(std::optional<std::vector<T>>, OptionalError)>& c, ErrorObject error) {
    // The list is absent here, not empty, so the caller can tell a failed request from one that
    // found nothing.
    c(std::nullopt, std::move(error));
}
void failNow(const gearbase::Gearbase::SettingsAndListsCompletion& c, ErrorObject error) {
    c(nullptr, std::nullopt, std::nullopt, std::move(error));
}
void failNow(const gearbase::Gearbase::ErrorCompletion& c, ErrorObject error) { c(std::move(error)); }

// The post-processing of replies that need none. It takes any number of values by reference, so it
// fits every completion signature, and leaves them as they came.
struct NoPost {
    template <class... V>
    void operator()(V&...) const {}
};

// The last path component, as a path text's `lastPathComponent` gives it: trailing
// slashes are ignored, "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    // For "/a/fw.bin//", end is 8 (the "n") and rfind gives start 2, so the result is the 6
    // characters from index 3: "fw.bin".
    auto end = path.find_last_not_of('/');
    // Nothing but slashes, or nothing at all: "///" gives "/", an empty path gives an empty
    // string.
    if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
    auto start = path.rfind('/', end);
    // Without a slash before the name the component starts at 0: "fw.bin/" has end 5 and yields 6
    // characters.
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// ---- bookkeeping ------------------------------------------------------------------------------

void Gearkeeper::store(auto table, const std::string& key, auto completion, std::uint64_t generation) {
    // The completion and its generation go in under one lock, so no other holder of mutex_ sees
    // one without the other. The key must be fresh, as claim finds and erases entries by key
    // alone.
    std::lock_guard lock(mutex_);
    (handlers_.*table).emplace(key, std::move(completion));
    // Generation 0 is not recorded; claim's erase of a key that has no generation does nothing.
    if (generation != 0) requestGenerations_.emplace(key, generation);
}

// Takes a completion out of its dictionary, which makes it run at most once: whoever claims first
// gets it, and a later claim of the same key gets nullopt. The caller runs the completion after
// the lock is released, so it does not hold up other requests.
template <class C>
std::optional<C> Gearkeeper::claim(Table<C> table, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& handlers = handlers_.*table;
    auto it = handlers.find(key);
    if (it == handlers.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry and with it whatever the iterator
    // refers to.
    C completion = std::move(it->second);
    handlers.erase(it);
    requestGenerations_.erase(key);
    return completion;
}

// ---- the request pattern ------------------------------------------------------------------------

template <class C, class Fail, class Send, class MakeReply>
void Gearkeeper::request(Table<C> table, C completion, const std::string& line, int scope, Fail&& fail, Send&& send,
                         MakeReply&& makeReply) {
    // Logged before the data source is looked up, so a request that fails for want of one leaves
    // its line too.
    log(line, sharedmodel::LogsScope{scope}, sharedmodel::logs::info);
    std::shared_ptr<gearbase::Gearbase> source;
    std::uint64_t generation = 0;
    {
        // Source and generation are read under one lock so that they belong together. The copied
        // pointer keeps this source alive through the send even if another one is configured
        // meanwhile.
        std::lock_guard lock(mutex_);
        source = dataSource_;
        generation = dataSourceGeneration_;
    }
    // This failure runs on the caller's thread before request returns, without a queue or a
    // dictionary entry. That is why the fail callbacks may capture the caller's parameters by
    // reference.
    if (!source) {
        fail(completion);
        return;
    }
    std::string key = newRequestKey();
    // The entry must be in place before the send: a data source may answer from inside its method,
    // and an immediate reply block would then find no completion to claim and drop the answer.
    store(table, key, std::move(completion), generation);
    auto queue = replyQueue();
    // makeReply and send both run before request returns, so they may capture by reference. The
    // block that makeReply returns outlives this call and must own all it uses.
    send(source, makeReply(key, queue, source));
}

// The form for requests whose reply needs no special handling: it supplies a makeReply that builds
// the plain queued reply block.
template <class C, class Fail, class Send>
void Gearkeeper::request(Table<C> table, C completion, const std::string& line, int scope, Fail&& fail, Send&& send) {
    request(table, std::move(completion), line, scope, std::forward<Fail>(fail), std::forward<Send>(send),
            [&](const std::string& key, const std::shared_ptr<dispatch::Queue>& queue, const auto&) {
                return replyBlock(table, key, queue);
            });
}

// Builds the function handed to the data source. It works in two steps: on the delivering thread
// it notes the answer and queues a block; on `queue` that block claims the completion, lets `post`
// adjust the values and runs it. The captured self keeps the Gearkeeper alive until the reply, so
// the object must be owned by a shared_ptr.
template <class C, class Post>
C Gearkeeper::replyBlock(Table<C> table, std::string key, std::shared_ptr<dispatch::Queue> queue, Post post) {
    // A reply block runs once: its key goes on with its answer (a second run would
    // find no completion under the emptied key, as it finds none under a claimed one).
    return [self = shared_from_this(), table, key = std::move(key), queue = std::move(queue),
            post = std::move(post)](auto... values) mutable {
        // Called on the delivering thread ahead of the queue, so it happens at once and also for a
        // reply whose completion a reset has already taken.
        self->serviceAnswered();
        // The values were taken by value and are moved on, since they must outlive the data
        // source's call. `mutable` lets the block hand them to `post` as changeable lvalues and
        // then move them.
        queue->async([self, table, key = std::move(key), post, ... values = std::move(values)]() mutable {
            // Claimed only when the queue gets here, not on delivery. A reset in between can still
            // fail the request; the late values are then dropped and `post` does not run, so its
            // side effects are skipped as well.
            auto completion = self->claim(table, key);
            if (!completion) return;  // failed by a reset already
            // `post` may rewrite the values before the completion sees them: firmwareInfo, for
            // one, can turn an information into null plus an error.
            post(values...);
            (*completion)(std::move(values)...);
        });
    };
}

template <class C>
C Gearkeeper::replyBlock(Table<C> table, std::string key, std::shared_ptr<dispatch::Queue> queue) {
    return replyBlock(table, std::move(key), std::move(queue), NoPost{});
}

// The reply block without a queue: claim and completion both run on the delivering thread. The key
// stays in the block, so it is the claim alone that keeps a second reply from running the
// completion again.
template <class C>
C Gearkeeper::immediateReplyBlock(Table<C> table, std::string key) {
    return [self = shared_from_this(), table, key = std::move(key)](auto... values) {
        self->serviceAnswered();
        if (auto completion = self->claim(table, key)) (*completion)(std::move(values)...);
    };
}

// With a softphoneName_ of "Phone", the name ringOn gives: Phone -> Device: `ringOn`.
std::string Gearkeeper::callControlLine(std::string_view name) const {
    return softphoneName_ + " -> Device: " + logLine(name);
}

// The sending side of each request: calls the data source's method with the
// arguments and the reply block.
#define KORVEL_SEND(call) [&](const std::shared_ptr<gearbase::Gearbase>& source, auto reply) { source->call; }

// ---- the requests -------------------------------------------------------------------------------

void Gearkeeper::informHsPelmoraStarted(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    // errorHandlers holds the completions of many different requests at once; only the key made in
    // request() tells them apart.
    request(
        &H::errorHandlers, std::move(completion), logLine("informHsPelmoraStarted"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(informHsPelmoraStarted(deviceId, std::move(reply))));
}

void Gearkeeper::devices(DevicesCompletion completion) {
    request(
        &H::devicesHandlers, std::move(completion), logLine("devices"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(devices(std::move(reply))));
}

void Gearkeeper::devicesLite(DevicesLiteCompletion completion) {
    request(
        &H::devicesLiteHandlers, std::move(completion), logLine("devicesLite"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(devicesLite(std::move(reply))));
}

void Gearkeeper::device(std::shared_ptr<DeviceID> deviceId, DeviceCompletion completion) {
    request(
        &H::deviceHandlers, std::move(completion), logLine("device"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(device(deviceId, std::move(reply))));
}

void Gearkeeper::settings(std::shared_ptr<DeviceID> deviceId, SettingsCompletion completion) {
    request(
        &H::settingsHandlers, std::move(completion), logLine("settings"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(settings(deviceId, std::move(reply))));
}

void Gearkeeper::settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> deviceId,
                                                              SettingsAndListsCompletion completion) {
    // Logged as `settings`, the same line settings() writes, so the log does not tell the two
    // apart. Without a data source the completion gets null settings, both lists absent and the
    // error.
    request(
        &H::settingsAndVoicePromptLanguagesAndPhoneNamesHandlers, std::move(completion), logLine("settings"),
        kDeviceScope, [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(settingsAndVoicePromptLanguagesAndPhoneNames(deviceId, std::move(reply))));
}

void Gearkeeper::updateSettings(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceSettings> settings,
                                SettingsCompletion completion) {
    // Shares settingsHandlers with settings(), since both complete with settings and an error;
    // what the completion receives is what the data source replies, not the object passed in.
    request(
        &H::settingsHandlers, std::move(completion), logLine("updateSettings"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(updateSettings(deviceId, settings, std::move(reply))));
}

void Gearkeeper::clearRegistrations(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("clearRegistrations"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(clearRegistrations(deviceId, std::move(reply))));
}

void Gearkeeper::factoryReset(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    // A successful reset reads the device back from the data source it was sent to
    // (even if `configure` has replaced it meanwhile) and replaces the device's kept
    // configuration with an empty one; the completion gets the read-back's error.
    auto makeReply = [&](const std::string& key, const std::shared_ptr<dispatch::Queue>& queue,
                         const std::shared_ptr<gearbase::Gearbase>& source) -> ErrorCompletion {
        // Takes the place of replyBlock because the answer needs two trips to the data source. The
        // completion stays in errorHandlers under the same key during both, so a reset can still
        // fail it while the read-back is under way. Capturing `source` keeps that data source
        // alive for the second trip.
        return [self = shared_from_this(), key, queue, source, deviceId](OptionalError error) {
            // A failed reset ends here: no read-back, the kept configuration stays untouched, and
            // the completion gets the reset's own error on the request's queue.
            if (error) {
                queue->async([self, key, error] {
                    if (auto completion = self->claim(&H::errorHandlers, key)) (*completion)(error);
                });
                return;
            }
            // Asks the data source directly instead of through device(), so the read-back writes
            // no log line and makes no key or dictionary entry of its own.
            source->device(
                deviceId, [self, key, queue](std::shared_ptr<gearbase::Device> device, OptionalError readError) {
                    queue->async([self, key, device, readError] {
                        // Claimed before the configuration is touched: if the request has been
                        // failed meanwhile, the kept configuration stays as it is.
                        auto completion = self->claim(&H::errorHandlers, key);
                        if (!completion) return;
                        // Without a device the configuration is kept and only the read-back's
                        // error is passed on. With one, the empty configuration is made for the id
                        // the device itself reports, not for the id in the request.
                        if (device) {
                            sharedmodel::setConfiguration(
                                *device, sharedmodel::DeviceConfiguration(device->deviceId(), {}), self->defaults());
                        }
                        (*completion)(readError);
                    });
                });
        };
    };
    request(
        &H::errorHandlers, std::move(completion), logLine("factoryReset"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(factoryReset(deviceId, std::move(reply))),
        makeReply);
}

void Gearkeeper::restart(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("restart"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(restart(deviceId, std::move(reply))));
}

void Gearkeeper::verifyFirmwareAtBookmark(Bytes firmware, Bytes signature, ErrorCompletion completion) {
    // The send lambda holds the parameters by reference and runs at most once, so firmware and
    // signature can be moved into the call instead of copied. The same holds for the other
    // firmware requests that move their data.
    request(
        &H::errorHandlers, std::move(completion), logLine("verifyFirmwareAtBookmark"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(verifyFirmwareAtBookmark(std::move(firmware), std::move(signature), std::move(reply))));
}

void Gearkeeper::verifyFirmwareAtURL(FileURL firmware, FileURL signature, ErrorCompletion completion) {
    // Logged as `verifyFirmware`, without the "AtURL" of the method; startFirmwareUpdateWithURL
    // likewise logs `startFirmwareUpdate`. The bookmark variants log their full names.
    request(
        &H::errorHandlers, std::move(completion), logLine("verifyFirmware"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(verifyFirmwareAtURL(std::move(firmware), std::move(signature), std::move(reply))));
}

void Gearkeeper::startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> deviceId, Bytes firmware,
                                                 ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("startFirmwareUpdateWithBookmark"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(startFirmwareUpdateWithBookmark(deviceId, std::move(firmware), std::move(reply))));
}

void Gearkeeper::startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> deviceId, FileURL firmware,
                                            ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("startFirmwareUpdate"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(startFirmwareUpdateWithURL(deviceId, std::move(firmware), std::move(reply))));
}

void Gearkeeper::firmwareUpdateState(std::shared_ptr<DeviceID> deviceId, FirmwareUpdateStateCompletion completion) {
    // `upToDate` clears the kept firmware-update information of the requested device.
    auto post = [self = this, deviceId](std::shared_ptr<gearbase::FirmwareUpdateState>& state, OptionalError&) {
        // Runs after the claim and before the completion, so the completion already finds the
        // information cleared. Any other state, a null state or a null device id clears nothing.
        // The raw `self` holds because the reply block that carries this function also owns the
        // Gearkeeper.
        if (state && state->state() == gearbase::UpdateState::upToDate && deviceId)
            sharedmodel::resetFirmwareUpdateInfo(*deviceId, self->defaults());
    };
    request(
        &H::firmwareUpdateHandlers, std::move(completion), logLine("firmwareUpdateState"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(firmwareUpdateState(deviceId, std::move(reply))),
        [&](const std::string& key, const std::shared_ptr<dispatch::Queue>& queue, const auto&) {
            // The passed `post` is copied into the reply block, so it outlives this method's frame
            // although the lambda around it captures by reference.
            return replyBlock(&H::firmwareUpdateHandlers, key, queue, post);
        });
}

void Gearkeeper::stopFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("stopFirmwareUpdate"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(stopFirmwareUpdate(deviceId, std::move(reply))));
}

void Gearkeeper::completeFirmwareUpdate(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("completeFirmwareUpdate"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(completeFirmwareUpdate(deviceId, std::move(reply))));
}

void Gearkeeper::firmwareInfo(std::string path, FirmwareInfoCompletion completion) {
    // The information is completed with the path as asked, its last component and
    // the size of the item there (not following a final link). Items without a size
    // of their own (pipes, sockets, devices) fail with unableToGetFileSizeForFirmware.
    auto post = [path](std::shared_ptr<gearbase::FirmwareInfo>& info, OptionalError& error) {
        // Without an information there is nothing to complete, and the data source's own error
        // goes through unchanged.
        if (!info) return;
        info->setFullPath(path);
        info->setFileName(lastPathComponent(path));
        struct stat attributes {};
        // The item is looked up when the reply is handled, not when the request is made. If it is
        // gone by then, the answer becomes null plus the system error, for instance ENOENT, even
        // though the data source succeeded. errno is read straight away, before another call can
        // change it.
        if (::lstat(path.c_str(), &attributes) != 0) {
            error = platform::archive::toErrorObject(std::error_code(errno, std::system_category()));
            info = nullptr;
            return;
        }
        // Only regular files, directories and links pass. Other kinds would report an st_size that
        // says nothing about a firmware's length, so they fail instead.
        if (!S_ISREG(attributes.st_mode) && !S_ISDIR(attributes.st_mode) && !S_ISLNK(attributes.st_mode)) {
            error = platform::archive::toErrorObject(GearkeeperError::unableToGetFileSizeForFirmware);
            info = nullptr;
            return;
        }
        // For a link this is the length of the target text, not the size of the target: a link to
        // "fw.bin" gives 6.
        info->setFileSize(static_cast<std::uint64_t>(attributes.st_size));
        // An information that got this far counts as success, so an error delivered along with it
        // is dropped.
        error = std::nullopt;
    };
    request(
        &H::firmwareInfoHandlers, std::move(completion), logLine("firmwareInfo"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(firmwareInfo(path, std::move(reply))),
        [&](const std::string& key, const std::shared_ptr<dispatch::Queue>& queue, const auto&) {
            return replyBlock(&H::firmwareInfoHandlers, key, queue, post);
        });
}

void Gearkeeper::phoneNames(TextsCompletion completion) {
    request(
        &H::stringsHandlers, std::move(completion), logLine("phoneNames(completion:)"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(phoneNames(std::move(reply))));
}

void Gearkeeper::getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion completion) {
    // Logged as `serialKey`, not under the method's name; the blocking-friendly variant logs
    // `serialKeyOnlyForSyncFunction`.
    request(
        &H::deviceIdHandlers, std::move(completion), logLine("serialKey"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(getDeviceIdFromFriendlyName(friendlyName, std::move(reply))));
}

void Gearkeeper::voicePromptLanguages(std::shared_ptr<DeviceID> deviceId, IntegersCompletion completion) {
    request(
        &H::intsHandlers, std::move(completion), logLine("voicePromptLanguages"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(voicePromptLanguages(deviceId, std::move(reply))));
}

// The common path of the ring, hook, mute and hold commands. `name` goes into the log line,
// `entry` into the recorded commands, and `method` picks the data-source call; the two texts
// differ only for hold. Without a data source no reply block is made, so nothing is recorded.
void Gearkeeper::callControl(std::string_view name, std::string_view entry, std::shared_ptr<DeviceID> deviceId,
                             std::uint64_t callIdentifier, ErrorCompletion completion,
                             void (gearbase::Gearbase::*method)(std::shared_ptr<DeviceID>, std::uint64_t,
                                                                ErrorCompletion)) {
    // The command's entry is appended on the thread that delivers the reply, before
    // the reply block is queued, whether the reply carries an error or not.
    request(
        &H::errorHandlers, std::move(completion), callControlLine(name), kCallControlScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        [&](const std::shared_ptr<gearbase::Gearbase>& source, ErrorCompletion reply) {
            ((*source).*method)(deviceId, callIdentifier, std::move(reply));
        },
        [&](const std::string& key, const std::shared_ptr<dispatch::Queue>& queue, const auto&) {
            // The usual reply block is wrapped so that recording comes first and does not depend
            // on the claim: a command whose completion a reset has taken is still recorded when
            // its reply arrives. `entry` is copied into a string because a view does not own its
            // text.
            ErrorCompletion deliver = replyBlock(&H::errorHandlers, key, queue);
            return ErrorCompletion([self = shared_from_this(), entry = std::string(entry),
                                    deliver = std::move(deliver)](OptionalError error) {
                self->appendCallControlCommand(entry);
                deliver(std::move(error));
            });
        });
}

void Gearkeeper::ringOn(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("ringOn", "ringOn", std::move(d), call, std::move(c), &gearbase::Gearbase::ringOn);
}
void Gearkeeper::ringOff(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("ringOff", "ringOff", std::move(d), call, std::move(c), &gearbase::Gearbase::ringOff);
}
void Gearkeeper::hookOn(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("hookOn", "hookOn", std::move(d), call, std::move(c), &gearbase::Gearbase::hookOn);
}
void Gearkeeper::hookOff(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("hookOff", "hookOff", std::move(d), call, std::move(c), &gearbase::Gearbase::hookOff);
}
void Gearkeeper::muteOn(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("muteOn", "muteOn", std::move(d), call, std::move(c), &gearbase::Gearbase::muteOn);
}
void Gearkeeper::muteOff(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("muteOff", "muteOff", std::move(d), call, std::move(c), &gearbase::Gearbase::muteOff);
}
// Recorded as "holdOn", which the softphone side's records use.
void Gearkeeper::hold(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("hold", "holdOn", std::move(d), call, std::move(c), &gearbase::Gearbase::hold);
}
void Gearkeeper::unhold(std::shared_ptr<DeviceID> d, std::uint64_t call, ErrorCompletion c) {
    callControl("unhold", "unhold", std::move(d), call, std::move(c), &gearbase::Gearbase::unhold);
}

void Gearkeeper::endCallAndAccept(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                                  ErrorCompletion completion) {
    // Sent with its own request rather than through callControl, so it shares the log form and the
    // scope but its reply block appends no command entry.
    request(
        &H::errorHandlers, std::move(completion), callControlLine("endCallAndAccept"), kCallControlScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(endCallAndAccept(deviceId, callIdentifier, std::move(reply))));
}

void Gearkeeper::resetDeviceToDefautlState(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceCall> call,
                                           DeviceCallCompletion completion) {
    // Without a data source the completion gets the caller's own `call` back with the error, not
    // null, so failNow is not used here. updateDevice and the blocking-friendly variants of both
    // do the same.
    request(
        &H::callHandlers, std::move(completion), callControlLine("resetDeviceToDefautlState"), kCallControlScope,
        [&](auto& c) { c(call, noDataSource()); },
        KORVEL_SEND(resetDeviceToDefautlState(deviceId, call, std::move(reply))));
}

void Gearkeeper::updateDevice(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                              std::shared_ptr<DeviceCall> call, DeviceCallCompletion completion) {
    request(
        &H::callHandlers, std::move(completion), callControlLine("updateDevice"), kCallControlScope,
        [&](auto& c) { c(call, noDataSource()); },
        KORVEL_SEND(updateDevice(deviceId, callIdentifier, call, std::move(reply))));
}

void Gearkeeper::musicOn(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    // The music requests log in the device scope, without the softphone prefix, and their reply
    // blocks append no call-control entry.
    request(
        &H::errorHandlers, std::move(completion), logLine("musicOn"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(musicOn(deviceId, std::move(reply))));
}

void Gearkeeper::musicPaused(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("musicPaused"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(musicPaused(deviceId, std::move(reply))));
}

void Gearkeeper::musicOff(std::shared_ptr<DeviceID> deviceId, ErrorCompletion completion) {
    request(
        &H::errorHandlers, std::move(completion), logLine("musicOff"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(musicOff(deviceId, std::move(reply))));
}

void Gearkeeper::registrations(std::shared_ptr<DeviceID> deviceId, RegistrationsCompletion completion) {
    request(
        &H::registrationsHandlers, std::move(completion), logLine("registrations"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); }, KORVEL_SEND(registrations(deviceId, std::move(reply))));
}

// ---- blocking-friendly variants ---------------------------------------------------------------
//
// The completion is claimed and run on the thread that delivers the reply, so the
// caller may block its own queue until then; the entry leaves its dictionary with
// that claim, and a reset that comes later finds nothing to fail twice.

void Gearkeeper::getDeviceIdFromFriendlyNameOnlyForSyncFunction(std::string friendlyName,
                                                                DeviceIDCompletion completion) {
    // Same data-source method and dictionary as getDeviceIdFromFriendlyName; only the reply block
    // differs. The queue that request() found is ignored, since a block put there could not run
    // while the caller holds that queue up.
    request(
        &H::deviceIdHandlers, std::move(completion), logLine("serialKeyOnlyForSyncFunction"), kDeviceScope,
        [this](auto& c) { failNow(c, noDataSource()); },
        KORVEL_SEND(getDeviceIdFromFriendlyName(friendlyName, std::move(reply))),
        [&](const std::string& key, const auto&, const auto&) {
            return immediateReplyBlock(&H::deviceIdHandlers, key);
        });
}

void Gearkeeper::resetDeviceToDefaultStateOnlyForSyncFunction(std::shared_ptr<DeviceID> deviceId,
                                                              std::shared_ptr<DeviceCall> call,
                                                              DeviceCallCompletion completion) {
    // If the data source answers from inside its method, the completion has run before this call
    // returns, so whatever the caller waits on must be set up beforehand.
    request(
        &H::callHandlers, std::move(completion), callControlLine("resetDeviceToDefaultStateOnlyForSyncFunction"),
        kCallControlScope, [&](auto& c) { c(call, noDataSource()); },
        KORVEL_SEND(resetDeviceToDefautlState(deviceId, call, std::move(reply))),
        [&](const std::string& key, const auto&, const auto&) { return immediateReplyBlock(&H::callHandlers, key); });
}

void Gearkeeper::updateDeviceOnlyForSyncFunction(std::shared_ptr<DeviceID> deviceId, std::uint64_t callIdentifier,
                                                 std::shared_ptr<DeviceCall> call, DeviceCallCompletion completion) {
    // The completion must not count on the caller's queue: it runs on whichever thread delivers
    // the reply.
    request(
        &H::callHandlers, std::move(completion), callControlLine("updateDeviceOnlyForSyncFunction"), kCallControlScope,
        [&](auto& c) { c(call, noDataSource()); },
        KORVEL_SEND(updateDevice(deviceId, callIdentifier, call, std::move(reply))),
        [&](const std::string& key, const auto&, const auto&) { return immediateReplyBlock(&H::callHandlers, key); });
}

#undef KORVEL_SEND

}  // namespace gearkeeper
