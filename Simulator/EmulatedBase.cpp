#include "Simulator/EmulatedBase.h"

#include "Gearbase/KnownDevices.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Simulator/DeviceFraming.h"
#include "Simulator/FwuFile.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace simulator {

namespace hid = platform::hid;
namespace dispatch = platform::dispatch;
using Handle = hid::VirtualHidBackend::Handle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kRssSuccess = 0;
constexpr std::uint8_t kDsUpToDate = 0;
constexpr std::uint8_t kDsUpdateInProgress = 4;
constexpr std::uint8_t kPsWriting = 2;
constexpr std::uint8_t kPsVerifying = 3;
constexpr std::uint8_t kPsErasing = 4;

Bytes number(std::uint32_t value) {
    return numberItem(value, value < 0x100 ? 1 : value < 0x10000 ? 2 : 4);
}

FirmwareVersion nextVersion(FirmwareVersion v) {
    if (v.minor == 0xFF) return {static_cast<std::uint8_t>(v.major + 1), 0};
    return {v.major, static_cast<std::uint8_t>(v.minor + 1)};
}

std::map<std::uint8_t, Bytes> deviceInfoItems(const BaseState& s) {
    std::map<std::uint8_t, Bytes> items;
    if (!s.phoneModel.empty()) items[0] = s.phoneModel;
    items[3] = number(s.baseVersion.major);
    items[4] = number(s.baseVersion.minor);
    items[5] = Bytes(s.baseBuildDate.begin(), s.baseBuildDate.end());
    items[6] = number(s.deviceType);
    if (s.headsetType != 255) {
        items[7] = number(s.headsetVersion.major);
        items[8] = number(s.headsetVersion.minor);
        items[9] = Bytes(s.headsetBuildDate.begin(), s.headsetBuildDate.end());
    }
    items[10] = number(s.headsetType);
    items[11] = number(s.voicePrompts ? 1 : 0);
    Bytes languages;
    for (const auto id : s.languages) {
        languages.push_back(static_cast<std::uint8_t>(id & 0xFF));
        languages.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    items[12] = languages;
    if (s.smartReleaseDeviceType != 255) items[13] = number(s.smartReleaseDeviceType);
    if (s.smartReleaseHeadset != 255) items[14] = number(s.smartReleaseHeadset);
    if (s.speakerphoneType != 255) items[15] = number(s.speakerphoneType);
    if (s.mmiProvider) items[16] = number(*s.mmiProvider);
    if (s.systemProvider) items[17] = number(*s.systemProvider);
    if (s.batteryCharging) items[18] = number(*s.batteryCharging ? 1 : 0);
    if (s.batteryLevel) items[19] = number(*s.batteryLevel);
    items[20] = Bytes(s.primaryIpui.begin(), s.primaryIpui.end());
    for (const auto& [item, value] : s.extraItems) items[item] = value;
    return items;
}

Bytes itemsBody(const BaseState& s, std::initializer_list<std::uint8_t> which) {
    const auto all = deviceInfoItems(s);
    std::vector<std::pair<std::uint8_t, Bytes>> chosen;
    for (const auto item : which) {
        if (auto it = all.find(item); it != all.end()) chosen.emplace_back(item, it->second);
    }
    return deviceInfoBody(chosen);
}

Bytes allItemsBody(const BaseState& s) {
    const auto all = deviceInfoItems(s);
    return deviceInfoBody({all.begin(), all.end()});
}

std::vector<SettingEntry> settingsList(const std::map<std::uint8_t, std::uint32_t>& settings) {
    return {settings.begin(), settings.end()};
}

// Update-status mails travel with program id 2, all others with 1.
std::uint8_t progIdFor(ByteView mail) {
    if (mail.size() >= 2) {
        const std::uint16_t p = static_cast<std::uint16_t>(mail[0] | mail[1] << 8);
        if (p >= primitive::usHsCommandReq && p <= primitive::usCommandRej) return 2;
    }
    return 1;
}

}  // namespace

std::optional<BaseIdentity> identityOf(std::uint16_t vendorId, std::uint16_t productId, std::string serialNumber) {
    const auto* device = gearbase::devices::knownDevice(vendorId, productId);
    if (device == nullptr) return std::nullopt;
    BaseIdentity identity;
    identity.vendorId = vendorId;
    identity.productId = productId;
    identity.serialNumber = std::move(serialNumber);
    identity.product = "Headset Base " + std::string(device->model);
    return identity;
}

std::uint8_t deviceTypeOf(std::string_view model) {
    const auto* found = gearbase::devices::modelNamed(model);
    return found ? found->deviceType : 255;
}

