// Hexadecimal and Base64 (RFC 4648) encoding and strict decoding.
#include "kstd/codec.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/internal.h"

namespace {

// Turns bytes into hex or Base64 text and back, into a new malloc block or onto the end of a
// K_buf. The public calls check the codec and pointers, size the output first, and then run an
// encoder or decoder that does no bounds checks of its own, so the length formulas and the loops
// must be changed together. The decoders look characters up in tables built at compile time and
// report malformed input as -1, which the callers turn into K_EPARSE.
constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The three markers all have bit 6 set, while data values are 0 to 63. One comparison with 64
// therefore tells them apart, even on several table entries ORed together.
constexpr uint8_t k_ws = 0x40;  // skipped while decoding Base64
constexpr uint8_t k_pad = 0x41; // '='
constexpr uint8_t k_bad = 0xFF;

struct B64Table {
    uint8_t v[256];
    constexpr B64Table() : v()
    {
        // Everything starts as bad, and the entries after it open up just the accepted characters.
        for (int i = 0; i < 256; i++)
            v[i] = k_bad;
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(k_b64[i])] = static_cast<uint8_t>(i);
        v[static_cast<unsigned char>('=')] = k_pad;
        v[static_cast<unsigned char>('\r')] = k_ws;
        v[static_cast<unsigned char>('\n')] = k_ws;
        v[static_cast<unsigned char>(' ')] = k_ws;
        v[static_cast<unsigned char>('\t')] = k_ws;
    }
};
constexpr B64Table k_b64_dec;

