/* The server's two request framings on top of the protocol codec: detecting
 * the framing of the next request on a connection, reading it into the
 * request dictionary and the reply route, and writing the answer in the
 * same framing.
 *
 * Readers answer 0 incomplete (wait for more bytes), 1 parsed, 2 malformed
 * (the text to answer with INVALID_USE in err), 3 too large (answer err's
 * text, then close the connection), 6 a method HTTP requests may not use
 * and 7 a key that cannot be taken (a key given twice, a NUL byte): the
 * CODEC_* codes of pravine/codec.h. A request that is refused leaves no key
 * in the request dictionary.
 * Writers answer K_OK or a K_E* code and add what they left out to notes (may
 * be NULL) for the caller to log. */
#ifndef PRAVINE_FRAMING_H
#define PRAVINE_FRAMING_H

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/codec.h"
#include "pravine/route.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Detects the framing of the bytes at the front of p (req_reader_detect:
 * HTTP when they begin with an HTTP method, else STX), sets route->framing
 * and reads the request with xml_parse_request or stx_parse_frame. 0 while
 * the bytes may still begin either. */
int reqserver_detect_framing(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen);

/* One STX frame: the identifier goes to the route, the body into request; a
 * body that begins with "PING" (any case) is the request p_action=ping. */
int stx_parse_frame(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen);
/* The inside of a frame (identifier, FS, body) held by frame. */
int stx_parse_inner(K_parser_t *frame, K_hash_dict_t *request, route_t *route, char *err, size_t errlen);
/* The key=value lines left in p (all of them consumed). Returns 1. */
int kv_parse_body(K_parser_t *p, K_hash_dict_t *request);

/* One HTTP request carrying a KalvexTrans document. */
int xml_parse_request(K_parser_t *p, K_hash_dict_t *request, route_t *route, char *err, size_t errlen);

/* Answers: a dictionary reply when raw is NULL, else the raw text. The route
 * (may be NULL: no identifier) gives the identifier. */
int stx_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes);
int stx_write_dict(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, codec_notes_t *notes);
int stx_write_raw(K_buf_t *buf, const route_t *route, const char *text, codec_notes_t *notes);
int xml_write_reply(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, const char *raw,
                    codec_notes_t *notes);
int xml_write_dict(K_buf_t *buf, const route_t *route, const K_hash_dict_t *dict, codec_notes_t *notes);
int xml_write_raw(K_buf_t *buf, const route_t *route, const char *text, codec_notes_t *notes);

#ifdef __cplusplus
}
#endif

#endif
