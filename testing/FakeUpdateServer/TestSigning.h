// Signing keys made at test time (never committed) and what the update server
// serves with them: DER certificates and base64 RSA PKCS#1 v1.5 SHA-256
// signatures, the form of firmware, feed and package signatures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace korvel::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
};
using SigningKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh RSA key of `bits` bits.
SigningKey makeRsaKey(int bits = 2048);
// A fresh EC P-256 key (a key of a kind the signature checks do not accept).
SigningKey makeEcKey();
// A self-signed X.509 certificate of `key`, DER-encoded.
std::vector<std::uint8_t> certificateFor(EVP_PKEY* key, std::string_view commonName = "test signer");
// Base64 (one line) of the RSA PKCS#1 v1.5 SHA-256 signature of `data`.
std::string signBase64(EVP_PKEY* key, std::string_view data);
// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// A self-signed TLS server certificate for 127.0.0.1 and "localhost" (subject
// alternative names; an EC P-256 key), written as PEM files. The certificate is
// its own trust anchor.
void writeServerCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace korvel::testing
