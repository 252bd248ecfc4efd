// RBA messages: "NN." (two-digit id, full stop, fields separated by FS)
// carried by the framework's STX/ETX/LRC layer. States send with rba_send
// and take what came with rba_msg_read, rba_msg_wait and rba_msg_drain_ack;
// files and print data go in blocks (62. and 91.) of at most 4000 and 1015
// bytes, file data escaped so that no byte of it can end a frame.
//
// Invariant: a wait never stops while messages are still queued, so a reply
// behind an unexpected or unreadable message is found without waiting for
// another read event that may never come.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "rba.h"

namespace {

bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// The next queued message with its id and full length.
K_parser_t *take(KD_t *dev, long long *id, int *ack, size_t *len)
{
    *id = -1;
    *len = 0;
    int seen_ack = 0;
    K_parser_t *found = nullptr;
    while (rba_data(dev)) {
        int a = 0;
        K_parser_t *msg = framing_stx_take_message(dev, &a);
        seen_ack |= a;
        if (!msg)
            break;
        const uint8_t *p = K_parser_peek(msg);
        const size_t n = K_parser_remaining(msg);
        if (dev_log_would(dev, KD_LOG_IO))
            dev_log(dev, KD_LOG_IO, "RECV: %s",
                    rba_msg_log_text(std::string_view(reinterpret_cast<const char *>(p), n), true).c_str());
        if (n >= 2 && is_digit(p[0]) && is_digit(p[1])) {
            *id = (p[0] - '0') * 10 + (p[1] - '0');
            *len = n;
            K_parser_skip(msg, n >= 3 ? 3 : 2);
            found = msg;
            break;
        }
        // No id: nothing can be waiting for it. The search goes on, unless
        // an ACK was taken with it (one call takes at most one ACK).
        dev_log(dev, KD_LOG_INFO, "Received message without a message id (%zu bytes)", n);
        K_parser_destroy(msg);
        if (seen_ack)
            break;
    }
    if (ack)
        *ack = seen_ack;
    return found;
}

// ---------------------------------------------------------------- message log

// EMV tags of card data (EMV Book 3, Annex A): account, tracks, name,
// expiry, and the track fields of the terminal's encrypted formats.
const char *const card_tags[] = {"57", "5A", "56", "5F20", "5F24", "5F30", "9F1F", "9F20", "9F6B", "99",
                                 "FF1E", "FF1F", "FF21"};

void append_printable(std::string &out, std::string_view text)
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x1C) {
            out += "<FS>";
        } else if (b == 0x1D) {
            out += "<GS>";
        } else if (b < 0x20 || b >= 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
}

void append_masked(std::string &out, size_t bytes)
{
    out += "<masked, " + std::to_string(bytes) + " bytes>";
}

// A field of a kernel TLV list whose value may be card data: a card tag,
// or a constructed tag (a template that may hold one).
bool list_field_sensitive(std::string_view field)
{
    if (field.size() < 2)
        return false;
    const size_t colon = field.find(':');
    const std::string_view tag = field.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
    if (tag.empty())
        return false;
    for (const char *t : card_tags)
        if (tag.size() == strlen(t) && K_str_nicmp(tag.data(), t, tag.size()) == 0)
            return true;
    const int hi = K_hex_digit_value(static_cast<unsigned char>(tag[0]));
    return field[0] == 'T' && (hi < 0 || (hi & 0x2) != 0);
}

// A kernel message with its list fields masked where they carry card data.
void append_emv_masked(std::string &out, std::string_view body)
{
    size_t at = 0;
    while (at <= body.size()) {
        const size_t p = body.find(RBA_FS, at);
        const std::string_view field = body.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at);
        if (list_field_sensitive(field)) {
            // The tag and the length stay readable.
            const size_t second = field.find(':', field.find(':') + 1);
            const size_t keep = second == std::string_view::npos ? 1 : second + 1;
            append_printable(out, field.substr(0, keep));
            append_masked(out, field.size() - keep);
        } else {
            append_printable(out, field);
        }
        if (p == std::string_view::npos)
            break;
        out += "<FS>";
        at = p + 1;
    }
}

} // namespace

