// STX key=value frames: reader, body parser, writer and their round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec_test_util.h"
#include "pravine/stx_codec.h"

using namespace test;

namespace {

// Result of one reader call, copied into strings so tests can compare it after the C buffers are
// gone. The left field is how many bytes the parser still holds after the call, which shows how
// much input an outcome used up.
struct read_result {
    int rc;
    std::string id, body, err;
    size_t left;
};

read_result read_one(K_parser_t *p, size_t max = 0)
{
    char *id = nullptr, *body = nullptr;
    size_t idlen = 0, bodylen = 0;
    // Starts non-empty on purpose: rows that expect an empty err pass only if the reader clears
    // the buffer itself on success and on incomplete input.
    char err[256] = "x";
    int rc = stx_frame_read(p, max, &id, &idlen, &body, &bodylen, err, sizeof err);
    // Pointers left null become empty strings, so a missing id and an empty one look the same to
    // the tests. The explicit lengths keep NUL bytes inside a body.
    read_result r{rc, id ? std::string(id, idlen) : "", body ? std::string(body, bodylen) : "", err,
                  K_parser_remaining(p)};
    K_free(id);
    K_free(body);
    return r;
}

pairs parse_body(const std::string &body)
{
    // Case is ignored here, which is why A=1 followed by a=2 ends up as the one pair A with value
    // 2 in the Lines test.
    dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
    kv_body_parse(body.data(), body.size(), d.get());
    return dict_pairs(d.get());
}

} // namespace

TEST(StxRead, Frames)
{
    struct row {
        const char *name;
        std::string input;
        int rc;
        std::string id, body, err;
        size_t left;
    };
    // In frame() text, < stands for STX, | for FS and > for ETX. The last column pins how much is
    // consumed: a stray X costs one byte and leaves the 8-byte frame behind it, while a second STX
    // drops the 6 bytes before it and leaves the 8 from the new STX on. Incomplete input stays
    // whole, so all 15 bytes remain.
    const row rows[] = {
        {"ping", frame("<42|PING>"), CODEC_OK, "42", "PING", "", 0},
        {"empty body", frame("<7|>"), CODEC_OK, "7", "", "", 0},
        {"stray byte", frame("X<1|PING>"), CODEC_MALFORMED, "", "", "Missing STX", 8},
        {"no FS", frame("<42PING>"), CODEC_MALFORMED, "", "", "Missing FS", 0},
        {"FS first", frame("<|PING>"), CODEC_MALFORMED, "", "", "Missing identifier", 0},
        {"incomplete", frame("<42|p_action=pi"), CODEC_INCOMPLETE, "", "", "", 15},
        {"lone STX", frame("<"), CODEC_INCOMPLETE, "", "", "", 1},
        {"second STX before ETX", frame("<1|a=1<2|PING>"), CODEC_MALFORMED, "", "", "Missing ETX", 8},
        {"FS in body kept", frame("<1|a=x|y>"), CODEC_OK, "1", "a=x|y", "", 0},
        {"frame then more", frame("<1|PING><2|"), CODEC_OK, "1", "PING", "", 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        parser_ptr p = make_parser(r.input);
        read_result got = read_one(p.get());
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.id, r.id);
        // The expected body goes through frame() as well, because a=x|y in the table means a real
        // FS byte inside the body.
        EXPECT_EQ(got.body, frame(r.body));
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.left, r.left);
    }
}

TEST(StxRead, EveryStrayByteDrawsOneError)
{
    parser_ptr p = make_parser(frame("ab\r\n<9|PING>"));
    int errors = 0;
    read_result r;
    // The loop ends only if each malformed read consumes something. The four bytes a, b, CR and LF
    // give one error apiece, and r then holds the good frame that stopped the loop.
    while ((r = read_one(p.get())).rc == CODEC_MALFORMED) {
        EXPECT_EQ(r.err, "Missing STX");
        errors++;
    }
    EXPECT_EQ(errors, 4);
    EXPECT_EQ(r.rc, CODEC_OK);
    EXPECT_EQ(r.id, "9");
}

