// Byte buffers: every append with its bounds, money text, justification.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kstd/buf.h"

namespace {

// These tests check a byte buffer mainly through tables: a case holds a call, its expected return
// code and the bytes it should add, and run_cases plays it on a fresh buffer with a known prefix.
// The growth test instead drives one buffer through a fixed sequence in which a step starts from
// what the step before it left, so its lines cannot be reordered freely. The last test covers
// bounded and allocating string helpers that need no buffer. Contents are compared by length, so
// zero bytes inside the data count.
std::string contents(const K_buf_t *b) { return std::string(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b)); }

// Owns one buffer for a scope. The destructor also runs when an ASSERT macro returns early, so a
// failing test still releases it.
struct Buf {
    K_buf_t *b = K_buf_create(0);
    ~Buf() { K_buf_destroy(b); }
    std::string str() const { return contents(b); }
};

// One append case: what is called, the result, and the bytes it adds.
struct AppendCase {
    const char *name;
    // Takes the buffer as its argument, so a case in a table can name a call before the buffer it
    // runs on exists.
    std::function<int(K_buf_t *)> call;
    int rc;
    std::string added; // expected bytes appended (nothing on failure)
};

// ASSERT returns from this helper and not from the test, so a failed prefix skips the remaining
// cases, while a failed EXPECT lets the next case run. SCOPED_TRACE puts the case name into the
// failure message.
void run_cases(const std::vector<AppendCase> &cases)
{
    for (const AppendCase &c : cases) {
        SCOPED_TRACE(c.name);
        Buf buf;
        // The prefix proves two things: an append lands after the existing bytes, and a failed
        // call leaves them alone. A K_ERANGE case with nothing added must still read "pre:".
        ASSERT_EQ(K_buf_add_str(buf.b, "pre:"), K_OK);
        EXPECT_EQ(c.call(buf.b), c.rc);
        EXPECT_EQ(buf.str(), "pre:" + c.added);
        // The NUL after the data is always there, also after a failed call.
        EXPECT_EQ(K_buf_data(buf.b)[K_buf_len(buf.b)], 0);
    }
}

// Builds expected data from numbers because a plain literal turned into std::string would stop at
// its first zero byte. {0x00, 0x12, 0x34} gives a string of length 3.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int x : v)
        s += static_cast<char>(x);
    return s;
}

TEST(kstd_core_buf, integer_appends)
{
    // The last argument counts digits for zpad but bytes for the others, and a bcd byte holds two
    // digits, so 1234 fits in 2. A value that does not fit gives K_ERANGE: UINT64_MAX has 20
    // digits, so width 19 fails. Byte counts 0 and 9 are K_EINVAL for be and le, whatever the
    // value. Zero in no space differs by function: bcd accepts it and adds nothing, zpad refuses
    // it.
    run_cases({
        {"zpad 5/3", [](K_buf_t *b) { return K_buf_add_int_zpad(b, 5, 3); }, K_OK, "005"},
        {"zpad 0/1", [](K_buf_t *b) { return K_buf_add_int_zpad(b, 0, 1); }, K_OK, "0"},
        {"zpad exact", [](K_buf_t *b) { return K_buf_add_int_zpad(b, 123, 3); }, K_OK, "123"},
        {"zpad too wide", [](K_buf_t *b) { return K_buf_add_int_zpad(b, 1234, 3); }, K_ERANGE, ""},
        {"zpad width 0", [](K_buf_t *b) { return K_buf_add_int_zpad(b, 0, 0); }, K_ERANGE, ""},
        {"zpad max", [](K_buf_t *b) { return K_buf_add_int_zpad(b, UINT64_MAX, 20); }, K_OK, "18446744073709551615"},
        {"zpad max short", [](K_buf_t *b) { return K_buf_add_int_zpad(b, UINT64_MAX, 19); }, K_ERANGE, ""},
        {"bcd 1234/2", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 1234, 2); }, K_OK, bytes({0x12, 0x34})},
        {"bcd 1234/3", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 1234, 3); }, K_OK, bytes({0x00, 0x12, 0x34})},
        {"bcd 9/1", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 9, 1); }, K_OK, bytes({0x09})},
        {"bcd 123/1", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 123, 1); }, K_ERANGE, ""},
        {"bcd 0/0", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 0, 0); }, K_OK, ""},
        {"bcd 1/0", [](K_buf_t *b) { return K_buf_add_int_bcd(b, 1, 0); }, K_ERANGE, ""},
        {"be 2", [](K_buf_t *b) { return K_buf_add_int_be(b, 0x1234, 2); }, K_OK, bytes({0x12, 0x34})},
        {"le 2", [](K_buf_t *b) { return K_buf_add_int_le(b, 0x1234, 2); }, K_OK, bytes({0x34, 0x12})},
        {"be 3 small", [](K_buf_t *b) { return K_buf_add_int_be(b, 1, 3); }, K_OK, bytes({0, 0, 1})},
        {"be too big", [](K_buf_t *b) { return K_buf_add_int_be(b, 0x10000, 2); }, K_ERANGE, ""},
        {"le too big", [](K_buf_t *b) { return K_buf_add_int_le(b, 0x100, 1); }, K_ERANGE, ""},
        {"be 0 bytes", [](K_buf_t *b) { return K_buf_add_int_be(b, 0, 0); }, K_EINVAL, ""},
        {"le 9 bytes", [](K_buf_t *b) { return K_buf_add_int_le(b, 0, 9); }, K_EINVAL, ""},
        {"be 8 max", [](K_buf_t *b) { return K_buf_add_int_be(b, UINT64_MAX, 8); }, K_OK, std::string(8, '\xFF')},
    });
}

