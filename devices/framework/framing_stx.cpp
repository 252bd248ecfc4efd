// The STX/ETX/LRC message layer (framing kind 3): frames are STX, data, ETX
// and the XOR of data and ETX. One frame is outstanding at a time: the next
// queued frame goes out when the device has answered the last one with ACK.
// A frame the device does not answer goes out again on a timer (at most
// max_resends times, NAK-provoked resends included, so a device that keeps
// answering NAK cannot make us send for ever). Every frame received is
// answered at once with ACK, or with NAK when its LRC is wrong; bytes
// between frames are dropped as noise. Received messages and ACKs wait in a
// queue of tagged entries for the driver's states to take.
//
// A NAK asks for the last frame again; whatever came with it in the same
// read is still taken at once, so that a reply travelling with the NAK is
// answered before the device gives up waiting for its ACK. A device that
// repeats a message anyway (it did not see our ACK, or it answers our
// resend once more) sends the same bytes again before it has acknowledged
// any frame we wrote after the first copy arrived: with drop_repeats such a
// repeat is ACKed and not queued, so a driver never takes one reply twice.
// Once the device has ACKed a frame written after a message, an equal
// message is a new answer (the same reply to the same question asked
// again).
//
// Memory stays bounded whatever the device sends: an incomplete frame is
// held up to FRAMING_STX_MAX_FRAME bytes, and at most
// FRAMING_STX_MAX_QUEUED entries (FRAMING_STX_MAX_QUEUED_BYTES bytes) wait
// for a driver that does not take them; the oldest go first.
#include "kd_framework.h"

#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

using bytes = std::vector<uint8_t>;

// One received entry: a message (possibly empty, possibly starting with
// 0x06) or the mark of an ACK. The tag, not the first byte, tells which.
struct rx_entry {
    bool ack = false;
    bytes data;
    uint64_t seq = 0;  // arrival number (stx_state::rx_seq)
};

struct stx_state : framing_stx {
    KD_t *dev = nullptr;
    bytes last_frame;                    // the last data frame written, for resends
    bool has_last = false;
    std::deque<bytes> tx_queue;          // frames waiting to be written, oldest first
    std::deque<rx_entry> rx_queue;       // received messages and ACK marks, oldest first
    size_t rx_bytes = 0;                 // bytes held by rx_queue
    bytes last_rx;                       // the last message received, while a repeat of it may come
    bool has_last_rx = false;            // last_rx holds one
    bool frame_after_rx = false;         // a new frame was written after last_rx arrived
    uint64_t rx_seq = 0;                 // entries queued so far (the next entry's number)
    uint64_t end_mark = 0;               // rx_seq when the last operation's machine ended
    K_event_timer_t *resend_timer = nullptr;
    framing_stx_counts counts{};
};

stx_state *state(KD_t *dev)
{
    if (!dev || dev->framing_kind != 3 || !dev->framing)
        return nullptr;
    return static_cast<stx_state *>(static_cast<framing_stx *>(dev->framing));
}

// ---------------------------------------------------------------- writing

void write_tx(KD_t *dev)
{
    dev_write_tx(dev);
}

void start_resend_timer(stx_state *st)
{
    K_event_timer_reset(st->resend_timer, st->resend_timeout ? st->resend_timeout : 1);
}

void write_control(stx_state *st, uint8_t byte)
{
    K_buf_add_byte(st->dev->tx_buf, byte);
    if (byte == ACK)
        ++st->counts.acks_sent;
    else
        ++st->counts.naks_sent;
    write_tx(st->dev);
}

// The last frame once more.
void resend_last(stx_state *st)
{
    if (!st->has_last)
        return;
    K_buf_add_bytes(st->dev->tx_buf, st->last_frame.data(), st->last_frame.size());
    st->may_send = 0;
    write_tx(st->dev);
    start_resend_timer(st);
}

void send_next(stx_state *st)
{
    if (!st->may_send || st->tx_queue.empty())
        return;
    bytes entry = std::move(st->tx_queue.front());
    st->tx_queue.pop_front();
    K_buf_add_bytes(st->dev->tx_buf, entry.data(), entry.size());
    st->may_send = 0;
    if (!(entry.size() == 1 && (entry[0] == ACK || entry[0] == NAK))) {
        st->last_frame = std::move(entry);
        st->has_last = true;
        // A new frame gets resends of its own; once the device ACKs it,
        // nothing received before can come again as a repeat.
        st->resend_count = 0;
        st->frame_after_rx = true;
    }
    write_tx(st->dev);
    start_resend_timer(st);
}

