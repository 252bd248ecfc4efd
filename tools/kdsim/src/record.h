// The record of a protocol plug-in (kdsim/record.h): entries kept in memory
// for the tests' waits, and written as JSON lines to a file when one is
// given. Thread-safe: the plug-in adds on the Sim's thread, tests read and
// wait on theirs.
#ifndef KDSIM_SRC_RECORD_H
#define KDSIM_SRC_RECORD_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/record.h"

namespace kdsim {

class Recorder {
public:
    explicit Recorder(const std::string &file);  // "": no file; throws when the file cannot be written
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    void add(Entry::Dir dir, std::string kind, std::string data);
    std::vector<Entry> entries() const;
    // The data of the "msg" entries of dir, in order.
    std::vector<std::string> messages(Entry::Dir dir) const;
    void clear();
    // A "msg" entry of the direction whose data begins with prefix.
    std::optional<std::string> wait(Entry::Dir dir, std::string_view prefix, Ms timeout) const;
    bool wait_event(std::string_view prefix, Ms timeout) const;
    std::string transcript() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Entry> entries_;
    FILE *file_ = nullptr;
    Clock::time_point base_ = Clock::now();
};

}  // namespace kdsim

#endif
