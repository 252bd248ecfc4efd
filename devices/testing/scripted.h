// The scripted test device: its script (what the device is and how each of
// its operations answers, read from a JSON file) and the calls the tests
// reach inside it. The script and record formats are in README.md beside
// this file.
//
// A test tool: the record it writes holds every argument as the device
// received it, card data, PIN blocks and keys included. It exists only in
// test builds.
#ifndef KD_SCRIPTED_SCRIPT_H
#define KD_SCRIPTED_SCRIPT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kdscript {

// The environment variables: the script file (the type is offered only
// while it is set and not empty) and the record file (it wins over the
// script's "record").
constexpr const char *script_env = "KD_SCRIPTED_TEST_SCRIPT";
constexpr const char *record_env = "KD_SCRIPTED_TEST_RECORD";

// The type's name.
constexpr const char *type_name = "scripted_test";

// The largest script file read.
constexpr size_t script_limit = 16 * 1024 * 1024;

using key_values = std::vector<std::pair<std::string, std::string>>;

// How the device answers one call of an operation.
struct call {
    int start = 1;                   // what the entry returns: 1 started, else the refusal (no callback)
    std::vector<int> statuses;       // KD_status_t reports, in order, at the start (payment operations)
    uint64_t delay_ms = 0;           // pause before the result
    bool until_cancel = false;       // no result: only a cancel (or a close) ends the operation
    std::string until_file;          // the result waits until this file exists (relative: to the script's directory)
    int result = 1;                  // the result code of the callback
    key_values dict;                 // the result dictionary, in order
    bool reboot = false;             // the device reboots after the operation (driver-requested reboot)
    uint32_t reconnect_failures = 0; // connection attempts the rebooting device refuses
    int needs_reboot = -1;           // at the end: 1 the device needs a reboot, 0 it does not, -1 unchanged
};

// One operation: calls consumed in order, then the default for every
// further call.
struct operation {
    std::vector<call> calls;
    bool has_default = false;
    call fallback;
};

struct script {
    std::string model = "Scripted test device"; // the type's model name
    std::string manufacturer = "Pravine tests"; // and manufacturer
    uint32_t capabilities = 0;                  // KD_cap_t bits
    std::vector<std::string> serials;           // serial number of each open, the last one repeats
    key_values info;                            // further device information
    bool has_loa = false;
    std::string loa;                            // "loa" of the loas operation
    bool has_load_id = false;
    std::string load_id;                        // "loadid" of get_loadidentifier
    bool needs_reboot = false;                  // the device needs a reboot from the start
    std::string record;                         // record file (relative: to the script's directory)
    uint64_t reconnect_interval_ms = 50;        // between reconnect attempts of a reboot
    uint64_t reconnect_max = 3;                 // attempts (+1) before a reboot ends in TIMEOUT
    std::map<std::string, operation> ops;       // by operation name
    bool has_any = false;
    call any;                                   // "*": every operation the script does not name
};

// The scriptable operations (the names of the driver slots that are
// operations, and update_pole).
extern const char *const operation_names[];
extern const size_t operation_count;

// Reads a script from JSON text. On failure the error says where and what
// ("ops.signature.default.result: unknown result \"SUCESS\"").
bool parse(const char *text, size_t len, script &out, std::string &error);

// Test hooks: forgets the loaded script, its counters and its record file,
// so that the next use reads the environment and the script again.
void reset();

} // namespace kdscript

#endif
