// Feeds bytes to a connection's request reader in reads of given sizes and
// lists what it yields, so a fuzz target can check that the answers do not
// depend on how the bytes were split.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kstd/common.h"
#include "kstd/containers.h"
#include "pravine/request_reader.h"

namespace fuzzfeed {

// One line per result but CODEC_CONTINUE (which depends on where the
// header ended); nothing after a result that closes the connection.
// check(request dictionary, identifier, framing) runs on every request read.
template <typename Check>
std::vector<std::string> feed(const uint8_t *data, size_t size, const std::vector<size_t> &reads, size_t max,
                              Check check)
{
    std::vector<std::string> out;
    req_reader_t *r = req_reader_create(max, nullptr);
    size_t off = 0, next_read = 0;
    bool closed = false;
    while (off < size && !closed) {
        size_t n = next_read < reads.size() ? reads[next_read++] : size - off;
        if (n == 0 || n > size - off)
            n = size - off;
        if (req_reader_append(r, data + off, n) != K_OK)
            abort();
        off += n;
        for (;;) {
            const size_t before = req_reader_buffered(r);
            K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
            uint32_t framing = 0;
            char *id = nullptr;
            size_t idlen = 0;
            char err[256] = "";
            int rc = req_reader_next(r, d, &framing, &id, &idlen, err, sizeof err);
            if (rc != CODEC_INCOMPLETE && rc != CODEC_CONTINUE && req_reader_buffered(r) >= before && before)
                abort(); // an answer without progress would loop for ever
            if (rc != CODEC_OK && rc != CODEC_INCOMPLETE && rc != CODEC_CONTINUE && !err[0])
                abort(); // every refusal has a text to answer with
            if (rc != CODEC_INCOMPLETE && rc != CODEC_CONTINUE) {
                std::string line = std::to_string(rc) + " " + std::to_string(framing) + " ";
                if (rc == CODEC_OK) {
                    check(d, std::string(id, idlen), framing);
                    line += std::string(id, idlen);
                    size_t pos = 0;
                    const char *k, *v;
                    while (K_hash_dict_next(d, &pos, &k, &v)) {
                        // A value is never taken cut at a NUL byte: a
                        // request holding one is refused whole.
                        if (std::memchr(v, 0, K_hash_dict_get_len(d, k)))
                            abort();
                        line += std::string("\n") + k + "=" + std::string(v, K_hash_dict_get_len(d, k));
                    }
                } else {
                    line += err;
                }
                out.push_back(line);
            }
            K_free(id);
            K_hash_dict_destroy(d);
            if (CODEC_MUST_CLOSE(rc))
                closed = true;
            if (rc == CODEC_INCOMPLETE || closed)
                break;
        }
    }
    req_reader_destroy(r);
    return out;
}

// Read sizes drawn from seed: mostly small, now and then large.
inline std::vector<size_t> random_reads(uint32_t seed, size_t size)
{
    std::vector<size_t> reads;
    size_t total = 0;
    while (total < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 512 : 1 + (seed >> 20) % 7;
        reads.push_back(n);
        total += n;
    }
    return reads;
}

// The same answers for one read, random reads and one byte at a time.
template <typename Check>
void check_splits(const uint8_t *data, size_t size, uint32_t seed, size_t max, Check check)
{
    const std::vector<std::string> whole = feed(data, size, {}, max, check);
    if (feed(data, size, random_reads(seed, size), max, check) != whole)
        abort();
    if (size <= 4096 && feed(data, size, std::vector<size_t>(size, 1), max, check) != whole)
        abort();
}

} // namespace fuzzfeed
