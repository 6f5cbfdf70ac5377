/*
 * Checks that firmware verifies only against the certificate that a version text selects. The
 * fixture writes certificates of two fresh RSA keys into a temporary folder; tests sign bytes with
 * one of the keys and hand the file paths to a wrapper object. Three outcomes are kept apart: true
 * for a match, false when there is no key or no signature data, and an exception for a wrong
 * signature or an unreadable file. Captured log lines show steps that the result alone can't. The
 * last test uses the build's own development key instead of the fixture.
 */
#include "Earlink/Support/SecurityWrapper.h"
#include "Platform/TestSupport/ChildProcess.h"

#include "testing/FakeUpdateServer/TestSigning.h"
#include "Earlink/DevelopmentSigning.h"
#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace earlink {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;

// Levels as the log capture takes them, with lower numbers for more severe messages.
constexpr std::int64_t kError = 1, kWarning = 2, kDebug = 4, kTrace = 5;

// Keys and certificates are made at test time by the shared test signing helpers.
using Key = korvel::testing::SigningKey;
using korvel::testing::certificateFor;
using korvel::testing::signBase64;
using korvel::testing::writeFile;

Key rsaKey() { return korvel::testing::makeRsaKey(); }
Key ecKey() { return korvel::testing::makeEcKey(); }

// Cuts the text into pieces of the given width and puts the line break after each piece, the last
// one too: "ABCDE" with width 2 and "\n" gives "AB\nCD\nE\n". Empty text stays empty. The width
// must be above zero, or the loop would not advance.
std::string wrap(const std::string& text, std::size_t width, const std::string& lineBreak) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + lineBreak;
    return out;
}

struct TempDir : platform::testsupport::TempDirectory {
    TempDir() : TempDirectory("earlink-security") {}
};

// A resource folder with a release and a development certificate of two
// different keys, and a firmware file.
class SecurityWrapperTest : public ::testing::Test {
protected:
    // The folder has to exist before the certificates are written into it. The keys and the
    // firmware bytes are member initializers, so they are ready by the time this runs.
    void SetUp() override {
        fs::create_directory(certificates());
        writeFile(certificates() / "certificate.der", certificateFor(releaseKey.get()));
        writeFile(certificates() / "certificate_dv.der", certificateFor(developmentKey.get()));
        writeFile(firmware(), firmwareBytes);
    }
    fs::path certificates() const { return dir.path() / "Certificates"; }
    fs::path firmware() const { return dir.path() / "base.fwu"; }
    // Writes the text to a file in the temporary folder and returns its path. Calls with the
    // default name overwrite the same file, so a test that needs several signatures at once must
    // give each its own name.
    fs::path signature(const std::string& text, const std::string& name = "base.fwu.sig") const {
        fs::path path = dir.path() / name;
        writeFile(path, text);
        return path;
    }

    TempDir dir;
    // GoogleTest builds a new fixture object for each test, so each test gets its own key pairs
    // and nothing signed in one test matches another.
    Key releaseKey = rsaKey();
    Key developmentKey = rsaKey();
    // The explicit length 12 keeps the zero byte: nine characters and three binary bytes. Without
    // it the string would end at "KORVEL-FW". With the filler the firmware is 5012 bytes long.
    std::string firmwareBytes = std::string("KORVEL-FW\x00\x01\x02", 12) + std::string(5000, '\xA5');
};

const std::string kPrefix = "[SecurityWrapper] ";

TEST(SecurityWrapperCertificateChoice, VersionTextBeginningZeroDotSelectsDevelopmentCertificate) {
    struct Case {
        std::optional<std::string> version;
        const char* expected;
    };
    // The near misses pin the rule to the first two characters. "10.0" contains "0." but not at
    // the start, "0" lacks the dot, and "00.1" has a second zero where the dot should be. An empty
    // or absent version falls back to the release certificate.
    for (const Case& c :
         {Case{"0.9.1", "certificate_dv.der"}, Case{"0.", "certificate_dv.der"}, Case{"1.0.3", "certificate.der"},
          Case{"10.0", "certificate.der"}, Case{"0", "certificate.der"}, Case{"00.1", "certificate.der"},
          Case{"", "certificate.der"}, Case{std::nullopt, "certificate.der"}}) {
        EXPECT_EQ(SecurityWrapper::certificateFileName(c.version), c.expected) << c.version.value_or("<none>");
    }
}

