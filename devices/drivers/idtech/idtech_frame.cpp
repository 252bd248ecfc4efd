// The ID TECH frame: STX, the data length (u16 little-endian), the data,
// LRC (XOR of the data), CKSUM (sum of the data modulo 256), ETX. Length,
// LRC and CKSUM cover the data only. Also taking a frame out of the
// device's rx_parser, the io layers' reset, and the field readers and
// writers of the response handlers.
//
// Invariant: a frame that fails any check is dropped together with
// everything after it in the same input; the io layers below hand up whole
// frames only, so nothing good is lost that way in practice, and nothing
// half-checked ever reaches a receive state.
#include <cstring>

#include "idtech.h"
#include "kstd/codec.h"

// ---------------------------------------------------------------- frames

void idtech_lrc_cksum(const uint8_t *data, size_t len, uint8_t *lrc, uint8_t *cksum)
{
    if (!lrc || !cksum)
        return;
    uint8_t x = 0;
    uint8_t s = 0;
    for (size_t i = 0; data && i < len; ++i) {
        x = static_cast<uint8_t>(x ^ data[i]);
        s = static_cast<uint8_t>(s + data[i]);
    }
    *lrc = x;
    *cksum = s;
}

// Appends head, data and tail to buf and then writes from buf, so bytes already in buf come ahead
// of the frame. The 0xFFFF limit is what the two length bytes can hold.
bool idtech_frame_write(K_io_t *io, K_buf_t *buf, const uint8_t *data, size_t len)
{
    if (!io || !buf || len > 0xFFFF)
        return false;
    // Nothing to send counts as success: no empty frame is written.
    if (!data || len == 0)
        return true;
    uint8_t lrc = 0;
    uint8_t cksum = 0;
    idtech_lrc_cksum(data, len, &lrc, &cksum);
    // The low length byte goes first: 300 bytes of data (0x012C) give 2C 01.
    const uint8_t head[3] = {IDTECH_STX, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
    const uint8_t tail[3] = {lrc, cksum, IDTECH_ETX};
    if (K_buf_add_bytes(buf, head, sizeof head) != K_OK || K_buf_add_bytes(buf, data, len) != K_OK ||
        K_buf_add_bytes(buf, tail, sizeof tail) != K_OK)
        return false;
    return K_io_write_from_buf(io, buf) == K_OK;
}

bool idtech_frame_write_hex(K_io_t *io, K_buf_t *buf, const char *hex)
{
    if (!hex)
        return false;
    size_t n = 0;
    int err = K_OK;
    uint8_t *data = K_bincodec_decode_str_alloc(K_BINCODEC_HEX, hex, &n, &err);
    if (!data)
        return false;
    // The result is kept so that the decoded bytes are freed whether or not the write succeeded.
    const bool ok = idtech_frame_write(io, buf, data, n);
    K_free(data);
    return ok;
}

// Moves the data of one frame from in to out. On success only that frame leaves in, so a frame
// behind it waits for the next call; on any failure in is emptied.
int idtech_frame_parse(K_parser_t *in, K_parser_t *out)
{
    if (!in || !out || in == out) {
        if (in)
            K_parser_clear(in);
        return IDTECH_FRAME_SHORT;
    }
    const size_t have = K_parser_remaining(in);
    const uint8_t *p = K_parser_peek(in);
    int code = IDTECH_FRAME_OK;
    size_t n = 0;
    // Six bytes are the least a frame can have: three before the data and three after it. The
    // length bytes may be read only past this test.
    if (have <= 5) {
        code = IDTECH_FRAME_SHORT;
    } else if (p[0] != IDTECH_STX) {
        code = IDTECH_FRAME_NO_STX;
    } else {
        n = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
        // The length comes from the input, so it must be held against what is there before the
        // checks read up to p[5 + n].
        if (have < n + IDTECH_FRAME_OVERHEAD) {
            code = IDTECH_FRAME_SHORT;
        } else {
            uint8_t lrc = 0;
            uint8_t cksum = 0;
            idtech_lrc_cksum(p + 3, n, &lrc, &cksum);
            // The check bytes are compared before the end byte, so a frame wrong in both is
            // reported as BAD_CHECK.
            if (lrc != p[3 + n] || cksum != p[4 + n])
                code = IDTECH_FRAME_BAD_CHECK;
            else if (p[5 + n] != IDTECH_ETX)
                code = IDTECH_FRAME_NO_ETX;
        }
    }
    if (code != IDTECH_FRAME_OK) {
        K_parser_clear(in);
        return code;
    }
    // p points into the unread bytes of in, so the data is copied out before the skip.
    if (K_parser_append(out, p + 3, n) != K_OK) {
        K_parser_clear(in);
        return IDTECH_FRAME_SHORT;
    }
    K_parser_skip(in, n + IDTECH_FRAME_OVERHEAD);
    return IDTECH_FRAME_OK;
}

// The caller owns the parser returned and must destroy it. Null means either no input, which is
// not logged, or a dropped frame, which is.
K_parser_t *idtech_frame_take(KD_t *dev)
{
    if (!dev || !dev->rx_parser || K_parser_empty(dev->rx_parser))
        return nullptr;
    K_parser_t *out = K_parser_create();
    if (!out)
        return nullptr;
    const int code = idtech_frame_parse(dev->rx_parser, out);
    if (code == IDTECH_FRAME_OK)
        return out;
    K_parser_destroy(out);
    switch (code) {
    case IDTECH_FRAME_NO_STX:
        dev_log(dev, KD_LOG_WARN, "Message dropped, missing start character (STX).");
        break;
    case IDTECH_FRAME_NO_ETX:
        dev_log(dev, KD_LOG_WARN, "Message dropped, missing end character (ETX).");
        break;
    case IDTECH_FRAME_BAD_CHECK:
        dev_log(dev, KD_LOG_WARN, "Message dropped, LRC/CKSUM verification failed.");
        break;
    // Short frames end up here, as does a failed append, which the parse also reports as SHORT.
    default:
        dev_log(dev, KD_LOG_WARN, "Message dropped, unknown error.");
        break;
    }
    return nullptr;
}

void idtech_io_reset(KD_t *dev)
{
    if (!dev || !dev->io)
        return;
    // Each call acts only on layers of its own name, so both can be made whatever the connection
    // carries. Queued and partial frames go, but the record of late answers stays, since it spans
    // the resends of a message.
    idtech_hid_reset(dev->io);
    idtech_serial_reset(dev->io);
}

// Call this once per new message, not per resend: it turns the answer noted so far into the one
// still owed. copies counts the sends of the message before: with 3 sends, one answer and nothing
// owed earlier, 2 late answers may still come.
void idtech_io_next_message(KD_t *dev, size_t copies, const idtech_answer_form_t &form)
{
    if (!dev || !dev->io)
        return;
    idtech_hid_next_message(dev->io, copies, form);
    idtech_serial_next_message(dev->io, copies, form);
}

// ---------------------------------------------------------------- field readers and writers

bool idtech_read_u16le(K_parser_t *p, uint16_t *out)
{
    uint64_t v = 0;
    const bool ok = p && K_parser_read_int_le(p, 2, &v) == K_OK;
    // A failed read still sets out, to 0.
    if (out)
        *out = ok ? static_cast<uint16_t>(v) : 0;
    return ok;
}

bool idtech_read_uint_le(K_parser_t *p, uint64_t *out, size_t n)
{
    if (!p || !out || n > 8)
        return false;
    if (n == 0) {
        *out = 0;
        return true;
    }
    return K_parser_read_int_le(p, n, out) == K_OK;
}

bool idtech_put_uint_le_hex(K_buf_t *buf, uint64_t value, size_t n)
{
    if (!buf || n == 0)
        return false;
    // Refuses a value that does not fit: 0x10000 in 2 bytes leaves 1 after the shift. From 8 bytes
    // on everything fits, and a shift by 64 would be undefined.
    if (n < 8 && value >> (8 * n) != 0)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // The low byte goes first, so 0x1234 in 2 bytes is written as 34 then 12; past the eighth
        // byte the field is padded with zeros.
        const uint8_t byte = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
        if (K_buf_add_hex(buf, &byte, 1, 1) != K_OK)
            return false;
    }
    return true;
}

