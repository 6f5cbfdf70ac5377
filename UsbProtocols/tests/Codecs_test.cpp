// Rejections, bounds and per-base state of the four mail codecs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UsbProtocols/CallControlVeneer.h"
#include "UsbProtocols/ConfigurationVeneer.h"
#include "UsbProtocols/TargetTraceVeneer.h"
#include "UsbProtocols/UpdateStatusVeneer.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Checks how the four decoders answer bad mails, what the configuration decoder stores, and what
// the builders refuse. A mail is a 16-bit primitive and a 16-bit body length, both low byte first,
// then a body that begins with a command and a version byte. Table tests pair a mail with the
// status it must return; others feed mails and read the result back through getters or callbacks.
// Decoded state is kept by serial string, so tests that read it back use a serial of their own.
struct CfgCase {
    const char* name;
    Bytes mail;
    // Equals mail.size() in each row, since a larger number would let the decoder read past the
    // vector. The body length a mail claims for itself is in its bytes 2 and 3.
    uint32_t length;  // bytes handed to the decoder
    UsbCfgApiStatusTypeVeneer status;
    int command;  // -1: not reported
};

}  // namespace

// The rows go from the outside in: size, protocol, command, version, then the contents of the
// body. cmd is preset to USB_CFG_API_CMD_MAX and must still hold that where a row says -1; from
// "command 35" on it must be reported although the mail is refused.
TEST(ConfigurationDecoder, RejectsMalformedMailsWithTheirStatus) {
    // In "item runs past body" the outer length is right: 5 bytes are claimed and 5 follow. After
    // command 0 and version 2 come item 3, length 2 and a single value byte, so only the walk over
    // the items can find the error.
    const std::vector<CfgCase> cases = {
        {"three bytes", {0x01, 0x99, 0x02}, 3, USB_CFG_API_STATUS_WRONG_SIZE, -1},
        {"length beyond the buffer", {0x01, 0x99, 0x10, 0x00, 0x00, 0x02}, 6, USB_CFG_API_STATUS_WRONG_SIZE, -1},
        {"length past 64 KiB claimed", {0x01, 0x99, 0xFF, 0xFF, 0x00, 0x02}, 6, USB_CFG_API_STATUS_WRONG_SIZE, -1},
        {"no version byte", {0x01, 0x99, 0x01, 0x00, 0x00}, 5, USB_CFG_API_STATUS_WRONG_SIZE, -1},
        {"other protocol", {0x00, 0x9B, 0x02, 0x00, 0x01, 0x02}, 6, USB_CFG_API_STATUS_API_MISMATCH, -1},
        {"command 35", {0x01, 0x99, 0x02, 0x00, 35, 0x02}, 6, USB_CFG_API_STATUS_UNKNOWN_COMMAND, 35},
        {"command 40", {0x01, 0x99, 0x02, 0x00, 40, 0x02}, 6, USB_CFG_API_STATUS_UNKNOWN_COMMAND, 40},
        {"version 0", {0x01, 0x99, 0x02, 0x00, 4, 0x00}, 6, USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN, 4},
        {"reject without error", {0x02, 0x99, 0x02, 0x00, 4, 0x01}, 6, USB_CFG_API_STATUS_WRONG_SIZE, 4},
        {"item runs past body", {0x01, 0x99, 0x05, 0x00, 0, 0x02, 3, 2, 1}, 9, USB_CFG_API_STATUS_WRONG_SIZE, 0},
        {"half a setting", {0x01, 0x99, 0x05, 0x00, 4, 0x02, 8, 1, 0}, 9, USB_CFG_API_STATUS_WRONG_SIZE, 4},
        {"half a registration", {0x01, 0x99, 0x05, 0x00, 18, 0x02, 1, 2, 3}, 9, USB_CFG_API_STATUS_WRONG_SIZE, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbCfgApiMailTypeVeneer mt{};
        auto cmd = USB_CFG_API_CMD_MAX;
        UsbCfgApiStatusTypeVeneer err{};
        EXPECT_EQ(ConfigurationVeneer::HandleIncomingMail("cfg-bad", nullptr, c.mail.data(), c.length, mt, cmd, err),
                  c.status);
        EXPECT_EQ(static_cast<int>(cmd), c.command < 0 ? int{USB_CFG_API_CMD_MAX} : c.command);
    }
    UsbCfgApiMailTypeVeneer mt{};
    auto cmd = USB_CFG_API_CMD_MAX;
    UsbCfgApiStatusTypeVeneer err{};
    // The length of 10 is plausible, so only a check of the pointer itself, made before the first
    // byte is read, can refuse this call.
    EXPECT_EQ(ConfigurationVeneer::HandleIncomingMail("cfg-bad", nullptr, nullptr, 10, mt, cmd, err),
              USB_CFG_API_STATUS_INVALID_POINTER);
}

// A result must be checked to its end before any of it is stored. The bad mail starts with a valid
// device type of 7 (item 6, length 1) and then has item 3 claiming 4 bytes where 1 is left;
// storing items on the way would give 7 here instead of 18.
TEST(ConfigurationDecoder, MalformedResultLeavesTheStoredCopyAlone) {
    const char* serial = "cfg-atomic";
    Bytes good{0x01, 0x99, 0x05, 0x00, 0, 0x02, 6, 1, 18};
    Bytes bad{0x01, 0x99, 0x08, 0x00, 0, 0x02, 6, 1, 7, 3, 4, 1};  // second item runs past the body
    UsbCfgApiMailTypeVeneer mt{};
    auto cmd = USB_CFG_API_CMD_MAX;
    UsbCfgApiStatusTypeVeneer err{};
    ASSERT_EQ(ConfigurationVeneer::HandleIncomingMail(serial, nullptr, good.data(), good.size(), mt, cmd, err), 0);
    ASSERT_EQ(ConfigurationVeneer::HandleIncomingMail(serial, nullptr, bad.data(), bad.size(), mt, cmd, err),
              USB_CFG_API_STATUS_WRONG_SIZE);
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_DEVICE_TYPE), 18u);
}

