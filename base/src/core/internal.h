// Helpers shared by the core sources of kstd; not exported.
#ifndef KSTD_CORE_INTERNAL_H
#define KSTD_CORE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "kstd/buf.h"
#include "kstd/codec.h"

namespace kstd {

// Value of a hexadecimal digit, -1 for any other byte.
inline int hex_value(unsigned char c) { return K_hex_digit_value(c); }

inline unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Appends n bytes to a buffer (K_OK or K_ENOMEM).
int buf_append(K_buf_t *buf, const void *bytes, size_t n);

} // namespace kstd

#endif