struct EmulatedBase::Impl : std::enable_shared_from_this<Impl> {
    struct Transfer {
        bool active = false;
        std::uint16_t session = 0;
        std::uint32_t fileSize = 0;
        std::uint32_t crc = 0;
        std::uint32_t deviceId = 0;
        std::uint8_t flags = 0;
        std::uint16_t chunk = 0;
        Bytes image;
        std::uint32_t expected = 0;
        std::optional<std::uint32_t> nacked;
    };

    Impl(std::shared_ptr<hid::VirtualHidBackend> b, BaseOptions o, BaseState s)
        : backend(std::move(b)),
          options(std::move(o)),
          queue(dispatch::Queue::serial("EmulatedBase." + options.identity.serialNumber)),
          state(std::move(s)),
          assembler(static_cast<std::size_t>(std::max<std::int64_t>(options.identity.outputReportSize - 1, 1))) {}

    std::shared_ptr<hid::VirtualHidBackend> backend;
    const BaseOptions options;
    std::shared_ptr<dispatch::Queue> queue;

    // Guarded by `mutex`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    BaseState state;
    bool silent = false;
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::pair<std::uint8_t, int>> rejects;
    std::set<std::pair<std::uint16_t, std::uint8_t>> version1Only;
    std::optional<std::uint8_t> replyVersion;
    std::size_t minimumReports = 1;
    FirmwareFaults faults;
    std::vector<ReceivedMail> received;
    std::vector<Bytes> sent;
    // While a host mail is handled, the answers wait here: they go out once the
    // mail is recorded, so a host that has an answer always finds its mail recorded.
    std::atomic<std::thread::id> handlingThread{};
    std::vector<Bytes> deferred;  // handling thread only
    FirmwareRecord firmware;
    int restartsCompleted = 0;
    Handle handle = 0;
    std::optional<Handle> extraHandle;
    bool plugged = false;
    bool closed = false;  // the base object is going: never attach again

    // Guarded by `hookMutex` (the host's writer threads).
    mutable std::mutex hookMutex;
    HostFrameAssembler assembler;
    Handle assemblerHandle = 0;
    // refuseReportsAfterMail: the primitive, the count and the code.
    struct RefuseAfter {
        std::uint16_t primitive;
        int count;
        hid::HidReturn code;
    };
    std::optional<RefuseAfter> refuseAfter;
    Clock::time_point nextSlot{};

    // Used on `queue` only.
    BaseFramer framer;
    Transfer transfer;
    std::optional<Bytes> pendingImage;
    bool pendingOta = false;
    bool awaitingHostAfterRestart = false;
    bool readyAfterRestart = false;
    bool completeAfterRestart = false;
    int statusGeneration = 0;

    std::weak_ptr<Impl> weak() { return weak_from_this(); }

    template <class F>
    void later(std::chrono::milliseconds delay, F f) {
        auto w = weak();
        auto block = [w, f = std::move(f)]() mutable {
            if (auto self = w.lock()) f(*self);
        };
        if (delay.count() > 0)
            queue->asyncAfter(delay, std::move(block));
        else
            queue->async(std::move(block));
    }

    hid::Properties mailInterfaceProperties() const {
        const auto& id = options.identity;
        const auto& v = state.baseVersion;
        return hid::Properties{
            {std::string(hid::kVendorIDKey), id.vendorId},
            {std::string(hid::kProductIDKey), id.productId},
            {std::string(hid::kVersionNumberKey), std::int64_t{v.major} << 8 | v.minor},
            {std::string(hid::kPrimaryUsagePageKey), std::int64_t{0xFF58}},
            {std::string(hid::kPrimaryUsageKey), std::int64_t{1}},
            {std::string(hid::kMaxInputReportSizeKey), id.inputReportSize},
            {std::string(hid::kMaxOutputReportSizeKey), id.outputReportSize},
            {std::string(hid::kMaxFeatureReportSizeKey), std::int64_t{0}},
            {std::string(hid::kLocationIDKey), id.locationId},
            {std::string(hid::kSerialNumberKey), id.serialNumber},
            {std::string(hid::kProductKey), id.product},
            {std::string(hid::kDeviceUsagePairsKey), std::vector<hid::UsagePair>{{0xFF58, 1}}},
        };
    }

    hid::Properties extraInterfaceProperties() const {
        auto p = mailInterfaceProperties();
        // A telephony interface for the headset buttons; it carries no mails.
        p[std::string(hid::kPrimaryUsagePageKey)] = std::int64_t{0x0B};
        p[std::string(hid::kPrimaryUsageKey)] = std::int64_t{0x05};
        p[std::string(hid::kMaxInputReportSizeKey)] = std::int64_t{3};
        p[std::string(hid::kMaxOutputReportSizeKey)] = std::int64_t{2};
        p[std::string(hid::kDeviceUsagePairsKey)] = std::vector<hid::UsagePair>{{0x0B, 0x05}};
        return p;
    }

