// The base's codec against the golden vectors of the wire-format document, and
// its decoders against broken mails.
#include "Simulator/DeviceCodec.h"
#include "Simulator/FwuFile.h"
#include "Simulator/tests/support/TestHost.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>

namespace simulator {
namespace {

using nlohmann::json;

// The file is read and parsed by the initialiser of a local static, so this happens on the first
// call and later calls return the same object. A file that is absent or malformed makes
// json::parse throw, which fails the calling test instead of giving it an empty list.
const json& vectors() {
    static const json all = [] {
        std::ifstream in(KORVEL_USB_VECTORS_FILE);
        return json::parse(in);
    }();
    return all;
}

// Returns copies in the order of the file. Both lookups use at(), so a vector without a
// "direction" throws rather than being passed over.
std::vector<json> vectorsWhere(const std::string& direction) {
    std::vector<json> out;
    for (const auto& v : vectors().at("vectors"))
        if (v.at("direction") == direction) out.push_back(v);
    return out;
}

// Turns a build time in hex into the five-byte array the codec uses: "2405171430" becomes {0x24,
// 0x05, 0x17, 0x14, 0x30}. A shorter string leaves zeros at the end and a longer one is cut, so
// copy_n stays inside both buffers.
std::array<std::uint8_t, 5> five(const std::string& hex) {
    const Bytes b = fromHex(hex);
    std::array<std::uint8_t, 5> out{};
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 5), out.begin());
    return out;
}

// The tests below loop over the vectors and would pass without checking anything if the lists were
// empty. These lower bounds catch a wrong or truncated file; more vectors may be added freely.
TEST(DeviceCodecVectors, TheFileHoldsTheVectors) {
    EXPECT_GE(vectorsWhere("host-to-base").size(), 15u);
    EXPECT_GE(vectorsWhere("base-to-host").size(), 25u);
}

// Every host-to-base vector decodes (also with padding behind it) to the fields
// the file gives.
TEST(DeviceCodecVectors, HostMailsDecodeToTheirFields) {
    for (const auto& v : vectorsWhere("host-to-base")) {
        SCOPED_TRACE(v.at("name").get<std::string>());
        const Bytes mail = fromHex(v.at("hex").get<std::string>());
        // The same fields are expected with nine zero bytes behind the mail, because a mail taken
        // from a fixed-size report can have padding after it. The decoder therefore has to find
        // the end by the mail's own L and not by the size of the buffer.
        for (const std::size_t padding : {0u, 9u}) {
            Bytes padded = mail;
            padded.resize(mail.size() + padding, 0);
            // A fresh mail for each pass, so that a field left over from the previous decoding
            // cannot satisfy a check.
            HostMail m;
            ASSERT_EQ(decodeHostMail(padded, m), DecodeStatus::ok);
            // A vector lists just the fields its mail type has, and the checks below run for those
            // alone. A new field name in the file needs a new check here, or it is not compared.
            const json& f = v.at("fields");
            // "mailType" and "primitive" are two names in the file for the same decoded field.
            if (f.contains("mailType")) {
                EXPECT_EQ(m.primitive, f.at("mailType").get<int>());
            }
            if (f.contains("primitive")) {
                EXPECT_EQ(m.primitive, f.at("primitive").get<int>());
            }
            if (f.contains("command")) {
                EXPECT_EQ(m.command, f.at("command").get<int>());
            }
            if (f.contains("version")) {
                EXPECT_EQ(m.version, f.at("version").get<int>());
            }
            if (f.contains("callId")) {
                EXPECT_EQ(m.callId, f.at("callId").get<std::uint64_t>());
            }
            if (f.contains("error")) {
                EXPECT_EQ(m.error, f.at("error").get<int>());
            }
            if (f.contains("settings")) {
                // Each setting is an [id, value] pair. The vectors are compared element by
                // element, so the order of the entries on the wire counts too.
                std::vector<SettingEntry> expected;
                for (const auto& e : f.at("settings"))
                    expected.emplace_back(e.at(0).get<int>(), e.at(1).get<std::uint32_t>());
                EXPECT_EQ(m.settings, expected);
            }
            if (f.contains("ehsData")) {
                EXPECT_EQ(m.ehsData, fromHex(f.at("ehsData").get<std::string>()));
            }
            if (f.contains("time")) {
                // Six numbers in the order of TimeDate's members: year, month, day, hour, minute,
                // second.
                const auto& t = f.at("time");
                EXPECT_EQ(m.timeDate, (TimeDate{t.at(0).get<std::uint16_t>(), t.at(1).get<std::uint8_t>(),
                                                t.at(2).get<std::uint8_t>(), t.at(3).get<std::uint8_t>(),
                                                t.at(4).get<std::uint8_t>(), t.at(5).get<std::uint8_t>()}));
            }
            if (f.contains("toolInfo")) {
                // Four 16-bit numbers for the nested member, then one byte.
                const auto& t = f.at("toolInfo");
                EXPECT_EQ(m.toolInfo, (ToolInfo{{t.at(0).get<std::uint16_t>(), t.at(1).get<std::uint16_t>(),
                                                 t.at(2).get<std::uint16_t>(), t.at(3).get<std::uint16_t>()},
                                                t.at(4).get<std::uint8_t>()}));
            }
            if (f.contains("session")) {
                EXPECT_EQ(m.session, f.at("session").get<int>());
            }
            if (f.contains("fileSize")) {
                EXPECT_EQ(m.fileSize, f.at("fileSize").get<std::uint32_t>());
            }
            if (f.contains("deviceId")) {
                EXPECT_EQ(m.deviceId, f.at("deviceId").get<std::uint32_t>());
            }
            if (f.contains("buildTime")) {
                EXPECT_EQ(m.buildTime, five(f.at("buildTime").get<std::string>()));
            }
            if (f.contains("flags")) {
                EXPECT_EQ(m.flags, f.at("flags").get<int>());
            }
            if (f.contains("chunkSize")) {
                EXPECT_EQ(m.chunkSize, f.at("chunkSize").get<int>());
            }
            if (f.contains("window")) {
                EXPECT_EQ(m.window, f.at("window").get<int>());
            }
            if (f.contains("crc32")) {
                EXPECT_EQ(m.crc32, f.at("crc32").get<std::uint32_t>());
            }
            if (f.contains("offset")) {
                EXPECT_EQ(m.offset, f.at("offset").get<std::uint32_t>());
            }
            if (f.contains("data")) {
                EXPECT_EQ(m.data, fromHex(f.at("data").get<std::string>()));
            }
            if (f.contains("reason")) {
                EXPECT_EQ(m.reason, f.at("reason").get<int>());
            }
        }
    }
}

