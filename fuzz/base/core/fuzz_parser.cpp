// Parser reads driven by the input: a sequence of appends, reads, marks and
// rewinds checked against a plain string model of the unread bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/buf.h"

namespace {

// Treats the input as a small program of opcode and argument bytes, running each step on a
// K_parser_t and on a model made of the string all and the index pos. Input hands out the bytes, a
// case performs the operation on both sides, and check then compares what is left unread. Reads
// that report failure leave pos alone, so a failed read that consumed anything shows up as a
// mismatch.
struct Input {
    const uint8_t *p;
    size_t n;
    bool take(uint8_t *b)
    {
        if (!n)
            return false;
        *b = *p++;
        n--;
        return true;
    }
};

// pos must not pass all.size(), or rem would wrap around. A zero byte is required just after the
// unread data, even when nothing is left to read.
void check(const K_parser_t *p, const std::string &all, size_t pos)
{
    size_t rem = all.size() - pos;
    if (K_parser_remaining(p) != rem || std::memcmp(K_parser_peek(p), all.data() + pos, rem) != 0 ||
        K_parser_peek(p)[rem] != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    K_parser_t *p = K_parser_create();
    std::string all; // every byte appended; the model reads at pos
    size_t pos = 0;
    size_t mark = 0, mark_pos = 0;
    bool have_mark = false;
    uint8_t op;
    while (in.take(&op)) {
        uint8_t arg = 0;
        // A lone opcode at the end of the input still runs, with arg left at 0.
        in.take(&arg);
        size_t rem = all.size() - pos;
        switch (op % 9) {
        case 0: { // append arg bytes of the input
            // Appended bytes come out of the same stream, so they are never also run as opcodes.
            size_t n = arg < in.n ? arg : in.n;
            if (K_parser_append(p, in.p, n) != K_OK)
                abort();
            all.append(reinterpret_cast<const char *>(in.p), n);
            in.p += n;
            in.n -= n;
            break;
        }
        case 1: { // bytes
            char buf[256];
            int rc = K_parser_read_bytes(p, buf, arg);
            if ((rc == K_OK) != (arg <= rem) || (rc == K_OK && std::memcmp(buf, all.data() + pos, arg) != 0))
                abort();
            if (rc == K_OK)
                pos += arg;
            break;
        }
        case 2: { // text up to a one-byte pattern
            char *out = nullptr;
            size_t outlen = 0;
            int flags = arg & 7;
            // For example, arg 0x53 gives flags 3 and pattern byte 10.
            uint8_t pat = static_cast<uint8_t>(arg >> 3);
            int rc = K_parser_read_to(p, &pat, 1, flags, &out, &outlen);
            size_t hit = std::string::npos;
            for (size_t i = pos; i < all.size(); i++) {
                uint8_t c = static_cast<uint8_t>(all[i]);
                // The letter range test is needed because setting bit 0x20 alone would also make
                // '@' equal to '`'.
                bool eq = (flags & K_PARSER_ICASE) ? ((c | 0x20) == (pat | 0x20) && (c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == pat : c == pat;
                if (eq) {
                    hit = i;
                    break;
                }
            }
            if ((rc == K_OK) != (hit != std::string::npos))
                abort();
            if (rc == K_OK) {
                // Both flags step over the pattern, but only include returns it. With a hit 4
                // bytes ahead, include yields 5 bytes and moves 5, consume alone yields 4 and
                // moves 5, and neither yields 4 and moves 4.
                bool with = flags & (K_PARSER_INCLUDE_PATTERN | K_PARSER_CONSUME_PATTERN);
                size_t take = (flags & K_PARSER_INCLUDE_PATTERN) ? hit - pos + 1 : hit - pos;
                if (outlen != take || std::memcmp(out, all.data() + pos, take) != 0)
                    abort();
                pos = with ? hit + 1 : hit;
                K_free(out);
            }
            break;
        }
        case 3: { // decimal
            uint64_t v;
            size_t before = pos;
            int rc = K_parser_read_uint_dec(p, arg % 24, &v);
            if (rc == K_OK) {
                size_t digits = 0;
                while (before + digits < all.size() && all[before + digits] >= '0' && all[before + digits] <= '9')
                    digits++;
                // The limit caps the digit run: with 12345 unread and a limit of 3, three digits
                // are taken. Success without a digit aborts.
                size_t took = digits < arg % 24 ? digits : arg % 24;
                if (took == 0)
                    abort();
                pos += took;
            }
            break;
        }
        case 4: { // big-endian and BCD numbers
            uint64_t v;
            int rc = (arg & 1) ? K_parser_read_int_be(p, arg % 10, &v) : K_parser_read_bcd(p, arg % 10, &v);
            if (rc == K_OK)
                pos += arg % 10;
            break;
        }
        case 5:
            // The parser's mark and the model's position are saved together, and the mark must
            // stay usable across later appends and reads.
            mark = K_parser_mark(p);
            mark_pos = pos;
            have_mark = true;
            break;
        case 6:
            if (have_mark) {
                if (K_parser_rewind(p, mark) != K_OK)
                    abort();
                pos = mark_pos;
            }
            break;
        case 7: { // hex bytes
            K_buf_t *b = K_buf_create(0);
            // Each decoded byte uses two digits, so arg 19 asks for 3 bytes and moves pos by 6.
            if (K_parser_read_hex_bytes(p, arg % 16, b) == K_OK)
                pos += (arg % 16) * 2;
            K_buf_destroy(b);
            break;
        }
        case 8: {
            size_t n = K_parser_skip_byte_run(p, arg);
            pos += n;
            break;
        }
        }
        check(p, all, pos);
    }
    K_parser_destroy(p);
    return 0;
}
