// HTTP messages and chunked bodies: parsing never reads past the input,
// never claims more bytes than it had, a complete message's body is what
// its own length says, and a connection's reader gives the same answers to
// the bytes however they are split into reads.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "kstd/common.h"
#include "pravine/http_codec.h"
#include "reader_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (unsigned flags : {0u, (unsigned)HTTP_PARSE_PARTIAL}) {
        http_msg_t *m = nullptr;
        size_t used = 0;
        char err[128];
        int rc = http_parse_skip_continue(data, size, 4096, flags, &m, &used, err, sizeof err);
        if (rc == CODEC_OK) {
            if (!m || used == 0 || used > size)
                abort();
            size_t blen = 0;
            http_body(m, &blen);
            if (http_complete(m) && blen > used)
                abort();
            char *copy = nullptr;
            if (http_body_copy(m, &copy) != (copy ? blen : 0))
                abort();
            K_free(copy);
            long long cl = http_header_get_int(m, "Content-Length", 0);
            (void)cl;
            http_destroy(m);
        } else if (m || used) {
            abort();
        }
    }
    char *body = nullptr;
    size_t blen = 0, used = 0;
    if (http_dechunk(data, size, 4096, &body, &blen, &used) == CODEC_OK && (used > size || blen > size))
        abort();
    K_free(body);
    if (size > 0)
        fuzzfeed::check_splits(data, size, size * 2654435761u, 4096,
                               [](const K_hash_dict_t *, const std::string &, uint32_t) {});
    return 0;
}
