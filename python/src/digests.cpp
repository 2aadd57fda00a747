// The SHA-256 of pictures as they are written, by OpenSSL's libcrypto (the
// library Python's hashlib runs on), where the module was built with it.
#include "Module.h"

#ifdef KELIMAGE_PY_HAVE_CRYPTO
#include <openssl/evp.h>
#endif

namespace kelpy {

#ifdef KELIMAGE_PY_HAVE_CRYPTO

bool HaveSha256() { return true; }

bool Sha256Hex(const unsigned char* bytes, size_t size, std::vector<std::pair<std::string, std::string>>* into,
               std::mutex* lock, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * static_cast<size_t>(length), '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    try {
        const std::lock_guard<std::mutex> guard(*lock);
        into->emplace_back(name, std::move(hex));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

#else

bool HaveSha256() { return false; }

bool Sha256Hex(const unsigned char*, size_t, std::vector<std::pair<std::string, std::string>>*, std::mutex*,
               const char*) {
    return false;
}

#endif

}  // namespace kelpy
