// Checks the golden vectors of docs/usb-protocols-vectors.json against the host
// codecs: host-to-base vectors must be built byte for byte, base-to-host vectors
// must decode (also with report padding behind them) to the listed fields.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UsbProtocols/CallControlVeneer.h"
#include "UsbProtocols/ConfigurationVeneer.h"
#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareFile.h"
#include "UsbProtocols/TargetTraceVeneer.h"
#include "UsbProtocols/UpdateStatusVeneer.h"
#include "UsbProtocols/WireCodec.h"

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads two hex digits at a time, so "049B" becomes the bytes 0x04 and 0x9B. The bound `i + 1 <
// hex.size()` makes empty text yield no bytes and leaves a lone last digit unread. A pair that
// does not start with a hex digit makes std::stoul throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Takes vector fields directly; get() throws if the JSON value is not a string.
Bytes fromHex(const json& hex) { return fromHex(hex.get<std::string>()); }
// Needed for string literals: a `const char*` converts equally well to std::string and to json, so
// without this overload the call would be ambiguous.
Bytes fromHex(const char* hex) { return fromHex(std::string(hex)); }

// Returns a copy of the "vectors" array, so the parsed document need not outlive the call. The
// EXPECT only records a file that cannot be opened; parsing the failed stream then throws, which
// ends the test.
json loadVectors() {
    std::ifstream in(USB_PROTOCOL_VECTORS);
    EXPECT_TRUE(in.good()) << USB_PROTOCOL_VECTORS;
    return json::parse(in)["vectors"];
}

// Appends 40 zero bytes to its own copy, so a 7-byte mail is handed over as 47 bytes. A decoder
// therefore has to take the mail's length from its content and not from the buffer size.
Bytes padded(Bytes b) {
    b.resize(b.size() + 40, 0);
    return b;
}

// Each vector gets a serial number of its own, so no state leaks between them.
std::string serialFor(const json& v) { return "vec-" + v["name"].get<std::string>(); }

