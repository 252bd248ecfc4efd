// Request server: connections, request reading, records' run tasks, answers.
//
// Invariant: a connection is named by its key (its number, never reused),
// which is what a route holds in place of the io; a route whose connection
// went away finds nothing and its answers go nowhere.
// Records are named by id wherever work is queued (see txn.h).
#include "pravine/reqserver.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kdevices/kd_device.h"
#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "delivery.h"
#include "pravine/codec.h"
#include "pravine/dialog_use.h"
#include "pravine/dispatch.h"
#include "pravine/flows.h"
#include "pravine/reply_writer.h"
#include "pravine/gui.h"
#include "pravine/http_codec.h"
#include "kalvex/input_budget.h"
#include "pravine/request_reader.h"
#include "pravine/xml_codec.h"
#include "pravine/listener.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/registry.h"

// A warning a peer can draw once for every few bytes it sends: the first
// few go into the log as they come; past them the log tells how many more
// came, at most once a second per connection (and once more as it ends).
struct collapsed_warning {
    uint64_t seen = 0;      // in all
    uint64_t quiet = 0;     //   of which the log has not told yet
    uint64_t logged_ms = 0; //   when it last told of them (monotonic)
};

struct rs_conn {
    uint64_t num = 0;
    K_io_t *io = nullptr;             // NULL for an in-process client
    void *key = nullptr;              // what routes hold: the number, never reused
    req_reader_t *rd = nullptr;       // unread input and where reading it got to
    K_buf_t *out = nullptr;           // answers of an in-process client
    uint64_t out_total = 0;           // bytes ever added to out
    delivery_ledger ledger;           // approvals answered here not yet delivered
    const char *close_why = nullptr;  // why the server closed it (a fixed text)
    const char *close_due = nullptr;  // a write crossed a bound: why it closes once the reply's
                                      //   bookkeeping is done (a fixed text)
    std::vector<uint64_t> bound;      // records answering here
    K_event_timer_t *timer = nullptr; // what the connection waits for must come in time:
    int timing = 0;                   //   TIMING_REQUEST, TIMING_IDLE, TIMING_ANSWERS or none (0)
    uint64_t idle_since = 0;          // while TIMING_IDLE: when it became idle (monotonic ms)
    uint32_t framing = ROUTE_FRAMING_STX; // of the last request read (for a refusal)
    bool closing = false;
    bool refusing = false;            // over the cap: answer "busy" once, then close
    bool stopped = false;             // no more input is read: it closes after its answers
    bool input_ended = false;         // the peer ended its sending (it may still read)
    uint64_t answers_by = 0;          //   when its answers must be out (monotonic ms)
    bool held = false;                // input not read until the peer reads its answers
    bool heavy = false;               // held, or kept much input, at some time: it may leave
                                      //   much free memory behind
    collapsed_warning unparsed;       // requests that could not be parsed
    collapsed_warning holds;          // times its reading stopped for its answers
    bool turn_queued = false;         // its next turn is queued (turn_task)
    uint64_t closer = 0;              // the error record that closes it, run once the
                                      //   records read before it have answered (0: none)
};

namespace {

// What a connection's timer stands for: a request begun must be complete
// in time; a connection without a request (none arriving, none being
// answered) is closed once it has been idle long enough; a peer that ended
// its sending must take its answers within the request time from then.
enum { TIMING_NONE = 0, TIMING_REQUEST = 1, TIMING_IDLE = 2, TIMING_ANSWERS = 3 };

reqserver_limits_t g_limits = {2048, CODEC_MAX_MESSAGE, (size_t)64 << 20, 60000, 300000, 300000,
                               (size_t)256 << 10, (size_t)16 << 20, 5000};
// Requests of one connection being answered at once: the next one is read
// when one of them is done.
const size_t kMaxInFlight = 64;
// What a connection's io (and TLS beneath it) may hold of its input before
// the request reader takes it. While reading is held that is all that is
// taken from the socket: the rest waits there and TCP's window stops the
// peer, however much it sends. A request larger than this still comes
// whole: the reader gathers it across reads, within the input budget.
const size_t kConnInput = (size_t)64 << 10;
// What a connection's reader holds as its own: only input beyond it is
// taken from the input budget, so a connection within it is never refused
// because others filled the budget.
const size_t kOwnInput = (size_t)256 << 10;
// What one connection may do in one turn before the other ready
// connections have theirs: the requests it takes from its input, and the
// bytes it reads (only once it has no request left but the one being
// gathered). However much a peer sends, the others wait for one turn of
// its work at a time, and its reader holds at most a turn's bytes beyond
// the request it gathers.
const size_t kTurnRequests = 64;
const size_t kTurnBytes = (size_t)64 << 10;
bool g_up = false;
std::unordered_map<void *, rs_conn *> g_conns;
uint64_t g_next_conn = 1;
size_t g_refusing = 0;
size_t g_closing = 0; // served connections (not refusing) already closing
input_budget_t *g_budget = nullptr; // unread input of all connections together
std::vector<uint64_t> g_waiting;    // parked records
bool g_modify_pending = false;
K_event_timer_t *g_reaper = nullptr;
K_event_timer_t *g_trim = nullptr; // gives free memory back once heavy connections have gone
reqserver_stats_t g_stats = {};

const char *const kBusyText = "Server busy, try again later";

rs_conn_t *conn_of_key(void *key)
{
    if (!key)
        return nullptr;
    auto it = g_conns.find(key);
    return it == g_conns.end() ? nullptr : it->second;
}

void close_conn(rs_conn_t *c, const char *why, bool untaken = false);

// The connection's output as the delivery bookkeeping reads it.
delivery_output output_of(const rs_conn_t *c) { return {c->io, c->out, c->out_total}; }

// Answers written and not yet taken by the peer.
size_t unread_output(rs_conn_t *c) { return delivery_unread(output_of(c)); }

// Forgets the approvals whose answers reached the peer's machine. With
// ended, the connection is over: those whose answers never did are taken
// back (none of their bytes arrives later).
void settle_unsent(rs_conn_t *c, bool ended, const char *why) { c->ledger.settle(output_of(c), ended, why); }

// A write that crosses a bound (the output budget, a failed write) closes
// the connection, dropping what was not sent. When a reply's bookkeeping
// follows the write (deferred), the close waits until it is done: an
// approval in that very reply is then kept before its bytes are dropped,
// and taken back with the others.
void close_after_write(rs_conn_t *c, const char *why, bool deferred)
{
    if (!deferred) {
        close_conn(c, why, true);
        return;
    }
    if (!c->close_due)
        c->close_due = why;
}

void close_if_due(rs_conn_t *c)
{
    if (!c || !c->close_due)
        return;
    const char *why = c->close_due;
    c->close_due = nullptr;
    close_conn(c, why, true);
}

// A peer that leaves more than the budget of its answers unread is closed:
// its records still running are canceled as for any connection gone.
// Whether the bytes were queued on the connection (they may still never go
// out: the connection may end first).
bool write_bytes(rs_conn_t *c, const void *data, size_t len, bool deferred = false)
{
    if (!c || c->closing || c->close_due)
        return false;
    if (!len)
        return true;
    const int rc = c->io ? K_io_write(c->io, data, len, nullptr) : K_buf_add_bytes(c->out, data, len);
    if (rc != K_OK && rc != K_EWOULDBLOCK) {
        log_msg(LOG_FAIL, c, LOG_CAT_CONN, "[CONN 0x%0llX] Answer of %zu bytes could not be written (%s); closing",
                static_cast<unsigned long long>(c->num), len, K_strerror(rc));
        close_after_write(c, "an answer could not be written", deferred);
        return false;
    }
    if (!c->io)
        c->out_total += len;
    const size_t unread = unread_output(c);
    if (unread > g_limits.output_budget) {
        log_msg(LOG_WARN, c, LOG_CAT_CONN,
                "[CONN 0x%0llX] Output budget of %zu bytes exhausted (%zu bytes of answers unread); closing",
                static_cast<unsigned long long>(c->num), g_limits.output_budget, unread);
        close_after_write(c, "the output budget was exhausted", deferred);
    }
    settle_unsent(c, false, nullptr);
    return true;
}

// Closes the connection: its answers are written first and the close waits
// until the peer's machine acknowledged them (within the close wait).
// untaken: the server closes it because its answers were not taken; an
// approval among them not yet sent is then dropped at once with the rest (a
// reset), and taken back, rather than left to arrive after that.
void close_conn(rs_conn_t *c, const char *why, bool untaken)
{
    if (!c || c->closing)
        return;
    c->closing = true;
    c->close_why = why;
    if (!c->refusing)
        g_closing++;
    if (c->timer)
        K_event_timer_stop(c->timer);
    c->timing = TIMING_NONE;
    if (!c->io)
        return;
    if (untaken && !c->ledger.empty())
        K_io_abort(c->io);
    else
        K_io_disconnect(c->io);
}

void conn_timeout(K_event_timer_t *, void *arg)
{
    auto *c = static_cast<rs_conn_t *>(arg);
    const char *why = "a request was not completed in time";
    if (c->held || c->timing == TIMING_ANSWERS) {
        why = "its answers were not taken in time";
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "[CONN 0x%0llX] Answers not taken in time; closing the connection",
                static_cast<unsigned long long>(c->num));
    } else if (c->timing == TIMING_IDLE) {
        why = "it was idle too long";
        log_msg(LOG_INFO, c, LOG_CAT_CONN, "[CONN 0x%0llX] No request for %llu s; closing the connection",
                static_cast<unsigned long long>(c->num),
                static_cast<unsigned long long>(g_limits.idle_timeout_ms / 1000));
    } else {
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "[CONN 0x%0llX] Request not completed in time; closing the connection",
                static_cast<unsigned long long>(c->num));
    }
    close_conn(c, why, true);
}

