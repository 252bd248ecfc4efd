// The request/response store of one payment-server connection: transactions
// with their parameters and answers, the framing of requests, and the
// matching of answer frames to the transactions in flight by identifier.
// It knows nothing of sockets or loops, so both faces of the library and the
// fuzz target drive the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kstd/csv.h"

namespace kalvex {

// Event numbers shared by the two faces (the event face hands them out).
enum {
    EV_CONNECTED = 1,
    EV_DISCONNECTED = 2,
    EV_CONN_ERROR = 3,
    EV_ANSWERED = 16,
    EV_SEND_FAILED = 17, // not sent, or the connection ended before the answer
    EV_BAD_ANSWER = 18,  // the answer could not be read (broken framing, too large)
};

// Largest answer accepted on the wire (identifier and body), by default.
constexpr size_t kDefaultMaxReply = static_cast<size_t>(64) << 20;
// Largest request written.
constexpr size_t kMaxRequest = static_cast<size_t>(64) << 20;

enum class TState {
    Fresh,    // being filled
    Sent,     // framed and handed to the connection; waiting for the answer
    Answered, // answer stored
    Failed,   // failure stored (fail_event, fail_text)
};

enum {
    RESP_NONE = 0,
    RESP_DICT = 1,
    RESP_RAW = 2,
};

struct DictFree {
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};
struct CsvFree {
    void operator()(K_csv_t *c) const { K_csv_destroy(c); }
};

class Exchange;

// One transaction. Created by an Exchange; the exchange forgets it on
// remove() or when it is orphaned (its connection destroyed), after which the
// object belongs to whoever holds it.
struct Trans {
    Exchange *owner = nullptr;   // NULL once orphaned
    uint64_t handle = 0;         // number within the connection (the classic face's id)
    uint64_t wire_id = 0;        // identifier on the wire, 0 until sent
    std::unique_ptr<K_hash_dict_t, DictFree> params; // in the order set; a repeated key keeps its place
    std::string refused;         // why the request cannot be framed (first problem), empty when fine
    TState state = TState::Fresh;
    int fail_event = 0;          // EV_SEND_FAILED or EV_BAD_ANSWER once failed
    std::string fail_text;
    int resp_type = RESP_NONE;
    std::unique_ptr<K_hash_dict_t, DictFree> resp;   // RESP_DICT: keys in the answer's order
    std::string raw;                                  // RESP_RAW: the body as it came
    std::unique_ptr<K_csv_t, CsvFree> csv;            // the raw body parsed on request
    void *userdata = nullptr;    // the caller's pointer (event face)
    bool event_done = false;     // the answered/failed event has been delivered

    Trans();
    // Stores one pair, or records why it cannot travel and returns K_EINVAL.
    int set_param(const char *key, const char *value);
};

// One outcome for the faces to report.
struct Outcome {
    uint64_t handle;
    int event; // EV_ANSWERED, EV_SEND_FAILED or EV_BAD_ANSWER
};

class Exchange {
public:
    explicit Exchange(size_t max_reply = kDefaultMaxReply);
    ~Exchange(); // frees the transactions still known (orphan_all first to hand them over)
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    Trans *create();
    Trans *find(uint64_t handle) const;
    // Forgets the transaction (a late answer to it is then ignored) and frees it.
    void destroy(Trans *t);
    // Forgets every transaction without freeing it: each becomes its holder's.
    void orphan_all();
    // Frees every transaction (for holders that never hand out pointers).
    void destroy_all();

    // Frames a fresh transaction into out: identifier, FS, key=value lines.
    // On success the transaction is in flight (TState::Sent). K_EINVAL with
    // *why for a request the framing cannot carry, K_ETOOBIG for one over
    // kMaxRequest, K_EBUSY when it was sent before; nothing is written then.
    int frame(Trans *t, K_buf_t *out, std::string *why);
    // Takes back a frame that could not be handed to the connection: the
    // transaction is fresh again.
    void unframe(Trans *t);

    // Feeds bytes received from the server. Each complete answer that
    // matches a transaction in flight stores the answer and adds an outcome;
    // answers to unknown identifiers (late answers to deleted transactions)
    // are dropped. Returns false when the stream breaks the framing or an
    // answer passes the size cap: the connection must then be dropped and
    // *why says what was wrong; the buffered bytes are discarded.
    bool receive(const uint8_t *data, size_t len, std::vector<Outcome> &out, std::string *why);
    // Fails every transaction in flight with event and text.
    void fail_in_flight(int event, const std::string &text, std::vector<Outcome> &out);
    // A new connection starts: bytes left from the old stream are dropped.
    void reset_stream();

    size_t in_flight() const { return wire_.size(); }
    size_t buffered() const;
    uint64_t answers() const { return answers_; }
    void set_next_wire_id(uint64_t id) { next_wire_ = id ? id : 1; }
    void set_max_reply(size_t bytes) { max_reply_ = bytes ? bytes : kDefaultMaxReply; }

    void *holder = nullptr; // the connection this store belongs to

private:
    void deliver(const char *id, size_t idlen, char *body, size_t bodylen, std::vector<Outcome> &out);

    size_t max_reply_;
    uint64_t next_handle_ = 1;
    uint64_t next_wire_ = 1;
    uint64_t answers_ = 0;
    std::unordered_map<uint64_t, Trans *> all_;   // handle -> transaction
    std::map<uint64_t, uint64_t> wire_; // wire id -> handle, in flight only, in send order
    K_parser_t *in_;
    size_t scanned_ = 0; // bytes of an incomplete frame already searched for its end
};

} // namespace kalvex