// Puts the codec into the state the vector describes, then asks for the mail size, generates the
// mail and compares it with the expected bytes. Settings, tool info and command version are not
// passed to the generating calls; the codec has to find them under the serial number, so the state
// must be set first.
void checkConfigBuild(const json& v, const Bytes& expected) {
    const std::string serial = serialFor(v);
    // Since `f` is const, operator[] must not be used with an absent key. Optional fields are
    // therefore tested with contains() before they are read here, or read through value() with a
    // default in the decode checks.
    const json& f = v["fields"];
    const auto mailType = static_cast<UsbCfgApiMailTypeVeneer>(f["mailType"].get<int>());
    const auto cmd = static_cast<UsbCfgApiCmdTypeVeneer>(f["command"].get<int>());
    if (f["version"] == 1 && mailType == PC_USB_CFG_API_COMMAND_IND) {
        // Reach version 1 the way a base does: reject with COMMAND_VERSION_UNKNOWN.
        Bytes rej{0x02, 0x99, 0x03, 0x00, static_cast<uint8_t>(cmd), 0x01, 146};
        // These three only receive the decoded reject and are not looked at. What counts is the
        // version the codec remembers for this serial and command, which the size and generate
        // calls below depend on.
        UsbCfgApiMailTypeVeneer mt{};
        UsbCfgApiCmdTypeVeneer c{};
        UsbCfgApiStatusTypeVeneer err{};
        ASSERT_EQ(ConfigurationVeneer::HandleIncomingMail(serial.c_str(), nullptr, rej.data(), 7, mt, c, err), 0);
    }
    // Each entry is a pair of setting number and value; checkConfigDecode reads the same layout
    // back through GetSetting.
    if (f.contains("settings")) {
        for (auto& s : f["settings"])
            ASSERT_EQ(ConfigurationVeneer::SetSetting(serial.c_str(), nullptr,
                                                      static_cast<UsbCfgApiSettingsTypeVeneer>(s[0].get<int>()),
                                                      s[1].get<int>()),
                      0);
    }
    if (f.contains("toolInfo")) {
        auto t = f["toolInfo"];
        ASSERT_EQ(ConfigurationVeneer::SaveToolInfo(serial.c_str(), nullptr, t[0].get<uint32_t>(), t[1].get<uint32_t>(),
                                                    t[2].get<uint32_t>(), t[3].get<uint32_t>(), t[4].get<uint8_t>()),
                  0);
    }
    // A mail that carries the local time would differ on each run, so the clock is replaced by the
    // vector's fixed time.
    if (f.contains("time")) {
        auto t = f["time"];
        // The lambda holds its own copy of the JSON array, so it stays valid after this block
        // ends, when the codec calls it during generation.
        usbprotocols::setLocalTimeSource([t] {
            std::tm tm{};
            // std::tm counts years from 1900 and months from zero: a vector with 2024 and 5 gives
            // tm_year 124 and tm_mon 4. Fields not set here, such as the weekday, stay zero.
            tm.tm_year = t[0].get<int>() - 1900;
            tm.tm_mon = t[1].get<int>() - 1;
            tm.tm_mday = t[2].get<int>();
            tm.tm_hour = t[3].get<int>();
            tm.tm_min = t[4].get<int>();
            tm.tm_sec = t[5].get<int>();
            return tm;
        });
    }
    Bytes mail;
    uint32_t size = 0;
    // Three ways to build follow: a reject needs the error for both its size and its content, a
    // command with EHS data needs two sizes, and the rest need mail type and command only. In each
    // one the size call comes first because its result goes into the generating call.
    if (mailType == PC_USB_CFG_API_COMMAND_REJ) {
        auto err = static_cast<UsbCfgApiStatusTypeVeneer>(f["error"].get<int>());
        ASSERT_EQ(ConfigurationVeneer::GetRejMailSize(serial.c_str(), nullptr, err, size), 0);
        ASSERT_EQ(ConfigurationVeneer::GenerateCfgCommandRejectMail(serial.c_str(), nullptr, mail, size, cmd, err), 0);
    } else if (f.contains("ehsData")) {
        Bytes ehs = fromHex(f["ehsData"]);
        uint32_t dataSize = 0;
        // Fills two numbers from the length of the data: the size of the whole mail and the size
        // of the data part. The generating call takes both, in separate arguments.
        ASSERT_EQ(ConfigurationVeneer::GetEhsMailSizes(serial.c_str(), nullptr, cmd, size, dataSize,
                                                       static_cast<uint32_t>(ehs.size())),
                  0);
        ASSERT_EQ(ConfigurationVeneer::GenerateCfgEhsCommandIndicationMail(serial.c_str(), nullptr, cmd, mail, size,
                                                                           ehs.data(), dataSize),
                  0);
    } else {
        ASSERT_EQ(ConfigurationVeneer::GetMailSize(serial.c_str(), nullptr, mailType, cmd, size), 0);
        ASSERT_EQ(ConfigurationVeneer::GenerateCfgCommandIndicationMail(serial.c_str(), nullptr, cmd, mail, size), 0);
    }
    // Swaps the vector's fixed time for an empty source, so that it does not carry over into the
    // vectors built afterwards.
    usbprotocols::setLocalTimeSource({});
    EXPECT_EQ(mail, expected);
}

