// The record every kdsim protocol plug-in keeps of its conversation: one
// entry per message received or sent and per event, written as JSON lines
// (to a file as they happen, and as a transcript) and waited on by tests.
#ifndef KDSIM_RECORD_H
#define KDSIM_RECORD_H

#include <string>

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

}  // namespace kdsim

#endif
