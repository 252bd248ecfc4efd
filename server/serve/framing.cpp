// Request framings of the server: framing detection, STX and XML readers and
// the reply writers, over the protocol codec.
#include "pravine/framing.h"

#include <cstring>
#include <memory>

#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/request_reader.h"
#include "pravine/stx_codec.h"
#include "pravine/xml_codec.h"

namespace {

// Connects the protocol codec to the server's routes. Reading a request fills the dictionary and
// stores the identifier in the route, and the reply writers take it from there again.
// reqserver_detect_framing records the framing and picks the reader; for each framing the
// dictionary and raw writers share one reply function. Strings the codec allocates go into
// kchar_ptr, so early returns free them too.
struct kfree {
    void operator()(void *p) const { K_free(p); }
};
using kchar_ptr = std::unique_ptr<char, kfree>;

// Never gives null: without a route or identifier the result is "" with length 0. The text stays
// the route's.
const char *route_id(const route_t *route, size_t *len)
{
    *len = route && route->identifier ? route->identifier_len : 0;
    return route && route->identifier ? route->identifier : "";
}

} // namespace

extern "C" {

int stx_parse_frame(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen)
{
    char *id = nullptr, *body = nullptr;
    size_t idlen = 0, bodylen = 0;
    int rc = stx_frame_read(p, 0, &id, &idlen, &body, &bodylen, err, errlen);
    // Takes ownership before rc is tested, so whatever the read handed out is freed on failure as
    // well.
    kchar_ptr idp(id), bodyp(body);
    if (rc != CODEC_OK)
        return rc;
    // Stored before the body is read, so the answer to a malformed body can still carry the
    // identifier.
    if (route && route_set_identifier(route, id, idlen) != K_OK)
        return CODEC_INCOMPLETE;
    return kv_body_read_request(body, bodylen, request, err, errlen);
}

int stx_parse_inner(K_parser_t *frame, K_hash_dict_t *request, route_t *route, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    const size_t n = frame ? K_parser_remaining(frame) : 0;
    const char *data = n ? reinterpret_cast<const char *>(K_parser_peek(frame)) : "";
    const void *fs = n ? std::memchr(data, FS_BYTE, n) : nullptr;
    // An FS in first place means an empty identifier, which is refused like a missing FS but with
    // its own text.
    if (!fs || fs == data) {
        if (err && errlen)
            K_snprintf(err, errlen, "%s", fs ? STX_TEXT_MISSING_IDENTIFIER : STX_TEXT_MISSING_FS);
        return CODEC_MALFORMED;
    }
    // With "12", FS and "p_action=ping", n is 16 and idlen 2, so the body starts at offset 3 and
    // has 16 - 2 - 1 = 13 bytes.
    const size_t idlen = static_cast<size_t>(static_cast<const char *>(fs) - data);
    if (route && route_set_identifier(route, data, idlen) != K_OK)
        return CODEC_INCOMPLETE;
    const int rc = kv_body_read_request(data + idlen + 1, n - idlen - 1, request, err, errlen);
    // data points into the frame, so it may be cleared only after the body is read. This happens
    // whatever rc says.
    K_parser_clear(frame);
    return rc;
}

int kv_parse_body(K_parser_t *p, K_hash_dict_t *request)
{
    if (!p)
        return 1;
    kv_body_parse(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p), request);
    K_parser_clear(p);
    return 1;
}

int xml_parse_request(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen)
{
    char *id = nullptr;
    int rc = xml_request_read(p, 0, &id, request, err, errlen);
    kchar_ptr idp(id);
    // A request refused for a bad key goes on, so that its answer gets the identifier; rc still
    // reports the refusal. id must be set for both codes, since strlen reads it.
    if (rc != CODEC_OK && rc != CODEC_BAD_PARAM)
        return rc;
    if (route && route_set_identifier(route, id, std::strlen(id)) != K_OK)
        return CODEC_INCOMPLETE;
    return rc;
}

int reqserver_detect_framing(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    const uint32_t framing =
        p ? req_reader_detect(K_parser_peek(p), K_parser_remaining(p)) : static_cast<uint32_t>(CODEC_FRAMING_NONE);
    if (framing == CODEC_FRAMING_NONE)
        return CODEC_INCOMPLETE;
    const bool http = framing == CODEC_FRAMING_XML;
    // Set before the request is read, so a refusal can be answered in the framing it came in.
    if (route)
        route->framing = http ? ROUTE_FRAMING_XML : ROUTE_FRAMING_STX;
    return http ? xml_parse_request(p, request, route, err, errlen) : stx_parse_frame(p, request, route, err, errlen);
}

int stx_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes)
{
    size_t idlen = 0;
    const char *id = route_id(route, &idlen);
    // raw decides the form: when it is set, dict is ignored, and an empty raw text still counts as
    // set.
    return stx_frame_write(buf, id, idlen, raw ? nullptr : dict, raw, raw ? std::strlen(raw) : 0, 0, notes);
}

int stx_write_dict(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, codec_notes_t *notes)
{
    return stx_write_reply(buf, route, dict, nullptr, notes);
}

int stx_write_raw(K_buf_t *buf, const route_t *route, const char *text, codec_notes_t *notes)
{
    // A null text becomes "", because a null raw would choose the dictionary form with no
    // dictionary.
    return stx_write_reply(buf, route, nullptr, text ? text : "", notes);
}

int xml_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes)
{
    size_t idlen = 0;
    const char *id = route_id(route, &idlen);
    // An http_status of 0 counts as not set and gives 200; a route holding 404 answers 404.
    const int32_t status = route && route->http_status ? route->http_status : 200;
    return xml_reply_write_status(buf, status, id, raw ? nullptr : dict, raw, raw ? std::strlen(raw) : 0, notes);
}

int xml_write_dict(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, codec_notes_t *notes)
{
    return xml_write_reply(buf, route, dict, nullptr, notes);
}

int xml_write_raw(K_buf_t *buf, const route_t *route, const char *text, codec_notes_t *notes)
{
    return xml_write_reply(buf, route, nullptr, text ? text : "", notes);
}

} // extern "C"