// Items are id, length, value. The first mail stores item 6 as 18 and item 10 as 7, and the event
// adds item 19 as 50 without touching them. The last result carries item 6 alone, so items 10 and
// 19 are dropped and read as 255, which GetDeviceInfo returns here for an item it does not hold.
TEST(ConfigurationDecoder, HsInfoReplacesItemsWhileEventsMergeThem) {
    const char* serial = "cfg-merge";
    auto feed = [&](Bytes m) {
        UsbCfgApiMailTypeVeneer mt{};
        auto cmd = USB_CFG_API_CMD_MAX;
        UsbCfgApiStatusTypeVeneer err{};
        return ConfigurationVeneer::HandleIncomingMail(serial, nullptr, m.data(), m.size(), mt, cmd, err);
    };
    ASSERT_EQ(feed({0x01, 0x99, 0x08, 0x00, 0, 0x02, 6, 1, 18, 10, 1, 7}), 0);
    ASSERT_EQ(feed({0x01, 0x99, 0x05, 0x00, 36, 0x02, 19, 1, 50}), 0);  // battery event merges
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_PP_DEVICE_TYPE), 7u);
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_BATTERY_LEVEL), 50u);
    ASSERT_EQ(feed({0x01, 0x99, 0x05, 0x00, 0, 0x02, 6, 1, 11}), 0);  // a new GET_HS_INFO replaces all
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_DEVICE_TYPE), 11u);
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_PP_DEVICE_TYPE), 255u);
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial, nullptr, CONF_DEVICE_INFO_BATTERY_LEVEL), 255u);
}

