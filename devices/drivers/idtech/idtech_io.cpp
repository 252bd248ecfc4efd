// The two io layers of the ID TECH readers, stacked on the device's
// connection by the reader driver's io_attach slot:
//   "IDTECH_HID"    frames travel in 65-byte reports: report id 0, a control
//                   byte (bits 0-5 the data bytes in this report, 0x80 more
//                   reports of the frame follow, 0x40 the device reports an
//                   error), 63 data bytes. Writes are cut into reports; reads
//                   reassemble whole frames.
//   "IDTECH_SERIAL" frames are cut out of the serial byte stream; writes
//                   pass through.
// Both hand whole frames up, one at a time, and let a read event reach the
// device only once a whole frame is queued. Both pass over the answers to
// the copies of the message before the current one that come after it was
// sent and cannot answer the current one (a reader slow to answer may
// answer every copy the messenger sent, some or none).
//
// Invariant: no frame of more than IDTECH_MAX_RX_DATA data bytes is ever
// handed up, over either layer; a frame in error (HID error bit, bad start
// or end byte, a size that does not match its length field) is dropped
// whole and silently: the messenger's resend and the operation timer decide
// what follows. A layer's memory holds at most one frame in the making, the
// whole frames not yet read and the first answer of the last two messages.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "idtech.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t report_size = 65;   // report id, control byte, 63 data bytes
constexpr size_t report_data = 63;
constexpr uint8_t ctrl_more = 0x80;
constexpr uint8_t ctrl_error = 0x40;
constexpr uint8_t ctrl_count = 0x3F;
constexpr size_t max_frame = IDTECH_MAX_RX_DATA + IDTECH_FRAME_OVERHEAD;
constexpr size_t serial_chunk = 1024;
// Serial input is cut into frames at least this often while a burst is read.
constexpr size_t serial_cut_every = 16 * 1024;

const char *const hid_name = "IDTECH_HID";
const char *const serial_name = "IDTECH_SERIAL";

// The answers still owed to copies of the message before the current one.
// A reader that answers a message only after the messenger sent it again
// may answer each copy, and the later answers can reach us once the next
// message has gone; or it may ignore a copy, and nothing more comes. Each
// late answer is the same as the first answer that came to that message
// and comes ahead of the current message's own (the reader answers in
// order), so as many frames equal to it as its copies went unanswered are
// owed, and no rule on order or timing alone tells them from the current
// message's own answer when that is the same frame. What an ACK carries
// does: an owed frame is passed over unless it is an ACK that can answer
// the current message, by what its first answer carries after the ACK (a
// response header of its own, or nothing). One that can is taken: it is
// the current message's own answer, or a late one to the same bytes, and
// which, nothing tells. Either way it uses up one of the frames alike that
// may still come: those owed and the current message's own, one per copy.
// What is left of them is owed to the message after (which passes them
// over where it cannot draw them); once as many have come as there were,
// nothing is owed. A refusal carries its status alone, nothing of its
// command: owed, it is passed over, as is anything where nothing was told
// of the current message's answer. An answer of another kind shows the
// reader has moved on: nothing more of the message before comes; a frame
// that cannot answer the current message at all (a key press, a display
// message) shows nothing and counts for nothing.
struct late_answers {
    enum class fit { yes, no, unknown };

    idtech_answer_form_t form; // what the current message's first answer carries
    bytes first;     // the first answer that came since the current message was sent
    size_t came = 0; // answers that came since then, owed frames taken among them
    bytes owed;      // the first answer to the message before
    size_t left = 0; // frames equal to it that may still come (less those taken: see next_message)

    // Whether a whole frame can answer a message of the form.
    static fit answers(const idtech_answer_form_t &form, const bytes &frame)
    {
        if (form.kind == IDTECH_ANSWER_UNKNOWN || frame.size() <= IDTECH_FRAME_OVERHEAD)
            return fit::unknown;
        const uint8_t *d = frame.data() + 3; // the data, after STX and the length
        const size_t n = frame.size() - IDTECH_FRAME_OVERHEAD;
        if (d[0] == IDTECH_NAK)
            return fit::unknown;
        if (d[0] != IDTECH_ACK)
            return fit::no;
        if (form.kind == IDTECH_ANSWER_ALONE)
            return n == 1 ? fit::yes : fit::no;
        return n > form.header_len && memcmp(d + 1, form.header, form.header_len) == 0 ? fit::yes : fit::no;
    }

    // A new message goes out; the one before went out `copies` times.
    void next_message(size_t copies, const idtech_answer_form_t &next)
    {
        // Frames equal to its first answer that may still come: one per
        // copy, and what was still owed when that answer was an owed frame
        // (an answer of another kind has set `left` to 0), less every
        // answer that came, late or its own.
        const size_t may_come = left + copies;
        owed.swap(first);
        first.clear();
        left = owed.empty() ? 0 : may_come - std::min(may_come, came);
        came = 0;
        form = next;
    }
    // False when the frame is an answer owed to a copy: it is passed over.
    bool takes(const bytes &frame)
    {
        const fit f = answers(form, frame);
        if (left > 0 && frame == owed) {
            if (f != fit::yes) {
                --left;
                return false;
            }
        } else if (f != fit::no) {
            left = 0;
        }
        if (f != fit::no && came++ == 0)
            first = frame;
        return true;
    }
};

