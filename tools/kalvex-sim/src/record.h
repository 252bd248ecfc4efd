// The record file: one JSON object per line for every request the
// simulator received (and every broken frame), written and flushed at once
// so that tests can read it while the simulator runs.
#ifndef KALVEX_SIM_RECORD_H
#define KALVEX_SIM_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "bank.h"

namespace ksim {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens (replacing) the file, readable by its owner only (it holds
    // card numbers, PIN blocks and passwords); false with *err on failure.
    // A recorder that was never opened records nothing.
    bool open(const std::string &path, std::string *err);

    // {"time", "conn", "id", "keys": {...}, "op", "outcome", "rule", "hold", "hold_ms"}
    void request(const Request &req, const Answer &ans);
    // {"time", "conn", "error"}: a frame that could not be read.
    void bad_frame(uint64_t conn, const std::string &error);

    // The JSON line of a request (without the line end), for tests.
    static std::string request_line(int64_t unix_ms, const Request &req, const Answer &ans);

private:
    void write(const std::string &line);
    std::FILE *out_ = nullptr;
};

}  // namespace ksim

#endif
