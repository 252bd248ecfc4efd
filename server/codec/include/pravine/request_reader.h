/* The reader of one client connection of the request protocol: it keeps the
 * bytes the connection received and reads requests from them one after the
 * other, each in its own framing (an STX key=value frame, or an HTTP request
 * carrying a KalvexTrans document), detected anew for every request.
 *
 * It remembers how far it has looked at the request at the front (the
 * search for an ETX, the HTTP header, chunk decoding, the end of an XML
 * document), so a request that arrives in many reads costs time linear in
 * its size, and the outcome never depends on how the bytes were split into
 * reads. It also keeps the connection's share of a process-wide input
 * budget (kalvex/input_budget.h).
 *
 * How the request server drives it, on every read event of the connection:
 *
 *     rc = req_reader_read_io(r, io, 0, NULL); K_ETOOBIG: over the budget, close
 *     for (;;) {
 *         rc = req_reader_next(r, request, &framing, &id, &idlen, err, sizeof err);
 *         CODEC_INCOMPLETE: stop; the bytes stay for the next read
 *         CODEC_OK:         a request (framing, identifier, keys)
 *         CODEC_CONTINUE:   write http_continue_write's line, go on
 *         CODEC_MALFORMED:  answer err (INVALID_USE) in framing, go on: the
 *                           refused bytes are consumed, what follows them
 *                           is read by the next call
 *         CODEC_BAD_PARAM:  answer err (INVALID_PARAM) in framing, go on
 *         CODEC_TOO_LARGE, CODEC_BROKEN (CODEC_MUST_CLOSE): answer err in
 *                           framing, then close the connection
 *         CODEC_NOT_ALLOWED (CODEC_MUST_CLOSE): answer err in the XML
 *                           framing with the HTTP status 405, then close
 *     }
 *
 * Detection (req_reader_detect): an STX byte starts an STX frame; bytes that
 * begin with "GET" or "POST", or with another HTTP method and a blank (any
 * letter case; "PRI " too, which begins an HTTP/2 client's preface), are
 * HTTP; anything else is STX (and draws "Missing STX"). Only bytes that may
 * still become a method's word wait for more, so every complete request is
 * answered however short. After an HTTP request, blanks, tabs, CR and LF
 * before the next request are passed over, as HTTP clients may send a line
 * end after a request, and anything but an STX frame is HTTP: bytes that
 * are no HTTP request are refused as one whose end cannot be told
 * (CODEC_BROKEN), never answered in the STX framing to a client that reads
 * HTTP answers. STX requests: a body that begins with "PING" (any case) is
 * the request p_action=ping, any other body key=value lines
 * (pravine/stx_codec.h). HTTP requests: as xml_request_read
 * (pravine/xml_codec.h) reads them; a request with another method than
 * POST, or a GET without a body, is refused (CODEC_NOT_ALLOWED). In either
 * framing a key given twice (letter case aside) or a key or value holding a
 * NUL byte refuses the whole request (CODEC_BAD_PARAM) rather than taking
 * one of the values or a value cut short, and so does a request of more
 * keys than CODEC_MAX_KEYS (pravine/codec.h), or an XML document of more
 * other nodes and attributes than CODEC_MAX_XML_OTHERS, found without
 * reading what lies past the bound.
 *
 * Error texts: STX "Missing STX", "Missing ETX" (also for a frame over the
 * size cap), "Missing FS"; HTTP "No content returned", "Could not parse XML
 * data" (also for a request over the size cap or whose body breaks off as
 * XML), "Multiple XML transactions detected! Only one XML transaction is
 * allowed", "XML transaction missing identifier", "Could not parse HTTP
 * request" (a header that is not HTTP/1.0 or 1.1, a bad length or chunk
 * size), "HTTP method not allowed: send requests with POST"; refused keys
 * "Invalid parameter: <key> given more than once", "Invalid parameter: <key>
 * holds a NUL byte", "Invalid parameter: more than 1000 keys in one
 * request", "Invalid parameter: more than 4000 attributes, comments,
 * processing instructions or CDATA sections in one request".
 *
 * One thread at a time. Memory handed out is released with K_free. */
#ifndef PRAVINE_REQUEST_READER_H
#define PRAVINE_REQUEST_READER_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/io.h"
#include "pravine/codec.h"
#include "kalvex/input_budget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct req_reader req_reader_t;

/* The framing of the request that begins with len bytes of data:
 * CODEC_FRAMING_STX or CODEC_FRAMING_XML, or CODEC_FRAMING_NONE while the
 * bytes may still begin either (wait for more). */
uint32_t req_reader_detect(const void *data, size_t len);

/* A reader for a new connection. max: largest request (0:
 * CODEC_MAX_MESSAGE); budget (may be NULL, borrowed: it must outlive the
 * reader) caps what all readers sharing it hold. NULL when out of memory. */
req_reader_t *req_reader_create(size_t max, input_budget_t *budget);
/* Frees the reader and gives its share of the budget back; NULL is ignored. */
void req_reader_destroy(req_reader_t *r);

/* The first bytes the reader holds are its own: only what it holds beyond
 * them is taken from the budget (0, the default: everything is). */
void req_reader_set_own(req_reader_t *r, size_t bytes);

/* Reads what the io has waiting, at most max bytes (0: everything): K_OK
 * (also when nothing was waiting), K_ETOOBIG when the budget refused (the
 * connection cannot go on: answer what can be answered, close it), K_ECLOSED
 * or K_EIO as K_io_read. *got (may be NULL) gets the bytes taken. */
int req_reader_read_io(req_reader_t *r, K_io_t *io, size_t max, size_t *got);
/* Adds bytes as if read (tests, other transports): K_OK, K_ETOOBIG when the
 * budget refused (nothing kept), K_ENOMEM. */
int req_reader_append(req_reader_t *r, const void *data, size_t len);
/* Bytes held and not yet consumed. */
size_t req_reader_buffered(const req_reader_t *r);

/* Drops everything buffered and the request being read, and gives the
 * reader's share of the budget back: for a connection that reads no more
 * but stays open a while (its answers are still to come). */
void req_reader_drop(req_reader_t *r);

/* 1 when no request is begun: nothing buffered and no request being read,
 * so req_reader_next would answer CODEC_INCOMPLETE without doing anything
 * (a caller may skip the call and what it prepares for it). 1 for NULL. */
int req_reader_idle(const req_reader_t *r);

/* Reads the next request, or says why not (results above and in
 * pravine/codec.h). *framing (may be NULL) gets CODEC_FRAMING_STX or
 * CODEC_FRAMING_XML on every result but CODEC_INCOMPLETE: the framing to
 * answer in. On CODEC_OK, request (may be NULL) gets the keys (inserted;
 * its own case rule applies). On CODEC_OK and CODEC_BAD_PARAM *id gets the
 * identifier (NUL-terminated new memory, *idlen its length; an STX
 * identifier may hold any byte but FS); on any other result *id is NULL.
 * err (may be NULL) gets the text to answer with. */
int req_reader_next(req_reader_t *r, K_hash_dict_t *request, uint32_t *framing, char **id, size_t *idlen,
                    char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
