// HTTP codec: request and response parsing, chunked bodies, the writer.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "pravine/http_codec.h"

using namespace test;

namespace {

// Checks the HTTP codec from both sides: literal wire text goes through parse, which picks one of
// two parser entry points, and messages built with the setters are compared byte for byte with
// what the writer produces. Two of the writer tests feed that output back through parse. The byte
// count a parse reports matters as much as the message, since a caller finds the next message on
// the connection by it. Messages are held in msg_ptr, so a failed assertion still frees them.
struct msg_free {
    void operator()(http_msg_t *m) const { http_destroy(m); }
};
using msg_ptr = std::unique_ptr<http_msg_t, msg_free>;

// msg may be null when rc is not CODEC_OK, so rc has to be looked at before msg is used.
struct parsed {
    int rc;
    msg_ptr msg;
    size_t used;
    std::string err;
};

// A max of 0 does not lift the HTTP_MAX_HEADER limit, as HeaderCap shows with these defaults.
parsed parse(const std::string &wire, size_t max = 0, unsigned flags = 0, bool skip_continue = false)
{
    http_msg_t *m = nullptr;
    size_t used = 0;
    char err[256] = "";
    int rc = skip_continue ? http_parse_skip_continue(wire.data(), wire.size(), max, flags, &m, &used, err, sizeof err)
                           : http_parse(wire.data(), wire.size(), max, flags, &m, &used, err, sizeof err);
    return parsed{rc, msg_ptr(m), used, err};
}

std::string body_of(const http_msg_t *m)
{
    size_t n = 0;
    const char *b = http_body(m, &n);
    return std::string(b, n);
}

// n picks among headers of the same name, counting from 0; a missing one gives a marker text, so
// absence can be compared like a value.
std::string header(const http_msg_t *m, const char *name, size_t n = 0)
{
    kstr v(http_header_get(m, name, n));
    return v ? v.get() : "<none>";
}

} // namespace

