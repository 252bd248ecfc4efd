// The server's framing layer: detection, the request dictionary and route,
// and replies in the request's own framing.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "pravine/framing.h"
#include "pravine/stx_codec.h"

using namespace test;

namespace {

// Releases a route through route_destroy, so a test that leaves early on a failed ASSERT still
// frees it.
struct route_free {
    void operator()(route_t *r) const { route_destroy(r); }
};
using route_ptr = std::unique_ptr<route_t, route_free>;

// Holds copies of what one detection left behind, so the values outlive the dictionary and the
// route that detect() frees when it returns.
struct detected {
    int rc;
    uint32_t framing;
    std::string id, err;
    pairs request;
};

// Each call starts with a fresh dictionary and route, so nothing of an earlier frame can appear in
// the result. The parser belongs to the caller and keeps its position, so calling again goes on
// with the next buffered bytes.
detected detect(K_parser_t *p)
{
    // Keys differing only in case are the same key here, which is why a=1 followed by A=2 counts
    // as a repeated key in the table below.
    dict_ptr req(K_hash_dict_create(K_HASH_DICT_ICASE));
    route_ptr route(route_create());
    // Starts empty so that a row expecting no error text compares equal when the call writes none.
    char err[256] = "";
    int rc = reqserver_detect_framing(p, req.get(), route.get(), err, sizeof err);
    // The identifier pointer can be null, which std::string must not be given; the stored length
    // sets the end of the text.
    return detected{rc, route->framing,
                    route->identifier ? std::string(route->identifier, route->identifier_len) : "", err,
                    dict_pairs(req.get())};
}

} // namespace

TEST(Framing, Detection)
{
    const std::string xml = "<KalvexTrans><Trans identifier=\"7\"><p_action>version</p_action></Trans></KalvexTrans>";
    struct row {
        const char *name;
        std::string wire;
        int rc;
        uint32_t framing;
        std::string id, err;
        pairs request;
    };
    // In frame(), the characters <, | and > stand for STX, FS and ETX. "pos" has to wait with no
    // framing chosen, because it may still grow into POST. A repeated key empties the request but
    // keeps the identifier, so an error reply can still carry it.
    const row rows[] = {
        {"a frame without its end waits", frame("<1|PI"), CODEC_INCOMPLETE, ROUTE_FRAMING_STX, "", "", {}},
        {"a short frame is read", frame("<1|>"), CODEC_OK, ROUTE_FRAMING_STX, "1", "", {}},
        {"the start of an HTTP method waits", "pos", CODEC_INCOMPLETE, ROUTE_FRAMING_NONE, "", "", {}},
        {"a key twice keeps the identifier and no key", frame("<7|a=1\r\nA=2\r\n>"), CODEC_BAD_PARAM,
         ROUTE_FRAMING_STX, "7", "Invalid parameter: A given more than once", {}},
        {"ping", frame("<42|PING>"), CODEC_OK, ROUTE_FRAMING_STX, "42", "", {{"p_action", "ping"}}},
        {"ping lower case with more text", frame("<42|ping and more>"), CODEC_OK, ROUTE_FRAMING_STX, "42", "",
         {{"p_action", "ping"}}},
        {"key=value", frame("<a b|p_action=status\r\np_id = A1 \r\n>"), CODEC_OK, ROUTE_FRAMING_STX, "a b", "",
         {{"p_action", "status"}, {"p_id", "A1"}}},
        {"missing FS", frame("<PING>x>"), CODEC_MALFORMED, ROUTE_FRAMING_STX, "", "Missing FS", {}},
        {"stray byte", frame("Z<1|PING>"), CODEC_MALFORMED, ROUTE_FRAMING_STX, "", "Missing STX", {}},
        {"http", "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml, CODEC_OK,
         ROUTE_FRAMING_XML, "7", "", {{"p_action", "version"}}},
        {"get in lower case is http", "get / HTTP/1.1\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml,
         CODEC_OK, ROUTE_FRAMING_XML, "7", "", {{"p_action", "version"}}},
        {"get without a body is refused", "GET / HTTP/1.1\r\n\r\n", CODEC_NOT_ALLOWED, ROUTE_FRAMING_XML, "",
         "HTTP method not allowed: send requests with POST", {}},
        {"http, a key twice", "POST / HTTP/1.0\r\n\r\n<KalvexTrans><Trans identifier=\"8\"><a>1</a><a>1</a></Trans></KalvexTrans>",
         CODEC_BAD_PARAM, ROUTE_FRAMING_XML, "8", "Invalid parameter: a given more than once", {}},
        {"http without version", "POST /\r\n\r\n" + xml, CODEC_MALFORMED, ROUTE_FRAMING_XML, "",
         "Could not parse HTTP request", {}},
    };
    // Each row has its own parser, so bytes left unread after an error cannot run into the next
    // row.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        parser_ptr p = make_parser(r.wire);
        detected d = detect(p.get());
        EXPECT_EQ(d.rc, r.rc);
        EXPECT_EQ(d.framing, r.framing);
        EXPECT_EQ(d.id, r.id);
        EXPECT_EQ(d.err, r.err);
        EXPECT_EQ(d.request, r.request);
    }
}

