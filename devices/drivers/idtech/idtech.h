// The ID TECH common layer: what the Augusta and the Spectrum Pro drivers
// share. Both readers speak ID TECH's framed byte protocol over USB HID
// reports or a serial line; this layer frames, sends, resends and takes
// their messages, judges their ACK/NAK answers, reads their card data and
// EMV replies, and builds the EMV commands and configuration records.
//
// Files (all in devices/drivers/idtech/, object library kd_idtech):
//   idtech.h            this map and the whole interface of the layer
//   idtech_frame.cpp    frame codec (STX, u16 LE length, data, LRC, CKSUM,
//                       ETX), taking a frame out of rx_parser, the io reset,
//                       the field readers and writers
//   idtech_messenger.cpp the messenger: send, keep, resend on a timer or
//                       on request
//   idtech_io.cpp       the io layers "IDTECH_HID" (frames in 65-byte
//                       reports) and "IDTECH_SERIAL" (frames cut from the
//                       byte stream)
//   idtech_status.cpp   NAK status classes, status to KD_result_t, the
//                       answer checks the receive states call
//   idtech_card.cpp     enhanced MSR card data ("e_trackdata", "e_id")
//   idtech_tlv.cpp      ID TECH's BER-TLV (masked/encrypted length flags):
//                       reader, writers, the log-safe element text
//   idtech_display.cpp  display codes, LCD commands, display lines
//   idtech_emv.cpp      EMV start / continue / complete: command bodies and
//                       reply readers, result codes, the language tag
//   idtech_config.cpp   EMV configuration: LOA presets, CVM check,
//                       terminal / AID / CAPK records and their loops, the
//                       load identifier in terminal data
//   idtech_tables.cpp   constant tables: status texts, display texts, EMV
//                       result names, encryption names (rows in
//                       idtech_tables.h)
//   augusta/, spectrum_pro/  the two reader drivers, each with its own
//                       header (including this one), its own object library
//                       (kd_augusta, kd_spectrum: its sources.cmake, which
//                       ours includes when it exists, links it to kd_idtech
//                       and into kdevices) and its own tests
//
// The messenger, in short. One idtech_messenger_t per device, kept in the
// reader driver's private record. A send state calls
//     idtech_messenger_set_max_resends(m, 3); idtech_messenger_set_interval(m, 500);
//     if (!idtech_messenger_send_hex(m, "7831")) -> fail the state
//     K_event_timer_start(dev->timeout_timer, 2000);
// and a receive state, at every run,
//     K_parser_t *f = idtech_frame_take(dev);
//     int rc = idtech_check_ack(f, dev, "get firmware version", m);
//     if (rc != SM_WAIT) { idtech_messenger_stop(m); K_event_timer_stop(dev->timeout_timer); }
//     ... read the reply data from f (it stands after the ACK byte) ...
//     K_parser_destroy(f);
// The messenger writes the frame at once and again every interval until
// max_resends resends were made or a receive state stops it; a NAK that
// may be retried is resent by the check itself (idtech_messenger_resend_now).
// Every send and resend first throws away unread input and the io layers'
// half-assembled frames, so an answer to an earlier message never reaches
// a later receive state. A reader may still answer a copy of the message
// before after a send: a send state tells the messenger first what its
// command's first answer carries (idtech_messenger_expect: a response
// header, or the ACK alone), and the io layers pass such a late answer
// over unless it can answer this command.
//
// What a reader driver supplies: its init (augusta_init or
// spectrum_init, registered by its descriptor, kd_driver.h) filling its slots; its private record
// holding the device information dictionary and the messenger (created
// with idtech_messenger_create, destroyed in its destroy slot); an io_attach
// slot adding idtech_hid_add or idtech_serial_add for its connection; its
// op parameter ids (the EMV and configuration functions take the ids they
// read and write, see each); its commands' hexadecimal text and machines.
//
// Conventions. Everything runs on the device's event loop; nothing blocks
// or locks. Failures are reported through idtech_set_error (result code,
// "error" text, INFO log line). Hexadecimal text is produced in upper case
// and read in either case. Parsers handed in are read from their position;
// what each function consumes is said with it. Checks return state results
// (SM_NEXT, SM_ERROR, SM_WAIT, SM_DONE). No log line carries card data,
// PIN blocks, keys or MAC data.
#ifndef KD_IDTECH_H
#define KD_IDTECH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kd_driver.h"

