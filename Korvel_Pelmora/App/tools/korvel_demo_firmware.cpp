// Demo wiring for ./run --demo: writes a firmware file for the emulated base and
// its signature made with the build tree's development signing key, so that the
// demo can take the firmware update path end to end.
//
//   korvel_demo_firmware OUTPUT     writes OUTPUT and OUTPUT.sig
//
// Either both files are written whole, or the program says in one line what it
// could not write, leaves neither behind half written and exits 1.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// A file this program writes: `write` puts `bytes` into it whole and answers why
// it could not; `discard` removes it when it is a regular file it wrote into (a
// device such as /dev/full is left as it is).
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> write(const void* bytes, std::size_t size) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return reason();
        struct stat info {};
        regular_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        const auto* next = static_cast<const char*>(bytes);
        std::optional<std::string> failed;
        while (size > 0 && !failed) {
            const ssize_t written = ::write(fd, next, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                failed = written < 0 ? reason() : "nothing written";
                break;
            }
            next += written;
            size -= static_cast<std::size_t>(written);
        }
        if (::close(fd) != 0 && !failed) failed = reason();
        return failed;
    }

    void discard() const {
        if (regular_) ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }

private:
    static std::string reason() { return std::strerror(errno); }

    std::string path_;
    bool regular_ = false;
};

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
    if (output.empty()) return parser.fail("OUTPUT is empty: name the firmware file to write");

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

    // The firmware first, then its signature; when either fails, neither stays.
    OutputFile firmware(output);
    OutputFile signatureFile(output + ".sig");
    const std::string signatureText = base64(signature);
    const OutputFile* failing = &firmware;
    auto failed = firmware.write(file.data(), file.size());
    if (!failed) {
        failing = &signatureFile;
        failed = signatureFile.write(signatureText.data(), signatureText.size());
    }
    if (failed) {
        firmware.discard();
        signatureFile.discard();
        std::fprintf(stderr, "korvel_demo_firmware: cannot write %s: %s\n", failing->path().c_str(), failed->c_str());
        return 1;
    }
    std::printf("%s\n", output.c_str());
    return 0;
}
