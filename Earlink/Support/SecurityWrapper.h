// Firmware signature check.
//
// A firmware file comes with a signature file holding, as base64 text, an RSA
// PKCS#1 v1.5 signature with SHA-256 over the whole firmware file. The key is
// taken from one of two certificates in the layer's "Certificates" resource
// folder: "certificate_dv.der" when the host's short version text begins with
// "0.", "certificate.der" otherwise. The key is made once, at the first
// verification, and kept; a certificate changed later is seen by a new process.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace earlink {

// The verification of a signature failed: the signature does not match the
// file and key, or the check itself could not run. `code` is the crypto
// library's error code (0 when it gave none).
class SignatureVerificationError : public std::runtime_error {
public:
    SignatureVerificationError(const std::string& message, unsigned long code)
        : std::runtime_error(message), code_(code) {}
    unsigned long code() const { return code_; }

private:
    unsigned long code_;
};

class SecurityWrapper {
public:
    static constexpr const char* kReleaseCertificate = "certificate.der";
    static constexpr const char* kDevelopmentCertificate = "certificate_dv.der";
    // Files from outside are read whole, so their size is bounded.
    static constexpr std::size_t kMaxFirmwareFileBytes = 64u * 1024 * 1024;
    static constexpr std::size_t kMaxSignatureFileBytes = 64u * 1024;
    static constexpr std::size_t kMaxCertificateFileBytes = 64u * 1024;

    // The process's check: the host version compiled into this build and the
    // layer's own "Certificates" folder.
    //
    // True when the signature file holds a valid signature of the firmware file.
    // False when no key could be made or the signature file holds no base64
    // data. Throws std::filesystem::filesystem_error when a file cannot be read
    // (or is not a regular file, or is too large) and SignatureVerificationError
    // when the signature does not verify.
    static bool verifySignature(const std::filesystem::path& firmwareFile, const std::filesystem::path& signatureFile);

    // The certificate file that a host with this short version text uses
    // (nullopt: the host has no version entry).
    static std::string certificateFileName(const std::optional<std::string>& hostShortVersion);

    // The host version compiled into this build (nullopt when it has none).
    static std::optional<std::string> compiledHostShortVersion();
    static std::filesystem::path defaultCertificateFolder();

    // A check with its own key, made from the certificate that
    // `hostShortVersion` selects in `certificateFolder`.
    explicit SecurityWrapper(std::optional<std::string> hostShortVersion = compiledHostShortVersion(),
                             std::filesystem::path certificateFolder = defaultCertificateFolder());
    ~SecurityWrapper();
    SecurityWrapper(const SecurityWrapper&) = delete;
    SecurityWrapper& operator=(const SecurityWrapper&) = delete;

    // As the static `verifySignature(firmwareFile, signatureFile)`, with this object's key.
    bool verify(const std::filesystem::path& firmwareFile, const std::filesystem::path& signatureFile);

private:
    EVP_PKEY* publicKey();
    EVP_PKEY* makePublicKey() const;

    LoggerWrapper logger_{"SecurityWrapper"};
    std::optional<std::string> hostShortVersion_;
    std::filesystem::path certificateFolder_;
    std::once_flag keyOnce_;
    EVP_PKEY* key_ = nullptr;
};

}  // namespace earlink
