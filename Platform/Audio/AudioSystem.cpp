/*
 * Gives each status a fixed text. The switch has no default label, so compilers that check enum
 * switches can point out an enumerator without a case; a value outside the enum reaches the last
 * return.
 */
#include "Platform/Audio/AudioSystem.h"

namespace platform::audio {

const char* describe(AudioStatus status) {
    switch (status) {
        case AudioStatus::ok: return "ok";
        case AudioStatus::notConnected: return "not connected";
        case AudioStatus::timedOut: return "timed out";
        case AudioStatus::noSuchDevice: return "no such device";
        case AudioStatus::noSuchProperty: return "no such property";
        case AudioStatus::notSettable: return "not settable";
        case AudioStatus::invalidArgument: return "invalid argument";
        case AudioStatus::operationFailed: return "operation failed";
    }
    return "unknown status";
}

}  // namespace platform::audio