bool idtech_put_u16le_hex(K_buf_t *buf, uint64_t value)
{
    return idtech_put_uint_le_hex(buf, value, 2);
}

// Unlike the integer fields above, the status is read high byte first. A failed read gives 0, the
// same as a status of zero.
uint16_t idtech_read_status(K_parser_t *p)
{
    uint64_t v = 0;
    if (!p || K_parser_read_int_be(p, 2, &v) != K_OK)
        return 0;
    return static_cast<uint16_t>(v);
}

// Reads a count byte, then that many digits packed two to a byte, high nibble first. out is set
// only on success.
bool idtech_read_bcd_digits(K_parser_t *p, std::string *out)
{
    if (!p || !out)
        return false;
    uint8_t count = 0;
    if (K_parser_read_byte(p, &count) != K_OK || count == 0)
        return false;
    static const char digits[] = "0123456789ABCDEF";
    // Counted in nibbles: 5 digits need 3 bytes, and the last low nibble is then ignored.
    const size_t have = K_parser_remaining(p) * 2;
    if (have < count)
        return false;
    const uint8_t *b = K_parser_peek(p);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t nibble = (i % 2 == 0) ? b[i / 2] >> 4 : b[i / 2] & 0x0F;
        if (nibble == 0x0F)
            return false;
        text += digits[nibble];
    }
    // Everything left goes, including bytes behind the digits, so this must be the last field
    // read.
    K_parser_clear(p);
    *out = std::move(text);
    return true;
}

namespace {

bool decode_pattern(const char *hex, std::string *bytes)
{
    size_t n = 0;
    int err = K_OK;
    uint8_t *data = K_bincodec_decode_str_alloc(K_BINCODEC_HEX, hex ? hex : "", &n, &err);
    if (!data)
        return false;
    // Assigned with its length, so zero bytes inside a pattern are kept.
    bytes->assign(reinterpret_cast<const char *>(data), n);
    K_free(data);
    return true;
}

} // namespace

bool idtech_parser_skip_to_hex(K_parser_t *p, const char *hex, int flags)
{
    std::string pattern;
    if (!p || !decode_pattern(hex, &pattern))
        return false;
    if (pattern.empty())
        return true;
    const long long at = K_parser_find(p, pattern.data(), pattern.size());
    if (at < 0)
        return false;
    // With a 2-byte pattern found at offset 4, this skips 6 bytes with the flag; without it 4,
    // leaving the pattern next to be read.
    K_parser_skip(p, static_cast<size_t>(at) + ((flags & IDTECH_SKIP_CONSUME_PATTERN) ? pattern.size() : 0));
    return true;
}

bool idtech_parser_match_hex(K_parser_t *p, const char *hex)
{
    std::string pattern;
    // The size test keeps the comparison within the unread bytes. A mismatch consumes nothing, so
    // another pattern can be tried at the same place.
    if (!p || !decode_pattern(hex, &pattern) || K_parser_remaining(p) < pattern.size())
        return false;
    if (memcmp(K_parser_peek(p), pattern.data(), pattern.size()) != 0)
        return false;
    K_parser_skip(p, pattern.size());
    return true;
}
