// Payment-server client over TLS on loopback against an echo peer: request
// and answer round trips on one connection with 1 and with 32 transactions
// in flight (event face), the classic polling face, and TLS connection
// set-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kalvex/kclassic.h"
#include "kalvex/lk.h"
#include "kstd/common.h"
#include "peer/test_peer.h"

using namespace kvxtest;

namespace {

// The order of the members matters: the certificate files are made in dir and the peer starts from
// files. Destruction runs in reverse, so the peer goes first and the directory last.
struct Env {
    TempDir dir;
    CertFiles files = make_cert(dir, "bench", "localhost", {"localhost"}, {"127.0.0.1"});
    Peer peer{files};
};

Env &env()
{
    static Env e; // its destructor stops the peer and removes the certificate files
    return e;
}

// A sale as the server sends it: credentials, amounts, card data, device info.
const std::vector<std::pair<const char *, const char *>> kSale = {
    {"username", "merchant:clerk"}, {"password", "secret"},        {"action", "sale"},
    {"amount", "12.34"},            {"tax", "0.00"},               {"ordernum", "A-10023"},
    {"e_trackdata", "0F2A9B7C11D4E5A6B7C8D9E0F1A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4"},
    {"e_id", "629949012000C3200017"}, {"devicetype", "ingenico_rba"}, {"serialnum", "123456789"},
    {"timeout", "30"},              {"p_version", "8.4.1"},         {"note", "line one\r\nline \"two\""},
};

struct Count {
    int answered = 0;
    int failed = 0;
    bool connected = false;
};

// Notes the connection, and settles each transaction that comes with an event: ANSWERED counts as
// answered, any other event as failed.
void on_event(LK_conn_t *, void *ud, int event, LK_trans_t *trans)
{
    Count *c = static_cast<Count *>(ud);
    if (event == LK_EVENT_CONNECTED)
        c->connected = true;
    if (!trans)
        return;
    (event == LK_EVENT_ANSWERED ? c->answered : c->failed)++;
    // The transaction is deleted here, so the sending benchmark must not touch it once its event
    // has come.
    LK_trans_delete(trans);
}

void BM_RoundTrip(benchmark::State &state)
{
    const int inflight = static_cast<int>(state.range(0));
    K_event_t *loop = K_event_create(0);
    Count count;
    LK_conn_t *conn = LK_conn_init(loop, on_event, "127.0.0.1", env().peer.port());
    LK_conn_set_userdata(conn, &count);
    LK_conn_connect(conn);
    while (!count.connected)
        K_event_run_once(loop, 100);
    for (auto _ : state) {
        // The counters run on through all passes, so the goal is relative: with 64 answered and 32
        // in flight, the pass waits for 96. The first failure also ends the wait.
        const int target = count.answered + inflight;
        for (int i = 0; i < inflight; i++) {
            LK_trans_t *t = LK_trans_new(conn);
            for (const auto &[k, v] : kSale)
                LK_trans_set_param(t, k, v);
            LK_trans_send(t);
        }
        while (count.answered + count.failed < target && count.failed == 0)
            K_event_run_once(loop, 100);
    }
    if (count.failed)
        state.SkipWithError("transactions failed");
    // Counts transactions, not passes, so the rates with 1 and with 32 in flight compare directly.
    state.SetItemsProcessed(state.iterations() * inflight);
    LK_conn_destroy(conn);
    K_event_poll(loop);
    K_event_destroy(loop);
}
// Wall-clock time, because the wait for the peer's answer is part of a round trip and CPU time
// would leave it out.
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(32)->UseRealTime();

void BM_ClassicRoundTrip(benchmark::State &state)
{
    K_InitEngine_ex(2);
    K_CONN *conn = nullptr;
    K_InitConn(&conn);
    K_SetSSL(conn, "127.0.0.1", static_cast<unsigned short>(env().peer.port()));
    K_SetBlocking(conn, 0);
    if (!K_Connect(conn))
        state.SkipWithError(K_ConnectionError(conn));
    for (auto _ : state) {
        long id = K_TransNew(conn);
        for (const auto &[k, v] : kSale)
            K_TransKeyVal(conn, id, k, v);
        K_TransSend(conn, id);
        // Drives the connection until the transaction is no longer pending or K_Monitor_ex returns
        // something other than 1; the status check below tells an answer from the rest.
        while (K_CheckStatus(conn, id) == K_TRANS_PENDING && K_Monitor_ex(conn, 100000) == 1) {
        }
        if (K_CheckStatus(conn, id) != K_TRANS_ANSWERED)
            state.SkipWithError("no answer");
        K_DeleteTrans(conn, id);
    }
    state.SetItemsProcessed(state.iterations());
    K_DestroyConn(conn);
}
BENCHMARK(BM_ClassicRoundTrip)->UseRealTime();

void BM_TlsConnect(benchmark::State &state)
{
    const uint32_t port = env().peer.port(); // the peer's certificate is made before the timing
    K_event_t *loop = K_event_create(0);
    for (auto _ : state) {
        // A new Count per pass, so connected starts out false. It is declared before the
        // connection and outlives both the destroy and the poll, so on_event still has a valid
        // target during them.
        Count count;
        LK_conn_t *conn = LK_conn_init(loop, on_event, "127.0.0.1", port);
        LK_conn_set_userdata(conn, &count);
        LK_conn_connect(conn);
        // The status check ends the wait when the connection goes down without having connected.
        while (!count.connected && LK_conn_status(conn) != LK_CONN_DOWN)
            K_event_run_once(loop, 100);
        // Tearing the connection down is inside the loop, so the time per pass covers set-up and
        // teardown.
        LK_conn_destroy(conn);
        K_event_poll(loop);
    }
    K_event_destroy(loop);
}
BENCHMARK(BM_TlsConnect)->UseRealTime();

} // namespace
