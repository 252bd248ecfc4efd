// The XPI message layer over the framework's STX/ETX/LRC framing: the frame
// parser the driver installs (replies of the length table are measured by
// their 16-bit length, since their data may hold any byte, ETX included; a
// lone EOT is a message of its own that re-opens sending), sending,
// reading replies as class letter and number, the wait for a bare ACK, the
// readers of the three reply-status tables, and the packers of command
// bodies.
//
// Invariants: a reader never reads past the message it was given; a wait
// never stops while messages are still queued, so a reply behind an
// unreadable message or behind the ACK it came with is found without
// waiting for a read that may never come.
#include <algorithm>
#include <cstring>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "xpi.h"

namespace {

constexpr size_t HEADER = 8;  // STX, id (3), status (2), length (2)

// The id of a length-table reply begins at offset 1 of a frame.
const char *const length_replies[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};

uint8_t lrc_of(const uint8_t *frame, size_t etx, int flags)
{
    // frame[0] is STX, frame[etx] is ETX.
    uint8_t lrc = (flags & 1) ? frame[0] : 0;
    for (size_t i = 1; i < etx; ++i)
        lrc ^= frame[i];
    if (flags & 2)
        lrc ^= frame[etx];
    return lrc;
}

// The first ETX at or after from, or n.
size_t find_etx(const uint8_t *p, size_t from, size_t n)
{
    const void *hit = from < n ? std::memchr(p + from, XPI_ETX, n - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const uint8_t *>(hit) - p) : n;
}

} // namespace

