/*
 * Takes the host's frames through decoding, responder and record, and brings mails back to the
 * link or the sink. While a responder handles a mail, its sends are held back; when handling ends,
 * the mail and its answers are recorded together, waiters are woken, and then the answers go out.
 * Sends at other times are recorded and transmitted directly. The mutex guards the records and
 * switches and is released before a sink or the link is called.
 */
#include "Simulator/MailDispatcher.h"

#include "Simulator/Link/HidLink.h"

#include <algorithm>
#include <utility>

namespace simulator {

void MailDispatcher::route(Protocol protocol, Responder* responder) {
    responders_[static_cast<std::size_t>(protocol)] = responder;
}

void MailDispatcher::handleFrame(const ReceivedFrame& frame) {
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
        std::lock_guard lock(mutex_);
        // Read once per mail, so a change made during handling takes effect with the next one.
        quiet = silent_;
    }
    for (auto* responder : responders_) {
        if (responder) responder->hostSpoke(m);
    }
    // Recorded once handled, so that a test waiting for a mail sees its effects;
    // the answers leave after that.
    handlingThread_ = std::this_thread::get_id();
    // The destructor does the recording on each way out, so the early returns below still leave a
    // record and wake waiting tests.
    struct RecordWhenDone {
        MailDispatcher& self;
        ReceivedMail& record;
        ~RecordWhenDone() { self.finishHandling(std::move(record)); }
    } recordWhenDone{*this, record};
    if (quiet) return;
    // Ends here before the protocol is used as an index. Other decoding errors go on to the
    // responder, which may answer them with a reject.
    if (status == DecodeStatus::noData || status == DecodeStatus::unknownPrimitive) return;
    if (auto* responder = responders_[static_cast<std::size_t>(m.protocol)]) responder->handle(m, status);
}

void MailDispatcher::finishHandling(ReceivedMail record) {
    // Cleared first, so that a send made from here on is transmitted and not put into `deferred_`,
    // which is being emptied.
    handlingThread_ = std::thread::id{};
    std::vector<Bytes> answers;
    answers.swap(deferred_);
    const bool canSend = link_.isPlugged();
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(record));
        // Answers with neither a plugged link nor a sink to take them are left out of the record.
        if (canSend || sink_) sent_.insert(sent_.end(), answers.begin(), answers.end());
        trimLocked();
    }
    changed_.notify_all();
    for (const auto& answer : answers) transmit(answer);
}

bool MailDispatcher::send(const Bytes& mail) {
    // True here means queued, not delivered: the mail leaves in finishHandling.
    if (handlingThread_.load() == std::this_thread::get_id()) {
        deferred_.push_back(mail);
        return true;
    }
    const bool plugged = link_.isPlugged();
    {
        std::lock_guard lock(mutex_);
        if (!plugged && !sink_) return false;
        sent_.push_back(mail);
        trimLocked();
    }
    return transmit(mail);
}

void MailDispatcher::trimLocked() {
    if (history_ == 0) return;
    while (received_.size() > history_) received_.pop_front();
    while (sent_.size() > history_) sent_.pop_front();
}

bool MailDispatcher::transmit(const Bytes& mail) {
    std::function<void(const Bytes&)> sink;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can be called without the lock; a sink may then read sentMails() or
        // replace itself.
        sink = sink_;
    }
    if (sink) {
        sink(mail);
        return true;
    }
    return link_.sendMail(mail);
}

void MailDispatcher::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void MailDispatcher::setMailSink(std::function<void(const Bytes& mail)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

std::vector<ReceivedMail> MailDispatcher::receivedMails() const {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

bool MailDispatcher::waitForMail(const std::function<bool(const ReceivedMail&)>& match,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Mails already recorded count, so a match may return at once. `match` runs with the mutex
    // held and must not call back into the dispatcher.
    return changed_.wait_for(lock, timeout, [&] { return std::any_of(received_.begin(), received_.end(), match); });
}

std::vector<Bytes> MailDispatcher::sentMails() const {
    std::lock_guard lock(mutex_);
    return {sent_.begin(), sent_.end()};
}

}  // namespace simulator