// Sets the connection's timer for what it now waits for: a request begun
// (bytes buffered) must complete within the request time, counted from its
// first bytes; a connection with nothing buffered and no record to answer
// is idle, and closed after the idle time; one whose records are being
// answered waits as long as they take.
void rearm(rs_conn_t *c)
{
    if (!c || !c->timer || c->closing || c->refusing)
        return;
    int want = TIMING_NONE;
    if (c->input_ended)
        want = TIMING_ANSWERS; // its answers' time runs from the end of its sending, once
    else if (c->stopped)
        want = TIMING_NONE; // it closes once its answers are out
    else if (req_reader_buffered(c->rd) > 0)
        want = TIMING_REQUEST;
    else if (c->bound.empty())
        want = TIMING_IDLE;
    if (want == c->timing)
        return;
    K_event_timer_stop(c->timer);
    c->timing = want;
    c->idle_since = want == TIMING_IDLE ? K_time_monotonic_ms() : 0;
    if (want == TIMING_REQUEST)
        K_event_timer_start(c->timer, g_limits.request_timeout_ms);
    else if (want == TIMING_ANSWERS)
        K_event_timer_start(c->timer, c->answers_by > K_time_monotonic_ms() ? c->answers_by - K_time_monotonic_ms() : 1);
    else if (want == TIMING_IDLE)
        K_event_timer_start(c->timer, g_limits.idle_timeout_ms);
}

// The served connection that has been idle longest, or NULL when none is
// idle.
rs_conn_t *longest_idle()
{
    rs_conn_t *best = nullptr;
    for (const auto &[key, c] : g_conns)
        if (c->timing == TIMING_IDLE && !c->closing && !c->refusing && (!best || c->idle_since < best->idle_since ||
                                                                      (c->idle_since == best->idle_since && c->num < best->num)))
            best = c;
    return best;
}

void reaper_cb(K_event_timer_t *, void *) { txn_reap_devices(0); }

// The buffers of a held connection, or of one that kept much input (a large
// request, or one that never ended), freed, leave free pages in the middle
// of the heap, where free() does not hand them back: after a flood of such
// peers the process would stay as large as at its height. Once they have
// gone (a moment after the last, so that their io objects are freed too)
// the free pages go back to the system.
void trim_cb(K_event_timer_t *, void *) { malloc_trim(0); }

// Puts a canceled record on "Canceling transaction" (once), with the
// result a cancel gives.
void begin_cancel_flow(txn_t *txn)
{
    txn->guard.cancel_flow_started = 1;
    K_state_machine_destroy(txn->core.machine);
    txn->core.machine = flow_build_slot(FLOW_SLOT_CANCEL);
    txn_response_add_merchant(txn);
}

void set_cancel_result(txn_t *txn)
{
    if (txn->guard.cancel_overruled)
        return;
    if (txn->guard.cancel_reason == TXN_CANCEL_CANCELED)
        txn_set_result_msg(txn, RESULT_CANCELED, "Transaction canceled");
    else
        txn_set_result_msg(txn, RESULT_TIMEOUT, "Transaction timeout");
}