TEST(StxRead, SplitAcrossReadsAndSeveralInOneRead)
{
    const std::string wire = frame("<1|p_action=status\r\np_id=A\r\n><2|PING><3|a=\"x\r\ny\">");
    // Fed one byte at a time, then all at once: the same three frames come out.
    for (size_t step : {size_t(1), size_t(5), wire.size()}) {
        SCOPED_TRACE(step);
        parser_ptr p(K_parser_create());
        std::vector<std::string> ids;
        for (size_t off = 0; off < wire.size(); off += step) {
            K_parser_append(p.get(), wire.data() + off, std::min(step, wire.size() - off));
            read_result r;
            // Drains every complete frame after each chunk, since one chunk may finish several.
            // The read that ends the loop must ask for more data, even when the parser is empty,
            // and must not report an error.
            while ((r = read_one(p.get())).rc == CODEC_OK)
                ids.push_back(r.id);
            ASSERT_EQ(r.rc, CODEC_INCOMPLETE) << r.err;
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(K_parser_remaining(p.get()), 0u);
    }
}

TEST(StxRead, SizeCap)
{
    // A frame over the cap is refused as soon as more than the cap has come,
    // whether or not its ETX is there yet, so the outcome does not depend on
    // how it was split; the caller answers and closes.
    struct row {
        const char *name;
        std::string wire;
        int rc;
        std::string err;
    };
    // The cap of 64 counts what lies between STX and ETX: identifier, FS and body. With a one-byte
    // identifier, 62 letters make 1 + 1 + 62 = 64, which fits, and 63 letters make 65, which is
    // refused. At exactly 64 without an ETX the frame may still end in time, so it counts as
    // incomplete.
    const row rows[] = {
        {"cap + 1 without ETX", frame("<1|") + std::string(63, 'a'), CODEC_TOO_LARGE, "Missing ETX"},
        {"cap + 1 with ETX", frame("<1|") + std::string(63, 'a') + frame("><2|PING>"), CODEC_TOO_LARGE, "Missing ETX"},
        {"cap + 1 cut by the next STX", frame("<1|") + std::string(63, 'a') + frame("<2|PING>"), CODEC_TOO_LARGE,
         "Missing ETX"},
        {"exactly the cap", frame("<1|") + std::string(62, 'a') + frame(">"), CODEC_OK, ""},
        {"the cap without ETX yet", frame("<1|") + std::string(62, 'a'), CODEC_INCOMPLETE, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        parser_ptr p = make_parser(r.wire);
        read_result got = read_one(p.get(), 64);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.err, r.err);
        // Refusal empties the parser, including a complete frame that follows the oversized one,
        // as in the second and third rows.
        if (r.rc == CODEC_TOO_LARGE) {
            EXPECT_EQ(got.left, 0u);
        }
    }
}

TEST(KvBody, Lines)
{
    struct row {
        const char *name;
        std::string body;
        pairs want;
    };
    // The key separator is looked for after the first byte of the line, so =a=b gives key =a,
    // while =value has no separator left and yields nothing. Unquoted values lose trailing blanks
    // but keep a leading tab; blanks and tabs are skipped when a quote follows. Text after a
    // closing quote is dropped up to the line end. An unclosed quote costs the last byte, so "abc
    // gives ab.
    const row rows[] = {
        {"crlf and blanks", "a=1\r\nb = two words  \r\n", {{"a", "1"}, {"b", "two words"}}},
        {"lf, cr, empty lines", "a=1\n\n\rb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"doubled quotes", "k=\"say \"\"hi\"\"\"", {{"k", "say \"hi\""}}},
        {"quoted line breaks", "k=\"l1\r\nl2\"\r\nn=2", {{"k", "l1\r\nl2"}, {"n", "2"}}},
        {"blank before quote", "k= \t\"x y\"", {{"k", "x y"}}},
        {"text after closing quote", "k=\"x\" tail\r\nn=1", {{"k", "x"}, {"n", "1"}}},
        {"quote inside value", "k=a\"b", {{"k", "a\"b"}}},
        {"no equals sign", "novalue\r\na=1", {{"a", "1"}}},
        {"only equals and value", "=value", {}},
        {"equals starts key", "=a=b", {{"=a", "b"}}},
        {"second equals in value", "a=b=c", {{"a", "b=c"}}},
        {"empty value", "amount=", {{"amount", ""}}},
        {"repeated key keeps last", "A=1\r\na=2", {{"A", "2"}}},
        {"unclosed quote", "k=\"abc", {{"k", "ab"}}},
        {"tab kept", "k=\tv", {{"k", "\tv"}}},
        // A quote opens a quoted value only where nothing but blanks came
        // before it in the value: not after a second '=', nor after text.
        {"quote after a second equals sign", "a=b=\"c\"", {{"a", "b=\"c\""}}},
        {"quote after an equals sign only", "a==\"c\"", {{"a", "=\"c\""}}},
        {"quotes after a letter", "k=x\"\"\"\"\r\nn=1", {{"k", "x\"\"\"\""}, {"n", "1"}}},
        {"quote after blanks and a tab on the next line", "a=1\r\nk= \t \"q\"\"\"", {{"a", "1"}, {"k", "q\""}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse_body(r.body), r.want);
    }
}

// The pairs are handed out in order until the callee asks to stop: the
// rest of the body is not looked at.
TEST(KvBody, EachStopsWhereAsked)
{
    const std::string body = "a=1\r\nb=2\r\nc=3\r\n";
    struct seen {
        std::vector<std::string> keys;
        size_t stop_after;
    };
    // The value 4 is more than the three pairs in the body, so that round covers running out of
    // input before the callee asks to stop.
    for (size_t stop_after : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(stop_after);
        seen s{{}, stop_after};
        const size_t n = kv_body_each(
            body.data(), body.size(),
            [](const char *k, size_t klen, const char *, size_t, void *arg) {
                // State travels through arg because the lambda captures nothing. Returning 1 asks
                // for the next pair and 0 stops; the pair that was answered with 0 is still
                // counted, so stop_after 1 gives a result of 1.
                auto *out = static_cast<seen *>(arg);
                out->keys.emplace_back(k, klen);
                return out->keys.size() < out->stop_after ? 1 : 0;
            },
            &s);
        const std::vector<std::string> all = {"a", "b", "c"};
        const size_t want = std::min<size_t>(stop_after, all.size());
        EXPECT_EQ(n, want);
        EXPECT_EQ(s.keys, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want)));
    }
}

