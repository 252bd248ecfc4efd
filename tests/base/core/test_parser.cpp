// Parsers: reads and their failures, read_to flags, mark/rewind across
// appends, compaction of a long-lived input parser, STX/ETX/LRC frames.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kstd/buf.h"

namespace {

// Owns a library parser filled with the given text for the length of a scope. The tests pass p to
// the functions they check and then use rest() to see how much was consumed.
struct Parser {
    K_parser_t *p;
    explicit Parser(const std::string &s) : p(K_parser_create_copy(s.data(), s.size())) {}
    ~Parser() { K_parser_destroy(p); }
    // Looks at the remaining bytes without consuming them. The length is passed on, so zero bytes
    // inside the data are kept.
    std::string rest() const { return std::string(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p)); }
};

// One read operation with its input and outcome. Each lambda hides the type of its result by
// turning it into text, so a single loop can check bytes, numbers and strings alike.
struct ReadCase {
    const char *name;
    std::string input;
    std::function<int(K_parser_t *, std::string &)> read; // fills a text form of what was read
    int rc;
    std::string value;
    std::string rest; // what remains; on failure the whole input
};

TEST(kstd_core_parser, reads)
{
    auto u64 = [](uint64_t v) { return std::to_string(v); };
    // The number rows can be worked out by hand: 01 02 03 big-endian is 65536 + 512 + 3 = 66051,
    // 01 02 little-endian is 1 + 512 = 513, and BCD 12 34 reads as 1234. Twenty nines exceed the
    // largest 64-bit value, hence K_ERANGE. K_EINCOMPLETE means more input could help, as for a
    // decimal read from nothing; K_EPARSE means it could not, as when the first character is x.
    std::vector<ReadCase> cases = {
        {"byte", "AB", [](K_parser_t *p, std::string &v) { uint8_t b; int rc = K_parser_read_byte(p, &b); v = std::string(1, static_cast<char>(b)); return rc; }, K_OK, "A", "B"},
        {"byte empty", "", [](K_parser_t *p, std::string &) { uint8_t b; return K_parser_read_byte(p, &b); }, K_EINCOMPLETE, "", ""},
        {"peek byte", "AB", [](K_parser_t *p, std::string &v) { uint8_t b; int rc = K_parser_peek_byte(p, &b); v = std::string(1, static_cast<char>(b)); return rc; }, K_OK, "A", "AB"},
        {"bytes", "abcdef", [](K_parser_t *p, std::string &v) { char b[4] = {}; int rc = K_parser_read_bytes(p, b, 3); v = b; return rc; }, K_OK, "abc", "def"},
        {"bytes short", "ab", [](K_parser_t *p, std::string &) { char b[4]; return K_parser_read_bytes(p, b, 3); }, K_EINCOMPLETE, "", "ab"},
        {"str", "abcdef", [](K_parser_t *p, std::string &v) { char *s = nullptr; int rc = K_parser_read_str(p, 4, &s); v = s; K_free(s); return rc; }, K_OK, "abcd", "ef"},
        {"str short", "abc", [](K_parser_t *p, std::string &) { char *s = nullptr; return K_parser_read_str(p, 4, &s); }, K_EINCOMPLETE, "", "abc"},
        {"skip", "abcdef", [](K_parser_t *p, std::string &) { return K_parser_skip(p, 2); }, K_OK, "", "cdef"},
        {"skip short", "ab", [](K_parser_t *p, std::string &) { return K_parser_skip(p, 3); }, K_EINCOMPLETE, "", "ab"},
        {"be 3", "\x01\x02\x03\x04", [&](K_parser_t *p, std::string &v) { uint64_t x; int rc = K_parser_read_int_be(p, 3, &x); v = u64(x); return rc; }, K_OK, "66051", "\x04"},
        {"le 2", "\x01\x02\x03", [&](K_parser_t *p, std::string &v) { uint64_t x; int rc = K_parser_read_int_le(p, 2, &x); v = u64(x); return rc; }, K_OK, "513", "\x03"},
        {"be 9", "123456789", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_int_be(p, 9, &x); }, K_EINVAL, "", "123456789"},
        {"be short", "\x01", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_int_be(p, 2, &x); }, K_EINCOMPLETE, "", "\x01"},
        {"bcd", "\x12\x34\x56", [&](K_parser_t *p, std::string &v) { uint64_t x; int rc = K_parser_read_bcd(p, 2, &x); v = u64(x); return rc; }, K_OK, "1234", "\x56"},
        {"bcd bad nibble", "\x1A\x34", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_bcd(p, 2, &x); }, K_EPARSE, "", "\x1A\x34"},
        {"bcd too long", std::string(10, '\x99'), [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_bcd(p, 10, &x); }, K_ERANGE, "", std::string(10, '\x99')},
        {"dec", "12345x", [&](K_parser_t *p, std::string &v) { uint64_t x; int rc = K_parser_read_uint_dec(p, 10, &x); v = u64(x); return rc; }, K_OK, "12345", "x"},
        {"dec max digits", "12345", [&](K_parser_t *p, std::string &v) { uint64_t x; int rc = K_parser_read_uint_dec(p, 3, &x); v = u64(x); return rc; }, K_OK, "123", "45"},
        {"dec none", "x1", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_uint_dec(p, 3, &x); }, K_EPARSE, "", "x1"},
        {"dec empty", "", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_uint_dec(p, 3, &x); }, K_EINCOMPLETE, "", ""},
        {"dec overflow", "99999999999999999999", [](K_parser_t *p, std::string &) { uint64_t x; return K_parser_read_uint_dec(p, 20, &x); }, K_ERANGE, "", "99999999999999999999"},
        {"hex bytes", "0aFF10", [](K_parser_t *p, std::string &v) { K_buf_t *b = K_buf_create(0); int rc = K_parser_read_hex_bytes(p, 2, b); v.assign(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b)); K_buf_destroy(b); return rc; }, K_OK, "\x0a\xff", "10"},
        {"hex bytes bad", "0aFG", [](K_parser_t *p, std::string &) { K_buf_t *b = K_buf_create(0); int rc = K_parser_read_hex_bytes(p, 2, b); K_buf_destroy(b); return rc; }, K_EPARSE, "", "0aFG"},
        {"hex bytes short", "0aF", [](K_parser_t *p, std::string &) { K_buf_t *b = K_buf_create(0); int rc = K_parser_read_hex_bytes(p, 2, b); K_buf_destroy(b); return rc; }, K_EINCOMPLETE, "", "0aF"},
        {"to buf", "abcdef", [](K_parser_t *p, std::string &v) { K_buf_t *b = K_buf_create(0); int rc = K_parser_read_to_buf(p, 4, b); v = K_buf_str(b); K_buf_destroy(b); return rc; }, K_OK, "abcd", "ef"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Parser p(c.input);
        std::string value;
        EXPECT_EQ(c.read(p.p, value), c.rc);
        // After a failure there is no value to compare; the failing lambdas leave the text empty.
        if (c.rc == K_OK) {
            EXPECT_EQ(value, c.value);
        }
        // A failed read must consume nothing, even when it got part of the way: "0aFG" has one
        // good byte before the bad digit, and all four characters remain. Callers depend on this
        // to try again once more input has arrived.
        EXPECT_EQ(p.rest(), c.rest);
        EXPECT_EQ(K_parser_empty(p.p), c.rest.empty() ? 1 : 0);
    }
}