// An approved payment whose answer could not be delivered: it is reversed.
bool approval_undelivered(const txn_t *txn) { return txn->guard.undelivered && delivery_approval_to_undo(txn); }

// The dialog's status text is the description of the last state a run
// entered, posted once when the run stops: the states a run passes through
// (a dozen at a time) would be on screen for microseconds, and every text
// posted wakes the dialog's thread.
void status_note(txn_t *txn, const char *d)
{
    const size_t n = strnlen(d, sizeof txn->core.status_text - 1);
    std::memcpy(txn->core.status_text, d, n);
    txn->core.status_text[n] = 0;
}

void status_post(txn_t *txn)
{
    if (txn->dev.dialog_in_use && txn->core.status_text[0])
        gui_set_status(txn->core.status_text);
    txn->core.status_text[0] = 0;
}

// Posts the run's status text when a run function returns, by whichever
// path, unless the record is gone by then.
class status_at_run_end {
public:
    explicit status_at_run_end(txn_t *txn) : token_(txn_token(txn)) {}
    ~status_at_run_end()
    {
        if (txn_t *txn = txn_from_token(token_))
            status_post(txn);
    }
    status_at_run_end(const status_at_run_end &) = delete;
    status_at_run_end &operator=(const status_at_run_end &) = delete;

private:
    void *token_;
};

void trace_cb(K_state_machine_t *, const K_state_machine_trace_t *ev, void *arg)
{
    txn_t *txn = txn_from_token(arg);
    if (!txn || !ev)
        return;
    const char *d = ev->description ? ev->description : "";
    if (txn->dev.dialog_in_use && *d && ev->event == K_SM_TRACE_ENTER)
        status_note(txn, d);
    if (!*d)
        return;
    if (ev->event == K_SM_TRACE_ENTER)
        log_msg(LOG_STATE, txn, LOG_CAT_TRAN, "[P_ID %s] State %s", txn->core.p_id ? txn->core.p_id : "", d);
    else if (ev->event == K_SM_TRACE_WAIT)
        log_msg(LOG_STATE, txn, LOG_CAT_TRAN, "[P_ID %s] State %s: WAIT", txn->core.p_id ? txn->core.p_id : "", d);
}

// Whether the answer was queued on its connection (deferred: see
// close_after_write).
bool send_in_framing(route_t *route, const K_hash_dict_t *dict, const char *raw, bool deferred = false)
{
    rs_conn_t *c = route ? conn_of_key(route->connection) : nullptr;
    if (!c || c->closing || c->close_due)
        return false;
    K_buf_t *buf = K_buf_create(256);
    if (!buf)
        return false;
    bool queued = false;
    codec_notes_t notes = {0, 0};
    int rc = route->framing == ROUTE_FRAMING_XML ? xml_write_reply(buf, route, dict, raw, &notes)
                                                 : stx_write_reply(buf, route, dict, raw, &notes);
    if (notes.skipped_keys || notes.altered_values)
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "[CONN 0x%0llX] Reply: %zu keys left out, %zu values altered",
                static_cast<unsigned long long>(c->num), notes.skipped_keys, notes.altered_values);
    if (rc == K_OK) {
        queued = write_bytes(c, K_buf_data(buf), K_buf_len(buf), deferred);
        g_stats.answers++;
    } else {
        log_msg(LOG_FAIL, c, LOG_CAT_CONN, "[CONN 0x%0llX] Reply could not be written: %s",
                static_cast<unsigned long long>(c->num), K_strerror(rc));
    }
    K_buf_destroy(buf);
    return queued;
}

// Sends a record's reply. An approval in it is followed until its bytes
// have gone out: when they never do (the connection ends first, also inside
// this very write, or had ended or was closing already) it is taken back,
// as for a point of sale that went away.
void send_reply(txn_t *txn)
{
    rs_conn_t *c = route_conn(txn->core.route);
    const bool queued = send_in_framing(txn->core.route, txn->answer.reply, nullptr, true);
    if (queued)
        c->ledger.replied(txn, output_of(c));
    else
        delivery_not_replied(txn, c && c->close_due    ? c->close_due
                                  : c && c->close_why ? c->close_why
                                                      : "the connection had ended");
    close_if_due(c);
}

// A connection that cannot be served (over the cap, over the budget)
// answers its request with the busy text and closes.
void refuse(rs_conn_t *c, route_t *route)
{
    g_stats.refused++;
    route_send_error(route, RESULT_INVALID_USE, "%s", kBusyText);
    close_conn(c, "the server was busy");
}

void queue_error(rs_conn_t *c, route_t *&route, K_hash_dict_t *dict, uint32_t code, const char *err, bool close);

// The unread input of all connections together is at its budget: this
// connection is answered with the busy text in the framing of its last
// request, and closed; with requests read before still being answered,
// after their answers (what it holds of its input is dropped meanwhile,
// which gives the budget back).
void refuse_over_budget(rs_conn_t *c)
{
    if (c->stopped)
        return; // it reads no more, and closes after the answers queued
    route_t *route = route_create();
    K_hash_dict_t *dict = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (route && dict) {
        route->connection = static_cast<K_io_t *>(c->key);
        route->framing = c->framing;
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "[CONN 0x%0llX] Input budget of %zu bytes exhausted; refusing",
                static_cast<unsigned long long>(c->num), input_budget_limit(g_budget));
        if (c->bound.empty()) {
            refuse(c, route);
        } else {
            g_stats.refused++;
            req_reader_drop(c->rd);
            queue_error(c, route, dict, RESULT_INVALID_USE, kBusyText, true);
        }
    }
    route_destroy(route);
    K_hash_dict_destroy(dict);
}

void start_record(rs_conn_t *c, txn_t *txn)
{
    reqserver_bind(c, txn);
    txn->core.machine = request_dispatch(txn);
    txn->core.run_task = txn_run;
    if (txn->core.machine)
        txn_trace_machine(txn, txn->core.machine);
    if (g_modify_pending && txn->core.machine) {
        txn->core.parked = 1;
        g_waiting.push_back(txn->core.id);
        return;
    }
    txn_queue_run(txn);
}