    void plug() {
        // Held throughout, so that a closing base cannot be attached behind its back.
        std::lock_guard lock(mutex);
        if (plugged || closed) return;
        auto w = weak();
        Handle h = 0;
        {
            // Held across the attachment: a host that writes as soon as it sees the
            // device waits in the hook until the handle is known, so its first
            // report is not dropped.
            std::lock_guard hookLock(hookMutex);
            assembler.reset();
            h = backend->attach(mailInterfaceProperties(),
                                [w](Handle from, const hid::VirtualHidBackend::OutputReport& r) {
                                    if (auto self = w.lock()) self->onOutputReport(from, r);
                                });
            assemblerHandle = h;
        }
        extraHandle.reset();
        if (options.extraInterface) extraHandle = backend->attach(extraInterfaceProperties());
        handle = h;
        plugged = true;
        changed.notify_all();
    }

    void unplug() {
        Handle h = 0;
        std::optional<Handle> e;
        {
            std::lock_guard lock(mutex);
            if (!plugged) return;
            plugged = false;
            h = handle;
            e = extraHandle;
            handle = 0;
            extraHandle.reset();
        }
        backend->detach(h);
        if (e) backend->detach(*e);
    }

    // The host's writer thread, inside its set-report call.
    void onOutputReport(Handle from, const hid::VirtualHidBackend::OutputReport& report) {
        if (options.paceOutputReports) pace();
        std::optional<ReceivedFrame> frame;
        std::optional<RefuseAfter> refuse;
        {
            std::lock_guard lock(hookMutex);
            if (from != assemblerHandle) return;
            frame = assembler.feed(report.data);
            if (frame && refuseAfter && frame->mail.size() >= 2 &&
                (frame->mail[0] | frame->mail[1] << 8) == refuseAfter->primitive)
                refuse = std::exchange(refuseAfter, std::nullopt);
        }
        // Still inside the host's write of this report: the refusal starts with its next one.
        if (refuse) backend->refuseSetReport(from, refuse->count, refuse->code);
        if (!frame) return;
        later(options.replyDelay, [f = std::move(*frame)](Impl& self) { self.handleFrame(f); });
    }

    // One report per 1 ms bus frame. Slots follow a fixed grid while the host keeps
    // the link busy, so a late wake-up does not push every later report back; an
    // idle link starts a new grid.
    void pace() {
        std::lock_guard lock(hookMutex);
        const auto now = Clock::now();
        if (nextSlot < now) nextSlot = now;
        std::this_thread::sleep_until(nextSlot);
        nextSlot += std::chrono::milliseconds(1);
    }

    // ---- Sending (queue only) ----

    bool sendFramed(const Bytes& mail) {
        if (handlingThread.load() == std::this_thread::get_id()) {
            deferred.push_back(mail);
            return true;
        }
        {
            std::lock_guard lock(mutex);
            if (!plugged) return false;
            sent.push_back(mail);
        }
        return transmit(mail);
    }

    bool transmit(const Bytes& mail) {
        Handle h = 0;
        std::size_t minimum = 1;
        {
            std::lock_guard lock(mutex);
            if (!plugged) return false;
            h = handle;
            minimum = minimumReports;
        }
        const auto inputSize = static_cast<std::size_t>(std::max<std::int64_t>(options.identity.inputReportSize, 3));
        Bytes padded = mail;
        padded.resize(mail.size() + framePaddingFor(mail.size(), inputSize, minimum), 0);
        const Bytes frame = framer.frame(padded, progIdFor(mail), 1);
        bool ok = true;
        for (auto& report : splitIntoInputReports(frame, inputSize)) ok = backend->sendInputReport(h, std::move(report)) && ok;
        return ok;
    }

    bool sendRawReport(Bytes report) {
        Handle h = 0;
        {
            std::lock_guard lock(mutex);
            if (!plugged) return false;
            h = handle;
        }
        return backend->sendInputReport(h, std::move(report));
    }

    std::uint8_t versionFor(std::uint8_t asked) {
        std::lock_guard lock(mutex);
        return replyVersion.value_or(asked);
    }

    // A reject rule for this mail, used up by one.
    std::optional<std::uint8_t> takeReject(std::uint16_t prim, std::uint8_t command) {
        std::lock_guard lock(mutex);
        auto it = rejects.find({prim, command});
        if (it == rejects.end()) return std::nullopt;
        const std::uint8_t status = it->second.first;
        if (it->second.second > 0 && --it->second.second == 0) rejects.erase(it);
        return status;
    }

