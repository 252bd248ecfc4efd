// Request bytes as a client may send them, in reads of any size, through a
// connection's request reader: every call either waits or consumes input,
// the answers are the same however the bytes are split into reads, and
// every dictionary read back from an STX frame survives a write and a read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/stx_codec.h"
#include "reader_feed.h"

namespace {

void check_round_trip(const K_hash_dict_t *req, const std::string &id, uint32_t framing)
{
    if (framing != CODEC_FRAMING_STX)
        return;
    K_buf_t *out = K_buf_create(0);
    codec_notes_t notes{};
    if (stx_frame_write(out, id.data(), id.size(), req, nullptr, 0, 0, &notes) == 0 && notes.skipped_keys == 0 &&
        notes.altered_values == 0) {
        K_parser_t *p = K_parser_create_copy(K_buf_data(out), K_buf_len(out));
        char *rid = nullptr, *body = nullptr;
        size_t idlen = 0, bodylen = 0;
        if (stx_frame_read(p, 0, &rid, &idlen, &body, &bodylen, nullptr, 0) != CODEC_OK)
            abort();
        if (idlen != id.size() || (idlen && std::memcmp(rid, id.data(), idlen) != 0))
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
        K_free(rid);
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
    const uint32_t seed = data[0];
    fuzzfeed::check_splits(data + 1, size - 1, seed, 1024, check_round_trip);
    return 0;
}