// Queues an error answer behind the requests read before it; with close,
// the connection takes no more input and closes once that answer is out,
// which waits until every request read before it has been answered (a sale
// pipelined before a request that ends the connection is answered first,
// and reaches the payment server). With no request ahead of it the answer
// is written at once, as its record would write it, and no record is
// made: a stray byte costs its answer's bytes and nothing more.
void queue_error(rs_conn_t *c, route_t *&route, K_hash_dict_t *dict, uint32_t code, const char *err, bool close)
{
    K_hash_dict_clear(dict);
    if (c->bound.empty()) {
        if (*err)
            K_hash_dict_insert(dict, "verbiage", err);
        const char *name = errorcode_name(code);
        K_hash_dict_insert(dict, "p_errorcode", name ? name : "");
        K_hash_dict_insert(dict, "code", "DENY");
        log_dict(LOG_DATA, LOG_CAT_TRAN, "Reply", dict);
        route_send_dict(route, dict);
        if (close)
            close_conn(c, "its input could not be read");
        return;
    }
    txn_t *txn = txn_create(dict, route);
    if (!txn) {
        route_send_error(route, code, "%s", err);
        if (close)
            close_conn(c, "its input could not be read");
        return;
    }
    route = nullptr;
    txn_set_result_msg(txn, code, "%s", err);
    txn->core.close_after_reply = close ? 1 : 0;
    if (close) {
        // Run once the records ahead of it have unbound (reqserver_unbind).
        c->stopped = true;
        c->closer = txn->core.id;
    }
    reqserver_bind(c, txn);
    txn->core.run_task = txn_run;
    if (!close)
        txn_queue_run(txn);
}

// How many of a collapsed warning are logged as they come.
const uint64_t kWarningsLogged = 5;

// Whether this one goes into the log in full; past the first few it is
// only counted.
bool warning_in_full(collapsed_warning &w)
{
    if (++w.seen <= kWarningsLogged) {
        w.logged_ms = K_time_monotonic_ms();
        return true;
    }
    w.quiet++;
    return false;
}

// How many the log is to tell of now: those counted, once a second has
// passed since it last told (at once when the connection ends); 0 when
// none is due. What this returns counts as told.
uint64_t warnings_due(collapsed_warning &w, bool ending)
{
    if (!w.quiet || (!ending && K_time_monotonic_ms() - w.logged_ms < 1000))
        return 0;
    const uint64_t n = w.quiet;
    w.quiet = 0;
    w.logged_ms = K_time_monotonic_ms();
    return n;
}

// Each request that cannot be parsed is a warning, and a peer sending stray
// bytes draws one per byte.
void log_unparsed_quiet(rs_conn_t *c, bool ending)
{
    if (const uint64_t n = warnings_due(c->unparsed, ending))
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "Failed to parse TRANSACTION request data (%llu more on this connection)",
                static_cast<unsigned long long>(n));
}

void warn_unparsed(rs_conn_t *c)
{
    if (warning_in_full(c->unparsed))
        log_msg(LOG_WARN, c, LOG_CAT_CONN, "Failed to parse TRANSACTION request data");
    else
        log_unparsed_quiet(c, false);
}

// A connection whose requests keep being answered while more come stops
// and resumes reading once for every few dozen of them.
void log_holds_quiet(rs_conn_t *c, bool ending)
{
    if (const uint64_t n = warnings_due(c->holds, ending))
        log_msg(LOG_INFO, c, LOG_CAT_CONN,
                "[CONN 0x%0llX] Reading stopped until answers were taken (%llu more on this connection)",
                static_cast<unsigned long long>(c->num), static_cast<unsigned long long>(n));
}

// Whether the connection's input waits: its peer has not read its answers
// (over the hold), or enough of its requests are being answered. The bytes
// stay with the io, and the peer's own sending stops when that is full.
bool must_hold(rs_conn_t *c)
{
    const size_t unread = unread_output(c);
    if (unread < g_limits.output_hold && c->bound.size() < kMaxInFlight)
        return false;
    if (c->held)
        return true;
    if (warning_in_full(c->holds))
        log_msg(LOG_INFO, c, LOG_CAT_CONN,
                "[CONN 0x%0llX] %zu bytes of answers unread, %zu requests being answered: reading stops until they "
                "are taken",
                static_cast<unsigned long long>(c->num), unread, c->bound.size());
    else
        log_holds_quiet(c, false);
    c->held = true;
    c->heavy = true;
    return true;
}

// Handles the requests read so far, at most *turn of them (counted down).
// True when it stopped at that bound with input left.
bool process(rs_conn_t *c, size_t *turn)
{
    bool progressed = false; // a request was taken from the input
    bool bounded = false;
    while (!c->closing && !c->stopped) {
        // Every request read so far is handled: no route or dictionary to
        // make for a look that finds nothing.
        if (req_reader_idle(c->rd))
            break;
        if (must_hold(c))
            break;
        if (*turn == 0) {
            bounded = true;
            break;
        }
        route_t *route = route_create();
        K_hash_dict_t *dict = K_hash_dict_create(K_HASH_DICT_ICASE);
        if (!route || !dict) {
            route_destroy(route);
            K_hash_dict_destroy(dict);
            break;
        }
        route->connection = static_cast<K_io_t *>(c->key);
        char err[256] = "";
        char *id = nullptr;
        size_t idlen = 0;
        uint32_t framing = ROUTE_FRAMING_NONE;
        int r = req_reader_next(c->rd, dict, &framing, &id, &idlen, err, sizeof err);
        if (r != CODEC_INCOMPLETE) {
            route->framing = framing;
            c->framing = framing;
        }
        if ((r == CODEC_OK || r == CODEC_BAD_PARAM) && route_set_identifier(route, id, idlen) != K_OK)
            r = CODEC_MALFORMED;
        K_free(id);
        if (r == CODEC_OK && K_hash_dict_count(dict) == 0) {
            // A frame without a body, or one without a single key=value line.
            r = CODEC_MALFORMED;
            K_snprintf(err, sizeof err, "%s", XML_TEXT_NO_CONTENT);
        }
        if (r == CODEC_INCOMPLETE) {
            route_destroy(route);
            K_hash_dict_destroy(dict);
            break;
        }
        progressed = true;
        --*turn;
        if (r == CODEC_CONTINUE) {
            // The client waits for the interim answer before its body.
            write_bytes(c, HTTP_CONTINUE_LINE, sizeof HTTP_CONTINUE_LINE - 1);
        } else if (c->refusing) {
            refuse(c, route);
        } else if (r == CODEC_BAD_PARAM) {
            // A whole request, refused rather than taken with one of two
            // values or a value cut at a NUL byte.
            g_stats.malformed++;
            char *shown = log_redact_value("verbiage", err);
            log_msg(LOG_WARN, c, LOG_CAT_CONN, "[CONN 0x%0llX] Request refused: %s",
                    static_cast<unsigned long long>(c->num), shown ? shown : "");
            K_free(shown);
            queue_error(c, route, dict, RESULT_INVALID_PARAM, err, false);
        } else if (CODEC_MUST_CLOSE(r) || (r != CODEC_OK && r != CODEC_MALFORMED)) {
            // The rest of the request is still on its way, or where it ends
            // cannot be told: answer, then close. The parser's texts are
            // fixed ones and go into the log as they are.
            g_stats.malformed++;
            if (r == CODEC_NOT_ALLOWED)
                route->http_status = 405;
            warn_unparsed(c);
            log_msg(LOG_STATE, c, LOG_CAT_CONN, "[CONN 0x%0llX] Parse error: %s", static_cast<unsigned long long>(c->num), err);
            queue_error(c, route, dict, RESULT_INVALID_USE, err, true);
        } else if (r == CODEC_MALFORMED) {
            // The error answer takes its turn behind the requests read before
            // it, so that answers leave in the order the requests came.
            g_stats.malformed++;
            warn_unparsed(c);
            if (*err)
                log_msg(LOG_STATE, c, LOG_CAT_CONN, "[CONN 0x%0llX] Parse error: %s",
                        static_cast<unsigned long long>(c->num), err);
            queue_error(c, route, dict, RESULT_INVALID_USE, err, false);
        } else {
            g_stats.parsed++;
            txn_t *txn = txn_create_take(dict, route);
            if (!txn) {
                route_send_error(route, RESULT_INTERNAL_ERROR, "%s", "Out of memory");
            } else {
                route = nullptr;
                dict = nullptr; // the record's now
                log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[CONN 0x%0llX] TRANSACTION parsed",
                        static_cast<unsigned long long>(c->num));
                log_dict(LOG_DATA, LOG_CAT_TRAN, "Request", txn->pos.request);
                start_record(c, txn);
            }
        }
        route_destroy(route);
        K_hash_dict_destroy(dict);
    }
    // The request time counts from the first bytes of the request now at
    // the front: a client whose requests follow each other without a pause
    // is never timed out for the sum of them. While the input is held the
    // time runs on: the peer must take its answers within it.
    if (progressed && c->timing == TIMING_REQUEST) {
        K_event_timer_stop(c->timer);
        c->timing = TIMING_NONE;
    }
    rearm(c);
    return bounded;
}