// Whole frames waiting for the reader, handed out byte-wise; one read never
// reaches past the end of a frame.
struct frame_queue {
    std::deque<bytes> frames; // in arrival order
    bytes handing_out;        // the frame being read out
    size_t out_pos = 0;       // bytes of it already read
    late_answers late;        // outlives a reset: it spans a message's resends

    void arrived(bytes frame)
    {
        if (late.takes(frame))
            frames.push_back(std::move(frame));
    }

    bool ready() const { return !frames.empty() || out_pos < handing_out.size(); }
    void clear()
    {
        frames.clear();
        handing_out.clear();
        out_pos = 0;
    }
    int read(uint8_t *buf, size_t *len)
    {
        if (!buf || !len || *len == 0)
            return K_EINVAL;
        if (out_pos >= handing_out.size()) {
            handing_out.clear();
            out_pos = 0;
            if (frames.empty()) {
                *len = 0;
                return K_EWOULDBLOCK;
            }
            handing_out = std::move(frames.front());
            frames.pop_front();
        }
        const size_t n = std::min(*len, handing_out.size() - out_pos);
        memcpy(buf, handing_out.data() + out_pos, n);
        out_pos += n;
        if (out_pos >= handing_out.size()) {
            handing_out.clear();
            out_pos = 0;
        }
        *len = n;
        return K_OK;
    }
};

// ---------------------------------------------------------------- HID

struct hid_state {
    bytes report_buf;          // bytes read that do not yet make a whole report
    bytes assembling;          // the frame being reassembled
    frame_queue queue;
    uint32_t discarding = 0;   // the reports of the current frame are thrown away
    uint32_t length_check = 1; // only frames matching their length field are queued

    void reset()
    {
        report_buf.clear();
        assembling.clear();
        queue.clear();
        discarding = 0;
    }
};

// One report of the frame being reassembled.
void hid_take_report(hid_state *st, const uint8_t *report)
{
    const uint8_t c = report[1];
    const size_t count = c & ctrl_count;
    if ((c & ctrl_error) || st->assembling.size() + count > max_frame)
        st->discarding = 1;
    if (st->discarding) {
        st->assembling.clear();
        if (!(c & ctrl_more))
            st->discarding = 0;
        return;
    }
    st->assembling.insert(st->assembling.end(), report + 2, report + 2 + count);
    if (c & ctrl_more)
        return;
    bytes frame;
    frame.swap(st->assembling);
    if (frame.empty())
        return;
    if (st->length_check) {
        if (frame.size() <= 5)
            return;
        const size_t n = static_cast<size_t>(frame[1]) | static_cast<size_t>(frame[2]) << 8;
        if (frame.size() != n + IDTECH_FRAME_OVERHEAD)
            return;
    }
    st->queue.arrived(std::move(frame));
}

int layer_init(K_io_t *, K_io_layer_t *, void *)
{
    return K_OK;
}

int hid_read(K_io_t *, K_io_layer_t *, void *handle, uint8_t *buf, size_t *len)
{
    return static_cast<hid_state *>(handle)->queue.read(buf, len);
}

int hid_write(K_io_t *io, K_io_layer_t *layer, void *, const uint8_t *data, size_t *len)
{
    if (!data || !len || *len == 0)
        return K_EINVAL;
    const size_t total = *len;
    size_t done = 0;
    int rc = K_OK;
    while (done < total) {
        const size_t piece = std::min(report_data, total - done);
        uint8_t report[report_size] = {};
        report[0] = 0;
        report[1] = static_cast<uint8_t>(piece | (total - done > piece ? ctrl_more : 0));
        memcpy(report + 2, data + done, piece);
        size_t written = report_size;
        rc = K_io_layer_write(io, layer, report, &written);
        if (rc == K_OK && written != report_size)
            rc = K_EIO; // a report is all or nothing
        if (rc != K_OK)
            break;
        done += piece;
    }
    if (done == 0)
        return rc;
    *len = done;
    return K_OK;
}

int hid_event(K_io_t *io, K_io_layer_t *layer, void *handle, int event)
{
    if (event != K_IO_EVENT_READ)
        return K_IO_LAYER_PASS;
    auto *st = static_cast<hid_state *>(handle);
    for (;;) {
        bool whole = true;
        while (st->report_buf.size() < report_size) {
            uint8_t chunk[report_size];
            size_t n = report_size - st->report_buf.size();
            if (K_io_layer_read(io, layer, chunk, &n) != K_OK || n == 0) {
                whole = false;
                break;
            }
            st->report_buf.insert(st->report_buf.end(), chunk, chunk + n);
        }
        if (!whole)
            break;
        hid_take_report(st, st->report_buf.data());
        st->report_buf.erase(st->report_buf.begin(), st->report_buf.begin() + report_size);
    }
    return st->queue.ready() ? K_IO_LAYER_PASS : K_IO_LAYER_SWALLOW;
}