    bool knowsOnlyVersion1(std::uint16_t prim, std::uint8_t command) {
        std::lock_guard lock(mutex);
        return version1Only.count({prim, command}) != 0;
    }

    // ---- Receiving (queue only) ----

    void handleFrame(const ReceivedFrame& frame) {
        ReceivedMail record;
        record.mail = frame.mail;
        record.progId = frame.progId;
        record.dstTask = frame.dstTask;
        record.sequence = frame.sequence;
        record.status = decodeHostMail(frame.mail, record.decoded);
        const HostMail m = record.decoded;
        const DecodeStatus status = record.status;
        bool quiet = false;
        {
            std::lock_guard lock(mutex);
            quiet = silent;
        }
        if (awaitingHostAfterRestart) hostCameBack(m.primitive == primitive::fwuStartReq);
        // Recorded once handled, so that a test waiting for a mail sees its effects;
        // the answers leave after that.
        handlingThread = std::this_thread::get_id();
        struct Record {
            Impl& self;
            ReceivedMail& record;
            ~Record() {
                self.handlingThread = std::thread::id{};
                std::vector<Bytes> answers;
                answers.swap(self.deferred);
                {
                    std::lock_guard lock(self.mutex);
                    self.received.push_back(std::move(record));
                    if (self.plugged) self.sent.insert(self.sent.end(), answers.begin(), answers.end());
                }
                self.changed.notify_all();
                for (const auto& answer : answers) self.transmit(answer);
            }
        } recordWhenDone{*this, record};
        if (quiet) return;

        if (status == DecodeStatus::noData || status == DecodeStatus::unknownPrimitive) return;
        switch (m.protocol) {
        case Protocol::configuration: handleConfiguration(m, status); break;
        case Protocol::callControl: handleCall(m, status, primitive::ccSpCommandInd, primitive::ccHsCommandCfm,
                                               primitive::ccCommandRej); break;
        case Protocol::updateStatus: handleCall(m, status, 0, primitive::usHsCommandCfm, primitive::usCommandRej); break;
        case Protocol::trace: break;  // the host only ever sends rejects here
        case Protocol::firmware: handleFirmware(m, status); break;
        }
    }

    void handleConfiguration(const HostMail& m, DecodeStatus status) {
        if (m.primitive == primitive::cfgRej) return;
        if (status != DecodeStatus::ok) {
            const auto reject = configurationRejectStatus(status);
            if (m.command && reject) sendFramed(cfgReject(*m.command, *reject));
            return;
        }
        const std::uint8_t c = *m.command;
        if (auto reject = takeReject(m.primitive, c)) {
            sendFramed(cfgReject(c, *reject));
            return;
        }
        if (*m.version == 2 && knowsOnlyVersion1(m.primitive, c)) {
            sendFramed(cfgReject(c, cfgstatus::commandVersionUnknown));
            return;
        }
        const std::uint8_t v = versionFor(*m.version);
        Bytes body;
        bool restartAfter = false;
        {
            std::lock_guard lock(mutex);
            BaseState& s = state;
            switch (c) {
            case 0: body = allItemsBody(s); break;
            case 1:
            case 3:
            case 5:
                for (const auto& [id, value] : m.settings) s.settings[id] = value;
                break;
            case 2:
            case 4:
            case 6:
            case 24:
            case 26: body = settingsBody(settingsList(s.settings), v); break;
            case 7:
            case 28: s.ehsData[c] = m.ehsData; break;
            case 9: body = itemsBody(s, {0}); break;
            case 10:
            case 29:
            case 31:
            case 32:
            case 34: s.settings = s.factorySettings; break;
            case 11:
            case 30:
            case 33: restartAfter = true; break;
            case 12: s.registrations.clear(); break;
            case 13: body = itemsBody(s, {7, 8, 9, 10}); break;
            case 15: body = itemsBody(s, {11, 12}); break;
            case 16: body = itemsBody(s, {13, 14}); break;
            case 18:
            case 19: body = registrationsBody(s.registrations); break;
            case 21: s.timeDate = m.timeDate; break;
            case 22: s.toolInfo = m.toolInfo; break;
            case 36: body = itemsBody(s, {18, 19}); break;
            default: break;
            }
        }
        sendFramed(cfgResult(c, v, body));
        if (restartAfter) startRestart(false, false);
    }

