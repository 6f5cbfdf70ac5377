/*
 * Plays the base's side of a firmware update, from the host's start request to the reports after
 * the restart. One transfer runs at a time: data must extend its image without gaps, and the end
 * request checks the whole before it becomes the pending image. The version changes only when a
 * restart consumes that image. Afterwards a timer chain repeats the status until the host speaks
 * or the repeats run out, and the host's mail can set off the headset steps of a combined image.
 */
#include "Simulator/Responders/FirmwareResponder.h"

#include "Simulator/FwuFile.h"
#include "Simulator/StateStore.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace simulator {

namespace {

constexpr std::uint8_t kRssSuccess = 0;
constexpr std::uint8_t kRssPending = 17;
constexpr std::uint8_t kDsUpToDate = 0;
constexpr std::uint8_t kDsUpdateInProgress = 4;
constexpr std::uint8_t kPsWriting = 2;
constexpr std::uint8_t kPsVerifying = 3;
constexpr std::uint8_t kPsErasing = 4;

// The minor number carries into the major: 1.254 becomes 1.255, then 2.0.
FirmwareVersion nextVersion(FirmwareVersion v) {
    if (v.minor == 0xFF) return {static_cast<std::uint8_t>(v.major + 1), 0};
    return {v.major, static_cast<std::uint8_t>(v.minor + 1)};
}

}  // namespace

// Replaces the whole set, so a one-shot fault that has already fired is armed again if the new set
// holds it.
void FirmwareResponder::setFaults(FirmwareFaults faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

FirmwareRecord FirmwareResponder::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

// Returns a copy, so a handler decides on one consistent set and does not hold the lock while it
// sends.
FirmwareFaults FirmwareResponder::currentFaults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

bool FirmwareResponder::sendReadyInd(bool ready) { return base_.send(fwuReadyInd(ready)); }

bool FirmwareResponder::sendStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus) {
    return base_.send(fwuStatusInd(deviceNumber, rsStatus));
}

// ---- Transfers ----

void FirmwareResponder::handle(const HostMail& m, DecodeStatus status) {
    if (status != DecodeStatus::ok) return;  // too short for its fields: ignored
    switch (m.primitive) {
        case primitive::fwuStartReq: onStart(m); break;
        case primitive::fwuDataInd: onData(m); break;
        case primitive::fwuEndReq: onEnd(m); break;
        case primitive::fwuAbortInd:
            // An abort for another session is ignored, and no abort is answered.
            if (transfer_.active && transfer_.session == m.session) {
                transfer_ = Transfer{};
                std::lock_guard lock(mutex_);
                ++record_.aborts;
            }
            break;
        default: break;
    }
}

void FirmwareResponder::onStart(const HostMail& m) {
    const FirmwareFaults f = currentFaults();
    const BaseState s = base_.state().copy();
    const bool ota = m.deviceId == kOtaContainerId;
    // The first failing check decides the result. Flag 0x01 lets the host load the build that is
    // already running, and a combined container skips that comparison altogether.
    std::uint8_t result = fwuresult::ok;
    if (m.session == 0 || m.fileSize < kFwuHeaderSize + 1 || m.fileSize > kFwuMaxFileSize || m.chunkSize < 16 ||
        m.window == 0)
        result = fwuresult::badArguments;
    else if (!s.updateCapable) result = fwuresult::noCapability;
    else if (m.deviceId != s.firmwareDeviceId && !(ota && s.acceptsOtaContainer)) result = fwuresult::notMatching;
    else if (!ota && !(m.flags & 0x01) && m.buildTime == s.baseBuildDate) result = fwuresult::alreadyRunning;
    // A forced result replaces the outcome of the checks either way, so it can also accept a start
    // they refused.
    if (f.startResult) result = *f.startResult;

    // Any start request drops the transfer in progress, even when the new one is refused.
    transfer_ = Transfer{};
    if (result != fwuresult::ok) {
        base_.send(fwuStartCfm(m.session, result, 0, 0));
        return;
    }
    transfer_.active = true;
    transfer_.session = m.session;
    transfer_.fileSize = m.fileSize;
    transfer_.crc = m.crc32;
    transfer_.deviceId = m.deviceId;
    transfer_.flags = m.flags;
    // The smaller of the host's offer and the base's limit counts: an offer of 512 against a limit
    // of 256 gives 256. onData holds chunks to this size.
    transfer_.chunk = std::min(m.chunkSize, options_.maxChunkSize);
    const std::uint8_t window = std::min(m.window, options_.maxWindow);
    // Reserves at most 1 MiB up front, whatever size the host announces; a larger image grows as
    // its data arrives.
    transfer_.image.reserve(std::min<std::size_t>(m.fileSize, 1u << 20));
    {
        std::lock_guard lock(mutex_);
        ++record_.sessionsStarted;
        record_.bytesReceived = 0;
    }
    base_.send(fwuStartCfm(m.session, fwuresult::ok, transfer_.chunk, window));
    if (f.erasingProgress) {
        base_.send(fwuPpProgress(0, kPsErasing, 0));
        base_.send(fwuPpProgress(0, kPsErasing, 100));
    }
}

