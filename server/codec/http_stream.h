// Incremental reading of one HTTP message, shared inside the codec by the
// whole-buffer parser (http_parse), the XML request reader and the
// per-connection request reader.
//
// Invariant: a stream is handed the same bytes from the message's first byte
// on every call, plus whatever arrived since; it remembers how far it has
// looked (header scan, chunk decoding, document scan), so a message that
// arrives in many pieces is read in time linear in its size. Nothing may be
// consumed from the front between two calls for one message; reset() starts
// the next message.
#ifndef PRAVINE_CODEC_HTTP_STREAM_H
#define PRAVINE_CODEC_HTTP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/http_codec.h"

namespace codec_internal {

// Results of HttpStream::step beside the CODEC_* ones. HTTP_STEP_NO_BODY: a
// request without length whose first body byte cannot begin an XML
// document has no body; its header alone is the message.
// HTTP_STEP_NOT_ALLOWED: a request (of a connection's stream) whose method
// is not served: any but POST, and a GET that carries no body (neither a
// Content-Length above 0 nor chunks); known from its header alone.
enum { HTTP_STEP_NO_BODY = 100, HTTP_STEP_NOT_ALLOWED = 101 };

// Chunked transfer coding (RFC 9112 section 7.1), read as it arrives.
// Without keep only the coding is followed (where the body ends, how large
// it is): a connection's stream keeps nothing beside the bytes received
// while a body is on its way, and decodes it once it is whole.
class ChunkDecoder {
public:
    explicit ChunkDecoder(bool keep = true) : keep_(keep) {}

    // data: the chunked body from its first byte, len what has come so far.
    // max: largest decoded body (0: none). trailer: read the trailer
    // section up to its empty line and count it in end (else the body ends
    // with the last-chunk line, and what follows is left alone).
    // CODEC_OK (body, end), CODEC_INCOMPLETE, CODEC_MALFORMED (a size line
    // that is not hexadecimal, too long or too large for the machine),
    // CODEC_TOO_LARGE.
    int step(const uint8_t *data, size_t len, size_t max, bool trailer);

    std::string body;   // decoded so far (with keep)
    size_t decoded = 0; // bytes of chunk data so far
    size_t end = 0;     // bytes of the coding, once done

private:
    bool keep_;
    enum State { SIZE, DATA, TRAILER, DONE };
    State st_ = SIZE;
    size_t pos_ = 0;      // next byte to look at
    size_t line_ = 0;     // first byte of the line being read
    bool in_line_ = false; // SIZE: the size line has begun
    size_t left_ = 0;     // DATA: bytes of the chunk still to come
};

// Finds where an XML document ends: just after its root element's end tag.
// With bounds it also counts what the document's tree would be made of: its
// elements, and the rest of its nodes and attributes (processing
// instructions, the XML declaration among them, comments, CDATA sections,
// attributes); text is not counted, as a run of it lies between two of
// those.
class DocScanner {
public:
    // max_elements, max_others: a document of more elements, or of more of
    // the rest, stops the scan at the first one past the bound (0: no
    // bound). whole: the bytes are all the document has; the scan goes on
    // past the root element's end to count what follows it (comments and
    // processing instructions may).
    explicit DocScanner(size_t max_elements = 0, size_t max_others = 0, bool whole = false)
        : max_(max_elements), max_others_(max_others), whole_(whole)
    {
    }
    // CODEC_OK (end; whole: the data ended after the document, end is where
    // its root element ended), CODEC_INCOMPLETE, CODEC_BROKEN (cannot be a
    // document), HTTP_STEP_NO_BODY (the first byte that is not white space
    // cannot begin one), CODEC_BAD_PARAM (past a bound: cut).
    int step(const uint8_t *data, size_t len);
    size_t end = 0;
    // After CODEC_BAD_PARAM: where the first element, node or attribute
    // past the bound begins,
    size_t cut = 0;
    // and whether it was an element (else another node or an attribute).
    bool elements_over = false;
    // After CODEC_BAD_PARAM: whether the root element had begun before cut.
    bool rooted() const { return root_begun_; }
    // After CODEC_BAD_PARAM: the end tags of the elements open at cut,
    // innermost first (after a '>' that ends the start tag cut inside an
    // attribute list), so that the bytes before cut and these make a whole
    // document, as far as they were one.
    std::string closing(const uint8_t *data) const;

private:
    enum State { START, BOM, PROLOG, LT, BANG, PI, COMMENT, CDATA, DOCTYPE, STAG, ETAG, CONTENT };
    // Counts a node that is no element, begun at start: false past the bound.
    bool other(size_t start);
    State st_ = START;
    size_t pos_ = 0;
    size_t depth_ = 0;    // open elements
    bool root_ = false;   // the root element's start tag has ended
    bool root_begun_ = false; // the root element's start tag has begun
    char quote_ = 0;      // inside a quoted value (tags, DOCTYPE)
    bool slash_ = false;  // STAG: the last byte that counts was '/'
    bool gap_ = false;    // STAG: white space came last (but for a quoted value)
    bool in_tag_ = false; // after CODEC_BAD_PARAM: cut inside a start tag
    int brackets_ = 0;    // DOCTYPE: internal subset depth
    int match_ = 0;       // progress through "?>", "-->", "]]>" or the BOM
    std::string bang_;    // bytes after "<!" until the construct is known
    size_t lt_ = 0;       // where the markup being read began
    size_t max_;          // most elements (0: no bound)
    size_t max_others_;   // most other nodes and attributes (0: no bound)
    bool whole_;
    size_t elements_ = 0; // elements begun
    size_t others_ = 0;   // other nodes and attributes begun
    size_t name_ = 0;     // STAG: where the element's name begins,
    size_t name_len_ = 0; //   and its length once it ended (0 before)
    // With a bound: the names of the open elements (offset, length), at most
    // as many as the bound.
    std::vector<std::pair<size_t, size_t>> open_;
};

// One HTTP message.
class HttpStream {
public:
    // max: largest message on the wire (0: CODEC_MAX_MESSAGE). whole: the
    // bytes are all there will be (http_parse): a message without length
    // takes everything, a chunked body ends with its last-chunk line.
    // Otherwise (a connection's stream): a request without length carries
    // the XML document that follows its header, a chunked body ends with
    // its trailer section, and an "Expect: 100-continue" is reported once.
    HttpStream(size_t max, bool whole, unsigned flags);