TEST(HttpParse, Requests)
{
    struct row {
        const char *name;
        std::string wire;
        int rc;
        std::string body;
        // Bytes consumed, counted from the length of post. For the first row the length header and
        // blank line take 21 bytes and hello 5, giving 26; with a length of 2 the count is 23 and
        // the third body byte stays unread.
        size_t used;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
    // In the chunked rows used stops behind the line of the zero-size chunk: 8 bytes for abc, 7
    // for de and 3 for the 0 with its line end make 18, without the final blank line. When a
    // Content-Length is also given, its 13 bytes are counted in full. A chunk that cannot fit
    // inside that length is malformed, not incomplete, since further bytes could not repair it.
    const row rows[] = {
        {"content length", post + "Content-Length: 5\r\n\r\nhello", CODEC_OK, "hello", post.size() + 26},
        {"body not yet there", post + "Content-Length: 9\r\n\r\nhello", CODEC_INCOMPLETE, "", 0},
        {"no content length takes all", post + "\r\nabc", CODEC_OK, "abc", post.size() + 5},
        {"bytes after the body", post + "Content-Length: 2\r\n\r\nabc", CODEC_OK, "ab", post.size() + 23},
        {"leading blank lines", "\r\n\r\n" + post + "Content-Length: 1\r\n\r\nz", CODEC_OK, "z", post.size() + 26},
        {"lower-case get, HTTP/1.0", "get /x http/1.0\r\n\r\n", CODEC_OK, "", 19},
        {"header not ended", post + "Content-Length: 1", CODEC_INCOMPLETE, "", 0},
        {"no HTTP version", "POST / HTTP/2\r\n\r\nx", CODEC_MALFORMED, "", 0},
        {"no version at all", "GET /\r\n\r\n", CODEC_MALFORMED, "", 0},
        {"negative content length", post + "Content-Length: -5\r\n\r\nabc", CODEC_MALFORMED, "", 0},
        {"content length not a number", post + "Content-Length: 5x\r\n\r\nabcde", CODEC_MALFORMED, "", 0},
        {"content length overflows", post + "Content-Length: 99999999999999999999999\r\n\r\n", CODEC_MALFORMED, "", 0},
        {"content length over the cap", post + "Content-Length: 1000\r\n\r\n", CODEC_TOO_LARGE, "", 0},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", CODEC_OK, "abcde",
         post.size() + 30 + 18},
        {"chunk extension", post + "Transfer-Encoding: Chunked\r\n\r\n1a;name=val\r\n" + std::string(26, 'q') +
                                "\r\n0\r\n\r\n",
         CODEC_OK, std::string(26, 'q'), post.size() + 30 + 13 + 26 + 5},
        {"chunk incomplete", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", CODEC_INCOMPLETE, "", 0},
        {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", CODEC_MALFORMED, "", 0},
        {"chunk size overflows", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", CODEC_MALFORMED, "", 0},
        {"chunk over the cap", post + "Transfer-Encoding: chunked\r\n\r\n400\r\n", CODEC_TOO_LARGE, "", 0},
        {"chunks inside a content length", post + "Content-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         CODEC_OK, "abc", post.size() + 50 + 13},
        {"chunks cut short by the content length",
         post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + std::string(200, 'x'), CODEC_MALFORMED,
         "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The cap of 512 refuses on the announced size, before the body arrives: a length of 1000,
        // or a chunk of hex 400, which is 1024.
        parsed p = parse(r.wire, 512);
        ASSERT_EQ(p.rc, r.rc) << p.err;
        if (r.rc != CODEC_OK)
            continue;
        EXPECT_EQ(body_of(p.msg.get()), r.body);
        EXPECT_EQ(p.used, r.used);
        EXPECT_TRUE(http_is_request(p.msg.get()));
        EXPECT_TRUE(http_complete(p.msg.get()));
    }
}

TEST(HttpParse, HeadersAndContinuation)
{
    // Continuation lines lose their leading blanks and are joined with nothing between: "a", "b c"
    // and "d" become "ab cd". The line without a colon is dropped, which leaves three headers.
    parsed p = parse("POST /pay HTTP/1.1\r\nX-One: a\r\n\tb c\r\n  d\r\nx-one: second\r\nno colon line\r\n"
                     "Content-Length: 0\r\n\r\n");
    ASSERT_EQ(p.rc, CODEC_OK) << p.err;
    EXPECT_EQ(http_version(p.msg.get()), (uint32_t)HTTP_VERSION_11);
    EXPECT_EQ(http_method(p.msg.get()), (uint32_t)HTTP_METHOD_POST);
    EXPECT_STREQ(http_uri(p.msg.get()), "/pay");
    EXPECT_EQ(header(p.msg.get(), "x-ONE"), "ab cd");
    EXPECT_EQ(header(p.msg.get(), "X-One", 1), "second");
    EXPECT_EQ(header(p.msg.get(), "X-One", 2), "<none>");
    EXPECT_EQ(http_header_get_int(p.msg.get(), "content-length", 0), 0);
    EXPECT_EQ(http_header_count(p.msg.get()), 3u);
}

TEST(HttpParse, InterimContinueIsSkipped)
{
    const std::string wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    parsed first = parse(wire);
    ASSERT_EQ(first.rc, CODEC_OK);
    EXPECT_EQ(http_status(first.msg.get()), 100);
    // 21 bytes of status line and 4 of line ends; the final response starts right behind them.
    EXPECT_EQ(first.used, 25u);
    parsed p = parse(wire, 0, 0, true);
    ASSERT_EQ(p.rc, CODEC_OK) << p.err;
    EXPECT_EQ(http_status(p.msg.get()), 200);
    EXPECT_STREQ(http_reason(p.msg.get()), "OK");
    EXPECT_EQ(body_of(p.msg.get()), "ok");
    // The skipped interim response is included, so the caller can drop the whole wire by this
    // count.
    EXPECT_EQ(p.used, wire.size());
    // A bad status line is not a message at all.
    EXPECT_EQ(parse("HTTP/1.1 abc\r\n\r\n").rc, CODEC_MALFORMED);
}

TEST(HttpParse, PartialMessages)
{
    // The flag turns a short body into CODEC_OK with http_complete false; without it the same
    // shortage is CODEC_INCOMPLETE. The err text is filled although the parse succeeds.
    parsed p = parse("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", 0, HTTP_PARSE_PARTIAL);
    ASSERT_EQ(p.rc, CODEC_OK);
    EXPECT_FALSE(http_complete(p.msg.get()));
    EXPECT_EQ(p.err, "need more bytes, expecting 10 have 3");
    p = parse("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nabc");
    EXPECT_EQ(p.err, "more bytes in buffer, expecting 1 have 3");
}

TEST(HttpParse, HeaderCap)
{
    std::string wire = "POST / HTTP/1.1\r\n";
    // The header block is never ended, so passing the limit must give CODEC_TOO_LARGE and not a
    // wait for more bytes.
    while (wire.size() <= HTTP_MAX_HEADER)
        wire += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    EXPECT_EQ(parse(wire).rc, CODEC_TOO_LARGE);
}

TEST(HttpDechunk, Direct)
{
    char *body = nullptr;
    size_t len = 0, used = 0;
    const std::string in = "\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\ntrailer";
    ASSERT_EQ(http_dechunk(in.data(), in.size(), 0, &body, &len, &used), CODEC_OK);
    EXPECT_EQ(std::string(body, len), "Wikipedia");
    // The 7 bytes of the word trailer stay unread: dechunking ends with the line of the zero-size
    // chunk.
    EXPECT_EQ(used, in.size() - 7);
    K_free(body);
    EXPECT_EQ(http_dechunk("4\r\nab", 5, 0, &body, &len, nullptr), CODEC_INCOMPLETE);
    // body still held the freed pointer before the call, so a failing call has to clear it.
    EXPECT_EQ(body, nullptr);
}

TEST(HttpWrite, Response)
{
    msg_ptr m(http_create());
    ASSERT_EQ(http_set_status(m.get(), 200, "OK"), K_OK);
    ASSERT_EQ(http_set_body(m.get(), "hello", 5), K_OK);
    size_t len = 0;
    kstr out(http_write_response(m.get(), &len));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out.get(), len),
              "HTTP/1.0 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello");
    EXPECT_EQ(http_total_length(m.get()), len);

    // A Content-Type of its own replaces the default; setting a body again
    // replaces Content-Length.
    ASSERT_EQ(http_add_header(m.get(), "content-type", "text/xml", 0), K_OK);
    ASSERT_EQ(http_set_body(m.get(), "abc", 3), K_OK);
    ASSERT_EQ(http_set_version(m.get(), HTTP_VERSION_11), K_OK);
    out.reset(http_write_response(m.get(), &len));
    EXPECT_EQ(std::string(out.get(), len),
              "HTTP/1.1 200 OK\r\nServer: KHTTP v1.1.0\r\ncontent-type: text/xml\r\nContent-Length: 3\r\n\r\nabc");

    // What the writer writes, the parser reads back.
    parsed p = parse(std::string(out.get(), len));
    ASSERT_EQ(p.rc, CODEC_OK);
    EXPECT_EQ(http_status(p.msg.get()), 200);
    EXPECT_EQ(body_of(p.msg.get()), "abc");
}

TEST(HttpWrite, RefusesInjection)
{
    msg_ptr m(http_create());
    // Accepting the line end would put a second header on the wire; a colon in the name would move
    // the end of the name.
    EXPECT_EQ(http_add_header(m.get(), "X", "a\r\nSet-Cookie: b", 0), K_EINVAL);
    EXPECT_EQ(http_add_header(m.get(), "X: y", "a", 0), K_EINVAL);
    EXPECT_EQ(http_add_header(m.get(), "", "a", 0), K_EINVAL);
    EXPECT_EQ(http_set_status(m.get(), -1, "OK"), K_EINVAL);
    EXPECT_EQ(http_set_status(m.get(), 200, ""), K_EINVAL);
    EXPECT_EQ(http_header_continue(m.get(), "x"), K_ENOTFOUND);
    EXPECT_EQ(http_write_response(m.get(), nullptr), nullptr); // no reason phrase
    EXPECT_EQ(http_header_count(m.get()), 0u);
}

TEST(HttpWrite, RequestRoundTrip)
{
    msg_ptr m(http_create());
    ASSERT_EQ(http_set_version(m.get(), HTTP_VERSION_11), K_OK);
    // A null URI is written as a single slash, and the port goes into the Host header.
    ASSERT_EQ(http_set_request(m.get(), HTTP_METHOD_POST, nullptr, "localhost", 8123), K_OK);
    ASSERT_EQ(http_set_body(m.get(), "<x/>", 4), K_OK);
    size_t len = 0;
    kstr out(http_write_request(m.get(), &len));
    const std::string wire(out.get(), len);
    EXPECT_EQ(wire, "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: localhost:8123\r\nContent-Length: 4\r\n\r\n<x/>");
    parsed p = parse(wire);
    ASSERT_EQ(p.rc, CODEC_OK);
    EXPECT_EQ(header(p.msg.get(), "host"), "localhost:8123");
    EXPECT_EQ(body_of(p.msg.get()), "<x/>");
}
