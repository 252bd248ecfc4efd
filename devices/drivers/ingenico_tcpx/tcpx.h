// The Ingenico TCPX driver's private interface: its record, its operation
// parameters, the message layer (text commands, F0 card-reader packets and
// F1 VEGA packets in P1.6 text), the VEGA EMV session channel and the
// machines each file builds for the others.
//
// Files, one per area of the driver:
//   tcpx_frame.cpp   init, the slots, the op parameters, errors, the two
//                    private timers, machine building and installing
//   tcpx_tables.cpp  capabilities, the LOA table, VEGA service codes and
//                    acknowledgement statuses, card-data tags
//   tcpx_msg.cpp     "XX." messages: P1.6, sending, reading, the
//                    classification of what the terminal sent, the readers
//                    of the operation states, the 16x4 screen layout, the
//                    masked log copy of a message
//   tcpx_vega.cpp    the VEGA channel: session commands, EMV commands and
//                    acknowledgements, sequence ids, resending, the queue
//                    of unsolicited packets, VEGA tags to and from BER-TLV,
//                    the amount answer
//   tcpx_open.cpp    open, open after a reboot, the VEGA session, the load
//                    id read, close and the small machines close runs
//                    (display message, clear screen, display image, remove
//                    card, cancel)
//   tcpx_device.cpp  reboot, date and time, the load id save, the cancels
//                    of a card-reader wait; helpers the prompts share
//   tcpx_prompts.cpp the menu, the confirmation, the card class menu, PIN
//   tcpx_payment.cpp payment start (swipe, insert), the contact EMV
//                    transaction with VEGA (start, continue, complete,
//                    cancel) and begin
//   tcpx_load.cpp    the EMV load: VEGA's init data, its chunks, the load
//                    id and automatic initialisation
//
// Everything runs on the device's event loop; nothing here blocks or locks.
// Machines get the device as their data.
#ifndef KD_TCPX_H
#define KD_TCPX_H

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kd_driver.h"

// ------------------------------------------------------------ readings
// Where the terminal's messages leave room, the driver's choice; each is
// one place.

// A VEGA request or result received may hold at most this many bytes after
// its length field (the EMV header and data included); more is refused.
constexpr size_t TCPX_VEGA_MAX_IN = 498;
// An EMV command carries at most this many data bytes.
constexpr size_t TCPX_EMV_MAX_DATA = 498;
// The version fields of a "5D" answer: identifier, blanks, version.
constexpr char TCPX_VERSION_SEP = ' ';
// The most unsolicited VEGA packets kept while a state waits for something
// else; beyond it the oldest go (a terminal that floods cannot grow the
// driver's memory).
constexpr size_t TCPX_ASYNC_QUEUE_MAX = 64;
// The load id table's record: the id and zero bytes, this many bytes in all.
constexpr size_t TCPX_LOADID_RECORD = 300;

// ------------------------------------------------------------ messages

constexpr char TCPX_FS = 0x1C;

// Kinds of a received message.
enum : int32_t {
    TCPX_MSG_GENERIC = 0,    // a text reply "XX." status data
    TCPX_MSG_CARD = 1,       // an F0 card-reader reply
    TCPX_MSG_VEGA_SYNC = 2,  // a VEGA session (sync) reply
    TCPX_MSG_VEGA_ASYNC = 3, // a VEGA request or result
    TCPX_MSG_VEGA_ACK = 4,   // a VEGA acknowledgement (type 5 or 6)
};

// What the classification learnt of one received message.
struct tcpx_message_t {
    int32_t kind = TCPX_MSG_GENERIC;
    int32_t requeued = 0;        // 1: it came out of the async queue
    uint32_t session_closed = 0; // 1: VEGA reported the EMV session closed
    char id[3] = {0, 0, 0};      // the two-character command id
    uint8_t code = 0;            // F0: command byte; VEGA: packet type (sync, ack) or service code (request)
    uint8_t status = 0;          // generic: status character; F0: status byte; VEGA: status or reason code
    uint8_t seq_id = 0;          // VEGA sequence id
    uint32_t bad_p16 = 0;        // F0/F1: the text held a character that is no P1.6 digit
};

