// The simulator's network side: a TLS listener on an event loop, one
// connection object per client reading STX frames, handing each request to
// the bank, recording it, and sending (or holding back, dropping, breaking)
// the answer. Several requests may be in flight on one connection; a held
// answer lets later ones overtake it.
#ifndef KALVEX_SIM_SERVER_H
#define KALVEX_SIM_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bank.h"
#include "kstd/event.h"
#include "kstd/tls.h"
#include "record.h"

namespace ksim {

struct ServerOptions {
    std::string address = "127.0.0.1"; // numeric address to listen on
    uint32_t port = 0;                 // 0: a free port
    K_tls_ctx_t *tls = nullptr;        // server context (the server takes its own reference)
    // What the unfinished frames of all connections together may hold; a
    // connection whose input would pass it is closed. 0: no cap.
    size_t input_budget = default_input_budget;
    static constexpr size_t default_input_budget = size_t(64) << 20;
};

// The action of the simulator's own control request, which releases held
// answers (README, "Releasing held answers").
inline constexpr const char *control_action = "sim_release";

// Which held answers a release sends; empty members match any.
struct ReleaseFilter {
    std::string op;                // operation name ("sale", "admin/bt"), ignoring case
    std::string rule;              // name of the rule that held it
    std::optional<std::string> id; // frame identifier of the request
    uint64_t conn = 0;             // connection number
    size_t max = 0;                // at most this many, oldest first (0: all)
};

class Server {
public:
    Server(K_event_t *loop, Bank *bank, Recorder *recorder);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Creates the listener and attaches it to the loop; false with *err.
    // Call before the loop runs (or on its thread).
    bool listen(const ServerOptions &options, std::string *err);
    // The bound port.
    int port() const;
    // Sends the held answers that match now, oldest first; returns how many
    // went. On the loop's thread.
    size_t release(const ReleaseFilter &filter);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ksim

#endif