    // Call control (IND from the host, CFM of headset requests) and update status
    // (CFM of mute requests) share their layout.
    void handleCall(const HostMail& m, DecodeStatus status, std::uint16_t indication, std::uint16_t confirm,
                    std::uint16_t rejectPrimitive) {
        if (m.primitive == rejectPrimitive) return;  // the host's reject: never answered
        if (status != DecodeStatus::ok) {
            const auto error = rejectError(status);
            if (m.command && error) sendFramed(callReject(rejectPrimitive, *m.command, m.callId, *error));
            return;
        }
        const std::uint8_t c = *m.command;
        if (auto reject = takeReject(m.primitive, c)) {
            sendFramed(callReject(rejectPrimitive, c, m.callId, *reject));
            return;
        }
        if (*m.version == 2 && knowsOnlyVersion1(m.primitive, c)) {
            sendFramed(callReject(rejectPrimitive, c, m.callId, rejecterror::commandVersionUnknown));
            return;
        }
        if (m.primitive == confirm) return;  // a confirm ends the exchange
        if (indication == 0 || m.primitive != indication) return;
        {
            std::lock_guard lock(mutex);
            CallState& call = state.call;
            call.callId = m.callId;
            switch (c) {
            case 1: call.ringing = true; break;
            case 2: call.ringing = false; break;
            case 3: call.offHook = false; call.ringing = false; break;
            case 4: call.offHook = true; call.ringing = false; break;
            case 5: call.muted = true; break;
            case 6: call.muted = false; break;
            case 7: call.held = true; break;
            case 8: call.held = false; break;
            case 9:
            case 10:
            case 11: call.music = c; break;
            case 12: ++call.pings; break;
            default: break;
            }
        }
        sendFramed(callMail(primitive::ccSpCommandRes, c, versionFor(*m.version), m.callId));
    }

    // ---- Firmware (queue only) ----

    void handleFirmware(const HostMail& m, DecodeStatus status) {
        if (status != DecodeStatus::ok) return;  // too short for its fields: ignored
        switch (m.primitive) {
        case primitive::fwuStartReq: onStart(m); break;
        case primitive::fwuDataInd: onData(m); break;
        case primitive::fwuEndReq: onEnd(m); break;
        case primitive::fwuAbortInd:
            if (transfer.active && transfer.session == m.session) {
                transfer = Transfer{};
                std::lock_guard lock(mutex);
                ++firmware.aborts;
            }
            break;
        default: break;
        }
    }

    void onStart(const HostMail& m) {
        FirmwareFaults f;
        BaseState s;
        {
            std::lock_guard lock(mutex);
            f = faults;
            s = state;
        }
        const bool ota = m.deviceId == kOtaContainerId;
        std::uint8_t result = fwuresult::ok;
        if (m.session == 0 || m.fileSize < kFwuHeaderSize + 1 || m.fileSize > kFwuMaxFileSize || m.chunkSize < 16 ||
            m.window == 0)
            result = fwuresult::badArguments;
        else if (!s.updateCapable)
            result = fwuresult::noCapability;
        else if (m.deviceId != s.firmwareDeviceId && !(ota && s.acceptsOtaContainer))
            result = fwuresult::notMatching;
        else if (!ota && !(m.flags & 0x01) && m.buildTime == s.baseBuildDate)
            result = fwuresult::alreadyRunning;
        if (f.startResult) result = *f.startResult;

        transfer = Transfer{};
        if (result != fwuresult::ok) {
            sendFramed(fwuStartCfm(m.session, result, 0, 0));
            return;
        }
        transfer.active = true;
        transfer.session = m.session;
        transfer.fileSize = m.fileSize;
        transfer.crc = m.crc32;
        transfer.deviceId = m.deviceId;
        transfer.flags = m.flags;
        transfer.chunk = std::min(m.chunkSize, options.maxChunkSize);
        const std::uint8_t window = std::min(m.window, options.maxWindow);
        transfer.image.reserve(std::min<std::size_t>(m.fileSize, 1u << 20));
        {
            std::lock_guard lock(mutex);
            ++firmware.sessionsStarted;
            firmware.bytesReceived = 0;
        }
        sendFramed(fwuStartCfm(m.session, fwuresult::ok, transfer.chunk, window));
        if (f.erasingProgress) {
            sendFramed(fwuPpProgress(0, kPsErasing, 0));
            sendFramed(fwuPpProgress(0, kPsErasing, 100));
        }
    }

