/*
 * Creates throwaway key pairs with OpenSSL and uses them to produce self-signed certificates,
 * base64 signatures and hex digests for tests. A SigningKey owns its key, while the certificate
 * and signing functions only borrow the raw pointer, so the owner must outlive each call. To get a
 * matching pair, pass the same key to certificateFor and signBase64. writeServerCertificate stands
 * apart: it makes its own EC key and leaves both halves on disk as PEM. Failures that are checked
 * surface as std::runtime_error.
 */
#include "TestSigning.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>

namespace korvel::testing {

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey makeRsaKey(int bits) {
    SigningKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key;
}

// Passing this key to signBase64 also works, but yields a DER-encoded ECDSA signature whose length
// varies, not an RSA one.
SigningKey makeEcKey() {
    SigningKey key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

std::vector<std::uint8_t> certificateFor(EVP_PKEY* key, std::string_view commonName) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions are stored from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Offsets are seconds from now, so the certificate is valid for one hour from its creation.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The length of -1 below makes OpenSSL look for a terminating NUL, which a string_view need
    // not have, hence the copy.
    std::string cn(commonName);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer equals subject, and the same key signs, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free after the copy.
    int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("certificate encoding failed");
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string signBase64(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The first EVP_DigestSign has no output buffer and only reports the maximum signature size.
    // No padding is set, so an RSA key uses its default, PKCS#1 v1.5.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
        throw std::runtime_error("signing failed");
    std::vector<unsigned char> signature(length);
    // This call sets length to the bytes really written, which can be fewer than the buffer holds;
    // the encoding below relies on it.
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, data.size()) != 1)
        throw std::runtime_error("signing failed");
    // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL. A 256-byte signature needs 4 * 86 + 1 = 345 bytes, and the resize then drops the NUL to
    // leave 344.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), signature.data(), static_cast<int>(length));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 becomes "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

void writeServerCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key) {
    SigningKey pkey = makeEcKey();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting a minute in the past tolerates small clock differences between the two ends.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Subject and issuer are the same certificate because it signs itself.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("certificate extension failed");
        // X509_add_ext appends a copy, so the local extension still has to be freed.
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers the extensions, so signing must come after they are added.
    if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    std::unique_ptr<FILE, decltype(&fclose)> c(fopen(certificate.c_str(), "w"), fclose);
    std::unique_ptr<FILE, decltype(&fclose)> k(fopen(key.c_str(), "w"), fclose);
    // The null cipher and passphrase arguments write the private key as unencrypted PEM.
    if (!c || !k || PEM_write_X509(c.get(), cert.get()) != 1 ||
        PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("could not write the server certificate");
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also lands here, because writing to an unopened stream sets its error state.
    if (!out) throw std::runtime_error("could not write " + path.string());
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvel::testing
