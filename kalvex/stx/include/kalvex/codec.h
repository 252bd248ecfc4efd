/* Shared definitions of the protocol codecs (STX key=value frames here, XML
 * over HTTP in the server): the result codes of their readers, the message
 * size cap and the notes their writers leave about what they had to leave
 * out or change.
 *
 * The STX codec is used by the server for its point-of-sale clients, by the
 * payment-server client library for its own wire protocol and by the
 * payment-server simulator, so it knows nothing of any of them: a message is
 * an identifier, an ordered dictionary of keys and values, or a raw body. */
#ifndef KALVEX_CODEC_H
#define KALVEX_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every reader of the codec. After any result but
 * CODEC_INCOMPLETE, call the reader again: more requests may be buffered
 * (the reader has consumed what it returned or refused). */
enum {
    CODEC_INCOMPLETE = 0, /* no whole message yet: nothing consumed, read again when more bytes came */
    CODEC_OK = 1,         /* one message read; its bytes are consumed */
    CODEC_MALFORMED = 2,  /* malformed; the offending bytes are consumed and err holds the text to
                           * answer; what follows them is read on the next call */
    CODEC_TOO_LARGE = 3,  /* the message passes the size cap (known as soon as more than the cap
                           * has come): everything buffered has been dropped; answer err's text,
                           * then close the connection, since the rest of the message is still
                           * on its way */
    CODEC_CONTINUE = 4,   /* HTTP only: the header of a request is complete and its client waits
                           * for "100 Continue" before it sends the body (Expect: 100-continue).
                           * Write http_continue_write's line, then call again. Given once per
                           * request; nothing consumed */
    CODEC_BROKEN = 5,     /* malformed so that where the message ends cannot be told (an HTTP
                           * request with a bad start line, length or chunk size): everything
                           * buffered has been dropped; answer err's text, then close */
    CODEC_NOT_ALLOWED = 6, /* HTTP only: a request whose method is not served (any but POST, and
                            * a GET that carries no body): everything buffered has been dropped;
                            * answer err's text with the HTTP status 405, then close */
    CODEC_BAD_PARAM = 7,  /* a whole request whose keys cannot be taken as they stand: a key given
                           * twice (letter case aside) or a key or value holding a NUL byte. The
                           * request is consumed and err names the key; answer err's text as an
                           * invalid parameter and go on */
};

/* 1 for the results after which the connection is to be closed once the
 * answer to err's text is written. */
#define CODEC_MUST_CLOSE(rc) ((rc) == CODEC_TOO_LARGE || (rc) == CODEC_BROKEN || (rc) == CODEC_NOT_ALLOWED)

/* Largest request the readers accept by default, in bytes on the wire. A
 * device upload carries a file of up to 10 MiB as Base64 (13981016 bytes)
 * plus its keys; 16 MiB leaves room for those and the HTTP overhead. */
#define CODEC_MAX_MESSAGE ((size_t)16 * 1024 * 1024)

/* What a writer left out or changed so that its output stays well formed.
 * Each writer adds its counts to the caller's notes when it has written its
 * output (K_OK), so the caller can log them (for example "reply: 2 keys
 * left out"); the writers themselves never log. */
typedef struct codec_notes {
    size_t skipped_keys;   /* keys that cannot be written in the framing (left out) */
    size_t altered_values; /* values whose framing bytes were replaced */
} codec_notes_t;

#ifdef __cplusplus
}
#endif

#endif
