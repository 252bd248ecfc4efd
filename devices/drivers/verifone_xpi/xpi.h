// The Verifone XPI driver's private interface: its record, its operation
// parameters, the tables, the message layer and the machines each file of
// the driver builds for the others.
//
// Files, one per area of the driver:
//   xpi_frame.cpp    registration: xpi_driver_init, the slots, the record,
//                    the op parameters, errors, machine building
//   xpi_tables.cpp   models, capabilities, versions, LOAs, the three
//                    reply-status tables
//   xpi_msg.cpp      the message layer: the frame parser, send, read, wait,
//                    the ACK wait, the reply-status readers, the packers
//                    (BCD, length-prefixed numbers, display lines) and the
//                    masked copy of a message for the log
//   xpi_open.cpp     open, open after a reboot, reset, reboot, display
//                    string, device information (S95, E00, E14)
//   xpi_payment.cpp  begin, start (card request, swipe, EMV start),
//                    continue, complete, encrypted card data, the clean-ups
//                    and the command bodies (D30, C30, C32, C36, C25, C34)
//   xpi_card.cpp     the card data of the replies: C31, C33, C36, C34, the
//                    swipe answer and E07
//   xpi_prompts.cpp  the cardholder's entries: input, PIN, keyed card,
//                    select lists (card class, amounts), confirm, card
//                    removal
//   xpi_load.cpp     the EMV configuration upload (D-commands)
//   xpi_e2e.cpp      the end-to-end key download (download mode, files,
//                    reboot, E16/E10/E14)
//
// Everything runs on the device's event loop; nothing here blocks or locks.
// Machines get the device as their data.
#ifndef KD_XPI_H
#define KD_XPI_H

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kd_driver.h"

// ------------------------------------------------------------ the record

// The driver's private record, in the device's driver_data: made by
// xpi_driver_init, freed by the destroy slot. It lives as long as the
// device: "serialnum" of info survives the opens, so that another device
// behind the same line is noticed.
struct xpi_data_t {
    int32_t model = 0;              // XPI_MODEL_*; 0 until the device information was read
    int32_t xpi_version = 0;        // XPI application version times 100 (8.30 is 830)
    K_hash_dict_t *info = nullptr;  // "device_manuf", "device_model", "serialnum", ... (owned)
    int32_t encryption = 0;         // XPI_ENC_*
};

// The record of the device; NULL without one.
xpi_data_t *xpi_data(KD_t *dev);

inline KD_t *xpi_dev(void *data)
{
    return static_cast<KD_t *>(data);
}

// Card-data encryption of the device.
enum : int32_t {
    XPI_ENC_UNKNOWN = 0,     // not read yet
    XPI_ENC_NONE = 1,        // "NOE"
    XPI_ENC_TRANSARMOR = 2,  // "TRA"
};

// Model codes (xpi_model_from_name).
enum : int32_t {
    XPI_MODEL_E210 = 1, XPI_MODEL_E255, XPI_MODEL_E315, XPI_MODEL_E335, XPI_MODEL_MX860, XPI_MODEL_MX870,
    XPI_MODEL_MX880, XPI_MODEL_MX915, XPI_MODEL_MX925, XPI_MODEL_SC5000, XPI_MODEL_VX805, XPI_MODEL_VSP200,
    XPI_MODEL_VX700, XPI_MODEL_VX810, XPI_MODEL_VX520, XPI_MODEL_VX680, XPI_MODEL_VX820,
};

// ------------------------------------------------------ op parameters

// Working values of the operations in the device's op parameter table.
// xpi_op_params_clear removes 6-11 and 13-25 at the start of most
// operations and after every one; the payment (1, 2, 5, 26) only when
// asked; 3, 4 and 12 are only ever replaced.
enum xpi_param : uint64_t {
    XPI_P_CTLS = 1,            // bool: the card was read contactless (payment)
    XPI_P_CARD_TLV = 2,        // text: the card entry's chip data, TLV hex (payment)
    XPI_P_HOST_TLV = 3,        // text: the host's answer, shortened as its scripts are sent
    XPI_P_COMPLETE_FLAG = 4,   // bool: the completion's second argument (kept, not read)
    XPI_P_TXN_TYPE = 5,        // uint: KD_txn_type_t (payment)
    XPI_P_RELOAD = 6,          // bool: reload or full load
    XPI_P_PIN_ACCOUNT = 7,     // text
    XPI_P_PIN_KEY_TYPE = 8,    // uint: 1 DUKPT, 2 master/session, 3 security code
    XPI_P_KEYED_FLAGS = 9,     // uint: 1 expiry, 2 CVV, 4 ZIP
    XPI_P_AMOUNT = 10,         // uint: cents
    XPI_P_INTERFACES = 11,     // uint: KD_interface_t flags
    XPI_P_TIMEOUT = 12,        // uint: card entry time-out, ms
    XPI_P_DEBIT = 13,          // bool: the card is used as debit
    XPI_P_TABLE_COUNT = 14,    // uint: records of the table to create
    XPI_P_TABLE_KIND = 15,     // uint: 1 EST, 2 MVT, 3 EEST, 4 EMVT
    XPI_P_INDEX = 16,          // uint: RID index
    XPI_P_INDEX2 = 17,         // uint: record or key counter
    XPI_P_INDEX3 = 18,         // uint: AID index within the RID
    XPI_P_LIST = 19,           // K_hash_dict_t, owned: a select list, shown text to value
    XPI_P_RESULT_KEY = 20,     // text: the result key of an entered or chosen value
    XPI_P_AMOUNT_KIND = 21,    // uint: 1 tip percentages, else cashback amounts
    XPI_P_AMOUNTS = 22,        // K_list_u64_t, owned
    XPI_P_ALLOW_OTHER = 23,    // bool
    XPI_P_PROMPT = 24,         // text: a prompt or display text
    XPI_P_E2E_PACKAGE = 25,    // K_hash_dict_t, owned: the key package
    XPI_P_DOWNLOAD = 26,       // K_hash_multi_u64_t, owned: the download record
};

// The framework's op parameter access (kd_driver.h) under the driver's names.
inline bool xpi_param_flag(KD_t *dev, uint64_t id) { return op_param_flag(dev, id); } // false when absent
inline uint64_t xpi_param_u64(KD_t *dev, uint64_t id, uint64_t fallback = 0) { return op_param_u64(dev, id, fallback); }
// NULL when absent; owned by the table
inline const char *xpi_param_str(KD_t *dev, uint64_t id) { return op_param_str(dev, id); }
inline bool xpi_param_has(KD_t *dev, uint64_t id) { return op_param_has(dev, id); }
inline void xpi_param_set_flag(KD_t *dev, uint64_t id, bool value) { op_param_set_flag(dev, id, value); }
inline void xpi_param_set_u64(KD_t *dev, uint64_t id, uint64_t value) { op_param_set_u64(dev, id, value); }
inline void xpi_param_set_str(KD_t *dev, uint64_t id, std::string_view value) { op_param_set_str(dev, id, value); }
inline void xpi_param_remove(KD_t *dev, uint64_t id) { op_param_remove(dev, id); }
// Removes 6-11 and 13-25; with payment also 1, 2, 5 and 26.
void xpi_op_params_clear(KD_t *dev, bool payment);

// ------------------------------------------------------ errors

// The operation's result := code; a non-empty format gives the "error"
// text of the result, also logged at INFO ("XPI error message: %s").
// xpi_set_error(dev, code, fmt, ...): the framework's op_set_error.
#define xpi_set_error(dev, ...) op_set_error(dev, "XPI", 0, __VA_ARGS__)
// xpi_fail(dev, code, fmt, ...): xpi_set_error, and SM_ERROR for the state
// to return.
#define xpi_fail(dev, ...) op_fail(dev, "XPI", 0, __VA_ARGS__)
// No failure has been recorded yet (result NONE or SUCCESS).
inline bool xpi_result_unset(KD_t *dev) { return op_result_unset(dev); }

// The running operation's result dictionary (created when missing): the
// framework's (kd_driver.h) under the driver's names.
inline void xpi_result_set(KD_t *dev, const char *key, std::string_view value) { op_result_set(dev, key, value); }
inline const char *xpi_result_get(KD_t *dev, const char *key) { return op_result_get(dev, key); } // NULL when absent
inline void xpi_result_remove(KD_t *dev, const char *key) { op_result_remove(dev, key); }

// ------------------------------------------------------ tables

int32_t xpi_model_from_name(std::string_view name);  // 0 when unsupported
uint32_t xpi_model_caps(int32_t model);              // 0 for 0
// A version in hundredths (8.23 is 823) the driver runs with.
bool xpi_version_supported(int64_t hundredths);
// The terminal configurations, CSV with its header, every line ended by LF.
const char *xpi_loa_csv();

// One row of a reply-status table.
struct xpi_status_row {
    int status;          // the two digits as a number
    KD_result_t code;    // SUCCESS: go on
    const char *text;
};
// The rows of the S-reply (card swipe, keyed entry), EMV-reply (C31, C33,
// C34, C36) and D-reply tables; NULL for a status not in the table.
const xpi_status_row *xpi_status_s(int status);
const xpi_status_row *xpi_status_emv(int status);
const xpi_status_row *xpi_status_d(int status);

// ------------------------------------------------------ messages

constexpr uint8_t XPI_STX = 0x02;
constexpr uint8_t XPI_ETX = 0x03;
constexpr uint8_t XPI_EOT = 0x04;
constexpr char XPI_FS = 0x1C;

// Parser results (the message layer: 0 queue and ACK, 5 NAK, others wait).
enum {
    XPI_FRAME_OK = 0,          // a frame or a lone EOT was taken
    XPI_FRAME_NOTHING = 1,     // no input, or 3 bytes or fewer
    XPI_FRAME_NOT_START = 2,   // the first byte is neither STX nor EOT
    XPI_FRAME_INCOMPLETE = 3,  // the counted data or the ETX is not all there
    XPI_FRAME_NO_LRC = 4,      // ETX there, LRC byte not yet
    XPI_FRAME_BAD_LRC = 5,     // the frame was taken and its LRC is wrong
};

// The replies whose frames carry a 16-bit length field after the command id
// and the two status characters; the id compared without case.
bool xpi_length_reply(std::string_view id);

// The frame parser installed in the message layer (see xpi_msg.cpp). dev
// may be NULL (the lone EOT then only gives its message). flags: 1 the LRC
// covers STX, 2 it covers ETX.
int xpi_frame_parse(KD_t *dev, K_parser_t *in, K_parser_t **msg, int flags);

// id + (with_length: the body's length as 16 bits big-endian) + body, sent
// through the message layer; with timeout_ms the op timer is (re)started.
// false (nothing sent) when the body does not fit the length field.
bool xpi_msg_send(KD_t *dev, std::string_view id, std::string_view body, bool with_length, uint64_t timeout_ms = 0);
// A command without a body ("S01", "M421", "D1200", "*01P00").
void xpi_send(KD_t *dev, std::string_view command, uint64_t timeout_ms = 0);

// The op timer: (re)started (its length logged at TRACE), stopped.
void xpi_timer_start(KD_t *dev, uint64_t ms);
void xpi_timer_stop(KD_t *dev);
// A pause inside a state on the framework's delay timer (op_delay_start),
// its length logged when it starts.
int xpi_delay(KD_t *dev, uint64_t ms);
// Tests only: every op timer, and every delay, the driver starts is capped
// at this many ms (0, the default: no cap); the log names the uncapped
// length.
extern std::atomic<uint64_t> xpi_test_timer_cap_ms;
extern std::atomic<uint64_t> xpi_test_delay_cap_ms;

// The next received message, whole; false when none is queued. ACK marks
// in front of it are skipped; *ack (may be NULL) tells whether one was.
bool xpi_msg_next(KD_t *dev, std::string &msg, int *ack = nullptr);
// A message read as a reply: its class letter, its number (two digits) and
// the text after them.
struct xpi_reply {
    char letter = 0;
    long long number = -1;
    std::string rest;
    size_t size = 0;  // the whole message
};
// The next message that reads as a reply. One that does not (a stray EOT,
// a message without a number) is logged and dropped, and the search goes
// on while messages remain; false when none is left.
bool xpi_msg_read(KD_t *dev, xpi_reply &r, int *ack = nullptr);
// The first reply with the letter (0xFF: any) and number (-1: any); every
// other is logged as unexpected and dropped. false when none has come.
bool xpi_msg_wait(KD_t *dev, uint8_t letter, long long number, xpi_reply &r, int *ack = nullptr);
void xpi_log_unexpected(KD_t *dev, char letter, long long number, size_t size);

// The wait for a bare ACK: SM_WAIT until the device acknowledged; then the
// op timer is stopped and SM_NEXT. What came after the ACK stays queued.
int xpi_state_ack(void *data, uint32_t *next);

// The reply-status readers. Each answers SM_WAIT while no message is
// queued, SM_ERROR after recording the failure of its table, SM_NEXT when
// the device may go on; the op timer is stopped once the reply is there.
// S-commands: the next message read from its first byte; rest: after the
// status.
int xpi_reply_status(KD_t *dev, std::string &rest);
// EMV replies: the next message; an EOT is CANCEL; the id must be C31,
// C33, C34 or C36; *status 0 or 21; rest: after the status (the 2-byte
// length and the data).
int xpi_emv_reply(KD_t *dev, int *status, std::string &rest);
// The reply "D" number and its status.
int xpi_dreply(KD_t *dev, long long number);

// The packers. BCD: two characters a byte, the first in the high nibble
// (hexadecimal digits allowed), an odd first character alone; then fill
// bytes up to min_bytes. false (nothing added) for a non-hex character.
bool xpi_put_bcd(std::string &buf, std::string_view digits, uint8_t fill, size_t min_bytes);
// One byte with the count of significant bytes, then those bytes big-endian.
void xpi_put_uint_lv(std::string &buf, uint64_t value);
// A text as display lines, each followed by FS (see xpi_msg.cpp).
void xpi_put_lines(std::string &buf, std::string_view text, size_t lines, size_t width, bool hard_cut);

// A caller's text as it may go into a command: control bytes (0x00-0x1F,
// 0x7F) become blanks, so no text can end a frame or add a line.
std::string xpi_text_clean(std::string_view text);

// The driver's copy of a message for its log (level IO): control bytes
// shown as <FS> or \xNN; card data masked (the chip data of C31, C33, C34
// and C36, the encrypted card data of E07, the S-replies after their
// status, the entered values of Z51 and Z62 and the account of Z62).
std::string xpi_msg_log_text(std::string_view msg, bool incoming);

// ------------------------------------------------------ machines

// One state of a machine being built: an ordinary state (handler), a
// clean-up state (cleanup_handler) or a sub-machine (sub, with its pre and
// post steps); cleanup names the clean-up machine armed with the state.
using xpi_state = kd_sm_state;
inline xpi_state xpi_st(uint32_t id, const char *name, K_state_handler_t handler,
                        K_state_machine_t *(*cleanup)() = nullptr)
{
    return kd_sm_st(id, name, handler, cleanup);
}
inline xpi_state xpi_cst(uint32_t id, const char *name, K_state_cleanup_handler_t handler)
{
    return kd_sm_cst(id, name, handler);
}
inline xpi_state xpi_sub(uint32_t id, const char *name, K_state_machine_t *(*sub)(), K_state_pre_t pre = nullptr,
                         K_state_post_t post = nullptr)
{
    return kd_sm_sub(id, name, sub, pre, post);
}
// A machine of the states, in order; NULL when one could not be added.
// flags: K_SM_FLAG_CLEANUP_ON_DONE for clean-ups that also run when it ends
// done.
inline K_state_machine_t *xpi_machine(const char *name, std::initializer_list<xpi_state> states,
                                      unsigned flags = 0)
{
    return kd_sm_build(name, states, flags);
}

// The guard the driver installs its machines with (op_install): a machine
// that ends in error without a result code of its own ends with
// DEVICE_ERROR, never with SUCCESS.
int xpi_guard(void *data, int status, uint32_t *next);

// Post-step of a sub-machine whose outcome ends the parent (done ends it
// done, a failure fails it).
int xpi_post_ends(void *data, int status, uint32_t *next);

// Opens, reset, reboot, display, device information (xpi_open.cpp).
K_state_machine_t *xpi_sm_open();
K_state_machine_t *xpi_sm_open_reboot();
K_state_machine_t *xpi_sm_reset();
K_state_machine_t *xpi_sm_reboot();
K_state_machine_t *xpi_sm_display_string();
K_state_machine_t *xpi_sm_device_info();
// The S95 reply after its status into the record and its info: SUCCESS, or
// the failing code with its text in why (DEVICE_SWAPPED also puts
// "serialnum_previous" and "serialnum" into the result).
KD_result_t xpi_parse_device_info(KD_t *dev, std::string_view reply, std::string &why);

// Payment (xpi_payment.cpp).
K_state_machine_t *xpi_sm_begin_payment();
K_state_machine_t *xpi_sm_card_request();
K_state_machine_t *xpi_sm_swipe();
K_state_machine_t *xpi_sm_emv_start();
K_state_machine_t *xpi_sm_continue_payment();
K_state_machine_t *xpi_sm_emv_continue();
K_state_machine_t *xpi_sm_complete_payment();
K_state_machine_t *xpi_sm_emv_complete();
K_state_machine_t *xpi_sm_encrypted_card_data();
K_state_machine_t *xpi_sm_clear_screen();
// Clean-ups: the cancel of a pending card request or keyed entry, and the
// end of a chip transaction.
K_state_machine_t *xpi_cleanup_cancel();
K_state_machine_t *xpi_cleanup_emv_state();

// The command bodies (after the command id, before the length field).
// D30: the card request prompt.
std::string xpi_d30_body(KD_t *dev);
// C30: false after INVALIDUSE "Failed to determine transaction type".
bool xpi_c30_body(KD_t *dev, std::string &body);
std::string xpi_c32_body(uint64_t amount);
std::string xpi_c36_body();
// C34 for the host's answer (TLV hex; "" counts as unable to go online):
// false when it does not parse.
bool xpi_c34_body(const std::string &host_tlv, std::string &body);
// S20: "000", then FS and the amount when it is not 0.
std::string xpi_s20_body(uint64_t amount);

// Card data of the replies (xpi_card.cpp). Each reads data (the message
// after its id and status) without reading past it, writes the result
// dictionary and the op parameters, and answers true, or false when the
// data does not read as it should (the caller records the failure).
// C31 status 00: the card entry's chip data (needcontinue, goonline, icc,
// the card's language, rfid).
bool xpi_card_entry_chip(KD_t *dev, std::string_view data);
// C31 status 21: tracks swiped at the chip prompt (trackdata, rfid).
bool xpi_card_entry_swiped(KD_t *dev, std::string_view data);
// C33: chip data with KSN and PIN block, needcomplete and goonline.
bool xpi_continue_data(KD_t *dev, std::string_view data);
// C36: the chip data read after the continuation.
bool xpi_read_data(KD_t *dev, std::string_view data);
// C34: the final chip data with the issuer script results.
bool xpi_complete_data(KD_t *dev, std::string_view data);
// The swipe answer after its status: A FS B FS C FS digit.
bool xpi_swipe_data(KD_t *dev, std::string_view data);
// E07 after its id: SM_NEXT, or SM_ERROR with the failure recorded.
int xpi_encrypted_data(KD_t *dev, std::string_view rest);