    void onData(const HostMail& m) {
        if (!transfer.active || transfer.session != m.session) {
            sendFramed(fwuDataAck(m.session, 0, fwuresult::unknownSession));
            return;
        }
        FirmwareFaults f;
        {
            std::lock_guard lock(mutex);
            f = faults;
        }
        if (f.silentFromOffset && m.offset >= *f.silentFromOffset) return;
        if (f.restartAtOffset && m.offset >= *f.restartAtOffset) {
            {
                std::lock_guard lock(mutex);
                faults.restartAtOffset.reset();
            }
            transfer = Transfer{};
            startRestart(false, true);
            return;
        }
        if (m.offset != transfer.expected) {
            if (transfer.nacked != transfer.expected) {
                transfer.nacked = transfer.expected;
                sendFramed(fwuDataAck(m.session, transfer.expected, fwuresult::badOffset));
            }
            return;
        }
        if (f.loseChunkAt && m.offset == *f.loseChunkAt) {
            std::lock_guard lock(mutex);
            faults.loseChunkAt.reset();
            return;
        }
        if (m.data.size() > transfer.chunk || m.data.size() > transfer.fileSize - transfer.expected) {
            sendFramed(fwuDataAck(m.session, transfer.expected, fwuresult::badArguments));
            return;
        }
        transfer.image.insert(transfer.image.end(), m.data.begin(), m.data.end());
        transfer.expected += static_cast<std::uint32_t>(m.data.size());
        {
            std::lock_guard lock(mutex);
            firmware.bytesReceived = transfer.expected;
        }
        sendFramed(fwuDataAck(m.session, transfer.expected, fwuresult::ok));
    }

    void onEnd(const HostMail& m) {
        if (!transfer.active || transfer.session != m.session) {
            sendFramed(fwuEndCfm(m.session, fwuresult::unknownSession, false));
            return;
        }
        std::optional<std::uint8_t> forced;
        {
            std::lock_guard lock(mutex);
            forced = faults.endResult;
        }
        std::uint8_t result = fwuresult::ok;
        const std::uint32_t crc = crc32(transfer.image);
        const bool ota = transfer.deviceId == kOtaContainerId;
        if (m.fileSize != transfer.fileSize || transfer.image.size() != transfer.fileSize || crc != m.crc32 ||
            crc != transfer.crc) {
            result = fwuresult::crcMismatch;
        } else {
            const auto header = parseFwuFile(transfer.image);
            bool valid = header && header->deviceId == transfer.deviceId;
            if (valid && ota)
                valid = transfer.image.size() > kOtaInnerOffset &&
                        parseFwuFile(ByteView(transfer.image).subspan(kOtaInnerOffset)).has_value();
            if (!valid) result = fwuresult::crcMismatch;
        }
        if (forced) result = *forced;
        const bool restart = result == fwuresult::ok && (transfer.flags & 0x02);
        if (result == fwuresult::ok) {
            pendingImage = transfer.image;
            pendingOta = ota;
            std::lock_guard lock(mutex);
            firmware.writtenImages.push_back(transfer.image);
        }
        transfer = Transfer{};
        sendFramed(fwuEndCfm(m.session, result, restart));
        if (restart) startRestart(true, false);
    }

    // ---- Restart ----

    // The base finishes what it sends, drops off the bus and comes back.
    void startRestart(bool afterUpdate, bool wantFileAgain) {
        ++statusGeneration;
        later(options.restartDelay, [afterUpdate, wantFileAgain](Impl& self) {
            self.unplug();
            self.later(self.options.restartDelay,
                       [afterUpdate, wantFileAgain](Impl& me) { me.comeBack(afterUpdate, wantFileAgain); });
        });
    }

    void comeBack(bool afterUpdate, bool wantFileAgain) {
        framer.reset();
        transfer = Transfer{};
        const bool applied = pendingImage.has_value();
        if (applied) {
            const auto header = parseFwuFile(*pendingImage);
            std::lock_guard lock(mutex);
            state.baseVersion = state.nextBaseVersion.value_or(nextVersion(state.baseVersion));
            state.nextBaseVersion.reset();
            if (header) state.baseBuildDate = header->buildTime;
        }
        pendingImage.reset();
        plug();
        {
            std::lock_guard lock(mutex);
            ++firmware.restarts;
            ++restartsCompleted;
        }
        changed.notify_all();
        completeAfterRestart = afterUpdate || applied;
        readyAfterRestart = wantFileAgain;
        awaitingHostAfterRestart = completeAfterRestart || readyAfterRestart;
        if (awaitingHostAfterRestart) statusTick(0, ++statusGeneration);
    }

    // Until the host speaks again: the status (and the request for the file) once
    // per interval, a bounded number of times.
    void statusTick(int count, int generation) {
        if (generation != statusGeneration || !awaitingHostAfterRestart) return;
        if (count >= options.statusRepeats) {
            awaitingHostAfterRestart = false;
            return;
        }
        if (completeAfterRestart) sendFramed(fwuStatusInd(0, kRssSuccess));
        if (readyAfterRestart) sendFramed(fwuReadyInd(true));
        later(options.statusInterval, [count, generation](Impl& self) { self.statusTick(count + 1, generation); });
    }

