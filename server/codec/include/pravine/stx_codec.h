/* STX key=value frames as the server reads its requests: the codec of
 * kalvex/stx_codec.h (frames, key=value bodies, the writer), plus the rule
 * by which a request's keys are taken or the whole request refused.
 *
 * Results: the CODEC_* codes of pravine/codec.h. */
#ifndef PRAVINE_STX_CODEC_H
#define PRAVINE_STX_CODEC_H

#include "kalvex/stx_codec.h"
#include "kstd/containers.h"
#include "pravine/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the body of a request into dict: a body that begins with "PING"
 * (any case, whatever follows) is the request p_action=ping; any other is
 * key=value lines as kv_body_parse reads them, except that a key given
 * twice (letter case aside), a key or value holding a NUL byte, or more
 * keys than CODEC_MAX_KEYS refuse the whole request: CODEC_BAD_PARAM with
 * the text in err ("Invalid parameter: <key> given more than once",
 * "Invalid parameter: <key> holds a NUL byte", "Invalid parameter: more
 * than 1000 keys in one request"; the body past the refused key is not
 * read) and dict emptied. Else CODEC_OK. */
int kv_body_read_request(const char *body, size_t len, K_hash_dict_t *dict, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
