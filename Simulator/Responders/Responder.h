// What a protocol responder of the emulated base is, and what it may use of the
// base it belongs to.
//
// The mail dispatcher (Simulator/MailDispatcher.h) hands each decoded host mail
// to the responder of its protocol; a responder answers through its context and
// keeps its own protocol state and fault switches. Everything here runs on the
// base's serial queue unless a comment says otherwise.
#pragma once

#include "Simulator/DeviceCodec.h"

#include <chrono>
#include <functional>

namespace simulator {

class StateStore;

class BaseContext {
public:
    // Sends a mail to the host: framed on the HID link, or to the mail sink while
    // one is set. False when it could not go out (the base is off the bus). An
    // answer sent while a host mail is handled leaves once that mail is recorded
    // (and counts as sent).
    virtual bool send(const Bytes& mail) = 0;
    // Runs `f` on the base's queue after `delay` (at once: 0), unless the base is
    // gone by then.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
    // Finishes what is being sent, drops off the bus for the restart delay and
    // comes back with the same serial number. `afterUpdate`: the base then reports
    // the update done; `wantFileAgain`: it asks for the file again.
    virtual void restart(bool afterUpdate, bool wantFileAgain) = 0;
    // The scriptable state (any thread).
    virtual StateStore& state() = 0;

protected:
    ~BaseContext() = default;
};

class Responder {
public:
    virtual ~Responder() = default;
    // A mail of this responder's protocol, as decoded (`status` is never noData
    // or unknownPrimitive). Not called while the base is silent.
    virtual void handle(const HostMail& mail, DecodeStatus status) = 0;
    // Every mail of the host, of any protocol, before it is handled (also while
    // the base is silent or the mail did not decode).
    virtual void hostSpoke(const HostMail& /*mail*/) {}
};

}  // namespace simulator
