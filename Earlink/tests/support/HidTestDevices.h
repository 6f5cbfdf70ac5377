// Virtual headset interfaces for the HID transport tests.
#pragma once

#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Platform/Hid/Hid.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace earlink::testing {

// Properties of a supported interface (a known vendor and product id). Serial or
// product left out when none is given.
inline platform::hid::Properties headsetProperties(std::optional<std::string> serial,
                                                   std::optional<std::string> product = "Headset Base",
                                                   std::int64_t usagePage = 0xFF58, std::int64_t productId = 0xA262,
                                                   std::int64_t outputLength = 64) {
    // The usage page is written both as the primary page and in the usage pairs, so a test that
    // passes another page changes the two together.
    platform::hid::Properties p{
        {"VendorID", std::int64_t{0x3C5E}},
        {"ProductID", productId},
        {"VersionNumber", std::int64_t{0x0213}},
        {"PrimaryUsagePage", usagePage},
        {"PrimaryUsage", std::int64_t{1}},
        {"MaxInputReportSize", std::int64_t{64}},
        {"MaxOutputReportSize", outputLength},
        {"MaxFeatureReportSize", std::int64_t{0}},
        {"LocationID", std::int64_t{0x14200000}},
        {"DeviceUsagePairs", std::vector<platform::hid::UsagePair>{{usagePage, 1}}},
    };
    // Passing std::nullopt leaves the key out altogether, which is not the same as an empty string
    // and lets a test present an interface without a serial number.
    if (serial) p["SerialNumber"] = *serial;
    if (product) p["Product"] = *product;
    return p;
}

// A 64-byte input report carrying one single-report frame of `mail`: report id,
// 62 frame bytes, one trailing byte.
inline std::vector<std::uint8_t> inputReportWithMail(const std::vector<std::uint8_t>& mail) {
    std::vector<std::uint8_t> report(64, 0);
    report[0] = 0x01;
    // Counts the mail plus the three bytes at indexes 4 to 6, and is stored high byte first: a
    // 10-byte mail gives 13, written as 0x00 0x0D.
    const std::size_t length = mail.size() + 3;
    report[1] = 0x10;
    report[2] = static_cast<std::uint8_t>(length >> 8);
    report[3] = static_cast<std::uint8_t>(length & 0xFF);
    report[4] = 0x10;
    report[5] = 0x01;
    report[6] = 0x01;
    // Copies to indexes 7 to 62, so at most 56 bytes of mail fit and the byte at index 63 stays
    // zero. The length above is not reduced for a longer mail, so keep mails for this helper
    // within 56 bytes.
    for (std::size_t i = 0; i < mail.size() && 7 + i < 63; ++i) report[7 + i] = mail[i];
    return report;
}

// Keeps what the device callbacks deliver in three separate lists, guarded by one mutex so that a
// test can read while another thread delivers. Order is kept within a list but not between lists,
// and the device argument is ignored, so one observer on several devices mixes their events.
class RecordingObserver : public HeadsetHIDDeviceObserver {
public:
    void hidDeviceReceivedMail(const std::shared_ptr<HeadsetHIDDevice>&, const Bytes& mail) override {
        std::lock_guard lock(mutex_);
        mails_.push_back(mail);
    }
    void hidDeviceEncounteredSendMailError(const std::shared_ptr<HeadsetHIDDevice>&,
                                           HeadsetHIDDeviceErrorCode error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
    }
    void hidDeviceChangedHidWriteStatus(const std::shared_ptr<HeadsetHIDDevice>&, std::int32_t code) override {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
    }
    // Returns a copy taken under the lock, as the other two getters do, so the result does not
    // change while a test inspects it.
    std::vector<Bytes> mails() const {
        std::lock_guard lock(mutex_);
        return mails_;
    }
    std::vector<HeadsetHIDDeviceErrorCode> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::int32_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    // Mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    std::vector<Bytes> mails_;
    std::vector<HeadsetHIDDeviceErrorCode> errors_;
    std::vector<std::int32_t> codes_;
};

}  // namespace earlink::testing