struct HexTable {
    // Signed, so that -1 marks a non-digit and ORing two entries gives a negative number if either
    // is one.
    int8_t v[256];
    constexpr HexTable() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        for (int i = 0; i < 10; i++)
            v['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; i++) {
            v['a' + i] = static_cast<int8_t>(10 + i);
            v['A' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
constexpr HexTable k_hex_dec;

// Has to be a multiple of 4, because b64_encode looks for the line end only between groups of
// four.
constexpr size_t k_wrap = 72;

// Must give exactly what b64_encode writes. Line feeds stand between lines and not after the last:
// 54 bytes make 72 characters and no line feed, 55 bytes make 76 characters plus one, so 77.
size_t b64_len(size_t len, unsigned flags)
{
    size_t n = (len + 2) / 3 * 4;
    if ((flags & K_BINCODEC_WRAP72) && n)
        n += (n - 1) / k_wrap;
    return n;
}

size_t encoded_len(int codec, size_t len, unsigned flags)
{
    if (codec == K_BINCODEC_HEX)
        return len * 2;
    return b64_len(len, flags);
}

void hex_encode(const uint8_t *in, size_t len, unsigned flags, char *out)
{
    const char *digits = (flags & K_BINCODEC_LOWER) ? "0123456789abcdef" : "0123456789ABCDEF";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

void b64_encode(const uint8_t *in, size_t len, unsigned flags, char *out)
{
    bool wrap = (flags & K_BINCODEC_WRAP72) != 0;
    size_t col = 0;
    auto put4 = [&](char a, char b, char c, char d) {
        // The break is written when another group follows a full line, which is why the text does
        // not end with one.
        if (wrap && col == k_wrap) {
            *out++ = '\n';
            col = 0;
        }
        out[0] = a;
        out[1] = b;
        out[2] = c;
        out[3] = d;
        out += 4;
        col += 4;
    };
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        put4(k_b64[v >> 18], k_b64[(v >> 12) & 63], k_b64[(v >> 6) & 63], k_b64[v & 63]);
    }
    // One byte left over gives two characters and two '=': 0x4D becomes 19 and 16, "TQ==". Two
    // bytes left over give three characters and one '='.
    if (len - i == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        put4(k_b64[v >> 18], k_b64[(v >> 12) & 63], '=', '=');
    } else if (len - i == 2) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
        put4(k_b64[v >> 18], k_b64[(v >> 12) & 63], k_b64[(v >> 6) & 63], '=');
    }
}

// Decodes into out (room for len / 2 bytes); returns the byte count or -1.
long long hex_decode(const char *text, size_t len, uint8_t *out)
{
    // Each byte takes exactly two digits; whitespace is not skipped in hex.
    if (len & 1)
        return -1;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len; i += 2) {
        int hi = k_hex_dec.v[s[i]], lo = k_hex_dec.v[s[i + 1]];
        if ((hi | lo) < 0)
            return -1;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<long long>(len / 2);
}

// Decodes into out (room for len / 4 * 3 + 3 bytes); returns the byte count or -1.
long long b64_decode(const char *text, size_t len, uint8_t *out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const uint8_t *t = k_b64_dec.v;
    uint8_t *o = out;
    uint32_t acc = 0;
    // q, pad and acc carry a group across skipped whitespace, so a line break may fall anywhere,
    // even within a group or its padding.
    int q = 0;   // data characters in the current group of four
    int pad = 0; // '=' seen
    size_t i = 0;
    while (i < len) {
        // Whole groups of four data characters, the common case.
        if (q == 0 && !pad) {
            while (i + 4 <= len) {
                uint32_t a = t[s[i]], b = t[s[i + 1]], c = t[s[i + 2]], d = t[s[i + 3]];
                // Whitespace, '=' or a bad character stops the fast loop before anything of this
                // group is used; the code below then takes it one character at a time. The fast
                // loop resumes once q is back at 0.
                if ((a | b | c | d) >= 64)
                    break;
                uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = static_cast<uint8_t>(v >> 16);
                o[1] = static_cast<uint8_t>(v >> 8);
                o[2] = static_cast<uint8_t>(v);
                o += 3;
                i += 4;
            }
            if (i >= len)
                break;
        }
        uint8_t v = t[s[i++]];
        if (v < 64) {
            if (pad)
                return -1; // data after the padding
            acc = acc << 6 | v;
            if (++q == 4) {
                o[0] = static_cast<uint8_t>(acc >> 16);
                o[1] = static_cast<uint8_t>(acc >> 8);
                o[2] = static_cast<uint8_t>(acc);
                o += 3;
                q = 0;
                acc = 0;
            }
        } else if (v == k_ws) {
            continue;
        } else if (v == k_pad) {
            // Padding may start only after 2 or 3 data characters, and together they may not
            // exceed 4. So "T=" fails at its '=' and "TWE==" at the second one.
            if (q < 2 || q + ++pad > 4)
                return -1;
        } else {
            return -1;
        }
    }
    if (pad) {
        // Catches a group whose padding is too short, such as "TQ=".
        if (q + pad != 4)
            return -1;
        if (q == 2) {
            // Two characters carry 12 bits, of which a byte uses 8. "TQ==" leaves 0x4D0 in acc and
            // gives 0x4D; "TR==" leaves 0x4D1 and is refused, so each byte string has one accepted
            // spelling apart from whitespace.
            if (acc & 0xF)
                return -1; // bits that no byte uses must be zero
            *o++ = static_cast<uint8_t>(acc >> 4);
        } else {
            // Three characters carry 18 bits for two bytes, so the lowest 2 must be zero.
            if (acc & 0x3)
                return -1;
            *o++ = static_cast<uint8_t>(acc >> 10);
            *o++ = static_cast<uint8_t>(acc >> 2);
        }
    } else if (q != 0) {
        return -1; // missing padding
    }
    return o - out;
}

// An upper bound for Base64, as whitespace and padding only make the result shorter. The extra 3
// cover a last incomplete group.
size_t decoded_room(int codec, size_t len) { return codec == K_BINCODEC_HEX ? len / 2 : len / 4 * 3 + 3; }

bool known(int codec) { return codec == K_BINCODEC_HEX || codec == K_BINCODEC_BASE64; }

void set_err(int *err, int code)
{
    if (err)
        *err = code;
}

} // namespace

extern "C" {

// Counts the characters without a closing NUL, and answers 0 for an unknown codec.
K_API size_t K_bincodec_encoded_len(int codec, size_t len, unsigned flags)
{
    return known(codec) ? encoded_len(codec, len, flags) : 0;
}

K_API char *K_bincodec_encode_alloc(int codec, const void *data, size_t len, unsigned flags, size_t *outlen)
{
    // The limit on len keeps the output size and the extra NUL byte from wrapping. On failure
    // *outlen is not written.
    if (!known(codec) || (len && !data) || len > std::numeric_limits<size_t>::max() / 3)
        return nullptr;
    size_t n = encoded_len(codec, len, flags);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (!out)
        return nullptr;
    if (codec == K_BINCODEC_HEX)
        hex_encode(static_cast<const uint8_t *>(data), len, flags, out);
    else
        b64_encode(static_cast<const uint8_t *>(data), len, flags, out);
    out[n] = 0;
    if (outlen)
        *outlen = n;
    return out;
}

K_API int K_bincodec_encode_buf(int codec, const void *data, size_t len, unsigned flags, K_buf_t *out)
{
    if (!known(codec) || (len && !data))
        return K_EINVAL;
    if (len > std::numeric_limits<size_t>::max() / 3)
        return K_ENOMEM;
    size_t n = encoded_len(codec, len, flags);
    // Encodes straight into the buffer's own storage, without a temporary copy; the text becomes
    // part of it only with the commit.
    uint8_t *room = K_buf_reserve(out, n);
    if (!room)
        return K_ENOMEM;
    if (codec == K_BINCODEC_HEX)
        hex_encode(static_cast<const uint8_t *>(data), len, flags, reinterpret_cast<char *>(room));
    else
        b64_encode(static_cast<const uint8_t *>(data), len, flags, reinterpret_cast<char *>(room));
    K_buf_commit(out, n);
    return K_OK;
}

K_API uint8_t *K_bincodec_decode_alloc(int codec, const char *text, size_t len, size_t *outlen, int *err)
{
    if (outlen)
        *outlen = 0;
    if (!known(codec) || (len && !text)) {
        set_err(err, K_EINVAL);
        return nullptr;
    }
    // The added byte is for a NUL behind the data. It also keeps the request above zero, so empty
    // input yields a block of length 0 and not NULL.
    auto *out = static_cast<uint8_t *>(std::malloc(decoded_room(codec, len) + 1));
    if (!out) {
        set_err(err, K_ENOMEM);
        return nullptr;
    }
    long long n = codec == K_BINCODEC_HEX ? hex_decode(text, len, out) : b64_decode(text, len, out);
    if (n < 0) {
        std::free(out);
        set_err(err, K_EPARSE);
        return nullptr;
    }
    // Lets decoded text be used as a C string. Decoded data may hold zero bytes itself, so *outlen
    // is the real length.
    out[n] = 0;
    if (outlen)
        *outlen = static_cast<size_t>(n);
    set_err(err, K_OK);
    return out;
}

K_API uint8_t *K_bincodec_decode_str_alloc(int codec, const char *text, size_t *outlen, int *err)
{
    // strlen needs a real string, so NULL is an error here, though K_bincodec_decode_alloc accepts
    // it with length 0.
    if (!text) {
        if (outlen)
            *outlen = 0;
        set_err(err, K_EINVAL);
        return nullptr;
    }
    return K_bincodec_decode_alloc(codec, text, std::strlen(text), outlen, err);
}

K_API int K_bincodec_decode_buf(int codec, const char *text, size_t len, K_buf_t *out)
{
    if (!known(codec) || (len && !text))
        return K_EINVAL;
    uint8_t *room = K_buf_reserve(out, decoded_room(codec, len));
    if (!room)
        return K_ENOMEM;
    long long n = codec == K_BINCODEC_HEX ? hex_decode(text, len, room) : b64_decode(text, len, room);
    if (n < 0) {
        // The decoder may have overwritten the NUL behind the old content before it met the bad
        // character; committing 0 bytes puts it back and leaves the length alone.
        K_buf_commit(out, 0);
        return K_EPARSE;
    }
    K_buf_commit(out, static_cast<size_t>(n));
    return K_OK;
}

} // extern "C"
