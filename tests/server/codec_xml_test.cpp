// XML framing: KalvexTrans requests over HTTP and KalvexResp answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "codec_test_util.h"
#include "pravine/http_codec.h"
#include "pravine/xml_codec.h"

using namespace test;

namespace {

// Feeds XML requests to the reader as bare bodies and as HTTP byte streams, checks written replies
// with the reply reader and xmllint, and sends random dictionaries through both directions.
// parse_body and read_request make one codec call with a fresh dictionary and copy the outcome
// into a req_result, so the tables compare plain values. read_request works on a parser the caller
// keeps, so bytes left by one call are there for the next. Reply tests strip the HTTP head with
// reply_body before they parse or lint.
struct req_result {
    int rc;
    std::string id, err;
    pairs keys;
};

req_result parse_body(const std::string &xml)
{
    dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
    char *id = nullptr;
    char err[256] = "";
    int rc = xml_request_parse_body(xml.data(), xml.size(), &id, d.get(), err, sizeof err);
    // id stays null when the codec sets none, and std::string cannot be built from null, so it
    // becomes empty text here. The copy must come before K_free.
    req_result r{rc, id ? id : "", err, dict_pairs(d.get())};
    K_free(id);
    return r;
}

req_result read_request(K_parser_t *p, size_t max = 0)
{
    dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
    char *id = nullptr;
    char err[256] = "";
    int rc = xml_request_read(p, max, &id, d.get(), err, sizeof err);
    req_result r{rc, id ? id : "", err, dict_pairs(d.get())};
    K_free(id);
    return r;
}

std::string post(const std::string &body)
{
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// xmllint, an independent reader, must accept the document as well-formed
// and namespace-well-formed: it exits 0 on namespace errors but reports them,
// so anything it says counts as a refusal.
bool xmllint_accepts(const std::string &xml)
{
    // Test cases run as parallel processes: the name carries the process id.
    static int counter = 0;
    const std::string path = testing::TempDir() + "pravine_reply_" + std::to_string(getpid()) + "_" +
                             std::to_string(counter++) + ".xml";
    const std::string said = path + ".err";
    {
        // The block closes the stream, which flushes the text to disk before xmllint opens the
        // file.
        std::ofstream f(path, std::ios::binary);
        f << xml;
    }
    const std::string cmd = "xmllint --noout '" + path + "' 2>'" + said + "'";
    // Without xmllint on the path the shell returns a non-zero status, so the check fails instead
    // of passing unrun.
    const int rc = std::system(cmd.c_str());
    std::ifstream e(said, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string complaints((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    std::remove(said.c_str());
    return rc == 0 && complaints.empty();
}

std::string reply_body(const std::string &http)
{
    // The head ends at the first blank line: after a two-byte head the separator is found at 2 and
    // the body starts at 6. Without a separator the result is empty text.
    size_t at = http.find("\r\n\r\n");
    return at == std::string::npos ? "" : http.substr(at + 4);
}

} // namespace

// id and err are compared on refusals too. A malformed request gives no id, while the repeated key
// gives CODEC_BAD_PARAM with id 5, so that the answer can name its request. Its keys must be empty
// as well: the first a=1 may not stay behind.
TEST(XmlRequest, Documents)
{
    struct row {
        const char *name;
        std::string xml;
        int rc;
        std::string id, err;
        pairs keys;
    };
    // In the children row the blanks around "one two" are trimmed, b holds an element and e holds
    // nothing, so both are dropped, and character 233 arrives as the UTF-8 bytes c3 a9. References
    // 10, x30 and 00048 give a newline and two digits 0, hence x, newline, 00. A reference to NUL
    // refuses the whole document, since a C string holding 1.08, NUL, 999 would read as 1.08.
    const row rows[] = {
        {"one trans",
         "<?xml version=\"1.0\"?><KalvexTrans><Trans identifier=\"1\"><p_action>ping</p_action>"
         "<username>merchant:clerk</username></Trans></KalvexTrans>",
         CODEC_OK, "1", "", {{"p_action", "ping"}, {"username", "merchant:clerk"}}},
        {"two trans", "<KalvexTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></KalvexTrans>", CODEC_MALFORMED,
         "", XML_TEXT_NOT_ONE_TRANS, {}},
        {"no trans", "<KalvexTrans><Other identifier=\"1\"/></KalvexTrans>", CODEC_MALFORMED, "",
         XML_TEXT_NOT_ONE_TRANS, {}},
        {"namespaces", "<k:KalvexTrans xmlns:k=\"urn:k\"><k:Trans identifier=\"9\"><k:p_action>version</k:p_action>"
                       "</k:Trans></k:KalvexTrans>",
         CODEC_OK, "9", "", {{"p_action", "version"}}},
        {"closing tags in another case", "<KalvexTrans><Trans identifier=\"3\"><p_action>ping</P_ACTION></TRANS></kalvextrans>",
         CODEC_OK, "3", "", {{"p_action", "ping"}}},
        {"no identifier", "<KalvexTrans><Trans><a>1</a></Trans></KalvexTrans>", CODEC_MALFORMED, "",
         XML_TEXT_NO_IDENTIFIER, {}},
        {"empty identifier", "<KalvexTrans><Trans identifier=\"\"><a>1</a></Trans></KalvexTrans>", CODEC_MALFORMED, "",
         XML_TEXT_NO_IDENTIFIER, {}},
        {"children: trimmed, nested skipped, empty skipped, cdata, comment",
         "<KalvexTrans><Trans identifier=\"4\"><a>  one two \n</a><b><c>x</c></b><e/><d><![CDATA[<x&y>]]></d>"
         "<!-- note --><f>&lt;amp&amp;&#233;</f></Trans></KalvexTrans>",
         CODEC_OK, "4", "", {{"a", "one two"}, {"d", "<x&y>"}, {"f", "<amp&\xc3\xa9"}}},
        {"a key twice in another case refuses the request",
         "<KalvexTrans><Trans identifier=\"5\"><a>1</a><A>2</A></Trans></KalvexTrans>", CODEC_BAD_PARAM, "5",
         "Invalid parameter: A given more than once", {}},
        {"a key twice, once skipped as nested, is taken once",
         "<KalvexTrans><Trans identifier=\"5\"><a>1</a><a><b>2</b></a></Trans></KalvexTrans>", CODEC_OK, "5", "",
         {{"a", "1"}}},
        {"a reference to NUL, decimal", "<KalvexTrans><Trans identifier=\"5\"><a>1.08&#0;999</a></Trans></KalvexTrans>",
         CODEC_MALFORMED, "", XML_TEXT_BAD_XML, {}},
        {"a reference to NUL, hexadecimal with zeros",
         "<KalvexTrans><Trans identifier=\"5\"><a>1.08&#X0000;</a></Trans></KalvexTrans>", CODEC_MALFORMED, "",
         XML_TEXT_BAD_XML, {}},
        {"a reference to NUL in the identifier", "<KalvexTrans><Trans identifier=\"&#0;\"><a>1</a></Trans></KalvexTrans>",
         CODEC_MALFORMED, "", XML_TEXT_BAD_XML, {}},
        {"references to other characters are kept",
         "<KalvexTrans><Trans identifier=\"5\"><a>x&#10;&#x30;&#00048;</a></Trans></KalvexTrans>", CODEC_OK, "5", "",
         {{"a", "x\n00"}}},
        {"not xml", "<KalvexTrans><Trans identifier=\"1\"></KalvexTrans>", CODEC_MALFORMED, "", XML_TEXT_BAD_XML, {}},
        {"entity from a DTD is not expanded",
         "<!DOCTYPE x [<!ENTITY e \"boom\">]><KalvexTrans><Trans identifier=\"1\"><a>&e;</a></Trans></KalvexTrans>",
         CODEC_OK, "1", "", {{"a", "&e;"}}},
        {"empty", "", CODEC_MALFORMED, "", XML_TEXT_NO_CONTENT, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        req_result got = parse_body(r.xml);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.id, r.id);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.keys, r.keys);
    }
}

TEST(XmlRequest, OverHttp)
{
    const std::string xml = "<KalvexTrans><Trans identifier=\"7\"><p_action>version</p_action></Trans></KalvexTrans>";
    // Incomplete: nothing consumed, then the rest arrives.
    std::string wire = post(xml);
    // The last five bytes are held back. The others must still be in the parser after
    // CODEC_INCOMPLETE, because the retry reads the request from its start.
    parser_ptr p = make_parser(wire.substr(0, wire.size() - 5));
    EXPECT_EQ(read_request(p.get()).rc, CODEC_INCOMPLETE);
    EXPECT_EQ(K_parser_remaining(p.get()), wire.size() - 5);
    K_parser_append(p.get(), wire.data() + wire.size() - 5, 5);
    req_result r = read_request(p.get());
    ASSERT_EQ(r.rc, CODEC_OK) << r.err;
    EXPECT_EQ(r.id, "7");
    EXPECT_EQ(r.keys, (pairs{{"p_action", "version"}}));

    // Chunked, after an interim response; trailing bytes go with the request.
    std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + xml.substr(0, 16) + "\r\n" +
                          [&] {
                              // Chunk sizes are hexadecimal. The first, 10, is 16 bytes and ends
                              // inside the Trans start tag, so the chunks must be joined before
                              // the XML is parsed. The document has 85 bytes, so the second chunk
                              // has 69, written 45.
                              char n[16];
                              std::snprintf(n, sizeof n, "%zx", xml.size() - 16);
                              return std::string(n);
                          }() +
                          "\r\n" + xml.substr(16) + "\r\n0\r\n\r\ngarbage";
    p = make_parser("HTTP/1.1 100 Continue\r\n\r\n" + chunked);
    r = read_request(p.get());
    ASSERT_EQ(r.rc, CODEC_OK) << r.err;
    EXPECT_EQ(r.keys, (pairs{{"p_action", "version"}}));
    // What follows the request is the next request's, read by the next call.
    EXPECT_EQ(K_parser_remaining(p.get()), 7u);

    // A refused request takes its own bytes; where its end cannot be told,
    // everything buffered goes.
    struct row {
        const char *name;
        std::string wire;
        int rc;
        std::string err;
        size_t left;
    };
    // left shows how far each refusal reads. Content-Length 3 covers just the digit 5, CR and LF,
    // so the head and those three bytes go and the whole xml stays. Without a length, hello is not
    // taken as a body and its 5 bytes stay. XML that breaks off may yet be completed, so all 26
    // bytes wait: 19 of head and 7 of body.
    const row rows[] = {
        {"no body", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", CODEC_MALFORMED, XML_TEXT_NO_CONTENT, 0},
        {"not HTTP/1.x", "POST / HTTP/3.0\r\n\r\n" + xml, CODEC_MALFORMED, XML_TEXT_BAD_HTTP, 0},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n" + xml, CODEC_MALFORMED, XML_TEXT_BAD_HTTP, 0},
        {"huge length", "POST / HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n", CODEC_TOO_LARGE, XML_TEXT_BAD_XML, 0},
        {"chunks cut short by the length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + xml,
         CODEC_MALFORMED, XML_TEXT_BAD_HTTP, xml.size()},
        {"no length, text instead of XML", "POST / HTTP/1.0\r\n\r\nhello", CODEC_MALFORMED, XML_TEXT_NO_CONTENT, 5},
        {"no length, XML that breaks off", "POST / HTTP/1.0\r\n\r\n<a>x</a", CODEC_INCOMPLETE, "", 26},
        {"no length, XML broken", "POST / HTTP/1.0\r\n\r\n<?xml?>junk<a/>", CODEC_MALFORMED, XML_TEXT_BAD_XML, 0},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        p = make_parser(c.wire);
        r = read_request(p.get(), 4096);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(K_parser_remaining(p.get()), c.left);
    }
}

TEST(XmlReply, DictionaryIsWellFormedAndComplete)
{
    // Keys of the payment server that are no XML names, or that would be
    // undeclared namespace prefixes, are left out; the rest of the answer goes
    // out, values as UTF-8.
    dict_ptr d = make_dict({{"p_errorcode", "SUCCESS"},
                            {"code", "AUTH"},
                            {"bad key", "x"},
                            {"1st", "y"},
                            {"rcpt:line1", "z"},
                            {"verbiage", "Caf\xe9 <&> \"ok\""},
                            {"ctl", std::string("a\x01" "b")},
                            {"utf8", "\xc3\xa9t\xc3\xa9"}});
    buf_ptr b(K_buf_create(0));
    codec_notes_t notes{};
    ASSERT_EQ(xml_reply_write(b.get(), "42", d.get(), nullptr, 0, &notes), K_OK);
    EXPECT_EQ(notes.skipped_keys, 3u);
    const std::string http = buf_string(b.get());
    const std::string body = reply_body(http);
    // rfind with position 0 can match only at the start, so this is a prefix test. Content-Length
    // must count the body after conversion to UTF-8, where the byte e9 has grown into two.
    EXPECT_EQ(http.rfind("HTTP/1.0 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: text/plain\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                         0),
              0u)
        << http;
    EXPECT_TRUE(xmllint_accepts(body)) << body;

    dict_ptr back(K_hash_dict_create(0));
    char *id = nullptr, *raw = nullptr;
    size_t rawlen = 0;
    ASSERT_EQ(xml_reply_parse_body(body.data(), body.size(), &id, back.get(), &raw, &rawlen, nullptr, 0), CODEC_OK);
    EXPECT_STREQ(id, "42");
    EXPECT_EQ(raw, nullptr);
    K_free(id);
    // The lone byte e9 is not valid UTF-8 and comes back as c3 a9, while the utf8 value is valid
    // already and must not be converted a second time. Byte 01 is not allowed in XML 1.0, so
    // U+FFFD, ef bf bd, takes its place. The literals are split before b because b would otherwise
    // be read as another hexadecimal digit.
    EXPECT_EQ(dict_pairs(back.get()), (pairs{{"p_errorcode", "SUCCESS"},
                                             {"code", "AUTH"},
                                             {"verbiage", "Caf\xc3\xa9 <&> \"ok\""},
                                             {"ctl", "a\xef\xbf\xbd" "b"},
                                             {"utf8", "\xc3\xa9t\xc3\xa9"}}));
    // The DataTransferStatus element is there with code SUCCESS.
    EXPECT_NE(body.find("<DataTransferStatus code=\"SUCCESS\""), std::string::npos);
}

TEST(XmlReply, RawText)
{
    const std::string csv = "devicetype,manufacturer\r\ningenico_rba,Ingenico\r\n";
    buf_ptr b(K_buf_create(0));
    ASSERT_EQ(xml_reply_write(b.get(), "5", nullptr, csv.data(), csv.size(), nullptr), K_OK);
    const std::string body = reply_body(buf_string(b.get()));
    EXPECT_TRUE(xmllint_accepts(body)) << body;
    char *id = nullptr, *raw = nullptr;
    size_t rawlen = 0;
    ASSERT_EQ(xml_reply_parse_body(body.data(), body.size(), &id, nullptr, &raw, &rawlen, nullptr, 0), CODEC_OK);
    EXPECT_STREQ(id, "5");
    ASSERT_NE(raw, nullptr);
    // An XML parser turns a literal CR LF into LF, so equality shows that the writer protects the
    // CR.
    EXPECT_EQ(std::string(raw, rawlen), csv);
    K_free(id);
    K_free(raw);
    EXPECT_NE(body.find("<code>SUCCESS</code>"), std::string::npos);
}

// Whatever the request writer writes, the request reader reads back; whatever
// the reply writer writes, the reply reader reads back. Values are kept to
// what the XML framing carries unchanged: no surrounding whitespace (the
// request reader trims it), no control characters, not empty.
TEST(XmlRoundTrip, RandomDictionaries)
{
    std::mt19937 rng(77);
    // Yields 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // The order matters: the first 52 characters are letters, and pick(52) draws the start of a
    // name from them, because an XML name cannot start with a digit, dot or hyphen.
    const std::string name_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789.-";
    // The pieces aim at escaping and line ends: ]]> would close a CDATA section, and a CR written
    // literally would be normalised away.
    const char *const value_pieces[] = {"a", "Z", "0", " ", "<", ">", "&", "\"", "'", "\r\n", "\n", "\t",
                                        "\xc3\xa9", "\xe2\x82\xac", "]]>", "=", ";", "%", "\xf0\x9f\x92\xb3"};
    for (int iter = 0; iter < 200; iter++) {
        pairs in;
        const size_t n = 1 + pick(8);
        for (size_t i = 0; i < n; i++) {
            std::string k;
            k += name_chars[pick(52)];
            for (size_t j = pick(10); j > 0; j--)
                k += name_chars[pick(name_chars.size())];
            // v and w fence the random pieces, so whitespace is never at the edge and the value is
            // never empty.
            std::string v = "v";
            for (size_t j = pick(12); j > 0; j--)
                v += value_pieces[pick(sizeof value_pieces / sizeof value_pieces[0])];
            v += "w";
            // The index makes keys unique even when the random parts agree: two draws of ab become
            // ab_0 and ab_1. A repeated key would make the request reader refuse the document.
            k += '_';
            k += std::to_string(i);
            in.emplace_back(k, v);
        }
        dict_ptr d = make_dict(in, 0);
        const std::string id = std::string("t").append(std::to_string(iter));

        buf_ptr req(K_buf_create(0));
        ASSERT_EQ(xml_request_write(req.get(), id.c_str(), d.get(), "localhost", nullptr), K_OK);
        parser_ptr p = make_parser(buf_string(req.get()));
        dict_ptr got(K_hash_dict_create(0));
        char *gid = nullptr;
        ASSERT_EQ(xml_request_read(p.get(), 0, &gid, got.get(), nullptr, 0), CODEC_OK);
        EXPECT_EQ(std::string(gid), id);
        K_free(gid);
        // The vectors are compared in order, so this also requires that entries are written, read
        // and enumerated in the order of insertion.
        ASSERT_EQ(dict_pairs(got.get()), in);

        buf_ptr rep(K_buf_create(0));
        ASSERT_EQ(xml_reply_write(rep.get(), id.c_str(), d.get(), nullptr, 0, nullptr), K_OK);
        const std::string body = reply_body(buf_string(rep.get()));
        dict_ptr back(K_hash_dict_create(0));
        ASSERT_EQ(xml_reply_parse_body(body.data(), body.size(), &gid, back.get(), nullptr, nullptr, nullptr, 0),
                  CODEC_OK);
        K_free(gid);
        ASSERT_EQ(dict_pairs(back.get()), in) << body;
    }
}