// ------------------------------------------------------------ frames

constexpr uint8_t IDTECH_STX = 0x02;
constexpr uint8_t IDTECH_ETX = 0x03;
constexpr uint8_t IDTECH_ACK = 0x06;
constexpr uint8_t IDTECH_NAK = 0x15;
// STX, two length bytes, LRC, CKSUM, ETX around the data.
constexpr size_t IDTECH_FRAME_OVERHEAD = 6;
// The most data a received frame may carry, over HID and serial alike: a
// frame of more is never handed up.
constexpr size_t IDTECH_MAX_RX_DATA = 6000;

// Results of idtech_frame_parse.
enum : int {
    IDTECH_FRAME_OK = 0,
    IDTECH_FRAME_SHORT = 1,     // no input/output, in == out, 5 bytes or fewer, or shorter than its length
    IDTECH_FRAME_NO_STX = 2,
    IDTECH_FRAME_NO_ETX = 3,
    IDTECH_FRAME_BAD_CHECK = 5, // LRC or CKSUM mismatch
};

// LRC (XOR) and CKSUM (sum modulo 256) of the data; both 0 for no data.
// Nothing is written when either output is NULL.
void idtech_lrc_cksum(const uint8_t *data, size_t len, uint8_t *lrc, uint8_t *cksum);
// Appends the frame of data to buf (the device's tx_buf) and writes buf to
// io. False when io or buf is NULL, len exceeds 0xFFFF or the io refused;
// true, with nothing written, for empty data.
bool idtech_frame_write(K_io_t *io, K_buf_t *buf, const uint8_t *data, size_t len);
// The same with the data as hexadecimal text (false when it does not decode).
bool idtech_frame_write_hex(K_io_t *io, K_buf_t *buf, const char *hex);
// Reads one frame from the head of in; on IDTECH_FRAME_OK appends its data
// to out and consumes the frame and nothing after it. Checks in order: STX,
// length, LRC and CKSUM, ETX. Every other result drops all of in.
int idtech_frame_parse(K_parser_t *in, K_parser_t *out);
// The data of the next frame in the device's rx_parser as a new parser
// (the caller destroys it), or NULL when rx_parser is empty or the frame is
// bad (dropped with a WARN line; rx_parser is then empty).
K_parser_t *idtech_frame_take(KD_t *dev);
// Empties the buffers of every "IDTECH_HID" and "IDTECH_SERIAL" layer of
// the device's io.
void idtech_io_reset(KD_t *dev);

// ------------------------------------------------------------ answers

// What the first answer to a message carries after its ACK byte, as far as
// the message's command tells (idtech_messenger_expect). A reader that was
// sent a message more than once may still answer a copy after the next
// message has gone; the io layers go by this to tell such a late answer
// from the next message's own.
enum idtech_answer_t : uint8_t {
    IDTECH_ANSWER_UNKNOWN = 0, // nothing said: data of the command's own, or whatever comes
    IDTECH_ANSWER_ALONE,       // nothing: the ACK alone
    IDTECH_ANSWER_HEADER,      // first a response header naming the command
};
constexpr size_t IDTECH_ANSWER_HEADER_MAX = 8;

// What the io layers are told of a message going out.
struct idtech_answer_form_t {
    idtech_answer_t kind = IDTECH_ANSWER_UNKNOWN;
    uint8_t header[IDTECH_ANSWER_HEADER_MAX] = {}; // IDTECH_ANSWER_HEADER: its first header_len bytes
    size_t header_len = 0;
};
// Tells the device's "IDTECH_HID" and "IDTECH_SERIAL" layers that a new
// message goes out, the one before it having gone out `copies` times
// (idtech_hid_next_message).
void idtech_io_next_message(KD_t *dev, size_t copies, const idtech_answer_form_t &form);

// ------------------------------------------------------------ messenger

// One per device, owned by the reader driver's private record.
struct idtech_messenger_t {
    K_buf_t *last_message = nullptr;      // data of the last message sent (not the frame)
    KD_t *device = nullptr;               // owning device: io, rx_parser, tx_buf
    uint64_t resend_count = 0;            // resends made for the current message
    uint64_t max_resends = 3;             // resends allowed per message
    uint64_t resend_interval_ms = 500;    // from a send or resend to the next resend
    K_event_timer_t *resend_timer = nullptr; // on the device's loop; fires a resend
    idtech_answer_form_t next_answer;     // what the next message's first answer carries (idtech_messenger_expect)
};

