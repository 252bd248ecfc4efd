// Helpers shared by the core sources of kstd; not exported.
#ifndef KSTD_CORE_INTERNAL_H
#define KSTD_CORE_INTERNAL_H

#include <unistd.h>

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

// Closes a descriptor on scope exit.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

} // namespace kstd

#endif