// Handles everything read so far: an in-process client's input, which has
// no socket to leave the rest in.
void process_all(rs_conn_t *c)
{
    size_t unbounded = SIZE_MAX;
    process(c, &unbounded);
}

void turn_task(K_event_t *, void *key);
void close_once_answered(rs_conn_t *c);
void end_of_requests(rs_conn_t *c);

void queue_turn(rs_conn_t *c)
{
    if (!c->turn_queued && txn_loop() && K_event_queue_task(txn_loop(), turn_task, c->key) == K_OK)
        c->turn_queued = true;
}

// One turn of a connection: the requests read before are handled first;
// only when none is left but the one being gathered is more input read (a
// turn's bytes at most) and handled. When more may be waiting (requests
// left at the turn's bound, or the io had a whole turn's bytes), its next
// turn is queued behind what the other connections have to do.
void take_turn(rs_conn_t *c)
{
    if (c->closing || c->stopped || c->held)
        return;
    size_t turn = kTurnRequests;
    bool more = process(c, &turn);
    if (!more && !c->closing && !c->stopped && !c->held) {
        size_t got = 0;
        const int rc = req_reader_read_io(c->rd, c->io, kTurnBytes, &got);
        if (rc == K_ETOOBIG) {
            c->heavy = true;
            process(c, &turn);
            if (!c->closing)
                refuse_over_budget(c);
            return;
        }
        if (rc != K_OK) {
            if (c->input_ended)
                end_of_requests(c);
            return; // else the io reports its end itself
        }
        if (req_reader_buffered(c->rd) > kOwnInput)
            c->heavy = true;
        if (got > 0)
            more = process(c, &turn) || got >= kTurnBytes;
        // Once its peer ended its sending, a read short of the turn's bytes
        // found the end.
        if (c->input_ended && !more && got < kTurnBytes && !c->closing && !c->stopped && !c->held)
            end_of_requests(c);
    }
    if (more && !c->closing && !c->stopped && !c->held)
        queue_turn(c);
}

// Reads on once the peer took its answers (a write event: everything queued
// went out; an in-process client consumed its output) or one of the
// connection's records ended.
void resume(rs_conn_t *c)
{
    if (!c || !c->held || c->closing)
        return;
    if (unread_output(c) >= g_limits.output_hold || c->bound.size() >= kMaxInFlight)
        return;
    c->held = false;
    if (c->io) {
        take_turn(c);
        return;
    }
    process_all(c);
}

void turn_task(K_event_t *, void *key)
{
    rs_conn_t *c = conn_of_key(key);
    if (!c)
        return;
    c->turn_queued = false;
    if (c->held)
        resume(c);
    else
        take_turn(c);
    close_once_answered(c);
}

// A connection whose peer ended its sending closes once every request it
// sent is answered: the close writes what is queued and waits, within its
// answers' time left, until the peer's machine acknowledged it all; what it
// did not take by then is dropped with a reset, and an approval in it taken
// back.
void close_once_answered(rs_conn_t *c)
{
    if (!c->input_ended || !c->stopped || !c->bound.empty() || c->closing)
        return;
    const uint64_t now = K_time_monotonic_ms();
    if (c->io)
        K_io_set_close_acked(c->io, static_cast<uint32_t>(std::clamp<uint64_t>(
                                        c->answers_by > now ? c->answers_by - now : 1, 1, UINT32_MAX)));
    close_conn(c, nullptr);
}

// The peer ended its sending and every whole request it sent has been
// taken (one it left unfinished never will be).
void end_of_requests(rs_conn_t *c)
{
    c->stopped = true;
    rearm(c);
    close_once_answered(c);
}

void remove_waiting(uint64_t id)
{
    auto it = std::find(g_waiting.begin(), g_waiting.end(), id);
    if (it != g_waiting.end())
        g_waiting.erase(it);
}

void free_conn(rs_conn_t *c)
{
    log_unparsed_quiet(c, true);
    log_holds_quiet(c, true);
    K_event_timer_remove(c->timer);
    c->timer = nullptr;
    req_reader_destroy(c->rd);
    K_buf_destroy(c->out);
    if (c->refusing && g_refusing)
        g_refusing--;
    if (c->closing && !c->refusing && g_closing)
        g_closing--;
    if (c->heavy && g_trim)
        K_event_timer_reset(g_trim, 1000);
    g_conns.erase(c->key);
    delete c;
}

} // namespace

