// Byte parsers: a byte sequence that grows at the end and is read at the
// front. A long-lived input parser (network or serial input) drops consumed
// bytes lazily on append, so its storage stays as large as the unread data.
#include "kstd/buf.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/internal.h"

namespace {

// Holds bytes in one growing block and hands them out from a read offset. Appends write at len,
// reads take from cur() and move pos forward, and bytes already read are dropped only by a later
// append. Marks are absolute positions, base plus pos, so they keep their meaning when the block
// is compacted. A read that lacks input leaves pos alone, which lets the caller append more and
// try again. Pointers from K_parser_peek hold until the next append, which may move or reallocate
// the block.
constexpr size_t k_no_pin = std::numeric_limits<size_t>::max();
constexpr uint8_t k_stx = 0x02;
constexpr uint8_t k_etx = 0x03;

} // namespace

// Once data is set, pos <= len < cap holds; the spare byte is for the NUL. base + pos is the
// absolute read position.
struct K_parser {
    uint8_t *data = nullptr; // cap bytes; data[len] is a NUL when data != nullptr
    size_t cap = 0;
    size_t len = 0;   // bytes held, read or not
    size_t pos = 0;   // read offset into data
    size_t base = 0;  // position of data[0] counted from the first byte ever appended
    // Positions of the most recent marks; compaction keeps the bytes from the
    // lowest of them on, so nested mark/rewind pairs survive appends.
    static constexpr int k_pins = 4;
    // A ring of absolute positions, mutable because marking takes a const parser. A fifth distinct
    // mark overwrites the oldest, whose bytes may then be dropped.
    mutable size_t pins[k_pins] = {k_no_pin, k_no_pin, k_no_pin, k_no_pin};
    mutable int next_pin = 0;

    K_parser() = default;
    K_parser(const K_parser &) = delete;
    K_parser &operator=(const K_parser &) = delete;
    ~K_parser() { std::free(data); }

    size_t remaining() const { return len - pos; }
    const uint8_t *cur() const { return data ? data + pos : reinterpret_cast<const uint8_t *>(""); }

    // Offset in data before which nothing is needed any more.
    size_t keep_from() const
    {
        // Pins are absolute, so base is subtracted before comparing. With base 100, pos 20 and a
        // pin at 105, the result is 5. Pins below base refer to bytes already gone and are
        // skipped.
        size_t keep = pos;
        for (size_t pin : pins)
            if (pin != k_no_pin && pin >= base && pin - base < keep)
                keep = pin - base;
        return keep;
    }

    size_t mark() const
    {
        size_t at = base + pos;
        // Marking the same position twice in a row takes no second slot, so a retry loop doesn't
        // push out the outer marks.
        int last = (next_pin + k_pins - 1) % k_pins;
        if (pins[last] != at) {
            pins[next_pin] = at;
            next_pin = (next_pin + 1) % k_pins;
        }
        return at;
    }

    // Needs keep <= pos, which keep_from ensures. base grows by what pos loses, so their sum and
    // the stored pins stay valid.
    void compact(size_t keep)
    {
        if (keep == 0)
            return;
        if (keep < len)
            std::memmove(data, data + keep, len - keep);
        len -= keep;
        pos -= keep;
        base += keep;
        data[len] = 0;
    }

    // The source must not lie in this parser's own block, since compacting or reallocating can
    // move it before the copy.
    int append(const void *bytes, size_t n)
    {
        if (n == 0)
            return K_OK;
        size_t keep = data ? keep_from() : 0;
        // Moving bytes on each append would be costly, so it waits until nothing has to be moved,
        // the block would otherwise have to grow, or at least 65536 bytes can go.
        if (keep && (keep == len || len + n + 1 > cap || keep >= 65536))
            compact(keep);
        // Keeps need within half the size_t range, so neither the sum nor the doubling below can
        // wrap.
        if (n > std::numeric_limits<size_t>::max() / 2 - len - 1)
            return K_ENOMEM;
        size_t need = len + n + 1;
        if (need > cap) {
            size_t ncap = cap < 64 ? 64 : cap;
            while (ncap < need)
                ncap *= 2;
            // On failure realloc leaves the old block alone, so the unread bytes survive K_ENOMEM.
            auto *p = static_cast<uint8_t *>(std::realloc(data, ncap));
            if (!p)
                return K_ENOMEM;
            data = p;
            cap = ncap;
        }
        std::memcpy(data + len, bytes, n);
        len += n;
        data[len] = 0;
        return K_OK;
    }