std::string rba_msg_log_text(std::string_view msg, bool incoming)
{
    std::string out;
    const std::string_view id = msg.substr(0, std::min<size_t>(3, msg.size()));
    const std::string_view body = msg.substr(id.size());
    auto keep_then_mask = [&](size_t keep) {
        append_printable(out, msg.substr(0, std::min(msg.size(), id.size() + keep)));
        if (body.size() > keep)
            append_masked(out, body.size() - keep);
    };
    if (incoming && (id == "23." || id == "87." || id == "21.")) {
        // Card replies and entered values: status and entry mode only.
        keep_then_mask(id == "21." ? 1 : 2);
    } else if (id == "31.") {
        // PIN entry: the account going out, the PIN block coming back.
        keep_then_mask(incoming ? 1 : 0);
    } else if (id == "33.") {
        append_printable(out, id);
        append_emv_masked(out, body);
    } else {
        append_printable(out, msg);
    }
    return out;
}

std::string rba_text_clean(std::string_view text)
{
    std::string clean(text);
    for (char &c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return clean;
}

std::atomic<uint64_t> rba_test_timer_cap_ms{0};

void rba_timer_start(KD_t *dev, uint64_t ms)
{
    const uint64_t cap = rba_test_timer_cap_ms;
    K_event_timer_reset(dev->timeout_timer, cap && ms > cap ? cap : ms);
}

void rba_timer_stop(KD_t *dev)
{
    K_event_timer_stop(dev->timeout_timer);
}

void rba_send(KD_t *dev, std::string_view msg, uint64_t timeout_ms)
{
    if (dev_log_would(dev, KD_LOG_IO))
        dev_log(dev, KD_LOG_IO, "SEND: %s", rba_msg_log_text(msg, false).c_str());
    framing_send_message(dev, msg.data(), msg.size());
    if (timeout_ms)
        rba_timer_start(dev, timeout_ms);
}

K_parser_t *rba_msg_read(KD_t *dev, long long *id, int *ack)
{
    size_t len = 0;
    return take(dev, id, ack, &len);
}

K_parser_t *rba_msg_wait(KD_t *dev, long long wanted, int *ack)
{
    if (ack)
        *ack = 0;
    for (;;) {
        long long id = -1;
        int a = 0;
        size_t len = 0;
        K_parser_t *msg = take(dev, &id, &a, &len);
        if (a && ack)
            *ack = 1;
        if (msg) {
            if (wanted >= 0 && id == wanted)
                return msg;
            rba_log_unexpected(dev, id, len, false);
            K_parser_destroy(msg);
            continue;
        }
        if (!rba_data(dev) || !framing_has_message(dev))
            return nullptr;
    }
}

bool rba_msg_drain_ack(KD_t *dev)
{
    // What came before the terminal's ACK answers nothing of ours: it is
    // logged and dropped. What came after it, read together with the ACK
    // (the kernel's next message right behind the ACK of a 13.), is for the
    // states that follow and stays queued: dropping it left them waiting for
    // a message that had come.
    if (!rba_data(dev))
        return false;
    return framing_stx_take_ack(dev) != 0;
}

std::string rba_msg_rest(K_parser_t *msg)
{
    return std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
}

bool rba_msg_next(KD_t *dev, rba_message &m)
{
    K_parser_t *msg = rba_msg_read(dev, &m.id, nullptr);
    if (!msg)
        return false;
    m.text = rba_msg_rest(msg);
    m.len = m.text.size() + 3;
    K_parser_destroy(msg);
    return true;
}

int rba_state_ack_wait(KD_t *dev)
{
    if (!rba_msg_drain_ack(dev))
        return SM_WAIT;
    rba_timer_stop(dev);
    return SM_NEXT;
}

int rba_state_ack(void *data, uint32_t *)
{
    return rba_state_ack_wait(rba_dev(data));
}

bool rba_reply(KD_t *dev, long long id, std::string &reply)
{
    K_parser_t *msg = rba_msg_wait(dev, id);
    if (!msg)
        return false;
    rba_timer_stop(dev);
    reply = rba_msg_rest(msg);
    K_parser_destroy(msg);
    return true;
}

bool rba_config_written(std::string_view reply)
{
    return !reply.empty() && reply[0] == '2';
}

rba_config_reply rba_config_reply_parse(std::string_view reply)
{
    rba_config_reply r;
    size_t at = 0;
    auto number = [&](long long &out) {
        const size_t from = at;
        long long value = 0;
        while (at < reply.size() && is_digit(static_cast<uint8_t>(reply[at])) && at - from < 9)
            value = value * 10 + (reply[at++] - '0');
        if (at == from)
            return false;
        out = value;
        return true;
    };
    auto separator = [&]() {
        // The terminals put FS or GS here; either is taken.
        if (at < reply.size() && (reply[at] == RBA_FS || reply[at] == RBA_GS)) {
            ++at;
            return true;
        }
        return false;
    };
    if (reply.empty()) {
        r.failed = rba_config_reply::status;
        return r;
    }
    r.status_char = reply[at++];
    if (!number(r.group_no)) {
        r.failed = rba_config_reply::group;
        return r;
    }
    if (!separator() || !number(r.index_no)) {
        r.failed = rba_config_reply::index;
        return r;
    }
    if (!separator())
        return r; // no value
    const size_t end = reply.find(RBA_FS, at);
    r.value = std::string(reply.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    return r;
}

// ---------------------------------------------------------------- blocks

namespace {

void destroy_parser(void *parser)
{
    K_parser_destroy(static_cast<K_parser_t *>(parser));
}

K_parser_t *out_data(KD_t *dev)
{
    return static_cast<K_parser_t *>(rba_param_ptr(dev, RBA_PARAM_OUT_DATA));
}

// How much of the escaped data to put in a block of at most room bytes
// without parting the two bytes of an escape.
size_t escaped_cut(const uint8_t *p, size_t n, size_t room)
{
    if (n <= room)
        return n;
    size_t cut = 0;
    while (cut < room) {
        const size_t step = p[cut] == 0xFF ? 2 : 1;
        if (cut + step > room)
            break;
        cut += step;
    }
    return cut ? cut : std::min<size_t>(2, n);
}

} // namespace

K_parser_t *rba_escape_file_data(const uint8_t *data, size_t size)
{
    // At most two bytes out for each byte in.
    std::vector<uint8_t> out(size * 2);
    uint8_t *o = out.data();
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0xFF) {
            *o++ = 0xFF;
            *o++ = 0xFF;
        } else if (b < 0x20) {
            *o++ = 0xFF;
            *o++ = static_cast<uint8_t>(b + 0x20);
        } else {
            *o++ = b;
        }
    }
    return K_parser_create_copy(out.data(), static_cast<size_t>(o - out.data()));
}

