// The ID TECH Augusta driver (device type 5, "idtech_augusta", USB HID
// only): a magnetic-stripe and contact chip reader with a bezel LED, no
// PIN entry and no display. Built on the ID TECH common layer (idtech.h).
//
// Files:
//   augusta.h          this header: private record, parameter ids, the
//                      machine builder and the shared send/receive helpers
//   augusta_driver.cpp registration, slots, send/receive, open, reboot,
//                      EMV cancel, LEDs, card removal
//   augusta_payment.cpp swipe, EMV start/continue/complete, the reader's
//                      LCD output messages
//   augusta_maint.cpp  firmware update through the bootloader, clock, EMV
//                      load
#ifndef KD_AUGUSTA_H
#define KD_AUGUSTA_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "idtech.h"

// The private record (dev->driver_data).
struct augusta_data_t {
    K_hash_dict_t *info = nullptr;            // device_fwver, serialnum, device_model, device_kernver, loadid
    idtech_messenger_t *messenger = nullptr;
    K_event_timer_t *op_timer = nullptr;      // paces polls, LED steps and the wait after a cancel
    uint64_t poll_count = 0;                  // missed or failed polls in a row
    uint32_t swipe_armed = 0;                 // armed for a swipe: disarm when the swipe ends early
    uint32_t augusta_s = 0;                   // the firmware names an Augusta S
    uint32_t update_pending = 0;              // a firmware update is rebooting into the bootloader
    std::string saved_conn_str;               // the normal connection string while the bootloader's is used
    std::string fw_file_name;
    uint8_t *fw_data = nullptr;
    uint64_t fw_size = 0;
    std::string pending_loadid;               // the load id an EMV load writes; kept once the load ends well
};

// Operation parameter ids.
enum : uint64_t {
    AUG_P_TXN_TYPE = 1,
    AUG_P_ACTIVE = 2,      // an EMV transaction is open on the reader
    AUG_P_ICC = 3,         // ICC list saved by the EMV start
    AUG_P_FW_OFFSET = 4,
    AUG_P_FW_BLOCK = 5,
    AUG_P_FW_BLOCK_SIZE = 6,
    AUG_P_FW_ADDRESS = 7,
    AUG_P_ENC = 9,
    AUG_P_FALLBACK = 10,
    AUG_P_TIMESTAMP = 11,
    AUG_P_AMOUNT = 12,
    AUG_P_IFACES = 13,
    AUG_P_TIMEOUT = 14,
    AUG_P_LOOP_RID = 15,
    AUG_P_LOOP_KEY = 16,
    AUG_P_LOOP_AID = 17,
    AUG_P_HOST_TLV = 18,
    AUG_P_OFFLINE = 19,
    AUG_P_LED_WAIT = 20,
};

inline KD_t *aug_dev(void *data) { return static_cast<KD_t *>(data); }
inline augusta_data_t *aug_data(KD_t *dev) { return static_cast<augusta_data_t *>(dev->driver_data); }

// ------------------------------------------------------------ machines

using aug_state = kd_sm_state;
aug_state aug_st(uint32_t id, const char *name, K_state_handler_t handler, K_state_machine_t *(*cleanup)() = nullptr);
aug_state aug_cst(uint32_t id, const char *name, K_state_cleanup_handler_t handler);
aug_state aug_sub(uint32_t id, const char *name, K_state_machine_t *(*sub)(), K_state_pre_t pre = nullptr,
                  K_state_post_t post = nullptr, K_state_machine_t *(*cleanup)() = nullptr);
// flags: K_SM_FLAG_CLEANUP_ON_DONE for clean-ups run after success too.
inline K_state_machine_t *aug_machine(const char *name, std::initializer_list<aug_state> states,
                                      unsigned flags = 0)
{
    return kd_sm_build(name, states, flags);
}

// ------------------------------------------------------------ helpers

// Messenger resends 3 at 500 ms, send, timeout_timer 2000 ms. SM_NEXT, or
// SM_ERROR (GENERICFAIL) when nothing could be sent.
int augusta_send(KD_t *dev, const char *hex);
int augusta_send_with(KD_t *dev, const char *hex, uint64_t resends, uint64_t interval_ms, uint64_t timeout_ms);
// Takes a frame and judges it; unless it waits, the messenger and
// timeout_timer are stopped. *reply (may be NULL) receives the frame's
// parser on SM_NEXT (standing on the reply data); the caller destroys it.
int augusta_recv_status(KD_t *dev, const char *label, std::initializer_list<uint16_t> expected,
                        uint16_t *status = nullptr, K_parser_t **reply = nullptr);
void aug_result_set(KD_t *dev, const char *key, const std::string &value);
// Clear all (ids 1-20) or the operation's (ids 9-20).
void augusta_clear_all(KD_t *dev);
void augusta_clear_op(KD_t *dev);
uint64_t aug_timeout_param(KD_t *dev);  // id 14; 150000 when missing or negative

// Machines shared between the files.
K_state_machine_t *augusta_cancel_machine();
K_state_machine_t *augusta_led_off_wait_machine();
K_state_machine_t *augusta_led_off_nowait_machine();
K_state_machine_t *augusta_led_on_machine();
// "Take control of MSR LED" (take) or "Release control of MSR LED"; no
// payment uses them.
K_state_machine_t *augusta_msr_led_machine(bool take);
K_state_machine_t *augusta_remove_card_machine();
K_state_machine_t *augusta_open_after_reboot_machine();

// Payment (augusta_payment.cpp).
K_state_machine_t *augusta_swipe_machine();
K_state_machine_t *augusta_emv_start_machine();
K_state_machine_t *augusta_emv_begin_machine();
K_state_machine_t *augusta_emv_continue_machine();
K_state_machine_t *augusta_emv_complete_machine();

// Reads an LCD output message at p: 0 not one (nothing consumed), 1 read
// (mode class in *cls, the last line's code in *last_code, 0 for none),
// -1 malformed (DEVICE_ERROR set with label).
int augusta_parse_lcd_output(K_parser_t *p, KD_t *dev, const char *label, int *cls, uint64_t *last_code);

// Maintenance (augusta_maint.cpp).
int augusta_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *name);
int augusta_set_datetime(KD_t *dev, int64_t now_s);
int augusta_load(KD_t *dev, uint32_t full);
// The clock command for a timestamp read as local time: "785301500806"
// and YY MM DD hh mm ss 00; false (INVALIDUSE set) for 0 or a year of 2014
// or before.
bool augusta_datetime_command(KD_t *dev, int64_t ts, std::string *hex);
// The firmware file's checks (INVALIDUSE with the text on failure); the
// version text in *version.
bool augusta_check_firmware(KD_t *dev, const uint8_t *data, uint64_t size, std::string *version);
// The bootloader status after its ACK: the block size in *block, or false
// with DEVICE_ERROR set.
bool augusta_parse_bootloader_status(KD_t *dev, K_parser_t *p, uint64_t *block);

#endif
