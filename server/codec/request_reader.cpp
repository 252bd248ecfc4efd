// The request reader of one client connection: framing detection, then the
// STX or HTTP reader, each resuming where it stopped on the last call.
#include "pravine/request_reader.h"

#include <cstring>
#include <new>

#include "http_stream.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/stx_codec.h"

struct req_reader {
    explicit req_reader(size_t m, input_budget_t *b) : max(m ? m : CODEC_MAX_MESSAGE), budget(b), http(m, false, 0) {}
    ~req_reader()
    {
        K_parser_destroy(in);
        input_budget_hold(budget, &share, 0);
    }

    // Sets the share for now bytes held (those past the reader's own
    // allowance come from the budget): false when the budget refused.
    bool hold(size_t now) { return input_budget_hold_beyond(budget, &share, own, now) != 0; }

    size_t max;
    input_budget_t *budget;
    size_t own = 0;                        // bytes held without the budget
    size_t share = 0;                      // this reader's part of the budget
    K_parser_t *in = nullptr;              // bytes received, not yet consumed
    uint32_t framing = CODEC_FRAMING_NONE; // of the request at the front, once detected
    bool after_http = false;               // the last request was HTTP
    size_t stx_scanned = 0;                // how far the STX frame at the front was searched
    codec_internal::HttpStream http;       // the HTTP request at the front
};

namespace {

int read_stx(req_reader_t *r, K_hash_dict_t *request, char **id, size_t *idlen, char *err, size_t errlen)
{
    // The body is read where it lies in the input: a request near the size
    // cap is not copied once more on its way into the request's keys.
    const char *iv = nullptr, *body = nullptr;
    size_t ilen = 0, bodylen = 0, frame_len = 0;
    int rc =
        stx_frame_peek_resume(r->in, r->max, &r->stx_scanned, &iv, &ilen, &body, &bodylen, &frame_len, err, errlen);
    if (rc != CODEC_OK)
        return rc;
    // A refused request keeps its identifier, for its answer to name it.
    if (id) {
        if (!(*id = static_cast<char *>(K_malloc(ilen + 1))))
            return CODEC_INCOMPLETE; // out of memory: the frame stays for a later attempt
        std::memcpy(*id, iv, ilen);
        (*id)[ilen] = 0;
    }
    if (idlen)
        *idlen = ilen;
    rc = kv_body_read_request(body, bodylen, request, err, errlen);
    K_parser_skip(r->in, frame_len);
    return rc;
}

} // namespace

extern "C" {

uint32_t req_reader_detect(const void *data, size_t len)
{
    // Methods an HTTP client may send besides GET and POST; a request with
    // one of them is read as HTTP and refused with its own status. "PRI "
    // begins the preface of an HTTP/2 client (which is no HTTP/1.x request:
    // refused, and the connection closed).
    static const char *const kWords[] = {"GET", "POST", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ",
                                         "TRACE ", "CONNECT ", "PRI "};
    const auto *d = static_cast<const uint8_t *>(data);
    if (!d || len == 0)
        return CODEC_FRAMING_NONE;
    if (d[0] == STX_BYTE)
        return CODEC_FRAMING_STX;
    bool may_still = false;
    for (const char *word : kWords) {
        const size_t n = std::strlen(word);
        if (K_str_nicmp(reinterpret_cast<const char *>(d), word, len < n ? len : n) != 0)
            continue;
        if (len >= n)
            return CODEC_FRAMING_XML;
        may_still = true;
    }
    return may_still ? CODEC_FRAMING_NONE : CODEC_FRAMING_STX;
}

req_reader_t *req_reader_create(size_t max, input_budget_t *budget)
{
    req_reader_t *r = new (std::nothrow) req_reader(max, budget);
    if (r && !(r->in = K_parser_create())) {
        delete r;
        return nullptr;
    }
    return r;
}

void req_reader_destroy(req_reader_t *r) { delete r; }

void req_reader_set_own(req_reader_t *r, size_t bytes)
{
    if (!r)
        return;
    r->own = bytes;
    r->hold(K_parser_remaining(r->in)); // shrinks, or grows within what it held
}

int req_reader_read_io(req_reader_t *r, K_io_t *io, size_t max, size_t *got)
{
    if (got)
        *got = 0;
    if (!r)
        return K_EINVAL;
    return input_budget_read_io(r->budget, &r->share, r->own, io, r->in, max, got);
}

int req_reader_append(req_reader_t *r, const void *data, size_t len)
{
    if (!r)
        return K_EINVAL;
    return input_budget_append(r->budget, &r->share, r->own, r->in, data, len);
}

size_t req_reader_buffered(const req_reader_t *r) { return r ? K_parser_remaining(r->in) : 0; }

void req_reader_drop(req_reader_t *r)
{
    if (!r)
        return;
    // A new parser gives the old one's memory back at once (up to a whole
    // request); the old one, emptied, serves when there is none to be had.
    if (K_parser_t *fresh = K_parser_create()) {
        K_parser_destroy(r->in);
        r->in = fresh;
    } else {
        K_parser_clear(r->in);
    }
    r->framing = CODEC_FRAMING_NONE;
    r->stx_scanned = 0;
    r->http.reset();
    r->hold(0);
}

int req_reader_idle(const req_reader_t *r)
{
    return !r || (r->framing == CODEC_FRAMING_NONE && K_parser_empty(r->in) && r->share == 0) ? 1 : 0;
}

int req_reader_next(req_reader_t *r, K_hash_dict_t *request, uint32_t *framing, char **id, size_t *idlen,
                    char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (idlen)
        *idlen = 0;
    if (framing)
        *framing = CODEC_FRAMING_NONE;
    if (err && errlen)
        err[0] = 0;
    if (!r)
        return CODEC_INCOMPLETE;
    if (r->framing == CODEC_FRAMING_NONE) {
        if (r->after_http) {
            while (!K_parser_empty(r->in)) {
                const uint8_t c = K_parser_peek(r->in)[0];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                    break;
                K_parser_skip(r->in, 1);
            }
        }
        const size_t n = K_parser_remaining(r->in);
        uint32_t detected = req_reader_detect(K_parser_peek(r->in), n);
        // After an HTTP request the connection speaks HTTP: what follows is
        // its next request unless it begins an STX frame. Bytes that are no
        // HTTP request are refused as HTTP (and end the connection after
        // the answers before them), never answered as stray STX bytes on a
        // connection whose client reads HTTP answers.
        if (r->after_http && n && K_parser_peek(r->in)[0] != STX_BYTE)
            detected = CODEC_FRAMING_XML;
        if (detected == CODEC_FRAMING_NONE) {
            r->hold(n);
            return CODEC_INCOMPLETE;
        }
        r->framing = detected;
    }
    const uint32_t f = r->framing;
    int rc;
    if (f == CODEC_FRAMING_STX) {
        rc = read_stx(r, request, id, idlen, err, errlen);
    } else {
        rc = codec_internal::xml_request_step(r->http, r->in, id, request, err, errlen);
        if ((rc == CODEC_OK || rc == CODEC_BAD_PARAM) && id && *id && idlen)
            *idlen = std::strlen(*id);
    }
    if (rc == CODEC_INCOMPLETE)
        return rc;
    if (framing)
        *framing = f;
    if (rc != CODEC_CONTINUE) {
        r->framing = CODEC_FRAMING_NONE;
        r->after_http = f == CODEC_FRAMING_XML;
        r->hold(K_parser_remaining(r->in));
    }
    return rc;
}

} // extern "C"