// One queued unsolicited VEGA packet: its record and its remaining data.
struct tcpx_queue_entry_t {
    tcpx_message_t msg{};
    K_parser_t *data = nullptr; // owned
};
void tcpx_queue_entry_free(void *entry);

// ------------------------------------------------------------ the record

// The driver's private record, in the device's driver_data: made by
// tcpx_init, freed by the destroy slot. What an open learnt of the
// terminal stays for the next open (the swap check reads it).
struct tcpx_data_t {
    K_hash_dict_t *info = nullptr;      // "serialnum", "device_appver", ... "loadid"
    uint32_t app_version = 0;           // the TCPX version as reported (123 for 01.23)
    uint32_t contactless = 0;           // the terminal reported contactless support
    uint8_t in_seq_id = 0;              // sequence id of the next EMV command sent to VEGA
    uint8_t out_seq_id = 0;             // sequence id of the last EMV request received from VEGA
    bool out_seq_known = false;         // out_seq_id holds a request of this session
    K_event_timer_t *delay_timer = nullptr; // the driver's own delay and poll timer
    K_event_timer_t *ack_timer = nullptr;   // VEGA acknowledgement and resend timer
    uint64_t resend_period = 300;       // ms between resends of the last EMV command
    K_buf_t *saved_packet = nullptr;    // the last EMV command message ("F1." and its P1.6 text)
    std::deque<tcpx_queue_entry_t *> async_queue; // unsolicited VEGA packets, oldest first
};

tcpx_data_t *tcpx_data(KD_t *dev); // NULL without one
tcpx_data_t *tcpx_data_create(KD_t *dev);
void tcpx_data_destroy(KD_t *dev);

inline KD_t *tcpx_dev(void *data)
{
    return static_cast<KD_t *>(data);
}

// The private timers' callback: the timer stopped, the machine run.
void tcpx_timer_run_sm(K_event_timer_t *timer, void *arg);

// ------------------------------------------------------ op parameters

// Working values in the device's op parameter table. Ids 1 to 8 carry one
// payment from its start to its completion; tcpx_op_params_clear keeps them
// unless asked to clear everything.
enum tcpx_param : uint64_t {
    TCPX_PARAM_PAYMENT_ACTIVE = 1,   // bool: a VEGA EMV transaction is running (kept)
    TCPX_PARAM_TXN_TYPE = 2,         // uint: KD_txn_type_t (kept)
    TCPX_PARAM_AMOUNT = 3,           // int: amount in cents (kept)
    TCPX_PARAM_IS_DEBIT = 4,         // bool (kept)
    TCPX_PARAM_CARD_ACTION = 5,      // uint: 1 swipe, 2 chip inserted, 4 a VEGA message (kept)
    TCPX_PARAM_SELECTED_AID = 6,     // string (kept)
    TCPX_PARAM_START_TAGS = 7,       // string: TLV text of the EMV start results (kept)
    TCPX_PARAM_INTERFACES = 9,       // uint: KD_interface_t bits
    TCPX_PARAM_ENTRY_TIMEOUT = 10,   // int: card entry time-out, ms
    TCPX_PARAM_HOST_TLV = 11,        // string: the host's answer
    TCPX_PARAM_HOST_OFFLINE = 12,    // bool
    TCPX_PARAM_REASON_CODE = 13,     // uint: reason code of the last VEGA message (255 none)
    TCPX_PARAM_VEGA_DATA = 14,       // parser: data of the last VEGA message (owned)
    TCPX_PARAM_AID_LIST = 15,        // string list
    TCPX_PARAM_CARD_DECLINED = 16,   // bool
    TCPX_PARAM_PIN_BYPASSED = 17,    // bool
    TCPX_PARAM_PIN_ACCOUNT = 18,     // string
    TCPX_PARAM_SESSION_REOPEN = 19,  // bool: an EMV session reopen was attempted
    TCPX_PARAM_INIT_DATA = 20,       // parser: EMV init data still to send (owned)
    TCPX_PARAM_TIMESTAMP = 21,       // int: seconds for set date and time
    TCPX_PARAM_CARD_CLASSES = 22,    // uint: KD_cardclass_t bits
    TCPX_PARAM_PROMPT_TEXT = 23,     // string: text of display, confirm and message machines
    TCPX_PARAM_MENU_TITLE = 24,      // string
    TCPX_PARAM_MENU_ENTRIES = 25,    // string list
    TCPX_PARAM_MENU_TAGS = 26,       // uint list
    TCPX_PARAM_MENU_SELECTION = 27,  // uint
    TCPX_PARAM_CANCEL_QUIET = 28,    // bool: errors are logged, not recorded
    TCPX_PARAM_BITMAP_ID = 29,       // uint: device bitmap to display
    TCPX_PARAM_BEEP_PENDING = 30,    // bool
    TCPX_PARAM_DISPLAY_PENDING = 31, // bool
    TCPX_PARAM_REMOVAL_PROMPTED = 32,// bool
};