TEST(kstd_core_buf, money_text)
{
    // Amounts are in hundredths and the last argument limits the text length, with 0 meaning no
    // limit. 1234 becomes "12.34", five characters, so limit 5 passes and 4 gives K_ETOOBIG.
    // 1234567890123 makes 11 digits, a dot and 2 digits, exactly 14; one more digit makes 15.
    // INT64_MIN is listed because its magnitude does not fit in int64_t, so simple negation would
    // overflow.
    run_cases({
        {"12.34", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 1234, 0); }, K_OK, "12.34"},
        {"0.05", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 5, 0); }, K_OK, "0.05"},
        {"0.00", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 0, 0); }, K_OK, "0.00"},
        {"-1.50", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, -150, 0); }, K_OK, "-1.50"},
        {"-0.01", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, -1, 0); }, K_OK, "-0.01"},
        {"min", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, INT64_MIN, 0); }, K_OK, "-92233720368547758.08"},
        {"max", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, INT64_MAX, 0); }, K_OK, "92233720368547758.07"},
        {"fits limit", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 1234, 5); }, K_OK, "12.34"},
        {"over limit", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 1234, 4); }, K_ETOOBIG, ""},
        {"14 chars", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 1234567890123LL, 14); }, K_OK, "12345678901.23"},
        {"15 chars", [](K_buf_t *b) { return K_buf_add_int_money_dot(b, 12345678901234LL, 14); }, K_ETOOBIG, ""},
    });
}