void rba_file_write_prepare(KD_t *dev, const uint8_t *data, size_t size, const char *name)
{
    std::string upper = rba_text_clean(name ? name : "");
    rba_param_set_flag(dev, RBA_PARAM_FILE_OGZ, K_str_iendswith(upper.c_str(), ".ogz") != 0);
    K_str_upper(upper.data());
    rba_param_set_str(dev, RBA_PARAM_FILE_NAME, upper);
    // Each file's blocks are numbered from 01, also when one operation
    // writes several files.
    rba_param_remove(dev, RBA_PARAM_BLOCK_NO);
    K_parser_t *escaped = rba_escape_file_data(data ? data : reinterpret_cast<const uint8_t *>(""), data ? size : 0);
    if (!escaped)
        return;
    dev_log(dev, KD_LOG_TRACE, "UPLOAD total bytes: %zu", K_parser_remaining(escaped));
    rba_param_set_ptr(dev, RBA_PARAM_OUT_DATA, escaped, destroy_parser);
}

int rba_file_write_send_block(KD_t *dev)
{
    K_parser_t *out = out_data(dev);
    if (!out || K_parser_empty(out)) {
        rba_param_remove(dev, RBA_PARAM_OUT_DATA);
        return 1;
    }
    // Only the first block carries the file name, in front of its data.
    const char *name = rba_param_str(dev, RBA_PARAM_FILE_NAME);
    const size_t name_len = name ? strlen(name) : 0;
    const size_t left = K_parser_remaining(out);
    const size_t room = RBA_FILE_BLOCK > name_len ? RBA_FILE_BLOCK - name_len : 1;
    const size_t cut = escaped_cut(K_parser_peek(out), left, room);
    // The flag says whether this block is the last: on the first block "0"
    // (the only one) or "1", on later ones "3" (the last) or "2".
    const char flag = name ? (cut == left ? '0' : '1') : (cut == left ? '3' : '2');
    uint64_t number = rba_param_u64(dev, RBA_PARAM_BLOCK_NO, 1) % 100;
    if (number == 0)
        number = 1;
    rba_param_set_u64(dev, RBA_PARAM_BLOCK_NO, number + 1);

    std::string msg = "62.";
    msg += flag;
    msg += '8';
    msg += static_cast<char>('0' + number / 10);
    msg += static_cast<char>('0' + number % 10);
    msg += "0000";
    msg += rba_param_flag(dev, RBA_PARAM_FILE_OGZ) ? '0' : '1';
    msg += '1';
    if (name) {
        msg += name;
        msg += RBA_FS;
    }
    msg.append(reinterpret_cast<const char *>(K_parser_peek(out)), cut);
    K_parser_skip(out, cut);
    rba_param_remove(dev, RBA_PARAM_FILE_NAME);
    rba_send(dev, msg);
    const size_t remaining = K_parser_remaining(out);
    dev_log(dev, KD_LOG_TRACE, "UPLOAD bytes remaining: %zu", remaining);
    if (remaining)
        return 0;
    rba_param_remove(dev, RBA_PARAM_OUT_DATA);
    return 1;
}