TEST(kstd_core_parser, read_to_flags)
{
    // The flags decide what happens to the first match. With 0 the pattern stays in the input,
    // consuming drops it, and including returns it with the text and also removes it from the
    // input. A null out means that the call fails and the input stays whole.
    struct Case {
        const char *name;
        const char *pattern;
        int flags;
        int rc;
        const char *out;
        const char *rest;
    } cases[] = {
        {"stop before", "\r\n", 0, K_OK, "line1", "\r\nLINE2\r\n"},
        {"consume", "\r\n", K_PARSER_CONSUME_PATTERN, K_OK, "line1", "LINE2\r\n"},
        {"include", "\r\n", K_PARSER_INCLUDE_PATTERN, K_OK, "line1\r\n", "LINE2\r\n"},
        {"case differs", "line2", 0, K_ENOTFOUND, nullptr, "line1\r\nLINE2\r\n"},
        {"icase", "line2", K_PARSER_ICASE | K_PARSER_CONSUME_PATTERN, K_OK, "line1\r\n", "\r\n"},
        {"absent", "\x1c", 0, K_ENOTFOUND, nullptr, "line1\r\nLINE2\r\n"},
        {"at start", "line", K_PARSER_CONSUME_PATTERN, K_OK, "", "1\r\nLINE2\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser p("line1\r\nLINE2\r\n");
        char *out = nullptr;
        // Starts at a value that no row expects, so the "at start" row proves that a length of 0
        // was really written.
        size_t outlen = 99;
        EXPECT_EQ(K_parser_read_to(p.p, c.pattern, std::strlen(c.pattern), c.flags, &out, &outlen), c.rc);
        if (c.out) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.out);
            EXPECT_EQ(outlen, std::strlen(c.out));
        }
        // Rows that fail leave out null, and those that match own their string even when it is
        // empty.
        K_free(out);
        EXPECT_EQ(p.rest(), c.rest);
    }
    Parser p("ab|cd");
    // The offset counts from the current position, and searching does not move it: the later reads
    // still start at "ab".
    EXPECT_EQ(K_parser_find(p.p, "|", 1), 2);
    EXPECT_EQ(K_parser_find(p.p, "x", 1), -1);
    // The empty pattern is what gets refused here, not the null outputs, which the next call
    // passes successfully.
    EXPECT_EQ(K_parser_read_to(p.p, "", 0, 0, nullptr, nullptr), K_EINVAL);
    // A NULL out only consumes.
    EXPECT_EQ(K_parser_read_to(p.p, "|", 1, K_PARSER_CONSUME_PATTERN, nullptr, nullptr), K_OK);
    EXPECT_EQ(p.rest(), "cd");
}

