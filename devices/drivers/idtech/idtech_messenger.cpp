// The ID TECH messenger: sends a command as one frame, keeps its data and
// writes it again every resend interval (or when a check asks for it after
// a NAK that may be retried) until an answer stops it or the resends allowed
// per message are used up. It tells the io layers, with each new message,
// how often the one before went out and what the new one's first answer
// carries (what the send state said of it), for them to tell a late
// answer to a copy from the new message's own.
//
// Invariant: every send and every resend starts from a clean slate: input
// not yet taken is discarded (with a WARN line) and the io layers' buffers
// are emptied, so the answer a receive state takes is never one to an
// earlier message. A new send always stops the timer and counts from 0.
#include <cstring>
#include <utility>

#include "idtech.h"
#include "kstd/codec.h"

namespace {

// Drops what the device has received and no receive state took.
void discard_unread(KD_t *dev, const char *what)
{
    if (dev->rx_parser && !K_parser_empty(dev->rx_parser)) {
        dev_log(dev, KD_LOG_WARN, "%s", what);
        K_parser_clear(dev->rx_parser);
    }
}

bool write_last(idtech_messenger_t *m)
{
    KD_t *dev = m->device;
    // Bytes of an earlier frame that the io did not take would corrupt
    // this one: the frame goes out on its own.
    K_buf_clear(dev->tx_buf);
    return idtech_frame_write(dev->io, dev->tx_buf, K_buf_data(m->last_message), K_buf_len(m->last_message));
}

bool resend(idtech_messenger_t *m)
{
    K_event_timer_stop(m->resend_timer);
    if (m->resend_count >= m->max_resends)
        return false;
    KD_t *dev = m->device;
    dev_log(dev, KD_LOG_INFO, "IDTECH messenger - RESEND!");
    if (K_buf_len(m->last_message) == 0)
        return true;
    discard_unread(dev, "IDTECH message resend - unexpected messages received, discarding before next resend");
    idtech_io_reset(dev);
    ++m->resend_count;
    write_last(m);
    if (m->resend_count < m->max_resends)
        K_event_timer_start(m->resend_timer, m->resend_interval_ms);
    return true;
}

void resend_fired(K_event_timer_t *, void *arg)
{
    resend(static_cast<idtech_messenger_t *>(arg));
}

} // namespace

idtech_messenger_t *idtech_messenger_create(KD_t *dev)
{
    if (!dev || !dev->loop)
        return nullptr;
    auto *m = new idtech_messenger_t;
    m->device = dev;
    m->last_message = K_buf_create(64);
    m->resend_timer = K_event_timer_add(dev->loop, resend_fired, m, K_EVENT_TIMER_ONESHOT);
    if (!m->last_message || !m->resend_timer) {
        idtech_messenger_destroy(m);
        return nullptr;
    }
    return m;
}

void idtech_messenger_destroy(idtech_messenger_t *m)
{
    if (!m)
        return;
    K_event_timer_remove(m->resend_timer);
    K_buf_destroy(m->last_message);
    delete m;
}

bool idtech_messenger_send(idtech_messenger_t *m, const uint8_t *data, size_t len)
{
    if (!m)
        return false;
    K_event_timer_stop(m->resend_timer);
    // What was said of this message's answer holds for this send alone.
    const idtech_answer_form_t said = std::exchange(m->next_answer, idtech_answer_form_t{});
    KD_t *dev = m->device;
    if (!dev || !data || len == 0)
        return false;
    discard_unread(dev, "IDTECH message send - unexpected messages received, discarding before next send");
    idtech_io_reset(dev);
    // Answers to the last message's copies may still be on their way; what
    // this one's answer carries tells the layers which of them could be its
    // own.
    idtech_io_next_message(dev, K_buf_len(m->last_message) ? m->resend_count + 1 : 0, said);
    m->resend_count = 0;
    K_buf_clear(m->last_message);
    K_buf_add_bytes(m->last_message, data, len);
    const bool written = write_last(m);
    if (m->max_resends > 0)
        K_event_timer_start(m->resend_timer, m->resend_interval_ms);
    return written;
}

bool idtech_messenger_send_hex(idtech_messenger_t *m, const char *hex)
{
    if (!m)
        return false;
    size_t n = 0;
    int err = K_OK;
    uint8_t *data = hex ? K_bincodec_decode_str_alloc(K_BINCODEC_HEX, hex, &n, &err) : nullptr;
    if (!data) {
        dev_log(m->device, KD_LOG_WARN, "IDTECH message send - programmer error, badly-encoded HEX input!");
        return false;
    }
    const bool ok = idtech_messenger_send(m, data, n);
    K_free(data);
    return ok;
}

bool idtech_messenger_expect(idtech_messenger_t *m, idtech_answer_t kind, const char *header_hex)
{
    if (!m)
        return false;
    m->next_answer = idtech_answer_form_t{};
    if (kind != IDTECH_ANSWER_HEADER) {
        m->next_answer.kind = kind == IDTECH_ANSWER_ALONE ? IDTECH_ANSWER_ALONE : IDTECH_ANSWER_UNKNOWN;
        return true;
    }
    size_t n = 0;
    int err = K_OK;
    uint8_t *header = header_hex ? K_bincodec_decode_str_alloc(K_BINCODEC_HEX, header_hex, &n, &err) : nullptr;
    const bool ok = header && n > 0 && n <= IDTECH_ANSWER_HEADER_MAX;
    if (ok) {
        m->next_answer.kind = IDTECH_ANSWER_HEADER;
        memcpy(m->next_answer.header, header, n);
        m->next_answer.header_len = n;
    }
    K_free(header);
    return ok;
}

bool idtech_messenger_resend_now(idtech_messenger_t *m)
{
    return m && resend(m);
}

bool idtech_messenger_can_resend(const idtech_messenger_t *m)
{
    return m && m->resend_count < m->max_resends;
}

void idtech_messenger_stop(idtech_messenger_t *m)
{
    if (m)
        K_event_timer_stop(m->resend_timer);
}

void idtech_messenger_set_max_resends(idtech_messenger_t *m, uint64_t n)
{
    if (m)
        m->max_resends = n;
}

void idtech_messenger_set_interval(idtech_messenger_t *m, uint64_t ms)
{
    if (m)
        m->resend_interval_ms = ms;
}

uint64_t idtech_messenger_get_max_resends(const idtech_messenger_t *m)
{
    return m ? m->max_resends : 0;
}

uint64_t idtech_messenger_get_interval(const idtech_messenger_t *m)
{
    return m ? m->resend_interval_ms : 0;
}
