// Delivery of approvals: the request server's side of "for every approval,
// the point of sale can read it or it is taken back, not both, not neither".
//
// An approval a record's reply carries is followed from the moment the reply
// is written until its last byte has reached the point of sale's machine; a
// connection that ends before that has it taken back (txn_undo_ops: the
// flows' keeper reverses or voids it, DELIVERYFAILURE), and the connection is
// then ended so that none of its bytes arrives later (a reset drops them).
// What reached the peer's machine counts as delivered and stands, whether its
// program read it or not.
//
// Loop thread only.
#ifndef PRAVINE_SERVE_DELIVERY_H
#define PRAVINE_SERVE_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kstd/buf.h"
#include "kstd/io.h"
#include "pravine/names.h"
#include "pravine/txn.h"

// The actions whose cancel runs "Canceling transaction": the payments, and
// the passthroughs, whose request may have reached the payment server.
constexpr uint32_t kCancelFlowActions =
    ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH | ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC;

// A connection's output as the bookkeeping reads it: through its io, or in
// an in-process client's buffer.
struct delivery_output {
    K_io_t *io = nullptr;         // NULL for an in-process client
    const K_buf_t *buf = nullptr; // an in-process client's answers not yet taken
    uint64_t buf_total = 0;       // bytes ever added to buf
};

// Answers written and not yet taken by the peer.
size_t delivery_unread(const delivery_output &out);
// Where what was written last ends in the connection's output (for an io
// below its layers: TLS records).
uint64_t delivery_end(const delivery_output &out);
// How far the output reached the peer's machine, in delivery_end's units:
// what the socket sent it; what the socket still held when the connection
// ended never went (the io dropped it with a reset).
uint64_t delivery_delivered(const delivery_output &out);

// The ttid of an approval in the record's reply that nothing has taken back
// nor follows yet (NULL when there is none).
const char *delivery_approval_in_reply(const txn_t *txn);
// An approved payment that has not been taken back: an answer that never
// reaches the point of sale must not leave it standing.
bool delivery_approval_to_undo(const txn_t *txn);

// The approvals answered on one connection whose answers have not all
// reached its peer's machine, oldest first.
class delivery_ledger {
public:
    delivery_ledger() = default;
    delivery_ledger(const delivery_ledger &) = delete;
    delivery_ledger &operator=(const delivery_ledger &) = delete;

    // Whether an approval is followed here.
    bool empty() const { return unsent_.empty(); }
    // The record's reply was put on the connection's output: an approval in
    // it is followed until it has reached the peer's machine.
    void replied(txn_t *txn, const delivery_output &out);
    // Forgets the approvals whose answers reached the peer's machine. With
    // ended, the connection is over: those whose answers never did are
    // taken back, saying why.
    void settle(const delivery_output &out, bool ended, const char *why);

private:
    struct unsent {
        uint64_t end; // where the answer's last byte lies in the connection's output
        void *kept;   // what taking it back needs (txn_undo_ops)
    };
    std::vector<unsent> unsent_;
};

// The record's reply could not be put on its connection (it had ended, or
// was closing): an approval in it is taken back at once, saying why.
void delivery_not_replied(txn_t *txn, const char *why);
// The connection of a record whose flows have ended, its reply not written
// yet, ended: an approval the reply holds that its cancel will not take
// back (the cancel takes back what its payment exchange approved) is taken
// back at once, saying why.
void delivery_reply_lost(txn_t *txn, const char *why);

#endif
