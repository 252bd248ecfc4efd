// The server's replies in the request's own framing, under its identifier.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "pravine/reply_writer.h"

using namespace test;

namespace {

// Hands a route back through route_destroy when its unique_ptr goes, so a failed ASSERT, which
// returns early, still frees it.
struct route_free {
    void operator()(route_t *r) const { route_destroy(r); }
};
using route_ptr = std::unique_ptr<route_t, route_free>;

} // namespace

// One route, dictionary and buffer serve every call; the buffer is cleared in between so each
// check sees a single reply.
TEST(ReplyWriter, RepliesInTheRequestsFraming)
{
    route_ptr route(route_create());
    ASSERT_EQ(route_set_identifier(route.get(), "42", 2), K_OK);
    dict_ptr reply = make_dict({{"p_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"verbiage", "PONG"}});
    buf_ptr b(K_buf_create(0));
    ASSERT_EQ(stx_write_reply(b.get(), route.get(), reply.get(), nullptr, nullptr), K_OK);
    // The pairs keep the dictionary's order, and the last one ends in CR LF too.
    EXPECT_EQ(buf_string(b.get()), frame("<42|p_errorcode=SUCCESS\r\ncode=AUTH\r\nverbiage=PONG\r\n>"));

    // A raw text goes instead of the dictionary.
    K_buf_clear(b.get());
    ASSERT_EQ(stx_write_reply(b.get(), route.get(), reply.get(), "a,b\r\n", nullptr), K_OK);
    // The text brings its own CR LF; nothing is added before the frame closes.
    EXPECT_EQ(buf_string(b.get()), frame("<42|a,b\r\n>"));

    // Without a route the identifier is empty.
    K_buf_clear(b.get());
    ASSERT_EQ(stx_write_reply(b.get(), nullptr, reply.get(), nullptr, nullptr), K_OK);
    // STX is followed at once by the 0x1C separator, where "42" stood before.
    EXPECT_EQ(buf_string(b.get()).substr(0, 2), "\x02\x1c");

    K_buf_clear(b.get());
    ASSERT_EQ(xml_write_reply(b.get(), route.get(), reply.get(), nullptr, nullptr), K_OK);
    const std::string http = buf_string(b.get());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(http.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(http.find("<Resp identifier=\"42\"><p_errorcode>SUCCESS</p_errorcode><code>AUTH</code>"
                        "<verbiage>PONG</verbiage></Resp>"),
              std::string::npos)
        << http;

    K_buf_clear(b.get());
    ASSERT_EQ(xml_write_reply(b.get(), route.get(), reply.get(), "x,y", nullptr), K_OK);
    // With raw text the code element holds SUCCESS, not the dictionary's AUTH.
    EXPECT_NE(buf_string(b.get()).find("<Resp identifier=\"42\"><code>SUCCESS</code><DataBlock>x,y</DataBlock></Resp>"),
              std::string::npos);

    // A refused method is answered with the route's status.
    route->http_status = 405;
    K_buf_clear(b.get());
    ASSERT_EQ(xml_write_reply(b.get(), route.get(), reply.get(), nullptr, nullptr), K_OK);
    // The reason phrase after 405 is left open.
    EXPECT_EQ(buf_string(b.get()).rfind("HTTP/1.0 405 ", 0), 0u) << buf_string(b.get());
}