TEST_F(SecurityWrapperTest, VerifiesWithTheCertificateThatTheVersionSelects) {
    fs::path byRelease = signature(signBase64(releaseKey.get(), firmwareBytes), "release.sig");
    fs::path byDevelopment = signature(signBase64(developmentKey.get(), firmwareBytes), "development.sig");
    struct Case {
        std::optional<std::string> version;
        bool development;
    };
    // Each version is tried with both signatures. Both are genuine signatures over the same
    // firmware, so the throw for the other one can only come from the choice of certificate.
    for (const Case& c : {Case{"0.9.1", true}, Case{"1.0.3", false}, Case{"10.0", false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.version.value_or("<none>"));
        SecurityWrapper wrapper(c.version, certificates());
        fs::path good = c.development ? byDevelopment : byRelease;
        fs::path other = c.development ? byRelease : byDevelopment;
        EXPECT_TRUE(wrapper.verify(firmware(), good));
        EXPECT_THROW(wrapper.verify(firmware(), other), SignatureVerificationError);
    }
}

TEST_F(SecurityWrapperTest, SignatureTextIsReadToleratingLineBreaksBlanksAndStrayCharacters) {
    const std::string b64 = signBase64(releaseKey.get(), firmwareBytes);
    std::string stray;
    // Puts a run of characters from outside the Base64 alphabet before positions 0, 7, 14 and so
    // on, including the two bytes of a UTF-8 letter. The Base64 characters keep their order, so
    // dropping the strays gives back the original text.
    for (std::size_t i = 0; i < b64.size(); ++i) stray += (i % 7 == 0 ? std::string(" \t#*\xC3\xA9-") : "") + b64[i];
    struct Case {
        const char* what;
        std::string text;
    };
    for (const Case& c :
         {Case{"one line", b64}, Case{"one line with line feed", b64 + "\n"},
          Case{"64-character lines", wrap(b64, 64, "\n")}, Case{"76-character CRLF lines", wrap(b64, 76, "\r\n")},
          Case{"stray characters", "  -----\n" + stray + "\n\t!"}}) {
        SCOPED_TRACE(c.what);
        SecurityWrapper wrapper(std::string("1.0"), certificates());
        EXPECT_TRUE(wrapper.verify(firmware(), signature(c.text)));
    }
}

TEST_F(SecurityWrapperTest, SignatureOverOtherBytesOrByAnotherKeyThrowsTheVerificationError) {
    SecurityWrapper wrapper(std::string("1.0"), certificates());
    std::string tampered = firmwareBytes;
    // Flips one bit in the filler, turning 0xA5 into 0xA4 at index 100. The signature made from
    // this copy is genuine but belongs to bytes that differ from the file on disk.
    tampered[100] ^= 0x01;
    fs::path sigOfTampered = signature(signBase64(releaseKey.get(), tampered), "tampered.sig");
    // The temporary key lives until the end of the full expression, so the raw pointer stays valid
    // while signing.
    fs::path sigByStranger = signature(signBase64(rsaKey().get(), firmwareBytes), "stranger.sig");
    // 100 characters are 25 whole Base64 groups, so this still decodes cleanly, to 75 bytes. It
    // counts as a wrong signature and throws, unlike text that yields no data, for which the
    // answer is false.
    fs::path truncated = signature(signBase64(releaseKey.get(), firmwareBytes).substr(0, 100), "short.sig");

    EXPECT_THROW(wrapper.verify(firmware(), sigOfTampered), SignatureVerificationError);
    EXPECT_THROW(wrapper.verify(firmware(), sigByStranger), SignatureVerificationError);
    EXPECT_THROW(wrapper.verify(firmware(), truncated), SignatureVerificationError);

    // The untouched file still verifies with the same object.
    EXPECT_TRUE(wrapper.verify(firmware(), signature(signBase64(releaseKey.get(), firmwareBytes))));
}

TEST_F(SecurityWrapperTest, SignatureFileWithoutBase64DataAnswersFalse) {
    SecurityWrapper wrapper(std::string("1.0"), certificates());
    // None of these yields signature bytes. Blanks and stray characters leave nothing once
    // skipped, a lone "A" carries six bits and so no whole byte, "====" is padding only, and
    // "AB=CD" has data after its padding. The answer is a plain false, not an exception.
    for (const std::string& text : {std::string(), std::string("\n \t\r\n"), std::string("!!!???***"), std::string("A"),
                                    std::string("===="), std::string("AB=CD")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(wrapper.verify(firmware(), signature(text)));
    }
}

TEST_F(SecurityWrapperTest, UnreadableFilesThrowTheFileErrorNamingTheFile) {
    SecurityWrapper wrapper(std::string("1.0"), certificates());
    fs::path good = signature(signBase64(releaseKey.get(), firmwareBytes));
    LogCapture log;

    // Runs one verification that has to fail, and checks both the error code and the path in the
    // exception. The path matters because two files are passed in, and the caller must be able to
    // tell which one was at fault.
    auto expectFileError = [&](const fs::path& fw, const fs::path& sig, std::errc code, const fs::path& named) {
        try {
            wrapper.verify(fw, sig);
            ADD_FAILURE() << "no error for " << named;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(code)) << named;
            EXPECT_EQ(e.path1(), named);
        }
    };
    expectFileError(firmware(), dir.path() / "missing.sig", std::errc::no_such_file_or_directory,
                    dir.path() / "missing.sig");
    expectFileError(dir.path() / "missing.fwu", good, std::errc::no_such_file_or_directory, dir.path() / "missing.fwu");
    // A directory given as the signature file is reported as an invalid argument, not as a missing
    // file.
    expectFileError(firmware(), dir.path(), std::errc::invalid_argument, dir.path());

    // Oversized files are refused before they are read.
    fs::path bigSignature = signature(std::string(SecurityWrapper::kMaxSignatureFileBytes + 1, 'A'), "big.sig");
    expectFileError(firmware(), bigSignature, std::errc::file_too_large, bigSignature);
    fs::path bigFirmware = dir.path() / "big.fwu";
    {
        // Extending an empty file with ftruncate sets its size to one byte over the limit without
        // writing that much data, which keeps the test quick.
        int fd = ::open(bigFirmware.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(SecurityWrapper::kMaxFirmwareFileBytes) + 1), 0);
        ::close(fd);
    }
    expectFileError(bigFirmware, good, std::errc::file_too_large, bigFirmware);

    bool namesBigFile = false;
    // The refusal also has to be logged at error level with the path of the file.
    for (const auto& line : log.messages(kError))
        if (line.find(bigSignature.string()) != std::string::npos) namesBigFile = true;
    EXPECT_TRUE(namesBigFile);
}

