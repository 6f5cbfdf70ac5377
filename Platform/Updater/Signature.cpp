/*
 * Checks RSA signatures and computes SHA-256 digests with OpenSSL. fromCertificateFile() takes the
 * public key out of a certificate; verify() and verifyFile() then pass it to verifyWith(),
 * differing only in the Feed they give it, a function that hands over the data in pieces.
 * sha256OfFile() reads through the same fileFeed(), so a large file is never held in memory whole.
 * Failures to read, decode or verify come out as false or an empty result, with no reason given.
 */
#include "Platform/Updater/Signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "Platform/Files/RegularFile.h"

namespace platform::updater {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// Blanks and line breaks are dropped and a foreign character empties the result, which
// verifyWith() takes as no signature.
std::vector<unsigned char> decodeBase64(std::string_view text) {
    std::string filtered;
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            filtered.push_back(c);
        else if (c != '\n' && c != '\r' && c != ' ' && c != '\t') return {};
    }
    if (filtered.empty() || filtered.size() > SignatureVerifier::kMaxSignatureText) return {};
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) return {};
    // Four characters give at most three bytes, and 3 more are spare: 344 characters get 344 / 4 *
    // 3 + 3 = 261 bytes, and when they end in "==" the resize below leaves 256.
    std::vector<unsigned char> out(filtered.size() / 4 * 3 + 3);
    int written = 0, last = 0;
    EVP_DecodeInit(ctx.get());
    // Only a negative result is an error here; EVP_DecodeUpdate returns 0 when it has met the end
    // of the base64 data.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(filtered.data()),
                         static_cast<int>(filtered.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + written, &last) < 0) {
        ERR_clear_error();
        return {};
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// Feeds the data to `update` piece by piece; false when it cannot be read.
using Feed = std::function<bool(const std::function<bool(const unsigned char*, std::size_t)>&)>;

bool verifyWith(EVP_PKEY* key, const Feed& feed, std::string_view signatureBase64) {
    std::vector<unsigned char> signature = decodeBase64(signatureBase64);
    if (signature.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
    // The steps must run in this order, and && stops at the first that fails.
    // EVP_DigestVerifyFinal returns 1 only for a matching signature, 0 or a negative number
    // otherwise, so the comparison with 1 matters.
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pkeyCtx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PADDING) == 1 &&
              feed([&](const unsigned char* data, std::size_t n) {
                  return EVP_DigestVerifyUpdate(ctx.get(), data, n) == 1;
              }) &&
              EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1;
    ERR_clear_error();
    return ok;
}

// The path is captured by value, as the Feed outlives this call; each run opens the file anew and
// reads from its start.
Feed fileFeed(const std::filesystem::path& file) {
    return [file](const std::function<bool(const unsigned char*, std::size_t)>& update) {
        std::error_code ec;
        const auto fd = files::openRegularFile(file, ec);
        if (!fd) return false;
        std::vector<unsigned char> buffer(kReadPiece);
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!update(buffer.data(), static_cast<std::size_t>(n))) return false;
        }
    };
}

}  // namespace

std::optional<SignatureVerifier> SignatureVerifier::fromCertificateFile(const std::filesystem::path& file) {
    std::error_code ec;
    std::vector<unsigned char> der;
    if (!files::readRegularFile(file, kMaxCertificateBytes, der, ec) || der.empty()) return std::nullopt;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                            X509_free);
    // d2i_X509 moves p past what it parsed, so a file with even one byte after the certificate is
    // refused.
    if (!certificate || p != der.data() + der.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    // X509_get_pubkey gives a reference of its own, so the key stays valid after the certificate
    // is freed.
    std::shared_ptr<EVP_PKEY> key(X509_get_pubkey(certificate.get()), EVP_PKEY_free);
    ERR_clear_error();
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return std::nullopt;
    return SignatureVerifier(std::move(key));
}

bool SignatureVerifier::verify(std::string_view data, std::string_view signatureBase64) const {
    return verifyWith(
        key_.get(),
        [data](const std::function<bool(const unsigned char*, std::size_t)>& update) {
            return update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        },
        signatureBase64);
}

bool SignatureVerifier::verifyFile(const std::filesystem::path& file, std::string_view signatureBase64) const {
    return verifyWith(key_.get(), fileFeed(file), signatureBase64);
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    bool read = fileFeed(file)(
        [&](const unsigned char* data, std::size_t n) { return EVP_DigestUpdate(ctx.get(), data, n) == 1; });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!read || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives 10 and 7, so "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace platform::updater
