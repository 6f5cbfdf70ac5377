#include "Simulator/Responders/FactorySettings.h"

#include "Gearbase/KnownDevices.h"

namespace simulator {

namespace {

// Which families hold a setting: the base's family, or a headset with its own
// configuration (H).
enum : unsigned { K = 1, M = 2, P = 4, W = 8, H = 16 };

struct FactorySetting {
    std::uint8_t id;
    std::uint32_t value;
    unsigned families;
};

// Factory values by setting id. Flags are 0 or 1, enumerations case indices,
// volumes 0 to 5, the language a Windows locale code.
constexpr FactorySetting kFactorySettings[] = {
    {0, 0, K | M | P | W | H},  // audio feedback: voice prompts
    {1, 1, M | H},              // battery status feedback
    {2, 1, M | P},              // silent mode: normal
    {3, 1, M | H},              // silent charging: normal
    {4, 0, M | P | W},          // auto answer
    {5, 0, K | H},              // equalizer: normal
    {6, 1, K | M | P | H},      // noise reduction
    {7, 0, M | P | H},          // ring tone of the headset
    {8, 3, M | P | H},          // ringer volume of the headset
    {9, 0, M | P},              // tone protection
    {10, 2, K | H},             // speech volume
    {11, 0, H},                 // power levels of the headset
    {12, 0, M | P | W},         // power levels of the base: adaptive
    {13, 1, M | P},             // announce a new conference member
    {14, 30, M | H},            // warning intervals, 14 to 21
    {15, 30, M | H},
    {16, 30, M | H},
    {17, 30, M | H},
    {18, 30, M | H},
    {19, 30, M | H},
    {20, 30, M | H},
    {21, 30, M | H},
    {22, 1, M | P | H},  // voice prompts, 22 to 25
    {23, 1, M | P | H},
    {24, 1, M | P | H},
    {25, 1, K | M | P | H},
    {26, 1, M | P},  // base LEDs, 26 to 34
    {27, 1, M | P},
    {28, 1, M | P},
    {29, 1, M | P},
    {30, 1, M | P},
    {31, 1, M | P},
    {32, 1, M | P},
    {33, 1, M | P},
    {34, 1, M | P},
    {35, 5, K | W},                 // call LED: green
    {36, 4, K | W},                 // mute LED: red
    {37, 0, K},                     // environment noise cancelling
    {38, 0, P},                     // EHS protocol
    {39, 0, M | P},                 // deregister at hook on
    {40, 0, M | P},                 // keep conference audio after the call
    {41, 1, P},                     // ring tone of the base's speaker
    {42, 3, P},                     // ringer volume of the base's speaker
    {43, 1, K | M | P | W},         // USB API type
    {44, 1033, K | M | P | W | H},  // voice-prompt language
    {45, 3, P},                     // line interface: auto
    {46, 1, K | M | P},             // tone volume: normal
    {47, 0, P | W},                 // active audio device: headset
    {48, 1, M | H},                 // coverage warning voice prompt
    {49, 0, K | M | W},             // auto mute
    {50, 3, P},                     // time format: 24 hours
    {51, 0, P},                     // date format
    {53, 0, M | W | H},             // power mode: normal
    {54, 1, P},                     // synchronise the date
    {55, 1, K},                     // active noise cancelling
    {56, 0, W},                     // incoming call priority: USB
    {57, 0, M | P | W},             // web application support
    {58, 3, K | W},                 // audio prompt level: all
    {59, 2, K | W},                 // microphone gain offset: 0 dB
    {60, 0, K},                     // noise cancelling on: during calls
    {61, 0, M | H},                 // headset radio link: during calls
    {62, 1, W},                     // bluetooth
};

unsigned familiesOf(std::uint8_t deviceType, std::uint8_t headsetType) {
    using gearbase::devices::DeviceFamily;
    unsigned families = 0;
    if (const auto* model = gearbase::devices::modelOfDeviceType(deviceType)) {
        switch (model->family) {
            case DeviceFamily::Kxx: families |= K; break;
            case DeviceFamily::Mxx: families |= M; break;
            case DeviceFamily::Pxx: families |= P; break;
            case DeviceFamily::Wxx: families |= W; break;
        }
    }
    if (const auto* headset = gearbase::devices::modelOfDeviceType(headsetType);
        headset && headset->family == DeviceFamily::Mxx)
        families |= H;
    return families;
}

}  // namespace

std::map<std::uint8_t, std::uint32_t> factorySettingsOf(std::uint8_t deviceType, std::uint8_t headsetType) {
    const unsigned families = familiesOf(deviceType, headsetType);
    std::map<std::uint8_t, std::uint32_t> image;
    for (const auto& s : kFactorySettings) image[s.id] = (s.families & families) ? s.value : kSettingNotOnModel;
    return image;
}

}  // namespace simulator
