// The VEGA EMV session channel: F1 packets in P1.6 text. Session commands
// open and close the session (ordinary framed messages with a sync reply);
// inside it EMV commands go out with a sequence id, VEGA acknowledges each
// one, and VEGA's own requests and results come unasked and are
// acknowledged at once. Packets that arrive while a state waits for
// something else wait in a queue. Also VEGA's tag format to and from
// BER-TLV text, and the answer to VEGA's amount request.
//
// Invariant: a request of VEGA is acknowledged every time it comes and
// delivered once (a repeat of the last one is acknowledged again and
// dropped, and nothing taken from the queue is dropped as a repeat); an
// unacknowledged EMV command is written again until its acknowledgement
// comes or the operation ends.
#include <cstring>

#include "kstd/str.h"
#include "ktlv.h"
#include "tcpx.h"

namespace {

// The names of a packet: sender and receiver, each in 12 bytes padded with
// zero bytes.
void add_names(K_buf_t *b)
{
    // Both names must fit in TCPX_VEGA_NAME bytes, because the fill count is unsigned and a longer
    // name would wrap it to a huge number. PRAVINE has 7 letters and gets 5 zero bytes, VEGA has 4
    // and gets 8, so the pair always takes 24 bytes. The fixed lengths in the senders below count
    // on that.
    for (const char *name : {TCPX_SENDER_NAME, TCPX_RECEIVER_NAME}) {
        const size_t n = std::strlen(name);
        K_buf_add_bytes(b, name, n);
        K_buf_add_fill(b, 0, TCPX_VEGA_NAME - n);
    }
}

// Clears the caller's pointer as well as freeing the parser: a classify that returns 1 with a null
// message means the packet was used up and there is nothing to deliver.
void take_data(K_parser_t **msg)
{
    K_parser_destroy(*msg);
    *msg = nullptr;
}

// The BER length octets of n: one below 128, else 0x80 + count and the
// fewest big-endian bytes.
void add_ber_length(K_buf_t *out, size_t n)
{
    // The result is hex text, not raw bytes. 8 gives "08", 200 gives "81C8" and 300 gives
    // "82012C".
    if (n <= 127) {
        K_buf_add_printf(out, "%02zX", n);
        return;
    }
    // Counts the bytes n needs by shifting until nothing is left. 300 takes two rounds, so the
    // first octet is 0x82 and the loop below writes 01, then 2C.
    size_t bytes = 0;
    for (size_t v = n; v; v >>= 8)
        ++bytes;
    K_buf_add_printf(out, "%02zX", 0x80 + bytes);
    for (size_t i = bytes; i-- > 0;)
        K_buf_add_printf(out, "%02zX", (n >> (8 * i)) & 0xFF);
}

} // namespace

// ---------------------------------------------------------------- receiving

