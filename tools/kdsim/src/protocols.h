// The device protocols the kdsim command line can play, as one table:
// a protocol is a name, a line of usage and a loader that reads the
// scenario before the device shows up and then plugs the terminal into it.
#ifndef KDSIM_PROTOCOLS_H
#define KDSIM_PROTOCOLS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"

namespace kdsim::cli {

// What the command line gives every protocol.
struct ProtocolOptions {
    std::string scenario_file;  // "" plays the protocol's default scenario
    std::string record_file;    // JSON lines of every entry ("" records nothing)
    std::string save_dir;       // files the device receives are also written here
    std::string mode;           // "pty", "listen" or "connect"
    bool connect_in = false;    // the device connects in to a server (mode "connect")
    bool hid = false;           // the link carries HID reports (mode "hid")
    HidOptions hid_identity;    // mode "hid": the device's USB identity
};

// Plugs the terminal into the simulator; what it returns keeps the
// terminal alive and is released before the simulator.
using Attach = std::function<std::shared_ptr<void>(Sim &sim)>;

struct ProtocolEntry {
    const char *name;   // the value of --protocol
    const char *usage;  // one line for the usage text, after the name
    // Reads the scenario; an empty function with *err set when it cannot.
    Attach (*load)(const ProtocolOptions &options, std::string *err);
};

// Every protocol, in the order the usage text lists them.
const std::vector<ProtocolEntry> &protocols();
const ProtocolEntry *find_protocol(const std::string &name);

}  // namespace kdsim::cli

#endif
