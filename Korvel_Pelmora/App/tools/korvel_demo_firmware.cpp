// Demo wiring for ./run --demo: writes a firmware file for the emulated base and
// its signature made with the build tree's development signing key, so that the
// demo can take the firmware update path end to end.
//
//   korvel_demo_firmware OUTPUT     writes OUTPUT and OUTPUT.sig
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Earlink/DevelopmentSigning.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Simulator/EmulatedBase.h"
#include "Simulator/FwuFile.h"

namespace {

std::uint8_t bcd(int value) { return static_cast<std::uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    platform::commandline::Parser parser(
        "korvel_demo_firmware",
        "Writes a firmware file for the demo's emulated base to OUTPUT, built now (so newer than the\n"
        "firmware the base runs), and its signature made with the build tree's development key to\n"
        "OUTPUT.sig; prints OUTPUT.");
    parser.operand("OUTPUT", output);
    if (auto exit = parser.parse(argc, argv)) return *exit;

    // Built now, so it is newer than the firmware the emulated base runs.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::array<std::uint8_t, 5> built{bcd(utc.tm_year % 100), bcd(utc.tm_mon + 1), bcd(utc.tm_mday),
                                            bcd(utc.tm_hour), bcd(utc.tm_min)};
    std::vector<std::uint8_t> payload(64 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 17);
    const auto file = simulator::buildFwuFile(simulator::BaseState{}.firmwareDeviceId, "M44", "EU", built, payload);

    std::unique_ptr<FILE, decltype(&std::fclose)> keyFile(
        std::fopen(earlink::development_signing::kPrivateKeyPath, "r"), &std::fclose);
    if (!keyFile) {
        std::fprintf(stderr, "korvel_demo_firmware: no development key at %s\n",
                     earlink::development_signing::kPrivateKeyPath);
        return 1;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, file.data(), file.size()) != 1) {
        std::fprintf(stderr, "korvel_demo_firmware: cannot sign\n");
        return 1;
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, file.data(), file.size()) != 1) {
        std::fprintf(stderr, "korvel_demo_firmware: cannot sign\n");
        return 1;
    }
    signature.resize(length);

    std::ofstream(output, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(output + ".sig", std::ios::trunc) << base64(signature);
    std::printf("%s\n", output.c_str());
    return 0;
}