TEST_F(SecurityWrapperTest, KeyIsMadeOnceAndLogsItsSteps) {
    LogCapture log;
    // The log capture already exists here, so messages from the constructor and from the first
    // verification are both recorded.
    SecurityWrapper wrapper(std::string("0.9.1"), certificates());
    fs::path sig = signature(signBase64(developmentKey.get(), firmwareBytes));

    // Four threads share one wrapper and may all ask for the key at the same moment. Each must get
    // a valid result, while the counts below show that the certificate was loaded a single time.
    std::vector<std::thread> threads;
    std::atomic<int> valid{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (wrapper.verify(firmware(), sig)) ++valid;
        });
    // Joining first makes sure that the counter and the log are complete before they are checked.
    for (auto& t : threads) t.join();
    EXPECT_EQ(valid.load(), 4);

    const std::string loading =
        kPrefix + "Loading certificate=" + fs::absolute(certificates() / "certificate_dv.der").string();
    EXPECT_EQ(log.count(loading), 1u);
    EXPECT_TRUE(log.contains(loading, kDebug));
    for (const char* line :
         {"Successfully generated a valid certificate reference from the data.",
          "Generating a SecTrust reference from the certificate: 0", "Evaluating the obtained SecTrust reference: 0",
          "Public key supports verify operation for algorithm rsaSignatureDigestPKCS1v15SHA256"}) {
        EXPECT_EQ(log.count(kPrefix + line), 1u) << line;
        EXPECT_TRUE(log.contains(kPrefix + line, kTrace)) << line;
    }
}

TEST_F(SecurityWrapperTest, MissingCertificateLogsOnceAndEveryCallAnswersFalseWithoutReading) {
    fs::remove(certificates() / "certificate.der");
    SecurityWrapper wrapper(std::string("1.0.3"), certificates());
    fs::path sig = signature(signBase64(releaseKey.get(), firmwareBytes));
    LogCapture log;

    EXPECT_FALSE(wrapper.verify(firmware(), sig));
    EXPECT_TRUE(
        log.contains(kPrefix + "Could not load certificate=certificate.der, file could not be located", kError));
    EXPECT_TRUE(log.contains(kPrefix + "Public key is not initialized!", kError));

    // Clearing the log separates the two calls. The second one may report only the absent key,
    // which shows that loading the certificate isn't tried again.
    log.clear();
    // No file is read once there is no key: a missing firmware file is no error.
    EXPECT_FALSE(wrapper.verify(dir.path() / "missing.fwu", sig));
    EXPECT_EQ(log.messages(kError), std::vector<std::string>{kPrefix + "Public key is not initialized!"});
}

