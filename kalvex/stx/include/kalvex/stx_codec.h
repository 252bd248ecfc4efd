/* STX key=value framing: the frame STX, identifier, FS, body, ETX in which
 * point-of-sale clients send requests to the server and the server, like the
 * payment server, sends its answers; the body is either key=value lines or a
 * raw text (a CSV list).
 *
 * Body lines end at CR, LF or CR LF; empty lines are skipped. A line is
 * key=value: the key runs to the first '=', the value is the rest of the
 * line, blanks (0x20) around both are dropped. A value may be quoted with '"':
 * inside the quotes "" stands for one quote and CR and LF belong to the value;
 * anything after the closing quote up to the line end is ignored.
 *
 * Results: the readers answer the CODEC_* codes of kalvex/codec.h; the
 * writers K_OK or a K_E* code of kstd/common.h. Memory handed out is released
 * with K_free. */
#ifndef KALVEX_STX_CODEC_H
#define KALVEX_STX_CODEC_H

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kalvex/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STX_BYTE 0x02
#define ETX_BYTE 0x03
#define FS_BYTE 0x1C

/* Texts of the malformed frames. */
#define STX_TEXT_MISSING_STX "Missing STX"
#define STX_TEXT_MISSING_ETX "Missing ETX"
#define STX_TEXT_MISSING_FS "Missing FS"
#define STX_TEXT_MISSING_IDENTIFIER "Missing identifier"

/* Reads one frame from the front of in.
 *   - The first byte is not STX: that one byte is dropped, "Missing STX"
 *     (so every stray byte before a frame draws one error).
 *   - Another STX comes before the frame's ETX: the frame never ended; the
 *     bytes before that STX are dropped, "Missing ETX".
 *   - A whole frame without FS: the frame is dropped, "Missing FS"; one
 *     whose FS comes first (an empty identifier): dropped, "Missing
 *     identifier" (a reply could not be matched to it).
 *   - No ETX yet: CODEC_INCOMPLETE, nothing consumed.
 *   - More than max bytes (0: CODEC_MAX_MESSAGE) between STX and ETX:
 *     CODEC_TOO_LARGE with "Missing ETX" as soon as more than max bytes
 *     have come without the end (whether or not the ETX is already there):
 *     everything buffered is dropped; answer, then close the connection.
 * After CODEC_MALFORMED the refused bytes are consumed and what follows is
 * read by the next call; only CODEC_INCOMPLETE means more bytes are needed.
 * On CODEC_OK *id gets the identifier bytes (*idlen their count) and *body the
 * bytes between FS and ETX (*bodylen), both NUL-terminated new memory. On any
 * other result both are NULL. err (may be NULL) gets the text. */
int stx_frame_read(K_parser_t *in, size_t max, char **id, size_t *idlen, char **body, size_t *bodylen,
                   char *err, size_t errlen);

/* The same, remembering in *scanned (0 for a new connection; kept by the
 * caller between calls) how far the frame at the front has been searched
 * for its end, so that a frame arriving in many reads is searched once.
 * Only appends may change in between; a caller that consumes bytes from in
 * itself sets *scanned to 0. */
int stx_frame_read_resume(K_parser_t *in, size_t max, size_t *scanned, char **id, size_t *idlen, char **body,
                          size_t *bodylen, char *err, size_t errlen);

/* The same without copying the frame: on CODEC_OK *id and *body point at
 * the identifier and the body where they lie in in (not NUL-terminated;
 * valid until in changes), *frame_len gets the bytes the frame takes at the
 * front of in, and nothing is consumed: the caller skips them
 * (K_parser_skip) once done with the frame. *scanned is then 0. On any
 * other result as stx_frame_read_resume. */
int stx_frame_peek_resume(K_parser_t *in, size_t max, size_t *scanned, const char **id, size_t *idlen,
                          const char **body, size_t *bodylen, size_t *frame_len, char *err, size_t errlen);

/* Parses a key=value body into dict (inserting; a later equal key replaces an
 * earlier one, following dict's case rule). A line without '=' or without a
 * key adds nothing; "key=" adds the key with an empty value. Returns the
 * number of pairs stored. */
size_t kv_body_parse(const char *body, size_t len, K_hash_dict_t *dict);

/* The same pairs in order, handed to fn (key and value with their lengths,
 * not NUL-terminated; either may hold any byte, NUL included, where the
 * dictionary of kv_body_parse keeps a key only up to a NUL; both are valid
 * only during the call). A repeated key is handed out again. fn returns 0
 * to stop there: the rest of the body is not looked at. Returns the number
 * of pairs handed out. */
typedef int (*kv_pair_fn)(const char *key, size_t keylen, const char *value, size_t valuelen, void *arg);
size_t kv_body_each(const char *body, size_t len, kv_pair_fn fn, void *arg);

/* 1 when a reply body is raw text (a CSV list) rather than key=value lines:
 * its first non-empty line (lines end at CR or LF) holds no '='. An empty
 * body, or one of line ends only, is key=value (an empty answer): 0. */
int kv_body_is_raw(const char *body, size_t len);

/* Replaces every pair of double quotes in text by one, in place. */
void kv_unquote(char *text);

/* Flags of stx_frame_write. */
enum {
    /* Refuse (K_EINVAL, nothing written) a value or raw text that holds STX,
     * ETX or FS instead of replacing those bytes by '?'. */
    STX_WRITE_REFUSE_CONTROL = 1,
};

/* Appends one frame to out: STX, the identifier (idlen bytes; may be empty),
 * FS, the body, ETX. The body is raw when raw is not NULL (rawlen bytes, no
 * line end added), else one "key=value" CR LF line per entry of dict (NULL:
 * none) in its enumeration order. A value is quoted (", each " doubled) when
 * it holds '"', CR or LF or begins or ends with a blank, so that the reader
 * gives it back unchanged. A key the reader could not give back (empty,
 * blanks around it, holding '=', CR, LF, STX, ETX or FS) is left out and
 * counted in notes (may be NULL). STX, ETX and FS in values and raw text are
 * replaced by '?' and counted, or refused with STX_WRITE_REFUSE_CONTROL.
 * K_EINVAL (nothing written) for an identifier holding STX, ETX or FS. */
int stx_frame_write(K_buf_t *out, const char *id, size_t idlen, const K_hash_dict_t *dict, const char *raw,
                    size_t rawlen, unsigned flags, codec_notes_t *notes);

#ifdef __cplusplus
}
#endif

#endif
