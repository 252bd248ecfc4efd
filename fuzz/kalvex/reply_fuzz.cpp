// The answer reader of a connection: arbitrary bytes in arbitrary pieces go
// into the receive path of a connection with four transactions in flight.
// Whatever comes, nothing crashes, the buffered input stays under the cap,
// and each transaction ends with exactly one outcome (answered, or failed
// when the stream broke or the connection ended).
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <map>
#include <vector>

#include "exchange.h"
#include "kstd/buf.h"
#include "kstd/common.h"

namespace {

constexpr size_t kCap = 4096;

[[noreturn]] void broken() { std::abort(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kalvex::Exchange ex(kCap);
    std::vector<kalvex::Trans *> ts;
    K_buf_t *out = K_buf_create(0);
    for (int i = 0; i < 4; i++) {
        kalvex::Trans *t = ex.create();
        t->set_param("n", "1");
        std::string why;
        if (ex.frame(t, out, &why) != K_OK)
            broken();
        ts.push_back(t);
    }
    K_buf_destroy(out);
    // A deleted transaction: its answer must be dropped.
    kalvex::Trans *gone = ex.create();
    {
        K_buf_t *b = K_buf_create(0);
        std::string why;
        ex.frame(gone, b, &why);
        K_buf_destroy(b);
        ex.destroy(gone);
    }

    std::map<uint64_t, int> outcomes;
    std::vector<kalvex::Outcome> outs;
    bool ok = true;
    size_t i = 0;
    while (ok && i < size) {
        // Each piece: a length byte, then up to that many bytes.
        size_t n = data[i++];
        n = std::min(n, size - i);
        std::string why;
        ok = ex.receive(data + i, n, outs, &why);
        i += n;
        if (ex.buffered() > kCap + 2)
            broken();
        if (!ok && why.empty())
            broken();
    }
    ex.fail_in_flight(ok ? kalvex::EV_SEND_FAILED : kalvex::EV_BAD_ANSWER, "end", outs);
    for (const auto &o : outs)
        outcomes[o.handle]++;
    for (kalvex::Trans *t : ts) {
        if (outcomes[t->handle] != 1)
            broken();
        if (t->state == kalvex::TState::Answered && t->resp_type == kalvex::RESP_NONE)
            broken();
        if (t->resp_type == kalvex::RESP_RAW && t->raw.size() > kCap)
            broken();
    }
    if (outcomes.size() != ts.size() || ex.in_flight() != 0)
        broken();
    ex.destroy_all();
    return 0;
}