int tcpx_vega_classify(KD_t *dev, K_parser_t **msg, tcpx_message_t *rec, const char *op_text, int queue_async)
{
    // Sorts one packet by its type byte into a request, an acknowledgement or a session reply, and
    // fills rec to match. A return of 1 with *msg still set hands the packet to the caller. A
    // return of 1 with *msg null means it was a repeat, went into the queue, or the queue held
    // nothing but stale acknowledgements.
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return tcpx_msg_bad(dev, msg, op_text, "vega", "no driver record");
    uint64_t length = 0;
    // The big-endian length does not count its own two bytes and must match the rest exactly, so
    // both a short packet and trailing bytes are refused.
    if (K_parser_read_int_be(*msg, 2, &length) != K_OK || length != K_parser_remaining(*msg))
        return tcpx_msg_bad(dev, msg, op_text, "vega", "invalid length or truncated message");
    // The type and the sequence id are the least a packet can carry; a plain acknowledgement is
    // exactly these two bytes.
    if (K_parser_remaining(*msg) < 2)
        return tcpx_msg_bad(dev, msg, op_text, "vega", "message missing required fields");
    uint8_t type = 0;
    K_parser_read_byte(*msg, &type);
    K_parser_read_byte(*msg, &rec->seq_id);
    rec->code = type;

    if (type == TCPX_VEGA_REQUEST) {
        rec->kind = TCPX_MSG_VEGA_ASYNC;
        // This test comes before the sequence id is stored and before the acknowledgement, so a
        // request refused here leaves out_seq_id as it was.
        if (length > TCPX_VEGA_MAX_IN)
            return tcpx_msg_bad(dev, msg, op_text, "vega_async",
                                "message from device contains more than 498 bytes, can't process (multi-messaging not "
                                "supported yet)");
        // Until a first request has come, out_seq_id means nothing. Without the out_seq_known
        // test, a first request whose id happened to equal the initial value would be dropped as a
        // repeat.
        if (tcpx->out_seq_known && rec->seq_id == tcpx->out_seq_id) {
            dev_log(dev, KD_LOG_INFO, "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring",
                    tcpx->out_seq_id);
            tcpx_emv_ack_send(dev);
            take_data(msg);
            return 1;
        }
        // Store the id before sending: tcpx_emv_ack_send takes the id it acknowledges from
        // out_seq_id, not from an argument.
        tcpx->out_seq_id = rec->seq_id;
        tcpx->out_seq_known = true;
        tcpx_emv_ack_send(dev);
    } else if (type == TCPX_VEGA_ACK || type == TCPX_VEGA_ACK_STATUS) {
        rec->kind = TCPX_MSG_VEGA_ACK;
        // tcpx_emv_ack_wait moves in_seq_id on once a command is acknowledged, so a second
        // acknowledgement of that command carries the id one lower. The cast keeps this right at
        // the wrap: with in_seq_id 0 the previous id is 255, not -1.
        if (rec->seq_id == static_cast<uint8_t>(tcpx->in_seq_id - 1)) {
            dev_log(dev, KD_LOG_INFO, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring", tcpx->in_seq_id);
            take_data(msg);
            return 1;
        }
        if (rec->seq_id != tcpx->in_seq_id) {
            char text[80];
            K_snprintf(text, sizeof text, "received ACK out-of-order, expected %d but got %d", tcpx->in_seq_id,
                       rec->seq_id);
            return tcpx_msg_bad(dev, msg, op_text, "vega_ack", text);
        }
    } else {
        // A session reply: the command it answers and its status.
        rec->kind = TCPX_MSG_VEGA_SYNC;
        // In a session reply the second byte is the status and not a sequence id, so it is moved
        // over. Such a reply returns here and never enters the queue.
        rec->status = rec->seq_id;
        rec->seq_id = 0;
        return 1;
    }

    const char *source = type == TCPX_VEGA_REQUEST ? "vega_async" : "vega_ack";
    // A plain acknowledgement ends after its id and leaves rec->status unset here, so the type
    // alone must tell the reader that it succeeded.
    if (type != TCPX_VEGA_ACK) {
        // 26 is one status byte, one version byte and the two names of 12 bytes. The names are
        // skipped without being compared.
        if (K_parser_remaining(*msg) < 26)
            return tcpx_msg_bad(dev, msg, op_text, source, "message missing required fields");
        uint8_t status = 0, version = 0;
        K_parser_read_byte(*msg, &status);
        K_parser_read_byte(*msg, &version);
        if (version != 1)
            return tcpx_msg_bad(dev, msg, op_text, source, "unrecognized message version");
        K_parser_skip(*msg, 2 * TCPX_VEGA_NAME);
        rec->status = status;
        if (type == TCPX_VEGA_REQUEST) {
            // A closing packet is not an error and does not return early. It must still carry the
            // command header below, and it reaches the waiting state with session_closed set.
            if (status == TCPX_VEGA_SESSION_CLOSED) {
                rec->session_closed = 1;
                dev_log(dev, KD_LOG_INFO, "%s", "VEGA has closed the EMV session");
            } else if (status != 0) {
                char text[64];
                K_snprintf(text, sizeof text, "non-zero status in EMV response message (%d)", status);
                return tcpx_msg_bad(dev, msg, op_text, source, text);
            }
            if (K_parser_remaining(*msg) < 4)
                return tcpx_msg_bad(dev, msg, op_text, source, "emv command header missing");
            // The packet status has been dealt with by now, so code and status are overwritten
            // with the service code and the byte after it. tcpx_async_msg_wait hands these out as
            // scode and reason.
            uint64_t data_len = 0;
            K_parser_read_byte(*msg, &rec->code);
            K_parser_read_byte(*msg, &rec->status);
            // This inner length is little-endian, unlike the big-endian one at the head of the
            // packet: 06 00 means six bytes of data.
            K_parser_read_int_le(*msg, 2, &data_len);
            if (data_len != K_parser_remaining(*msg))
                return tcpx_msg_bad(dev, msg, op_text, source, "truncated EMV packet, or bad length field");
        }
    }

    const bool request = type == TCPX_VEGA_REQUEST;
    // Direct delivery needs an empty queue as well as a willing caller; otherwise a new packet
    // would overtake older ones still waiting.
    if (tcpx->async_queue.empty() && !queue_async) {
        if (request)
            dev_log(dev, KD_LOG_DEBUG, "Receiving EMV request directly (out_seq_id == %d)", tcpx->out_seq_id);
        else
            dev_log(dev, KD_LOG_DEBUG, "Receiving EMV ACK directly (in_seq_id == %d)", tcpx->in_seq_id);
        return 1;
    }
    // The queue owns the parser from here on and may already have freed it as a repeat, so the
    // caller's pointer must be cleared.
    tcpx_async_queue_put(dev, *rec, *msg);
    *msg = nullptr;
    if (!queue_async) {
        // Older packets come out first.
        *msg = tcpx_async_queue_take(dev, rec);
    }
    return 1;
}

// ---------------------------------------------------------------- the queue

void tcpx_async_queue_put(KD_t *dev, const tcpx_message_t &rec, K_parser_t *data)
{
    // Takes ownership of data on every path: it is stored in the entry or destroyed.
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx) {
        K_parser_destroy(data);
        return;
    }
    // The new packet is compared with the newest entry and no other, so an equal kind and id
    // further forward in the queue does not stop it.
    if (!tcpx->async_queue.empty()) {
        const tcpx_message_t &last = tcpx->async_queue.back()->msg;
        // The same packet twice in a row (a request and an acknowledgement
        // may share a sequence id: they are different packets).
        if (last.kind == rec.kind && last.seq_id == rec.seq_id) {
            dev_log(dev, KD_LOG_INFO, "Dropped DUPLICATE EMV message from queue (seq_id == %d)", rec.seq_id);
            K_parser_destroy(data);
            return;
        }
    }
    auto *entry = new tcpx_queue_entry_t;
    entry->msg = rec;
    // An entry always gets a parser, if need be an empty one, because a null from
    // tcpx_async_queue_take means that there is no packet.
    entry->data = data ? data : K_parser_create();
    tcpx->async_queue.push_back(entry);
    // The check follows the push, so the queue passes its limit by one for a moment and the oldest
    // entry goes, never the one just added.
    if (tcpx->async_queue.size() > TCPX_ASYNC_QUEUE_MAX) {
        dev_log(dev, KD_LOG_WARN, "EMV message queue full: oldest message (seq_id == %d) dropped",
                tcpx->async_queue.front()->msg.seq_id);
        tcpx_queue_entry_free(tcpx->async_queue.front());
        tcpx->async_queue.pop_front();
    }
    if (rec.kind == TCPX_MSG_VEGA_ASYNC)
        dev_log(dev, KD_LOG_DEBUG, "Queueing EMV request (out_seq_id == %d)", tcpx->out_seq_id);
    else
        dev_log(dev, KD_LOG_DEBUG, "Queueing EMV ACK (in_seq_id == %d)", tcpx->in_seq_id);
}