TEST(kstd_core_parser, byte_runs_and_clear)
{
    Parser p("000123");
    EXPECT_EQ(K_parser_skip_byte_run(p.p, '0'), 3u);
    // A run of length zero is a normal answer and consumes nothing.
    EXPECT_EQ(K_parser_skip_byte_run(p.p, '0'), 0u);
    EXPECT_EQ(p.rest(), "123");
    K_parser_clear(p.p);
    EXPECT_TRUE(K_parser_empty(p.p));
    // After clearing, peek still returns a readable empty string instead of null.
    EXPECT_STREQ(reinterpret_cast<const char *>(K_parser_peek(p.p)), "");
}

TEST(kstd_core_parser, mark_and_rewind_across_appends)
{
    K_parser_t *p = K_parser_create();
    ASSERT_EQ(K_parser_append(p, "HEAD", 4), K_OK);
    uint8_t b;
    ASSERT_EQ(K_parser_read_byte(p, &b), K_OK);
    // Taken after the H was consumed, so rewinding leads back to "EAD" and not to the start of the
    // data.
    size_t m = K_parser_mark(p);
    char tmp[3];
    // Consumes everything, so during the appends no unread byte protects "EAD"; the mark alone has
    // to keep it available.
    ASSERT_EQ(K_parser_read_bytes(p, tmp, 3), K_OK);
    // A message split over many appends: the mark survives them all.
    std::string tail;
    for (int i = 0; i < 5000; i++) {
        std::string chunk = std::string("chunk").append(std::to_string(i)) + ";";
        tail += chunk;
        ASSERT_EQ(K_parser_append(p, chunk.data(), chunk.size()), K_OK);
    }
    EXPECT_EQ(K_parser_rewind(p, m), K_OK);
    std::string rest(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p));
    EXPECT_EQ(rest, "EAD" + tail);
    // Positions outside the data are refused and change nothing.
    EXPECT_EQ(K_parser_rewind(p, m + K_parser_remaining(p) + 1), K_EINVAL);
    EXPECT_EQ(K_parser_remaining(p), rest.size());
    K_parser_destroy(p);
}

TEST(kstd_core_parser, long_lived_input_compacts)
{
    // A network input parser that consumes what it gets: consumed bytes are
    // dropped on later appends, so a mark from long ago no longer rewinds,
    // while the recent ones do.
    K_parser_t *p = K_parser_create();
    ASSERT_EQ(K_parser_append(p, "x", 1), K_OK);
    // Marks the position before "x", which the next line consumes. This is the old mark that must
    // have expired by the end of the loop.
    size_t first = K_parser_mark(p);
    ASSERT_EQ(K_parser_skip(p, 1), K_OK);
    std::string block(1000, 'a');
    size_t mark = 0;
    // Each round acts out a message that comes in two attempts: read part of it, go back to the
    // mark, then take all 1000 bytes. Nothing is left unread at the end of a round, so the parser
    // is free to drop old data on the next append.
    for (int i = 0; i < 4000; i++) { // 4 MB through the parser
        ASSERT_EQ(K_parser_append(p, block.data(), block.size()), K_OK);
        mark = K_parser_mark(p);
        ASSERT_EQ(K_parser_skip(p, 600), K_OK);
        ASSERT_EQ(K_parser_rewind(p, mark), K_OK); // incomplete message: go back
        ASSERT_EQ(K_parser_skip(p, block.size()), K_OK);
    }
    // An expired mark must be reported. Moving to whatever now lies at that place would hand the
    // caller the wrong bytes.
    EXPECT_EQ(K_parser_rewind(p, first), K_EINVAL);
    // Nested marks: an outer one and an inner one both survive appends.
    size_t outer = K_parser_mark(p);
    ASSERT_EQ(K_parser_append(p, "tail", 4), K_OK);
    ASSERT_EQ(K_parser_skip(p, 2), K_OK);
    // Two bytes into "tail", so "il" is what follows this mark.
    size_t inner = K_parser_mark(p);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(K_parser_append(p, block.data(), block.size()), K_OK);
    EXPECT_EQ(K_parser_rewind(p, inner), K_OK);
    // The 2 bytes of "il" and 200 blocks of 1000 make 200002.
    EXPECT_EQ(K_parser_remaining(p), 2 + 200 * block.size());
    // Going back to the inner mark first does not use up the outer one, which lies two bytes
    // earlier.
    EXPECT_EQ(K_parser_rewind(p, outer), K_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(p)), 4), "tail");
    // This mark is from the last round of the loop, one block before outer, so 1000 + 4 + 200000 =
    // 201004 bytes follow it.
    EXPECT_EQ(K_parser_rewind(p, mark), K_OK);
    EXPECT_EQ(K_parser_remaining(p), block.size() + 4 + 200 * block.size());
    K_parser_destroy(p);
}

