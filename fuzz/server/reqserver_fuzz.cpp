// The request server's input path after the TLS handshake: arbitrary bytes,
// in reads of arbitrary sizes, on one connection of a server without a
// usable configuration (every request is answered at once). Properties: no
// crash, every complete request or malformed frame is answered exactly once
// and the output is a sequence of whole answers, and once the connection
// closes no record is left alive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/event.h"
#include "pravine/reqserver.h"
#include "pravine/txn.h"

namespace {

K_event_t *g_loop = nullptr;

void drain()
{
    while (K_event_poll(g_loop) > 0) {
    }
}

// Walks the answers: STX frames (the writers never put ETX inside one) and
// HTTP/1.0 responses (200, or 405 for a method not served) with their
// Content-Length; interim "100 Continue" responses are passed over.
// Returns the number of answers, or -1 when the output is not a sequence of
// whole answers.
long count_answers(const std::string &out)
{
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    static const std::string kOk = "HTTP/1.0 200 OK\r\n";
    static const std::string kNotAllowed = "HTTP/1.0 405 Method Not Allowed\r\n";
    long n = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        if (out.compare(pos, kContinue.size(), kContinue) == 0) {
            pos += kContinue.size();
        } else if (out[pos] == 0x02) {
            const size_t etx = out.find('\x03', pos);
            if (etx == std::string::npos)
                return -1;
            pos = etx + 1;
            n++;
        } else if (out.compare(pos, kOk.size(), kOk) == 0 || out.compare(pos, kNotAllowed.size(), kNotAllowed) == 0) {
            const size_t end = out.find("\r\n\r\n", pos);
            const size_t cl = out.find("Content-Length: ", pos);
            if (end == std::string::npos || cl == std::string::npos || cl > end)
                return -1;
            pos = end + 4 + std::strtoul(out.c_str() + cl + 16, nullptr, 10);
            if (pos > out.size())
                return -1;
            n++;
        } else {
            return -1;
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_loop = K_event_create(0);
    txn_module_init(g_loop);
    reqserver_init_core();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the reads the rest arrives in.
    const size_t step = static_cast<size_t>(data[0] % 64) + 1;
    data++;
    size--;
    const reqserver_stats_t before = reqserver_stats();
    rs_conn_t *conn = reqserver_conn_open(nullptr);
    if (!conn)
        abort();
    for (size_t off = 0; off < size; off += step) {
        reqserver_feed(conn, data + off, size - off < step ? size - off : step);
        drain();
    }
    const reqserver_stats_t after = reqserver_stats();
    size_t len = 0;
    const uint8_t *out = reqserver_conn_output(conn, &len);
    const std::string text(reinterpret_cast<const char *>(out), len);
    const long answers = count_answers(text);
    const uint64_t expected = (after.parsed - before.parsed) + (after.malformed - before.malformed);
    if (answers < 0 || static_cast<uint64_t>(answers) != expected ||
        after.answers - before.answers != expected) {
        std::fprintf(stderr, "parsed %llu malformed %llu answers written %llu counted %ld\n",
                     static_cast<unsigned long long>(after.parsed - before.parsed),
                     static_cast<unsigned long long>(after.malformed - before.malformed),
                     static_cast<unsigned long long>(after.answers - before.answers), answers);
        std::fwrite(text.data(), 1, text.size(), stderr);
        abort();
    }
    reqserver_conn_closed(conn);
    drain();
    if (txn_count() != 0)
        abort();
    return 0;
}