// Gives the oldest usable packet and passes its parser to the caller, who must destroy it. On
// null, rec is left untouched.
K_parser_t *tcpx_async_queue_take(KD_t *dev, tcpx_message_t *rec)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    while (tcpx && !tcpx->async_queue.empty()) {
        tcpx_queue_entry_t *entry = tcpx->async_queue.front();
        tcpx->async_queue.pop_front();
        // The id is tested again here because in_seq_id may have moved on while the
        // acknowledgement sat in the queue. One that was current on arrival can be stale by now,
        // and would otherwise be taken as the answer to the next command.
        if (entry->msg.kind == TCPX_MSG_VEGA_ACK && entry->msg.seq_id == static_cast<uint8_t>(tcpx->in_seq_id - 1)) {
            dev_log(dev, KD_LOG_INFO, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)", tcpx->in_seq_id);
            tcpx_queue_entry_free(entry);
            continue;
        }
        // A request was tested against the last request's id when it
        // came; it is delivered as it stands.
        *rec = entry->msg;
        rec->requeued = 1;
        K_parser_t *data = entry->data;
        // Detach the parser before freeing the entry, since it now belongs to the caller.
        entry->data = nullptr;
        tcpx_queue_entry_free(entry);
        return data;
    }
    return nullptr;
}