void resend_fired(K_event_timer_t *timer, void *arg)
{
    auto *st = static_cast<stx_state *>(arg);
    KD_t *dev = st->dev;
    dev_frame frame(dev);
    K_event_timer_stop(timer);
    // After the last resend the operation's own timeout ends the wait.
    if (st->resend_count >= st->max_resends)
        return;
    dev_log(dev, KD_LOG_INFO, "NO RESPONSE: RESEND!");
    if (st->resend_mode == 2) {
        write_control(st, NAK);
    } else {
        if (!st->has_last)
            return;
        K_buf_add_bytes(dev->tx_buf, st->last_frame.data(), st->last_frame.size());
        st->may_send = 0;
        write_tx(dev);
    }
    ++st->resend_count;
    if (st->resend_count < st->max_resends)
        start_resend_timer(st);
}

// ---------------------------------------------------------------- receiving

void queue_entry(stx_state *st, rx_entry entry)
{
    entry.seq = st->rx_seq++;
    st->rx_bytes += entry.data.size();
    st->rx_queue.push_back(std::move(entry));
    size_t dropped = 0;
    while (st->rx_queue.size() > 1 &&
           (st->rx_queue.size() > FRAMING_STX_MAX_QUEUED || st->rx_bytes > FRAMING_STX_MAX_QUEUED_BYTES)) {
        st->rx_bytes -= st->rx_queue.front().data.size();
        st->rx_queue.pop_front();
        ++dropped;
    }
    if (dropped)
        dev_log(st->dev, KD_LOG_WARN, "Received queue full: %zu oldest entries dropped", dropped);
}

bool is_start(const stx_state *st, uint8_t byte)
{
    return byte == STX || (st->alt_start_set && byte == EOT);
}

// Offset of the first frame start in the unread input at or after from (the
// length of the input when there is none).
size_t next_start(const stx_state *st, K_parser_t *rx, size_t from)
{
    const uint8_t *p = K_parser_peek(rx);
    const size_t n = K_parser_remaining(rx);
    while (from < n && !is_start(st, p[from]))
        ++from;
    return from;
}

// Drops the bytes in front of the next frame start; returns how many.
size_t skip_noise(stx_state *st, K_parser_t *rx)
{
    const size_t i = next_start(st, rx, 0);
    if (i)
        K_parser_skip(rx, i);
    return i;
}

// An incomplete frame larger than any the devices send: it is dropped up
// to the next frame start after its own, where a resent frame may begin.
void drop_overlong(stx_state *st, K_parser_t *rx)
{
    const size_t i = next_start(st, rx, 1);
    K_parser_skip(rx, i);
    st->counts.dropped += i;
    dev_log(st->dev, KD_LOG_WARN, "Frame longer than %zu bytes was dropped (%zu bytes).",
            FRAMING_STX_MAX_FRAME, i);
}

