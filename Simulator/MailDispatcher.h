// The emulated base's mail dispatcher: decodes each host mail, records it, and
// hands it to the responder of its protocol (Simulator/Responders/); sends the
// responders' mails on the HID link, or to a mail sink instead, and records them.
// The base's own switch "silent" lives here: mails are taken and recorded, and
// nothing is answered.
//
// handleFrame and send run on the base's queue; the rest on any thread.
#pragma once

#include "Simulator/BaseTypes.h"
#include "Simulator/DeviceFraming.h"
#include "Simulator/Responders/Responder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace simulator {

class HidLink;

class MailDispatcher {
public:
    // Keeps the latest `history` mails each way for receivedMails and sentMails
    // (0: every mail).
    explicit MailDispatcher(HidLink& link, std::size_t history = 0) : link_(link), history_(history) {}
    MailDispatcher(const MailDispatcher&) = delete;
    MailDispatcher& operator=(const MailDispatcher&) = delete;

    // Before the first mail: the responder of a protocol (none: its mails go
    // unanswered).
    void route(Protocol protocol, Responder* responder);

    // Base's queue. One frame of the host: decoded, shown to every responder,
    // handled by its protocol's responder and recorded; the answers leave once it
    // is recorded, so a host that has an answer always finds its mail recorded.
    void handleFrame(const ReceivedFrame& frame);
    // Base's queue. A mail to the host (see BaseContext::send).
    bool send(const Bytes& mail);

    void setSilent(bool silent);
    void setMailSink(std::function<void(const Bytes& mail)> sink);

    // The mails recorded, oldest first (the latest `history` of them when bounded).
    std::vector<ReceivedMail> receivedMails() const;
    bool waitForMail(const std::function<bool(const ReceivedMail&)>& match, std::chrono::milliseconds timeout);
    std::vector<Bytes> sentMails() const;

private:
    bool transmit(const Bytes& mail);
    void finishHandling(ReceivedMail record);
    // Drops the oldest records beyond the history; with `mutex_` held.
    void trimLocked();

    HidLink& link_;
    const std::size_t history_;
    std::array<Responder*, 5> responders_{};  // by Protocol

    // Guarded by `mutex_`.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool silent_ = false;
    std::function<void(const Bytes&)> sink_;
    std::deque<ReceivedMail> received_;
    std::deque<Bytes> sent_;

    // While a host mail is handled, its answers wait in `deferred_` (that thread only).
    std::atomic<std::thread::id> handlingThread_{};
    std::vector<Bytes> deferred_;
};

}  // namespace simulator
