// XML requests, raw or inside an HTTP request: the reader answers or refuses
// with a text, the answers do not depend on how the request was split into
// reads, and a request it accepts can always be answered: the reply written
// from its keys is well formed and reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "pravine/xml_codec.h"
#include "reader_feed.h"

namespace {

void check_reply(const K_hash_dict_t *req, const std::string &id, uint32_t)
{
    K_buf_t *out = K_buf_create(0);
    codec_notes_t notes{};
    if (xml_reply_write(out, id.c_str(), req, nullptr, 0, &notes) != 0)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Low bits: how the document travels; the rest seeds the reads.
    const unsigned mode = data[0] & 3;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    if (mode == 1)
        input = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(input.size()) + "\r\n\r\n" + input;
    else if (mode == 2)
        input = "POST / HTTP/1.0\r\n\r\n" + input;
    else if (mode == 3) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx;x=y\r\n", input.size());
        input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + input +
                "\r\n0\r\nX-T: 1\r\n\r\n";
    }

    // The reader without memory between calls: a request it answers takes
    // its bytes, a refusal has a text.
    K_parser_t *in = K_parser_create_copy(input.data(), input.size());
    K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
    char *id = nullptr;
    char err[256];
    int rc = xml_request_read(in, 1 << 20, &id, req, err, sizeof err);
    if (rc != CODEC_INCOMPLETE && K_parser_remaining(in) >= input.size())
        abort(); // an answered request takes its bytes
    if (rc != CODEC_OK && rc != CODEC_INCOMPLETE && !err[0])
        abort(); // every refusal has a text to answer with
    if (rc == CODEC_OK)
        check_reply(req, id, CODEC_FRAMING_XML);
    K_free(id);
    K_hash_dict_destroy(req);
    K_parser_destroy(in);

    if (mode != 0)
        fuzzfeed::check_splits(reinterpret_cast<const uint8_t *>(input.data()), input.size(), data[0] >> 2, 1 << 20,
                               check_reply);
    return 0;
}