void on_read(KD_t *dev)
{
    stx_state *st = state(dev);
    K_parser_t *rx = dev->rx_parser;
    if (!st->parse_frame)
        st->parse_frame = framing_stx_parse;
    while (!K_parser_empty(rx)) {
        // A NAK asks for the last frame again; what follows it is read now.
        if (K_parser_skip_byte_run(rx, NAK)) {
            if (st->resend_count >= st->max_resends) {
                dev_log(dev, KD_LOG_WARN, "NAK received: the frame was sent %llu times, not again",
                        static_cast<unsigned long long>(st->resend_count + 1));
            } else {
                ++st->resend_count;
                resend_last(st);
            }
            // An ACK right behind the NAK cannot answer the resend that has
            // only just gone out: it is read with the next input, as the
            // answer to it. A frame behind the NAK was sent before the
            // resend reached the device: it is read now and answers nothing.
            if (K_parser_empty(rx) || K_parser_peek(rx)[0] == ACK)
                return;
        } else {
            // Anything else is an answer.
            st->resend_count = 0;
            K_event_timer_stop(st->resend_timer);
        }
        if (size_t acks = K_parser_skip_byte_run(rx, ACK)) {
            if (st->frame_after_rx)
                st->has_last_rx = false;
            st->may_send = 1;
            send_next(st);
            // More marks than the queue keeps would only push messages out.
            for (size_t i = 0; i < acks && i < FRAMING_STX_MAX_QUEUED; ++i)
                queue_entry(st, rx_entry{true, {}});
        }
        if (K_parser_empty(rx))
            return;
        if (size_t dropped = skip_noise(st, rx)) {
            st->counts.dropped += dropped;
            dev_log(dev, KD_LOG_WARN, "Unexpected data was dropped (%zu bytes).", dropped);
        }
        if (K_parser_empty(rx))
            return;
        // With the default reader an EOT only marks where a frame may
        // start (a driver's own reader gets it to read).
        if (st->parse_frame == framing_stx_parse && K_parser_peek(rx)[0] == EOT) {
            K_parser_skip_byte_run(rx, EOT);
            continue;
        }
        K_parser_t *msg = nullptr;
        const size_t before = K_parser_remaining(rx);
        const int rc = st->parse_frame(dev, rx, &msg, 2);
        // A reader that reports a frame must have consumed it; one that
        // did not would make this loop spin.
        const bool consumed = K_parser_remaining(rx) < before;
        if (rc == K_OK) {
            rx_entry entry;
            if (msg)
                entry.data.assign(K_parser_peek(msg), K_parser_peek(msg) + K_parser_remaining(msg));
            K_parser_destroy(msg);
            ++st->counts.messages;
            if (st->drop_repeats && st->has_last_rx && entry.data == st->last_rx) {
                ++st->counts.repeats;
                dev_log(dev, KD_LOG_INFO, "Repeated message dropped (%zu bytes)", entry.data.size());
            } else {
                st->last_rx = entry.data;
                st->has_last_rx = true;
                st->frame_after_rx = false;
                queue_entry(st, std::move(entry));
            }
            write_control(st, ACK);
            if (!consumed)
                return;
            continue;
        }
        K_parser_destroy(msg);
        if (rc == K_ECHECKSUM) {
            ++st->counts.lrc_failures;
            dev_log(dev, KD_LOG_WARN, "Message LRC verification failed.");
            write_control(st, NAK);
            if (!consumed)
                return;
            continue;
        }
        // Incomplete: wait for more, unless it has grown beyond any frame.
        if (K_parser_remaining(rx) <= FRAMING_STX_MAX_FRAME)
            return;
        drop_overlong(st, rx);
    }
}

// ---------------------------------------------------------------- taking

K_parser_t *take_message(stx_state *st, int *ack)
{
    int seen_ack = 0;
    K_parser_t *found = nullptr;
    while (!st->rx_queue.empty() && !found) {
        rx_entry entry = std::move(st->rx_queue.front());
        st->rx_queue.pop_front();
        st->rx_bytes -= entry.data.size();
        if (entry.ack) {
            if (seen_ack) {
                // The answer to a later frame: it stays for the next take.
                st->rx_queue.push_front(std::move(entry));
                break;
            }
            seen_ack = 1;
            continue;
        }
        found = K_parser_create_copy(entry.data.data(), entry.data.size());
    }
    if (ack)
        *ack = seen_ack;
    return found;
}

// ---------------------------------------------------------------- the ops

void *op_create(KD_t *dev)
{
    auto st = std::make_unique<stx_state>();
    st->dev = dev;
    st->resend_timer = K_event_timer_add(dev->loop, resend_fired, st.get(), K_EVENT_TIMER_ONESHOT);
    return static_cast<framing_stx *>(st.release());
}

void op_destroy(KD_t *dev)
{
    std::unique_ptr<stx_state> st(state(dev));
    K_event_timer_remove(st->resend_timer);
}

void op_configure(KD_t *dev, int alt_start_set, int resend_mode)
{
    stx_state *st = state(dev);
    st->alt_start_set = alt_start_set ? 1 : 0;
    st->resend_mode = resend_mode;
}

void op_reset(KD_t *dev)
{
    stx_state *st = state(dev);
    st->may_send = 1;
    st->tx_queue.clear();
    st->rx_queue.clear();
    st->rx_bytes = 0;
    st->last_frame.clear();
    st->has_last = false;
    st->last_rx.clear();
    st->has_last_rx = false;
    st->frame_after_rx = false;
    if (dev->tx_buf)
        K_buf_clear(dev->tx_buf);
    st->resend_count = 0;
    K_event_timer_stop(st->resend_timer);
}

void op_mark_end(KD_t *dev)
{
    stx_state *st = state(dev);
    st->end_mark = st->rx_seq;
}

// The reset at the end of an operation: messages that arrived after its
// machine ended wait for the next operation.
void op_reset_keep_new(KD_t *dev)
{
    stx_state *st = state(dev);
    std::deque<rx_entry> kept;
    for (rx_entry &e : st->rx_queue)
        if (!e.ack && e.seq >= st->end_mark)
            kept.push_back(std::move(e));
    op_reset(dev);
    for (rx_entry &e : kept)
        st->rx_bytes += e.data.size();
    st->rx_queue = std::move(kept);
    if (!st->rx_queue.empty())
        dev_log(dev, KD_LOG_INFO, "Kept %zu message(s) received after the operation ended", st->rx_queue.size());
}