extern "C" {

void reqserver_configure(const reqserver_limits_t *l)
{
    if (!l)
        return;
    if (l->max_connections)
        g_limits.max_connections = l->max_connections;
    if (l->max_request)
        g_limits.max_request = l->max_request;
    if (l->input_budget)
        g_limits.input_budget = l->input_budget;
    if (l->request_timeout_ms)
        g_limits.request_timeout_ms = l->request_timeout_ms;
    if (l->reap_interval_ms)
        g_limits.reap_interval_ms = l->reap_interval_ms;
    if (l->idle_timeout_ms)
        g_limits.idle_timeout_ms = l->idle_timeout_ms;
    if (l->output_hold)
        g_limits.output_hold = l->output_hold;
    if (l->output_budget)
        g_limits.output_budget = l->output_budget;
    if (l->close_wait_ms)
        g_limits.close_wait_ms = l->close_wait_ms;
}

const reqserver_limits_t *reqserver_get_limits(void) { return &g_limits; }

int reqserver_init_core(void)
{
    if (g_up)
        return 1;
    // The records tell the request server when one of them goes and ask how
    // many are parked through these, rather than calling up into it.
    static const txn_owner_t owner = {reqserver_unbind, reqserver_waiting_count};
    txn_set_owner(&owner);
    dialog_use_register();
    g_up = true;
    g_stats = {};
    g_budget = input_budget_create(g_limits.input_budget);
    K_event_t *loop = txn_loop();
    if (loop) {
        g_reaper = K_event_timer_add(loop, reaper_cb, nullptr, K_EVENT_TIMER_PERIODIC);
        K_event_timer_start(g_reaper, g_limits.reap_interval_ms);
        g_trim = K_event_timer_add(loop, trim_cb, nullptr, K_EVENT_TIMER_ONESHOT);
    }
    return 1;
}

int reqserver_init(char *err, size_t errlen)
{
    reqserver_init_core();
    return listener_start(err, errlen);
}

void reqserver_deinit(void)
{
    if (!g_up)
        return;
    listener_stop();
    K_event_timer_remove(g_reaper);
    g_reaper = nullptr;
    K_event_timer_remove(g_trim);
    g_trim = nullptr;
    std::vector<uint64_t> parked = g_waiting;
    g_waiting.clear();
    for (uint64_t id : parked)
        txn_destroy(txn_by_id(id));
    while (!g_conns.empty()) {
        rs_conn_t *c = g_conns.begin()->second;
        // An approval not sent yet is dropped with the rest of the
        // connection's output before it is taken back.
        if (c->io && !c->ledger.empty())
            K_io_abort(c->io);
        settle_unsent(c, true, "the server stopped");
        for (uint64_t id : c->bound)
            if (txn_t *t = txn_by_id(id))
                if (t->core.route)
                    t->core.route->connection = nullptr;
        if (c->io)
            K_io_destroy(c->io);
        free_conn(c);
    }
    g_modify_pending = false;
    input_budget_destroy(g_budget);
    g_budget = nullptr;
    g_refusing = 0;
    g_closing = 0;
    g_up = false;
}

size_t reqserver_close_for_shutdown(void)
{
    listener_stop();
    size_t open = 0;
    for (const auto &[key, c] : g_conns) {
        if (!c->io)
            continue;
        close_conn(c, "the server stopped");
        open++;
    }
    return open;
}

rs_conn_t *reqserver_conn_open(K_io_t *io)
{
    // At the cap the connection idle longest makes room: an idle client
    // reconnects when it has a request, a client turned away could not.
    size_t served = g_conns.size() - g_refusing - g_closing;
    if (served >= g_limits.max_connections) {
        if (rs_conn_t *idle = longest_idle()) {
            log_msg(LOG_INFO, idle, LOG_CAT_CONN,
                    "[CONN 0x%0llX] At the limit of %zu connections: closing this one, idle for %llu ms, to make room",
                    static_cast<unsigned long long>(idle->num), g_limits.max_connections,
                    static_cast<unsigned long long>(K_time_monotonic_ms() - idle->idle_since));
            close_conn(idle, "it was idle at the connection limit", true);
            served--;
        }
    }
    const bool over = served >= g_limits.max_connections;
    if (over && !reqserver_overflow_ok())
        return nullptr;
    auto *c = new rs_conn_t;
    c->num = g_next_conn++;
    c->io = io;
    // Keys are never reused, so a route kept past its connection's end can
    // never reach a later connection that happens to get the same address.
    c->key = reinterpret_cast<void *>(static_cast<uintptr_t>(c->num));
    c->rd = req_reader_create(g_limits.max_request, g_budget);
    c->out = io ? nullptr : K_buf_create(256);
    c->refusing = over;
    if (over)
        g_refusing++;
    K_event_t *loop = txn_loop();
    if (loop)
        c->timer = K_event_timer_add(loop, conn_timeout, c, K_EVENT_TIMER_ONESHOT);
    if (!c->rd || (!io && !c->out)) {
        free_conn(c);
        return nullptr;
    }
    if (io) {
        K_io_set_input_limit(io, kConnInput);
        K_io_set_close_acked(io, static_cast<uint32_t>(g_limits.close_wait_ms));
        // A peer's end of its sending is the end of its requests, not of
        // its reading: its answers are still written.
        K_io_set_half_close(io, 1);
    }
    req_reader_set_own(c->rd, kOwnInput);
    g_conns[c->key] = c;
    // An over-the-cap connection gets a short while to send its request.
    if (over && c->timer) {
        c->timing = TIMING_REQUEST;
        K_event_timer_start(c->timer, 5000);
    }
    rearm(c);
    return c;
}

int reqserver_overflow_ok(void) { return g_refusing < 64; }

size_t reqserver_conn_count(void) { return g_conns.size(); }

void reqserver_on_read(rs_conn_t *c)
{
    if (!c || !c->io || c->closing)
        return;
    if (c->stopped || c->held) {
        // What still arrives is not read: the connection closes once its
        // answers are out, or it is read once its peer took them.
        return;
    }
    if (c->turn_queued)
        return; // its next turn reads what came
    take_turn(c);
}

void reqserver_input_ended(rs_conn_t *c)
{
    if (!c || c->closing || c->input_ended)
        return;
    c->input_ended = true;
    c->answers_by = K_time_monotonic_ms() + g_limits.request_timeout_ms;
    log_msg(LOG_INFO, c, LOG_CAT_CONN,
            "[CONN 0x%0llX] The peer ended its sending: the connection closes once its requests are answered",
            static_cast<unsigned long long>(c->num));
    rearm(c);
    // What it sent last is read (and its end found) as any input is.
    if (!c->stopped && !c->held && !c->turn_queued)
        take_turn(c);
}

void reqserver_feed(rs_conn_t *c, const void *data, size_t len)
{
    if (!c || c->closing || c->stopped)
        return;
    if (req_reader_append(c->rd, data, len) == K_ETOOBIG) {
        process_all(c);
        if (!c->closing)
            refuse_over_budget(c);
        return;
    }
    process_all(c);
}

void reqserver_flush(rs_conn_t *c)
{
    if (c)
        settle_unsent(c, false, nullptr);
    resume(c);
}

const uint8_t *reqserver_conn_output(rs_conn_t *c, size_t *len)
{
    *len = c && c->out ? K_buf_len(c->out) : 0;
    return c && c->out ? K_buf_data(c->out) : nullptr;
}

void reqserver_conn_output_consume(rs_conn_t *c, size_t len)
{
    if (c && c->out) {
        K_buf_consume(c->out, len);
        settle_unsent(c, false, nullptr);
        resume(c);
    }
}

void reqserver_conn_closed(rs_conn_t *c)
{
    if (!c)
        return;
    // What never went out was never delivered: an approval in it is taken
    // back, saying why the connection ended.
    std::string why = c->close_why ? c->close_why : "";
    if (why.empty() && c->io) {
        char text[256] = "";
        K_io_get_error(c->io, text, sizeof text);
        why = std::string("the connection ended: ") + (*text ? text : "closed");
    }
    if (why.empty())
        why = "the connection ended";
    settle_unsent(c, true, why.c_str());
    std::vector<uint64_t> bound = c->bound;
    c->bound.clear();
    for (uint64_t id : bound) {
        txn_t *t = txn_by_id(id);
        if (!t)
            continue;
        if (t->core.route)
            t->core.route->connection = nullptr;
        if (t->guard.finished) {
            // Its answer waits for the device to be finished with
            // (delayresponse): it will not be delivered, and an approval in
            // it is reversed once the device is done (txn_run_closing).
            t->guard.undelivered = 1;
            if (!t->exchange.reversal_reason || !*t->exchange.reversal_reason)
                t->exchange.reversal_reason = "DELIVERYFAILURE";
            continue;
        }
        // Its flows have ended and its reply waits for its run: an approval
        // the reply holds (a passthrough's answer) is taken back now, as
        // nothing judges the answer again and its cancel takes back only
        // what its payment exchange approved.
        if (!t->core.machine)
            delivery_reply_lost(t, why.c_str());
        t->exchange.reversal_reason = "DELIVERYFAILURE";
        txn_cancel(t, TXN_CANCEL_CANCELED);
        if (t->core.parked) {
            t->core.parked = 0;
            remove_waiting(t->core.id);
            txn_queue_run(t);
        }
    }
    free_conn(c);
}

rs_conn_t *route_conn(const route_t *route) { return route ? conn_of_key(route->connection) : nullptr; }

void reqserver_bind(rs_conn_t *c, txn_t *txn)
{
    if (!c || !txn)
        return;
    if (std::find(c->bound.begin(), c->bound.end(), txn->core.id) == c->bound.end())
        c->bound.push_back(txn->core.id);
    rearm(c);
}

void reqserver_unbind(txn_t *txn)
{
    if (!txn)
        return;
    if (txn->core.parked) {
        txn->core.parked = 0;
        remove_waiting(txn->core.id);
    }
    rs_conn_t *c = route_conn(txn->core.route);
    if (!c)
        return;
    auto it = std::find(c->bound.begin(), c->bound.end(), txn->core.id);
    if (it != c->bound.end())
        c->bound.erase(it);
    if (c->closer && c->bound.size() == 1 && c->bound.front() == c->closer) {
        // The last record ahead of the closing answer is done: that answer
        // runs after it (queued), once its own answer is written.
        txn_queue_run(txn_by_id(c->closer));
        c->closer = 0;
    }
    rearm(c);
    // A record that ends may be what the held input waited for, or the last
    // answer a peer that ended its sending waited for; it is read, or the
    // connection closed, from a task of its own once the record's answer is
    // written, not from inside the record's run.
    if (c->held || c->input_ended)
        queue_turn(c);
}

void reqserver_release_waiting(void)
{
    while (!g_waiting.empty()) {
        const uint64_t id = g_waiting.back();
        g_waiting.pop_back();
        if (txn_t *t = txn_by_id(id)) {
            t->core.parked = 0;
            txn_queue_run(t);
        }
    }
}

size_t reqserver_waiting_count(void) { return g_waiting.size(); }

void reqserver_set_modify_pending(int on) { g_modify_pending = on != 0; }

int reqserver_modify_pending(void) { return g_modify_pending; }

void route_send_dict(route_t *route, const K_hash_dict_t *dict) { send_in_framing(route, dict, nullptr); }

void route_send_raw(route_t *route, const char *text) { send_in_framing(route, nullptr, text ? text : ""); }

void route_send_error(route_t *route, uint32_t code, const char *fmt, ...)
{
    if (!route || !conn_of_key(route->connection))
        return;
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    const char *name = errorcode_name(code);
    K_hash_dict_insert(d, "p_errorcode", name ? name : "");
    K_hash_dict_insert(d, "code", "DENY");
    if (fmt && *fmt) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        K_vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (*text)
            K_hash_dict_insert(d, "verbiage", text);
    }
    route_send_dict(route, d);
    K_hash_dict_destroy(d);
}

