#include "util/hash.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

namespace brenwick::hash {

std::string sha256_raw(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_hex(std::string_view data) {
    static const char* digits = "0123456789abcdef";
    std::string raw = sha256_raw(data);
    std::string hex;
    hex.reserve(64);
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

uint64_t fnv1a64(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // getrandom is unavailable only on ancient kernels; OpenSSL's
            // generator is seeded from the same source.
            RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + got), static_cast<int>(n - got));
            break;
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

}  // namespace brenwick::hash
