/* XML framing of the request protocol: a request is an HTTP request whose
 * body is a KalvexTrans document holding one Trans element (its identifier
 * attribute and one child element per key); the answer is an HTTP/1.0
 * response whose body is a KalvexResp document (DataTransferStatus, then Resp
 * with the identifier and one element per key, or a code and a DataBlock for
 * a raw text).
 *
 * Results: the readers answer the CODEC_* codes of pravine/codec.h; the
 * writers K_OK or a K_E* code of kstd/common.h. Memory handed out is released
 * with K_free. */
#ifndef PRAVINE_XML_CODEC_H
#define PRAVINE_XML_CODEC_H

#include <stdint.h>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Texts of the malformed requests. */
#define XML_TEXT_NO_CONTENT "No content returned"
#define XML_TEXT_BAD_XML "Could not parse XML data"
#define XML_TEXT_NOT_ONE_TRANS "Multiple XML transactions detected! Only one XML transaction is allowed"
#define XML_TEXT_NO_IDENTIFIER "XML transaction missing identifier"
#define XML_TEXT_BAD_HTTP "Could not parse HTTP request"
#define XML_TEXT_NOT_POST "HTTP method not allowed: send requests with POST"

/* Reads one HTTP request carrying a KalvexTrans document from the front of
 * in (interim "100" responses before it are passed over). The request ends
 * where its Content-Length or its chunked coding (trailer section included)
 * says; a request with neither carries the XML document that follows its
 * header, up to the end of its root element, and has no body when what
 * follows cannot begin one. Bytes after the request stay in for the next
 * call, so pipelined requests are each answered.
 *   - CODEC_INCOMPLETE: the message has not fully arrived; nothing consumed.
 *   - CODEC_OK: the request is consumed; *id gets the identifier (new text),
 *     dict the keys.
 *   - CODEC_BAD_PARAM: the request is consumed; err names a key given
 *     twice (letter case aside) or says the request holds more keys than
 *     CODEC_MAX_KEYS (or more other nodes than CODEC_MAX_XML_OTHERS), no
 *     key is in dict and *id gets the identifier.
 *   - CODEC_NOT_ALLOWED, with XML_TEXT_NOT_POST: a request whose method is
 *     not POST (a GET is taken when it carries a body): everything buffered
 *     is dropped; answer with the status 405, then close the connection.
 *   - CODEC_MALFORMED: the request is consumed and err holds the text:
 *     XML_TEXT_NO_CONTENT, one of xml_request_parse_body, or
 *     XML_TEXT_BAD_HTTP for chunks cut short by their Content-Length. When
 *     where the request ends cannot be told (a complete header that is not
 *     HTTP/1.0 or 1.1, a bad Content-Length or chunk size, a body that
 *     breaks off as XML: XML_TEXT_BAD_HTTP or XML_TEXT_BAD_XML), everything
 *     buffered is dropped instead.
 *   - CODEC_TOO_LARGE past max bytes (0: CODEC_MAX_MESSAGE), with
 *     XML_TEXT_BAD_XML, as soon as more than max bytes of the request have
 *     come (a Content-Length over max at once): everything buffered is
 *     dropped; answer, then close the connection.
 * This reader keeps nothing between calls, so each call looks at the
 * request from its first byte: a connection's reader (pravine/
 * request_reader.h) remembers how far it got, tells when the client waits
 * for "100 Continue", and says when to close after a request whose end
 * cannot be told. */
int xml_request_read(K_parser_t *in, size_t max, char **id, K_hash_dict_t *dict, char *err, size_t errlen);

/* Reads a KalvexTrans document (len bytes): CODEC_OK with *id (new text) and
 * the keys in dict, else CODEC_MALFORMED with XML_TEXT_NO_CONTENT (empty),
 * XML_TEXT_BAD_XML (also for a character reference to NUL, which no XML
 * document may hold, and for a document that cannot be followed to its end
 * before it is parsed: one that stops being XML on the way, or is not in
 * an encoding that keeps ASCII as it is), XML_TEXT_NOT_ONE_TRANS (no
 * KalvexTrans/Trans or more than one; namespace prefixes are ignored) or
 * XML_TEXT_NO_IDENTIFIER, or CODEC_BAD_PARAM (dict left empty, *id set)
 * when two children give the same key, letter case aside, or the document
 * holds more elements than CODEC_MAX_KEYS besides KalvexTrans and Trans,
 * or more attributes, comments, processing instructions and CDATA
 * sections together than CODEC_MAX_XML_OTHERS (found before it is parsed:
 * the identifier is read from the document up to the first of them past
 * the bound; past it before the first element, CODEC_MALFORMED with the
 * bound's text). Each child
 * element of Trans whose only child is text gives one key: its name without
 * namespace prefix, its text without surrounding whitespace; other children
 * are skipped. */
int xml_request_parse_body(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char *err, size_t errlen);

/* The KalvexResp document as text (UTF-8 with its declaration): Resp carries
 * the identifier (NULL: empty) and either one element per entry of dict, or,
 * when raw is not NULL, a "code" element "SUCCESS" and a "DataBlock" element
 * holding raw (rawlen bytes). A key that is not a valid XML element name, or
 * that holds a ':' (a namespace prefix nothing declares), is left out and
 * counted in notes (may be NULL); the rest is written. Values
 * are written as valid UTF-8 (bytes that are not UTF-8 are read as Latin-1,
 * characters XML cannot hold become U+FFFD). New memory (*len its length),
 * NULL when out of memory. */
char *xml_reply_document(const char *id, const K_hash_dict_t *dict, const char *raw, size_t rawlen, size_t *len,
                         codec_notes_t *notes);

/* Appends the whole answer to out: an HTTP/1.0 "200 OK" response (Server,
 * Content-Length and "Content-Type: text/plain" headers) whose body is
 * xml_reply_document. */
int xml_reply_write(K_buf_t *out, const char *id, const K_hash_dict_t *dict, const char *raw, size_t rawlen,
                    codec_notes_t *notes);
/* The same with the HTTP status: 200 as xml_reply_write, or 405 "Method Not
 * Allowed" (the answer to a request refused with CODEC_NOT_ALLOWED) with the
 * headers "Allow: POST" and "Connection: close". K_EINVAL for any other. */
int xml_reply_write_status(K_buf_t *out, int32_t status, const char *id, const K_hash_dict_t *dict, const char *raw,
                           size_t rawlen, codec_notes_t *notes);

/* Reads a KalvexResp document back (for clients and tests): CODEC_OK with
 * *id (new text), and either the keys of Resp in dict or, when Resp holds
 * exactly a "code" and a "DataBlock" element, the DataBlock text in *raw
 * (new memory, may be NULL; *rawlen its length). CODEC_MALFORMED otherwise. */
int xml_reply_parse_body(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char **raw, size_t *rawlen,
                         char *err, size_t errlen);

/* Appends an HTTP/1.1 POST to "/" (host may be NULL) whose body is a
 * KalvexTrans document with one Trans element: the identifier and one child
 * element per entry of dict; keys left out of a reply (see
 * xml_reply_document) are left out here too and counted in notes. For
 * clients and tests. */
int xml_request_write(K_buf_t *out, const char *id, const K_hash_dict_t *dict, const char *host,
                      codec_notes_t *notes);

#ifdef __cplusplus
}
#endif

#endif