// Read and written with the framework's op_param_* calls (kd_driver.h).

// Removes ids 1 to 32 (all) or 9 to 32, and stops the op timer, the
// acknowledgement timer and the delay timer.
void tcpx_op_params_clear(KD_t *dev, bool all);
// A VEGA EMV transaction is running (id 1).
bool tcpx_payment_active(KD_t *dev);

// ------------------------------------------------------ errors

// The operation's result := code; a non-empty format gives the "error" text
// of the result, also logged ("TCPX error message: %s"). While
// TCPX_PARAM_CANCEL_QUIET is set the text is logged only and the result
// left as it is.
void tcpx_set_error(KD_t *dev, KD_result_t code, const char *fmt, ...) K_PRINTF_LIKE(3, 4);
// tcpx_set_error with DEVICE_ERROR; SM_ERROR for the state to return.
int tcpx_fail(KD_t *dev, const char *fmt, ...) K_PRINTF_LIKE(2, 3);
// No failure recorded yet (result NONE or SUCCESS).
inline bool tcpx_result_unset(KD_t *dev) { return op_result_unset(dev); }

// ------------------------------------------------------ tables

constexpr uint32_t TCPX_CAPABILITIES = 0x65201;
// The terminal configurations the driver supports, as the "loa" CSV.
extern const char TCPX_LOA_CSV[];
// The name of a VEGA service code ("EMV_START"; "<unknown scode>").
const char *tcpx_scode_name(unsigned scode);
// The text of a type-6 acknowledgement's status ("unknown error" for others).
const char *tcpx_ack_status_text(unsigned status);
// An EMV tag whose value is card data (account, tracks, name, expiry) or a
// template that may hold some: its value never reaches a log. tag: the
// tag's bytes as a number (0x57, 0x5F20).
bool tcpx_tag_is_card_data(unsigned tag);

// ------------------------------------------------------ P1.6

// bytes -> P1.6 text appended to out: three bytes give four characters of
// six bits plus 0x40; a last group of one or two bytes gives two or three;
// a length that is a multiple of three (also 0) gets a final 0x40.
void tcpx_p16_encode(const uint8_t *data, size_t len, K_buf_t *out);
// P1.6 text -> bytes appended to out (four characters give three bytes, a
// last group of two or three gives one or two, a lone last character
// nothing). false when a character lies outside 0x40-0x7F (out untouched).
bool tcpx_p16_decode(const uint8_t *text, size_t len, K_buf_t *out);

// ------------------------------------------------------ sending

// Sends id "." data (P1.6-encoded for "F0" and "F1"). An F1 packet of type
// 4, 5 or 6 goes out at once, past the framing's queue; a type-4 one is
// kept as saved_packet for resending. Nothing for an id that is not two
// characters.
void tcpx_msg_send(KD_t *dev, const char *id, const uint8_t *data, size_t len);
void tcpx_msg_send_str(KD_t *dev, const char *id, const char *text);
void tcpx_msg_send_buf(KD_t *dev, const char *id, const K_buf_t *buf);
// STX, message, ETX, LRC written to the device at once.
void tcpx_raw_frame_send(KD_t *dev, const uint8_t *msg, size_t len);
// An F0 card-reader command: length (data + 4), command, 0, 0, sub-command, data.
void tcpx_card_cmd_send(KD_t *dev, uint8_t command, uint8_t subcommand, const uint8_t *data = nullptr,
                        size_t len = 0);
