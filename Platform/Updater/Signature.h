// Detached signatures of downloaded files: base64 text of an RSA PKCS#1 v1.5
// signature with SHA-256 over the whole file, checked against the public key of
// a DER-encoded X.509 certificate that ships with the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::updater {

class SignatureVerifier {
public:
    static constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
    // The longest signature text taken (base64, line breaks and blanks included).
    static constexpr std::size_t kMaxSignatureText = 64 * 1024;

    // The verifier of the certificate in `file`, or none when the file is
    // missing, too large or not a certificate with an RSA key.
    static std::optional<SignatureVerifier> fromCertificateFile(const std::filesystem::path& file);

    // True when `signatureBase64` (line breaks and blanks allowed) is a valid
    // signature of `data`.
    bool verify(std::string_view data, std::string_view signatureBase64) const;
    // The same over a file's bytes, read in pieces.
    bool verifyFile(const std::filesystem::path& file, std::string_view signatureBase64) const;

private:
    explicit SignatureVerifier(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// Lower-case hex SHA-256 of a file's bytes, or none when it cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file);

}  // namespace platform::updater