// Frees everything that waits and returns how many entries there were, which tcpx_emv_cmd_send
// uses for its warning.
size_t tcpx_async_queue_flush(KD_t *dev)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return 0;
    const size_t n = tcpx->async_queue.size();
    for (tcpx_queue_entry_t *e : tcpx->async_queue)
        tcpx_queue_entry_free(e);
    tcpx->async_queue.clear();
    return n;
}

// ---------------------------------------------------------------- sending

int tcpx_session_cmd_send(KD_t *dev, uint8_t command)
{
    K_buf_t *p = K_buf_create(32);
    // 27 is the command, the 0 and 1 bytes after it, and 24 bytes of names. It must change
    // together with the fields below.
    K_buf_add_int_be(p, 27, 2);
    K_buf_add_byte(p, command);
    K_buf_add_byte(p, 0);
    K_buf_add_byte(p, 1);
    add_names(p);
    tcpx_msg_send_buf(dev, "F1", p);
    K_buf_destroy(p);
    tcpx_timer_start(dev, 600000);
    return 1;
}

// Sends one command under the current in_seq_id and arms the acknowledgement timer. The id does
// not move here but in tcpx_emv_ack_wait, so that state must succeed before the next command is
// sent, or two commands would share an id.
int tcpx_emv_cmd_send(KD_t *dev, uint8_t scode, uint8_t subcode, const uint8_t *data, size_t len, uint64_t resend_ms)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return SM_ERROR;
    // A null pointer makes the command go out with no data, whatever length was passed.
    if (!data)
        len = 0;
    if (len > TCPX_EMV_MAX_DATA) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "too much data in send command (%llu bytes), max is 498",
                       static_cast<unsigned long long>(len));
        return SM_ERROR;
    }
    dev_log(dev, KD_LOG_DEBUG, "Send EMV command (in_seq_id == %d)", tcpx->in_seq_id);
    // Drop what is left from before, so that the states after this command do not take an old
    // packet for its answer.
    if (const size_t flushed = tcpx_async_queue_flush(dev))
        dev_log(dev, KD_LOG_WARN, "Unexpected async messages remain in queue, flushed %d messages before send",
                static_cast<int>(flushed));
    K_buf_t *p = K_buf_create(len + 34);
    // 32 is four bytes of packet header, 24 of names and four of command header. The buffer is two
    // bytes larger for the length field itself: with 10 data bytes the field says 42 and the
    // packet has 44.
    K_buf_add_int_be(p, len + 32, 2);
    K_buf_add_byte(p, TCPX_VEGA_REQUEST);
    K_buf_add_byte(p, tcpx->in_seq_id);
    K_buf_add_byte(p, 0);
    K_buf_add_byte(p, 1);
    add_names(p);
    K_buf_add_byte(p, scode);
    K_buf_add_byte(p, subcode);
    K_buf_add_int_le(p, len, 2);
    if (len)
        K_buf_add_bytes(p, data, len);
    tcpx_msg_send_buf(dev, "F1", p);
    K_buf_destroy(p);
    // The first wait is a short 25; resend_period applies from the first repeat on, and a caller's
    // 0 selects 300.
    tcpx->resend_period = resend_ms ? resend_ms : 300;
    K_event_timer_reset(tcpx->ack_timer, 25);
    return SM_NEXT;
}

int tcpx_emv_cmd_send_buf(KD_t *dev, uint8_t scode, uint8_t subcode, const K_buf_t *data, uint64_t resend_ms)
{
    return tcpx_emv_cmd_send(dev, scode, subcode, data ? K_buf_data(data) : nullptr, data ? K_buf_len(data) : 0,
                             resend_ms);
}