// Starts the op timer (and stops it).
void tcpx_timer_start(KD_t *dev, uint64_t ms);
void tcpx_timer_stop(KD_t *dev);
// Sends a text command and starts the op timer with ms.
void tcpx_request(KD_t *dev, const char *id, std::string_view data, uint64_t ms = 5000);

// A caller's text as it may go into a message: control bytes become
// blanks, FS too unless keep_fs (the paragraph mark of the screen layout).
std::string tcpx_text_clean(std::string_view text, bool keep_fs);
// The screen text of a display: exactly `lines` lines (0 or more than 4:
// 4) of 16 characters, centred, each followed by separator when it is not
// 0. Paragraphs (split at FS) go on lines of their own; a text whose
// paragraphs do not fit is laid out again as one paragraph, cut at the end.
void tcpx_text_lines(KD_t *dev, K_buf_t *out, const char *text, unsigned lines, char separator);
// Four lines, no separator (64 characters).
void tcpx_text_lines_fs(KD_t *dev, K_buf_t *out, const char *text);

// ------------------------------------------------------ reading

// The next received message: its id in rec, positioned after the id and
// the byte after it; F0 and F1 data decoded from P1.6 (rec.bad_p16 when it
// cannot be). NULL when none came. The caller destroys it.
K_parser_t *tcpx_msg_read(KD_t *dev, tcpx_message_t *rec);
// Classifies one received message into rec. 1 when it was good (*msg may
// have been consumed or queued: then NULL, or replaced by the queue's next
// entry for a reader that does not queue); 0 on a bad message (*msg
// destroyed and NULL, the error recorded).
int parse_message_int(KD_t *dev, K_parser_t **msg, tcpx_message_t *rec, const char *op_text, int queue_async);
// A bad message: "%s failed (%s): %s" (op_text, source, text) recorded as
// DEVICE_ERROR, *msg destroyed and NULL; 0.
int tcpx_msg_bad(KD_t *dev, K_parser_t **msg, const char *op_text, const char *source, const char *text);
// The VEGA part of the classification (an "F1" packet after its P1.6 text
// was decoded): as parse_message_int.
int tcpx_vega_classify(KD_t *dev, K_parser_t **msg, tcpx_message_t *rec, const char *op_text, int queue_async);
// Reads and classifies until one message is delivered. A reader that does
// not queue gets the async queue's next entry once nothing else came. NULL
// with *ok 1 when nothing is there, NULL with *ok 0 on a bad message.
K_parser_t *get_message(KD_t *dev, tcpx_message_t *rec, int *ok, const char *op_text, int queue_async);
// get_message with queueing for a text reply: its id, its status character
// and the parser after the status. Another kind of message is an error.
K_parser_t *get_basic_message(KD_t *dev, std::string *id, char *status, int *ok, const char *op_text);
// The same for an F0 card reply: its command and status bytes.
K_parser_t *get_card_message(KD_t *dev, uint8_t *command, uint8_t *status, int *ok, const char *op_text);
// Reads and drops everything received.
void tcpx_drain_input(KD_t *dev);

// A text reply as a reply state takes it.
struct tcpx_reply_t {
    std::string id;
    char status = 0;
    std::string data; // after the status character
};
// The reply state's read: 1 with the reply, 0 while none came (the state
// answers SM_WAIT), -1 on a bad message (error recorded). Not waiting, it
// stops the op timer.
int tcpx_reply(KD_t *dev, const char *op_text, tcpx_reply_t &reply);

// The terminal is an iUP250 (its model, without case).
bool tcpx_model_is_iup250(KD_t *dev);

// ------------------------------------------------------ logging