TEST(KvBody, Unquote)
{
    // A writable array, as the text is changed in place. Each pair of quotes becomes one, so four
    // in a row become two, and the single quote at the end stays.
    char text[] = "a\"\"b\"\"\"\"c\"";
    kv_unquote(text);
    EXPECT_STREQ(text, "a\"b\"\"c\"");
}

// A reply is raw text when its first non-empty line holds no '='.
TEST(KvBody, RawRule)
{
    struct row {
        const char *name;
        std::string body;
        int raw;
    };
    // Empty means no bytes between line ends: a line holding one space counts as the first
    // non-empty line, and having no equals sign it makes the body raw. A body with nothing but
    // line ends is not raw.
    const row rows[] = {
        {"csv with header", "port,desc\r\nCOM1,Serial\r\n", 1},
        {"key=value", "code=AUTH\r\nverbiage=ok\r\n", 0},
        {"empty body", "", 0},
        {"only line ends", "\r\n\n\r", 0},
        {"empty lines before csv", "\r\n\r\na,b\r\n", 1},
        {"empty lines before key=value", "\n\nk=v", 0},
        {"equals on a later line only", "a,b\r\nx=1,2\r\n", 1},
        {"single word", "PONG", 1},
        {"equals first", "=", 0},
        {"blank line is not empty", " \r\nk=v", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kv_body_is_raw(r.body.data(), r.body.size()), r.raw);
    }
    // A null pointer with length zero must be accepted and counts as not raw.
    EXPECT_EQ(kv_body_is_raw(nullptr, 0), 0);
}

