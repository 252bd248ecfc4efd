// A request's STX key=value body read under the server's rule for its keys.
#include "pravine/stx_codec.h"

#include <string>

#include "kstd/str.h"
#include "request_keys.h"

extern "C" {

int kv_body_read_request(const char *body, size_t len, K_hash_dict_t *dict, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    // A ping may carry anything after its word.
    if (body && len >= 4 && K_str_nicmp(body, "PING", 4) == 0) {
        if (dict)
            K_hash_dict_insert(dict, "p_action", "ping");
        return CODEC_OK;
    }
    struct sink {
        K_hash_dict_t *dict;
        codec_internal::RequestKeys keys;
    } s{dict, {}};
    kv_body_each(
        body, len,
        [](const char *k, size_t klen, const char *v, size_t vlen, void *arg) {
            auto *out = static_cast<sink *>(arg);
            if (!out->keys.add(k, klen, v, vlen))
                return 0; // the request is refused: the rest need not be read
            if (out->dict)
                K_hash_dict_insert_len(out->dict, std::string(k, klen).c_str(), v, vlen);
            return 1;
        },
        &s);
    if (!s.keys.refused())
        return CODEC_OK;
    if (dict)
        K_hash_dict_clear(dict);
    codec_internal::set_text(err, errlen, s.keys.text());
    return CODEC_BAD_PARAM;
}

} // extern "C"
