/* The server's replies in the framing their request came in (the request
 * reader, pravine/request_reader.h, read it): an STX frame, or an HTTP
 * answer carrying a KalvexTrans reply, under the request's identifier.
 *
 * A dictionary reply when raw is NULL, else the raw text. The route (may be
 * NULL: no identifier) gives the identifier, and for XML the HTTP status
 * (0: 200). Writers answer K_OK or a K_E* code and add what they left out to
 * notes (may be NULL) for the caller to log. */
#ifndef PRAVINE_REPLY_WRITER_H
#define PRAVINE_REPLY_WRITER_H

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/codec.h"
#include "pravine/route.h"

#ifdef __cplusplus
extern "C" {
#endif

int stx_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes);
int xml_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes);

#ifdef __cplusplus
}
#endif

#endif