// A new messenger (3 resends, 500 ms, timer added and stopped); NULL
// without a device or memory.
idtech_messenger_t *idtech_messenger_create(KD_t *dev);
// Frees the buffer and removes the timer. NULL is ignored.
void idtech_messenger_destroy(idtech_messenger_t *m);
// Sends data: stops the timer, drops unread input (WARN) and the io layers'
// buffers, writes the frame, keeps the data and starts the timer when
// max_resends is above 0. False when nothing could be written (no device,
// no data, no io, data over 0xFFFF bytes); the data is kept all the same
// (unless empty), so its resends fail the same way.
bool idtech_messenger_send(idtech_messenger_t *m, const uint8_t *data, size_t len);
// The same with the command as hexadecimal text (either case). Text that
// does not decode is a programming error: WARN line, nothing sent, false.
bool idtech_messenger_send_hex(idtech_messenger_t *m, const char *hex);
// Says what the first answer to the next message sent carries after its
// ACK byte: nothing (IDTECH_ANSWER_ALONE), a response header given as
// hexadecimal text (IDTECH_ANSWER_HEADER; header_hex is read only then),
// or nothing known (IDTECH_ANSWER_UNKNOWN, what every send falls back to:
// the next send forgets what was said). False, with nothing known, for a
// header that does not decode, is empty or longer than
// IDTECH_ANSWER_HEADER_MAX bytes.
bool idtech_messenger_expect(idtech_messenger_t *m, idtech_answer_t kind, const char *header_hex);
// One resend now (as when the timer fires): false, writing nothing, once
// max_resends resends were made.
bool idtech_messenger_resend_now(idtech_messenger_t *m);
bool idtech_messenger_can_resend(const idtech_messenger_t *m);
// Stops the resend timer (a receive state that has its answer).
void idtech_messenger_stop(idtech_messenger_t *m);
void idtech_messenger_set_max_resends(idtech_messenger_t *m, uint64_t n);
void idtech_messenger_set_interval(idtech_messenger_t *m, uint64_t ms);
uint64_t idtech_messenger_get_max_resends(const idtech_messenger_t *m);
uint64_t idtech_messenger_get_interval(const idtech_messenger_t *m);

// ------------------------------------------------------------ errors

// The operation's result := code; a non-empty text also goes under "error"
// of result_dict (replacing an earlier one) and into the log at INFO as
// "ID TECH error message: %s". To set the code alone: ("%s", "").
// idtech_set_error(dev, code, fmt, ...): the framework's op_set_error.
#define idtech_set_error(dev, ...) op_set_error(dev, "ID TECH", KD_ERROR_SKIP_EMPTY, __VA_ARGS__)
// idtech_fail(dev, code, fmt, ...): idtech_set_error, then SM_ERROR for the
// state to return.
#define idtech_fail(dev, ...) op_fail(dev, "ID TECH", KD_ERROR_SKIP_EMPTY, __VA_ARGS__)
// The guard both readers install their machines with (op_install): a
// failure that recorded no code of its own ends with DEVICE_ERROR, never
// with SUCCESS.
inline int idtech_guard(void *data, int status, uint32_t *)
{
    return op_guard_status(static_cast<KD_t *>(data), status, "ID TECH", KD_ERROR_SKIP_EMPTY);
}

// ------------------------------------------------------------ field readers and writers