TEST(ConfigurationBuilder, RefusesWrongSizesUnknownCommandsAndOversizedValues) {
    const char* serial = "cfg-build";
    uint32_t size = 0;
    Bytes buffer{0xAA};
    EXPECT_EQ(ConfigurationVeneer::GetMailSize(serial, nullptr, PC_USB_CFG_API_COMMAND_IND,
                                               static_cast<UsbCfgApiCmdTypeVeneer>(35), size),
              USB_CFG_API_STATUS_UNKNOWN_COMMAND);
    EXPECT_EQ(ConfigurationVeneer::GetMailSize(serial, nullptr, PC_USB_CFG_API_COMMAND_RES, USB_CFG_API_CMD_GET_HS_INFO,
                                               size),
              USB_CFG_API_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(ConfigurationVeneer::GetMailSize(serial, nullptr, PC_USB_CFG_API_COMMAND_IND, USB_CFG_API_CMD_GET_HS_INFO,
                                               size),
              0);
    // The size must be exactly the one GetMailSize gave. One byte more is refused before the
    // buffer is resized or filled, so its 0xAA is still there.
    EXPECT_EQ(ConfigurationVeneer::GenerateCfgCommandIndicationMail(serial, nullptr, USB_CFG_API_CMD_GET_HS_INFO,
                                                                    buffer, size + 1),
              USB_CFG_API_STATUS_WRONG_SIZE);
    EXPECT_EQ(buffer, Bytes{0xAA});
    EXPECT_EQ(ConfigurationVeneer::SetSetting(serial, nullptr, static_cast<UsbCfgApiSettingsTypeVeneer>(64), 1),
              USB_CFG_API_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ConfigurationVeneer::SetSetting(serial, nullptr, USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER, -1),
              USB_CFG_API_STATUS_INVALID_VALUE);
    uint32_t dataSize = 0;
    // 70000 bytes do not fit the 16-bit length field of a mail, whose largest value is 65535.
    EXPECT_EQ(
        ConfigurationVeneer::GetEhsMailSizes(serial, nullptr, USB_CFG_API_CMD_SET_EHS_CONFIG, size, dataSize, 70000),
        USB_CFG_API_STATUS_INVALID_PARAMETER);

    // A value above 16 bits cannot go out in version 1.
    const char* older = "cfg-build-v1";
    ASSERT_EQ(ConfigurationVeneer::SetSetting(older, nullptr, static_cast<UsbCfgApiSettingsTypeVeneer>(8), 70000), 0);
    // A reject is itself a valid mail, so the decoder returns 0 and hands the error byte 146 over
    // in err. After it this serial falls back to version 1, and GetMailSize has to refuse the
    // stored value; cut to 16 bits it would go out as 70000 - 65536 = 4464.
    Bytes rej{0x02, 0x99, 0x03, 0x00, 3, 0x01, 146};
    UsbCfgApiMailTypeVeneer mt{};
    auto cmd = USB_CFG_API_CMD_MAX;
    UsbCfgApiStatusTypeVeneer err{};
    ASSERT_EQ(ConfigurationVeneer::HandleIncomingMail(older, nullptr, rej.data(), rej.size(), mt, cmd, err), 0);
    EXPECT_EQ(err, USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN);
    EXPECT_EQ(ConfigurationVeneer::GetMailSize(older, nullptr, PC_USB_CFG_API_COMMAND_IND,
                                               USB_CFG_API_CMD_SET_Mxx_CONFIG, size),
              USB_CFG_API_STATUS_INVALID_VALUE);
}

TEST(ConfigurationData, RegistrationAndArrayReadsCheckIndexAndSize) {
    const char* serial = "cfg-regs";
    // The body is 12 bytes: command 18, version 2 and one registration of ten bytes, with the IPUI
    // in its fifth to ninth.
    Bytes res{0x01, 0x99, 0x0C, 0x00, 18, 0x02, 4, 3, 2, 1, 9, 8, 7, 6, 5, 1};
    UsbCfgApiMailTypeVeneer mt{};
    auto cmd = USB_CFG_API_CMD_MAX;
    UsbCfgApiStatusTypeVeneer err{};
    ASSERT_EQ(ConfigurationVeneer::HandleIncomingMail(serial, nullptr, res.data(), res.size(), mt, cmd, err), 0);
    uint32_t value = 0;
    Bytes ipui;
    // Indexes start at 0, so with one registration stored index 1 is already out of range.
    EXPECT_EQ(ConfigurationVeneer::GetRegistrationInfo(serial, CONF_REGISTRATION_INFO_DEVICE_ID, 1, value),
              USB_CFG_API_STATUS_INVALID_PARAMETER);
    // The size must match the field exactly: 4 is refused for an IPUI of 5 bytes, and not answered
    // with a shortened copy.
    EXPECT_EQ(ConfigurationVeneer::GetRegistrationInfoArray(serial, CONF_REGISTRATION_INFO_IPUI, 0, 4, ipui),
              USB_CFG_API_STATUS_WRONG_SIZE);
    uint16_t size = 0;
    ASSERT_EQ(ConfigurationVeneer::GetRegistrationInfoArraySize(serial, CONF_REGISTRATION_INFO_IPUI, size), 0);
    ASSERT_EQ(ConfigurationVeneer::GetRegistrationInfoArray(serial, CONF_REGISTRATION_INFO_IPUI, 0, size, ipui), 0);
    EXPECT_EQ(ipui, (Bytes{9, 8, 7, 6, 5}));
    Bytes arr;
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfoArraySetting(serial, nullptr, CONF_DEVICE_INFO_PHONE_MODEL, arr, 3),
              USB_CFG_API_STATUS_WRONG_SIZE);
    EXPECT_EQ(ConfigurationVeneer::GetDeviceInfoArraySize(serial, nullptr, CONF_DEVICE_INFO_MAX, size),
              USB_CFG_API_STATUS_INVALID_PARAMETER);
}