    // Returns an offset from the read position, not from data. An empty pattern is not found.
    long long find(const void *pattern, size_t patlen, bool icase) const
    {
        if (patlen == 0 || patlen > remaining())
            return -1;
        const uint8_t *hay = cur();
        size_t n = remaining();
        if (!icase) {
            const void *hit = memmem(hay, n, pattern, patlen);
            return hit ? static_cast<const uint8_t *>(hit) - hay : -1;
        }
        const auto *pat = static_cast<const uint8_t *>(pattern);
        for (size_t i = 0; i + patlen <= n; i++) {
            size_t j = 0;
            while (j < patlen && kstd::ascii_lower(hay[i + j]) == kstd::ascii_lower(pat[j]))
                j++;
            if (j == patlen)
                return static_cast<long long>(i);
        }
        return -1;
    }
};

extern "C" {

K_API K_parser_t *K_parser_create(void) { return new (std::nothrow) K_parser(); }

K_API K_parser_t *K_parser_create_copy(const void *data, size_t len)
{
    auto *p = new (std::nothrow) K_parser();
    if (p && len && (!data || p->append(data, len) != K_OK)) {
        delete p;
        return nullptr;
    }
    return p;
}

K_API void K_parser_destroy(K_parser_t *p) { delete p; }

K_API int K_parser_append(K_parser_t *p, const void *data, size_t len)
{
    if (len && !data)
        return K_EINVAL;
    return p->append(data, len);
}

K_API const uint8_t *K_parser_peek(const K_parser_t *p) { return p->cur(); }
K_API size_t K_parser_remaining(const K_parser_t *p) { return p->remaining(); }
K_API int K_parser_empty(const K_parser_t *p) { return p->remaining() == 0; }

K_API int K_parser_skip(K_parser_t *p, size_t n)
{
    if (n > p->remaining())
        return K_EINCOMPLETE;
    p->pos += n;
    return K_OK;
}

// Marks are forgotten too, or they would hold back the bytes. The block itself stays allocated,
// and the next append that adds bytes reuses it from the start.
K_API void K_parser_clear(K_parser_t *p)
{
    p->pos = p->len;
    for (size_t &pin : p->pins)
        pin = k_no_pin;
}

K_API size_t K_parser_skip_byte_run(K_parser_t *p, uint8_t byte)
{
    const uint8_t *s = p->cur();
    size_t n = 0, left = p->remaining();
    while (n < left && s[n] == byte)
        n++;
    p->pos += n;
    return n;
}

K_API size_t K_parser_mark(const K_parser_t *p) { return p->mark(); }

// A mark below base points at dropped bytes and is refused. With base 100 and len 30, marks from
// 100 to 130 are accepted, so moving forward works as well.
K_API int K_parser_rewind(K_parser_t *p, size_t mark)
{
    if (mark < p->base || mark - p->base > p->len)
        return K_EINVAL;
    p->pos = mark - p->base;
    return K_OK;
}

K_API int K_parser_read_byte(K_parser_t *p, uint8_t *out)
{
    if (p->remaining() < 1)
        return K_EINCOMPLETE;
    if (out)
        *out = p->data[p->pos];
    p->pos++;
    return K_OK;
}

K_API int K_parser_peek_byte(const K_parser_t *p, uint8_t *out)
{
    if (p->remaining() < 1)
        return K_EINCOMPLETE;
    if (out)
        *out = p->data[p->pos];
    return K_OK;
}

K_API int K_parser_read_bytes(K_parser_t *p, void *out, size_t n)
{
    if (n > p->remaining())
        return K_EINCOMPLETE;
    if (n && out)
        std::memcpy(out, p->cur(), n);
    p->pos += n;
    return K_OK;
}

// The copy is allocated with malloc and passes to the caller. pos moves after the allocation has
// succeeded, so K_ENOMEM loses no input.
K_API int K_parser_read_str(K_parser_t *p, size_t n, char **out)
{
    if (n > p->remaining())
        return K_EINCOMPLETE;
    if (out) {
        char *s = static_cast<char *>(std::malloc(n + 1));
        if (!s)
            return K_ENOMEM;
        if (n)
            std::memcpy(s, p->cur(), n);
        s[n] = 0;
        *out = s;
    }
    p->pos += n;
    return K_OK;
}

K_API int K_parser_read_to_buf(K_parser_t *p, size_t n, K_buf_t *buf)
{
    if (n > p->remaining())
        return K_EINCOMPLETE;
    int rc = kstd::buf_append(buf, p->cur(), n);
    if (rc == K_OK)
        p->pos += n;
    return rc;
}

K_API long long K_parser_find(const K_parser_t *p, const void *pattern, size_t patlen)
{
    if (!pattern)
        return -1;
    return p->find(pattern, patlen, false);
}

// Without flags the pattern stays unread. For "ab\r\n" and pattern "\r\n", plain reading returns
// "ab" and consumes 2 bytes; K_PARSER_CONSUME_PATTERN returns "ab" and consumes 4;
// K_PARSER_INCLUDE_PATTERN returns and consumes all 4.
K_API int K_parser_read_to(K_parser_t *p, const void *pattern, size_t patlen, int flags, char **out,
                           size_t *outlen)
{
    if (!pattern || patlen == 0)
        return K_EINVAL;
    long long at = p->find(pattern, patlen, (flags & K_PARSER_ICASE) != 0);
    if (at < 0)
        return K_ENOTFOUND;
    size_t n = static_cast<size_t>(at);
    size_t take = (flags & K_PARSER_INCLUDE_PATTERN) ? n + patlen : n;
    size_t consume = (flags & (K_PARSER_INCLUDE_PATTERN | K_PARSER_CONSUME_PATTERN)) ? n + patlen : n;
    if (out) {
        char *s = static_cast<char *>(std::malloc(take + 1));
        if (!s)
            return K_ENOMEM;
        std::memcpy(s, p->cur(), take);
        s[take] = 0;
        *out = s;
    }
    if (outlen)
        *outlen = take;
    p->pos += consume;
    return K_OK;
}

// Stops at maxdigits, at a non-digit or at the end of the held bytes, whichever comes first.
// Digits that reach the end count as a whole number, even if more input would follow.
K_API int K_parser_read_uint_dec(K_parser_t *p, size_t maxdigits, uint64_t *out)
{
    if (maxdigits == 0)
        return K_EINVAL;
    const uint8_t *s = p->cur();
    size_t left = p->remaining();
    if (left == 0)
        return K_EINCOMPLETE;
    uint64_t v = 0;
    size_t n = 0;
    while (n < maxdigits && n < left && s[n] >= '0' && s[n] <= '9') {
        unsigned d = s[n] - '0';
        // Tests v * 10 + d <= max rearranged, so that the test itself cannot overflow.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return K_ERANGE;
        v = v * 10 + d;
        n++;
    }
    if (n == 0)
        return K_EPARSE;
    if (out)
        *out = v;
    p->pos += n;
    return K_OK;
}

// Bytes are taken from the most significant down: 01 02 gives 258 as big-endian and 513 as
// little-endian.
static int read_int_bytes(K_parser_t *p, size_t nbytes, uint64_t *out, bool big_endian)
{
    if (nbytes < 1 || nbytes > 8)
        return K_EINVAL;
    if (nbytes > p->remaining())
        return K_EINCOMPLETE;
    const uint8_t *s = p->cur();
    uint64_t v = 0;
    for (size_t i = 0; i < nbytes; i++)
        v = v << 8 | s[big_endian ? i : nbytes - 1 - i];
    if (out)
        *out = v;
    p->pos += nbytes;
    return K_OK;
}

K_API int K_parser_read_int_be(K_parser_t *p, size_t nbytes, uint64_t *out)
{
    return read_int_bytes(p, nbytes, out, true);
}

K_API int K_parser_read_int_le(K_parser_t *p, size_t nbytes, uint64_t *out)
{
    return read_int_bytes(p, nbytes, out, false);
}

// Two decimal digits per byte, high nibble first: 0x12 0x34 reads as 1234. A nibble above 9 is
// K_EPARSE and consumes nothing.
K_API int K_parser_read_bcd(K_parser_t *p, size_t nbytes, uint64_t *out)
{
    if (nbytes > p->remaining())
        return K_EINCOMPLETE;
    const uint8_t *s = p->cur();
    uint64_t v = 0;
    for (size_t i = 0; i < nbytes; i++) {
        unsigned hi = s[i] >> 4, lo = s[i] & 15;
        if (hi > 9 || lo > 9)
            return K_EPARSE;
        unsigned two = hi * 10 + lo;
        if (v > (std::numeric_limits<uint64_t>::max() - two) / 100)
            return K_ERANGE;
        v = v * 100 + two;
    }
    if (out)
        *out = v;
    p->pos += nbytes;
    return K_OK;
}

K_API int K_parser_read_hex_bytes(K_parser_t *p, size_t n, K_buf_t *buf)
{
    // Dividing the remaining count avoids an overflow in n * 2. Here n counts decoded bytes, each
    // taking two characters.
    if (n > p->remaining() / 2)
        return K_EINCOMPLETE;
    int rc = K_buf_add_hex_bytes(buf, reinterpret_cast<const char *>(p->cur()), n * 2);
    if (rc == K_OK)
        p->pos += n * 2;
    return rc;
}

K_API uint8_t K_mem_calc_lrc(const void *data, size_t len)
{
    const auto *s = static_cast<const uint8_t *>(data);
    uint8_t lrc = 0;
    for (size_t i = 0; i < len; i++)
        lrc ^= s[i];
    return lrc;
}

// A frame is STX, body, ETX and one LRC byte, and the first ETX ends the body. An incomplete frame
// stays unread, so the caller can append and call again.
K_API int K_parser_read_stx_frame(K_parser_t *in, K_parser_t **msg, int option)
{
    if (msg)
        *msg = nullptr;
    if (option != 1 && option != 2)
        return K_EINVAL;
    size_t left = in->remaining();
    if (left == 0)
        return K_EINCOMPLETE;
    const uint8_t *s = in->cur();
    if (s[0] != k_stx)
        return K_EPARSE;
    const void *etx = std::memchr(s + 1, k_etx, left - 1);
    if (!etx)
        return K_EINCOMPLETE;
    size_t etx_at = static_cast<size_t>(static_cast<const uint8_t *>(etx) - s);
    if (etx_at + 1 >= left)
        return K_EINCOMPLETE; // the LRC byte has not arrived yet
    // Option 1 covers STX through ETX, option 2 leaves STX out. For 02 41 03 the LRC is 0x40 with
    // option 1 and 0x42 with option 2.
    uint8_t lrc = option == 1 ? K_mem_calc_lrc(s, etx_at + 1) : K_mem_calc_lrc(s + 1, etx_at);
    size_t frame_len = etx_at + 2;
    if (lrc != s[etx_at + 1]) {
        // The bad frame is consumed, so the next call starts behind it instead of failing on the
        // same bytes again.
        in->pos += frame_len;
        return K_ECHECKSUM;
    }
    if (msg) {
        // The search for ETX began after STX, so etx_at is at least 1 and the length cannot wrap.
        // An empty body gives an empty parser.
        K_parser_t *m = K_parser_create_copy(s + 1, etx_at - 1);
        if (!m)
            return K_ENOMEM;
        *msg = m;
    }
    in->pos += frame_len;
    return K_OK;
}

} // extern "C"
