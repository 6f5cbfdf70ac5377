/*
 * Describes the calls in both directions between the audio state service and its client. Each
 * function builds its interface on the first call and then hands out the same object; the
 * initialisation of a local static is safe when threads race for it.
 */
#include "SharedModel/AudioStateInterface.h"

namespace sharedmodel {

using platform::xpc::Interface;
using platform::xpc::Method;
using platform::xpc::Slot;

std::shared_ptr<const Interface> audioStateServiceInterface() {
    static const auto interface = Interface::make(
        "AudioStateService",
        {
            Method::oneWay(std::string(kAudioStateServiceInitialize), {}),
            Method::withReply(std::string(kAudioStateWithCompletion), {}, {Slot::int64(), Slot::error()}),
        });
    return interface;
}

std::shared_ptr<const Interface> audioStateClientInterface() {
    static const auto interface =
        Interface::make("AudioStateClient", {Method::oneWay(std::string(kAudioStateDidChange), {Slot::int64()})});
    return interface;
}

}  // namespace sharedmodel