    // Any host mail answers the status repeats; the request for the file stands
    // until the host starts a transfer, since mails of the interrupted transfer may
    // still be on their way.
    void hostCameBack(bool startsTransfer) {
        if (readyAfterRestart && !startsTransfer) {
            if (!completeAfterRestart) return;
        } else {
            readyAfterRestart = false;
            awaitingHostAfterRestart = false;
            ++statusGeneration;
        }
        if (!completeAfterRestart) return;
        completeAfterRestart = false;
        sendFramed(fwuCompleteInd());
        if (pendingOta) {
            pendingOta = false;
            headsetUpdateStep(0);
        }
    }

    // The headset part of a combined image, reported for device 1.
    void headsetUpdateStep(int step) {
        static constexpr std::uint8_t kSteps[][3] = {
            {0, kDsUpdateInProgress, 0}, {1, kPsWriting, 0},    {1, kPsWriting, 50}, {1, kPsWriting, 100},
            {1, kPsVerifying, 0},        {1, kPsVerifying, 100}, {0, kDsUpToDate, 0},
        };
        constexpr int count = static_cast<int>(std::size(kSteps));
        if (step >= count) return;
        const auto& s = kSteps[step];
        if (step == count - 1) {
            std::lock_guard lock(mutex);
            state.headsetVersion = state.nextHeadsetVersion.value_or(nextVersion(state.headsetVersion));
            state.nextHeadsetVersion.reset();
        }
        sendFramed(s[0] == 0 ? fwuPpStatus(1, s[1]) : fwuPpProgress(1, s[1], s[2]));
        later(options.headsetUpdateStep, [step](Impl& self) { self.headsetUpdateStep(step + 1); });
    }

    bool onQueue(const std::function<bool(Impl&)>& f) {
        return queue->syncResult([&] { return f(*this); });
    }
};

EmulatedBase::EmulatedBase(std::shared_ptr<hid::VirtualHidBackend> backend, BaseOptions options, BaseState state)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(options), std::move(state))) {
    impl_->plug();
}

EmulatedBase::~EmulatedBase() {
    // Let the queue finish what it runs, then leave the bus; blocks still queued
    // find the base gone and do nothing.
    impl_->queue->sync([] {});
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
    }
    impl_->unplug();
}

void EmulatedBase::plug() { impl_->plug(); }
void EmulatedBase::unplug() { impl_->unplug(); }
void EmulatedBase::restart() {
    impl_->queue->async([w = impl_->weak()] {
        if (auto self = w.lock()) self->startRestart(false, false);
    });
}

bool EmulatedBase::isPlugged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->plugged;
}

Handle EmulatedBase::handle() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handle;
}

std::optional<Handle> EmulatedBase::extraInterfaceHandle() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->extraHandle;
}

hid::Properties EmulatedBase::properties() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mailInterfaceProperties();
}

BaseState EmulatedBase::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void EmulatedBase::updateState(const std::function<void(BaseState&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->state);
}

void EmulatedBase::setSilent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = silent;
}