void FirmwareResponder::onData(const HostMail& m) {
    if (!transfer_.active || transfer_.session != m.session) {
        base_.send(fwuDataAck(m.session, 0, fwuresult::unknownSession));
        return;
    }
    const FirmwareFaults f = currentFaults();
    // No acknowledgement goes out, but the transfer stays active.
    if (f.silentFromOffset && m.offset >= *f.silentFromOffset) return;
    // Compares with >= because chunks need not start at the chosen offset: with chunks of 256, a
    // fault at 1000 fires at 1024. The switch is cleared before the restart, or the repeated
    // transfer would fail at the same place.
    if (f.restartAtOffset && m.offset >= *f.restartAtOffset) {
        {
            std::lock_guard lock(mutex_);
            faults_.restartAtOffset.reset();
        }
        transfer_ = Transfer{};
        base_.restart(false, true);
        return;
    }
    if (m.offset != transfer_.expected) {
        // Reports a gap once per expected offset. If the chunk at 256 is lost, the one at 512 is
        // answered with 256 and the one at 768 with nothing, so a window already under way does
        // not cause a burst of errors.
        if (transfer_.nacked != transfer_.expected) {
            transfer_.nacked = transfer_.expected;
            base_.send(fwuDataAck(m.session, transfer_.expected, fwuresult::badOffset));
        }
        return;
    }
    // Dropped without an answer and without moving the expected offset, so the next chunk runs
    // into the gap check above. Fires only when a chunk starts exactly at this offset, and only
    // once.
    if (f.loseChunkAt && m.offset == *f.loseChunkAt) {
        std::lock_guard lock(mutex_);
        faults_.loseChunkAt.reset();
        return;
    }
    // The subtraction cannot wrap: this check keeps the expected offset from ever passing the file
    // size.
    if (m.data.size() > transfer_.chunk || m.data.size() > transfer_.fileSize - transfer_.expected) {
        base_.send(fwuDataAck(m.session, transfer_.expected, fwuresult::badArguments));
        return;
    }
    transfer_.image.insert(transfer_.image.end(), m.data.begin(), m.data.end());
    transfer_.expected += static_cast<std::uint32_t>(m.data.size());
    {
        std::lock_guard lock(mutex_);
        record_.bytesReceived = transfer_.expected;
    }
    // Acknowledges with the next offset wanted: 256 after a first chunk of 256 bytes.
    base_.send(fwuDataAck(m.session, transfer_.expected, fwuresult::ok));
}

void FirmwareResponder::onEnd(const HostMail& m) {
    if (!transfer_.active || transfer_.session != m.session) {
        base_.send(fwuEndCfm(m.session, fwuresult::unknownSession, false));
        return;
    }
    const std::optional<std::uint8_t> forced = currentFaults().endResult;
    std::uint8_t result = fwuresult::ok;
    const std::uint32_t crc = crc32(transfer_.image);
    const bool ota = transfer_.deviceId == kOtaContainerId;
    // Size and checksum must agree with both the start and the end request, as well as with the
    // bytes received.
    if (m.fileSize != transfer_.fileSize || transfer_.image.size() != transfer_.fileSize || crc != m.crc32 ||
        crc != transfer_.crc) {
        result = fwuresult::crcMismatch;
    } else {
        const auto header = parseFwuFile(transfer_.image);
        bool valid = header && header->deviceId == transfer_.deviceId;
        // A combined image holds a second firmware file at the inner offset. The size is tested
        // first because the subspan needs an offset within the image.
        if (valid && ota)
            valid = transfer_.image.size() > kOtaInnerOffset &&
                    parseFwuFile(ByteView(transfer_.image).subspan(kOtaInnerOffset)).has_value();
        if (!valid) result = fwuresult::crcMismatch;
    }
    if (forced) result = *forced;
    // Worked out here because the flags are gone once the transfer is reset below.
    const bool restart = result == fwuresult::ok && (transfer_.flags & 0x02);
    if (result == fwuresult::ok) {
        // Copied before the record takes the buffer by move further down; the other order would
        // leave an empty pending image.
        pendingImage_ = transfer_.image;
        pendingOta_ = ota;
        std::lock_guard lock(mutex_);
        ++record_.imagesWritten;
        auto& kept = record_.writtenImages;
        // Drops the oldest image once the limit is reached, so the record keeps the latest ones.
        if (kept.size() >= FirmwareRecord::kKeptWrittenImages) kept.erase(kept.begin());
        kept.push_back(std::move(transfer_.image));
    }
    transfer_ = Transfer{};
    base_.send(fwuEndCfm(m.session, result, restart));
    if (restart) base_.restart(true, false);
}

// ---- Restarts ----

void FirmwareResponder::restartBegins() { ++statusGeneration_; }

