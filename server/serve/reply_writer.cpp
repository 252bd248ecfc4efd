// The server's replies in the request's own framing, over the protocol codec.
#include "pravine/reply_writer.h"

#include <cstring>

#include "pravine/stx_codec.h"
#include "pravine/xml_codec.h"

namespace {

// Turns a reply into arguments for the STX or XML codec, which does the framing. Both writers take
// the identifier from route_id, empty when there is none, and pass the dictionary as NULL when raw
// text is given, so raw wins.
const char *route_id(const route_t *route, size_t *len)
{
    *len = route && route->identifier ? route->identifier_len : 0;
    return route && route->identifier ? route->identifier : "";
}

} // namespace

extern "C" {

int stx_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes)
{
    size_t idlen = 0;
    const char *id = route_id(route, &idlen);
    return stx_frame_write(buf, id, idlen, raw ? nullptr : dict, raw, raw ? std::strlen(raw) : 0, 0, notes);
}

int xml_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes)
{
    size_t idlen = 0;
    const char *id = route_id(route, &idlen);
    const int32_t status = route && route->http_status ? route->http_status : 200;
    // Unlike the STX call, this passes the identifier without its length, as a C string.
    return xml_reply_write_status(buf, status, id, raw ? nullptr : dict, raw, raw ? std::strlen(raw) : 0, notes);
}

} // extern "C"
