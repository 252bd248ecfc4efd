// The record every kdsim protocol plug-in keeps of its conversation: one
// entry per message received or sent and per event, written as JSON lines
// (to a file as they happen, and as a transcript) and waited on by tests.
#ifndef KDSIM_RECORD_H
#define KDSIM_RECORD_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"

namespace kdsim {

struct Entry {
    enum class Dir { in, out, event };
    Dir dir = Dir::event;
    // in: "msg" (a good frame's payload), "bad_lrc" (the frame's bytes),
    //     "ack", "nak", "eot", "noise"; out: "msg", "resend", "ack", "nak";
    // event: what happened ("connected", "card inserted", "file stored", ...)
    // (a plug-in may add kinds of its own; its README section lists them)
    std::string kind;
    std::string data;              // bytes as received or sent (a payload without STX, ETX, LRC); event: details
    Clock::time_point when;
};

// One JSON line of an entry: {"t":ms,"dir":"in","kind":"msg","data":"11."}.
// Each character of "data" stands for one byte (U+0000 to U+00FF; control
// bytes as \u00XX).
std::string json_line(const Entry &e, Clock::time_point base);

// Keeps the entries (inside kdsim).
class Recorder;

// The record as a plug-in's terminal offers it (the terminal derives from
// this). Readable from any thread.
class Recorded {
public:
    std::vector<Entry> entries() const;
    std::vector<std::string> received() const;  // payloads of the good frames received, in order
    std::vector<std::string> sent() const;      // payloads of the messages sent (no resends)
    void clear_record();
    // Waits for a received (in) or sent (out) message that begins with prefix,
    // among those recorded since the last clear_record(); nullopt on time-out.
    std::optional<std::string> wait_in(std::string_view prefix, Ms timeout) const;
    std::optional<std::string> wait_out(std::string_view prefix, Ms timeout) const;
    bool wait_event(std::string_view prefix, Ms timeout) const;
    std::string transcript() const;

protected:
    explicit Recorded(const std::string &file);  // "": no file; throws when the file cannot be written
    ~Recorded();
    std::shared_ptr<Recorder> record_;  // read by waiting threads
};

}  // namespace kdsim

#endif
