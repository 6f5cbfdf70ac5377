// The configuration protocol of the emulated base (primitives 0x9900..0x9902):
// device information, the settings image (factory values: FactorySettings.h),
// EHS data, registrations, time and tool information, factory resets and the
// commands that restart the base, and the configuration mails a base sends on its
// own. State: the configuration part of BaseState. Fault switches: its own
// CommandFaults. Mails are handled on the base's queue.
#pragma once

#include "Simulator/Responders/CommandFaults.h"
#include "Simulator/Responders/Responder.h"

#include <cstdint>
#include <vector>

namespace simulator {

class ConfigurationResponder final : public Responder {
public:
    explicit ConfigurationResponder(BaseContext& base) : base_(base) {}

    void handle(const HostMail& mail, DecodeStatus status) override;
    CommandFaults& faults() { return faults_; }

    // Mails of the base's own (base's queue; true when they went out).
    bool requestTimeDate();                                                      // 23
    bool sendWirelessHeadsetStatus();                                            // 13: items 7 to 10
    bool sendSmartReleaseStatus();                                               // 16: items 13, 14
    bool sendRegistrationsStatus();                                              // 19: the registrations
    bool sendConfigSettingChanged(const std::vector<std::uint8_t>& settingIds);  // 24
    bool sendBatteryStatus();                                                    // 36: items 18, 19

private:
    // A result of the base's own, version 2 unless the reply version says otherwise.
    bool sendStatus(std::uint8_t command, const Bytes& body);

    BaseContext& base_;
    CommandFaults faults_;
};

}  // namespace simulator