int tcpx_emv_cmd_send_str(KD_t *dev, uint8_t scode, uint8_t subcode, const char *text, uint64_t resend_ms)
{
    return tcpx_emv_cmd_send(dev, scode, subcode, reinterpret_cast<const uint8_t *>(text ? text : ""),
                             text ? std::strlen(text) : 0, resend_ms);
}

// Decodes the text before anything is sent, so bad hex fails without touching the queue, the timer
// or the sequence id. A null text sends a command without data.
int tcpx_emv_cmd_send_hex(KD_t *dev, uint8_t scode, uint8_t subcode, const char *hex, uint64_t resend_ms)
{
    K_buf_t *data = K_buf_create(0);
    if (!data || K_buf_add_hex_bytes(data, hex ? hex : "", hex ? std::strlen(hex) : 0) != K_OK) {
        K_buf_destroy(data);
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "EMV command data is not hexadecimal");
        return SM_ERROR;
    }
    const int rc = tcpx_emv_cmd_send_buf(dev, scode, subcode, data, resend_ms);
    K_buf_destroy(data);
    return rc;
}

void tcpx_emv_ack_send(KD_t *dev)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return;
    dev_log(dev, KD_LOG_DEBUG, "Send EMV ACK (out_seq_id == %d)", tcpx->out_seq_id);
    // The first two bytes are the big-endian length, 2, covering the type and the id. No names
    // follow in this short form.
    const uint8_t packet[] = {0, 2, TCPX_VEGA_ACK, tcpx->out_seq_id};
    tcpx_msg_send(dev, "F1", packet, sizeof packet);
}

// ---------------------------------------------------------------- states

int tcpx_sync_reply_wait(KD_t *dev, uint8_t command, const char *op_text, uint8_t *status)
{
    tcpx_message_t rec;
    int ok = 1;
    // A null message with ok still set means nothing has come yet, so the state stays and the
    // timer keeps running. With ok cleared the wait has failed.
    K_parser_t *msg = get_message(dev, &rec, &ok, op_text, 1);
    if (!msg && ok)
        return SM_WAIT;
    tcpx_timer_stop(dev);
    if (!msg)
        return SM_ERROR;
    K_parser_destroy(msg);
    if (rec.kind != TCPX_MSG_VEGA_SYNC)
        return tcpx_fail(dev, "%s failed: invalid response message type", op_text);
    // A session reply repeats the command in its type byte, which classify stored in rec.code.
    if (rec.code != command)
        return tcpx_fail(dev, "%s failed: command ID mismatch", op_text);
    if (status)
        *status = rec.status;
    return SM_NEXT;
}

// Runs again and again until the acknowledgement comes, and writes the command again whenever
// ack_timer has run out. The number of repeats has no limit here; the operation has to be ended
// from elsewhere.
int tcpx_emv_ack_wait(KD_t *dev, const char *op_text)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return SM_ERROR;
    tcpx_message_t rec;
    int ok = 1;
    K_parser_t *msg = get_message(dev, &rec, &ok, op_text, 0);
    if (!msg) {
        if (!ok) {
            K_event_timer_stop(tcpx->ack_timer);
            return SM_ERROR;
        }
        if (K_event_timer_get_status(tcpx->ack_timer))
            return SM_WAIT;
        dev_log(dev, KD_LOG_WARN, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)", tcpx->in_seq_id);
        // in_seq_id stays the same across repeats, so an acknowledgement of any of the copies
        // still matches.
        tcpx_raw_frame_send(dev, K_buf_data(tcpx->saved_packet), K_buf_len(tcpx->saved_packet));
        K_event_timer_reset(tcpx->ack_timer, tcpx->resend_period);
        return SM_WAIT;
    }
    K_parser_destroy(msg);
    K_event_timer_stop(tcpx->ack_timer);
    if (rec.kind != TCPX_MSG_VEGA_ACK)
        return tcpx_fail(dev, "%s failed: invalid response message type", op_text);
    // Two forms count as success: the plain acknowledgement, which has no status, and the long one
    // with status 0. In both cases the id moves on for the next command; on a failure it does not.
    if (rec.code == TCPX_VEGA_ACK || rec.status == 0) {
        ++tcpx->in_seq_id;
        return SM_NEXT;
    }
    return tcpx_fail(dev, "%s ack failed (vega): %s (0x%02X)", op_text, tcpx_ack_status_text(rec.status), rec.status);
}

