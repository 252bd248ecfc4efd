/* HTTP/1.0 and HTTP/1.1 messages for the XML framing of the request
 * protocol: a parser for whole messages held in a byte buffer (Content-Length
 * and chunked bodies, folded header lines, interim "100" responses) and a
 * writer for the server's response (and, for clients and tests, a request).
 *
 * Results: the parsers answer the CODEC_* codes of pravine/codec.h; setters
 * answer K_OK or a K_E* code of kstd/common.h. Memory handed out is released
 * with K_free. Header names compare ignoring ASCII letter case. */
#ifndef PRAVINE_HTTP_CODEC_H
#define PRAVINE_HTTP_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/buf.h"
#include "pravine/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_msg http_msg_t;

enum { HTTP_VERSION_10 = 0, HTTP_VERSION_11 = 1 };
enum {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST = 1,
    HTTP_METHOD_CONNECT = 2,
    HTTP_METHOD_HEAD = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_DELETE = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_PATCH = 7,
    HTTP_METHOD_TRACE = 8,
};

/* Flags of http_parse. */
enum {
    /* A message whose body has not fully arrived is handed out without its
     * body (http_complete 0) instead of CODEC_INCOMPLETE. */
    HTTP_PARSE_PARTIAL = 1,
};

/* Largest header section accepted (start line to blank line). */
#define HTTP_MAX_HEADER ((size_t)64 * 1024)

/* An empty message: version 1.0, method POST. */
http_msg_t *http_create(void);
void http_destroy(http_msg_t *msg); /* NULL is ignored */

/* Parses one message from the front of len bytes of data.
 * CODEC_OK: *out is the message (http_destroy), *consumed the bytes it took
 * (blank lines before it included; with neither Content-Length nor chunked
 * coding the body is everything there). CODEC_INCOMPLETE: wait for more bytes.
 * CODEC_MALFORMED: a complete header that is not HTTP/1.0 or 1.1 or has a bad
 * start line, an invalid Content-Length (negative, not a number, too large
 * for the machine), an invalid chunk size, chunks that do not end within the
 * Content-Length given beside them. CODEC_TOO_LARGE: the header passes
 * HTTP_MAX_HEADER or the whole message max bytes (0: CODEC_MAX_MESSAGE); a
 * Content-Length over max is refused at once. err (may be NULL) gets a text
 * on every result but CODEC_OK, and on CODEC_OK the note "more bytes in
 * buffer, expecting %zu have %zu" when bytes follow a Content-Length body. */
int http_parse(const void *data, size_t len, size_t max, unsigned flags, http_msg_t **out, size_t *consumed,
               char *err, size_t errlen);
/* The same, passing over "100" interim responses: the first message that is
 * not one; *consumed counts the skipped responses too. */
int http_parse_skip_continue(const void *data, size_t len, size_t max, unsigned flags, http_msg_t **out,
                             size_t *consumed, char *err, size_t errlen);

/* Decodes a chunked body (RFC 9112 section 7.1) from data into new memory
 * (*body, NUL-terminated, K_free; *bodylen its length). Chunk extensions are
 * ignored; a size of 0 ends the body. *consumed (may be NULL) gets the bytes
 * up to and including the last size line. CODEC_INCOMPLETE when a size line
 * or chunk has not fully arrived, CODEC_MALFORMED for a size that is not
 * hexadecimal or does not fit, CODEC_TOO_LARGE past max (0: no cap). */
int http_dechunk(const void *data, size_t len, size_t max, char **body, size_t *bodylen, size_t *consumed);

/* Fields. Texts returned without "copy" are owned by the message and valid
 * until it changes. */
uint32_t http_version(const http_msg_t *msg);
uint32_t http_method(const http_msg_t *msg);
const char *http_uri(const http_msg_t *msg);      /* "" when none */
int32_t http_status(const http_msg_t *msg);       /* 0 in a request */
const char *http_reason(const http_msg_t *msg);   /* "" when none */
int http_is_request(const http_msg_t *msg);       /* 1 for a parsed request line */
int http_complete(const http_msg_t *msg);         /* 1 when the body was taken whole */
size_t http_header_length(const http_msg_t *msg); /* start line to the end of the blank line */
size_t http_header_count(const http_msg_t *msg);
/* The index-th header in order: 1 with *name and *value, 0 past the end. */
int http_header_at(const http_msg_t *msg, size_t index, const char **name, const char **value);

/* A copy of the n-th (from 0) value of the headers named name, or NULL. */
char *http_header_get(const http_msg_t *msg, const char *name, size_t n);
/* That value as a decimal number; 0 when absent or not a number. */
long long http_header_get_int(const http_msg_t *msg, const char *name, size_t n);
/* Adds a header (with replace, every header of that name is removed first).
 * K_EINVAL for an empty name or a name holding ':', blanks or control bytes,
 * or a value holding CR or LF (they would add header lines of their own). */
int http_add_header(http_msg_t *msg, const char *name, const char *value, int replace);
/* Removes the first header of that name: 1 removed, 0 none. */
int http_remove_header(http_msg_t *msg, const char *name);
/* Appends text to the last header's value (a folded header line).
 * K_ENOTFOUND without a header, K_EINVAL for text holding CR or LF. */
int http_header_continue(http_msg_t *msg, const char *text);

/* code must not be negative, reason not empty and free of CR and LF. */
int http_set_status(http_msg_t *msg, int32_t code, const char *reason);
int http_set_version(http_msg_t *msg, uint32_t version); /* HTTP_VERSION_* */
/* Request line: method, target ("/" when NULL or empty), host and port for
 * the Host header (port 0: none). */
int http_set_request(http_msg_t *msg, uint32_t method, const char *uri, const char *host, uint16_t port);
/* Copies the body and sets "Content-Length" to its length, replacing any. */
int http_set_body(http_msg_t *msg, const void *body, size_t len);
/* A copy of the body (*body, NUL-terminated, K_free); returns its length,
 * 0 and *body NULL when there is none. */
size_t http_body_copy(const http_msg_t *msg, char **body);
/* The body, owned by the message (NUL-terminated), and its length. */
const char *http_body(const http_msg_t *msg, size_t *len);

/* The response as bytes: "HTTP/1.x <code> <reason>", "Server: KHTTP v1.1.0",
 * the headers in order, "Content-Type: text/plain" unless one is set, a blank
 * line and the body. New memory, *len its length; NULL when the message has
 * no reason phrase. */
char *http_write_response(http_msg_t *msg, size_t *len);
/* The request as bytes: "<METHOD> <target> HTTP/1.x", "Connection:
 * Keep-Alive" for HTTP/1.1 unless set, "Host: host[:port]" when a host is
 * set, the headers, a blank line and the body. */
char *http_write_request(http_msg_t *msg, size_t *len);
/* Appends the interim response a client that sent "Expect: 100-continue"
 * waits for before it sends the body: "HTTP/1.1 100 Continue", CR LF, and
 * an empty header block (CR LF). K_OK or K_ENOMEM. */
#define HTTP_CONTINUE_LINE "HTTP/1.1 100 Continue\r\n\r\n"
int http_continue_write(K_buf_t *out);

/* Header length plus body length of what was last written. */
size_t http_total_length(const http_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif
