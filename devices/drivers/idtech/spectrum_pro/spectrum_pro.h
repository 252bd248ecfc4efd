// The ID TECH Spectrum Pro driver (device type 4): a card reader over USB
// HID or serial, optionally with an L100 PIN pad behind it that the driver
// reaches only through the reader's command passthrough.
//
// Files:
//   spectrum_core.cpp        registration, private record, slots that answer
//                            at once, command send/receive helpers, PIN pad
//                            key messages, private timers, reader status
//   spectrum_link.cpp        PIN pad link machines: passthrough, display,
//                            beeper, function-key listening and its pause
//   spectrum_session.cpp     open, open after reboot, close, reboot, session
//                            start/end, EMV cancel and card removal
//   spectrum_pinpad_ops.cpp  confirm, card class and amount menus, PIN entry,
//                            display text
//
// Invariant: every machine that switches passthrough on switches it off
// again however it ends (a step at its end plus a clean-up, or a clean-up
// that also runs on success).
#ifndef KD_SPECTRUM_PRO_H
#define KD_SPECTRUM_PRO_H

#include <cstdint>
#include <string>

#include "idtech.h"

struct spectrum_data_t {
    K_hash_dict_t *info = nullptr;             // device information
    idtech_messenger_t *messenger = nullptr;
    K_event_timer_t *poll_timer = nullptr;     // status poll pacing (500 ms)
    K_event_timer_t *overall_timer = nullptr;  // user interaction / wait bound
    K_event_timer_t *delay_timer = nullptr;    // short fixed delays
    uint64_t poll_failures = 0;
    bool cancel_pressed = false;               // Cancel came while a poll's answer was due
    uint32_t pinpad_connected = 0;
    uint32_t pinpad_paired = 0;
    uint32_t magdata_present = 0;
};

// Operation parameter ids.
enum : uint64_t {
    SP_TXN_TYPE = 1,
    SP_EMV_ACTIVE = 2,
    SP_START_TAGS = 3,
    SP_FW_NAME = 5,
    SP_FW_DATA = 6,
    SP_FW_PREFIX = 7,
    SP_FW_RESP = 8,
    SP_FW_SENT = 9,
    SP_FW_BLOCKS = 10,
    SP_CARD_SEATED = 11,
    SP_CARD_INSERTED = 12,
    SP_CARD_ENC = 13,
    SP_CARD_FALLBACK = 14,
    SP_AMOUNT = 15,
    SP_IFACES = 16,
    SP_ENTRY_TIMEOUT = 17,
    SP_RID_IDX = 18,
    SP_CAPK_IDX = 19,
    SP_AID_IDX = 20,
    SP_HOST_ICC = 21,
    SP_HOST_OFFLINE = 22,
    SP_CONFIRM_TEXT = 23,
    SP_INPUT_TYPE = 24,
    SP_LISTENING = 25,
    SP_CARDCLASSES = 26,
    SP_MENU_VALUES = 27,
    SP_AMOUNT_TYPE = 28,
    SP_AMOUNTS = 29,
    SP_LINE0 = 30,
    SP_NEXT_LINE = 34,
    SP_REMOVAL_START = 36,  // when the removal wait began (monotonic ms)
    SP_MENU_TEXTS = 37,
    SP_MENU_SEL = 38,
    SP_MENU_FIRST = 39,
    SP_MENU_TIMEOUT = 40,
    SP_BEEP_MS = 41,
    SP_TRIPLE_COUNT = 42,
};

// Unsolicited PIN pad messages.
enum : int {
    SP_MSG_OTHER = 0,
    SP_MSG_PRESS_HEADER = 1,
    SP_MSG_KEY_TIMEOUT = 2,
    SP_KEY_F1 = 3,
    SP_KEY_F2 = 4,
    SP_KEY_F3 = 5,
    SP_KEY_CANCEL = 6,
    SP_KEY_CLEAR = 7,
    SP_KEY_ENTER = 8,
    SP_KEY_STAR = 9,
    SP_KEY_HASH = 10,
    SP_KEY_QUESTION = 11,
};


spectrum_data_t *spectrum_data(KD_t *dev);
idtech_messenger_t *spectrum_messenger(KD_t *dev);
bool spectrum_payment_active(KD_t *dev);
bool spectrum_pinpad_paired(KD_t *dev);
bool spectrum_pinpad_connected(KD_t *dev);
void spectrum_op_params_clear(KD_t *dev, bool all);
uint32_t spectrum_capabilities(KD_t *dev);
const char *spectrum_loa_text(KD_t *dev);