void txn_reply(txn_t *txn)
{
    if (!txn || !txn->core.route)
        return;
    if (txn->answer.reply_raw) {
        route_send_raw(txn->core.route, txn->answer.reply_raw);
        log_msg(LOG_DATA, txn, LOG_CAT_TRAN, "CSV: <%zu bytes>", std::strlen(txn->answer.reply_raw));
        return;
    }
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    const char *name = errorcode_name(txn->answer.result);
    K_hash_dict_insert(txn->answer.reply, "p_errorcode", name ? name : "");
    if (!K_hash_dict_has(txn->answer.reply, "code")) {
        const char *code = txn->answer.result == RESULT_SUCCESS    ? "AUTH"
                           : txn->answer.result == RESULT_CANCELED ? "CANCEL"
                           : txn->answer.result == RESULT_TIMEOUT  ? "TIMEOUT"
                                                            : "DENY";
        K_hash_dict_insert(txn->answer.reply, "code", code);
    }
    if (txn->flow.flowflags) {
        char *ff = flowflags_to_str(txn->flow.flowflags);
        if (ff)
            K_hash_dict_insert(txn->answer.reply, "p_flowflags", ff);
        K_free(ff);
    }
    if (txn->guard.standing) {
        // An approval a failed undo left standing, or whose undo went
        // unanswered: whatever failure the answer reports, it says what
        // became of the charge (code, ttid, amounts, p_kalvex_outcome, as the
        // flows kept them), last, so that nothing before can drop them.
        size_t pos = 0;
        const char *k, *v;
        while (K_hash_dict_next(txn->guard.standing, &pos, &k, &v))
            if (K_str_icmp(k, "verbiage") != 0)
                K_hash_dict_insert(txn->answer.reply, k, v);
        const char *v0 = K_hash_dict_get(txn->answer.reply, "verbiage");
        const std::string was = v0 ? v0 : "";
        const char *why = K_hash_dict_get(txn->guard.standing, "verbiage");
        K_hash_dict_insert_printf(txn->answer.reply, "verbiage", "%s%s%s", was.c_str(), was.empty() ? "" : "; ",
                                  why ? why : "");
    } else if (const char *outcome = kalvex_outcome_name(txn->guard.kalvex_outcome)) {
        K_hash_dict_insert(txn->answer.reply, "p_kalvex_outcome", outcome);
        // A payment that may stand at the payment server must not read as
        // a decline (nor as an approval) to a point of sale that reads only
        // code: whatever the failure after it wrote, it is TIMEOUT.
        if (txn->guard.kalvex_outcome == KALVEX_OUTCOME_UNKNOWN)
            K_hash_dict_insert(txn->answer.reply, "code", "TIMEOUT");
    }
    log_dict(LOG_DATA, LOG_CAT_TRAN, "Reply", txn->answer.reply);
    send_reply(txn);
}

