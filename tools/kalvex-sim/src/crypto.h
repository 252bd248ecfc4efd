// Digests and random values for the simulator's made-up keys: SHA-1 for the
// CA public key check sums (EMV Book 2, section 5.2), SHA-256 to derive
// stable key moduli, random hex for session keys.
#ifndef KALVEX_SIM_CRYPTO_H
#define KALVEX_SIM_CRYPTO_H

#include <string>
#include <string_view>

namespace ksim {

// Raw digests of bytes.
std::string sha1(std::string_view bytes);
std::string sha256(std::string_view bytes);

// n random bytes as upper-case hexadecimal.
std::string random_hex(size_t n);

// Hexadecimal text as bytes (the text must be valid hex of even length).
std::string unhex(std::string_view hex_text);

}  // namespace ksim

#endif