// Every base-to-host vector is built byte for byte by the base's encoders.
TEST(DeviceCodecVectors, BaseMailsAreBuiltByteForByte) {
    // The builders are keyed by the vector's name in the file. They are functions, so an encoder
    // runs inside the loop below, under the SCOPED_TRACE of its vector.
    const std::map<std::string, std::function<Bytes()>> builders = {
        {"cfg_res_get_hs_info",
         [] {
             // Command, version, then the body. 300 does not fit one byte and 70000 does not fit
             // two, so the two number items cover widths two and four with values that use more
             // than the low byte.
             return cfgResult(0, 2,
                              deviceInfoBody({{3, {0x01}},
                                              {4, {0x1A}},
                                              {5, {0x24, 0x05, 0x17, 0x14, 0x30}},
                                              {6, {0x12}},
                                              {10, {0x07}},
                                              {7, {0x02}},
                                              {8, {0x03}},
                                              {9, {0x24, 0x03, 0x15, 0x10, 0x30}},
                                              {11, {0x01}},
                                              {12, {0x09, 0x04, 0x07, 0x04}},
                                              {16, numberItem(300, 2)},
                                              {17, numberItem(70000, 4)},
                                              {18, {0x01}},
                                              {19, {0x46}},
                                              {20, {0x00, 0x12, 0x34, 0x56, 0x78}}}));
         }},
        {"cfg_res_get_mxx_config",
         [] {
             // The version is given twice and both must agree: cfgResult writes it into the mail,
             // settingsBody chooses the entry layout by it. In version 2 an entry is one id byte
             // and a four-byte value, so these three entries take 15 bytes.
             return cfgResult(4, 2, settingsBody({{0, 1}, {8, 4}, {44, 65278}}, 2));
         }},
        {"cfg_res_get_mxx_config_v1",
         [] {
             // The same settings in version 1, where a value has two bytes and the three entries
             // take 9. 65278 still fits into 16 bits, so no value is lost between the versions.
             return cfgResult(4, 1, settingsBody({{0, 1}, {8, 4}, {44, 65278}}, 1));
         }},
        {"cfg_res_get_registrations",
         [] {
             // An entry has ten bytes: the id in little-endian order, five further bytes and a
             // flag. One entry has the flag set and one has it clear, so both values of that byte
             // are compared.
             return cfgResult(18, 2,
                              registrationsBody({{0x01020304, {0x00, 0x11, 0x22, 0x33, 0x44}, true},
                                                 {0x0A0B0C0D, {0x55, 0x66, 0x77, 0x88, 0x99}, false}}));
         }},
        {"cfg_res_battery",
         [] {
             return cfgResult(36, 2, deviceInfoBody({{18, {0x00}}, {19, {30}}}));
         }},
        {"cfg_rej_base", [] { return cfgReject(2, 143); }},
        {"cfg_rej_base_version", [] { return cfgReject(0, 146); }},
        {"cfg_res_unknown_version", [] { return cfgResult(0, 3, {}); }},
        {"cc_res_ping", [] { return callMail(primitive::ccSpCommandRes, 12, 2, 7); }},
        {"cc_req_hook_off", [] { return callMail(primitive::ccHsCommandReq, 1, 2, 42); }},
        {"cc_req_mute_on_v1", [] { return callMail(primitive::ccHsCommandReq, 9, 1, 0); }},
        {"cc_rej_base", [] { return callReject(primitive::ccCommandRej, 11, 5, 2); }},
        {"cc_req_unknown_version",
         [] {
             // callMail chooses the body by the version, so the mail is built as version 2 and
             // patched afterwards. The version is byte 5, behind two bytes of primitive, two of L
             // and the command.
             Bytes m = callMail(primitive::ccHsCommandReq, 3, 2, 1);
             m[5] = 9;  // a version no host knows, body as in version 2
             return m;
         }},
        {"us_req_mute_on", [] { return callMail(primitive::usHsCommandReq, 0, 2, 0x99); }},
        {"us_rej_base", [] { return callReject(primitive::usCommandRej, 0, 0x99, 2); }},
        {"trace_assert", [] { return traceAssert(4, 123, "main.c", "init", "boom", 2); }},
        {"trace_assert_v1", [] { return traceAssert(3, 7, "a.c", "ignored in version 1", "low", 1); }},
        {"trace_simple", [] { return traceSimple(2, "hello", 2); }},
        {"fwu_start_cfm", [] { return fwuStartCfm(0x1234, 0, 992, 8); }},
        {"fwu_data_ack", [] { return fwuDataAck(0x1234, 1984, 0); }},
        {"fwu_end_cfm", [] { return fwuEndCfm(0x1234, 0, true); }},
        {"fwu_ready_ind", [] { return fwuReadyInd(true); }},
        {"fwu_fp_status_ind", [] { return fwuStatusInd(1, 17); }},
        {"fwu_pp_progress", [] { return fwuPpProgress(0, 2, 42); }},
        {"fwu_pp_status", [] { return fwuPpStatus(1, 3); }},
        {"fwu_complete_ind", [] { return fwuCompleteInd(); }},
    };
    std::size_t checked = 0;
    for (const auto& v : vectorsWhere("base-to-host")) {
        const std::string name = v.at("name").get<std::string>();
        SCOPED_TRACE(name);
        auto it = builders.find(name);
        // A vector added to the file without a builder ends the test here, before the iterator is
        // dereferenced.
        ASSERT_NE(it, builders.end()) << "no builder for a base-to-host vector";
        EXPECT_EQ(it->second(), fromHex(v.at("hex").get<std::string>()));
        ++checked;
    }
    // The opposite check: a builder whose vector has gone from the file, or was renamed there,
    // leaves the count short.
    EXPECT_EQ(checked, builders.size());
}