// Runs on every restart, with or without an update. A preset next version is used once; after that
// the version counts up by one again.
bool FirmwareResponder::beforeComingBack() {
    transfer_ = Transfer{};
    const bool applied = pendingImage_.has_value();
    if (applied) {
        const auto header = parseFwuFile(*pendingImage_);
        base_.state().with([&header](BaseState& s) {
            s.baseVersion = s.nextBaseVersion.value_or(nextVersion(s.baseVersion));
            s.nextBaseVersion.reset();
            // A forced end result can let through an image without a readable header; the build
            // date then stays as it was.
            if (header) s.baseBuildDate = header->buildTime;
        });
    }
    pendingImage_.reset();
    return applied;
}

void FirmwareResponder::recordRestart() {
    std::lock_guard lock(mutex_);
    ++record_.restarts;
}

void FirmwareResponder::afterComingBack(bool updateDone, bool wantFileAgain) {
    const auto faults = currentFaults();
    if (faults.reportOnceAfterRestart && updateDone) {
        // One word of the update, to a host that listens, and then nothing more.
        reportOnceWhenHostSpeaks_ = true;
        updateDone = wantFileAgain = false;
    }
    if (faults.quietAfterRestart) updateDone = wantFileAgain = false;
    completeAfterRestart_ = updateDone;
    readyAfterRestart_ = wantFileAgain;
    awaitingHostAfterRestart_ = completeAfterRestart_ || readyAfterRestart_;
    // The first report goes out at once, under a new generation that makes ticks of an earlier
    // restart end themselves.
    if (awaitingHostAfterRestart_) statusTick(0, ++statusGeneration_);
}

// Until the host speaks again: the status (and the request for the file) once
// per interval, a bounded number of times.
void FirmwareResponder::statusTick(int count, int generation) {
    if (generation != statusGeneration_ || !awaitingHostAfterRestart_) return;
    // With three repeats, counts 0, 1 and 2 send, and count 3 ends the wait.
    if (count >= options_.statusRepeats) {
        awaitingHostAfterRestart_ = false;
        return;
    }
    if (completeAfterRestart_) base_.send(fwuStatusInd(0, kRssSuccess));
    if (readyAfterRestart_) base_.send(fwuReadyInd(true));
    base_.after(options_.statusInterval, [this, count, generation] { statusTick(count + 1, generation); });
}

// Any host mail answers the status repeats; the request for the file stands
// until the host starts a transfer, since mails of the interrupted transfer may
// still be on their way.
void FirmwareResponder::hostSpoke(const HostMail& m) {
    if (std::exchange(reportOnceWhenHostSpeaks_, false)) sendStatus(0, kRssPending);
    if (!awaitingHostAfterRestart_) return;
    const bool startsTransfer = m.primitive == primitive::fwuStartReq;
    // While the file is still wanted, a mail other than a start request ends only the update
    // report; the ticks go on asking for the file.
    if (readyAfterRestart_ && !startsTransfer) {
        if (!completeAfterRestart_) return;
    } else {
        readyAfterRestart_ = false;
        awaitingHostAfterRestart_ = false;
        ++statusGeneration_;
    }
    if (!completeAfterRestart_) return;
    // Cleared before sending, so the completion is reported once and later ticks leave out the
    // status.
    completeAfterRestart_ = false;
    // The end of the update and the base's status once more, for a host that
    // spoke before it heard the repeats.
    base_.send(fwuCompleteInd());
    base_.send(fwuStatusInd(0, kRssSuccess));
    if (pendingOta_) {
        pendingOta_ = false;
        headsetUpdateStep(0);
    }
}

// The headset part of a combined image, reported for device 1.
void FirmwareResponder::headsetUpdateStep(int step) {
    // The first value picks the mail: 0 a status with the second value as its code, 1 a progress
    // with the second as phase and the third as percentage.
    static constexpr std::uint8_t kSteps[][3] = {
        {0, kDsUpdateInProgress, 0}, {1, kPsWriting, 0},     {1, kPsWriting, 50}, {1, kPsWriting, 100},
        {1, kPsVerifying, 0},        {1, kPsVerifying, 100}, {0, kDsUpToDate, 0},
    };
    constexpr int count = static_cast<int>(std::size(kSteps));
    if (step >= count) return;
    // Stalled: it said it began, and says nothing more.
    if (step == 1 && currentFaults().headsetSilent) return;
    const auto& s = kSteps[step];
    // The new headset version is stored before the final status goes out, so a host that asks on
    // hearing it already gets the new one.
    if (step == count - 1) {
        base_.state().with([](BaseState& state) {
            state.headsetVersion = state.nextHeadsetVersion.value_or(nextVersion(state.headsetVersion));
            state.nextHeadsetVersion.reset();
        });
    }
    base_.send(s[0] == 0 ? fwuPpStatus(1, s[1]) : fwuPpProgress(1, s[1], s[2]));
    // Also scheduled after the last row; that extra call ends at the range check above.
    base_.after(options_.headsetUpdateStep, [this, step] { headsetUpdateStep(step + 1); });
}

}  // namespace simulator
