// VEGA tags to BER-TLV and host TLV back to VEGA tags, P1.6 both ways, the
// screen layout, and the answers the open reads (serial number, versions,
// model, contactless, load id). Invariants: no crash; TLV out is even-
// length upper-case hex with the fewest length octets; a conversion that
// fails leaves the parser where the tag began; P1.6 of any bytes decodes
// back to them; a screen is always lines of 16 characters with no control
// byte; stored device information holds no control byte.
//
// Input: byte 0 picks the part; the rest is its input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcpx_fuzz_device.h"

namespace {

int hexval(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// TLV text of one-byte tags: each length in the fewest octets, and the
// value's hex that follows has that many bytes.
void check_tlv(const std::string &t)
{
    for (char c : t)
        if (hexval(c) < 0)
            std::abort();
    size_t at = 0;
    while (at < t.size()) {
        // Tags below 256: two digits.
        at += 2;
        if (at + 2 > t.size())
            std::abort();
        size_t len = static_cast<size_t>(hexval(t[at]) * 16 + hexval(t[at + 1]));
        at += 2;
        if (len >= 0x80) {
            const size_t n = len - 0x80;
            if (n < 1 || n > 2 || at + 2 * n > t.size())
                std::abort();
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = len * 256 + static_cast<size_t>(hexval(t[at + 2 * i]) * 16 + hexval(t[at + 2 * i + 1]));
            at += 2 * n;
            if ((n == 1 && len < 0x80) || (n == 2 && len < 0x100))
                std::abort(); // not the fewest octets
        }
        at += 2 * len;
        if (at > t.size())
            std::abort();
    }
}

bool clean(const char *text)
{
    for (const char *p = text; p && *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = tcpx_fuzz_device();
    if (size < 1)
        return 0;
    const int part = data[0] % 5;
    ++data;
    --size;
    const std::string text(reinterpret_cast<const char *>(data), size);
    switch (part) {
    case 0: { // VEGA tags to TLV, one at a time
        K_parser_t *p = K_parser_create_copy(data, size);
        K_buf_t *out = K_buf_create(0);
        while (!K_parser_empty(p)) {
            const size_t before = K_parser_remaining(p);
            const size_t len_before = K_buf_len(out);
            size_t pos = 0, vlen = 0;
            if (!tcpx_vega_tags_to_tlv(p, out, &pos, &vlen)) {
                if (K_parser_remaining(p) != before || K_buf_len(out) != len_before)
                    std::abort();
                break;
            }
            if (pos + vlen != K_buf_len(out))
                std::abort();
        }
        const std::string tlv(K_buf_str(out), K_buf_len(out));
        if (tlv.size() % 2)
            std::abort();
        // Tags below 256 come out as two digits; only then can the text be
        // walked here without knowing where each tag ends.
        bool short_tags = true;
        for (size_t i = 0; i + 4 <= size;) {
            const size_t n = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
            if (data[i] != 0 || (data[i + 1] & 0x1F) == 0x1F)
                short_tags = false;
            i += 4 + n;
        }
        if (short_tags)
            check_tlv(tlv);
        K_buf_destroy(out);
        K_parser_destroy(p);
        break;
    }
    case 1: { // host TLV to VEGA tags and back
        K_buf_t *out = K_buf_create(0);
        if (tcpx_host_tlv_to_vega(dev, out, text.c_str(), nullptr)) {
            K_parser_t *p = K_parser_create_copy(K_buf_data(out), K_buf_len(out));
            std::string back;
            if (!tcpx_vega_tags_to_tlv_str(p, back))
                std::abort(); // what we wrote reads back
            K_parser_destroy(p);
        }
        K_buf_destroy(out);
        break;
    }
    case 2: { // P1.6
        K_buf_t *enc = K_buf_create(0);
        tcpx_p16_encode(data, size, enc);
        K_buf_t *dec = K_buf_create(0);
        if (!tcpx_p16_decode(K_buf_data(enc), K_buf_len(enc), dec) || K_buf_len(dec) != size ||
            (size && std::memcmp(K_buf_data(dec), data, size) != 0))
            std::abort();
        K_buf_clear(dec);
        tcpx_p16_decode(data, size, dec);
        K_buf_destroy(enc);
        K_buf_destroy(dec);
        break;
    }
    case 3: { // the screen
        K_buf_t *out = K_buf_create(0);
        const unsigned lines = size ? data[0] % 6 : 0;
        tcpx_text_lines(dev, out, text.c_str(), lines, size > 1 && (data[1] & 1) ? 0x1C : 0);
        const size_t n = lines == 0 || lines > 4 ? 4 : lines;
        const size_t per = size > 1 && (data[1] & 1) ? 17 : 16;
        if (K_buf_len(out) != n * per)
            std::abort();
        for (size_t i = 0; i < K_buf_len(out); ++i) {
            const uint8_t c = K_buf_data(out)[i];
            if ((c < 0x20 && !(per == 17 && i % 17 == 16 && c == 0x1C)) || c == 0x7F)
                std::abort();
        }
        K_buf_destroy(out);
        break;
    }
    default: { // the open's answers
        tcpx_reply_t r;
        r.id = size ? (data[0] & 1 ? "5D" : "51") : "";
        r.status = size > 1 ? static_cast<char>(data[1]) : '0';
        r.data = size > 2 ? text.substr(2) : "";
        tcpx_serial_answer(dev, r);
        tcpx_version_answer(dev, r);
        tcpx_model_answer(dev, r);
        tcpx_contactless_answer(dev, r);
        r.id = "60";
        tcpx_loadid_answer(dev, r);
        tcpx_data_t *tcpx = tcpx_data(dev);
        size_t pos = 0;
        const char *k = nullptr, *v = nullptr;
        while (K_hash_dict_next(tcpx->info, &pos, &k, &v))
            if (!clean(v))
                std::abort();
        K_hash_dict_clear(tcpx->info);
        break;
    }
    }
    tcpx_fuzz_reset(dev);
    return 0;
}
