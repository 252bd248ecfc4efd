// The request/response store without a network: the exact bytes of
// requests, the refusal of requests the framing cannot carry, and the
// matching of answers that arrive in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange.h"
#include "kstd/buf.h"
#include "kstd/common.h"

using namespace kalvex;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string framed(Exchange &ex, Trans *t, int *rc = nullptr)
{
    K_buf_t *b = K_buf_create(0);
    std::string why;
    int r = ex.frame(t, b, &why);
    if (rc)
        *rc = r;
    std::string out(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    return out;
}

} // namespace

// Written out by hand from the protocol, not produced by the codec.
TEST(KalvexExchange, RequestBytes)
{
    struct row {
        const char *name;
        Pairs in;
        std::string body;
    };
    const row rows[] = {
        {"plain, in order", {{"username", "m:clerk"}, {"action", "sale"}}, "username=m:clerk\r\naction=sale\r\n"},
        {"repeated key keeps its place", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a=3\r\nb=2\r\n"},
        {"quote doubled", {{"k", "say \"hi\""}}, "k=\"say \"\"hi\"\"\"\r\n"},
        {"line breaks quoted", {{"k", "l1\r\nl2\n"}}, "k=\"l1\r\nl2\n\"\r\n"},
        {"outer blanks quoted", {{"k", " x "}}, "k=\" x \"\r\n"},
        {"inner blanks and '=' as they are", {{"k", "a b=c"}}, "k=a b=c\r\n"},
        {"empty value", {{"tip", ""}}, "tip=\r\n"},
        {"Latin-1 bytes unchanged", {{"name", "Jos\xe9 M\xfcller"}}, "name=Jos\xe9 M\xfcller\r\n"},
        {"no keys", {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Exchange ex;
        Trans *t = ex.create();
        for (const auto &[k, v] : r.in)
            ASSERT_EQ(t->set_param(k.c_str(), v.c_str()), K_OK);
        EXPECT_EQ(framed(ex, t), "\x02" "1\x1c" + r.body + "\x03");
        EXPECT_EQ(t->state, TState::Sent);
        EXPECT_EQ(ex.in_flight(), 1u);
    }
}

// Keys and values the framing cannot carry are refused before anything is
// written, the refusal names the key but never shows the value.
TEST(KalvexExchange, UnframeableRequestsAreRefused)
{
    struct row {
        const char *name;
        std::string key, value;
    };
    const row rows[] = {
        {"empty key", "", "1"},
        {"'=' in key", "a=b", "1"},
        {"CR in key", "a\rb", "1"},
        {"LF in key", "p_action\ncancel", "1"},
        {"STX in key", "a\x02", "1"},
        {"ETX in key", "a\x03", "1"},
        {"FS in key", "a\x1c", "1"},
        {"leading blank in key", " a", "1"},
        {"trailing blank in key", "a ", "1"},
        {"STX in value", "track", "4111\x02secret"},
        {"ETX in value", "track", "4111\x03secret"},
        {"FS in value", "track", "4111\x1csecret"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Exchange ex;
        Trans *t = ex.create();
        ASSERT_EQ(t->set_param("ok", "1"), K_OK);
        EXPECT_EQ(t->set_param(r.key.c_str(), r.value.c_str()), K_EINVAL);
        EXPECT_EQ(t->set_param("later", "2"), K_OK);
        int rc = 0;
        EXPECT_EQ(framed(ex, t, &rc), "");
        EXPECT_EQ(rc, K_EINVAL);
        EXPECT_EQ(t->state, TState::Fresh);
        EXPECT_EQ(ex.in_flight(), 0u);
        EXPECT_EQ(t->refused.find("secret"), std::string::npos) << t->refused;
    }
    Exchange ex;
    Trans *t = ex.create();
    EXPECT_EQ(t->set_param(nullptr, "1"), K_EINVAL);
    EXPECT_EQ(framed(ex, t), "");
}

// An answer split at every possible point gives one outcome; several
// answers in one piece each give theirs; answers to identifiers not in
// flight (never sent, or deleted) are dropped.
TEST(KalvexExchange, AnswersInPieces)
{
    const std::string answer = "\x02" "2\x1c" "code=AUTH\r\nmsg=\"a\r\nb\"\r\n\x03";
    for (size_t cut = 0; cut <= answer.size(); cut++) {
        Exchange ex;
        Trans *t1 = ex.create();
        Trans *t2 = ex.create();
        framed(ex, t1);
        framed(ex, t2);
        std::vector<Outcome> out;
        std::string why;
        ASSERT_TRUE(ex.receive(reinterpret_cast<const uint8_t *>(answer.data()), cut, out, &why));
        ASSERT_TRUE(ex.receive(reinterpret_cast<const uint8_t *>(answer.data()) + cut, answer.size() - cut, out, &why));
        ASSERT_EQ(out.size(), 1u) << "cut " << cut;
        EXPECT_EQ(out[0].handle, t2->handle);
        EXPECT_EQ(t2->resp_type, RESP_DICT);
        EXPECT_STREQ(K_hash_dict_get(t2->resp.get(), "msg"), "a\r\nb");
        EXPECT_EQ(t1->state, TState::Sent);
        EXPECT_EQ(ex.buffered(), 0u);
    }

    Exchange ex;
    Trans *a = ex.create();
    Trans *b = ex.create();
    Trans *c = ex.create();
    framed(ex, a);
    framed(ex, b);
    framed(ex, c);
    ex.destroy(b);
    const std::string many = "\x02" "3\x1c" "x,y\r\n1,2\x03" "\x02" "2\x1c" "late=1\x03" "\x02" "77\x1c" "k=v\x03"
                             "\x02" "01\x1c" "k=v\x03" "\x02" "1\x1c" "k=v\x03";
    std::vector<Outcome> out;
    std::string why;
    ASSERT_TRUE(ex.receive(reinterpret_cast<const uint8_t *>(many.data()), many.size(), out, &why));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].handle, c->handle);
    EXPECT_EQ(c->resp_type, RESP_RAW);
    EXPECT_EQ(c->raw, "x,y\r\n1,2");
    EXPECT_EQ(out[1].handle, a->handle);
    EXPECT_EQ(ex.in_flight(), 0u);

    // A connection lost now fails nothing more; a fresh one would.
    out.clear();
    ex.fail_in_flight(EV_SEND_FAILED, "gone", out);
    EXPECT_TRUE(out.empty());
}

// A large answer arriving in many small pieces is read in one pass and kept
// whole; one byte over the cap breaks the stream.
TEST(KalvexExchange, LargeAnswerAndCap)
{
    const size_t cap = 1 << 20;
    for (size_t extra : {0, 1}) {
        Exchange ex(cap);
        Trans *t = ex.create();
        framed(ex, t);
        const std::string frame = "\x02" "1\x1c" + std::string(cap - 2 + extra, 'z') + "\x03";
        std::vector<Outcome> out;
        std::string why;
        bool ok = true;
        for (size_t at = 0; ok && at < frame.size(); at += 1000)
            ok = ex.receive(reinterpret_cast<const uint8_t *>(frame.data()) + at, std::min<size_t>(1000, frame.size() - at),
                            out, &why);
        if (extra == 0) {
            EXPECT_TRUE(ok) << why;
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(t->raw.size(), cap - 2);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find("larger"), std::string::npos) << why;
            EXPECT_EQ(ex.buffered(), 0u);
        }
    }
}

// Identifiers are never shared by two transactions in flight, even when the
// caller sets the next identifier back to one still waiting: otherwise the
// first would lose its answer, and with it its only event, for good.
TEST(KalvexExchange, IdentifiersInFlightAreNotReused)
{
    Exchange ex;
    Trans *a = ex.create();
    Trans *b = ex.create();
    EXPECT_EQ(framed(ex, a), "\x02" "1\x1c\x03");
    ex.set_next_wire_id(1);
    const std::string second = framed(ex, b);
    EXPECT_EQ(second, "\x02" "2\x1c\x03");
    EXPECT_EQ(ex.in_flight(), 2u);

    const std::string answers = "\x02" "1\x1c" "who=a\x03" "\x02" "2\x1c" "who=b\x03";
    std::vector<Outcome> out;
    std::string why;
    ASSERT_TRUE(ex.receive(reinterpret_cast<const uint8_t *>(answers.data()), answers.size(), out, &why));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(K_hash_dict_get(a->resp.get(), "who"), "a");
    EXPECT_STREQ(K_hash_dict_get(b->resp.get(), "who"), "b");
}