TEST(StxWrite, ValuesAndKeys)
{
    struct row {
        const char *name;
        pairs in;
        std::string body;
        size_t skipped, altered;
    };
    // Skipped keys are those that would not survive parsing: an equals sign would split the key, a
    // leading blank would be trimmed and a CR would end the line. The altered count goes by value,
    // not by byte, so three replaced bytes in one value count as 1.
    const row rows[] = {
        {"plain", {{"p_errorcode", "SUCCESS"}, {"verbiage", "PONG"}}, "p_errorcode=SUCCESS\r\nverbiage=PONG\r\n", 0, 0},
        {"quote doubled", {{"k", "a\"b"}}, "k=\"a\"\"b\"\r\n", 0, 0},
        {"lf quoted", {{"k", "a\nb"}}, "k=\"a\nb\"\r\n", 0, 0},
        {"bare cr quoted", {{"k", "a\rb"}}, "k=\"a\rb\"\r\n", 0, 0},
        {"surrounding blanks quoted", {{"k", " a "}}, "k=\" a \"\r\n", 0, 0},
        {"empty", {{"k", ""}}, "k=\r\n", 0, 0},
        {"framing bytes replaced", {{"k", "a\x03" "b\x02" "c\x1c"}}, "k=a?b?c?\r\n", 0, 1},
        {"bad keys left out", {{"a=b", "1"}, {" k", "2"}, {"x\r", "3"}, {"ok", "4"}}, "ok=4\r\n", 3, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        dict_ptr d = make_dict(r.in);
        buf_ptr b(K_buf_create(0));
        codec_notes_t notes{};
        // Skipped keys and replaced bytes do not fail the write when the flags are 0; they show up
        // in notes alone.
        ASSERT_EQ(stx_frame_write(b.get(), "42", 2, d.get(), nullptr, 0, 0, &notes), K_OK);
        // The literal is split after \x02 because a hex escape takes in all hex digits that
        // follow, so the 42 would otherwise become part of it.
        EXPECT_EQ(buf_string(b.get()), "\x02" "42\x1c" + r.body + "\x03");
        EXPECT_EQ(notes.skipped_keys, r.skipped);
        EXPECT_EQ(notes.altered_values, r.altered);
    }
}

TEST(StxWrite, RawAndRefusals)
{
    buf_ptr b(K_buf_create(0));
    ASSERT_EQ(stx_frame_write(b.get(), "1", 1, nullptr, "a,b\r\nc,d\r\n", 10, 0, nullptr), K_OK);
    EXPECT_EQ(buf_string(b.get()), frame("<1|a,b\r\nc,d\r\n>"));

    dict_ptr d = make_dict({{"k", "a\x03"}});
    // Emptied so that the length check at the end proves that none of the three refused writes
    // left a partial frame behind.
    K_buf_clear(b.get());
    EXPECT_EQ(stx_frame_write(b.get(), "1", 1, d.get(), nullptr, 0, STX_WRITE_REFUSE_CONTROL, nullptr), K_EINVAL);
    // An identifier with a framing byte is refused even with flags 0, unlike a value, which is
    // then altered instead.
    EXPECT_EQ(stx_frame_write(b.get(), "1\x03", 2, nullptr, nullptr, 0, 0, nullptr), K_EINVAL);
    EXPECT_EQ(stx_frame_write(b.get(), "1", 1, nullptr, "x\x03", 2, STX_WRITE_REFUSE_CONTROL, nullptr), K_EINVAL);
    EXPECT_EQ(K_buf_len(b.get()), 0u);
}

// Whatever the writer writes, the reader gives back unchanged: random
// dictionaries of keys the protocol can carry and arbitrary value bytes
// (framing bytes aside, which the writer must replace).
TEST(StxRoundTrip, RandomDictionaries)
{
    // The fixed seed makes a failing case come back on the next run with the same standard
    // library.
    std::mt19937 rng(20240611);
    // Holds quotes, blanks and tabs to stress the parser, but no equals sign, CR or LF, which a
    // key cannot carry.
    const std::string key_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-\" \t:/";
    // Gives 0 to n - 1, so n must be at least 1; zero would wrap to the largest size_t.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int iter = 0; iter < 500; iter++) {
        pairs in;
        const size_t n = pick(8);
        for (size_t i = 0; i < n; i++) {
            std::string k;
            const size_t klen = 1 + pick(12);
            for (size_t j = 0; j < klen; j++)
                k += key_chars[pick(key_chars.size())];
            // The writer leaves out a key with a leading blank, which would make the final
            // comparison fail, so such keys are wrapped in letters.
            if (k.front() == ' ' || k.back() == ' ')
                k = "k" + k + "k";
            std::string v;
            const size_t vlen = pick(20);
            for (size_t j = 0; j < vlen; j++) {
                unsigned char c = static_cast<unsigned char>(pick(256));
                // Framing bytes would make the write fail under STX_WRITE_REFUSE_CONTROL. Turning
                // them into quotes also gives the doubling of quotes more work.
                if (c == STX_BYTE || c == ETX_BYTE || c == FS_BYTE)
                    c = '"';
                v += static_cast<char>(c);
            }
            // At most 8 values of i exist per dictionary, so each key ends in a different digit
            // and no two can collide.
            in.emplace_back(k + std::to_string(i), v);
        }
        dict_ptr d = make_dict(in, 0);
        buf_ptr b(K_buf_create(0));
        const std::string id = std::string("id").append(std::to_string(iter));
        ASSERT_EQ(stx_frame_write(b.get(), id.data(), id.size(), d.get(), nullptr, 0, STX_WRITE_REFUSE_CONTROL,
                                  nullptr),
                  K_OK);
        parser_ptr p = make_parser(buf_string(b.get()));
        read_result r = read_one(p.get());
        ASSERT_EQ(r.rc, CODEC_OK);
        EXPECT_EQ(r.id, id);
        dict_ptr out(K_hash_dict_create(0));
        // Passing the length matters, as random values may hold NUL bytes.
        kv_body_parse(r.body.data(), r.body.size(), out.get());
        ASSERT_EQ(dict_pairs(out.get()), dict_pairs(d.get())) << "body: " << r.body;
    }
}