// u16 little-endian; false (out 0) when fewer than 2 bytes remain.
bool idtech_read_u16le(K_parser_t *p, uint16_t *out);
// n (at most 8) bytes little-endian; false when n > 8 or fewer remain.
bool idtech_read_uint_le(K_parser_t *p, uint64_t *out, size_t n);
// Appends value as n bytes little-endian in hexadecimal; false, nothing
// appended, when it does not fit (n of 8 or more takes any value).
bool idtech_put_uint_le_hex(K_buf_t *buf, uint64_t value, size_t n);
bool idtech_put_u16le_hex(K_buf_t *buf, uint64_t value);
// The next 2 bytes as a big-endian status; 0 when fewer remain.
uint16_t idtech_read_status(K_parser_t *p);
// A count byte c, then the first c hexadecimal digits of the rest: true
// with the digits in *out (the whole parser consumed); false for a missing
// or 0 count, fewer digits, or an F among the first c.
bool idtech_read_bcd_digits(K_parser_t *p, std::string *out);
// Flags of idtech_parser_skip_to_hex.
enum : int { IDTECH_SKIP_CONSUME_PATTERN = 1 };
// Consumes the input up to the byte pattern (hexadecimal text; with
// IDTECH_SKIP_CONSUME_PATTERN the pattern too). True when found (at once
// for an empty pattern); false, nothing consumed, otherwise.
bool idtech_parser_skip_to_hex(K_parser_t *p, const char *hex, int flags);
// Consumes the pattern when the input starts with it.
bool idtech_parser_match_hex(K_parser_t *p, const char *hex);

// ------------------------------------------------------------ op parameters

// The reader drivers keep their working values in dev->op_params under
// their own ids; the layer reads and writes them with these, the
// framework's (kd_driver.h) under the layer's names.
inline bool idtech_param_has(KD_t *dev, uint64_t id) { return op_param_has(dev, id); }
inline bool idtech_param_flag(KD_t *dev, uint64_t id) { return op_param_flag(dev, id); } // false when absent
inline uint64_t idtech_param_u64(KD_t *dev, uint64_t id, uint64_t fallback = 0)
{
    return op_param_u64(dev, id, fallback);
}
inline int64_t idtech_param_i64(KD_t *dev, uint64_t id, int64_t fallback = 0) { return op_param_i64(dev, id, fallback); }
// NULL when absent; owned by the table
inline const char *idtech_param_str(KD_t *dev, uint64_t id) { return op_param_str(dev, id); }
inline void idtech_param_set_flag(KD_t *dev, uint64_t id, bool value) { op_param_set_flag(dev, id, value); }
inline void idtech_param_set_u64(KD_t *dev, uint64_t id, uint64_t value) { op_param_set_u64(dev, id, value); }
inline void idtech_param_set_i64(KD_t *dev, uint64_t id, int64_t value) { op_param_set_i64(dev, id, value); }
inline void idtech_param_set_str(KD_t *dev, uint64_t id, const std::string &value) { op_param_set_str(dev, id, value); }
inline void idtech_param_remove(KD_t *dev, uint64_t id) { op_param_remove(dev, id); }

// ------------------------------------------------------------ io layers

// Adds the "IDTECH_HID" layer (frames in 65-byte reports: id 0, control
// byte = count | 0x80 more follow | 0x40 error, 63 data bytes) on top of io.
int idtech_hid_add(K_io_t *io);
// Adds the "IDTECH_SERIAL" layer (whole frames cut from the byte stream;
// writes pass through).
int idtech_serial_add(K_io_t *io);
// Empty every layer of that name on io (reassembly, queued frames).
void idtech_hid_reset(K_io_t *io);
void idtech_serial_reset(K_io_t *io);
// A new message goes out on io; the one before it went out `copies` times
// (0: there was none); form is what the new one's first answer carries.
// Frames equal to the first answer to the one before, as many as may
// still come (one per copy that went unanswered, and what was still owed
// to the messages before it when that answer was such a frame), are passed
// over unless they are ACKs that can answer the new one, until an answer
// of another kind comes (idtech_io.cpp).
void idtech_hid_next_message(K_io_t *io, size_t copies, const idtech_answer_form_t &form);
void idtech_serial_next_message(K_io_t *io, size_t copies, const idtech_answer_form_t &form);
// Whether reassembled HID frames must match their length field (on at
// creation).
void idtech_hid_set_length_check(K_io_t *io, bool on);

// ------------------------------------------------------------ status and checks

