// Request bytes as a client may send them, in reads of any size, through the
// server's framing detector: every call either waits or consumes input, and
// every dictionary read back from an STX frame survives a write and a read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/framing.h"
#include "pravine/stx_codec.h"

namespace {

void check_round_trip(const K_hash_dict_t *req, const route_t *route)
{
    K_buf_t *out = K_buf_create(0);
    codec_notes_t notes{};
    if (stx_write_dict(out, route, req, &notes) == 0 && notes.skipped_keys == 0 && notes.altered_values == 0) {
        K_parser_t *p = K_parser_create_copy(K_buf_data(out), K_buf_len(out));
        char *id = nullptr, *body = nullptr;
        size_t idlen = 0, bodylen = 0;
        if (stx_frame_read(p, 0, &id, &idlen, &body, &bodylen, nullptr, 0) != CODEC_OK)
            abort();
        if (idlen != route->identifier_len || (idlen && std::memcmp(id, route->identifier, idlen) != 0))
            abort();
        K_hash_dict_t *back = K_hash_dict_create(K_HASH_DICT_ICASE);
        kv_body_parse(body, bodylen, back);
        if (K_hash_dict_count(back) != K_hash_dict_count(req))
            abort();
        size_t pos = 0;
        const char *k, *v;
        while (K_hash_dict_next(req, &pos, &k, &v)) {
            const char *w = K_hash_dict_get(back, k);
            size_t n = K_hash_dict_get_len(req, k);
            if (!w || K_hash_dict_get_len(back, k) != n || std::memcmp(v, w, n) != 0)
                abort();
        }
        K_hash_dict_destroy(back);
        K_free(id);
        K_free(body);
        K_parser_destroy(p);
    }
    K_buf_destroy(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = 1 + data[0] % 64;
    data++;
    size--;
    K_parser_t *in = K_parser_create();
    for (size_t off = 0; off < size; off += step) {
        K_parser_append(in, data + off, size - off < step ? size - off : step);
        for (;;) {
            const size_t before = K_parser_remaining(in);
            K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
            route_t *route = route_create();
            char err[256];
            int rc = reqserver_detect_framing(in, req, route, err, sizeof err);
            if (rc == CODEC_OK && route->framing == ROUTE_FRAMING_STX)
                check_round_trip(req, route);
            if (rc != CODEC_INCOMPLETE && K_parser_remaining(in) >= before)
                abort(); // an answer without progress would loop for ever
            if (rc != CODEC_OK && rc != CODEC_INCOMPLETE && !err[0])
                abort(); // every refusal has a text to answer with
            route_destroy(route);
            K_hash_dict_destroy(req);
            if (rc == CODEC_INCOMPLETE)
                break;
        }
    }
    K_parser_destroy(in);
    return 0;
}