// Everything buffered on a connection is answered, frame by frame, with one
// error per stray byte, before the reader waits for more.
TEST(Framing, DrainsABufferedRead)
{
    parser_ptr p = make_parser(frame("<1|PING>xy<2|p_action=version\r\n><3|p_act"));
    std::vector<std::string> seen;
    for (;;) {
        detected d = detect(p.get());
        // This is the only way out of the loop, so every other result, errors included, must
        // consume input.
        if (d.rc == CODEC_INCOMPLETE)
            break;
        seen.push_back(d.rc == CODEC_OK ? "ok " + d.id : d.err);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ok 1", "Missing STX", "Missing STX", "ok 2"}));
    // These 11 bytes complete the waiting frame: "p_act" plus "ion=ping" gives p_action=ping, then
    // CR, LF and the closing ETX. It works only if the incomplete detection left the frame's first
    // part in the parser.
    K_parser_append(p.get(), "ion=ping\r\n\x03", 11);
    detected d = detect(p.get());
    EXPECT_EQ(d.rc, CODEC_OK);
    EXPECT_EQ(d.id, "3");
    EXPECT_EQ(d.request, (pairs{{"p_action", "ping"}}));
}

TEST(Framing, InnerAndBody)
{
    dict_ptr req(K_hash_dict_create(K_HASH_DICT_ICASE));
    route_ptr route(route_create());
    // Inner text has no STX or ETX around it. The literal is split after \x1c because the
    // following "a" would otherwise be read as another hex digit. Inside quotes, a doubled quote
    // stands for one, so "x""y" gives x"y.
    parser_ptr inner = make_parser("ID\x1c" "a=1\r\nb=\"x\"\"y\"");
    ASSERT_EQ(stx_parse_inner(inner.get(), req.get(), route.get(), nullptr, 0), CODEC_OK);
    EXPECT_EQ(std::string(route->identifier, route->identifier_len), "ID");
    EXPECT_EQ(dict_pairs(req.get()), (pairs{{"a", "1"}, {"b", "x\"y"}}));
    char err[64];
    inner = make_parser("\x1c" "a=1");
    EXPECT_EQ(stx_parse_inner(inner.get(), req.get(), route.get(), err, sizeof err), CODEC_MALFORMED);
    EXPECT_STREQ(err, "Missing identifier");
    inner = make_parser("ID" "a=1");
    EXPECT_EQ(stx_parse_inner(inner.get(), req.get(), route.get(), err, sizeof err), CODEC_MALFORMED);
    EXPECT_STREQ(err, "Missing FS");
    parser_ptr body = make_parser("c=3\nd=4");
    // Bare LF separates lines here and the last needs no ending. The result is 1 although two
    // pairs are read, so it is not a count of pairs.
    EXPECT_EQ(kv_parse_body(body.get(), req.get()), 1);
    EXPECT_EQ(K_parser_remaining(body.get()), 0u);
    // a and b come from the first parse, c and d from the body; the two malformed inputs added no
    // key.
    EXPECT_EQ(K_hash_dict_count(req.get()), 4u);
}

TEST(Framing, RepliesInTheRequestsFraming)
{
    route_ptr route(route_create());
    ASSERT_EQ(route_set_identifier(route.get(), "42", 2), K_OK);
    // The comparisons below also fix the field order, which follows the order given here.
    dict_ptr reply = make_dict({{"p_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"verbiage", "PONG"}});
    buf_ptr b(K_buf_create(0));
    ASSERT_EQ(stx_write_dict(b.get(), route.get(), reply.get(), nullptr), K_OK);
    EXPECT_EQ(buf_string(b.get()), frame("<42|p_errorcode=SUCCESS\r\ncode=AUTH\r\nverbiage=PONG\r\n>"));

    K_buf_clear(b.get());
    // Raw text goes between FS and ETX as it stands, with no line ending added.
    ASSERT_EQ(stx_write_raw(b.get(), route.get(), "a,b\r\n", nullptr), K_OK);
    EXPECT_EQ(buf_string(b.get()), frame("<42|a,b\r\n>"));

    // Without a route the identifier is empty.
    K_buf_clear(b.get());
    ASSERT_EQ(stx_write_reply(b.get(), nullptr, reply.get(), nullptr, nullptr), K_OK);
    EXPECT_EQ(buf_string(b.get()).substr(0, 2), "\x02\x1c");

    K_buf_clear(b.get());
    ASSERT_EQ(xml_write_dict(b.get(), route.get(), reply.get(), nullptr), K_OK);
    const std::string http = buf_string(b.get());
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // status line as a prefix.
    EXPECT_EQ(http.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(http.find("<Resp identifier=\"42\"><p_errorcode>SUCCESS</p_errorcode><code>AUTH</code>"
                        "<verbiage>PONG</verbiage></Resp>"),
              std::string::npos)
        << http;

    K_buf_clear(b.get());
    // No reply dictionary is passed, so the SUCCESS code comes from the writer itself, with the
    // text placed in DataBlock.
    ASSERT_EQ(xml_write_raw(b.get(), route.get(), "x,y", nullptr), K_OK);
    EXPECT_NE(buf_string(b.get()).find("<Resp identifier=\"42\"><code>SUCCESS</code><DataBlock>x,y</DataBlock></Resp>"),
              std::string::npos);
}
