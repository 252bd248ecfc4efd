// Growable byte buffers for building messages; the storage comes from malloc
// so that K_buf_detach can hand it over without a copy.
#include "kstd/buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/internal.h"

// Collects message bytes in one growing allocation and offers appenders for raw bytes, formatted
// text, hex, padded numbers, BCD, binary integers and justified fields. The appenders share one
// pattern: check the arguments, call grow for the final size, write behind len, then let set_len
// publish the new bytes and restore the closing NUL. Because len moves last, a failed append
// leaves the earlier content as it was. A pointer into the storage holds only until the next call
// that grows it, as realloc may move the block.
struct K_buf {
    uint8_t *data = nullptr; // cap bytes; data[len] is always a NUL when data != nullptr
    size_t len = 0;
    size_t cap = 0;

    K_buf() = default;
    K_buf(const K_buf &) = delete;
    K_buf &operator=(const K_buf &) = delete;
    ~K_buf() { std::free(data); }

    // Makes room for n more bytes plus the trailing NUL.
    bool grow(size_t n)
    {
        // Keeps need within half the range of size_t, so the doubling below cannot wrap around and
        // loop forever.
        if (n > std::numeric_limits<size_t>::max() / 2 - len - 1)
            return false;
        size_t need = len + n + 1;
        if (need <= cap)
            return true;
        // Doubling keeps the number of reallocations low when many small pieces are added. With
        // cap 32, len 30 and n 5, need is 36 and the capacity becomes 64.
        size_t ncap = cap < 32 ? 32 : cap;
        while (ncap < need)
            ncap *= 2;
        auto *p = static_cast<uint8_t *>(std::realloc(data, ncap));
        // A failed realloc leaves the old block alone, so data and cap are still right.
        if (!p)
            return false;
        // A first block has no content yet; the NUL makes it a valid empty string even if nothing
        // is appended after the growth.
        if (!data)
            p[0] = 0;
        data = p;
        cap = ncap;
        return true;
    }
    void set_len(size_t n)
    {
        len = n;
        if (data)
            data[len] = 0;
    }
};

namespace kstd {

// bytes must not point into buf itself, because grow may move the storage before the copy. Once
// grow succeeds, data is not NULL, even for n == 0.
int buf_append(K_buf_t *buf, const void *bytes, size_t n)
{
    if (!buf->grow(n))
        return K_ENOMEM;
    if (n)
        std::memcpy(buf->data + buf->len, bytes, n);
    buf->set_len(buf->len + n);
    return K_OK;
}

} // namespace kstd

using kstd::buf_append;