// Cardholder entries (xpi_prompts.cpp).
K_state_machine_t *xpi_sm_input();
K_state_machine_t *xpi_sm_pin();
K_state_machine_t *xpi_sm_keyed();
K_state_machine_t *xpi_sm_select_list();
K_state_machine_t *xpi_sm_select_amount();
K_state_machine_t *xpi_sm_confirm();
K_state_machine_t *xpi_sm_remove_card();
// The card class list of the classes (KD_cardclass_t bits) as the select
// list (param 19), in the order CREDIT, DEBIT, EBTCB, EBTFS, GIFT.
void xpi_cardclass_list(KD_t *dev, uint32_t classes);
// A copy of the amounts as param 22.
void xpi_store_amounts(KD_t *dev, const K_list_u64_t *amounts);

// The EMV configuration upload, "Loading" (xpi_load.cpp).
K_state_machine_t *xpi_sm_load();

// The key download (xpi_e2e.cpp).
// Keys of the download record (param 26).
enum : uint64_t {
    XPI_DL_DATA = 0,    // bytes of the file being uploaded, consumed as sent
    XPI_DL_NAME = 1,    // its device file name
    XPI_DL_OFFSET = 2,  // offset of the next data packet
    XPI_DL_CHUNK = 3,   // data bytes per packet
    XPI_DL_DONE = 4,    // all files were uploaded
    XPI_DL_KEYID = 5,   // the package's KEYID
    XPI_DL_TERMID = 6,  // the package's TERMID
};
// Download-mode frame parser results.
enum {
    XPI_DL_FRAME_OK = 0,         // a frame (or a lone EOT) taken, its CRC good
    XPI_DL_FRAME_SHORT = 1,      // 4 bytes or fewer buffered
    XPI_DL_FRAME_NOT_START = 2,  // the first byte is neither STX nor EOT
    XPI_DL_FRAME_NO_ETX = 3,     // no ETX yet
    XPI_DL_FRAME_NO_CRC = 4,     // ETX there, the two CRC bytes not yet
    XPI_DL_FRAME_BAD_CRC = 5,    // the frame was taken and its CRC is wrong
};
// CRC-16 with the polynomial 0x8005, MSB first, start 0, no final XOR.
uint16_t xpi_crc16(const uint8_t *data, size_t len);
// The download-mode frame parser (STX, data, ETX, CRC-16 high byte first).
int xpi_dl_frame_parse(KD_t *dev, K_parser_t *in, K_parser_t **msg, int option);
// The file header packet: "OD", size (8 digits), 8 "0", local time of now
// as YYYYMMDDhhmmss, 8 "X", the file name.
std::string xpi_dl_file_header(std::string_view name, uint64_t size, int64_t now);
// Back to normal messaging: 115200 baud, the normal frames and parser.
void xpi_dl_mode_leave(KD_t *dev);
K_state_machine_t *xpi_sm_load_e2e_keys();
// What follows the reboot of a download that loaded the keys: terminal id
// (E16), TransArmor (E10/E11), the key id checked (E14), the information.
K_state_machine_t *xpi_sm_e2e_resume();
// The end of a step of an operation (the op_done slot, before the
// parameters are cleared): a download whose terminal took the key and did
// not come back says so; once the operation is over the driver's messaging
// is the normal one again, whatever ended it.
void xpi_e2e_op_done(KD_t *dev, int reason);
// The package text's "key:value" items separated by "|" (keys compared
// without case; items without exactly one ":" ignored).
K_hash_dict_t *xpi_e2e_package_parse(const char *text);

#endif