// Decodes one padded mail and then queries the codec under the same serial number, because device
// info, settings and registrations are not returned by HandleIncomingMail but kept for later
// getter calls.
void checkConfigDecode(const json& v, const Bytes& mail) {
    const std::string serial = serialFor(v);
    const json& f = v["fields"];
    Bytes p = padded(mail);
    UsbCfgApiMailTypeVeneer mt{};
    // Starts at the MAX value so that a command the decoder never wrote does not pass for a real
    // one.
    UsbCfgApiCmdTypeVeneer cmd = USB_CFG_API_CMD_MAX;
    UsbCfgApiStatusTypeVeneer err{};
    auto status = ConfigurationVeneer::HandleIncomingMail(serial.c_str(), nullptr, p.data(),
                                                          static_cast<uint32_t>(p.size()), mt, cmd, err);
    // A vector without a "status" field expects 0. Mail type and command are compared whatever the
    // status is, so the decoder has to fill them in for a mail it answers with another status too.
    EXPECT_EQ(status, f.value("status", 0));
    EXPECT_EQ(mt, f["mailType"].get<int>());
    EXPECT_EQ(cmd, f["command"].get<int>());
    if (f.contains("error")) {
        EXPECT_EQ(err, f["error"].get<int>());
    }
    if (f.contains("deviceInfo")) {
        // JSON object keys are text, so the item number has to be converted back: the key "7"
        // selects item 7.
        for (auto& [item, value] : f["deviceInfo"].items())
            EXPECT_EQ(ConfigurationVeneer::GetDeviceInfo(serial.c_str(), nullptr,
                                                         static_cast<ConfDeviceInfoTypeVeneer>(std::stoi(item))),
                      value.get<uint32_t>())
                << "item " << item;
    }
    if (f.contains("deviceInfoArrays")) {
        for (auto& [item, hex] : f["deviceInfoArrays"].items()) {
            auto id = static_cast<ConfDeviceInfoTypeVeneer>(std::stoi(item));
            // The start values 0xFFFF and 0xEE cannot be mistaken for an empty result. For an
            // array of length zero the codec must really set the size to 0 and clear the buffer,
            // or the comparison fails.
            uint16_t n = 0xFFFF;
            ASSERT_EQ(ConfigurationVeneer::GetDeviceInfoArraySize(serial.c_str(), nullptr, id, n), 0);
            Bytes got{0xEE};
            ASSERT_EQ(ConfigurationVeneer::GetDeviceInfoArraySetting(serial.c_str(), nullptr, id, got, n), 0);
            EXPECT_EQ(got, fromHex(hex.get<std::string>())) << "item " << item;
        }
    }
    if (f.contains("settings")) {
        for (auto& s : f["settings"])
            EXPECT_EQ(ConfigurationVeneer::GetSetting(serial.c_str(), nullptr,
                                                      static_cast<UsbCfgApiSettingsTypeVeneer>(s[0].get<int>())),
                      s[1].get<int>());
    }
    if (f.contains("registrations")) {
        uint32_t count = 0;
        ASSERT_EQ(ConfigurationVeneer::GetRegistrationInfo(serial.c_str(), CONF_REGISTRATION_INFO_COUNT, 0, count), 0);
        // Stops here on a mismatch, because the loop below uses the codec's count to index the
        // vector's list, and reading past the end of a const JSON array is undefined.
        ASSERT_EQ(count, f["registrations"].size());
        for (uint8_t i = 0; i < count; ++i) {
            // Each row holds the device ID, the IPUI as hex text and the connected flag, in that
            // order; the IPUI is requested as 5 bytes.
            const auto& r = f["registrations"][i];
            uint32_t id = 0, connected = 0;
            Bytes ipui;
            EXPECT_EQ(ConfigurationVeneer::GetRegistrationInfo(serial.c_str(), CONF_REGISTRATION_INFO_DEVICE_ID, i, id),
                      0);
            EXPECT_EQ(ConfigurationVeneer::GetRegistrationInfo(serial.c_str(), CONF_REGISTRATION_INFO_CONNECTED, i,
                                                               connected),
                      0);
            EXPECT_EQ(
                ConfigurationVeneer::GetRegistrationInfoArray(serial.c_str(), CONF_REGISTRATION_INFO_IPUI, i, 5, ipui),
                0);
            EXPECT_EQ(id, r[0].get<uint32_t>());
            EXPECT_EQ(ipui, fromHex(r[1]));
            EXPECT_EQ(connected, r[2].get<uint32_t>());
        }
    }
}

// Call control and update status share the layout; the two codecs differ in types.
template <class Veneer, class MailType, class Err>
void checkCallDecode(const json& v, const Bytes& mail) {
    const std::string serial = serialFor(v);
    const json& f = v["fields"];
    Bytes p = padded(mail);
    MailType mt{};
    // 255 and 0xDEAD are start values that show up if the decoder leaves its outputs alone; a call
    // ID of 0 in a vector could otherwise match without having been written.
    uint8_t cmd = 255;
    uint64_t callId = 0xDEAD;
    Err err{};
    auto status = Veneer::HandleIncomingMail(serial.c_str(), nullptr, p.data(), static_cast<uint32_t>(p.size()), mt,
                                             cmd, callId, err);
    EXPECT_EQ(status, f.value("status", 0));
    EXPECT_EQ(mt, f["mailType"].get<int>());
    EXPECT_EQ(cmd, f["command"].get<int>());
    // The call ID is compared only after a successful decode, unlike the mail type and command
    // above, which must be right in either case.
    if (status == 0) {
        EXPECT_EQ(callId, f["callId"].get<uint64_t>());
    }
    if (f.contains("error")) {
        EXPECT_EQ(err, f["error"].get<int>());
    }
}

