// The simulated payment server's answers: it checks users, answers every
// action the middleware's flows send, keeps the transactions it approved
// (for reversal, void, EMV completion, images and batch totals), the open
// batches and the log buffers, and applies the scenario's rules.
//
// Everything here runs on one thread (the server's event loop); nothing in it
// touches the network.
#ifndef KALVEX_SIM_BANK_H
#define KALVEX_SIM_BANK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "text.h"

namespace ksim {

// One request as it came in.
struct Request {
    uint64_t conn = 0;   // connection number (from 1)
    std::string id;      // frame identifier, repeated in the answer
    KvList keys;         // key=value lines in order
};

// What to send back and how.
struct Answer {
    enum class Send {
        REPLY,     // the answer frame
        NONE,      // nothing
        DROP,      // close the connection
        MALFORMED, // a broken frame
    } send = Send::REPLY;
    bool raw = false;       // body is raw text rather than key/value lines
    KvList kv;              // key/value answer
    std::string body;       // raw answer
    uint64_t hold_ms = 0;   // delay before sending (or dropping)
    bool hold = false;      // held until released (or until hold_ms when set)
    std::string malformed;  // kind of broken frame
    std::string rule;       // name of the rule that applied, "" for none
    std::string op;         // operation name of the request ("admin/bt", "sale", ...)

    // Outcome name for the record: "answer", "raw", "never", "drop", "malformed".
    const char *outcome() const;
};

struct BankOptions {
    std::string image_dir;  // where admin/imageadd images are written ("" keeps none)
};

class Bank {
public:
    Bank(Scenario scenario, BankOptions options);
    ~Bank();
    Bank(const Bank &) = delete;
    Bank &operator=(const Bank &) = delete;

    // Works out the answer to one request (and changes the bank's state as
    // the request asks, also when the answer is then held back or lost).
    Answer handle(const Request &request);

    const Settings &settings() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Operation name of a request: its action in lower case, followed by the
// sub-request for admin ("admin/bt", "admin/merchinfo/cardparams"), termload
// ("termload/capks") and setlogging ("setlogging/buffer").
std::string operation_name(const KvList &keys);

}  // namespace ksim

#endif
