/* Shared definitions of the request protocol codec (STX key=value frames, XML
 * over HTTP): the result codes of its readers, the request size cap and the
 * notes its writers leave about what they had to leave out or change.
 *
 * The codec is used by the server for its point-of-sale clients and by the
 * payment-server client library for its own wire protocol, so it knows
 * nothing of either: a message is an identifier, an ordered dictionary of
 * keys and values, or a raw body. */
#ifndef PRAVINE_CODEC_H
#define PRAVINE_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every reader of the codec. */
enum {
    CODEC_INCOMPLETE = 0, /* no whole message yet: nothing consumed, read again when more bytes came */
    CODEC_OK = 1,         /* one message read; its bytes are consumed */
    CODEC_MALFORMED = 2,  /* malformed; the offending bytes are consumed and err holds the text to answer */
    CODEC_TOO_LARGE = 3,  /* the message would pass the size cap: everything buffered has been dropped;
                           * answer err's text and close the connection, since the rest of the
                           * message is still on its way */
};

/* Largest request the readers accept by default, in bytes on the wire. A
 * device upload carries a file of up to 10 MiB as Base64 (13981016 bytes)
 * plus its keys; 16 MiB leaves room for those and the HTTP overhead. */
#define CODEC_MAX_MESSAGE ((size_t)16 * 1024 * 1024)

/* Text of CODEC_TOO_LARGE. */
#define CODEC_TEXT_TOO_LARGE "Request too large"

/* What a writer left out or changed so that its output stays well formed.
 * Callers log these; the writers themselves never log. */
typedef struct codec_notes {
    size_t skipped_keys;   /* keys that cannot be written in the framing (left out) */
    size_t altered_values; /* values whose framing bytes were replaced */
} codec_notes_t;

#ifdef __cplusplus
}
#endif

#endif