TEST_F(SecurityWrapperTest, UnusableCertificatesGiveNoKey) {
    fs::path sig = signature(signBase64(releaseKey.get(), firmwareBytes));
    struct Case {
        const char* what;
        std::string content;
        std::string expectedLogStart;
    };
    std::string der = [&] {
        auto bytes = certificateFor(releaseKey.get());
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::string notDer = "Could not create certificate: Data passed is not a valid DER-encoded X.509 certificate";
    // The cases cover content that isn't DER, a certificate cut in half, and a whole certificate
    // followed by two extra bytes, which is refused as well. The oversized file is one byte over
    // the limit and has a message of its own, so only the common beginning is compared here.
    for (const Case& c :
         {Case{"text", "not a certificate", notDer}, Case{"empty", "", notDer},
          Case{"truncated", der.substr(0, der.size() / 2), notDer}, Case{"trailing bytes", der + "xx", notDer},
          Case{"oversized", std::string(SecurityWrapper::kMaxCertificateFileBytes + 1, '\x30'),
               "Could not create certificate: "}}) {
        SCOPED_TRACE(c.what);
        writeFile(certificates() / "certificate.der", c.content);
        LogCapture log;
        // A new wrapper is needed for each case, because a wrapper loads its certificate once and
        // keeps the outcome.
        SecurityWrapper wrapper(std::string("2.0"), certificates());
        EXPECT_FALSE(wrapper.verify(firmware(), sig));
        auto errors = log.messages(kError);
        // One error explains the certificate and one reports the absent key. The count is asserted
        // before the entries are indexed.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_TRUE(errors[0].starts_with(kPrefix + c.expectedLogStart)) << errors[0];
        EXPECT_EQ(errors[1], kPrefix + "Public key is not initialized!");
        if (std::string(c.what) == "oversized") {
            EXPECT_NE(errors[0].find("certificate.der"), std::string::npos) << errors[0];
        }
    }
}

TEST_F(SecurityWrapperTest, KeyThatCannotVerifyRsaSignaturesIsKeptWithAWarning) {
    Key ec = ecKey();
    // An elliptic curve certificate is well formed, so a key does result, but it can't check an
    // RSA signature. The failure therefore appears as an exception and a warning, not as the false
    // given when there is no key.
    writeFile(certificates() / "certificate.der", certificateFor(ec.get()));
    LogCapture log;
    SecurityWrapper wrapper(std::string("3.1"), certificates());
    EXPECT_THROW(wrapper.verify(firmware(), signature(signBase64(releaseKey.get(), firmwareBytes))),
                 SignatureVerificationError);
    EXPECT_TRUE(log.contains(
        kPrefix + "Public key does NOT support verify operation for algorithm rsaSignatureDigestPKCS1v15SHA256",
        kWarning));
    EXPECT_EQ(log.count(kPrefix + "Public key is not initialized!"), 0u);
}

// The development key pair made by the build: firmware signed with its private
// key verifies against the "certificate_dv.der" in the layer's own resources.
TEST(SecurityWrapperBuildCertificates, FirmwareSignedWithTheBuildDevelopmentKeyVerifies) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(development_signing::kPrivateKeyPath, "r"), BIO_free);
    ASSERT_TRUE(bio) << development_signing::kPrivateKeyPath;
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);

    TempDir dir;
    const std::string firmware = "emulated base firmware image";
    writeFile(dir.path() / "fw.bin", firmware);
    // The signature is stored in 64-character lines, so this path also covers reading wrapped
    // text.
    writeFile(dir.path() / "fw.sig", wrap(signBase64(key.get(), firmware), 64, "\n"));
    writeFile(dir.path() / "other.bin", firmware + "!");

    EXPECT_EQ(SecurityWrapper::defaultCertificateFolder() / "certificate_dv.der",
              fs::path(development_signing::kCertificatePath));
    // No folder is passed, so the default one is used, and "0.4.2" begins with "0." and selects
    // the development certificate.
    SecurityWrapper development(std::string("0.4.2"));
    EXPECT_TRUE(development.verify(dir.path() / "fw.bin", dir.path() / "fw.sig"));
    EXPECT_THROW(development.verify(dir.path() / "other.bin", dir.path() / "fw.sig"), SignatureVerificationError);

    // The process-wide check uses the host version compiled into this build.
    if (SecurityWrapper::certificateFileName(SecurityWrapper::compiledHostShortVersion()) != "certificate_dv.der")
        GTEST_SKIP() << "this build's host version selects the release certificate";
    // Reached only if the compiled host version selects the development certificate, since the
    // signature was made with that key.
    EXPECT_TRUE(SecurityWrapper::verifySignature(dir.path() / "fw.bin", dir.path() / "fw.sig"));
}

}  // namespace
}  // namespace earlink
