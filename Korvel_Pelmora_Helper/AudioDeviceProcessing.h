// The computer's input follows the headset's mute button: when a headset asks
// for mute or unmute over its update-status channel, the input of the audio
// device that belongs to it is muted or unmuted, and the input volume from before
// the mute is kept in the group settings under the headset's device key.
#pragma once

#include <memory>

#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseProtocols.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

// The volume an unmute restores when none is stored for the headset.
inline constexpr float kDefaultRestoreInputVolume = 0.5F;

// Main queue. Lists the audio devices, asks `devices` which headset each one's
// name belongs to, and treats (on the main queue, as the replies arrive) every
// audio device that belongs to the message's own headset:
// - mute on: an input already muted is left alone and the stored volume kept;
//   otherwise it is muted and the volume it had is stored;
// - mute off: it is unmuted with the stored volume (kept), or 0.5.
// Other commands, an unreadable device list and unknown names do nothing; a
// failed mute or unmute logs one line and stores nothing.
void performAudioDeviceProcessingIfNeeded(const gearbase::DeviceUpdateStatusMessage& message,
                                          const std::shared_ptr<gearbase::Gearbase>& devices,
                                          sharedmodel::GroupDefaults& defaults = sharedmodel::GroupDefaults::group());

}  // namespace pelmorahelper