void op_send(KD_t *dev, const void *data, size_t len)
{
    stx_state *st = state(dev);
    if (!st->build_frame)
        st->build_frame = framing_stx_build;
    K_buf_t *frame = K_buf_create(len + 3);
    if (!frame)
        return;
    if (st->build_frame(dev, static_cast<const uint8_t *>(data), len, frame) == K_OK && K_buf_len(frame)) {
        st->tx_queue.emplace_back(K_buf_data(frame), K_buf_data(frame) + K_buf_len(frame));
        send_next(st);
    }
    K_buf_destroy(frame);
}

K_parser_t *op_read_message(KD_t *dev)
{
    return take_message(state(dev), nullptr);
}

int op_has_message(KD_t *dev)
{
    return state(dev)->rx_queue.empty() ? 0 : 1;
}

int op_has_pending_write(KD_t *dev)
{
    return state(dev)->tx_queue.empty() ? 0 : 1;
}

void op_set_may_send(KD_t *dev, int flag)
{
    state(dev)->may_send = flag ? 1 : 0;
}

int op_discard_received(KD_t *dev)
{
    stx_state *st = state(dev);
    int ack = 0;
    // Until a take finds no message: its flag tells whether an ACK came
    // after the last message (every take consumes an entry, so this ends).
    while (K_parser_t *msg = take_message(st, &ack)) {
        dev_log(dev, KD_LOG_INFO, "Received unexpected message (%zu bytes)", K_parser_remaining(msg));
        K_parser_destroy(msg);
    }
    return ack;
}

const kd_framing_ops stx_ops = {
    op_create,      op_destroy,          op_configure,       op_reset,
    on_read,        op_send,             op_read_message,    op_has_message,
    op_has_pending_write, op_set_may_send, op_discard_received, op_mark_end,
    op_reset_keep_new,
};

} // namespace

const kd_framing_ops *framing_stx_ops()
{
    return &stx_ops;
}

framing_stx *framing_stx_get(KD_t *dev)
{
    return state(dev);
}

int framing_stx_build(KD_t *, const uint8_t *data, size_t len, K_buf_t *frame)
{
    int rc = K_buf_add_byte(frame, STX);
    if (rc == K_OK)
        rc = K_buf_add_bytes(frame, data, len);
    if (rc == K_OK)
        rc = K_buf_add_byte(frame, ETX);
    if (rc == K_OK)
        rc = K_buf_add_byte(frame, static_cast<uint8_t>(K_mem_calc_lrc(data, len) ^ ETX));
    return rc;
}

int framing_stx_parse(KD_t *, K_parser_t *in, K_parser_t **msg, int option)
{
    return K_parser_read_stx_frame(in, msg, option);
}

void framing_stx_send_message(KD_t *dev, const void *data, size_t len)
{
    if (state(dev) && data && len)
        op_send(dev, data, len);
}

K_parser_t *framing_stx_take_message(KD_t *dev, int *ack)
{
    stx_state *st = state(dev);
    if (!st) {
        if (ack)
            *ack = 0;
        return nullptr;
    }
    return take_message(st, ack);
}

int framing_stx_take_ack(KD_t *dev)
{
    stx_state *st = state(dev);
    if (!st)
        return 0;
    while (!st->rx_queue.empty()) {
        rx_entry entry = std::move(st->rx_queue.front());
        st->rx_queue.pop_front();
        st->rx_bytes -= entry.data.size();
        if (entry.ack)
            return 1;
        dev_log(dev, KD_LOG_INFO, "Received unexpected message (%zu bytes)", entry.data.size());
    }
    return 0;
}

void framing_stx_transmit(KD_t *dev, int resend)
{
    stx_state *st = state(dev);
    if (!st)
        return;
    if (resend)
        resend_last(st);
    else
        send_next(st);
}

void framing_stx_send_ack(KD_t *dev, int ack)
{
    stx_state *st = state(dev);
    if (!st)
        return;
    write_control(st, ack ? ACK : NAK);
    if (!ack)
        start_resend_timer(st);
}

framing_stx_counts framing_stx_get_counts(KD_t *dev)
{
    stx_state *st = state(dev);
    if (!st)
        return framing_stx_counts{};
    framing_stx_counts c = st->counts;
    c.queued = st->rx_queue.size();
    c.queued_bytes = st->rx_bytes;
    return c;
}