// Goes both ways. The parsed header must match the listed fields, and a file built again from that
// header and the payload must equal the original byte for byte, so a header byte that the parser
// and the builder treat differently shows up.
TEST(DeviceCodecVectors, FirmwareFileParsesAndRebuilds) {
    for (const auto& v : vectors().at("vectors")) {
        if (v.at("direction") != "file") continue;
        SCOPED_TRACE(v.at("name").get<std::string>());
        const Bytes file = fromHex(v.at("hex").get<std::string>());
        const json& f = v.at("fields");
        const auto header = parseFwuFile(file);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->deviceId, f.at("deviceId").get<std::uint32_t>());
        EXPECT_EQ(header->modelName, f.at("modelName").get<std::string>());
        EXPECT_EQ(header->variant, f.at("variant").get<std::string>());
        EXPECT_EQ(header->buildTime, five(f.at("buildTime").get<std::string>()));
        EXPECT_EQ(header->payloadLength, f.at("payloadLength").get<std::uint32_t>());
        EXPECT_EQ(header->payloadCrc, f.at("crc32").get<std::uint32_t>());
        // This checksum runs over the whole file, header included; the one compared above is read
        // from the header.
        EXPECT_EQ(crc32(file), f.at("fileCrc32").get<std::uint32_t>());
        // The payload starts right behind the 72-byte header.
        const Bytes payload(file.begin() + 72, file.end());
        EXPECT_EQ(buildFwuFile(header->deviceId, header->modelName, header->variant, header->buildTime, payload), file);
    }
}