// Makes the codec fall back to version 1 for one command of one base by feeding it a reject as if
// the base had sent it. The decoded outputs are thrown away; the remembered version is the result.
// It must run before the size is asked for. A failed ASSERT leaves only this function, and the
// caller goes on to build.
void downgradeCall(const std::string& serial, bool callControl, uint8_t cmd) {
    UsbCcApiMailTypeVeneer cmt{};
    UsbUsApiMailTypeVeneer umt{};
    uint8_t c = 0;
    uint64_t id = 0;
    UsbCcApiErrTypeVeneer cerr{};
    UsbUsApiErrTypeVeneer uerr{};
    if (callControl) {
        Bytes rej = usbprotocols::buildCallReject(PC_USB_CC_API_COMMAND_REJ, cmd, 0, 2);
        ASSERT_EQ(
            CallControlVeneer::HandleIncomingMail(serial.c_str(), nullptr, rej.data(), rej.size(), cmt, c, id, cerr),
            0);
    } else {
        Bytes rej = usbprotocols::buildCallReject(USB_US_API_COMMAND_REJ, cmd, 0, 2);
        ASSERT_EQ(
            UpdateStatusVeneer::HandleIncomingMail(serial.c_str(), nullptr, rej.data(), rej.size(), umt, c, id, uerr),
            0);
    }
}

// Builds either a reject or a command indication and compares the bytes. The two take the command
// number as different enum types, one for each direction, so the raw number is cast separately in
// each branch.
void checkCallControlBuild(const json& v, const Bytes& expected) {
    const std::string serial = serialFor(v);
    const json& f = v["fields"];
    const uint8_t cmd = f["command"].get<uint8_t>();
    Bytes mail;
    uint32_t size = 0;
    if (f["mailType"] == PC_USB_CC_API_COMMAND_REJ) {
        auto err = static_cast<UsbCcApiErrTypeVeneer>(f["error"].get<int>());
        ASSERT_EQ(CallControlVeneer::GetRejMailSize(serial.c_str(), nullptr, err, size), 0);
        ASSERT_EQ(CallControlVeneer::GenerateCommandRejectMail(
                      serial.c_str(), nullptr, static_cast<UsbCcApiCmdHsToSpTypeVeneer>(cmd), err, mail, size),
                  0);
    } else {
        // Has to come before GetMailSize, since the size depends on the remembered version: for
        // command 11 the fallback test below sees 14 bytes before the reject and a 6-byte mail
        // after it.
        if (f["version"] == 1) downgradeCall(serial, true, cmd);
        ASSERT_EQ(CallControlVeneer::GetMailSize(serial.c_str(), nullptr, PC_USB_CC_API_SP_COMMAND_IND, cmd, size), 0);
        ASSERT_EQ(CallControlVeneer::GenerateCcCommandIndicationMail(serial.c_str(), nullptr,
                                                                     static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd),
                                                                     mail, size, f["callId"].get<uint64_t>()),
                  0);
    }
    EXPECT_EQ(mail, expected);
}

// Same course as checkCallControlBuild, but the mail that is not a reject is a confirm, and the
// command goes in as a plain number in both branches.
void checkUpdateStatusBuild(const json& v, const Bytes& expected) {
    const std::string serial = serialFor(v);
    const json& f = v["fields"];
    const uint8_t cmd = f["command"].get<uint8_t>();
    Bytes mail;
    uint32_t size = 0;
    if (f["mailType"] == USB_US_API_COMMAND_REJ) {
        auto err = static_cast<UsbUsApiErrTypeVeneer>(f["error"].get<int>());
        ASSERT_EQ(UpdateStatusVeneer::GetRejMailSize(serial.c_str(), nullptr, err, size), 0);
        ASSERT_EQ(UpdateStatusVeneer::GenerateCommandRejectMail(serial.c_str(), nullptr, cmd, err, mail, size), 0);
    } else {
        if (f["version"] == 1) downgradeCall(serial, false, cmd);
        ASSERT_EQ(UpdateStatusVeneer::GetMailSize(serial.c_str(), nullptr, USB_US_API_HS_COMMAND_CFM, cmd, size), 0);
        ASSERT_EQ(UpdateStatusVeneer::GenerateCommandConfirmMail(serial.c_str(), nullptr, cmd, mail, size,
                                                                 f["callId"].get<uint64_t>()),
                  0);
    }
    EXPECT_EQ(mail, expected);
}

