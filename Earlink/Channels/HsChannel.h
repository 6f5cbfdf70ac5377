// What every per-base protocol channel (call control, update status, trace) has:
// the base it talks to, its logger, how one is made, the registration of its
// handlers with the device registry, and, for the channels with observers, the
// observer list.
//
// A channel class `C` derives from HsChannel<C> (or HsObservedChannel<C, Observer>),
// names its logger in `static constexpr const char* kChannelName`, keeps its
// constructor from a device protected and befriends HsChannel<C>, which makes it.
#pragma once

#include <memory>
#include <utility>

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"

namespace earlink {

struct HidDeviceCallbackPurpose;

template <class Channel>
class HsChannel : public std::enable_shared_from_this<Channel> {
public:
    static std::shared_ptr<Channel> create(std::shared_ptr<HeadsetHIDDevice> device) {
        return std::shared_ptr<Channel>(new Channel(std::move(device)));
    }
    virtual ~HsChannel() = default;

    const std::shared_ptr<HeadsetHIDDevice>& hidDevice() const { return selectedDevice_; }

    // Never destroyed: queue and HID threads may still log while the process ends,
    // after static objects are gone.
    static const LoggerWrapper& logger() {
        static const LoggerWrapper* log = new LoggerWrapper(Channel::kChannelName);
        return *log;
    }

protected:
    using MailHandler = void (Channel::*)(const std::shared_ptr<HeadsetHIDDevice>&, const Bytes&);
    using SendErrorHandler = void (Channel::*)(const std::shared_ptr<HeadsetHIDDevice>&, HeadsetHIDDeviceErrorCode);

    explicit HsChannel(std::shared_ptr<HeadsetHIDDevice> device) : selectedDevice_(std::move(device)) {}

    // Registers `onMail` (and `onSendError` when given) for the base's mails of
    // `purpose`; each call holds the channel while it runs (registry callback
    // queue). Defined in ChannelMail.h, which the channels' sources include.
    void registerHandlers(const HidDeviceCallbackPurpose& purpose, MailHandler onMail,
                          SendErrorHandler onSendError = nullptr);
    // Removes them; `withSendError` as a send-error handler was given.
    void unregisterHandlers(const HidDeviceCallbackPurpose& purpose, bool withSendError);

    std::shared_ptr<HeadsetHIDDevice> selectedDevice_;
};

template <class Channel, class Observer>
class HsObservedChannel : public HsChannel<Channel> {
public:
    virtual void addObserver(const std::shared_ptr<Observer>& observer) { observerList_.add(observer); }
    virtual void removeObserver(const Observer* observer) { observerList_.remove(observer); }
    virtual void removeAllObservers() { observerList_.removeAll(); }

protected:
    using HsChannel<Channel>::HsChannel;

    ObserverList<Observer> observerList_;
};

}  // namespace earlink