// NAK status classes.
enum : int {
    IDTECH_CLASS_WAIT = 0,  // no card data yet: wait
    IDTECH_CLASS_FINAL = 1, // fail at once
    IDTECH_CLASS_RETRY = 2, // may be retried (resend or repoll)
};
int idtech_status_class(uint16_t status);
KD_result_t idtech_status_to_result(uint16_t status);
// The status text for the device type (4 Spectrum Pro, 5 Augusta); static.
const char *err_code_to_string(uint16_t status, int dev_type);
// Accepted card data type bytes: 0x00, 0x01, 0x80, 0x81.
bool idtech_card_data_type_ok(uint8_t type);
bool idtech_status_in_list(uint16_t status, const uint16_t *list, size_t count);
// The general answer check (see idtech_status.cpp). p: the frame's data
// (NULL: nothing taken); on SM_NEXT after an ACK it stands on the reply data.
int idtech_check_response(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m,
                          const uint16_t *expected, size_t nexpected, const uint16_t *no_resend,
                          size_t nno_resend, uint16_t *out_status);
int idtech_check_ack(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m);
int idtech_check_resend(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m);
int idtech_check_card_data(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m);
// A card-data poll: SM_WAIT, SM_NEXT (poll again), SM_DONE (card data; p
// stands after the type byte) or SM_ERROR.
int idtech_poll_card_data(K_parser_t *p, KD_t *dev, const char *label, K_event_timer_t *poll_timer,
                          uint64_t *poll_count, uint64_t limit);
// Reads a status and gives its text.
const char *idtech_status_text(K_parser_t *p, int dev_type);

// ------------------------------------------------------------ card data

// Encryption types.
enum : int {
    IDTECH_ENC_NONE = 0,
    IDTECH_ENC_CARDSHIELD = 1,
    IDTECH_ENC_AES = 2,
    IDTECH_ENC_TRANSARMOR = 3,
    IDTECH_ENC_VOLTAGE = 4,
    IDTECH_ENC_VISA_FPE = 5,
    IDTECH_ENC_VERIFONE_FPE = 6,
};
const char *idtech_encryption_name(int type);     // "ERROR" for others
int idtech_encryption_from_name(const char *name); // without case; 0 for others

// What the status bytes of enhanced MSR card data say.
struct idtech_msr_info_t {
    uint8_t track_len[3] = {};       // clear or masked track text lengths
    uint64_t enc_len[3] = {};        // encrypted data lengths
    uint64_t hash_len = 20;          // 20 or 32
    uint64_t ksn_len = 10;           // 10, or 11 (TransArmor KeyID)
    bool masked[3] = {};             // masked text present
    bool encrypted[3] = {};          // encrypted data present
    bool hashed[3] = {};             // hash present
    bool serial = false;             // 10-character device serial number present
    bool ksn = false;                // KSN or KeyID present
    int encryption = IDTECH_ENC_NONE;
    bool fallback = false;           // fallback from the chip
    bool mac = false;                // a MAC follows
};

// Reads the status bytes (and the extra status block); SUCCESS,
// DEVICE_ERROR or DEVICE_UNSUPPORTED with a static text in *msg.
KD_result_t idtech_msr_parse_header(KD_t *dev, K_parser_t *p, const char **msg, idtech_msr_info_t *info);
// Reads the whole card data; on SUCCESS sets "e_trackdata" and, with a KSN
// or KeyID, "e_id" in result_dict (nothing is set on a failure). devinfo:
// the device information ("serialnum" checked against the card data's).
KD_result_t idtech_msr_parse(KD_t *dev, const K_hash_dict_t *devinfo, K_parser_t *p, const char **msg,
                             idtech_msr_info_t *info);
bool idtech_msr_status_bit(uint8_t byte, unsigned n);

// ------------------------------------------------------------ TLV

// One element as idtech_tlv_read reads it.
struct idtech_tlv_t {
    std::string tag;        // hexadecimal
    std::string value;      // hexadecimal
    std::string text;       // the whole element as plain BER (flags taken off the length byte)
    bool masked = false;    // long-form length byte bit 0x20
    bool encrypted = false; // long-form length byte bit 0x40
};
// Reads one element; false on any short read (the parser then stands
// somewhere inside the element).
bool idtech_tlv_read(K_parser_t *p, idtech_tlv_t *out);
// Appends tag, BER length and value (hexadecimal; non-empty, even length,
// at most 0x1FFFF digits); false, nothing appended, otherwise.
bool idtech_tlv_write(K_buf_t *buf, const char *tag, const char *value);
// value left-padded with '0' to width digits (0: its length rounded up to
// even); false when longer than the width.
bool idtech_tlv_write_padded(K_buf_t *buf, const char *tag, const char *value, size_t width);
// The element as a log line may show it: card data (track, PAN, name,
// discretionary data), masked or encrypted values and the reader's card
// data tags (DFEE12, DFEE23, DFEF4D) appear as "TAG <n bytes>".
std::string idtech_tlv_log_text(const idtech_tlv_t &e);

