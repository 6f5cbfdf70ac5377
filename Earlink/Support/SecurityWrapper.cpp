/*
 * Checks a detached signature over a firmware file with OpenSSL. The static entry forwards to one
 * shared object, whose verify() first obtains the public key, then reads both files, decodes the
 * base64 text and runs a single RSA check over the firmware bytes in memory. The key is built on
 * first use from a DER certificate picked by the host version, and a failed attempt is remembered
 * just like a key. Key trouble and undecodable base64 come back as false, while unreadable files
 * and a failed check come out as exceptions.
 */
#include "Earlink/Support/SecurityWrapper.h"

#include "Earlink/Support/Resources.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace earlink {

namespace {

// One deleter type serves all handles here: the pointer type selects the overload, so a new kind
// of Owned handle needs its own overload before it compiles.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_ENCODE_CTX* p) const { EVP_ENCODE_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The crypto library's oldest queued error, and its text; empties the queue.
struct CryptoError {
    unsigned long code = 0;
    std::string text;
};

// Call it right after the failing call, with the queue emptied beforehand; otherwise an older
// leftover entry would be reported as the cause. With an empty queue, code stays 0 and text stays
// empty, and callers put in their own wording.
CryptoError takeCryptoError() {
    CryptoError e;
    e.code = ERR_get_error();
    if (e.code != 0) {
        char buffer[256];
        ERR_error_string_n(e.code, buffer, sizeof buffer);
        e.text = buffer;
    }
    ERR_clear_error();
    return e;
}

bool isBase64Character(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Base64 text with every character outside the alphabet (line breaks, blanks and
// anything else) left out. Empty when nothing decodable results.
std::vector<std::uint8_t> decodeBase64Tolerantly(const std::vector<std::uint8_t>& text) {
    std::vector<std::uint8_t> filtered;
    filtered.reserve(text.size());
    for (auto c : text)
        if (isBase64Character(c)) filtered.push_back(c);
    // An empty result makes verify() return false instead of throwing.
    if (filtered.empty()) return {};

    Owned<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return {};
    EVP_DecodeInit(ctx.get());
    // Four characters decode to three bytes, and the 3 extra bytes leave room for a last group.
    // For a 256-byte signature, 344 characters reserve 344 / 4 * 3 + 3 = 261 bytes.
    std::vector<std::uint8_t> out(filtered.size() / 4 * 3 + 3);
    // EVP_DecodeUpdate returns 0 when the data has ended and 1 when more may follow, so only
    // negative results count as errors. An incomplete last group of four is an error too and
    // discards everything decoded so far.
    int written = 0;
    int finalWritten = 0;
    // The input is bounded by the signature file's limit, far below INT_MAX.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &written, filtered.data(), static_cast<int>(filtered.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + written, &finalWritten) < 0) {
        ERR_clear_error();
        return {};
    }
    // The buffer was sized for the largest case; it is cut to the bytes produced because verify()
    // passes size() on as the signature length.
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

}  // namespace

// The test is on the literal prefix: "0.9.1" selects the development file, while "10.0", "0" and a
// missing version select the release file.
std::string SecurityWrapper::certificateFileName(const std::optional<std::string>& hostShortVersion) {
    if (hostShortVersion && hostShortVersion->starts_with("0.")) return kDevelopmentCertificate;
    return kReleaseCertificate;
}

std::optional<std::string> SecurityWrapper::compiledHostShortVersion() {
    std::string version = resources::hostShortVersion();
    if (version.empty()) return std::nullopt;
    return version;
}

std::filesystem::path SecurityWrapper::defaultCertificateFolder() {
    return resources::resourceDirectory() / "Certificates";
}

SecurityWrapper::SecurityWrapper(std::optional<std::string> hostShortVersion, std::filesystem::path certificateFolder)
    : hostShortVersion_(std::move(hostShortVersion)), certificateFolder_(std::move(certificateFolder)) {}

// EVP_PKEY_free accepts null, so an object whose key was never asked for, or could not be made,
// needs no test here.
SecurityWrapper::~SecurityWrapper() { EVP_PKEY_free(key_); }

bool SecurityWrapper::verifySignature(const std::filesystem::path& firmwareFile,
                                      const std::filesystem::path& signatureFile) {
    // One key per process, kept until the process ends (never destroyed, so it
    // cannot outlive the crypto library's own teardown at exit).
    static SecurityWrapper* shared = new SecurityWrapper();
    return shared->verify(firmwareFile, signatureFile);
}

// A null result also completes the once flag, so a missing certificate is not looked for again by
// this object. An exception leaves the flag open, and the next call tries again. The returned key
// stays owned by the object; callers must not free it.
EVP_PKEY* SecurityWrapper::publicKey() {
    std::call_once(keyOnce_, [this] { key_ = makePublicKey(); });
    return key_;
}

EVP_PKEY* SecurityWrapper::makePublicKey() const {
    const std::string fileName = certificateFileName(hostShortVersion_);
    const std::filesystem::path file = certificateFolder_ / fileName;

    // With an error_code the lookup does not throw: a failed lookup yields false and is logged as
    // a missing file.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        logger_.error("Could not load certificate={}, file could not be located", fileName);
        return nullptr;
    }

    logger_.debug("Loading certificate={}", std::filesystem::absolute(file, ec).string());
    std::vector<std::uint8_t> der;
    // A file system error ends here as a null key, whereas verify() lets the same kind of error
    // reach its caller.
    try {
        der = resources::readBoundedFile(file, kMaxCertificateFileBytes);
    } catch (const std::filesystem::filesystem_error& e) {
        logger_.error("Could not create certificate: {}", std::string(e.what()));
        return nullptr;
    }

    ERR_clear_error();
    // d2i_X509 moves p past the bytes it parsed, so p must land exactly on the end. A 900-byte
    // certificate followed by one stray byte leaves p one short and is refused.
    const unsigned char* p = der.data();
    Owned<X509> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate || p != der.data() + der.size()) {
        ERR_clear_error();
        logger_.error("Could not create certificate: Data passed is not a valid DER-encoded X.509 certificate");
        return nullptr;
    }
    logger_.trace("Successfully generated a valid certificate reference from the data.");