TEST(kstd_core_buf, justification)
{
    // Centering differs by mode when the padding is odd: "abc" in 6 leaves 3 fill characters,
    // which CENTER_LEFT splits 1 and 2, and CENTER splits 2 and 1. Text longer than the width
    // keeps its first characters even when justified right, and null text counts as empty. An
    // unknown mode is an error and adds nothing.
    run_cases({
        {"right", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 6, ' ', K_JUST_RIGHT); }, K_OK, "   abc"},
        {"left", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 6, ' ', K_JUST_LEFT); }, K_OK, "abc   "},
        {"center-left odd", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 6, '*', K_JUST_CENTER_LEFT); }, K_OK, "*abc**"},
        {"center odd", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 6, '*', K_JUST_CENTER); }, K_OK, "**abc*"},
        {"center even", [](K_buf_t *b) { return K_buf_add_str_just(b, "ab", 6, '*', K_JUST_CENTER); }, K_OK, "**ab**"},
        {"center-left even", [](K_buf_t *b) { return K_buf_add_str_just(b, "ab", 6, '*', K_JUST_CENTER_LEFT); }, K_OK, "**ab**"},
        {"zero fill", [](K_buf_t *b) { return K_buf_add_str_just(b, "42", 5, '0', K_JUST_RIGHT); }, K_OK, "00042"},
        {"nul fill", [](K_buf_t *b) { return K_buf_add_str_just(b, "A", 3, '\0', K_JUST_LEFT); }, K_OK, bytes({'A', 0, 0})},
        {"exact", [](K_buf_t *b) { return K_buf_add_str_just(b, "abcd", 4, ' ', K_JUST_CENTER); }, K_OK, "abcd"},
        {"cut right", [](K_buf_t *b) { return K_buf_add_str_just(b, "abcdefgh", 4, ' ', K_JUST_RIGHT); }, K_OK, "abcd"},
        {"cut center", [](K_buf_t *b) { return K_buf_add_str_just(b, "abcdefgh", 4, ' ', K_JUST_CENTER); }, K_OK, "abcd"},
        {"width 0", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 0, ' ', K_JUST_LEFT); }, K_OK, ""},
        {"null text", [](K_buf_t *b) { return K_buf_add_str_just(b, nullptr, 3, '-', K_JUST_LEFT); }, K_OK, "---"},
        {"bad mode", [](K_buf_t *b) { return K_buf_add_str_just(b, "abc", 6, ' ', 4); }, K_EINVAL, ""},
    });
}

TEST(kstd_core_buf, hex_and_text_appends)
{
    // Hex parsing is all or nothing: "0aFg" starts with a valid pair, yet no byte of it may reach
    // the buffer. Unlike Base64 decoding, blanks are refused here. The 5000-character printf
    // checks that long output is not cut; its temporary string lives until the call returns.
    run_cases({
        {"hex upper", [](K_buf_t *b) { return K_buf_add_hex(b, "\x01\xAB\xff", 3, 1); }, K_OK, "01ABFF"},
        {"hex lower", [](K_buf_t *b) { return K_buf_add_hex(b, "\x01\xAB\xff", 3, 0); }, K_OK, "01abff"},
        {"hex none", [](K_buf_t *b) { return K_buf_add_hex(b, nullptr, 0, 1); }, K_OK, ""},
        {"hex bytes", [](K_buf_t *b) { return K_buf_add_hex_bytes(b, "0aFf10", 6); }, K_OK, bytes({0x0A, 0xFF, 0x10})},
        {"hex bytes odd", [](K_buf_t *b) { return K_buf_add_hex_bytes(b, "0aF", 3); }, K_EPARSE, ""},
        {"hex bytes bad", [](K_buf_t *b) { return K_buf_add_hex_bytes(b, "0aFg", 4); }, K_EPARSE, ""},
        {"hex bytes blank", [](K_buf_t *b) { return K_buf_add_hex_bytes(b, "0a F", 4); }, K_EPARSE, ""},
        {"fill", [](K_buf_t *b) { return K_buf_add_fill(b, 'x', 3); }, K_OK, "xxx"},
        {"fill 0", [](K_buf_t *b) { return K_buf_add_fill(b, 'x', 0); }, K_OK, ""},
        {"bytes with nul", [](K_buf_t *b) { return K_buf_add_bytes(b, "a\0b", 3); }, K_OK, bytes({'a', 0, 'b'})},
        {"str", [](K_buf_t *b) { return K_buf_add_str(b, "text"); }, K_OK, "text"},
        {"byte", [](K_buf_t *b) { return K_buf_add_byte(b, 0x1C); }, K_OK, "\x1C"},
        {"printf", [](K_buf_t *b) { return K_buf_add_printf(b, "%d-%s", 42, "x"); }, K_OK, "42-x"},
        {"printf long", [](K_buf_t *b) { return K_buf_add_printf(b, "%s", std::string(5000, 'z').c_str()); }, K_OK,
         std::string(5000, 'z')},
    });
}