namespace {

const char k_hex_upper[] = "0123456789ABCDEF";
const char k_hex_lower[] = "0123456789abcdef";

size_t dec_digits(uint64_t v)
{
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

} // namespace

extern "C" {

K_API K_buf_t *K_buf_create(size_t initial_capacity)
{
    auto *b = new (std::nothrow) K_buf();
    if (!b)
        return nullptr;
    // A capacity of 0 allocates no storage yet; the first append does. Otherwise the room is for
    // initial_capacity bytes with the NUL on top.
    if (initial_capacity && !b->grow(initial_capacity)) {
        delete b;
        return nullptr;
    }
    return b;
}

K_API void K_buf_destroy(K_buf_t *buf) { delete buf; }

K_API const uint8_t *K_buf_data(const K_buf_t *buf)
{
    // A buffer without storage reads as an empty string, so callers get a usable pointer either
    // way.
    return buf->data ? buf->data : reinterpret_cast<const uint8_t *>("");
}

K_API const char *K_buf_str(const K_buf_t *buf) { return reinterpret_cast<const char *>(K_buf_data(buf)); }

K_API size_t K_buf_len(const K_buf_t *buf) { return buf->len; }

K_API void K_buf_clear(K_buf_t *buf) { buf->set_len(0); }

K_API void K_buf_consume(K_buf_t *buf, size_t n)
{
    if (n >= buf->len) {
        buf->set_len(0);
        return;
    }
    // The ranges can overlap, hence memmove. The cost grows with the bytes that remain, not with
    // n.
    std::memmove(buf->data, buf->data + n, buf->len - n);
    buf->set_len(buf->len - n);
}

K_API int K_buf_truncate(K_buf_t *buf, size_t len)
{
    if (len > buf->len)
        return K_EINVAL;
    buf->set_len(len);
    return K_OK;
}

// Hands the malloc block to the caller, who must free it, and leaves an empty buffer that can be
// filled again. Without storage, a one-byte block is made so that the result is still a
// NUL-terminated string; only if that allocation fails is the result NULL.
K_API char *K_buf_detach(K_buf_t *buf, size_t *len)
{
    char *out;
    if (buf->data) {
        out = reinterpret_cast<char *>(buf->data);
    } else {
        out = static_cast<char *>(std::calloc(1, 1));
    }
    if (len)
        *len = out ? buf->len : 0;
    buf->data = nullptr;
    buf->len = 0;
    buf->cap = 0;
    return out;
}

// Gives room for n bytes behind the content without changing len. The caller writes there and then
// calls K_buf_commit with the count really used; the first byte written replaces the closing NUL,
// so a commit is due even when that count is 0.
K_API uint8_t *K_buf_reserve(K_buf_t *buf, size_t n)
{
    if (!buf->grow(n))
        return nullptr;
    return buf->data + buf->len;
}

K_API void K_buf_commit(K_buf_t *buf, size_t n)
{
    if (!buf->data)
        return;
    // One byte of the capacity is kept for the NUL, and a count beyond the room is cut to it.
    size_t room = buf->cap - buf->len - 1;
    buf->set_len(buf->len + (n < room ? n : room));
}

K_API int K_buf_add_byte(K_buf_t *buf, uint8_t byte)
{
    // The quick way needs a place for the byte and one for the NUL: with cap 32 it works up to len
    // 30, and at len 31 the append below grows the storage.
    if (buf->len + 1 < buf->cap) {
        buf->data[buf->len] = byte;
        buf->set_len(buf->len + 1);
        return K_OK;
    }
    return buf_append(buf, &byte, 1);
}

K_API int K_buf_add_bytes(K_buf_t *buf, const void *data, size_t len)
{
    if (len && !data)
        return K_EINVAL;
    return buf_append(buf, data, len);
}

K_API int K_buf_add_str(K_buf_t *buf, const char *text)
{
    // NULL counts as an empty text here, whereas K_buf_add_bytes refuses NULL with a length.
    if (!text)
        return K_OK;
    return buf_append(buf, text, std::strlen(text));
}

K_API int K_buf_add_vprintf(K_buf_t *buf, const char *fmt, va_list ap)
{
    // First try within the room already there; most messages fit.
    size_t room = buf->cap > buf->len ? buf->cap - buf->len : 0;
    va_list copy;
    // A va_list can be walked only once, and ap is still needed if the text has to be formatted a
    // second time.
    va_copy(copy, ap);
    int n = std::vsnprintf(room ? reinterpret_cast<char *>(buf->data + buf->len) : nullptr, room, fmt, copy);
    va_end(copy);
    if (n < 0) {
        if (buf->data)
            buf->data[buf->len] = 0;
        return K_EINVAL;
    }
    // n does not count the NUL, while room does. With 12 bytes of room, 11 characters fit, and 12
    // were cut short and need the second pass.
    if (static_cast<size_t>(n) >= room) {
        if (!buf->grow(static_cast<size_t>(n))) {
            // The first attempt has already written over the NUL at len; putting it back hides the
            // partial text.
            if (buf->data)
                buf->data[buf->len] = 0;
            return K_ENOMEM;
        }
        std::vsnprintf(reinterpret_cast<char *>(buf->data + buf->len), static_cast<size_t>(n) + 1, fmt, ap);
    }
    buf->set_len(buf->len + static_cast<size_t>(n));
    return K_OK;
}

K_API int K_buf_add_printf(K_buf_t *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = K_buf_add_vprintf(buf, fmt, ap);
    va_end(ap);
    return rc;
}

K_API int K_buf_add_fill(K_buf_t *buf, uint8_t byte, size_t count)
{
    if (!buf->grow(count))
        return K_ENOMEM;
    if (count)
        std::memset(buf->data + buf->len, byte, count);
    buf->set_len(buf->len + count);
    return K_OK;
}

K_API int K_buf_add_hex(K_buf_t *buf, const void *data, size_t len, int upper)
{
    if (len && !data)
        return K_EINVAL;
    // The first test keeps len * 2 from wrapping before grow sees it.
    if (len > std::numeric_limits<size_t>::max() / 4 || !buf->grow(len * 2))
        return K_ENOMEM;
    const char *digits = upper ? k_hex_upper : k_hex_lower;
    const auto *in = static_cast<const uint8_t *>(data);
    uint8_t *out = buf->data + buf->len;
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = static_cast<uint8_t>(digits[in[i] >> 4]);
        out[2 * i + 1] = static_cast<uint8_t>(digits[in[i] & 15]);
    }
    buf->set_len(buf->len + len * 2);
    return K_OK;
}

K_API int K_buf_add_hex_bytes(K_buf_t *buf, const char *hex, size_t hexlen)
{
    if (hexlen & 1)
        return K_EPARSE;
    if (hexlen && !hex)
        return K_EINVAL;
    if (!buf->grow(hexlen / 2))
        return K_ENOMEM;
    uint8_t *out = buf->data + buf->len;
    for (size_t i = 0; i < hexlen; i += 2) {
        int hi = kstd::hex_value(static_cast<unsigned char>(hex[i]));
        int lo = kstd::hex_value(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) {
            // Earlier digits may have been decoded over the closing NUL. With it restored and len
            // unchanged, none of the bad input shows.
            buf->data[buf->len] = 0;
            return K_EPARSE;
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    buf->set_len(buf->len + hexlen / 2);
    return K_OK;
}

K_API int K_buf_add_int_zpad(K_buf_t *buf, uint64_t value, size_t width)
{
    // Zero counts as one digit, so width 0 is refused for every value. A number that is too long
    // gives K_ERANGE instead of losing digits.
    size_t digits = dec_digits(value);
    if (digits > width)
        return K_ERANGE;
    if (!buf->grow(width))
        return K_ENOMEM;
    uint8_t *out = buf->data + buf->len;
    // Fills from the right; once value is used up, the remainders are the leading zeros: 42 in
    // width 5 gives "00042".
    for (size_t i = width; i > 0; i--) {
        out[i - 1] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
    buf->set_len(buf->len + width);
    return K_OK;
}

K_API int K_buf_add_int_bcd(K_buf_t *buf, uint64_t value, size_t nbytes)
{
    size_t digits = value ? dec_digits(value) : 0;
    // Two digits go into a byte, so 3 digits need 2 bytes. The second test catches an nbytes so
    // large that doubling it wraps.
    if (digits > nbytes * 2 || nbytes > std::numeric_limits<size_t>::max() / 2)
        return K_ERANGE;
    if (!buf->grow(nbytes))
        return K_ENOMEM;
    uint8_t *out = buf->data + buf->len;
    // Takes two decimal digits per round, last byte first: 123 in 2 bytes gives 0x01 0x23.
    for (size_t i = nbytes; i > 0; i--) {
        unsigned lo = static_cast<unsigned>(value % 10);
        value /= 10;
        unsigned hi = static_cast<unsigned>(value % 10);
        value /= 10;
        out[i - 1] = static_cast<uint8_t>(hi << 4 | lo);
    }
    buf->set_len(buf->len + nbytes);
    return K_OK;
}

static int add_int_bytes(K_buf_t *buf, uint64_t value, size_t nbytes, bool big_endian)
{
    if (nbytes < 1 || nbytes > 8)
        return K_EINVAL;
    // Refuses a value with bits above nbytes. The case of 8 bytes is left out because shifting a
    // 64-bit value by 64 is undefined.
    if (nbytes < 8 && (value >> (8 * nbytes)) != 0)
        return K_ERANGE;
    if (!buf->grow(nbytes))
        return K_ENOMEM;
    uint8_t *out = buf->data + buf->len;
    for (size_t i = 0; i < nbytes; i++) {
        // Walks from the lowest byte up and picks the target by byte order: 0x1234 in 2 bytes is
        // stored as 12 34 big-endian and 34 12 little-endian.
        uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        out[big_endian ? nbytes - 1 - i : i] = byte;
    }
    buf->set_len(buf->len + nbytes);
    return K_OK;
}

K_API int K_buf_add_int_be(K_buf_t *buf, uint64_t value, size_t nbytes)
{
    return add_int_bytes(buf, value, nbytes, true);
}

K_API int K_buf_add_int_le(K_buf_t *buf, uint64_t value, size_t nbytes)
{
    return add_int_bytes(buf, value, nbytes, false);
}

K_API int K_buf_add_int_money_dot(K_buf_t *buf, int64_t cents, size_t maxlen)
{
    // The magnitude as unsigned so that INT64_MIN has one too.
    uint64_t mag = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    char text[32];
    // The sign is printed apart from the magnitude, since whole units of 0 could not carry it: -5
    // gives "-0.05", and 123456 gives "1234.56".
    int n = std::snprintf(text, sizeof text, "%s%llu.%02llu", cents < 0 ? "-" : "",
                          static_cast<unsigned long long>(mag / 100), static_cast<unsigned long long>(mag % 100));
    // A maxlen of 0 means no limit; a text that is too long adds nothing.
    if (maxlen && static_cast<size_t>(n) > maxlen)
        return K_ETOOBIG;
    return buf_append(buf, text, static_cast<size_t>(n));
}

K_API int K_buf_add_str_just(K_buf_t *buf, const char *text, size_t width, char fill, int mode)
{
    if (mode < K_JUST_RIGHT || mode > K_JUST_CENTER)
        return K_EINVAL;
    // Looks at no more than width characters: a longer text keeps its beginning, and pad cannot go
    // below zero. NULL gives a field made of fill alone.
    size_t len = text ? strnlen(text, width) : 0;
    size_t pad = width - len;
    size_t left = 0;
    switch (mode) {
    case K_JUST_RIGHT: left = pad; break;
    case K_JUST_LEFT: left = 0; break;
    // The two centre modes differ only for an odd pad: with 3, this one puts 1 on the left and 2
    // on the right, and K_JUST_CENTER does the reverse.
    case K_JUST_CENTER_LEFT: left = pad / 2; break;
    case K_JUST_CENTER: left = pad - pad / 2; break;
    }
    if (!buf->grow(width))
        return K_ENOMEM;
    uint8_t *out = buf->data + buf->len;
    std::memset(out, static_cast<unsigned char>(fill), left);
    if (len)
        std::memcpy(out + left, text, len);
    std::memset(out + left + len, static_cast<unsigned char>(fill), pad - left);
    buf->set_len(buf->len + width);
    return K_OK;
}

} // extern "C"