// The bytes as a hex dump at the io level: "%s (CONVERTED FROM P1.6):",
// sixteen bytes a line, each line "\n    %04X " and the bytes; masked
// bytes (mask may be NULL) show as "**".
void tcpx_log_p16(KD_t *dev, const char *label, const uint8_t *bytes, size_t len,
                  const std::vector<bool> *mask = nullptr);
// Which bytes of a message's data are card data, PIN data or unreadable
// EMV data and are hidden from the log: card replies of a swipe, the data
// of VEGA requests and commands but for the tags that carry no card data,
// PIN entry messages.
std::vector<bool> tcpx_log_mask(const char *id, const uint8_t *data, size_t len, bool incoming);

// ------------------------------------------------------ the VEGA channel

// Session commands.
enum : uint8_t {
    TCPX_SESSION_OPEN = 2,
    TCPX_SESSION_CLOSE = 3,
    TCPX_SESSION_AUTOINIT = 16,
};
// Session reply statuses the driver knows.
enum : uint8_t {
    TCPX_SESSION_OK = 0,
    TCPX_SESSION_NOT_OPEN = 3,
    TCPX_SESSION_ALREADY_OPEN = 7,
};
// VEGA packet types and the status that closes the session.
enum : uint8_t {
    TCPX_VEGA_REQUEST = 4,
    TCPX_VEGA_ACK = 5,
    TCPX_VEGA_ACK_STATUS = 6,
    TCPX_VEGA_SESSION_CLOSED = 4,
};
constexpr size_t TCPX_VEGA_NAME = 12;
extern const char TCPX_SENDER_NAME[];   // "PRAVINE"
extern const char TCPX_RECEIVER_NAME[]; // "VEGA"

// A session command (as an ordinary framed message); the op timer 600000 ms.
int tcpx_session_cmd_send(KD_t *dev, uint8_t command);
// An EMV command with in_seq_id: the queue flushed first, the packet sent
// past the framing's queue and kept for resending every resend_ms (0: 300)
// after a first check 25 ms after sending. 1, or 4 after INVALIDUSE for
// more than 498 data bytes.
int tcpx_emv_cmd_send(KD_t *dev, uint8_t scode, uint8_t subcode, const uint8_t *data, size_t len,
                      uint64_t resend_ms = 0);
int tcpx_emv_cmd_send_buf(KD_t *dev, uint8_t scode, uint8_t subcode, const K_buf_t *data, uint64_t resend_ms = 0);
int tcpx_emv_cmd_send_str(KD_t *dev, uint8_t scode, uint8_t subcode, const char *text, uint64_t resend_ms = 0);
// The data given as hex text (decoded first; 4 after INVALIDUSE when it is not hex).
int tcpx_emv_cmd_send_hex(KD_t *dev, uint8_t scode, uint8_t subcode, const char *hex, uint64_t resend_ms = 0);
// Acknowledges the last request (out_seq_id).
void tcpx_emv_ack_send(KD_t *dev);

// The reply state of a session command: SM_WAIT while none came; SM_NEXT
// with the reply's status in *status; SM_ERROR on another message.
int tcpx_sync_reply_wait(KD_t *dev, uint8_t command, const char *op_text, uint8_t *status);
// The acknowledgement state of an EMV command: SM_WAIT (resending as the
// ack timer runs out), SM_NEXT once acknowledged (in_seq_id counted on),
// SM_ERROR.
int tcpx_emv_ack_wait(KD_t *dev, const char *op_text);
// The wait for VEGA's next request or result: SM_WAIT, SM_ERROR, or SM_NEXT
// with its service and reason codes, the session-closed flag and its data
// (NULL when none; the caller owns it).
int tcpx_async_msg_wait(KD_t *dev, const char *op_text, uint8_t *scode, uint8_t *reason, K_parser_t **data,
                        uint32_t *closed);

// The queue of unsolicited packets: put (a packet equal in kind and
// sequence id to the last queued one is dropped; takes data), take (the
// oldest but acknowledgements of the command before the current one; NULL
// when empty), flush (returns how many went).
void tcpx_async_queue_put(KD_t *dev, const tcpx_message_t &rec, K_parser_t *data);
K_parser_t *tcpx_async_queue_take(KD_t *dev, tcpx_message_t *rec);
size_t tcpx_async_queue_flush(KD_t *dev);

