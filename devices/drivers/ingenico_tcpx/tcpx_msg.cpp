// TCPX messages: two characters of command id, a full stop and the data,
// carried by the framework's STX/ETX/LRC layer. Text commands carry text;
// "F0" (card reader) and "F1" (VEGA) carry binary packets written in P1.6.
// This file sends them, reads and classifies what the terminal sent, gives
// the operation states their readers, lays text out for the 16x4 screen and
// writes the log copy of every message with card data hidden.
//
// Invariant: a reader never stops while a message is still queued, every
// malformed message is refused with its reason recorded, and no log line
// carries card data or PIN data.
#include <cstring>

#include "kstd/str.h"
#include "tcpx.h"

// ---------------------------------------------------------------- P1.6

void tcpx_p16_encode(const uint8_t *data, size_t len, K_buf_t *out)
{
    // Three bytes become four characters of six bits each with 0x40 set, so the text stays within
    // 0x40 to 0x7F and holds no STX or ETX. For example 41 42 43 becomes 50 54 49 43.
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint8_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        const uint8_t group[4] = {
            static_cast<uint8_t>((b0 >> 2) | 0x40),
            static_cast<uint8_t>(((b0 << 4) & 0x3F) | (b1 >> 4) | 0x40),
            static_cast<uint8_t>(((b1 << 2) & 0x3F) | (b2 >> 6) | 0x40),
            static_cast<uint8_t>((b2 & 0x3F) | 0x40),
        };
        K_buf_add_bytes(out, group, 4);
    }
    const size_t rest = len - i;
    // A length that divides by three, zero included, ends in one extra 0x40. The decoder finds it
    // alone in its last group and drops it, so the round trip still gives the same bytes.
    if (rest == 0) {
        K_buf_add_byte(out, 0x40);
        return;
    }
    // One byte left over gives two characters and two give three, with the missing low bits zero:
    // a last FF becomes 7F 70. The character count of the last group tells the decoder how many
    // bytes it holds.
    const uint8_t b0 = data[i];
    const uint8_t b1 = rest == 2 ? data[i + 1] : 0;
    K_buf_add_byte(out, static_cast<uint8_t>((b0 >> 2) | 0x40));
    K_buf_add_byte(out, static_cast<uint8_t>(((b0 << 4) & 0x3F) | (b1 >> 4) | 0x40));
    if (rest == 2)
        K_buf_add_byte(out, static_cast<uint8_t>(((b1 << 2) & 0x3F) | 0x40));
}

bool tcpx_p16_decode(const uint8_t *text, size_t len, K_buf_t *out)
{
    // The whole text is checked before anything is written, so a refused text leaves out as it
    // was.
    for (size_t i = 0; i < len; ++i)
        if (text[i] < 0x40 || text[i] > 0x7F)
            return false;
    // A group of n characters yields n - 1 bytes, so only the last group can give fewer than
    // three. Empty text decodes to nothing and still succeeds.
    for (size_t i = 0; i < len; i += 4) {
        const size_t n = len - i < 4 ? len - i : 4;
        if (n < 2)
            break; // a lone last character carries no byte
        const uint8_t c0 = text[i], c1 = text[i + 1];
        const uint8_t c2 = n > 2 ? text[i + 2] : 0;
        const uint8_t c3 = n > 3 ? text[i + 3] : 0;
        // The 0x40 marker needs no separate removal: the shift and the cast push it out of c0, and
        // the mask takes it off c1. With 50 54 this gives 0x40 | 1, which is 0x41.
        K_buf_add_byte(out, static_cast<uint8_t>((c0 << 2) | ((c1 >> 4) & 0x3)));
        if (n > 2)
            K_buf_add_byte(out, static_cast<uint8_t>((c1 << 4) | ((c2 >> 2) & 0xF)));
        if (n > 3)
            K_buf_add_byte(out, static_cast<uint8_t>((c2 << 6) | (c3 & 0x3F)));
    }
    return true;
}

// ---------------------------------------------------------------- logging