    // A failed call is reported with the crypto library's text for its error,
    // or "call to <name>() failed" when it gave none.
    auto report = [this](const CryptoError& e, const char* call) {
        const char* reason = e.code != 0 ? ERR_reason_error_string(e.code) : nullptr;
        std::string text = reason ? std::string(reason) : fmt::format("call to {}() failed", call);
        logger_.error("Could not create certificate: {}", text);
    };
    // Gives -1 for a failure without an error code, so that the trace lines show 0 for success
    // only.
    auto status = [](const CryptoError& e) -> long { return e.code != 0 ? static_cast<long>(e.code) : -1; };

    // The certificate is pinned: it is put in a verification context of its own,
    // with no trusted anchors and no policies, and only whether the evaluation
    // ran is looked at, not whether the certificate chains to an anchor.
    Owned<X509_STORE> store(X509_STORE_new());
    // Declared after the certificate and the store, so it is destroyed before them; the context
    // only points to both and does not own them.
    Owned<X509_STORE_CTX> trust(X509_STORE_CTX_new());
    bool created = store && trust && X509_STORE_CTX_init(trust.get(), store.get(), certificate.get(), nullptr) == 1;
    CryptoError createError = created ? CryptoError{} : takeCryptoError();
    // The SecTrust names in these messages are log text only; the work is done by the
    // X509_STORE_CTX calls.
    logger_.trace("Generating a SecTrust reference from the certificate: {}", created ? 0L : status(createError));
    if (!created) {
        report(createError, "SecTrustCreateWithCertificates");
        return nullptr;
    }

    // X509_verify_cert returns 0 when no chain could be verified, the expected outcome with an
    // empty store. Only a negative result, where the check could not run, counts as a failure.
    bool evaluated = X509_verify_cert(trust.get()) >= 0;
    CryptoError evaluateError = evaluated ? CryptoError{} : takeCryptoError();
    ERR_clear_error();
    logger_.trace("Evaluating the obtained SecTrust reference: {}", evaluated ? 0L : status(evaluateError));
    if (!evaluated) {
        report(evaluateError, "SecTrustEvaluate");
        return nullptr;
    }

    // The certificate pointer is borrowed from the context, but X509_get_pubkey returns a
    // reference of its own, so the key outlives every handle in this function.
    X509* evaluatedCertificate = X509_STORE_CTX_get0_cert(trust.get());
    EVP_PKEY* key = evaluatedCertificate ? X509_get_pubkey(evaluatedCertificate) : nullptr;
    if (!key) {
        ERR_clear_error();
        logger_.error("Could not create certificate: call to SecTrustCopyPublicKey() failed");
        return nullptr;
    }

    // This probe affects the log only; the key is returned either way. An EC key, for example,
    // gets the warning here, and verify() later throws when the RSA padding cannot be set.
    bool supportsRsaSha256 = false;
    if (EVP_PKEY_is_a(key, "RSA")) {
        Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        supportsRsaSha256 = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
    }
    ERR_clear_error();
    if (supportsRsaSha256)
        logger_.trace("Public key supports verify operation for algorithm rsaSignatureDigestPKCS1v15SHA256");
    else logger_.warning("Public key does NOT support verify operation for algorithm rsaSignatureDigestPKCS1v15SHA256");
    return key;
}

bool SecurityWrapper::verify(const std::filesystem::path& firmwareFile, const std::filesystem::path& signatureFile) {
    FunctionTrace trace(logger_, "verifySignature");

    // The key comes first: without one the result is false and neither file is opened, even if
    // both are missing.
    EVP_PKEY* key = publicKey();
    if (!key) {
        logger_.error("Public key is not initialized!");
        return false;
    }

    auto readOrLog = [this](const std::filesystem::path& file, std::size_t maxBytes) {
        try {
            return resources::readBoundedFile(file, maxBytes);
        } catch (const std::filesystem::filesystem_error& e) {
            logger_.error("{}", std::string(e.what()));
            throw;
        }
    };
    const std::vector<std::uint8_t> firmware = readOrLog(firmwareFile, kMaxFirmwareFileBytes);
    const std::vector<std::uint8_t> signatureText = readOrLog(signatureFile, kMaxSignatureFileBytes);

    const std::vector<std::uint8_t> signature = decodeBase64Tolerantly(signatureText);
    if (signature.empty()) return false;

    ERR_clear_error();
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
    // The init call fills in pkeyCtx, so the padding must be set after it; the short circuit keeps
    // a failed init from passing on a null context.
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pkeyCtx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PADDING) != 1) {
        CryptoError e = takeCryptoError();
        throw SignatureVerificationError(
            e.text.empty() ? std::string("The key cannot verify RSA PKCS#1 v1.5 SHA-256 signatures") : e.text, e.code);
    }
    // Only 1 means a match. Both 0 and negative results go on to the exception, so a mismatch
    // never appears as false.
    int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), firmware.data(), firmware.size());
    if (rc == 1) return true;
    CryptoError e = takeCryptoError();
    throw SignatureVerificationError(e.text.empty() ? std::string("The signature is not valid") : e.text, e.code);
}

}  // namespace earlink