// One VEGA tag (tag, length, data, both numbers two bytes) from p as
// BER-TLV hex appended to out: the tag in 2 hex digits below 256, else 4;
// the length in the fewest octets (81 and 82 forms above 127); the value
// in upper-case hex. *value_pos and *value_len (may be NULL) tell where the
// value's hex stands in out. false with p unmoved when fewer than 4 bytes
// or the value's bytes are not there.
bool tcpx_vega_tags_to_tlv(K_parser_t *p, K_buf_t *out, size_t *value_pos = nullptr, size_t *value_len = nullptr);
// Every tag of p as one TLV text; false at the first that does not read.
bool tcpx_vega_tags_to_tlv_str(K_parser_t *p, std::string &tlv);
// Appends one VEGA tag; false for tag 0, a length above 0xFFFF or data
// longer than a width given (data padded with zero bytes to the width).
bool tcpx_vega_tag_put(K_buf_t *out, unsigned tag, const uint8_t *data, size_t len, size_t width = 0);
bool tcpx_vega_tag_put_buf(K_buf_t *out, unsigned tag, const K_buf_t *data, size_t width = 0);
// BER-TLV text as VEGA tags appended to out: tags of one or two bytes with
// values below 64 KiB; other tags are skipped with a warning. An empty
// text gives nothing. false when the text does not parse or a value is
// not hex. With log_label each tag is logged (card data masked).
bool tcpx_host_tlv_to_vega(KD_t *dev, K_buf_t *out, const char *tlv, const char *log_label);
// Answers EMV_GET_AMOUNT: the amount (op parameter 3; 123 for 0) as digits
// with a little-endian length, then "0". 1, or 4 when the last VEGA
// message's reason code is not 255.
int tcpx_emv_send_amount(KD_t *dev);

// Service codes the driver names.
enum : uint8_t {
    TCPX_SCODE_INIT = 0,
    TCPX_SCODE_START = 2,
    TCPX_SCODE_SELECT_APPLICATION = 3,
    TCPX_SCODE_SELECT_LANGUAGE = 5,
    TCPX_SCODE_GET_AMOUNT = 6,
    TCPX_SCODE_CONFIRM = 7,
    TCPX_SCODE_NONE = 255,
};

// ------------------------------------------------------ machines

// One state of a machine as the builder takes it (the framework's).
using tcpx_state = kd_sm_state;
// A machine of the states in order; NULL when one could not be added.
inline K_state_machine_t *tcpx_sm_build(const char *name, std::initializer_list<tcpx_state> states, unsigned flags = 0)
{
    return kd_sm_build(name, states, flags);
}

// The guard the driver installs its machines with (op_install): a machine
// that ends in error without a failure of its own ends with DEVICE_ERROR,
// never with SUCCESS.
int tcpx_guard(void *data, int status, uint32_t *next);

// Open, the VEGA session, close (tcpx_open.cpp).
K_state_machine_t *tcpx_sm_open();
K_state_machine_t *tcpx_sm_open_reboot();
K_state_machine_t *tcpx_sm_session_open();
K_state_machine_t *tcpx_sm_session_close();
K_state_machine_t *tcpx_sm_get_loadid();
K_state_machine_t *tcpx_sm_close();
K_state_machine_t *tcpx_sm_display_message();
K_state_machine_t *tcpx_sm_clear_screen();
K_state_machine_t *tcpx_sm_display_image();
K_state_machine_t *tcpx_sm_remove_card();
K_state_machine_t *tcpx_sm_cancel();
K_state_machine_t *tcpx_sm_cancel_quiet();

// Device operations (tcpx_device.cpp).
K_state_machine_t *tcpx_sm_reboot();
K_state_machine_t *tcpx_sm_set_datetime();
K_state_machine_t *tcpx_sm_save_loadid();
K_state_machine_t *tcpx_sm_stop_insert_wait();
K_state_machine_t *tcpx_sm_stop_hybrid_wait();
// Local time of seconds as YYYYMMDDhhmmss; false for 0 or less.
bool tcpx_datetime_text(int64_t seconds, std::string &text);

