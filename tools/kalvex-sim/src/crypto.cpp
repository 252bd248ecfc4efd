// Digests over OpenSSL's EVP interface and random hex from kstd.
#include "crypto.h"

#include <openssl/evp.h>

#include <vector>

#include "kstd/random.h"
#include "text.h"
#include "kstd/codec.h"

namespace ksim {

namespace {

// Returns raw bytes, not hex: 20 for SHA-1 and 32 for SHA-256. An empty result means the digest
// call failed.
std::string digest(const EVP_MD *md, std::string_view bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<char *>(out), len);
}

// A character that is not a hex digit counts as 0, so unhex never reports bad input.
int nibble(char c)
{
    const int v = K_hex_digit_value(static_cast<unsigned char>(c));
    return v < 0 ? 0 : v;
}

}  // namespace

std::string sha1(std::string_view bytes) { return digest(EVP_sha1(), bytes); }

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }

// The result has 2 * n characters. If K_random_bytes fails, the whole buffer is refilled, one
// K_random_u64 call per byte.
std::string random_hex(size_t n)
{
    std::vector<unsigned char> buf(n);
    if (n && K_random_bytes(buf.data(), n) != K_OK)
        for (size_t i = 0; i < n; i++)
            buf[i] = static_cast<unsigned char>(K_random_u64());
    return hex(buf.data(), n);
}

std::string unhex(std::string_view hex_text)
{
    std::string out;
    // An odd last digit is ignored: "41424" gives "AB".
    for (size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex_text[i]) * 16 + nibble(hex_text[i + 1])));
    return out;
}

}  // namespace ksim
