// The connection's request reader: the answers to a byte stream do not
// depend on how it was split into reads, refused bytes never stop the
// requests behind them, the client waiting for "100 Continue" is told of
// once, and the reader's bytes count against the input budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "pravine/http_codec.h"
#include "pravine/request_reader.h"
#include "pravine/xml_codec.h"

using namespace test;

namespace {

// Pushes byte streams through a req_reader_t and compares what comes out with expected lines of
// text. feed appends one piece at a time and calls drain after each, which asks req_reader_next
// for results until the reader is idle, needs more bytes or demands that the connection be closed.
// The streams from cases() are replayed whole, byte by byte and cut in two at each offset, and
// must give the same lines. The other tests cover the key and node bounds, idleness, the continue
// signal, a real curl client over a loopback socket, and the budget shared by two readers.
struct reader_free {
    void operator()(req_reader_t *r) const { req_reader_destroy(r); }
};
using reader_ptr = std::unique_ptr<req_reader_t, reader_free>;

// Cap for one request, head included: in the row with a chunk of kMax - 40 = 472 bytes the body
// alone would fit, but the 47 bytes of head before it bring the sum to 519.
const size_t kMax = 512;

// Everything the reader yields for the bytes buffered now, one line per
// result ("OK xml 7 p_action=version", "MALFORMED stx Missing STX", ...).
// CONTINUE is counted apart: it depends on where the header ended.
struct outcomes {
    std::vector<std::string> lines;
    int continues = 0;
    // Set once a result demands closing; drain and feed both stop on it, so bytes behind such a
    // request produce no line.
    bool closed = false;
};

// Leaves the loop on an idle reader, on CODEC_INCOMPLETE or after a closing result. Idle means
// that no request has begun, while CODEC_INCOMPLETE can also mean that one has begun and lacks its
// end.
void drain(req_reader_t *r, outcomes &out)
{
    while (!out.closed) {
        if (req_reader_idle(r)) {
            // The request server skips the call then: it must be one that
            // finds nothing, however the bytes came.
            EXPECT_EQ(req_reader_next(r, nullptr, nullptr, nullptr, nullptr, nullptr, 0), CODEC_INCOMPLETE);
            return;
        }
        // A new dictionary per result, since keys left from one request would show up in the next
        // line. It ignores letter case, in line with the refusal of keys that differ only in case.
        dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
        uint32_t framing = 0;
        char *id = nullptr;
        size_t idlen = 0;
        char err[256] = "";
        int rc = req_reader_next(r, d.get(), &framing, &id, &idlen, err, sizeof err);
        // Takes the identifier over at once, so the early return and the continue below free it as
        // well.
        kstr idp(id);
        if (rc == CODEC_INCOMPLETE)
            return;
        if (rc == CODEC_CONTINUE) {
            // The reader is asked again right away and must then report something else; a signal
            // repeated without new bytes would keep this loop running.
            out.continues++;
            continue;
        }
        // Indexed by rc, so the order has to follow the CODEC_ values. The INCOMPLETE and CONTINUE
        // entries keep the positions right; both codes have left this path above.
        static const char *const names[] = {"INCOMPLETE", "OK",          "MALFORMED", "TOO_LARGE",
                                            "CONTINUE",   "BROKEN",      "NOT_ALLOWED", "BAD_PARAM"};
        std::string line = std::string(names[rc]) + (framing == CODEC_FRAMING_XML ? " xml " : " stx ");
        if (rc == CODEC_OK) {
            line += std::string(id, idlen);
            for (const auto &[k, v] : dict_pairs(d.get()))
                line += " " + k + "=" + v;
        } else if (rc == CODEC_BAD_PARAM) {
            // The identifier stays for the answer; no key is taken.
            line += std::string(id, idlen) + " " + err;
            EXPECT_EQ(K_hash_dict_count(d.get()), 0u);
        } else {
            line += err;
        }
        out.lines.push_back(line);
        out.closed = CODEC_MUST_CLOSE(rc);
    }
}

// Feeds wire in pieces that end at the given offsets (and at its end).
outcomes feed(const std::string &wire, std::vector<size_t> cuts)
{
    reader_ptr r(req_reader_create(kMax, nullptr));
    outcomes out;
    // The end of wire counts as a cut, so an empty list means one single read. Cuts must ascend
    // and stay within wire, since to - from is an unsigned length: for 10 bytes, a cut at 3 gives
    // reads of 3 and 7.
    cuts.push_back(wire.size());
    size_t from = 0;
    for (size_t to : cuts) {
        if (out.closed)
            break;
        EXPECT_EQ(req_reader_append(r.get(), wire.data() + from, to - from), K_OK);
        from = to;
        drain(r.get(), out);
    }
    return out;
}

std::string xml_trans(const std::string &id, const std::string &action)
{
    return "<KalvexTrans><Trans identifier=\"" + id + "\"><p_action>" + action + "</p_action></Trans></KalvexTrans>";
}

// headers goes in front of Content-Length unchanged, so each line in it has to bring its own line
// end.
std::string post(const std::string &body, const std::string &headers = "")
{
    return "POST / HTTP/1.1\r\nHost: localhost\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// What an HTTP/2 client sends first.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Chunk sizes on the wire are hexadecimal: 20 becomes 14.
std::string hex(size_t n)
{
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

// want holds one line per result in stream order. A request still unfinished at the end of wire
// gives no line, so an empty list means that the reader waits.
struct stream_case {
    const char *name;
    std::string wire;
    std::vector<std::string> want;
};

std::vector<stream_case> cases()
{
    const std::string x7 = xml_trans("7", "version"), x8 = xml_trans("8", "ping");
    const std::string decl = "<?xml version=\"1.0\"?>\n<!-- c -->" + x7;
    // The 85 bytes of x7 are cut after 20, inside the Trans tag, into chunks of hex 14 and 41, so
    // the document has to be put together before it is parsed. The trailers behind the zero-size
    // chunk must be consumed up to their blank line, or the frame that follows in the table would
    // not be found.
    const std::string chunked = "POST /pay HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(20) + ";name=\"v\"\r\n" +
                                x7.substr(0, 20) + "\r\n" + hex(x7.size() - 20) + " ; x\r\n" + x7.substr(20) +
                                "\r\n0;last\r\nX-Checksum: abc\r\nX-More: 1\r\n\r\n";
    // In the argument of frame the angle brackets stand for STX and ETX and the bar for FS; the
    // idle test spells the same frame with raw bytes. Outside HTTP a stray byte gives a line of
    // its own, which is why PUTX and the 15 bytes after it yield 19. Several rows with a closing
    // result have a valid frame behind the refused request: its absence from the expected lines
    // shows that nothing is read after the close.
    return {
        {"stx ping", frame("<42|PING>"), {"OK stx 42 p_action=ping"}},
        {"stx frames around a stray byte",
         frame("<1|a=1\r\nb = two \r\n>x<2|ping>"),
         {"OK stx 1 a=1 b=two", "MALFORMED stx Missing STX", "OK stx 2 p_action=ping"}},
        {"stx without FS, then cut by the next STX",
         frame("<PING><1|a=1<2|b=\"q\"\"\"\r\n>"),
         {"MALFORMED stx Missing FS", "MALFORMED stx Missing ETX", "OK stx 2 b=q\""}},
        {"http with content length", post(x7), {"OK xml 7 p_action=version"}},
        {"chunked with extensions and trailers, then stx", chunked + frame("<3|PING>"),
         {"OK xml 7 p_action=version", "OK stx 3 p_action=ping"}},
        {"http/1.0 without length", "POST / HTTP/1.0\r\n\r\n" + x7, {"OK xml 7 p_action=version"}},
        {"get with a length, declaration and comment",
         "get / HTTP/1.0\r\nContent-Length: " + std::to_string(decl.size()) + "\r\n\r\n" + decl,
         {"OK xml 7 p_action=version"}},
        {"pipelined: two requests and a line end between", "POST / HTTP/1.0\r\n\r\n" + x7 + "\r\n" + post(x8),
         {"OK xml 7 p_action=version", "OK xml 8 p_action=ping"}},
        {"pipelined without bodies", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\nPOST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         {"MALFORMED xml No content returned", "MALFORMED xml No content returned"}},
        // Only a POST carries a request (and a GET that says it has a body):
        // every other request is refused at once, whatever follows it.
        {"get without a body: refused, closed", "GET / HTTP/1.1\r\nHost: pos\r\n\r\n" + frame("<5|PING>"),
         {"NOT_ALLOWED xml HTTP method not allowed: send requests with POST"}},
        {"get without a length before a document: refused", "get / HTTP/1.0\r\n\r\n" + x7,
         {"NOT_ALLOWED xml HTTP method not allowed: send requests with POST"}},
        {"get with a length of 0: refused", "GET / HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         {"NOT_ALLOWED xml HTTP method not allowed: send requests with POST"}},
        {"put with a body: refused", "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(x7.size()) + "\r\n\r\n" + x7,
         {"NOT_ALLOWED xml HTTP method not allowed: send requests with POST"}},
        {"head, options, delete in any case: refused", "options * HTTP/1.1\r\n\r\n",
         {"NOT_ALLOWED xml HTTP method not allowed: send requests with POST"}},
        {"a method without its blank is no method: stray bytes", "PUTX / HTTP/1.1\r\n\r\n",
         std::vector<std::string>(19, "MALFORMED stx Missing STX")},
        // A key given twice, in any letter case, or a NUL byte in a key or a
        // value refuses the whole request (never one value or a value cut
        // short); the requests behind it are read.
        {"stx: a key twice in another case", frame("<1|amount=1.00\r\nAMOUNT=1000.00\r\n><2|PING>"),
         {"BAD_PARAM stx 1 Invalid parameter: AMOUNT given more than once", "OK stx 2 p_action=ping"}},
        {"stx: p_action twice", frame("<1|p_action=txnrequest\r\np_action=ping\r\n>"),
         {"BAD_PARAM stx 1 Invalid parameter: p_action given more than once"}},
        {"stx: the same key twice, quoted and not", frame("<1|a=\"x\"\r\n a = x\r\n>"),
         {"BAD_PARAM stx 1 Invalid parameter: a given more than once"}},
        {"stx: a NUL byte in a value", frame("<1|amount=1.08") + std::string(1, '\0') + frame("999\r\n><2|PING>"),
         {"BAD_PARAM stx 1 Invalid parameter: amount holds a NUL byte", "OK stx 2 p_action=ping"}},
        {"stx: a NUL byte in a key", frame("<1|amo") + std::string(1, '\0') + frame("unt=1.08\r\n>"),
         {"BAD_PARAM stx 1 Invalid parameter: amo?unt holds a NUL byte"}},
        {"stx: keys differing only beyond ASCII letters stay apart", frame("<1|caf\xc3\xa9=1\r\nCAF\xc3\x89=2\r\n>"),
         {"OK stx 1 caf\xc3\xa9=1 CAF\xc3\x89=2"}},
        {"xml: a key twice in another case, then the next request",
         post("<KalvexTrans><Trans identifier=\"9\"><amount>1.00</amount><AMOUNT>1000.00</AMOUNT></Trans></KalvexTrans>") +
             frame("<2|PING>"),
         {"BAD_PARAM xml 9 Invalid parameter: AMOUNT given more than once", "OK stx 2 p_action=ping"}},
        {"xml: a key twice under namespace prefixes",
         post("<k:KalvexTrans xmlns:k=\"urn:k\"><k:Trans identifier=\"9\"><k:amount>1</k:amount><amount>2</amount>"
              "</k:Trans></k:KalvexTrans>"),
         {"BAD_PARAM xml 9 Invalid parameter: amount given more than once"}},
        {"xml: a reference to NUL is no XML", post("<KalvexTrans><Trans identifier=\"9\"><amount>1.08&#x000;999</amount>"
                                                   "</Trans></KalvexTrans>"),
         {"MALFORMED xml Could not parse XML data"}},
        // A complete request is answered however short it is; only bytes
        // that may still become a method's word wait.
        {"a frame without a body is read", frame("<1|>"), {"OK stx 1"}},
        {"an empty frame", frame("<>"), {"MALFORMED stx Missing FS"}},
        {"a stray byte alone", "x", {"MALFORMED stx Missing STX"}},
        {"a frame without its end waits", frame("<1|PI"), {}},
        {"the start of a method waits", "POS", {}},
        {"the start of a method in lower case waits", "pos", {}},
        {"two stray bytes between frames: one answer each",
         frame("<1|PING>xy<2|p_action=version\r\n><3|p_action=ping\r\n>"),
         {"OK stx 1 p_action=ping", "MALFORMED stx Missing STX", "MALFORMED stx Missing STX",
          "OK stx 2 p_action=version", "OK stx 3 p_action=ping"}},
        {"a body that begins with ping is a ping", frame("<42|ping and more>"), {"OK stx 42 p_action=ping"}},
        {"an identifier with a blank, values trimmed", frame("<a b|p_action=status\r\np_id = A1 \r\n>"),
         {"OK stx a b p_action=status p_id=A1"}},
        {"a quoted value with a doubled quote, no last line end", frame("<ID|a=1\r\nb=\"x\"\"y\">"),
         {"OK stx ID a=1 b=x\"y"}},
        {"an FS first: no identifier", frame("<|a=1>"), {"MALFORMED stx Missing identifier"}},
        {"no FS, then the stray bytes after the frame", frame("<PING>x>"),
         {"MALFORMED stx Missing FS", "MALFORMED stx Missing STX", "MALFORMED stx Missing STX"}},
        // The end of a request without its version cannot be found: answered,
        // then closed.
        {"http without a version: closed", "POST /\r\n\r\n" + x7 + frame("<5|PING>"),
         {"BROKEN xml Could not parse HTTP request"}},
        {"the start of a method waits for its blank", "DELETE", {}},
        {"bad XML, then the next request", post(x7 + x8) + post(x8),
         {"MALFORMED xml Could not parse XML data", "OK xml 8 p_action=ping"}},
        {"two transactions, then the next request",
         post("<KalvexTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></KalvexTrans>") + frame("<5|PING>"),
         {"MALFORMED xml Multiple XML transactions detected! Only one XML transaction is allowed",
          "OK stx 5 p_action=ping"}},
        {"curl with Expect: 100-continue",
         post(x7, "User-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"),
         {"OK xml 7 p_action=version"}},
        {"not HTTP/1.x: closed", "POST / HTTP/2\r\n\r\n" + x7 + frame("<5|PING>"),
         {"BROKEN xml Could not parse HTTP request"}},
        // The preface of an HTTP/2 client is such a request, after a request
        // of either framing or alone; and after an HTTP request the
        // connection speaks HTTP: what follows it is its next request unless
        // it begins an STX frame, never stray STX bytes.
        {"the HTTP/2 preface: closed", kPreface + frame("<5|PING>"), {"BROKEN xml Could not parse HTTP request"}},
        {"stx, then the HTTP/2 preface", frame("<1|PING>") + kPreface,
         {"OK stx 1 p_action=ping", "BROKEN xml Could not parse HTTP request"}},
        {"http, then the HTTP/2 preface", post(x7) + kPreface,
         {"OK xml 7 p_action=version", "BROKEN xml Could not parse HTTP request"}},
        {"http, then bytes that are no request: closed", post(x7) + "\r\n\tjunk\r\n\r\n" + frame("<5|PING>"),
         {"OK xml 7 p_action=version", "BROKEN xml Could not parse HTTP request"}},
        {"http, then a byte that may still begin a request waits", post(x7) + "x", {"OK xml 7 p_action=version"}},
        {"bad chunk size: closed", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         {"BROKEN xml Could not parse HTTP request"}},
        {"XML that does not parse, then the next request", "POST / HTTP/1.0\r\n\r\n<a></b>" + frame("<5|PING>"),
         {"MALFORMED xml Could not parse XML data", "OK stx 5 p_action=ping"}},
        {"body that breaks off as XML: closed", "POST / HTTP/1.0\r\n\r\n<?xml?>junk<a/>" + frame("<5|PING>"),
         {"BROKEN xml Could not parse XML data"}},
        {"stx over the cap", frame("<1|") + std::string(kMax, 'a') + frame(">"), {"TOO_LARGE stx Missing ETX"}},
        {"content length over the cap", post(std::string(kMax, 'a')), {"TOO_LARGE xml Could not parse XML data"}},
        {"chunked over the cap",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(kMax - 40) + "\r\n" + std::string(kMax - 40, 'a') +
             "\r\n0\r\n\r\n",
         {"TOO_LARGE xml Could not parse XML data"}},
        {"document over the cap", "POST / HTTP/1.0\r\n\r\n<a>" + std::string(kMax, 'a') + "</a>",
         {"TOO_LARGE xml Could not parse XML data"}},
    };
}

} // namespace

TEST(RequestReader, AnswersDoNotDependOnTheSplit)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        const outcomes whole = feed(c.wire, {});
        EXPECT_EQ(whole.lines, c.want);
        std::vector<size_t> bytewise;
        // Cuts at 1 to size - 1; feed adds the last one, so each read brings one byte.
        for (size_t i = 1; i < c.wire.size(); i++)
            bytewise.push_back(i);
        EXPECT_EQ(feed(c.wire, bytewise).lines, c.want) << "byte at a time";
        // Tries each place where the stream can be cut in two, so a boundary inside a method word,
        // a size line or a quoted value is met as well. The stream is fed anew for every cut, so
        // the work grows with the square of its length.
        for (size_t cut = 1; cut < c.wire.size(); cut++) {
            const outcomes split = feed(c.wire, {cut});
            ASSERT_EQ(split.lines, c.want) << "split at " << cut;
        }
    }
}

// A request carries at most CODEC_MAX_KEYS keys: one with more is refused
// in its framing with its identifier, as soon as the key past the bound is
// met (what follows it is never looked at: a fault there is not what the
// answer names), and the request behind it is read. In XML every element
// counts but KalvexTrans and Trans, and the other nodes and attributes have
// a bound of their own (CODEC_MAX_XML_OTHERS), met as early.
TEST(RequestReader, RequestsOfTooManyKeysAreRefusedUnread)
{
    const std::string too_many = "Invalid parameter: more than 1000 keys in one request";
    // Puts n numbered keys on a line each, then after, in the same frame. With 999 keys and three
    // more lines the repeated k5 is the 1000th line and is met before the bound, so the answer
    // names the repeat although the frame holds 1002 lines.
    const auto stx_keys = [](size_t n, const std::string &after = "") {
        std::string body;
        for (size_t i = 0; i < n; i++)
            body += "k" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
        return frame("<1|") + body + after + frame(">");
    };
    // inside replaces the value of the first key, and after follows the last key. The comment at
    // the top holds three would-be elements that must not be counted, and the identifier is
    // written with an entity and comes back as x&9. Elements nested in a key count as well: 999
    // keys with two inside the first make 1001.
    const auto xml_keys = [](size_t n, const std::string &inside = "", const std::string &after = "") {
        std::string doc = "<k:KalvexTrans xmlns:k=\"urn:k\"><!-- <a><b><c> --><k:Trans identifier=\"x&amp;9\">";
        for (size_t i = 0; i < n; i++)
            doc += "<k" + std::to_string(i) + ">" + (i == 0 && !inside.empty() ? inside : std::to_string(i)) + "</k" +
                   std::to_string(i) + ">";
        return post(doc + after + "</k:Trans></k:KalvexTrans>");
    };
    // 1200 elements in appearance only: counted, they would break the bound of 1000 on their own,
    // so the row that adds them to 1000 real keys shows that CDATA text is not taken for elements.
    std::string cdata = "<![CDATA[";
    for (int i = 0; i < 1200; i++)
        cdata += "<e/>";
    cdata += "]]>";
    const std::string too_many_others = "Invalid parameter: more than 4000 attributes, comments, processing "
                                        "instructions or CDATA sections in one request";
    // n copies of item, each '#' in it replaced by the copy's number.
    const auto many = [](const std::string &item, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            for (char ch : item)
                out += ch == '#' ? std::to_string(i) : std::string(1, ch);
        return out;
    };
    // A document of one key with the XML declaration and Trans's
    // identifier (2 of the other nodes), more attributes of Trans, more
    // nodes inside it, and what comes before and after the document.
    const auto xml_others = [](const std::string &attrs, const std::string &inside, const std::string &before = "",
                               const std::string &after = "") {
        return post("<?xml version=\"1.0\"?>" + before + "<KalvexTrans><Trans identifier=\"x&amp;9\"" + attrs +
                    "><p_action>ping</p_action>" + inside + "</Trans></KalvexTrans>" + after);
    };
    // 3999 of one kind and the 2 nodes already in xml_others make 4001, the first count over the
    // bound. The number put into each item also keeps the attribute names distinct, which XML
    // demands within one element.
    const std::string pis = many("<?p# x?>", 3999), comments = many("<!--#-->", 3999),
                      cdatas = many("<![CDATA[#]]>", 3999), attrs = many(" a#=\"1\"", 3999);
    std::string utf16;
    for (char ch : xml_trans("x", "ping"))
        utf16 += std::string(1, ch) + '\0';
    // The mixed rows sit on either side of the bound: 2 + 998 + 3 * 1000 = 4000 passes, and one
    // attribute more is refused. 800 keys with 5 attributes each make 4002. Several rows end in
    // markup that is no XML; BAD_PARAM there shows that the bound was met before the fault. With
    // the comments in front of the document the bound is met before the identifier, so the refusal
    // is CODEC_MALFORMED and carries none.
    const struct {
        const char *name;
        std::string wire;
        std::string want; // the first outcome, its keys counted ("OK stx 1 1000 keys")
    } cases[] = {
        {"stx: 1000 keys", stx_keys(1000), "OK stx 1 1000 keys"},
        {"stx: 1001 keys", stx_keys(1001), "BAD_PARAM stx 1 " + too_many},
        {"stx: 1001 keys, then a NUL byte", stx_keys(1001, "z=" + std::string(1, '\0') + "\r\n"),
         "BAD_PARAM stx 1 " + too_many},
        {"stx: a key twice among the first 1000", stx_keys(999, "k5=again\r\nz1=1\r\nz2=2\r\n"),
         "BAD_PARAM stx 1 Invalid parameter: k5 given more than once"},
        {"xml: 1000 keys, markup that holds no element", xml_keys(1000, cdata), "OK xml x&9 1000 keys"},
        {"xml: 1001 keys", xml_keys(1001), "BAD_PARAM xml x&9 " + too_many},
        {"xml: 1001 keys, then no XML", xml_keys(1001, "", "</nothing>"), "BAD_PARAM xml x&9 " + too_many},
        {"xml: 999 elements of keys, two elements inside the first", xml_keys(999, "<a>1</a><b/>"),
         "BAD_PARAM xml x&9 " + too_many},
        {"xml: no XML before the bound", xml_keys(1001, "<a>"),
         std::to_string(CODEC_MALFORMED) + " xml Could not parse XML data"},
        {"xml: 4000 other nodes of every kind",
         xml_others(many("\ta# = '1'", 998), many("<?p# x?>", 1000) + many("<!--#-->", 1000) + many("<![CDATA[#]]>", 1000)),
         "OK xml x&9 1 keys"},
        {"xml: 4001 other nodes of every kind",
         xml_others(many(" a#=\"1\"", 999), many("<?p# x?>", 1000) + many("<!--#-->", 1000) + many("<![CDATA[#]]>", 1000)),
         "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: processing instructions, then no XML", xml_others("", pis + "</nothing>"),
         "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: comments, then no XML", xml_others("", comments + "</nothing>"), "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: CDATA sections, then no XML", xml_others("", cdatas + "</nothing>"),
         "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: attributes of Trans, then no XML", xml_others(attrs + " <", ""), "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: attributes of the keys", xml_others("", many("<k#  a=\"1\" b='2' c = \"3\" d=\"4\" e=\"5\"/>", 800)),
         "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: comments after the document", xml_others("", "", "", comments), "BAD_PARAM xml x&9 " + too_many_others},
        {"xml: comments before the document: no identifier to answer with",
         xml_others("", "", many("<!--#-->", 4000)),
         std::to_string(CODEC_MALFORMED) + " xml " + too_many_others},
        {"xml: a document the bounds cannot be counted in (UTF-16)", post("\xff\xfe" + utf16),
         std::to_string(CODEC_MALFORMED) + " xml Could not parse XML data"},
        {"xml: the same without its byte order mark", post(utf16),
         std::to_string(CODEC_MALFORMED) + " xml Could not parse XML data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Not kMax here: these requests run far past 512 bytes and would be refused for their size
        // first.
        reader_ptr r(req_reader_create(0, nullptr));
        // The frame behind each request shows that a refused one is still skipped to its exact
        // end.
        const std::string wire = c.wire + frame("<2|PING>");
        ASSERT_EQ(req_reader_append(r.get(), wire.data(), wire.size()), K_OK);
        std::vector<std::string> got;
        for (int i = 0; i < 2; i++) {
            dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
            uint32_t framing = 0;
            char *id = nullptr;
            size_t idlen = 0;
            char err[256] = "";
            const int rc = req_reader_next(r.get(), d.get(), &framing, &id, &idlen, err, sizeof err);
            kstr idp(id);
            const std::string where = framing == CODEC_FRAMING_XML ? " xml " : " stx ";
            const std::string ident(id ? id : "", idlen);
            if (rc == CODEC_OK) {
                got.push_back("OK" + where + ident + " " + std::to_string(K_hash_dict_count(d.get())) + " keys");
            } else if (rc == CODEC_BAD_PARAM) {
                got.push_back("BAD_PARAM" + where + ident + " " + err);
                // Keys taken before the bound was met have to be gone again, so a caller cannot
                // act on half a request.
                EXPECT_EQ(K_hash_dict_count(d.get()), 0u);
            } else {
                // Other codes appear as their number, which is why the table spells them with
                // std::to_string.
                got.push_back(std::to_string(rc) + where + err);
            }
        }
        EXPECT_EQ(got, std::vector<std::string>({c.want, "OK stx 2 1 keys"}));
    }
}

TEST(RequestReader, IdleOnlyWithNothingBegun)
{
    EXPECT_EQ(req_reader_idle(nullptr), 1);
    // The literals are split after \x02 because a hex escape takes in the hex digits that follow:
    // joined, \x02 and 1 would be read as one character.
    const struct {
        const char *name;
        std::string wire;
        int idle; // after the wire and draining what it completes
    } cases[] = {
        {"nothing", "", 1},
        {"a whole frame", "\x02" "1\x1c" "PING\x03", 1},
        {"a frame begun", "\x02" "1\x1c" "PI", 0},
        {"a frame and the next begun", "\x02" "1\x1c" "PING\x03\x02", 0},
        {"a method's first letters", "PO", 0},
        {"HTTP head waiting for its body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 0},
        {"a whole HTTP request", post(xml_trans("7", "ping")), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reader_ptr r(req_reader_create(kMax, nullptr));
        EXPECT_EQ(req_reader_idle(r.get()), 1);
        ASSERT_EQ(req_reader_append(r.get(), c.wire.data(), c.wire.size()), K_OK);
        outcomes out;
        // Completed requests have to be taken first; the value then depends on what is left over.
        // A frame followed by a lone STX leaves one byte, so the reader is not idle.
        drain(r.get(), out);
        EXPECT_EQ(req_reader_idle(r.get()), c.idle);
    }
}

TEST(RequestReader, ContinueIsSignalledOncePerRequestThatWaits)
{
    const std::string x7 = xml_trans("7", "version");
    const std::string expect = "Expect: 100-continue\r\n";
    struct row {
        const char *name;
        std::string wire;
        std::vector<size_t> cuts; // where reads end
        int continues;
    };
    const std::string curl = post(x7, expect);
    // Offset of the first body byte. A read that ends there delivers the full header and no body,
    // which is the moment a client would be waiting.
    const size_t header_end = curl.find("\r\n\r\n") + 4;
    const std::string http10 =
        "POST / HTTP/1.0\r\n" + expect + "Content-Length: " + std::to_string(x7.size()) + "\r\n\r\n" + x7;
    // In the last row the second read carries the first body and the second header, so one drain
    // yields a result and then the next signal. A header completed by a second read still gives
    // one signal, and five body bytes with the header do not suppress it. If the whole body comes
    // along, nothing waits and nothing is signalled.
    const row rows[] = {
        {"body after the header", curl, {header_end}, 1},
        {"header in two reads, then the body", curl, {header_end - 3, header_end}, 1},
        {"part of the body with the header", curl, {header_end + 5}, 1},
        {"body with the header", curl, {}, 0},
        {"HTTP/1.0 ignores the expectation", http10, {http10.find("\r\n\r\n") + 4}, 0},
        {"no expectation", post(x7), {post(x7).find("\r\n\r\n") + 4}, 0},
        {"two requests, each waits", curl + curl, {header_end, curl.size() + header_end}, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const outcomes o = feed(r.wire, r.cuts);
        EXPECT_EQ(o.continues, r.continues);
        EXPECT_EQ(o.lines, std::vector<std::string>(r.continues == 2 ? 2 : 1, "OK xml 7 p_action=version"));
    }

    // What the server writes for it.
    buf_ptr b(K_buf_create(0));
    ASSERT_EQ(http_continue_write(b.get()), K_OK);
    EXPECT_EQ(buf_string(b.get()), "HTTP/1.1 100 Continue\r\n\r\n");
}

// curl sends "Expect: 100-continue" before a body over 1 MiB and waits for
// the interim answer; told to wait a minute but to give up after 20 s, it
// finishes only when the reader's signal was answered.
TEST(RequestReader, CurlGetsItsContinue)
{
    // 3 shifted left by 19 is 1572864 bytes, or 1.5 MiB, which puts the body over curl's
    // threshold.
    const std::string body = "<KalvexTrans><Trans identifier=\"77\"><p_action>deviceupload</p_action><p_b64data>" +
                             std::string(3 << 19, 'Q') + "</p_b64data></Trans></KalvexTrans>";
    const std::string file = testing::TempDir() + "curl_body_" + std::to_string(getpid()) + ".xml";
    std::ofstream(file, std::ios::binary) << body;

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    // Port 0 from the zero initialisation lets the kernel choose a free port; getsockname below
    // reads back which one it was, for the curl command.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening starts before the thread and curl do, so curl can connect even if accept has not
    // been reached yet.
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);

    // Written by the server thread and read by the test after join, so no lock is needed.
    outcomes seen;
    std::string request_head;
    std::thread server([&] {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0)
            return;
        // A silent client makes recv fail after 30 seconds instead of blocking the thread; curl's
        // own limit of 20 seconds comes first.
        timeval tv{30, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ptr r(req_reader_create(0, nullptr));
        char buf[65536];
        ssize_t n;
        while (seen.lines.empty() && (n = recv(c, buf, sizeof buf, 0)) > 0) {
            if (request_head.size() < 1024)
                request_head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 1024)));
            req_reader_append(r.get(), buf, static_cast<size_t>(n));
            const int before = seen.continues;
            drain(r.get(), seen);
            // The interim answer goes out once the drain has raised the count; without it curl
            // would hold the body back until its 20 seconds are over.
            if (seen.continues > before) {
                buf_ptr line(K_buf_create(0));
                http_continue_write(line.get());
                // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would
                // otherwise end the test program.
                send(c, K_buf_data(line.get()), K_buf_len(line.get()), MSG_NOSIGNAL);
            }
        }
        dict_ptr reply = make_dict({{"p_errorcode", "SUCCESS"}, {"verbiage", "received"}});
        buf_ptr out(K_buf_create(0));
        xml_reply_write(out.get(), "77", reply.get(), nullptr, 0, nullptr);
        send(c, K_buf_data(out.get()), K_buf_len(out.get()), MSG_NOSIGNAL);
        // Ends the sending side, then reads until curl closes. Closing at once with input still
        // unread could reset the connection and cost curl the reply.
        shutdown(c, SHUT_WR);
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        close(c);
    });
    const std::string cmd = "curl -s --noproxy '*' --max-time 20 --expect100-timeout 60 --data-binary @'" + file +
                            "' http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ 2>&1";
    std::string answer;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        answer.append(chunk, got);
    // Waits for curl to exit, which closes its socket and lets the server thread leave its last
    // recv loop before join.
    const int status = pclose(f);
    server.join();
    close(ls);
    std::remove(file.c_str());

    EXPECT_NE(request_head.find("Expect: 100-continue"), std::string::npos) << request_head;
    EXPECT_EQ(seen.continues, 1);
    ASSERT_EQ(seen.lines.size(), 1u);
    // 42 characters come before the value and 7 of its letters complete the 49; the full line is
    // then 42 + 1572864 long, so no body byte was lost or doubled.
    EXPECT_EQ(seen.lines[0].substr(0, 49), "OK xml 77 p_action=deviceupload p_b64data=QQQQQQQ");
    EXPECT_EQ(seen.lines[0].size(), 42u + (3u << 19));
    EXPECT_EQ(status, 0) << answer;
    EXPECT_NE(answer.find("<verbiage>received</verbiage>"), std::string::npos) << answer;
}

TEST(RequestReader, BytesCountAgainstTheBudget)
{
    // Declared before the readers, so it outlives them: they give their shares back to it on
    // destruction.
    std::unique_ptr<input_budget_t, void (*)(input_budget_t *)> budget(input_budget_create(100),
                                                                       input_budget_destroy);
    reader_ptr a(req_reader_create(0, budget.get())), b(req_reader_create(0, budget.get()));
    // A finished frame of 8 bytes, then 45 of an unfinished one: 53 in total. The 50 of the other
    // reader would make 103, over the limit of 100.
    const std::string frames = frame("<1|PING><2|a=") + std::string(40, 'x');
    ASSERT_EQ(req_reader_append(a.get(), frames.data(), frames.size()), K_OK);
    EXPECT_EQ(input_budget_used(budget.get()), frames.size());
    // The other connection's bytes do not fit beside it.
    const std::string more(50, 'y');
    EXPECT_EQ(req_reader_append(b.get(), more.data(), more.size()), K_ETOOBIG);
    // A refused append takes no part of the bytes, so the caller can offer the same ones again.
    EXPECT_EQ(req_reader_buffered(b.get()), 0u);
    // A request read gives its bytes back; the unfinished one keeps its share.
    outcomes o;
    drain(a.get(), o);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"OK stx 1 p_action=ping"}));
    // 45 bytes remain, so the same 50 now fit: 95 of 100.
    EXPECT_EQ(input_budget_used(budget.get()), req_reader_buffered(a.get()));
    EXPECT_EQ(req_reader_append(b.get(), more.data(), more.size()), K_OK);
    // Destroying a reader with an unfinished request returns its share; the 50 bytes of b stay
    // counted.
    a.reset();
    EXPECT_EQ(input_budget_used(budget.get()), more.size());
    b.reset();
    EXPECT_EQ(input_budget_used(budget.get()), 0u);
}