// Delivers VEGA's next request or result, which classify has already acknowledged. Each output
// pointer may be null if the caller does not want that value.
int tcpx_async_msg_wait(KD_t *dev, const char *op_text, uint8_t *scode, uint8_t *reason, K_parser_t **data,
                        uint32_t *closed)
{
    tcpx_message_t rec;
    int ok = 1;
    K_parser_t *msg = get_message(dev, &rec, &ok, op_text, 0);
    if (!msg)
        return ok ? SM_WAIT : SM_ERROR;
    if (rec.kind != TCPX_MSG_VEGA_ASYNC) {
        K_parser_destroy(msg);
        return tcpx_fail(dev, "%s failed: invalid response message type", op_text);
    }
    if (scode)
        *scode = rec.code;
    if (reason)
        *reason = rec.status;
    if (closed)
        *closed = rec.session_closed;
    // The caller must destroy *data when it is set. A packet without data gives null instead of an
    // empty parser, and the message is freed here.
    if (data && !K_parser_empty(msg)) {
        *data = msg;
    } else {
        if (data)
            *data = nullptr;
        K_parser_destroy(msg);
    }
    return SM_NEXT;
}

// ---------------------------------------------------------------- tags

bool tcpx_vega_tags_to_tlv(K_parser_t *p, K_buf_t *out, size_t *value_pos, size_t *value_len)
{
    // Converts one tag from two bytes of tag, two of length and the value into hex text. The bytes
    // 9F 02 00 06 and six value bytes become "9F0206" and 12 digits. At least the four header
    // bytes must be there.
    if (!p || !out || K_parser_remaining(p) <= 3)
        return false;
    const size_t mark = K_parser_mark(p);
    uint64_t tag = 0, len = 0;
    K_parser_read_int_be(p, 2, &tag);
    K_parser_read_int_be(p, 2, &len);
    if (K_parser_remaining(p) < len) {
        // Put the reader back before the header, so a cut-off tag leaves both the parser and out
        // as they were.
        K_parser_rewind(p, mark);
        return false;
    }
    // VEGA sends a one-byte tag with a leading zero byte, which BER-TLV text must not have: 00 5A
    // becomes "5A".
    K_buf_add_printf(out, tag < 256 ? "%02llX" : "%04llX", static_cast<unsigned long long>(tag));
    add_ber_length(out, static_cast<size_t>(len));
    // Position and length count characters of the text and not value bytes, so a six-byte value
    // has length 12.
    if (value_pos)
        *value_pos = K_buf_len(out);
    K_buf_add_hex(out, K_parser_peek(p), static_cast<size_t>(len), 1);
    K_parser_skip(p, static_cast<size_t>(len));
    if (value_len)
        *value_len = static_cast<size_t>(len) * 2;
    return true;
}

bool tcpx_vega_tags_to_tlv_str(K_parser_t *p, std::string &tlv)
{
    K_buf_t *out = K_buf_create(0);
    bool ok = out != nullptr;
    // One bad tag, or one to three stray bytes at the end, fails the whole conversion. tlv is then
    // left as it was; a null or empty parser succeeds with an empty text.
    while (ok && p && !K_parser_empty(p))
        ok = tcpx_vega_tags_to_tlv(p, out, nullptr, nullptr);
    if (ok)
        tlv.assign(K_buf_str(out), K_buf_len(out));
    K_buf_destroy(out);
    return ok;
}

bool tcpx_vega_tag_put(K_buf_t *out, unsigned tag, const uint8_t *data, size_t len, size_t width)
{
    // All limits are checked before the first write, so a refusal leaves out unchanged. A width of
    // 0 means no padding, and a value longer than its width is refused, not cut.
    if (!out || tag == 0 || tag > 0xFFFF || len > 0xFFFF || width > 0xFFFF || (width && len > width))
        return false;
    K_buf_add_int_be(out, tag, 2);
    // The length field gives the padded size. Three bytes with width 8 are written as length 8,
    // the three bytes and five zero bytes.
    K_buf_add_int_be(out, width ? width : len, 2);
    if (len)
        K_buf_add_bytes(out, data, len);
    if (width > len)
        K_buf_add_fill(out, 0, width - len);
    return true;
}

