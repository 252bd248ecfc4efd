// Operation machines made of simple steps, for the test builds' stand-in
// drivers (the framework tests' scriptable driver and the scripted test
// device type): send or await bytes or framed messages, wait until
// cancelled, pause, set the result and its keys, start the op timeout,
// report a status, request a reboot, fail, or call back into the driver.
//
// The steps of each device's running machine are kept in a table shared by
// every thread (the IP server's devices run on its own thread): it is
// locked.
#ifndef KD_STEPS_H
#define KD_STEPS_H

#include <cstdint>
#include <string>
#include <vector>

#include "kd_driver.h"

namespace kdsteps {

enum class step_kind {
    send,          // write data to the device's connection
    await,         // wait until data has been received (consumed up to its end)
    wait_forever,  // never ends by itself: only a cancel, timeout, close or disconnect end it
    delay,         // pause ms with op_delay_start (received data ends it early)
    await_file,    // wait until the file data exists (looked for every ms)
    result,        // dev->result := code, "error" := text when given
    set_key,       // result_dict[text] := data
    start_timeout, // start the op timeout with ms
    reboot,        // reboot_request: with the observer's builders when code is 1, without when 0
    status,        // op_notify_status(code)
    fail,          // end the machine in error
    send_msg,      // framing_send_message(data)
    await_msg,     // wait for a framed message starting with data; text: the key that gets
                   // the rest of it (none when empty); other messages are dropped
    await_ack,     // wait until the device acknowledged (framing_discard_received)
    hook,          // the observer's hook with code and text
};

struct step {
    step_kind kind = step_kind::fail;
    std::string data;
    uint64_t ms = 0;
    int code = 0;
    std::string text;
};

// Step builders.
step send(std::string bytes);
step await(std::string bytes);
step wait_forever();
step delay(uint64_t ms);
step await_file(std::string path, uint64_t poll_ms = 10);
step result(int code, std::string error = "");
step set_key(std::string key, std::string value);
step start_timeout(uint64_t ms);
step reboot(bool with_builders = false);
step status(int code);
step fail();
step send_msg(std::string data);
step await_msg(std::string prefix, std::string key = "");
step await_ack();
step hook(int code, std::string text = "");

// What the driver that built a machine hears of it. Every member may be
// NULL.
struct observer {
    void (*cleanup)(KD_t *dev, int reason) = nullptr;          // the clean-up ran (error end or reset)
    void (*delay_ended)(KD_t *dev, uint32_t interrupted) = nullptr; // a delay step is over
    int (*reopen)(KD_t *dev) = nullptr;                          // builders a reboot step with builders
    int (*resume)(KD_t *dev) = nullptr;                          // hands to reboot_request
    void (*hook)(KD_t *dev, int code, const std::string &text) = nullptr; // a hook step ran
};

// Builds dev->sm (described as name) running the steps in order; the steps
// are copied. The machine's first state carries a clean-up that tells the
// observer.
void build(KD_t *dev, const char *name, const std::vector<step> &steps, const observer &obs);

// Forgets what was kept for the device's machines (its destroy slot calls
// this).
void forget(KD_t *dev);

} // namespace kdsteps

#endif
