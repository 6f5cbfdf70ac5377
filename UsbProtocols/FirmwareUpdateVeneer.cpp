/*
 * Transfers firmware files to one base, identified by its serial number, on a worker thread.
 * FirmwareUpdate_StartUpdate needs a prior constructor call, a transport and at least one path; it
 * then starts a Worker that sends each file as a start request, data chunks and an end request.
 * FirmwareUpdate_HandleMail puts the base's answers into the shared Run and wakes the worker
 * waiting there. Status and progress go through the EventPump, whose own thread calls the
 * registered callbacks, so a slow callback does not hold up the transfer.
 */
#include "UsbProtocols/FirmwareUpdateVeneer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareFile.h"

using namespace usbprotocols;

namespace {

// Plain function pointers with static storage: safe to read from any thread.
std::atomic<FwuNotifyCallback> notifyCallback{nullptr};
std::atomic<FwuStatusCallback> statusCallback{nullptr};
std::atomic<FwuProgressCallback> progressCallback{nullptr};
std::atomic<UsbLogCallback> logCallback{nullptr};

// The highest generation there is, used for events that belong to no run and must outlast a stop.
constexpr uint64_t kAlwaysDeliver = std::numeric_limits<uint64_t>::max();
constexpr uint16_t kMinChunk = 16;

// The kind decides which fields count: Notify uses `flag`, Status uses `a`, and Progress uses `a`
// for the phase and `b` for the percentage.
struct Event {
    enum Kind { Notify, Status, Progress } kind;
    uint64_t generation;
    uint16_t device = 0;
    uint8_t a = 0;
    uint8_t b = 0;
    bool flag = false;
};

// Delivers events on its own thread, in order. Events of a stopped run are dropped.
class EventPump {
public:
    void push(const Event& e) {
        {
            std::lock_guard lock(mutex_);
            // A worker or mail handler may still hold the pump after it was stopped; its events
            // are discarded here instead of piling up.
            if (stopped_) return;
            queue_.push_back(e);
        }
        cv_.notify_one();
    }
    void dropBelow(uint64_t generation) {
        std::lock_guard lock(mutex_);
        // The limit can only rise. Outdated events stay in the queue and are thrown away when
        // their turn comes.
        minGeneration_ = std::max(minGeneration_, generation);
    }
    // Discards what is still queued. An event that run() has already taken out is still delivered,
    // so wait for the thread before relying on silence.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
        }
        cv_.notify_all();
    }
    void run() {
        for (;;) {
            Event e;
            {
                std::unique_lock lock(mutex_);
                // The condition is checked before sleeping, so an event pushed before the thread
                // got here is not missed.
                cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
                if (stopped_) return;
                e = queue_.front();
                queue_.pop_front();
                if (e.generation != kAlwaysDeliver && e.generation < minGeneration_) continue;
            }
            // Called without the lock, so a callback may use the API, which takes this mutex again
            // when it drops or stops events.
            deliver(e);
        }
    }