bool tcpx_vega_tag_put_buf(K_buf_t *out, unsigned tag, const K_buf_t *data, size_t width)
{
    return tcpx_vega_tag_put(out, tag, data ? K_buf_data(data) : nullptr, data ? K_buf_len(data) : 0, width);
}

bool tcpx_host_tlv_to_vega(KD_t *dev, K_buf_t *out, const char *tlv, const char *log_label)
{
    // No host data is a success that adds nothing.
    if (!tlv || !*tlv)
        return true;
    char err[256] = "";
    K_hash_dict_t *tags = K_tlv_parse_tlv(tlv, err, sizeof err);
    if (!tags) {
        dev_log(dev, KD_LOG_WARN, "host TLV does not parse: %s", err);
        return false;
    }
    bool ok = true;
    size_t pos = 0;
    const char *key = nullptr;
    const char *value = nullptr;
    while (ok && K_hash_dict_next(tags, &pos, &key, &value)) {
        const size_t klen = std::strlen(key);
        const size_t vlen = std::strlen(value);
        uint64_t tag = 0;
        // The limit of 0x20000 digits keeps the byte count within the two-byte length field: the
        // longest even text below it has 0x1FFFE digits, which is 0xFFFF bytes.
        const bool convertible = (klen == 2 || klen == 4) && vlen < 0x20000 && vlen % 2 == 0 &&
                                 K_str_to_uint64(key, 16, &tag) == K_OK;
        // A key that cannot be converted has no tag number to look up, so its value is masked in
        // the log too.
        const bool secret = convertible ? tcpx_tag_is_card_data(static_cast<unsigned>(tag)) : true;
        K_buf_t *length = K_buf_create(8);
        // This BER length is for the log lines; the VEGA output gets its own two-byte length
        // below.
        add_ber_length(length, vlen / 2);
        const char *shown = secret ? "<masked>" : value;
        if (!convertible) {
            dev_log(dev, KD_LOG_WARN, "ignoring host tag, can't convert to VEGA format: %s%s%s", key,
                    K_buf_str(length), shown);
            K_buf_destroy(length);
            // An unconvertible tag is left out and the rest go on, while a value that is not hex
            // ends the loop with false. out may then already hold earlier tags and this one's
            // header.
            continue;
        }
        if (log_label)
            dev_log(dev, KD_LOG_DEBUG, "%s - tag: %s%s%s", log_label, key, K_buf_str(length), shown);
        K_buf_destroy(length);
        K_buf_add_int_be(out, tag, 2); // a one-byte tag gets a leading zero byte
        K_buf_add_int_be(out, vlen / 2, 2);
        ok = K_buf_add_hex_bytes(out, value, vlen) == K_OK;
    }
    K_hash_dict_destroy(tags);
    return ok;
}

// ---------------------------------------------------------------- amount

int tcpx_emv_send_amount(KD_t *dev)
{
    // A missing reason code reads as 255, the one value that lets the amount go out.
    const uint64_t reason = op_param_u64(dev, TCPX_PARAM_REASON_CODE, 255);
    if (reason != 255) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                       static_cast<unsigned>(reason));
        return SM_ERROR;
    }
    const uint64_t amount = op_param_u64(dev, TCPX_PARAM_AMOUNT, 0);
    const std::string digits = std::to_string(amount ? amount : 123);
    K_buf_t *data = K_buf_create(32);
    // Two texts follow, each behind a two-byte little-endian length. An amount of 1050 gives 04
    // 00, the digits "1050", then 01 00 and "0". The digits are plain decimal without leading
    // zeros.
    K_buf_add_int_le(data, digits.size(), 2);
    K_buf_add_str(data, digits.c_str());
    K_buf_add_int_le(data, 1, 2);
    K_buf_add_str(data, "0");
    const int rc = tcpx_emv_cmd_send_buf(dev, TCPX_SCODE_GET_AMOUNT, 1, data);
    K_buf_destroy(data);
    return rc;
}