TEST(kstd_core_buf, growth_consume_truncate_detach)
{
    Buf buf;
    std::string expect;
    // Appends 48890 bytes in small pieces, so the buffer must grow while keeping what it holds.
    // The expected string is built in step and serves as the reference for the checks that follow.
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(K_buf_add_printf(buf.b, "%d,", i), K_OK);
        expect += std::to_string(i) + ",";
    }
    EXPECT_EQ(buf.str(), expect);
    EXPECT_STREQ(K_buf_str(buf.b), expect.c_str());

    // Consuming takes bytes from the front: "0,1,2,3,4," loses "0,1," and now starts at "2,".
    K_buf_consume(buf.b, 4);
    EXPECT_EQ(buf.str(), expect.substr(4));
    // Keeps the first five bytes, "2,3,4".
    EXPECT_EQ(K_buf_truncate(buf.b, 5), K_OK);
    EXPECT_EQ(buf.str(), expect.substr(4, 5));
    // Truncation cannot lengthen the data: 6 is more than the 5 bytes held, so the call fails and
    // changes nothing.
    EXPECT_EQ(K_buf_truncate(buf.b, 6), K_EINVAL);
    EXPECT_EQ(buf.str(), expect.substr(4, 5));
    // Asking for more than is held, 100 of 5 bytes, empties the buffer.
    K_buf_consume(buf.b, 100);
    EXPECT_EQ(K_buf_len(buf.b), 0u);
    EXPECT_STREQ(K_buf_str(buf.b), "");

    // Reserving gives writable room without changing the length; bytes count as data once they are
    // committed. Eight are written but three committed, so the string must end after "abc"
    // although "d" was written right behind it.
    uint8_t *room = K_buf_reserve(buf.b, 8);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "abcdefgh", 8);
    K_buf_commit(buf.b, 3);
    EXPECT_EQ(buf.str(), "abc");
    EXPECT_STREQ(K_buf_str(buf.b), "abc");

    // Detaching passes the memory to the caller, who must release it with K_free, and leaves the
    // buffer empty.
    size_t len = 0;
    char *out = K_buf_detach(buf.b, &len);
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(out, "abc");
    K_free(out);
    EXPECT_EQ(K_buf_len(buf.b), 0u);
    EXPECT_STREQ(K_buf_str(buf.b), "");
    // Detaching an empty buffer still gives a string to free.
    out = K_buf_detach(buf.b, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(out, "");
    K_free(out);
    // The buffer is usable after a detach.
    EXPECT_EQ(K_buf_add_str(buf.b, "again"), K_OK);
    EXPECT_EQ(buf.str(), "again");
    K_buf_clear(buf.b);
    EXPECT_EQ(buf.str(), "");
}

TEST(kstd_core_buf, bounded_formatting)
{
    char small[6];
    // Five characters and the NUL fill the six bytes. The result is the number of characters
    // stored, 5, where the standard snprintf would return the 8 it wanted to write.
    EXPECT_EQ(K_snprintf(small, sizeof small, "%s", "abcdefgh"), 5);
    EXPECT_STREQ(small, "abcde");
    EXPECT_EQ(K_snprintf(small, sizeof small, "%d", 42), 2);
    EXPECT_STREQ(small, "42");
    // With size 0 there is no room even for a NUL, and the result is 0.
    EXPECT_EQ(K_snprintf(small, 0, "%d", 42), 0);
    // The string is newly allocated and belongs to the caller.
    char *s = K_str_printf("%s=%d", "k", 7);
    EXPECT_STREQ(s, "k=7");
    K_free(s);
    char *d = K_strndup("abcdef", 3);
    EXPECT_STREQ(d, "abc");
    K_free(d);
    EXPECT_EQ(K_strdup(nullptr), nullptr);
    EXPECT_STREQ(K_strerror(K_ENOENT), "no such file or directory");
    // A code without a text of its own still yields a printable string, so callers need no null
    // check for it.
    EXPECT_STREQ(K_strerror(999), "unknown error");
}

} // namespace