// Holds its own copies of the texts, so a captured line stays readable after the callback's
// pointers are gone.
struct TraceLine {
    uint8_t level;
    std::string file, function, text;
};
// Global because the callback has no context argument through which a caller could pass its own
// list.
std::vector<TraceLine> traceLines;
// Builds std::string from each pointer, so none of them may be null; a trace without file or
// function must arrive with empty texts, which is also what checkTrace expects.
int32_t captureTrace(uint8_t level, const char* file, const char* function, const char* text) {
    traceLines.push_back({level, file, function, text});
    return 0;
}

// Handles both directions: a host-to-base vector is a reject that is built and compared, while a
// base-to-host vector is a trace mail whose content arrives through the callback.
void checkTrace(const json& v, const Bytes& mail) {
    const std::string serial = serialFor(v);
    const json& f = v["fields"];
    if (v["direction"] == "host-to-base") {
        Bytes built;
        uint32_t size = 0;
        auto err = static_cast<UsbPcLogApiErrTypeVeneer>(f["error"].get<int>());
        ASSERT_EQ(TargetTraceVeneer::GetRejMailSize(serial.c_str(), nullptr, err, size), 0);
        ASSERT_EQ(TargetTraceVeneer::GenerateCommandRejectMail(
                      serial.c_str(), nullptr, static_cast<UsbPcLogApiCmdTypeVeneer>(f["command"].get<int>()), err,
                      built, size),
                  0);
        EXPECT_EQ(built, mail);
        return;
    }
    // The callback is registered per serial number and must be in place before the mail is
    // handled, because the captured line is read straight after that call. Clearing the list drops
    // lines left by earlier vectors.
    TargetTraceVeneer::SetLogCallBackFunction(serial.c_str(), captureTrace);
    traceLines.clear();
    Bytes p = padded(mail);
    UsbPcLogApiMailTypeVeneer mt{};
    UsbPcLogApiCmdTypeVeneer cmd = USB_PC_LOG_API_CMD_MAX;
    UsbPcLogApiErrTypeVeneer err{};
    ASSERT_EQ(TargetTraceVeneer::HandleIncomingMail(serial.c_str(), nullptr, p.data(), p.size(), mt, cmd, err), 0);
    EXPECT_EQ(mt, f["mailType"].get<int>());
    EXPECT_EQ(cmd, f["command"].get<int>());
    // Exactly one line per mail; the ASSERT also protects the accesses to element 0 below.
    ASSERT_EQ(traceLines.size(), 1u);
    EXPECT_EQ(traceLines[0].level, f["level"].get<int>());
    EXPECT_EQ(traceLines[0].text, f["logText"].get<std::string>());
    EXPECT_EQ(traceLines[0].file, f.value("file", ""));
    EXPECT_EQ(traceLines[0].function, f.value("function", ""));
}