// Helpers the machines share: the driver's delay timer, the result
// dictionary, a "58" display (flags "00" or "A0", four lines of text), a
// prompt of the prompt table in the device's language.
void tcpx_delay_start(KD_t *dev, uint64_t ms);
void tcpx_delay_stop(KD_t *dev);
bool tcpx_delay_running(KD_t *dev);
void tcpx_result_set(KD_t *dev, const char *key, const std::string &value);
std::string tcpx_result_get(KD_t *dev, const char *key);
void tcpx_send_display(KD_t *dev, const char *flags, const char *text, uint64_t ms);
std::string tcpx_prompt(KD_t *dev, int id);

// Prompts (tcpx_prompts.cpp).
constexpr size_t TCPX_MENU_MAX = 20;
K_state_machine_t *tcpx_sm_menu();
K_state_machine_t *tcpx_sm_confirm();
K_state_machine_t *tcpx_sm_cardclass();
K_state_machine_t *tcpx_sm_pin();
// The menu's title, entries and values (NULL: none) as op parameters.
void tcpx_menu_set(KD_t *dev, const std::string &title, const std::vector<std::string> &entries,
                   const std::vector<uint64_t> *tags);
// The "6C" data of the menu in the op parameters: 1, or 0 after INVALIDUSE.
int tcpx_menu_data(KD_t *dev, std::string &data);
// A "6C" answer into menu_selection: 1, or 0 with the failure recorded.
int tcpx_menu_answer(KD_t *dev, const tcpx_reply_t &reply);
// The "69" data for the account.
std::string tcpx_pin_data(KD_t *dev, const char *account);
// A "69" answer into the result's "pin": 1, or 0 with the failure recorded.
int tcpx_pin_answer(KD_t *dev, const tcpx_reply_t &reply);

// Payments (tcpx_payment.cpp).
K_state_machine_t *tcpx_sm_payment_start();
K_state_machine_t *tcpx_sm_begin();
K_state_machine_t *tcpx_sm_emv_contact_start();
K_state_machine_t *tcpx_sm_emv_continue();
K_state_machine_t *tcpx_sm_emv_complete();
K_state_machine_t *tcpx_sm_emv_cancel();
// A swipe reply's data (after its command and status bytes) as the
// result's "trackdata": 1, or 0 with the failure recorded.
int tcpx_swipe_decode(KD_t *dev, uint8_t status, const uint8_t *data, size_t len);
// The text of the payment prompt.
std::string tcpx_payment_text(KD_t *dev, uint64_t txn_type, int64_t amount, uint32_t interfaces);

// The EMV load (tcpx_load.cpp).
K_state_machine_t *tcpx_sm_load();
// VEGA's init data from the device's load configuration.
std::string tcpx_init_data_build(KD_t *dev);
// The next chunk of data from at (a flag byte, 1 when more follow, and up
// to 497 bytes) with its resend period; false when nothing is left.
bool tcpx_init_chunk(const std::string &data, size_t &at, std::string &chunk, uint64_t &resend_ms);
// An amount's decimal text with that many decimals as 4 bytes big-endian.
std::string tcpx_amount_bytes(const char *text, unsigned decimals);

// The answers the open reads, each into the record (and the result): 1,
// or 0 with the failure recorded.
int tcpx_serial_answer(KD_t *dev, const tcpx_reply_t &reply);
int tcpx_version_answer(KD_t *dev, const tcpx_reply_t &reply);
int tcpx_model_answer(KD_t *dev, const tcpx_reply_t &reply);
int tcpx_contactless_answer(KD_t *dev, const tcpx_reply_t &reply);
int tcpx_loadid_answer(KD_t *dev, const tcpx_reply_t &reply);
// A serial number as the terminal's "51" answer gives it, trimmed, in its
// stored form: a Moneris number "123456 00000078" becomes "78123456".
// false when a number with a blank is not of that form.
bool tcpx_serial_normalize(std::string &serial);

#endif