// ------------------------------------------------------------ display

// Device display code to display table row (0 for unknown codes).
int idtech_display_code_map(int code);
// Row 42 stands for a free-text line.
constexpr int IDTECH_DISPLAY_CUSTOM = 42;
// The row's text in the language (KD_language_t; others: English).
const char *idtech_display_text(int row, int language);
// LCD command classes.
enum : int {
    IDTECH_LCD_MENU = 0,
    IDTECH_LCD_PROMPT_KEY = 1,
    IDTECH_LCD_MESSAGE = 2,
    IDTECH_LCD_LANGUAGE_MENU = 3,
    IDTECH_LCD_CLEAR = 4,
    IDTECH_LCD_UNKNOWN = 5,
};
// Logs the display mode at INFO and gives its class.
int idtech_lcd_command_log(KD_t *dev, uint8_t mode);
// Reads the language and display message fields of an LCD output message
// into one row code (a table row, or 42) and one text per line. False with
// DEVICE_ERROR and a text naming label on malformed input.
bool idtech_parse_display_lines(K_parser_t *p, KD_t *dev, const char *label, K_list_u64_t *codes,
                                K_list_str_t *texts);

// ------------------------------------------------------------ EMV messages

// The two-byte EMV result code of a reply: at the head (Augusta; consumed)
// or after DF EE 25 02 (Spectrum Pro; read from a copy). False when absent.
bool idtech_emv_result_code(K_parser_t *p, bool spectrum, uint16_t *code, int *flag0, int *flag1);
const char *idtech_emv_result_name(uint16_t code); // "<UNKNOWN>" for others
// Appends DF10 with the language preference (nothing for other languages).
void idtech_language_tag(K_buf_t *buf, int language);
// Switches the device's language to a card's or user's "en", "fr" or "es".
void idtech_change_language(KD_t *dev, const char *text);
// The 9C value of a transaction type.
const char *idtech_txn_type_9c(uint32_t txn_type);

// Start: the body after the command bytes. flag: the first byte (0 Augusta,
// 1 Spectrum Pro). Refuses (INVALIDUSE) interfaces without CONTACT.
bool idtech_emv_start_build(KD_t *dev, K_buf_t *buf, int flag, uint64_t ifaces_id, uint64_t amount_id,
                            uint64_t txn_id);
// The same at a given time (seconds since the epoch, read as local time).
bool idtech_emv_start_build_at(KD_t *dev, K_buf_t *buf, int flag, uint64_t ifaces_id, uint64_t amount_id,
                               uint64_t txn_id, int64_t now_s);
// Results of idtech_emv_start_result.
enum : int {
    IDTECH_START_FAILED = 0,
    IDTECH_START_MAGSTRIPE = 1, // the card was read by magnetic stripe: the payment is over
    IDTECH_START_GO_AUTH = 2,   // go to authorisation: a continue follows
};
// Reads a start reply (p after the ACK byte).
int idtech_emv_start_result(KD_t *dev, K_parser_t *p, const K_hash_dict_t *devinfo, uint64_t enc_id,
                            uint64_t fallback_id, uint64_t icc_id, uint32_t ifaces);
bool idtech_emv_start_msr(KD_t *dev, K_parser_t *p, const K_hash_dict_t *devinfo, uint64_t enc_id,
                          uint64_t fallback_id);
void idtech_emv_continue_build(KD_t *dev, K_buf_t *buf, uint64_t amount_id);
bool idtech_emv_continue_result(KD_t *dev, K_parser_t *p, uint64_t icc_id, uint64_t active_id);
// Complete: refuses (INVALIDUSE) host response data that is not
// hexadecimal BER-TLV, so that bad input never reaches the reader.
bool idtech_emv_complete_build(KD_t *dev, K_buf_t *buf, uint64_t host_id, uint64_t offline_id);
bool idtech_emv_complete_result(KD_t *dev, K_parser_t *p, uint64_t active_id);