private:
    static void deliver(const Event& e) {
        switch (e.kind) {
            case Event::Notify:
                // The pointer is loaded once, so the one tested is the one called even if another
                // thread registers in between.
                if (auto f = notifyCallback.load()) f(e.flag);
                break;
            case Event::Status:
                if (auto f = statusCallback.load()) f(e.device, e.a);
                break;
            case Event::Progress:
                if (auto f = progressCallback.load()) f(e.device, e.a, e.b);
                break;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    bool stopped_ = false;
    uint64_t minGeneration_ = 0;
};

// Tells FirmwareUpdate_HandleMail which answer is due: START_CFM in Start, DATA_ACK in Data,
// END_CFM in End and none in Idle.
enum class Phase { Idle, Start, Data, End };

// The state one transfer run shares with the mail handler.
struct Run {
    std::mutex m;
    std::condition_variable cv;
    // Set before the run is shared and left alone afterwards, so it is read without the lock,
    // unlike the fields below.
    uint64_t generation = 0;
    bool stop = false;
    Phase phase = Phase::Idle;
    uint16_t session = 0;
    std::optional<FwuBaseMail> startCfm;
    std::optional<FwuBaseMail> endCfm;
    // End of the data the base has confirmed, counted from the start of the file, while `sentEnd`
    // is the end of the furthest chunk sent. An acknowledgement must lie between the two.
    uint32_t acked = 0;
    uint32_t sentEnd = 0;
    bool resend = false;
    uint8_t dataError = 0;
};

struct PathEntry {
    std::string path;
    bool writeSameBuild = true;
    bool restartAfterWrite = true;
};

// Take `api` before `state`. The mail handler takes `state` but not `api`, so answers still get
// through while an API call holds `api` and waits for the worker to end.
struct Engine {
    std::mutex api;  // serialises the API calls

    std::mutex state;  // guards what the mail handler reads
    std::optional<std::string> serial;
    std::shared_ptr<Run> run;
    std::shared_ptr<EventPump> pump;

    std::thread pumpThread;
    std::thread worker;
    std::vector<PathEntry> paths;
    FwuTransport transport;
    FwuEngineTimings timings;
    uint64_t generation = 0;
    uint16_t nextSession = 0;
    bool restartExpected = false;  // under `state`
};

Engine& engine() {
    static Engine* e = new Engine;  // lives to the end of the process; threads may outlive statics
    return *e;
}

// For results other than FWU_RESULT_OK, which callers sort out first; here it would end up in the
// default as a configuration error.
uint8_t statusForResult(uint8_t result) {
    switch (result) {
        case FWU_RESULT_NOT_MATCHING: return FWU_DS_NO_FILES_MATCHING;
        case FWU_RESULT_BUSY: return FWU_DS_BLOCKED;
        case FWU_RESULT_NO_CAPABILITY: return FWU_DS_NO_CAPABILITY;
        case FWU_RESULT_ALREADY_RUNNING: return FWU_DS_UP_TO_DATE;
        default: return FWU_DS_CONFIG_ERROR;
    }
}

// Works on its own copies of paths, transport and timings. Changes made through the API during a
// run therefore take effect with the next one.
class Worker {
public:
    Worker(std::shared_ptr<Run> run, std::vector<PathEntry> files, std::string serial, FwuTransport transport,
           FwuEngineTimings timings, std::shared_ptr<EventPump> pump, uint16_t firstSession)
        : run_(std::move(run)),
          files_(std::move(files)),
          serial_(std::move(serial)),
          transport_(std::move(transport)),
          t_(timings),
          pump_(std::move(pump)),
          session_(firstSession) {}

    void operator()() {
        bool wroteAny = false;
        bool restart = false;
        for (const PathEntry& file : files_) {
            Outcome o = transfer(file);
            if (o == Outcome::Stopped) {
                abort(FWU_ABORT_STOPPED);
                return;
            }
            // transfer() has reported the reason and closed its session by then. The remaining
            // files are not tried.
            if (o == Outcome::Failed) return;
            if (o == Outcome::Written) {
                wroteAny = true;
                restart = lastRestart_;
            }
        }
        // Nothing is reported here if all files were skipped, since transfer() has already given
        // their status. The restart flag is that of the last file written.
        if (wroteAny) status(restart ? FWU_DS_NO_DEVICE : FWU_DS_UP_TO_DATE);
        std::lock_guard lock(run_->m);
        run_->phase = Phase::Idle;
    }

private:
    enum class Outcome { Written, Skipped, Failed, Stopped };

    void status(uint8_t s) { pump_->push({Event::Status, run_->generation, 0, s, 0, false}); }
    void progress(uint8_t phase, uint8_t percent) {
        pump_->push({Event::Progress, run_->generation, 0, phase, percent, false});
    }
    void log(LogLevel level, const std::string& text) { logText(logCallback.load(), level, "FirmwareEngine", text); }

    // The callers ignore the result: a mail that did not get out shows up as a missing answer and
    // is handled by the time-outs.
    bool send(const std::vector<uint8_t>& mail) { return transport_ && transport_(serial_, mail); }

    void abort(uint8_t reason) {
        uint16_t session = 0;
        {
            std::lock_guard lock(run_->m);
            // Session 0 stands for "nothing to abort", which is why newSession() leaves that
            // number out. The mail is sent after the lock is released, because an answer may come
            // in during the send and needs the same mutex.
            session = run_->phase == Phase::Idle ? 0 : run_->session;
            run_->phase = Phase::Idle;
        }
        if (session != 0) send(buildFwuAbortInd(session, reason));
    }

    bool stopped() {
        std::lock_guard lock(run_->m);
        return run_->stop;
    }

    uint16_t newSession() {
        // Counts up before use, so the first session is one above `firstSession`; after 65535
        // comes 1.
        if (++session_ == 0) session_ = 1;
        return session_;
    }

    Outcome fail(uint8_t statusValue, uint8_t abortReason) {
        status(statusValue);
        abort(abortReason);
        return Outcome::Failed;
    }

    Outcome transfer(const PathEntry& file) {
        status(FWU_DS_UPDATE_PENDING);
        progress(FWU_PS_CHECKING, 0);
        std::vector<uint8_t> bytes;
        FwuFileInfo info;
        std::string error;
        // The list was built from the header alone, so this is where the payload is checked, and
        // where a file changed or removed since then is noticed.
        if (!readFwuFile(file.path, bytes, info, error)) {
            log(LogLevel::Error, fmt::format("Firmware file {} not usable: {}", file.path, error));
            status(FWU_DS_NO_FILES_FOUND);
            return Outcome::Failed;
        }
        // Reading may take a while, so a stop is looked for before the base hears of the file.
        if (stopped()) return Outcome::Stopped;
        progress(FWU_PS_CHECKING, 100);
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        // Covers the whole file including its header, so it differs from payloadCrc, which covers
        // the payload alone.
        const uint32_t crc = crc32Of(bytes.data(), bytes.size());

        FwuStartRequest req;
        req.session = newSession();
        req.fileSize = size;
        req.deviceId = info.deviceId;
        std::copy(info.buildTime.begin(), info.buildTime.end(), req.buildTime);
        // Bit 0 asks to write the same build again, bit 1 to restart afterwards: both set give 3,
        // restart alone gives 2.
        req.flags = static_cast<uint8_t>((file.writeSameBuild ? 1 : 0) | (file.restartAfterWrite ? 2 : 0));
        req.chunkSize = t_.chunkSize;
        req.window = t_.window;
        req.crc32 = crc;
        {
            std::lock_guard lock(run_->m);
            // Must be set before the request goes out, since the handler refuses a START_CFM in
            // any other phase. Clearing the old answers keeps those of the previous file from
            // being taken for this one's.
            run_->phase = Phase::Start;
            run_->session = req.session;
            run_->startCfm.reset();
            run_->endCfm.reset();
        }
        std::optional<FwuBaseMail> cfm;
        // The first send is not counted as a retry: with startRetries at 2 the request goes out up
        // to three times.
        for (unsigned attempt = 0; attempt <= t_.startRetries && !cfm; ++attempt) {
            send(buildFwuStartReq(req));
            std::unique_lock lock(run_->m);
            run_->cv.wait_for(lock, t_.startTimeout, [&] { return run_->stop || run_->startCfm.has_value(); });
            if (run_->stop) return Outcome::Stopped;
            cfm = run_->startCfm;
        }
        if (!cfm) return fail(FWU_DS_NO_RESPONSE, FWU_ABORT_NO_ANSWER);
        if (cfm->result == FWU_RESULT_ALREADY_RUNNING) {
            // Not a failure: the file is passed over and the run goes on with the next one.
            status(FWU_DS_UP_TO_DATE);
            std::lock_guard lock(run_->m);
            run_->phase = Phase::Idle;
            return Outcome::Skipped;
        }
        if (cfm->result != FWU_RESULT_OK) return fail(statusForResult(cfm->result), FWU_ABORT_ERROR);
        // The base may lower the proposed values but not raise them. With 512 and 8 proposed, an
        // answer of 1024 and 0 gives chunks of 512 and a window of 1; a window of 0 would let
        // nothing be sent.
        const uint32_t chunk = std::clamp<uint32_t>(cfm->chunkSize, kMinChunk, t_.chunkSize);
        const uint32_t window = std::clamp<uint32_t>(cfm->window, 1, std::max<uint8_t>(t_.window, 1));

        status(FWU_DS_UPDATE_IN_PROGRESS);
        progress(FWU_PS_WRITING, 0);
        Outcome data = sendData(bytes, req.session, chunk, window);
        if (data != Outcome::Written) return data;

        progress(FWU_PS_VERIFYING, 0);
        {
            std::lock_guard lock(run_->m);
            run_->phase = Phase::End;
        }
        std::optional<FwuBaseMail> end;
        for (unsigned attempt = 0; attempt <= t_.endRetries && !end; ++attempt) {
            send(buildFwuEndReq(req.session, size, crc));
            std::unique_lock lock(run_->m);
            run_->cv.wait_for(lock, t_.endTimeout, [&] { return run_->stop || run_->endCfm.has_value(); });
            if (run_->stop) return Outcome::Stopped;
            end = run_->endCfm;
        }
        if (!end) return fail(FWU_DS_NO_RESPONSE, FWU_ABORT_NO_ANSWER);
        {
            std::lock_guard lock(run_->m);
            // Set before the result is looked at: the base has answered for this session, so no
            // abort is sent, even on failure.
            run_->phase = Phase::Idle;
        }
        if (end->result != FWU_RESULT_OK) {
            status(statusForResult(end->result));
            return Outcome::Failed;
        }
        progress(FWU_PS_VERIFYING, 100);
        lastRestart_ = end->restart != 0;
        return Outcome::Written;
    }

    // Sliding window with cumulative acknowledgements; goes back to the last
    // acknowledged offset on a time-out or when the base reports a gap.
    Outcome sendData(const std::vector<uint8_t>& bytes, uint16_t session, uint32_t chunk, uint32_t window) {
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        // The number of bytes that may be under way unacknowledged, for example 512 * 8 = 4096.
        const uint64_t windowBytes = uint64_t{chunk} * window;
        {
            std::lock_guard lock(run_->m);
            // From here on the handler accepts DATA_ACK. The offsets of the previous file are
            // reset in the same step, so none of them can be mixed with this file's.
            run_->phase = Phase::Data;
            run_->acked = 0;
            run_->sentEnd = 0;
            run_->resend = false;
            run_->dataError = 0;
        }
        uint32_t next = 0;
        uint32_t acked = 0;
        unsigned timeouts = 0;
        uint32_t highestAcked = 0;
        unsigned lastPercent = 0;
        // The share of the file the base has acknowledged, reported whenever its
        // whole percent grows: a base that keeps up acknowledges while the loop
        // below still sends, and its window never fills.
        const auto reportAcked = [&](uint32_t ackedBytes) {
            // Multiplied in 64 bits, because 64 MiB times 100 no longer fits into 32. 1000 of 3000
            // bytes give 33.
            const unsigned percent = static_cast<unsigned>(uint64_t{ackedBytes} * 100 / size);
            if (percent <= lastPercent) return;
            lastPercent = percent;
            progress(FWU_PS_WRITING, static_cast<uint8_t>(percent));
        };
        for (;;) {
            for (;;) {
                {
                    std::lock_guard lock(run_->m);
                    if (run_->stop) return Outcome::Stopped;
                    // The base has reported a gap. If it names 1024 while `next` is at 4096,
                    // sending goes on from 1024.
                    if (run_->resend) {
                        next = run_->acked;
                        run_->resend = false;
                    }
                    acked = run_->acked;
                }
                reportAcked(acked);
                if (next >= size || uint64_t{next} - acked >= windowBytes) break;
                // The last chunk may be shorter: 1100 bytes in chunks of 512 go out as 512, 512
                // and 76.
                const uint32_t n = std::min(chunk, size - next);
                {
                    // Before the write: the base may acknowledge the chunk before the
                    // write call returns, and an acknowledgement beyond what was sent
                    // is dropped.
                    std::lock_guard lock(run_->m);
                    run_->sentEnd = std::max(run_->sentEnd, next + n);
                }
                send(buildFwuDataInd(session, next, bytes.data() + next, n));
                next += n;
            }
            std::unique_lock lock(run_->m);
            // The offset as the sending loop last saw it. An acknowledgement that came in since
            // then differs from it and ends the wait at once.
            const uint32_t before = acked;
            // The last acknowledgement may already have come in while the loop above
            // was sending: then there is nothing left to wait for.
            const bool woke = run_->acked >= size || run_->cv.wait_for(lock, t_.ackTimeout, [&] {
                return run_->stop || run_->acked != before || run_->resend || run_->dataError != 0;
            });
            if (run_->stop) return Outcome::Stopped;
            if (run_->dataError != 0) {
                const uint8_t err = run_->dataError;
                // fail() locks the same mutex in abort(), and it is not recursive, so it has to be
                // released first.
                lock.unlock();
                return fail(statusForResult(err), FWU_ABORT_ERROR);
            }
            acked = run_->acked;
            // Any progress of the acknowledged offset, also one taken over from a
            // resend answer, starts the count of time-outs afresh.
            if (acked > highestAcked) {
                highestAcked = acked;
                timeouts = 0;
            }
            if (!woke) {
                // Counts waits in a row without progress: with ackTimeouts at 3 the fourth one
                // gives up. Until then, sending starts again from the last acknowledged byte.
                if (++timeouts > t_.ackTimeouts) {
                    lock.unlock();
                    return fail(FWU_DS_NO_RESPONSE, FWU_ABORT_NO_ANSWER);
                }
                next = acked;
                continue;
            }
            lock.unlock();
            reportAcked(acked);
            if (acked >= size) return Outcome::Written;
        }
    }

    std::shared_ptr<Run> run_;
    std::vector<PathEntry> files_;
    std::string serial_;
    FwuTransport transport_;
    FwuEngineTimings t_;
    std::shared_ptr<EventPump> pump_;
    uint16_t session_;
    bool lastRestart_ = false;
};

// Ends the running transfer, if any. Caller holds `api`.
void stopWorker(Engine& e) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(e.state);
        // Once the run is taken out, the handler finds none and refuses further answers.
        run = std::move(e.run);
    }
    if (run) {
        {
            std::lock_guard lock(run->m);
            // Set under the lock, so the worker cannot check the flag, miss the change and then go
            // to sleep past the wake-up.
            run->stop = true;
        }
        run->cv.notify_all();
        // For generation 4 the limit becomes 5, so queued events of this run and of earlier ones
        // are dropped.
        if (e.pump) e.pump->dropBelow(run->generation + 1);
    }
    // Also collects a worker that finished by itself; a std::thread that is still joinable must
    // not be assigned to.
    if (e.worker.joinable()) e.worker.join();
}

}  // namespace