// Builds a frame as it travels: 02, the data, 03 and a check byte. Option 1 computes the check
// over the leading 02 as well, option 2 starts after it; both include the closing 03.
std::string frame(const std::string &data, int option, bool corrupt = false)
{
    std::string f = "\x02" + data + "\x03";
    uint8_t lrc = option == 1 ? K_mem_calc_lrc(f.data(), f.size()) : K_mem_calc_lrc(f.data() + 1, f.size() - 1);
    // XOR with a non-zero value changes the byte whatever it was, so a corrupt frame cannot match
    // by chance.
    f += static_cast<char>(corrupt ? lrc ^ 0x55 : lrc);
    return f;
}

TEST(kstd_core_parser, stx_frames)
{
    struct Case {
        const char *name;
        // Some inputs are written as two adjacent literals, because in "\x02abc" the letters would
        // be read as further hex digits.
        std::string input;
        int option;
        int rc;
        std::string msg;
        // Shows which failures consume input. A frame with a wrong check byte is removed, so the
        // reader can go on with the next: of two 6-byte frames, 6 bytes remain. Incomplete input,
        // a wrong first byte and a bad option leave everything in place.
        size_t rest;
    } cases[] = {
        {"option 1", frame("00.0000", 1) + "X", 1, K_OK, "00.0000", 1},
        {"option 2", frame("00.0000", 2), 2, K_OK, "00.0000", 0},
        {"empty data", frame("", 2), 2, K_OK, "", 0},
        {"lrc of the other option", frame("abc", 1), 2, K_ECHECKSUM, "", 0},
        {"bad lrc", frame("abc", 2, true) + frame("def", 2), 2, K_ECHECKSUM, "", 6},
        {"no etx", "\x02" "abc", 2, K_EINCOMPLETE, "", 4},
        {"no lrc", "\x02" "abc\x03", 2, K_EINCOMPLETE, "", 5},
        {"empty", "", 2, K_EINCOMPLETE, "", 0},
        {"not stx", "\x06" + frame("abc", 2), 2, K_EPARSE, "", 7},
        {"bad option", frame("abc", 2), 3, K_EINVAL, "", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser in(c.input);
        // A non-null marker that is not dereferenced: the failure rows prove that the function
        // itself sets the pointer to null.
        K_parser_t *msg = reinterpret_cast<K_parser_t *>(1);
        EXPECT_EQ(K_parser_read_stx_frame(in.p, &msg, c.option), c.rc);
        if (c.rc == K_OK) {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), c.msg);
            // The message is a parser of its own, separate from the input, and the caller has to
            // destroy it.
            K_parser_destroy(msg);
        } else {
            EXPECT_EQ(msg, nullptr);
        }
        EXPECT_EQ(K_parser_remaining(in.p), c.rest);
    }
}

TEST(kstd_core_parser, stx_frame_arrives_in_pieces)
{
    // The frames are 8 and 9 bytes long, so with one byte per round a message is due at the 8th
    // and the 17th byte.
    std::string wire = frame("first", 2) + frame("second", 2);
    K_parser_t *in = K_parser_create();
    std::vector<std::string> got;
    for (char c : wire) {
        ASSERT_EQ(K_parser_append(in, &c, 1), K_OK);
        K_parser_t *msg = nullptr;
        int rc = K_parser_read_stx_frame(in, &msg, 2);
        if (rc == K_OK) {
            got.emplace_back(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
            K_parser_destroy(msg);
        } else {
            // In the other fifteen rounds the answer must be K_EINCOMPLETE with the input kept,
            // since the next round parses again from the start of the same frame.
            ASSERT_EQ(rc, K_EINCOMPLETE);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
    // The check bytes are consumed with their frames, so nothing is left over after the second
    // message.
    EXPECT_TRUE(K_parser_empty(in));
    K_parser_destroy(in);
}

} // namespace