namespace {

// One row for both tables that use the runner below. The status is a plain byte because the two
// protocols have status enums of their own, and a command of -1 means that cmd must keep its
// preset 255.
struct CallCase {
    const char* name;
    Bytes mail;
    uint8_t status;
    int command;
};

// Works for either veneer because both HandleIncomingMail functions take the same list of
// arguments with a 64-bit call id. The three types have to be named by the caller, as none of them
// can be deduced from the cases.
template <class Veneer, class MailType, class Err>
void runCallCases(const std::vector<CallCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailType mt{};
        uint8_t cmd = 255;
        uint64_t id = 0;
        Err err{};
        EXPECT_EQ(Veneer::HandleIncomingMail("call-bad", nullptr, c.mail.data(), c.mail.size(), mt, cmd, id, err),
                  c.status);
        EXPECT_EQ(cmd, c.command < 0 ? 255 : c.command);
    }
}

}  // namespace

// A mail whose length is consistent can still be too short for its version: "version 2 without
// call id" claims 2 body bytes and has them, but version 2 needs the call id as well. Size errors
// leave the command unreported, while command 13 and version 3 are refused with their command
// filled in.
TEST(CallControlDecoder, RejectsMalformedMailsWithTheirStatus) {
    runCallCases<CallControlVeneer, UsbCcApiMailTypeVeneer, UsbCcApiErrTypeVeneer>({
        {"one byte", {0x02}, USB_CC_API_STATUS_MAILSIZE_WRONG, -1},
        {"length beyond the buffer", {0x02, 0x9B, 0x0A, 0x00, 0x01, 0x02}, USB_CC_API_STATUS_MAILSIZE_WRONG, -1},
        {"version 2 without call id", {0x02, 0x9B, 0x02, 0x00, 0x01, 0x02}, USB_CC_API_STATUS_MAILSIZE_WRONG, -1},
        {"reject without error",
         {0x04, 0x9B, 0x0A, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         USB_CC_API_STATUS_MAILSIZE_WRONG,
         -1},
        {"update-status primitive", {0x32, 0x9B, 0x02, 0x00, 0x00, 0x01}, USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED, -1},
        {"command 13", {0x02, 0x9B, 0x02, 0x00, 13, 0x01}, USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED, 13},
        {"version 3", {0x02, 0x9B, 0x02, 0x00, 4, 0x03}, USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED, 4},
    });
    UsbCcApiMailTypeVeneer mt{};
    uint8_t cmd = 255;
    uint64_t id = 0;
    UsbCcApiErrTypeVeneer err{};
    EXPECT_EQ(CallControlVeneer::HandleIncomingMail("call-bad", nullptr, nullptr, 6, mt, cmd, id, err),
              USB_CC_API_STATUS_NULL_POINTER_RECEIVED);
    // Well formed, but its primitive 0x9B01 is not that of a reject (0x9B04), so there is no error
    // to extract.
    Bytes notRej{0x01, 0x9B, 0x02, 0x00, 0x0C, 0x01};
    EXPECT_EQ(CallControlVeneer::GetErrorType("call-bad", nullptr, notRej.data(), notRej.size(), err),
              USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED);
    std::vector<uint8_t> buf;
    EXPECT_EQ(CallControlVeneer::GenerateCcCommandIndicationMail("call-bad", nullptr, USB_CC_API_CMD_SP_TO_HS_PING, buf,
                                                                 6, 0),
              USB_CC_API_STATUS_WRONG_ALLOCATED_SIZE);
    uint32_t size = 0;
    EXPECT_EQ(CallControlVeneer::GetMailSize("call-bad", nullptr, PC_USB_CC_API_SP_COMMAND_RES, 1, size),
              USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED);
}

TEST(UpdateStatusDecoder, RejectsMalformedMailsWithTheirStatus) {
    runCallCases<UpdateStatusVeneer, UsbUsApiMailTypeVeneer, UsbUsApiErrTypeVeneer>({
        {"invalid mail type 0", {0x00, 0x00, 0x02, 0x00, 0x00, 0x01}, USB_US_API_STATUS_COMMAND_NOT_SUPPORTED, -1},
        {"truncated", {0x32, 0x9B, 0x0A, 0x00, 0x00}, USB_US_API_STATUS_MAILSIZE_WRONG, -1},
        {"command 2", {0x32, 0x9B, 0x02, 0x00, 0x02, 0x01}, USB_US_API_STATUS_COMMAND_NOT_SUPPORTED, 2},
        {"version 7", {0x32, 0x9B, 0x02, 0x00, 0x01, 0x07}, USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED, 1},
    });
}

namespace {
int traceCalls = 0;
int32_t countTrace(uint8_t, const char*, const char*, const char*) {
    ++traceCalls;
    return 0;
}
std::string lastTraceText;
int32_t keepTrace(uint8_t, const char*, const char*, const char* text) {
    lastTraceText = text;
    return 0;
}
}  // namespace

TEST(TargetTraceDecoder, RejectsMalformedRecordsWithoutLogging) {
    TargetTraceVeneer::SetLogCallBackFunction("trace-bad", countTrace);
    struct Case {
        const char* name;
        Bytes mail;
        UsbPcLogApiStatusTypeVeneer status;
    };
    // In the first row the last two bytes announce a text of 16 bytes and none follow; in the
    // second the final 9 announces a file name that the mail does not contain.
    const std::vector<Case> cases = {
        {"text longer than the mail",
         {0x00, 0x9C, 0x05, 0x00, 1, 2, 2, 0x10, 0x00},
         USB_PC_LOG_API_STATUS_MAILSIZE_WRONG},
        {"file length past the end", {0x00, 0x9C, 0x06, 0x00, 0, 2, 2, 1, 0, 9}, USB_PC_LOG_API_STATUS_MAILSIZE_WRONG},
        {"command 2", {0x00, 0x9C, 0x02, 0x00, 2, 2}, USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED},
        {"version 9", {0x00, 0x9C, 0x02, 0x00, 1, 9}, USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED},
        {"call-control primitive", {0x00, 0x9B, 0x02, 0x00, 1, 2}, USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbPcLogApiMailTypeVeneer mt{};
        auto cmd = USB_PC_LOG_API_CMD_MAX;
        UsbPcLogApiErrTypeVeneer err{};
        EXPECT_EQ(
            TargetTraceVeneer::HandleIncomingMail("trace-bad", nullptr, c.mail.data(), c.mail.size(), mt, cmd, err),
            c.status);
    }
    // A decoder that logged before it had checked all the lengths would return the right status
    // and still fail here.
    EXPECT_EQ(traceCalls, 0);
}

// The text length is 3, and the newline is replaced by one '?', so the length stays the same and
// the trace cannot break a log line in two.
TEST(TargetTraceDecoder, ControlCharactersInTracesAreMadeHarmless) {
    TargetTraceVeneer::SetLogCallBackFunction("trace-ctl", keepTrace);
    Bytes mail{0x00, 0x9C, 0x08, 0x00, 1, 2, 2, 0x03, 0x00, 'a', '\n', 'b'};
    UsbPcLogApiMailTypeVeneer mt{};
    auto cmd = USB_PC_LOG_API_CMD_MAX;
    UsbPcLogApiErrTypeVeneer err{};
    ASSERT_EQ(TargetTraceVeneer::HandleIncomingMail("trace-ctl", nullptr, mail.data(), mail.size(), mt, cmd, err), 0);
    EXPECT_EQ(lastTraceText, "a?b");
}

TEST(Descriptions, FallbacksNameTheValue) {
    using namespace usbprotocols;
    // Values without a name give a message with the number in decimal. Some of those used here are
    // gaps inside a range, such as setting 52 while 56 has a name, so a check against the highest
    // value alone would not do.
    EXPECT_EQ(description(static_cast<UsbCfgApiStatusTypeVeneer>(5)), "ILLEGAL USB_CFG_API_STATUS CODE: 5!");
    EXPECT_EQ(description(static_cast<UsbCfgApiStatusTypeVeneer>(156)), "ILLEGAL USB_CFG_API_STATUS CODE: 156!");
    EXPECT_EQ(description(USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN), "USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN");
    EXPECT_EQ(description(static_cast<UsbCfgApiCmdTypeVeneer>(35)), "ILLEGAL USB_CFG_API_CMD: 35!");
    EXPECT_EQ(description(USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG), "USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG");
    EXPECT_EQ(description(static_cast<UsbCfgApiSettingsTypeVeneer>(52)), "ILLEGAL USB_CFG_API_SETTING: 52!");
    EXPECT_EQ(description(static_cast<UsbCfgApiSettingsTypeVeneer>(56)), "USB_CFG_API_SETTINGS_PRIO_INC_CALL");
    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(24)), "M46");
    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(26)), "ILLEGAL DEVICE TYPE: 26!");
    EXPECT_EQ(description(static_cast<UsbCcApiMailTypeVeneer>(0x9B05)), "ILLEGAL USB_CC_API MAIL TYPE: 39685!");
    EXPECT_EQ(description(USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL), "USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL");
    EXPECT_EQ(description(USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ), "USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ");
    EXPECT_EQ(description(static_cast<UsbPcLogApiStatusTypeVeneer>(9)), "ILLEGAL USB_PC_LOG_API_STATUS VALUE: 9!");
    EXPECT_EQ(description(static_cast<UsbPcLogApiCmdTypeVeneer>(2)), "ILLEGAL USB_PC_LOG_API_CMD VALUE: 2!");
    EXPECT_EQ(description(USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN), "USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN");
}