namespace {

bool binary_id(const char *id)
{
    return id && (std::strcmp(id, "F0") == 0 || std::strcmp(id, "F1") == 0);
}

// A text message for the log: control bytes as <FS> or \xNN, hidden bytes
// as one mark with their count.
std::string log_text(const char *id, const uint8_t *data, size_t len, const std::vector<bool> &mask)
{
    std::string out(id);
    out += '.';
    size_t hidden = 0;
    // The loop runs one step past the data so that a hidden run reaching the end is still written
    // out. Message "69" with 20 bytes gives "69.<masked, 20 bytes>". mask must have at least len
    // entries.
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && mask[i]) {
            ++hidden;
            continue;
        }
        if (hidden) {
            out += "<masked, " + std::to_string(hidden) + " bytes>";
            hidden = 0;
        }
        if (i == len)
            break;
        const uint8_t b = data[i];
        if (b == 0x1C) {
            out += "<FS>";
        } else if (b < 0x20 || b >= 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// Marks the EMV data of a VEGA request or command from at on: tags that are
// card data are hidden, and all of it when it is no tag list.
void mask_vega_data(const uint8_t *data, size_t len, size_t at, std::vector<bool> &mask)
{
    // Marks are collected apart from mask because they count only once the walk has shown that the
    // data really is a tag list.
    std::vector<bool> tags(len, false);
    size_t p = at;
    // Each element is a two byte tag, a two byte length, both high byte first, and the value. p
    // never passes len, so the subtractions in both checks cannot wrap, and a length running
    // beyond the data stops the walk.
    while (p < len) {
        if (len - p < 4)
            break;
        const unsigned tag = (static_cast<unsigned>(data[p]) << 8) | data[p + 1];
        const size_t n = (static_cast<size_t>(data[p + 2]) << 8) | data[p + 3];
        if (len - p - 4 < n)
            break;
        if (tcpx_tag_is_card_data(tag))
            for (size_t i = p + 4; i < p + 4 + n; ++i)
                tags[i] = true;
        p += 4 + n;
    }
    // Only a walk that ends exactly at len proves the list. With two stray bytes at the end p
    // stays below len, and everything from at on is hidden instead of just the card tags.
    const bool whole_list = p == len;
    for (size_t i = at; i < len; ++i)
        mask[i] = whole_list ? tags[i] : true;
}

} // namespace

std::vector<bool> tcpx_log_mask(const char *id, const uint8_t *data, size_t len, bool incoming)
{
    // One flag for each byte of the data as it is before P1.6 encoding or after decoding; the
    // offsets below mean nothing on the encoded text. Messages that match none of the cases are
    // logged in full.
    std::vector<bool> mask(len, false);
    if (!id)
        return mask;
    if (std::strcmp(id, "69") == 0) {
        // PIN entry: the account going out, the PIN block coming back.
        mask.assign(len, true);
    } else if (std::strcmp(id, "F0") == 0 && incoming && len >= 3 && (data[2] == 4 || data[2] == 5)) {
        // A swipe's tracks, after the length, command and status.
        for (size_t i = 4; i < len; ++i)
            mask[i] = true;
    } else if (std::strcmp(id, "F1") == 0 && len >= 3 && data[2] == TCPX_VEGA_REQUEST) {
        // Length, type, sequence id, status, version, the names, service,
        // sub-code or reason, data length: 34 bytes before the EMV data.
        if (len > 34)
            mask_vega_data(data, len, 34, mask);
    }
    return mask;
}

void tcpx_log_p16(KD_t *dev, const char *label, const uint8_t *bytes, size_t len, const std::vector<bool> *mask)
{
    // The level is tested first because building the dump costs far more than the test, and it
    // would be thrown away.
    if (!dev_log_would(dev, KD_LOG_IO))
        return;
    static const char hex[] = "0123456789ABCDEF";
    std::string text = std::string(label) + " (CONVERTED FROM P1.6):";
    for (size_t i = 0; i < len; ++i) {
        if (i % 16 == 0) {
            // Newline, four blanks, four hex digits and a blank make ten characters, so 16 bytes
            // leave room for longer offsets too.
            char line[16];
            K_snprintf(line, sizeof line, "\n    %04zX ", i);
            text += line;
        } else if (i % 16 == 8) {
            text += ' ';
        }
        text += ' ';
        // Hidden bytes keep their place as "**", so offsets and the total length can still be read
        // from the log. A null mask hides nothing, nor does a mask hide bytes beyond its end.
        if (mask && i < mask->size() && (*mask)[i]) {
            text += "**";
        } else {
            text += hex[bytes[i] >> 4];
            text += hex[bytes[i] & 15];
        }
    }
    dev_log(dev, KD_LOG_IO, "%s", text.c_str());
}

// ---------------------------------------------------------------- sending

void tcpx_raw_frame_send(KD_t *dev, const uint8_t *msg, size_t len)
{
    if (!dev || !msg || !len || !dev->tx_buf)
        return;
    // The frame is written straight to the transmit buffer and not handed to framing_send_message.
    // The check byte covers the message and the ETX but not the STX; XORing etx in at the end adds
    // it without a copy of the message.
    const uint8_t etx = 0x03;
    K_buf_add_byte(dev->tx_buf, 0x02);
    K_buf_add_bytes(dev->tx_buf, msg, len);
    K_buf_add_byte(dev->tx_buf, etx);
    K_buf_add_byte(dev->tx_buf, static_cast<uint8_t>(K_mem_calc_lrc(msg, len) ^ etx));
    dev_write_tx(dev);
}

void tcpx_msg_send(KD_t *dev, const char *id, const uint8_t *data, size_t len)
{
    // A bad id or a failed allocation drops the message without an error, so a caller notices only
    // by the answer that does not come.
    if (!dev || !id || std::strlen(id) != 2)
        return;
    // Null data counts as empty whatever len says, which keeps the mask, the encoder and the log
    // from reading through it.
    if (!data)
        len = 0;
    // Room for the id, the full stop and the larger of the two forms. P1.6 grows data by a third:
    // 34 bytes become 46 characters, 49 with the prefix, against 76 reserved.
    K_buf_t *msg = K_buf_create(len * 2 + 8);
    if (!msg)
        return;
    K_buf_add_bytes(msg, id, 2);
    K_buf_add_byte(msg, '.');
    const std::vector<bool> mask = tcpx_log_mask(id, data, len, false);
    if (binary_id(id)) {
        tcpx_p16_encode(data, len, msg);
        // The byte after the two length bytes is the packet type. Only these three F1 types skip
        // the framing's queue; other F1 packets and all F0 packets go through it like text
        // commands.
        const bool async = id[1] == '1' && len >= 3 &&
                           (data[2] == TCPX_VEGA_REQUEST || data[2] == TCPX_VEGA_ACK || data[2] == TCPX_VEGA_ACK_STATUS);
        tcpx_log_p16(dev, async ? "WRITE ASYNC" : "WRITE", data, len, &mask);
        if (async) {
            // Past the framing's queue: an EMV command or acknowledgement
            // goes out even while a text command waits for its ACK.
            if (data[2] == TCPX_VEGA_REQUEST) {
                // The copy kept is the encoded message with its id but without STX, ETX and check
                // byte, the form tcpx_raw_frame_send takes. Each request replaces the last one,
                // while acknowledgements leave it alone.
                if (tcpx_data_t *tcpx = tcpx_data(dev)) {
                    K_buf_clear(tcpx->saved_packet);
                    K_buf_add_bytes(tcpx->saved_packet, K_buf_data(msg), K_buf_len(msg));
                }
            }
            tcpx_raw_frame_send(dev, K_buf_data(msg), K_buf_len(msg));
            K_buf_destroy(msg);
            return;
        }
    } else {
        if (data)
            K_buf_add_bytes(msg, data, len);
        if (dev_log_would(dev, KD_LOG_IO))
            dev_log(dev, KD_LOG_IO, "WRITE: %s", log_text(id, data, len, mask).c_str());
    }
    framing_send_message(dev, K_buf_data(msg), K_buf_len(msg));
    K_buf_destroy(msg);
}

void tcpx_msg_send_str(KD_t *dev, const char *id, const char *text)
{
    tcpx_msg_send(dev, id, reinterpret_cast<const uint8_t *>(text ? text : ""), text ? std::strlen(text) : 0);
}

void tcpx_msg_send_buf(KD_t *dev, const char *id, const K_buf_t *buf)
{
    tcpx_msg_send(dev, id, buf ? K_buf_data(buf) : nullptr, buf ? K_buf_len(buf) : 0);
}

void tcpx_card_cmd_send(KD_t *dev, uint8_t command, uint8_t subcommand, const uint8_t *data, size_t len)
{
    if (!data)
        len = 0;
    // Two length bytes, command, two zero bytes and subcommand make six before the data. The
    // length field does not count itself, hence len + 4: command 7 with subcommand 12 and no data
    // is 00 04 07 00 00 0C.
    K_buf_t *packet = K_buf_create(len + 6);
    if (!packet)
        return;
    K_buf_add_int_be(packet, len + 4, 2);
    K_buf_add_byte(packet, command);
    K_buf_add_fill(packet, 0, 2);
    K_buf_add_byte(packet, subcommand);
    if (len)
        K_buf_add_bytes(packet, data, len);
    tcpx_msg_send_buf(dev, "F0", packet);
    K_buf_destroy(packet);
}

void tcpx_timer_start(KD_t *dev, uint64_t ms)
{
    K_event_timer_reset(dev->timeout_timer, ms);
}

void tcpx_timer_stop(KD_t *dev)
{
    K_event_timer_stop(dev->timeout_timer);
}

void tcpx_request(KD_t *dev, const char *id, std::string_view data, uint64_t ms)
{
    tcpx_msg_send(dev, id, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    // Zero leaves the op timer as it was, for a command sent while a longer wait is being timed.
    if (ms)
        tcpx_timer_start(dev, ms);
}

// ---------------------------------------------------------------- reading

K_parser_t *tcpx_msg_read(KD_t *dev, tcpx_message_t *rec)
{
    if (!dev || !rec)
        return nullptr;
    K_parser_t *msg = nullptr;
    // A take may stop at a second ACK in front of a message: go on while
    // anything is queued.
    while (!msg && framing_has_message(dev))
        msg = framing_read_message(dev);
    // Null means that nothing is queued, and rec is then left untouched. A message that came but
    // cannot be decoded is still returned, so the two cases stay apart.
    if (!msg)
        return nullptr;
    *rec = tcpx_message_t{};
    const uint8_t *p = K_parser_peek(msg);
    const size_t n = K_parser_remaining(msg);
    // A message shorter than two bytes leaves zeros in the id, which makes it a shorter string
    // that matches no binary id.
    rec->id[0] = n > 0 ? static_cast<char>(p[0]) : 0;
    rec->id[1] = n > 1 ? static_cast<char>(p[1]) : 0;
    // The id and the byte after it, whatever it is.
    K_parser_skip(msg, n < 3 ? n : 3);
    // A text message goes back with the parser at the byte after the full stop, which
    // parse_message_int then takes as the status.
    if (!binary_id(rec->id)) {
        if (dev_log_would(dev, KD_LOG_IO)) {
            const uint8_t *d = K_parser_peek(msg);
            const size_t len = K_parser_remaining(msg);
            dev_log(dev, KD_LOG_IO, "READ: %s", log_text(rec->id, d, len, tcpx_log_mask(rec->id, d, len, true)).c_str());
        }
        return msg;
    }
    K_buf_t *bytes = K_buf_create(K_parser_remaining(msg));
    // The message is returned emptied and marked, since null would look like no message at all;
    // parse_message_int turns the mark into an error. The log gets only the length, because the
    // mask needs decoded bytes to work on.
    if (!bytes || !tcpx_p16_decode(K_parser_peek(msg), K_parser_remaining(msg), bytes)) {
        dev_log(dev, KD_LOG_IO, "READ: %s. with %zu bytes that are no P1.6 text", rec->id, K_parser_remaining(msg));
        rec->bad_p16 = 1;
        K_buf_destroy(bytes);
        K_parser_clear(msg);
        return msg;
    }
    K_parser_destroy(msg);
    const std::vector<bool> mask = tcpx_log_mask(rec->id, K_buf_data(bytes), K_buf_len(bytes), true);
    tcpx_log_p16(dev, "READ", K_buf_data(bytes), K_buf_len(bytes), &mask);
    // The caller gets a parser over the decoded bytes in place of the one over the P1.6 text. It
    // needs its own copy because bytes is destroyed next.
    msg = K_parser_create_copy(K_buf_data(bytes), K_buf_len(bytes));
    K_buf_destroy(bytes);
    return msg;
}

int tcpx_msg_bad(KD_t *dev, K_parser_t **msg, const char *op_text, const char *source, const char *text)
{
    // Returns 0 in every case so that a parse step can record the error, give up the message and
    // fail in one return. Clearing the caller's pointer prevents a second destroy.
    tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed (%s): %s", op_text, source, text);
    K_parser_destroy(*msg);
    *msg = nullptr;
    return 0;
}

int parse_message_int(KD_t *dev, K_parser_t **msg, tcpx_message_t *rec, const char *op_text, int queue_async)
{
    if (!op_text)
        op_text = "";
    // On failure the message is destroyed even when another argument was bad, so a caller never
    // frees it after a 0.
    if (!dev || !msg || !*msg || !rec) {
        if (msg) {
            K_parser_destroy(*msg);
            *msg = nullptr;
        }
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s failed: %s", op_text, "parse_message_int called with invalid params");
        return 0;
    }
    if (std::strcmp(rec->id, "F1") == 0) {
        if (rec->bad_p16)
            return tcpx_msg_bad(dev, msg, op_text, "vega", "invalid P1.6 encoding");
        return tcpx_vega_classify(dev, msg, rec, op_text, queue_async);
    }
    if (std::strcmp(rec->id, "F0") == 0) {
        if (rec->bad_p16)
            return tcpx_msg_bad(dev, msg, op_text, "card", "invalid P1.6 encoding");
        rec->kind = TCPX_MSG_CARD;
        uint64_t length = 0;
        // The length counts the bytes after itself. 00 02 07 00 reads as code 7 and status 0,
        // while 00 01 07 passes this check and fails the next for lack of a status.
        if (K_parser_read_int_be(*msg, 2, &length) != K_OK || length != K_parser_remaining(*msg))
            return tcpx_msg_bad(dev, msg, op_text, "card", "invalid length or truncated message");
        if (K_parser_remaining(*msg) < 2)
            return tcpx_msg_bad(dev, msg, op_text, "card", "message missing required fields");
        K_parser_read_byte(*msg, &rec->code);
        K_parser_read_byte(*msg, &rec->status);
        return 1;
    }
    rec->kind = TCPX_MSG_GENERIC;
    // Every id other than F0 and F1 lands here. The status byte is consumed, so what the parser
    // still holds is the answer's data alone.
    if (K_parser_read_byte(*msg, &rec->status) != K_OK)
        return tcpx_msg_bad(dev, msg, op_text, "generic", "truncated message (no status byte)");
    return 1;
}

K_parser_t *get_message(KD_t *dev, tcpx_message_t *rec, int *ok, const char *op_text, int queue_async)
{
    if (!op_text)
        op_text = "";
    // Callers tell the two null results apart by ok: 1 means that nothing came and they may wait,
    // 0 that an error has been recorded.
    if (!ok || !rec || !tcpx_data(dev)) {
        if (ok)
            *ok = 0;
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s failed: get_message given bad function params", op_text);
        return nullptr;
    }
    *ok = 1;
    for (;;) {
        tcpx_message_t r;
        K_parser_t *msg = tcpx_msg_read(dev, &r);
        if (!msg)
            break;
        // The parse has already destroyed the message when it fails. rec is written only together
        // with a returned message, so it never shows parts of a refused one.
        if (!parse_message_int(dev, &msg, &r, op_text, queue_async)) {
            *ok = 0;
            return nullptr;
        }
        if (msg) {
            *rec = r;
            return msg;
        }
        // Consumed (a repeat) or queued: the next one.
    }
    // Nothing more came: a reader that does not queue takes what waits.
    return queue_async ? nullptr : tcpx_async_queue_take(dev, rec);
}

K_parser_t *get_basic_message(KD_t *dev, std::string *id, char *status, int *ok, const char *op_text)
{
    if (!op_text)
        op_text = "";
    if (!id || !status || !ok) {
        if (ok)
            *ok = 0;
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s failed: get_basic_message given bad function params", op_text);
        return nullptr;
    }
    tcpx_message_t rec;
    K_parser_t *msg = get_message(dev, &rec, ok, op_text, 1);
    if (!msg)
        return nullptr;
    // A card or VEGA message here means the exchange is out of step: it is destroyed and fails the
    // operation instead of being kept for another reader.
    if (rec.kind != TCPX_MSG_GENERIC) {
        K_parser_destroy(msg);
        *ok = 0;
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", op_text);
        return nullptr;
    }
    id->assign(rec.id, std::strlen(rec.id));
    *status = static_cast<char>(rec.status);
    return msg;
}

K_parser_t *get_card_message(KD_t *dev, uint8_t *command, uint8_t *status, int *ok, const char *op_text)
{
    if (!op_text)
        op_text = "";
    if (!command || !status || !ok) {
        if (ok)
            *ok = 0;
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s failed: get_card_message given bad function params", op_text);
        return nullptr;
    }
    tcpx_message_t rec;
    // command and status are set only after the kind was checked, so the caller's values stay as
    // they were when nothing came or the read failed.
    K_parser_t *msg = get_message(dev, &rec, ok, op_text, 1);
    if (!msg)
        return nullptr;
    if (rec.kind != TCPX_MSG_CARD) {
        K_parser_destroy(msg);
        *ok = 0;
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", op_text);
        return nullptr;
    }
    *command = rec.code;
    *status = rec.status;
    return msg;
}

void tcpx_drain_input(KD_t *dev)
{
    tcpx_message_t rec;
    // Leftovers skip parse_message_int, so a malformed one records no error and an asynchronous
    // one is not queued; each is logged by its id and dropped.
    while (K_parser_t *msg = tcpx_msg_read(dev, &rec)) {
        dev_log(dev, KD_LOG_DETAIL, "Dropping leftover message %s", rec.id);
        K_parser_destroy(msg);
    }
}

int tcpx_reply(KD_t *dev, const char *op_text, tcpx_reply_t &reply)
{
    int ok = 1;
    K_parser_t *msg = get_basic_message(dev, &reply.id, &reply.status, &ok, op_text);
    // While nothing came the op timer keeps running, so the wait stays bounded. Any outcome, good
    // or bad, stops it before returning 1 or -1.
    if (!msg && ok)
        return 0;
    tcpx_timer_stop(dev);
    if (!msg)
        return -1;
    reply.data.assign(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
    K_parser_destroy(msg);
    return 1;
}

bool tcpx_model_is_iup250(KD_t *dev)
{
    const tcpx_data_t *tcpx = tcpx_data(dev);
    // The model is known only once tcpx_model_answer has stored it; until then the answer is
    // false.
    const char *model = tcpx ? K_hash_dict_get(tcpx->info, "device_model") : nullptr;
    return model && K_str_icmp(model, "iUP250") == 0;
}

// ---------------------------------------------------------------- screen

std::string tcpx_text_clean(std::string_view text, bool keep_fs)
{
    std::string clean(text);
    for (char &c : clean) {
        // Without the cast a byte from 0x80 up could be negative where char is signed, and would
        // be blanked as a control byte. Each replacement is one for one, so positions in the text
        // do not move.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && !(keep_fs && c == TCPX_FS)) || b == 0x7F)
            c = ' ';
    }
    return clean;
}

namespace {

constexpr size_t screen_width = 16;

bool blank(const std::string &s)
{
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

// The lines of text wrapped to at most max lines; false when it needs more
// (with cut, the lines that fit).
bool wrap(const std::string &text, size_t max, bool cut, std::vector<std::string> &lines)
{
    // Lines are appended to what the caller already has. No lines back counts as not fitting, and
    // lines is then unchanged.
    K_list_str_t *l = K_str_explode_lines(text.c_str(), max, screen_width, cut ? K_STR_EXPLODE_TRUNCATE : 0);
    const size_t n = l ? K_list_str_count(l) : 0;
    for (size_t i = 0; i < n; ++i)
        lines.emplace_back(K_list_str_get(l, i));
    K_list_str_destroy(l);
    return n > 0;
}

} // namespace

void tcpx_text_lines(KD_t *, K_buf_t *out, const char *text, unsigned lines, char separator)
{
    if (lines == 0 || lines > 4)
        lines = 4;
    const std::string clean = tcpx_text_clean(text ? text : "", true);
    std::vector<std::string> paragraphs;
    // Splitting keeps empty pieces: "A" followed by a separator gives two paragraphs, and the
    // second shows as an empty line.
    for (size_t from = 0;;) {
        const size_t at = clean.find(TCPX_FS, from);
        paragraphs.push_back(clean.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    std::vector<std::string> shown;
    bool fits = true;
    for (const std::string &para : paragraphs) {
        // Checked before the blank case too, so a fifth paragraph on a four line screen fails the
        // layout even when it is empty.
        if (shown.size() >= lines) {
            fits = false;
            break;
        }
        if (blank(para)) {
            shown.emplace_back();
            continue;
        }
        if (!wrap(para, lines - shown.size(), false, shown)) {
            fits = false;
            break;
        }
    }
    if (!fits) {
        // The whole text as one paragraph over every line, cut at the end.
        std::string joined = clean;
        for (char &c : joined)
            if (c == TCPX_FS)
                c = ' ';
        // Paragraphs that did fit have left their lines here; without the clear they would show
        // twice.
        shown.clear();
        wrap(joined, lines, true, shown);
    }
    // The output has a fixed size whatever the text: four lines give 64 characters, or 68 with a
    // separator, which also follows the last line.
    for (unsigned i = 0; i < lines; ++i) {
        K_buf_add_str_just(out, i < shown.size() ? shown[i].c_str() : "", screen_width, ' ', K_JUST_CENTER);
        if (separator)
            K_buf_add_byte(out, static_cast<uint8_t>(separator));
    }
}

void tcpx_text_lines_fs(KD_t *dev, K_buf_t *out, const char *text)
{
    tcpx_text_lines(dev, out, text, 4, 0);
}