// Parses a base-to-host mail into one common struct, or picks the builder by primitive for the
// other direction, then compares. These calls take no serial number: all they need is in their
// arguments.
void checkEngine(const json& v, const Bytes& mail) {
    using namespace usbprotocols;
    const json& f = v["fields"];
    const int prim = f["primitive"].get<int>();
    if (v["direction"] == "base-to-host") {
        FwuBaseMail m;
        Bytes p = padded(mail);
        ASSERT_TRUE(parseFwuBaseMail(p.data(), p.size(), m));
        EXPECT_EQ(m.primitive, prim);
        // Fields a vector does not list must come out of the parser as 0, so values that do not
        // belong to a primitive may not be left filled in.
        EXPECT_EQ(m.session, f.value("session", 0));
        EXPECT_EQ(m.result, f.value("result", 0));
        EXPECT_EQ(m.chunkSize, f.value("chunkSize", 0));
        EXPECT_EQ(m.window, f.value("window", 0));
        // value() returns the type of its default, so `0u` keeps the offset unsigned; with a plain
        // 0 an offset above the int range would be converted to int first.
        EXPECT_EQ(m.nextOffset, f.value("nextOffset", 0u));
        EXPECT_EQ(m.restart, f.value("restart", 0));
        EXPECT_EQ(m.ready, f.value("ready", 0));
        return;
    }
    Bytes built;
    if (prim == FWU_START_REQ) {
        FwuStartRequest r;
        // decltype follows the struct's own field types, so the conversions stay right if a
        // field's width changes.
        r.session = f["session"].get<decltype(r.session)>();
        r.fileSize = f["fileSize"].get<decltype(r.fileSize)>();
        r.deviceId = f["deviceId"].get<decltype(r.deviceId)>();
        Bytes bt = fromHex(f["buildTime"]);
        // Copies all decoded bytes without a bounds check, so the vector's build time must not be
        // longer than the field.
        std::copy(bt.begin(), bt.end(), r.buildTime);
        r.flags = f["flags"].get<decltype(r.flags)>();
        r.chunkSize = f["chunkSize"].get<decltype(r.chunkSize)>();
        r.window = f["window"].get<decltype(r.window)>();
        r.crc32 = f["crc32"].get<decltype(r.crc32)>();
        built = buildFwuStartReq(r);
    } else if (prim == FWU_DATA_IND) {
        Bytes d = fromHex(f["data"]);
        built = buildFwuDataInd(f["session"].get<uint16_t>(), f["offset"].get<uint32_t>(), d.data(), d.size());
    } else if (prim == FWU_END_REQ) {
        built = buildFwuEndReq(f["session"].get<uint16_t>(), f["fileSize"].get<uint32_t>(), f["crc32"].get<uint32_t>());
    } else if (prim == FWU_ABORT_IND) {
        built = buildFwuAbortInd(f["session"].get<uint16_t>(), f["reason"].get<uint8_t>());
    }
    // With a primitive that none of the branches knows, `built` is still empty and the comparison
    // fails, so a new kind of host mail needs a branch above.
    EXPECT_EQ(built, mail);
}

// The vector holds a whole firmware file, not just its header, so its size serves for both length
// arguments of the parser and the payload can be checked too.
void checkFile(const json& v, const Bytes& file) {
    const json& f = v["fields"];
    usbprotocols::FwuFileInfo info;
    std::string error;
    ASSERT_TRUE(usbprotocols::parseFwuHeader(file.data(), file.size(), file.size(), info, error)) << error;
    EXPECT_EQ(info.deviceId, f["deviceId"].get<uint32_t>());
    EXPECT_EQ(info.modelName, f["modelName"].get<std::string>());
    EXPECT_EQ(info.variant, f["variant"].get<std::string>());
    EXPECT_EQ(Bytes(info.buildTime.begin(), info.buildTime.end()), fromHex(f["buildTime"]));
    EXPECT_EQ(info.payloadLength, f["payloadLength"].get<uint32_t>());
    EXPECT_EQ(info.payloadCrc, f["crc32"].get<uint32_t>());
    // The payload starts at offset 72, and 72 + payloadLength must not exceed the file's size.
    // Recomputing the CRC ties the header's value to the actual bytes; the comparison above only
    // ties it to the vector. The next check covers the whole file, header included.
    EXPECT_EQ(usbprotocols::crc32Of(file.data() + 72, info.payloadLength), info.payloadCrc);
    EXPECT_EQ(usbprotocols::crc32Of(file.data(), file.size()), f["fileCrc32"].get<uint32_t>());
}

}  // namespace