std::string rba_print_text(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data ? data : reinterpret_cast<const uint8_t *>("")),
                     data ? size : 0);
    for (char &c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\n' && c != '\r') || b == 0x7F)
            c = ' ';
    }
    return text;
}

void rba_print_prepare(KD_t *dev, const uint8_t *data, size_t size)
{
    // Print blocks are not escaped: only text and line breaks go out, so
    // no byte of the caller's can end the frame or a field.
    const std::string text = rba_print_text(data, size);
    K_parser_t *copy = K_parser_create_copy(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    if (copy)
        rba_param_set_ptr(dev, RBA_PARAM_OUT_DATA, copy, destroy_parser);
}

int rba_print_send_block(KD_t *dev)
{
    K_parser_t *out = out_data(dev);
    if (!out || K_parser_empty(out)) {
        rba_param_remove(dev, RBA_PARAM_OUT_DATA);
        return 1;
    }
    const size_t left = K_parser_remaining(out);
    const size_t cut = std::min(left, RBA_PRINT_BLOCK);
    char flag;
    if (rba_param_u64(dev, RBA_PARAM_BLOCK_NO, 0) == 0) {
        flag = cut == left ? '0' : '1';
        rba_param_set_u64(dev, RBA_PARAM_BLOCK_NO, 1);
    } else {
        flag = cut == left ? '3' : '2';
    }
    std::string msg = "91.";
    msg += flag;
    msg.append(reinterpret_cast<const char *>(K_parser_peek(out)), cut);
    K_parser_skip(out, cut);
    rba_send(dev, msg);
    if (!K_parser_empty(out))
        return 0;
    rba_param_remove(dev, RBA_PARAM_OUT_DATA);
    return 1;
}