// Sending and receiving reader commands. The messenger is told what the
// command's first answer carries: its response header (every reader
// command but the card data request, whose answer is the card's data).
int spectrum_send_ex(KD_t *dev, const char *cmd, const char *data, uint64_t resends, uint64_t interval_ms,
                     uint64_t timeout_ms);
int spectrum_send(KD_t *dev, const char *cmd, const char *data);
// What the first answer to a PIN pad or passthrough command carries after
// its ACK (idtech_messenger_expect).
struct sp_answer {
    idtech_answer_t kind;
    const char *header; // IDTECH_ANSWER_HEADER: hexadecimal text
};
constexpr sp_answer SP_ANSWER_ALONE{IDTECH_ANSWER_ALONE, nullptr};   // the ACK alone
constexpr sp_answer SP_ANSWER_DATA{IDTECH_ANSWER_UNKNOWN, nullptr};  // data of its own (texts, the log)
constexpr sp_answer sp_answer_header(const char *hex) { return {IDTECH_ANSWER_HEADER, hex}; }
// A PIN pad or passthrough command as it stands (no length), with what its
// first answer carries, the messenger's resends and the op timer.
bool spectrum_send_raw(KD_t *dev, const char *hex, sp_answer answer, uint64_t resends, uint64_t interval_ms,
                       uint64_t timeout_ms);
int spectrum_recv_ack_empty(KD_t *dev, uint8_t resp, uint16_t sub, const char *name, const uint16_t *expected,
                            size_t nexpected);
int spectrum_recv_ack(KD_t *dev, uint8_t resp, uint16_t sub, const char *name, const uint16_t *expected,
                      size_t nexpected, uint16_t *status);
bool spectrum_check_header(K_parser_t *p, uint8_t resp, uint16_t sub);
bool spectrum_read_body(K_parser_t *p, K_parser_t *out);
bool spectrum_skip_body(K_parser_t *p);
int spectrum_classify_message(const K_parser_t *p);
const char *spectrum_key_name(int cls);
bool spectrum_is_key_event(int cls);
// Takes the next received frame that is not a key message or button-press
// header (those are logged and dropped; a key event clears listening and
// sets *key_seen). NULL when none is there.
K_parser_t *spectrum_take_response(KD_t *dev, bool *key_seen);
// Stops the messenger's resends and the op timer.
void spectrum_stop_timers(KD_t *dev);

// Reader status reply (data after the ACK byte): updates the record and
// parameters 11 and 12; false with *code and *msg set when malformed.
bool spectrum_parse_reader_status(KD_t *dev, K_parser_t *p, KD_result_t *code, const char **msg);
// Version fields of the session or extended version reply.
bool spectrum_parse_version_fields(KD_t *dev, K_parser_t *p, bool session, KD_result_t *code, std::string *msg);

// Machines (caller destroys).
K_state_machine_t *spectrum_reader_status_sm();
K_state_machine_t *spectrum_passthrough_sm(bool on);
K_state_machine_t *spectrum_clear_display_sm(bool standalone);
K_state_machine_t *spectrum_display_sm(bool standalone);
K_state_machine_t *spectrum_beeper_sm(bool on);
K_state_machine_t *spectrum_single_beep_sm(bool standalone);
K_state_machine_t *spectrum_triple_beep_sm();
K_state_machine_t *spectrum_start_listening_sm();
K_state_machine_t *spectrum_stop_listening_sm();
K_state_machine_t *spectrum_fkey_pause_sm();
// Adds "Enable command passthrough" in front of the machine and a clean-up
// that switches passthrough off however it ends. Consumes m.
K_state_machine_t *spectrum_with_passthrough(K_state_machine_t *m, const char *descr);
K_state_machine_t *spectrum_emv_cancel_sm();
K_state_machine_t *spectrum_remove_card_sm();          // message-and-beep form
K_state_machine_t *spectrum_remove_card_display_sm();  // the swipe's form

// Puts text into display lines 30..30+max-1 (removing the others up to 33);
// the number of lines written (0: empty or does not fit).
size_t spectrum_set_lines(KD_t *dev, const char *text, size_t max_lines, bool truncate);