// ------------------------------------------------------------ EMV configuration

// Number of terminal configuration flags.
constexpr size_t IDTECH_CONFIG_FLAGS = 40;
// Results of the record writers.
enum : int {
    IDTECH_WRITE_OK = 0,      // record written
    IDTECH_WRITE_ERROR = 1,   // reported with idtech_set_error
    IDTECH_WRITE_NEXT = 2,    // nothing at this inner index: go to the next
    IDTECH_WRITE_DONE = 3,    // no RID at this index: all done
};

// "31".."35" from the first character of the global loa_id, or NULL (an
// empty loa_id fails with GENERICFAIL and a message).
const char *idtech_major_config(KD_t *dev);
// Whether termcaps fits the LOA's cardholder verification (else GENERICFAIL).
bool idtech_check_cvm(KD_t *dev);
// The LOA's terminal configuration preset as 40 flags.
bool idtech_terminal_caps_preset(KD_t *dev, uint8_t flags[IDTECH_CONFIG_FLAGS]);
void idtech_config_hex_to_flags(const char *hex, uint8_t flags[IDTECH_CONFIG_FLAGS]);
std::string idtech_config_flags_to_hex(const uint8_t flags[IDTECH_CONFIG_FLAGS]);
// Bit n (7 highest) of byte `byte` of the 8-byte terminal configuration;
// bytes past 7 and bits past 7 read 0 and are never written.
bool idtech_config_bit(const uint8_t bytes[8], size_t byte, unsigned bit);
void idtech_config_set_bit(uint8_t bytes[8], size_t byte, unsigned bit, bool on);
// Bit n (7 highest) of the cardholder verification byte of 9F33 (its
// second byte): 7 offline plaintext PIN, 6 online enciphered PIN, 5
// signature, 4 offline enciphered PIN.
bool idtech_cvm_bit(uint8_t cvm, unsigned bit);
// The six fixed rows that open the terminal TLV list: a tag and its value
// each (an empty value: the row is left out).
constexpr size_t IDTECH_MENU_ENTRIES = 6;
struct idtech_menu_entry_t {
    std::string tag;
    std::string value;
};
// Sets entry index (0..5); false, nothing set, for a larger index or no tag.
bool idtech_menu_entry_set(idtech_menu_entry_t entries[IDTECH_MENU_ENTRIES], size_t index, const char *tag,
                           const char *value);
// The terminal TLV list (count and rows). *new_loadid receives the load
// identifier the configuration names (empty when none); with_loadid false
// leaves its row (9F4E) out of the list, so that a load can write the
// terminal data first and name the configuration only once every record
// is on the reader.
bool idtech_write_terminal_tlvs(K_buf_t *buf, KD_t *dev, const uint8_t flags[IDTECH_CONFIG_FLAGS],
                                std::string *new_loadid, bool with_loadid = true);
int idtech_write_aid_tlvs(K_buf_t *buf, KD_t *dev, uint64_t rid_id, uint64_t aid_id);
bool idtech_aid_loop_next(KD_t *dev, uint64_t rid_id, uint64_t aid_id);
int write_capk(K_buf_t *buf, KD_t *dev, uint64_t rid_id, uint64_t key_id);
bool idtech_capk_loop_next(KD_t *dev, uint64_t rid_id, uint64_t key_id);
// Everything a load needs, checked before anything is sent: the major
// configuration, the CVM check, the terminal preset and record, every CA
// key record and every AID record (the two loops run with the counters
// under rid_id and inner_id, removed again afterwards). False with the
// writer's error set (the code alone for a loa_id of an unknown kind).
bool idtech_load_check(KD_t *dev, uint64_t rid_id, uint64_t inner_id);
// Finds tag 9F4E in the TLV list at p: true with its value (empty when the
// tag is absent); false with INVALIDUSE or GENERICFAIL.
bool get_loadid_from_terminal_tags(KD_t *dev, K_parser_t *p, std::string *out);
// The AID's currency exponent (2 when unset or unreadable).
unsigned idtech_currency_exponent(const KD_load_t *load, const char *aid);
// A decimal amount text in minor units as 8 hexadecimal digits; false when
// it is not an amount or does not fit in 4 bytes.
bool idtech_money_to_hex4(const char *text, unsigned exponent, std::string *out);

#endif