void txn_trace_machine(txn_t *txn, K_state_machine_t *machine)
{
    if (txn && machine)
        K_state_machine_enable_trace(machine, trace_cb, txn_token(txn));
}

void txn_run(txn_t *txn)
{
    status_at_run_end status(txn);
    if (!txn->core.machine && txn->guard.cancel_reason && !txn->guard.cancel_flow_started && (txn->pos.action & kCancelFlowActions)) {
        // Canceled after its last machine ended but before this run: the
        // cancel still gets its flow (a dropped connection must still
        // reverse an approval it would never see).
        begin_cancel_flow(txn);
        set_cancel_result(txn);
    }
    if (!txn->core.machine) {
        txn->guard.finished = 1;
        // With delayresponse the answer waits for the device: its
        // connection stays bound, so that losing it is noticed.
        if (!txn->dev.device || !(txn->pos.flags & FLAG_DELAYRESPONSE))
            reqserver_unbind(txn);
        if (!txn->dev.device) {
            txn_reply(txn);
            if (txn->core.close_after_reply)
                close_conn(route_conn(txn->core.route), "its input could not be read");
            txn_destroy(txn);
            return;
        }
        if (!(txn->pos.flags & FLAG_DELAYRESPONSE))
            txn_reply(txn);
        if (txn->answer.result == RESULT_DEVICE_ERROR || txn->answer.result == RESULT_DEVICE_OP_FAILED ||
            txn->answer.result == RESULT_DEVICE_NOT_LOADED)
            txn->dev.destroy_device = 1;
        txn->core.machine = flow_build_slot(FLOW_SLOT_DONE_WITH_DEVICE);
        txn->core.run_task = txn_run_closing;
        if (txn->core.machine)
            txn_trace_machine(txn, txn->core.machine);
        txn_queue_run(txn);
        return;
    }
    if (txn->guard.cancel_deferred && !(txn->dev.device && KD_isop_running(txn->dev.device))) {
        // The device operation a cancel interrupted is back: whatever the
        // state that started it would make of its result (a step may drop
        // it), the cancel is acted on now, before any further step.
        txn->guard.cancel_deferred = 0;
        devop_take_result(txn, nullptr);
        if (txn->dev.dialog_in_use)
            gui_show_status();
        K_state_machine_reset(txn->core.machine, SM_REASON_CANCEL);
    }
    const int st = K_state_machine_run(txn->core.machine, txn);
    if (st == SM_WAIT) {
        if (txn->pos.split_mode == SPLIT_WAITING) {
            txn->pos.split_mode = SPLIT_ANSWERED;
            txn_reply(txn);
            reqserver_unbind(txn);
            K_hash_dict_destroy(txn->answer.reply);
            txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
            route_destroy(txn->core.route);
            txn->core.route = nullptr;
        }
        return;
    }
    K_state_machine_destroy(txn->core.machine);
    txn->core.machine = nullptr;
    if (st == SM_DONE)
        txn->core.machine = txn->core.action_flow;
    else
        K_state_machine_destroy(txn->core.action_flow);
    txn->core.action_flow = nullptr;
    if (txn->guard.cancel_reason) {
        if ((txn->pos.action & kCancelFlowActions) && !txn->guard.cancel_flow_started)
            begin_cancel_flow(txn);
        set_cancel_result(txn);
    }
    if (txn->core.machine)
        txn_trace_machine(txn, txn->core.machine);
    txn_queue_run(txn);
}

void txn_run_closing(txn_t *txn)
{
    status_at_run_end status(txn);
    if (!txn->core.machine && approval_undelivered(txn)) {
        // The connection went while the device was finished with: the
        // approval never reached the point of sale and is reversed.
        log_msg(LOG_WARN, txn, LOG_CAT_TRAN, "[P_ID %s] Answer not delivered: reversing ttid %s",
                txn->core.p_id ? txn->core.p_id : "", txn->exchange.ttid);
        begin_cancel_flow(txn);
        if (txn->core.machine) {
            txn_trace_machine(txn, txn->core.machine);
            txn_queue_run(txn);
            return;
        }
    }
    if (!txn->core.machine) {
        reqserver_unbind(txn);
        if (txn->pos.flags & FLAG_DELAYRESPONSE)
            txn_reply(txn);
        txn_destroy(txn);
        return;
    }
    if (K_state_machine_run(txn->core.machine, txn) != SM_WAIT) {
        K_state_machine_destroy(txn->core.machine);
        txn->core.machine = nullptr;
        txn_queue_run(txn);
    }
}

reqserver_stats_t reqserver_stats(void) { return g_stats; }

} // extern "C"