    struct Result {
        int rc = CODEC_INCOMPLETE; // CODEC_*, CODEC_CONTINUE, CODEC_BROKEN or HTTP_STEP_*
        size_t consumed = 0;       // bytes the message took (OK, MALFORMED, NO_BODY)
        std::unique_ptr<http_msg_t, void (*)(http_msg_t *)> msg{nullptr, http_destroy};
        bool xml_fault = false;    // BROKEN because the body cannot be an XML document
        // A connection's stream (not whole) leaves a body that came as it
        // is (not chunked) where it lies in data rather than copy it into
        // msg, whose body is then empty: a request near the size cap is
        // not held twice. in_place: so; body_at, body_len: where.
        bool in_place = false;
        size_t body_at = 0, body_len = 0;
    };
    // data: the bytes from the message's first byte (leading blank lines
    // included). err gets the parser's text on every result but OK (and on
    // OK the "more bytes in buffer" note of a whole buffer).
    Result step(const uint8_t *data, size_t len, char *err, size_t errlen);
    void reset();

private:
    enum Phase { HEAD, BODY_LENGTH, BODY_CHUNKED, BODY_ALL, BODY_DOC };
    Result wait(size_t len, char *err, size_t errlen, const char *text);
    Result not_allowed(size_t header_end, char *err, size_t errlen);
    // The body of len bytes at body_: copied into the message of a whole
    // buffer, left where it lies (r) by a connection's stream.
    void keep_body(Result &r, const uint8_t *data, size_t len);

    size_t max_;
    bool whole_;
    unsigned flags_;
    Phase phase_ = HEAD;
    size_t skip_ = 0;      // blank lines before the message
    size_t scan_ = 0;      // header: next byte to look at
    size_t line_ = 0;      // header: first byte of the current line
    size_t body_ = 0;      // offset of the body
    size_t clen_ = 0;
    bool chunked_ = false;
    bool expect_ = false;  // the client waits for "100 Continue"
    bool continued_ = false;
    std::unique_ptr<http_msg_t, void (*)(http_msg_t *)> msg_{nullptr, http_destroy};
    ChunkDecoder chunks_{false};
    DocScanner doc_;
};

// Reads one HTTP request carrying a KalvexTrans document from the front of
// in with the stream s (kept between calls while the request arrives):
// CODEC_INCOMPLETE or CODEC_CONTINUE (nothing consumed), CODEC_OK (the keys
// in dict, *id the identifier), CODEC_MALFORMED (the request consumed, err
// the text to answer), CODEC_TOO_LARGE or CODEC_BROKEN (everything buffered
// dropped). After any but the first two, s is ready for the next request.
int xml_request_step(HttpStream &s, K_parser_t *in, char **id, K_hash_dict_t *dict, char *err, size_t errlen);

} // namespace codec_internal

#endif