// The nine digits are the customary check input for CRC-32, and a wrong polynomial, bit order,
// start value or final inversion changes the result. For empty input the start value and the final
// inversion cancel out, which gives 0.
TEST(DeviceCodec, Crc32MatchesTheStandardCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32(ByteView(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

// After the primitive and L, both little-endian, L counts from the command on. In "settings: part
// of an entry" L is 6, which leaves four body bytes after command and version, one less than a
// version 2 entry; the last byte lies outside L. In version 1 the same L holds one whole
// three-byte entry and one byte over.
TEST(DeviceCodec, BrokenHostMailsAreRefusedWithTheirStatus) {
    struct Case {
        const char* what;
        // fromHex passes over the spaces; they only set groups of bytes apart for the reader.
        const char* hex;
        DecodeStatus status;
        // The command that must be in the mail after the refusal, or nullopt where decoding ends
        // before it is taken. "L past the data" expects none, although a byte stands in the
        // command's place.
        std::optional<std::uint8_t> command;
    };
    // Several rows sit right at a limit. Commands 35 and 37 enclose 36, which the base itself uses
    // for its battery result. In "EHS length past the body" the inner length is 6 while L leaves
    // three bytes for the data, so the two further bytes in the buffer must not be counted. The
    // version 2 call mail without a call id has four bytes where eight are needed.
    const Case cases[] = {
        {"empty", "", DecodeStatus::noData, std::nullopt},
        {"three bytes", "009902", DecodeStatus::wrongSize, std::nullopt},
        {"L past the data", "00990300 0002", DecodeStatus::wrongSize, std::nullopt},
        {"L below command and version", "00990100 00", DecodeStatus::wrongSize, 0},
        {"a base-to-host primitive", "019902000002", DecodeStatus::unknownPrimitive, std::nullopt},
        {"unknown primitive", "3412020000 02", DecodeStatus::unknownPrimitive, std::nullopt},
        {"configuration command 35", "009902002302", DecodeStatus::unknownCommand, 35},
        {"configuration command 37", "009902002502", DecodeStatus::unknownCommand, 37},
        {"configuration version 3", "009902000003", DecodeStatus::unknownVersion, 0},
        {"configuration version 0", "009902000000", DecodeStatus::unknownVersion, 0},
        {"settings: part of an entry", "0099060003020001000000", DecodeStatus::wrongSize, 3},
        {"settings v1: part of an entry", "0099060003010001000008", DecodeStatus::wrongSize, 3},
        {"EHS length past the body", "00990700070206000102030405", DecodeStatus::wrongSize, 7},
        {"EHS without its length", "00990300070200", DecodeStatus::wrongSize, 7},
        {"time and date cut short", "00990800 1502E8070511 0E1E", DecodeStatus::wrongSize, 21},
        {"tool info cut short", "00990A001602020001000000 0F00", DecodeStatus::wrongSize, 22},
        {"configuration reject without error", "029902000401", DecodeStatus::wrongSize, 4},
        {"call control command 13", "009B0A000D02 0000000000000000", DecodeStatus::unknownCommand, 13},
        {"call control version 9", "009B0A000109 0000000000000000", DecodeStatus::unknownVersion, 1},
        {"call control v2 without call id", "009B06000102 00000000", DecodeStatus::wrongSize, 1},
        {"call control reject without error", "049B0A000301 0000000000000000", DecodeStatus::wrongSize, 3},
        {"update status command 2", "339B0A000202 0000000000000000", DecodeStatus::unknownCommand, 2},
        {"update status version 3", "339B02000003", DecodeStatus::unknownVersion, 0},
        {"trace reject command 2", "029C03000201 02", DecodeStatus::unknownCommand, 2},
        {"trace reject without error", "029C02000001", DecodeStatus::wrongSize, 0},
        {"START_REQ one field short", "004F1600341288130000040012002405171430 03E00308BEBAFE", DecodeStatus::wrongSize,
         std::nullopt},
        {"DATA_IND without data", "024F06003412E0030000", DecodeStatus::wrongSize, std::nullopt},
        {"END_REQ short", "044F09003412881300 00BEBAFE", DecodeStatus::wrongSize, std::nullopt},
        {"ABORT_IND short", "064F02003412", DecodeStatus::wrongSize, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new mail for each case, so that a command set by an earlier row cannot show up in one
        // that expects none.
        HostMail m;
        EXPECT_EQ(decodeHostMail(fromHex(c.hex), m), c.status);
        // The command has to survive a failed decoding, since the base's reject names it:
        // configuration command 35 is refused with a mail that carries 0x23.
        EXPECT_EQ(m.command, c.command);
    }
}

// Two mappings from one decode status: configuration rejects carry a status (146, 143 and 134 are
// 0x92, 0x8F and 0x86 on the wire), the other protocols a small error number. nullopt means that
// the status has no value to put into a reject.
TEST(DeviceCodec, RejectStatusesFollowTheDecodeStatus) {
    EXPECT_EQ(configurationRejectStatus(DecodeStatus::unknownVersion), 146);
    EXPECT_EQ(configurationRejectStatus(DecodeStatus::unknownCommand), 143);
    EXPECT_EQ(configurationRejectStatus(DecodeStatus::wrongSize), 134);
    EXPECT_EQ(configurationRejectStatus(DecodeStatus::unknownPrimitive), std::nullopt);
    EXPECT_EQ(rejectError(DecodeStatus::unknownVersion), 2);
    EXPECT_EQ(rejectError(DecodeStatus::unknownCommand), 1);
    EXPECT_EQ(rejectError(DecodeStatus::noData), std::nullopt);
}

// Each case makes one change to a file that parses, so a refusal can be put down to that change.
TEST(FwuFile, InvalidFilesAreRefused) {
    const std::array<std::uint8_t, 5> time{0x24, 0x05, 0x17, 0x14, 0x30};
    const Bytes payload{1, 2, 3, 4};
    const Bytes good = buildFwuFile(0x00120004, "M44", "EU", time, payload);
    // Without this check the test would also pass if the builder's files were refused for some
    // other reason.
    ASSERT_TRUE(parseFwuFile(good));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // The offsets follow the file layout: the model name starts at 8, and the build time runs from
    // 56 to 60 as year, month, day, hour and minute. Its bytes hold two decimal digits each, so
    // 0x13 is month 13, 0x24 is hour 24, and 0x5A is refused because A is no decimal digit.
    // Cutting or adding a byte breaks the agreement between the payload and the length in the
    // header.
    const Case cases[] = {
        {"bad magic", [](Bytes& f) { f[3] = 0x1B; }},        {"payload cut", [](Bytes& f) { f.pop_back(); }},
        {"trailing byte", [](Bytes& f) { f.push_back(0); }}, {"payload changed", [](Bytes& f) { f.back() ^= 1; }},
        {"empty model", [](Bytes& f) { f[8] = 0; }},         {"unprintable model", [](Bytes& f) { f[9] = 0x07; }},
        {"month 13", [](Bytes& f) { f[57] = 0x13; }},        {"day 00", [](Bytes& f) { f[58] = 0x00; }},
        {"hour 24", [](Bytes& f) { f[59] = 0x24; }},         {"minute 0x5A", [](Bytes& f) { f[60] = 0x5A; }},
        {"reserved byte set", [](Bytes& f) { f[62] = 1; }},  {"header only", [](Bytes& f) { f.resize(72); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy, so that the changes do not add up from case to case.
        Bytes f = good;
        c.change(f);
        EXPECT_FALSE(parseFwuFile(f));
    }
}

}  // namespace
}  // namespace simulator