bool xpi_length_reply(std::string_view id)
{
    if (id.size() != 3)
        return false;
    for (const char *r : length_replies)
        if (K_str_nicmp(id.data(), r, 3) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------- parsing

int xpi_frame_parse(KD_t *dev, K_parser_t *in, K_parser_t **msg, int flags)
{
    if (!in || !msg)
        return XPI_FRAME_NOTHING;
    *msg = nullptr;
    const size_t n = K_parser_remaining(in);
    if (n == 0)
        return XPI_FRAME_NOTHING;
    const uint8_t *p = K_parser_peek(in);
    if (p[0] == XPI_EOT) {
        // The device may be written to again: the next queued frame goes.
        K_parser_skip(in, 1);
        const uint8_t eot = XPI_EOT;
        *msg = K_parser_create_copy(&eot, 1);
        if (dev) {
            framing_set_may_send(dev, 1);
            framing_stx_transmit(dev, 0);
        }
        return XPI_FRAME_OK;
    }
    if (n <= 3)
        return XPI_FRAME_NOTHING;
    if (p[0] != XPI_STX)
        return XPI_FRAME_NOT_START;

    size_t etx = n;
    if (xpi_length_reply(std::string_view(reinterpret_cast<const char *>(p + 1), 3))) {
        // Not a byte of such a frame is looked at for ETX before its header
        // is in: a length byte of 0x03 is no end of frame.
        if (n < HEADER)
            return XPI_FRAME_INCOMPLETE;
        const size_t len = (size_t(p[6]) << 8) | p[7];
        if (n - HEADER < len + 2)
            return XPI_FRAME_INCOMPLETE;
        const size_t after = HEADER + len;
        etx = p[after] == XPI_ETX ? after : find_etx(p, after, n);
    } else {
        etx = find_etx(p, 1, n);
    }
    if (etx >= n)
        return XPI_FRAME_INCOMPLETE;
    if (etx + 1 >= n)
        return XPI_FRAME_NO_LRC;
    const bool good = p[etx + 1] == lrc_of(p, etx, flags);
    if (good)
        *msg = K_parser_create_copy(p + 1, etx - 1);
    K_parser_skip(in, etx + 2);
    return good ? XPI_FRAME_OK : XPI_FRAME_BAD_LRC;
}

// ---------------------------------------------------------------- sending

std::atomic<uint64_t> xpi_test_timer_cap_ms{0};
std::atomic<uint64_t> xpi_test_delay_cap_ms{0};

void xpi_timer_start(KD_t *dev, uint64_t ms)
{
    dev_log(dev, KD_LOG_TRACE, "Timer: %llu ms", static_cast<unsigned long long>(ms));
    const uint64_t cap = xpi_test_timer_cap_ms;
    K_event_timer_reset(dev->timeout_timer, cap && ms > cap ? cap : ms);
}

void xpi_timer_stop(KD_t *dev)
{
    K_event_timer_stop(dev->timeout_timer);
}

int xpi_delay(KD_t *dev, uint64_t ms)
{
    if (!dev->delay_running)
        dev_log(dev, KD_LOG_TRACE, "Delay: %llu ms", static_cast<unsigned long long>(ms));
    const uint64_t cap = xpi_test_delay_cap_ms;
    return op_delay_start(dev, cap && ms > cap ? cap : ms);
}

namespace {

void send_raw(KD_t *dev, std::string_view msg, uint64_t timeout_ms)
{
    if (dev_log_would(dev, KD_LOG_IO))
        dev_log(dev, KD_LOG_IO, "SEND: %s", xpi_msg_log_text(msg, false).c_str());
    framing_send_message(dev, msg.data(), msg.size());
    if (timeout_ms)
        xpi_timer_start(dev, timeout_ms);
}

} // namespace

bool xpi_msg_send(KD_t *dev, std::string_view id, std::string_view body, bool with_length, uint64_t timeout_ms)
{
    if (with_length && body.size() > 0xFFFF)
        return false;
    std::string msg(id);
    if (with_length) {
        msg += static_cast<char>(body.size() >> 8);
        msg += static_cast<char>(body.size() & 0xFF);
    }
    msg += body;
    send_raw(dev, msg, timeout_ms);
    return true;
}

void xpi_send(KD_t *dev, std::string_view command, uint64_t timeout_ms)
{
    send_raw(dev, command, timeout_ms);
}

// ---------------------------------------------------------------- reading

bool xpi_msg_next(KD_t *dev, std::string &msg, int *ack)
{
    int seen = 0;
    for (;;) {
        int a = 0;
        K_parser_t *m = framing_stx_take_message(dev, &a);
        seen |= a;
        if (m) {
            msg.assign(reinterpret_cast<const char *>(K_parser_peek(m)), K_parser_remaining(m));
            K_parser_destroy(m);
            if (dev_log_would(dev, KD_LOG_IO))
                dev_log(dev, KD_LOG_IO, "RECV: %s", xpi_msg_log_text(msg, true).c_str());
            break;
        }
        // A second ACK ends a take: the search goes on behind it.
        if (!framing_has_message(dev)) {
            if (ack)
                *ack = seen;
            return false;
        }
    }
    if (ack)
        *ack = seen;
    return true;
}

namespace {

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Two decimal digits at s[at]; -1 when they are not there.
long long two_digits(std::string_view s, size_t at)
{
    if (s.size() < at + 2 || !digit(s[at]) || !digit(s[at + 1]))
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::string shown(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F ? c : '?';
    return out;
}

} // namespace

bool xpi_msg_read(KD_t *dev, xpi_reply &r, int *ack)
{
    int seen = 0;
    std::string msg;
    for (;;) {
        int a = 0;
        if (!xpi_msg_next(dev, msg, &a)) {
            if (ack)
                *ack = seen | a;
            return false;
        }
        seen |= a;
        const long long number = two_digits(msg, 1);
        if (number >= 0) {
            r.letter = msg[0];
            r.number = number;
            r.rest = msg.substr(3);
            r.size = msg.size();
            break;
        }
        dev_log(dev, KD_LOG_INFO, "Received message without a command id (%zu bytes)", msg.size());
    }
    if (ack)
        *ack = seen;
    return true;
}

void xpi_log_unexpected(KD_t *dev, char letter, long long number, size_t size)
{
    dev_log(dev, KD_LOG_INFO, "Received unexpected response id '%c' cmd '%lld' (%zu bytes)",
            static_cast<unsigned char>(letter) >= 0x20 && letter != 0x7F ? letter : '?', number, size);
}

bool xpi_msg_wait(KD_t *dev, uint8_t letter, long long number, xpi_reply &r, int *ack)
{
    int seen = 0;
    for (;;) {
        int a = 0;
        const bool got = xpi_msg_read(dev, r, &a);
        seen |= a;
        if (!got)
            break;
        if ((letter == 0xFF || static_cast<uint8_t>(r.letter) == letter) && (number < 0 || r.number == number)) {
            if (ack)
                *ack = seen;
            return true;
        }
        xpi_log_unexpected(dev, r.letter, r.number, r.size);
    }
    if (ack)
        *ack = seen;
    return false;
}

int xpi_state_ack(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (!framing_stx_take_ack(dev))
        return SM_WAIT;
    xpi_timer_stop(dev);
    return SM_NEXT;
}

// ---------------------------------------------------------------- status readers

int xpi_reply_status(KD_t *dev, std::string &rest)
{
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    const long long status = two_digits(msg, 0);
    if (status < 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Missing response code");
    const xpi_status_row *row = xpi_status_s(static_cast<int>(status));
    if (!row)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", status);
    if (row->code != KD_RESULT_SUCCESS)
        return xpi_fail(dev, row->code, "%s", row->text);
    rest = msg.substr(2);
    return SM_NEXT;
}

int xpi_emv_reply(KD_t *dev, int *status, std::string &rest)
{
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    if (!msg.empty() && static_cast<uint8_t>(msg[0]) == XPI_EOT)
        return xpi_fail(dev, KD_RESULT_CANCEL, "Canceled");
    const std::string id = msg.substr(0, 3);
    if (id != "C31" && id != "C33" && id != "C34" && id != "C36")
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown return code: %s",
                        id.size() == 3 ? shown(id).c_str() : "???");
    const long long st = two_digits(msg, 3);
    if (st < 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
    const xpi_status_row *row = xpi_status_emv(static_cast<int>(st));
    if (!row)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", st);
    if (row->code != KD_RESULT_SUCCESS)
        return xpi_fail(dev, row->code, "%s", row->text);
    *status = static_cast<int>(st);
    rest = msg.substr(5);
    return SM_NEXT;
}

int xpi_dreply(KD_t *dev, long long number)
{
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'D', number, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    const long long status = two_digits(r.rest, 0);
    if (status < 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Missing response code");
    const xpi_status_row *row = xpi_status_d(static_cast<int>(status));
    if (!row)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", status);
    if (row->code != KD_RESULT_SUCCESS)
        return xpi_fail(dev, row->code, "%s", row->text);
    return SM_NEXT;
}

// ---------------------------------------------------------------- packers

bool xpi_put_bcd(std::string &buf, std::string_view digits, uint8_t fill, size_t min_bytes)
{
    for (char c : digits)
        if (K_hex_digit_value(static_cast<unsigned char>(c)) < 0)
            return false;
    size_t at = 0;
    size_t packed = 0;
    if (digits.size() % 2) {
        buf += static_cast<char>(K_hex_digit_value(static_cast<unsigned char>(digits[0])));
        at = 1;
        ++packed;
    }
    // What is left has an even length.
    for (; at < digits.size(); at += 2, ++packed)
        buf += static_cast<char>(K_hex_digit_value(static_cast<unsigned char>(digits[at])) << 4 |
                                 K_hex_digit_value(static_cast<unsigned char>(digits[at + 1])));
    for (; packed < min_bytes; ++packed)
        buf += static_cast<char>(fill);
    return true;
}

void xpi_put_uint_lv(std::string &buf, uint64_t value)
{
    uint8_t bytes[8];
    size_t n = 0;
    for (uint64_t v = value; v; v >>= 8)
        bytes[n++] = static_cast<uint8_t>(v & 0xFF);
    buf += static_cast<char>(n);
    while (n)
        buf += static_cast<char>(bytes[--n]);
}

// The text laid out in up to `lines` lines of `width` bytes: a line is cut
// hard at the width, or at the last space within it (the space is not
// written); spaces that would begin the next line are skipped; every line
// is followed by FS, a lone line by a blank too, and FS bytes fill up to
// `lines` separators.
void xpi_put_lines(std::string &buf, std::string_view text, size_t lines, size_t width, bool hard_cut)
{
    size_t written = 0;
    size_t separators = 0;
    if (!text.empty() && width > 0) {
        std::string_view rest = text;
        while (written < lines) {
            if (rest.size() <= width) {
                buf.append(rest);
                buf += XPI_FS;
                ++written;
                ++separators;
                break;
            }
            size_t cut = width;
            if (!hard_cut) {
                const size_t space = rest.substr(0, width).rfind(' ');
                if (space != std::string_view::npos && space > 0)
                    cut = space;
            }
            buf.append(rest.substr(0, cut));
            buf += XPI_FS;
            ++written;
            ++separators;
            rest.remove_prefix(cut);
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
        }
        if (written == 1 && lines > 1)
            buf += ' ';
    }
    for (; separators < lines; ++separators)
        buf += XPI_FS;
}

std::string xpi_text_clean(std::string_view text)
{
    std::string clean(text);
    for (char &c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return clean;
}

// ---------------------------------------------------------------- the log copy

namespace {

void append_printable(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x1C) {
            out += "<FS>";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
}

} // namespace

std::string xpi_msg_log_text(std::string_view msg, bool incoming)
{
    // How much of the message may be shown: the rest is card data.
    size_t keep = msg.size();
    const std::string_view id = msg.substr(0, std::min<size_t>(3, msg.size()));
    if (incoming) {
        if (id == "C31" || id == "C33" || id == "C34" || id == "C36")
            keep = 5;  // id and status
        else if (id == "E07")
            keep = 5;
        else if (id == "Z51" || id == "Z62")
            keep = 3;
        else if (!msg.empty() && digit(msg[0]))
            keep = 3;  // an S-reply: its status (and the Z62 answer's status character)
    } else if (id == "Z62") {
        keep = 3;  // the account number of the PIN block
    }
    std::string out;
    append_printable(out, msg.substr(0, std::min(keep, msg.size())));
    if (keep < msg.size())
        out += "<masked, " + std::to_string(msg.size() - keep) + " bytes>";
    return out;
}
