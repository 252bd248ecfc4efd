// XML requests, raw or inside an HTTP request: the reader answers or refuses
// with a text, and a request it accepts can always be answered: the reply
// written from its keys is well formed and reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/xml_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool wrap = data[0] & 1;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    if (wrap)
        input = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(input.size()) + "\r\n\r\n" + input;
    K_parser_t *in = K_parser_create_copy(input.data(), input.size());
    K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
    char *id = nullptr;
    char err[256];
    int rc = xml_request_read(in, 1 << 20, &id, req, err, sizeof err);
    if (rc != CODEC_INCOMPLETE && K_parser_remaining(in) != 0)
        abort(); // an answered request takes its bytes
    if (rc == CODEC_MALFORMED && !err[0])
        abort();
    if (rc == CODEC_OK) {
        K_buf_t *out = K_buf_create(0);
        codec_notes_t notes{};
        if (xml_reply_write(out, id, req, nullptr, 0, &notes) != 0)
            abort();
        std::string wire(reinterpret_cast<const char *>(K_buf_data(out)), K_buf_len(out));
        size_t at = wire.find("\r\n\r\n");
        std::string body = wire.substr(at + 4);
        K_hash_dict_t *back = K_hash_dict_create(0);
        char *bid = nullptr;
        if (xml_reply_parse_body(body.data(), body.size(), &bid, back, nullptr, nullptr, nullptr, 0) != CODEC_OK)
            abort();
        if (K_hash_dict_count(back) + notes.skipped_keys != K_hash_dict_count(req))
            abort();
        K_free(bid);
        K_hash_dict_destroy(back);
        K_buf_destroy(out);
    }
    K_free(id);
    K_hash_dict_destroy(req);
    K_parser_destroy(in);
    return 0;
}
