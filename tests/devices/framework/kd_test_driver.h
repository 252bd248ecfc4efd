// A scriptable driver for the framework's tests and benchmarks: it takes the
// place of a device type's driver and fills all 40 slots; each operation
// slot refuses with a chosen code, accepts without a machine, or builds a
// machine from a script of steps (kd_steps.h: send bytes, await bytes, wait
// for ever, delay, set a result, start the op timeout, request a reboot,
// report a status, fail; and, for devices that keep the STX/ETX/LRC
// framing, send and await framed messages). Timings are the test's own, so
// they stay short.
//
// The driver may run on several threads at once (the IP server's devices
// run on its own thread): its shared tables are locked.
#ifndef KD_TEST_DRIVER_H
#define KD_TEST_DRIVER_H

#include <map>
#include <string>
#include <vector>

#include "kd_framework.h"
#include "kd_steps.h"

namespace kdtest {

// The steps a script is made of, and their builders (kd_steps.h).
using kdsteps::step;
using kdsteps::step_kind;
using kdsteps::send;
using kdsteps::await;
using kdsteps::wait_forever;
using kdsteps::delay;
using kdsteps::result;
using kdsteps::set_key;
using kdsteps::start_timeout;
using kdsteps::reboot;  // with builders: the REBOOT_REOPEN and REBOOT_RESUME slot scripts
using kdsteps::status;
using kdsteps::fail;
using kdsteps::send_msg;
using kdsteps::await_msg;
using kdsteps::await_ack;

// What one slot does.
struct slot_script {
    bool empty = false;        // leave the slot empty: FUNCNOTSUPPORTED
    int refuse = 0;            // non-zero: the slot answers this code
    bool machine = false;      // build a machine from steps (false: accept without one)
    std::vector<step> steps;
};

// The driver's record (driver_data).
struct driver {
    std::map<int, slot_script> slots;      // by slot index (0..39); missing: accept without a machine
    std::vector<std::string> calls;        // "slot(args)" for every slot call, in order
    std::vector<int> op_done;              // reasons handed to op_done
    std::vector<int> cleanups;             // clean-up reasons of the machines
    std::vector<int> delay_interrupted;    // delay_interrupted after each delay step
    uint32_t caps = 0;                     // answer of the capabilities slot
    std::vector<uint64_t> last_amounts;    // select_amount's list
    uint32_t last_allow_other = 0;
    std::string last_text;                 // payment_complete's TLV, confirm's prompt, display text...
    uint32_t last_flag = 0;                // payment_complete's offline flag, ...
    std::string last_data;                 // upload and print bytes
};

// Slot indexes (order of kd_slots).
enum slot_index {
    SLOT_CAPABILITIES = 0, SLOT_SET_LANGUAGE, SLOT_OPEN, SLOT_OPEN_IPCLIENT, SLOT_OPEN_REBOOT,
    SLOT_REBOOT_REOPEN, SLOT_REBOOT_RESUME, SLOT_HEARTBEAT, SLOT_CLOSE, SLOT_DESTROY, SLOT_REBOOT,
    SLOT_PAYMENT_BEGIN, SLOT_PAYMENT_START, SLOT_PAYMENT_START_CANCEL, SLOT_PAYMENT_CONTINUE,
    SLOT_PAYMENT_COMPLETE, SLOT_NONFINANCIAL_SWIPE, SLOT_KEYED, SLOT_PIN, SLOT_SIGNATURE, SLOT_INPUT,
    SLOT_CARDCLASS, SLOT_SELECT_AMOUNT, SLOT_CONFIRM, SLOT_LOAD_E2E_KEYS, SLOT_LOAD_MS_KEYS, SLOT_MACGEN,
    SLOT_MACVERIFY, SLOT_DISPLAY_STRING, SLOT_UPLOAD_FILE, SLOT_PRINT, SLOT_INFO, SLOT_LOAS,
    SLOT_SET_DATETIME, SLOT_GET_LOADIDENTIFIER, SLOT_LOAD, SLOT_REMOVE_CARD, SLOT_UPDATE_POLE,
    SLOT_IO_ATTACH, SLOT_OP_DONE,
};

// Makes the test driver the driver of the device type (every device of the
// type created afterwards gets it). uninstall restores the type's own.
void install(int dev_type);
void uninstall(int dev_type);

// What devices created from now on start with (any thread may create them):
// framing true keeps the type's STX/ETX/LRC layer (by default the driver
// reads and writes raw bytes); the scripts are copied into each new
// device's record; resend_timeout_ms (0: the layer's own) is set on the
// layer. reset_defaults restores all of it.
struct device_defaults {
    bool framing = false;
    uint64_t resend_timeout_ms = 0;
    std::map<int, slot_script> slots;
};
void set_defaults(const device_defaults &defaults);
void reset_defaults();

// The test driver's record of a device created while it was installed.
driver &of(KD_t *dev);

// Clears an empty-slot choice made after creation (slots are filled at
// creation; this re-applies the scripts' empty flags).
void apply_empty_slots(KD_t *dev);

} // namespace kdtest

#endif