// Slots of the other files.
int spectrum_open(KD_t *dev);
int spectrum_open_reboot(KD_t *dev);
int spectrum_close(KD_t *dev);
int spectrum_reboot(KD_t *dev);
int spectrum_remove_card(KD_t *dev);
int spectrum_payment_start_cancel(KD_t *dev);
int spectrum_pin(KD_t *dev, const char *account, uint32_t key_type);
int spectrum_cardclass(KD_t *dev, uint32_t classes);
int spectrum_select_amount(KD_t *dev, uint32_t amount_type, uint32_t txn_type, uint64_t amount,
                           const K_list_u64_t *amounts, uint32_t allow_other);
int spectrum_confirm(KD_t *dev, const char *text);
int spectrum_display_string(KD_t *dev, const char *text);
int spectrum_payment_begin(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces);
int spectrum_payment_start(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms);
int spectrum_input(KD_t *dev, uint32_t input_type);
int spectrum_payment_continue(KD_t *dev, uint64_t amount, uint32_t is_debit);
int spectrum_payment_complete(KD_t *dev, const char *host_tlv, uint32_t offline);
// The card wait with the PIN pad's prompt, and the pre function that
// builds its lines (failing the state when they do not fit).
K_state_machine_t *spectrum_insert_wait_sm();
// The caller's card entry time-out (parameter 17): 150000 ms when absent or
// negative, 0 for no limit.
uint64_t spectrum_entry_timeout(KD_t *dev);
int spectrum_insert_prompt_pre(void *data, int *status, uint32_t *next);
K_state_machine_t *spectrum_emv_start_sm();
K_state_machine_t *spectrum_emv_continue_sm();
K_state_machine_t *spectrum_emv_complete_sm();
K_state_machine_t *spectrum_emv_begin_sm();
// The PIN pad's prompts for input: a row's name and its device-encrypted
// data (hex) in a language; NULL out of range.
const char *spectrum_prompt_name(size_t row);
const char *spectrum_prompt_blob(size_t row, int language);
int spectrum_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *device_name);
int spectrum_load(KD_t *dev, uint32_t full_load);
// 4 KiB firmware blocks after the first 256 bytes.
uint64_t spectrum_fw_block_count(uint64_t size);

// ------------------------------------------------------------ machines
//
// The driver's states are numbered in the order they run, from 0, and each
// state's numeric description is its id (the handlers' next ids name them).
using sp_state = kd_sm_state;
inline sp_state sp_numbered(sp_state s)
{
    s.ndescr = s.id;
    return s;
}
inline sp_state sp_st(uint32_t id, const char *name, K_state_handler_t handler,
                      K_state_machine_t *(*cleanup)() = nullptr)
{
    return sp_numbered(kd_sm_st(id, name, handler, cleanup));
}
inline sp_state sp_cst(uint32_t id, const char *name, K_state_cleanup_handler_t handler)
{
    return sp_numbered(kd_sm_cst(id, name, handler));
}
inline sp_state sp_sub(uint32_t id, const char *name, K_state_machine_t *(*sub)(), K_state_pre_t pre = nullptr,
                       K_state_post_t post = nullptr, K_state_machine_t *(*cleanup)() = nullptr)
{
    return sp_numbered(kd_sm_sub(id, name, sub, pre, post, cleanup));
}
// A sub-machine state running a machine built by the caller (taken).
inline sp_state sp_sub_built(uint32_t id, const char *name, K_state_machine_t *sub)
{
    sp_state s = sp_numbered(kd_sm_sub(id, name, nullptr));
    s.sub_built = sub;
    return s;
}
// A machine of the states, in order; NULL when one could not be added.
// flags: K_SM_FLAG_CLEANUP_ON_DONE for clean-ups that also run on success.
inline K_state_machine_t *spectrum_machine(const char *name, std::initializer_list<sp_state> states,
                                           unsigned flags = 0)
{
    return kd_sm_build(name, states, flags);
}
// The PIN pad link's machines with their arguments, as sub-machine builders.
inline K_state_machine_t *spectrum_passthrough_on_sm() { return spectrum_passthrough_sm(true); }
inline K_state_machine_t *spectrum_passthrough_off_sm() { return spectrum_passthrough_sm(false); }

// The driver's registration (device type 4, "idtech_spectrum_pro"): its init fills a new
// device's slots, private record and settings (kd_driver.h).
int spectrum_init(KD_t *dev);
extern const kd_driver spectrum_driver;

#endif