void EmulatedBase::rejectCommand(std::uint16_t hostPrimitive, std::uint8_t command, std::uint8_t status, int times) {
    if (times == 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->rejects[{hostPrimitive, command}] = {status, times < 0 ? -1 : times};
}

void EmulatedBase::clearRejects() {
    std::lock_guard lock(impl_->mutex);
    impl_->rejects.clear();
}

void EmulatedBase::setVersion1Only(std::uint16_t hostPrimitive, std::uint8_t command, bool only) {
    std::lock_guard lock(impl_->mutex);
    if (only)
        impl_->version1Only.insert({hostPrimitive, command});
    else
        impl_->version1Only.erase({hostPrimitive, command});
}

void EmulatedBase::setReplyVersion(std::optional<std::uint8_t> version) {
    std::lock_guard lock(impl_->mutex);
    impl_->replyVersion = version;
}

void EmulatedBase::refuseSetReports(int count, hid::HidReturn code) {
    const Handle h = handle();
    if (h != 0) impl_->backend->refuseSetReport(h, count, code);
}

void EmulatedBase::refuseReportsAfterMail(std::uint16_t hostPrimitive, int count, hid::HidReturn code) {
    std::lock_guard lock(impl_->hookMutex);
    impl_->refuseAfter = Impl::RefuseAfter{hostPrimitive, count, code};
}

bool EmulatedBase::changeStartCharacter(std::uint8_t character) {
    if (character != kDefaultStartCharacter && (character < 0x40 || character > 0x9F)) return false;
    return impl_->onQueue([character](Impl& self) {
        Handle h = 0;
        {
            std::lock_guard lock(self.mutex);
            if (!self.plugged) return false;
            h = self.handle;
        }
        const Bytes frame = self.framer.startCharacterAnnouncement(character);
        bool ok = true;
        for (auto& r : splitIntoInputReports(frame, static_cast<std::size_t>(self.options.identity.inputReportSize)))
            ok = self.backend->sendInputReport(h, std::move(r)) && ok;
        return ok;
    });
}

void EmulatedBase::setMinimumReportsPerFrame(int reports) {
    std::lock_guard lock(impl_->mutex);
    impl_->minimumReports = static_cast<std::size_t>(std::max(reports, 1));
}

void EmulatedBase::setFirmwareFaults(FirmwareFaults faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults = faults;
}

bool EmulatedBase::sendMail(ByteView mail) {
    Bytes copy(mail.begin(), mail.end());
    return impl_->onQueue([&copy](Impl& self) { return self.sendFramed(copy); });
}

bool EmulatedBase::sendInputReport(Bytes report) {
    return impl_->onQueue([&report](Impl& self) { return self.sendRawReport(std::move(report)); });
}

bool EmulatedBase::sendHeadsetRequest(std::uint8_t command, std::uint64_t callId, std::uint8_t version) {
    return sendMail(callMail(primitive::ccHsCommandReq, command, version, callId));
}

bool EmulatedBase::sendMuteRequest(bool mute, std::uint64_t callId, std::uint8_t version) {
    return sendMail(callMail(primitive::usHsCommandReq, mute ? 0 : 1, version, callId));
}

bool EmulatedBase::sendTraceAssert(std::uint8_t level, std::uint16_t line, const std::string& file,
                                   const std::string& function, const std::string& text, std::uint8_t version) {
    return sendMail(traceAssert(level, line, file, function, text, version));
}

bool EmulatedBase::sendTraceSimple(std::uint8_t level, const std::string& text, std::uint8_t version) {
    return sendMail(traceSimple(level, text, version));
}

bool EmulatedBase::requestTimeDate() {
    return impl_->onQueue([](Impl& self) { return self.sendFramed(cfgResult(23, self.versionFor(2), {})); });
}

bool EmulatedBase::sendWirelessHeadsetStatus() {
    return impl_->onQueue([](Impl& self) {
        Bytes body;
        {
            std::lock_guard lock(self.mutex);
            body = itemsBody(self.state, {7, 8, 9, 10});
        }
        return self.sendFramed(cfgResult(13, self.versionFor(2), body));
    });
}

bool EmulatedBase::sendSmartReleaseStatus() {
    return impl_->onQueue([](Impl& self) {
        Bytes body;
        {
            std::lock_guard lock(self.mutex);
            body = itemsBody(self.state, {13, 14});
        }
        return self.sendFramed(cfgResult(16, self.versionFor(2), body));
    });
}

bool EmulatedBase::sendRegistrationsStatus() {
    return impl_->onQueue([](Impl& self) {
        Bytes body;
        {
            std::lock_guard lock(self.mutex);
            body = registrationsBody(self.state.registrations);
        }
        return self.sendFramed(cfgResult(19, self.versionFor(2), body));
    });
}

bool EmulatedBase::sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds) {
    return impl_->onQueue([&settingIds](Impl& self) {
        const std::uint8_t v = self.versionFor(2);
        std::vector<SettingEntry> entries;
        {
            std::lock_guard lock(self.mutex);
            for (const auto id : settingIds) {
                if (auto it = self.state.settings.find(id); it != self.state.settings.end()) entries.push_back(*it);
            }
        }
        return self.sendFramed(cfgResult(24, v, settingsBody(entries, v)));
    });
}

bool EmulatedBase::sendBatteryStatus() {
    return impl_->onQueue([](Impl& self) {
        Bytes body;
        {
            std::lock_guard lock(self.mutex);
            body = itemsBody(self.state, {18, 19});
        }
        return self.sendFramed(cfgResult(36, self.versionFor(2), body));
    });
}

bool EmulatedBase::sendReadyInd(bool ready) { return sendMail(fwuReadyInd(ready)); }

bool EmulatedBase::sendFirmwareStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus) {
    return sendMail(fwuStatusInd(deviceNumber, rsStatus));
}

std::vector<ReceivedMail> EmulatedBase::receivedMails() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

bool EmulatedBase::waitForMail(const std::function<bool(const ReceivedMail&)>& match,
                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(impl_->received.begin(), impl_->received.end(), match);
    });
}

std::vector<Bytes> EmulatedBase::sentMails() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

std::size_t EmulatedBase::skippedReports() const {
    std::lock_guard lock(impl_->hookMutex);
    return impl_->assembler.skippedReports();
}

FirmwareRecord EmulatedBase::firmware() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->firmware;
}

bool EmulatedBase::waitForRestarts(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->restartsCompleted >= count && impl_->plugged; });
}

}  // namespace simulator