// Sends each vector to the check for its protocol and direction. An ASSERT that fails inside a
// check returns from that check only, so the loop continues and one run can report several bad
// vectors.
TEST(GoldenVectors, EveryVectorMatchesTheHostCodecs) {
    json vectors = loadVectors();
    // Without a lower limit an empty or badly cut list would pass, as the loop would have little
    // or nothing to compare.
    ASSERT_GT(vectors.size(), 30u);
    int checked = 0;
    for (const json& v : vectors) {
        // Adds the vector's name to failures reported in this pass, including those from the
        // helper functions, whose own line numbers do not tell which vector was at fault.
        SCOPED_TRACE(v["name"].get<std::string>());
        const Bytes bytes = fromHex(v["hex"]);
        const std::string proto = v["protocol"].get<std::string>();
        const bool host = v["direction"] == "host-to-base";
        if (proto == "configuration") {
            host ? checkConfigBuild(v, bytes) : checkConfigDecode(v, bytes);
        } else if (proto == "callControl") {
            host ? checkCallControlBuild(v, bytes)
                 : checkCallDecode<CallControlVeneer, UsbCcApiMailTypeVeneer, UsbCcApiErrTypeVeneer>(v, bytes);
        } else if (proto == "updateStatus") {
            host ? checkUpdateStatusBuild(v, bytes)
                 : checkCallDecode<UpdateStatusVeneer, UsbUsApiMailTypeVeneer, UsbUsApiErrTypeVeneer>(v, bytes);
        } else if (proto == "targetTrace") {
            checkTrace(v, bytes);
        } else if (proto == "firmwareEngine") {
            checkEngine(v, bytes);
        } else if (proto == "firmwareFile") {
            checkFile(v, bytes);
        } else if (proto == "firmwareStatus") {
            // Read by the headset layer at fixed offsets; nothing of the host codecs.
            EXPECT_EQ(bytes[0] | (bytes[1] << 8), v["fields"]["primitive"].get<int>());
        } else {
            // A protocol name without a branch counts as a failure, so vectors added for a new
            // protocol cannot be skipped silently.
            ADD_FAILURE() << "unknown protocol " << proto;
        }
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(vectors.size()));
}

// The version-1 vectors must follow from a reject of the version-2 mail.
TEST(GoldenVectors, VersionUnknownRejectMakesTheNextBuildUseVersionOne) {
    // The command version is kept per base for the process's life: each run of
    // this case (--gtest_repeat) takes a base that has not been rejected yet.
    static int runs = 0;
    const std::string base = "fallback-base-" + std::to_string(++runs);
    const char* serial = base.c_str();
    uint32_t size = 0;
    Bytes mail;
    // Shows that the base starts at version 2: before the reject, command 11 needs 14 bytes.
    ASSERT_EQ(CallControlVeneer::GetMailSize(serial, nullptr, PC_USB_CC_API_SP_COMMAND_IND, 11, size), 0);
    EXPECT_EQ(size, 14u);
    Bytes rej = fromHex("049B0B000B01050000000000000002");
    UsbCcApiMailTypeVeneer mt{};
    uint8_t cmd = 0;
    uint64_t id = 0;
    UsbCcApiErrTypeVeneer err{};
    ASSERT_EQ(CallControlVeneer::HandleIncomingMail(serial, nullptr, rej.data(), rej.size(), mt, cmd, id, err), 0);
    // The size has to be asked for again, since the 14 bytes from before the reject belong to the
    // version-2 mail; the version-1 mail expected below has 6.
    ASSERT_EQ(CallControlVeneer::GetMailSize(serial, nullptr, PC_USB_CC_API_SP_COMMAND_IND, 11, size), 0);
    ASSERT_EQ(CallControlVeneer::GenerateCcCommandIndicationMail(serial, nullptr, USB_CC_API_CMD_SP_TO_HS_MUSIC_OFF,
                                                                 mail, size, 0),
              0);
    EXPECT_EQ(mail, fromHex("009B02000B01"));
    // Other commands and other bases keep version 2.
    ASSERT_EQ(CallControlVeneer::GetMailSize(serial, nullptr, PC_USB_CC_API_SP_COMMAND_IND, 12, size), 0);
    EXPECT_EQ(size, 14u);
    ASSERT_EQ(CallControlVeneer::GetMailSize("other-base", nullptr, PC_USB_CC_API_SP_COMMAND_IND, 11, size), 0);
    EXPECT_EQ(size, 14u);
}