void layer_unregister(K_io_t *, K_io_layer_t *, void *)
{
}

void hid_destroy(void *handle)
{
    delete static_cast<hid_state *>(handle);
}

// ---------------------------------------------------------------- serial

struct serial_state {
    bytes input; // bytes read and not yet cut into frames
    frame_queue queue;

    void reset()
    {
        input.clear();
        queue.clear();
    }
};

void serial_cut(serial_state *st)
{
    size_t at = 0;
    bytes &in = st->input;
    while (in.size() - at >= 3) {
        if (in[at] != IDTECH_STX) {
            in.clear();
            return;
        }
        const size_t n = static_cast<size_t>(in[at + 1]) | static_cast<size_t>(in[at + 2]) << 8;
        if (n > IDTECH_MAX_RX_DATA) {
            in.clear();
            return;
        }
        if (in.size() - at < n + IDTECH_FRAME_OVERHEAD)
            break;
        if (in[at + n + 5] != IDTECH_ETX) {
            in.clear();
            return;
        }
        st->queue.arrived(
            bytes(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n + IDTECH_FRAME_OVERHEAD)));
        at += n + IDTECH_FRAME_OVERHEAD;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
}

int serial_read(K_io_t *, K_io_layer_t *, void *handle, uint8_t *buf, size_t *len)
{
    return static_cast<serial_state *>(handle)->queue.read(buf, len);
}

int serial_event(K_io_t *io, K_io_layer_t *layer, void *handle, int event)
{
    if (event != K_IO_EVENT_READ)
        return K_IO_LAYER_PASS;
    auto *st = static_cast<serial_state *>(handle);
    // Everything the port holds, cut into frames as it comes: a burst never
    // grows the input past one cut's worth.
    for (;;) {
        uint8_t chunk[serial_chunk];
        size_t n = sizeof chunk;
        if (K_io_layer_read(io, layer, chunk, &n) != K_OK || n == 0)
            break;
        st->input.insert(st->input.end(), chunk, chunk + n);
        if (st->input.size() >= serial_cut_every)
            serial_cut(st);
    }
    serial_cut(st);
    return st->queue.ready() ? K_IO_LAYER_PASS : K_IO_LAYER_SWALLOW;
}

void serial_destroy(void *handle)
{
    delete static_cast<serial_state *>(handle);
}

template <typename State>
int add_layer(K_io_t *io, const char *name, K_io_callbacks_t *callbacks, void (*destroy)(void *))
{
    auto *st = new State;
    const int rc = callbacks ? K_io_layer_add(io, name, callbacks, st) : K_ENOMEM;
    K_io_callbacks_destroy(callbacks);
    if (rc != K_OK)
        destroy(st);
    return rc;
}

// Calls fn on the handle of every layer of that name on io.
template <typename State, typename Fn>
void each_layer(K_io_t *io, const char *name, Fn fn)
{
    if (!io)
        return;
    K_io_layer_t *layer = K_io_layer_acquire_next(io, name, nullptr);
    while (layer) {
        fn(static_cast<State *>(K_io_layer_handle(layer)));
        K_io_layer_t *next = K_io_layer_acquire_next(io, name, layer);
        K_io_layer_release(layer);
        layer = next;
    }
}

} // namespace

int idtech_hid_add(K_io_t *io)
{
    if (!io)
        return K_EINVAL;
    return add_layer<hid_state>(
        io, hid_name, K_io_callbacks_create(layer_init, hid_read, hid_write, hid_event, layer_unregister, hid_destroy),
        hid_destroy);
}

int idtech_serial_add(K_io_t *io)
{
    if (!io)
        return K_EINVAL;
    return add_layer<serial_state>(
        io, serial_name,
        K_io_callbacks_create(layer_init, serial_read, nullptr, serial_event, layer_unregister, serial_destroy),
        serial_destroy);
}

void idtech_hid_reset(K_io_t *io)
{
    each_layer<hid_state>(io, hid_name, [](hid_state *st) { st->reset(); });
}

void idtech_serial_reset(K_io_t *io)
{
    each_layer<serial_state>(io, serial_name, [](serial_state *st) { st->reset(); });
}

void idtech_hid_next_message(K_io_t *io, size_t copies, const idtech_answer_form_t &form)
{
    each_layer<hid_state>(io, hid_name, [&](hid_state *st) { st->queue.late.next_message(copies, form); });
}

void idtech_serial_next_message(K_io_t *io, size_t copies, const idtech_answer_form_t &form)
{
    each_layer<serial_state>(io, serial_name, [&](serial_state *st) { st->queue.late.next_message(copies, form); });
}

void idtech_hid_set_length_check(K_io_t *io, bool on)
{
    each_layer<hid_state>(io, hid_name, [on](hid_state *st) { st->length_check = on ? 1 : 0; });
}