// Returns 0 on success, 1 for a null or empty serial number and 2 if another base is already set.
// Calling it again with the same serial number changes nothing and is not counted, so a single
// destructor call ends it.
uint32_t FirmwareUpdateVeneer::FirmwareUpdate_Constructor(const char* serialNumber) {
    if (serialNumber == nullptr || *serialNumber == '\0') return 1;
    Engine& e = engine();
    std::lock_guard api(e.api);
    {
        std::lock_guard lock(e.state);
        if (e.serial) return *e.serial == serialNumber ? 0 : 2;
        e.serial = serialNumber;
        e.pump = std::make_shared<EventPump>();
    }
    if (e.pumpThread.joinable()) e.pumpThread.join();  // the previous pump has already stopped
    e.pumpThread = std::thread([pump = e.pump] { pump->run(); });
    if (e.nextSession == 0) {
        // Starts from the low 16 bits of a running clock, so a late answer to a session of an
        // earlier process is unlikely to match.
        e.nextSession = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return 0;
}

// Paths, transport, timings and callbacks are kept for a later constructor call. The pump is moved
// out under the locks but stopped and joined after they are released, so that a callback busy with
// an API call can finish.
uint32_t FirmwareUpdateVeneer::FirmwareUpdate_Destructor() {
    Engine& e = engine();
    std::thread pumpThread;
    std::shared_ptr<EventPump> pump;
    {
        std::lock_guard api(e.api);
        stopWorker(e);
        std::lock_guard lock(e.state);
        if (!e.serial) return 0;
        e.serial.reset();
        e.restartExpected = false;
        pump = std::move(e.pump);
        pumpThread = std::move(e.pumpThread);
    }
    pump->stop();
    // Called from an event callback, the pump thread cannot wait for itself.
    if (pumpThread.get_id() == std::this_thread::get_id()) {
        pumpThread.detach();
    } else if (pumpThread.joinable()) {
        pumpThread.join();
    }
    return 0;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_RegisterForEvents(FwuNotifyCallback notify, FwuStatusCallback status,
                                                            FwuProgressCallback progress) {
    // All three callbacks are required; if one is missing, the registered ones stay as they are.
    if (notify == nullptr || status == nullptr || progress == nullptr) return false;
    notifyCallback = notify;
    statusCallback = status;
    progressCallback = progress;
    return true;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_AddPath(const char* path, bool writeSameBuild, bool restartAfterWrite) {
    if (path == nullptr) return false;
    FwuFileInfo info;
    std::string error;
    // Done before the lock is taken, so a slow disk does not block other API calls. A file that is
    // not usable does not enter the list.
    if (!readFwuFileInfo(path, info, error)) {
        logLine(logCallback.load(), LogLevel::Warning, __func__, "Firmware file {} not added: {}", path, error);
        return false;
    }
    Engine& e = engine();
    std::lock_guard api(e.api);
    for (PathEntry& p : e.paths) {
        // Paths are compared as text. Adding one again updates its flags and keeps its place in
        // the order of transfer.
        if (p.path == path) {
            p.writeSameBuild = writeSameBuild;
            p.restartAfterWrite = restartAfterWrite;
            return true;
        }
    }
    e.paths.push_back({path, writeSameBuild, restartAfterWrite});
    return true;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(const char* path) {
    if (path == nullptr) return false;
    Engine& e = engine();
    std::lock_guard api(e.api);
    auto it = std::find_if(e.paths.begin(), e.paths.end(), [&](const PathEntry& p) { return p.path == path; });
    if (it == e.paths.end()) return false;
    e.paths.erase(it);
    return true;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_RemoveAllPaths() {
    Engine& e = engine();
    std::lock_guard api(e.api);
    e.paths.clear();
    return true;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate() {
    Engine& e = engine();
    std::lock_guard api(e.api);
    std::string serial;
    {
        std::lock_guard lock(e.state);
        // Checked before stopWorker(), so a call that cannot start anything leaves a running
        // transfer alone.
        if (!e.serial || !e.transport || e.paths.empty()) return false;
        serial = *e.serial;
    }
    stopWorker(e);
    auto run = std::make_shared<Run>();
    run->generation = ++e.generation;
    std::shared_ptr<EventPump> pump;
    {
        std::lock_guard lock(e.state);
        // Published before the worker starts, because the answer to its first mail is looked up
        // here.
        e.run = run;
        e.restartExpected = false;
        pump = e.pump;
    }
    const uint16_t firstSession = e.nextSession;
    // Reserves one session number per file: with 100 and three paths the worker uses 101 to 103
    // and the next run begins at 104.
    e.nextSession = static_cast<uint16_t>(e.nextSession + e.paths.size());
    e.worker = std::thread(Worker(run, e.paths, serial, e.transport, e.timings, pump, firstSession));
    return true;
}

// Waits until the worker has ended, which sends an abort if a session is open. Returns true even
// if nothing was running.
bool FirmwareUpdateVeneer::FirmwareUpdate_StopUpdate() {
    Engine& e = engine();
    std::lock_guard api(e.api);
    stopWorker(e);
    return true;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_RestartExpected() {
    Engine& e = engine();
    std::lock_guard lock(e.state);
    // Stays set after the run has ended, until the next start or the destructor clears it.
    return e.restartExpected;
}

bool FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(const char* path, uint32_t& deviceId, std::string& modelName,
                                                      std::string& variant, std::vector<uint8_t>& buildTime) {
    if (path == nullptr) return false;
    FwuFileInfo info;
    std::string error;
    if (!readFwuFileInfo(path, info, error)) {
        logLine(logCallback.load(), LogLevel::Warning, __func__, "No firmware file information for {}: {}", path,
                error);
        return false;
    }
    // The outputs are written after the check has passed, so they keep their values on failure.
    deviceId = info.deviceId;
    modelName = info.modelName;
    variant = info.variant;
    buildTime.assign(info.buildTime.begin(), info.buildTime.end());
    return true;
}

void FirmwareUpdateVeneer::FirmwareUpdate_SetTransport(FwuTransport transport) {
    Engine& e = engine();
    std::lock_guard api(e.api);
    std::lock_guard lock(e.state);
    e.transport = std::move(transport);
}

const std::vector<uint16_t>& FirmwareUpdateVeneer::FirmwareUpdate_MailPrimitives() {
    // Never destroyed, like the engine.
    static const auto* primitives = new std::vector<uint16_t>{FWU_START_CFM, FWU_DATA_ACK, FWU_END_CFM, FWU_READY_IND};
    return *primitives;
}

// Returns true if the mail was used. False covers another base, an unknown or short mail, and an
// answer that does not fit the current session or phase.
bool FirmwareUpdateVeneer::FirmwareUpdate_HandleMail(const char* serialNumber, const uint8_t* mail, uint32_t length) {
    if (serialNumber == nullptr) return false;
    FwuBaseMail m;
    if (!parseFwuBaseMail(mail, length, m)) return false;
    Engine& e = engine();
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(e.state);
        if (!e.serial || *e.serial != serialNumber) return false;
        if (m.primitive == FWU_READY_IND) {
            // Handled before the run is looked up, since readiness is reported without a transfer
            // too.
            e.pump->push({Event::Notify, kAlwaysDeliver, 0, 0, 0, m.ready != 0});
            return true;
        }
        // The copy keeps the Run alive after the lock is released, even if stopWorker() lets go of
        // it meanwhile.
        run = e.run;
    }
    if (!run) return false;
    bool restartAnnounced = false;
    {
        std::lock_guard lock(run->m);
        // Turns away late answers, such as a repeated confirmation for the previous file.
        if (m.session != run->session) return false;
        switch (m.primitive) {
            case FWU_START_CFM:
                if (run->phase != Phase::Start) return false;
                run->startCfm = m;
                break;
            case FWU_END_CFM:
                if (run->phase != Phase::End) return false;
                run->endCfm = m;
                // Noted here, on the mail's way in, rather than by the worker: the
                // base may drop off the bus before the worker has woken up.
                restartAnnounced = m.result == FWU_RESULT_OK && m.restart != 0;
                break;
            case FWU_DATA_ACK:
                if (run->phase != Phase::Data) return false;
                // Only offsets between what is acknowledged and what was sent count.
                if (m.nextOffset < run->acked || m.nextOffset > run->sentEnd) {
                    // Other results end the transfer whatever their offset, so they pass this
                    // check and reach `dataError`.
                    if (m.result == FWU_RESULT_OK || m.result == FWU_RESULT_BAD_OFFSET) return false;
                }
                if (m.result == FWU_RESULT_OK) {
                    run->acked = m.nextOffset;
                } else if (m.result == FWU_RESULT_BAD_OFFSET) {
                    run->acked = m.nextOffset;
                    run->resend = true;
                } else {
                    run->dataError = m.result;
                }
                break;
            default: return false;
        }
    }
    if (restartAnnounced) {
        std::lock_guard lock(e.state);
        // `state` is taken after the run's mutex is released, so the two are not held together.
        // The comparison keeps an answer to a replaced run from setting the flag that the new run
        // has just cleared.
        if (e.run == run) e.restartExpected = true;
    }
    run->cv.notify_all();
    return true;
}

void FirmwareUpdateVeneer::FirmwareUpdate_SetLogCallback(UsbLogCallback log) { logCallback = log; }

void FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(const FwuEngineTimings& timings) {
    Engine& e = engine();
    std::lock_guard api(e.api);
    e.timings = timings;
}
