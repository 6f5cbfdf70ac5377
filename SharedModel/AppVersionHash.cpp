/*
 * Builds a hexadecimal digest from an application's version and build, and compares it with a
 * stored one to detect a change.
 */
#include "SharedModel/AppVersionHash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace sharedmodel {

std::string appVersionHash(std::string_view version, std::string_view build) {
    std::string text;
    text.reserve(version.size() + 1 + build.size());
    // Version "1.2" with build "34" is hashed as "1.2.34".
    text.append(version).append(".").append(build);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

bool isLaunchAfterUpdate(const std::optional<std::string>& storedHash, std::string_view currentHash) {
    return !storedHash || *storedHash != currentHash;
}

}  // namespace sharedmodel
