// The Ingenico RBA driver's private interface: its record, its operation
// parameters, the tables, the message layer and the machines each file of
// the driver builds for the others.
//
// Files, one per area of the driver:
//   rba_frame.cpp    init, the slots and their checks, clearing the op
//                    parameters, the pole update task, installing machines
//   rba_tables.cpp   models, versions, capabilities, LOAs, encryptions
//   rba_msg.cpp      "NN." messages: send, read, wait; block transfers
//   rba_hid.cpp      the INGENICOHID io layer (32-byte USB HID reports)
//   rba_open.cpp     opens, resets, heartbeat, close, reboot, language
//   rba_device.cpp   device information, swap check, pole, card removal,
//                    date and time, print, upload, E2E entry
//   rba_prompts.cpp  customer prompts: input, card class, amounts, confirm,
//                    display string, clear screen
//   rba_load.cpp     device load: upload, load id, settings, forms, the
//                    default contactless file, the E2E package
//   rba_payment.cpp  payment begin and start: set-up, card request, the
//                    EMV start (33.00 to 33.09), start cancel
//   rba_card.cpp     card data: clear and encrypted tracks, On-Guard, the
//                    RBA TLV list (parse and build) and its D-fields
//   rba_emv.cpp      payment continue and complete (33.09, 04., 33.04)
//   rba_signature.cpp signature capture
//   rba_keyed.cpp    keyed entry and PIN
//   rba_emvconfig.cpp the EMV configuration files and PIN bypass
//   rba_files.cpp    the forms and default files put on the terminal
//
// Everything runs on the device's event loop; nothing here blocks or locks.
// Machines get the device as their data.
#ifndef KD_RBA_H
#define KD_RBA_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "kd_driver.h"

// ------------------------------------------------------------ the record

// The driver's private record, in the device's driver_data: made by
// rba_init, freed by the destroy slot. It lives as long as the device, so
// what an open learnt carries over to the next open.
struct rba_data_t {
    int32_t model = 0;                     // model bit (RBA_MODEL_*); 0 unknown or not read yet
    uint32_t version = 0;                  // RBA version as MMmmpp; 0 until read
    K_hash_dict_t *device_info = nullptr;  // "device_manuf", "serialnum", ... (unit data)
    uint32_t setup_done = 0;               // the first open reached its forms check
    int32_t encryption = 0;                // RBA_ENC_*
    int32_t version_supported = 0;         // 1 when the version may run every operation
};

// The record of the device; NULL without one.
rba_data_t *rba_data(KD_t *dev);

// A machine's data is its device: the device, and the device's record.
inline KD_t *rba_dev(void *data)
{
    return static_cast<KD_t *>(data);
}
inline rba_data_t *rba_rec(void *data)
{
    return rba_data(static_cast<KD_t *>(data));
}
// The terminal's version (0) and encryption (RBA_ENC_UNKNOWN, below) as
// far as the record knows them.
uint32_t rba_version(KD_t *dev);
int32_t rba_encryption(KD_t *dev);

// Model bits.
enum : int32_t {
    RBA_MODEL_IPP320 = 1,
    RBA_MODEL_IPP350 = 2,
    RBA_MODEL_ISC250 = 4,
    RBA_MODEL_ISC350 = 8,
    RBA_MODEL_ISC480A = 16,
    RBA_MODEL_ISC480 = 32,
    RBA_MODEL_IMP350 = 64,
    RBA_MODEL_IMP352 = 128,  // also any "ismp..." name
    RBA_MODEL_IMP657 = 256,  // also "ismp4"
    RBA_MODEL_ICM122 = 512,
    RBA_MODEL_IUP250 = 1024,
    RBA_MODEL_IWL250 = 2048,
    RBA_MODEL_IUC285 = 4096,
};

// Card-data encryption kinds.
enum : int32_t {
    RBA_ENC_UNKNOWN = 0,
    RBA_ENC_NONE = 1,
    RBA_ENC_CARDSHIELD = 2,
    RBA_ENC_TRANSARMOR = 3,
    RBA_ENC_ONGUARD = 4,
    RBA_ENC_INGENICO_DUKPT = 5,
};

// Version gates (thresholds on rba_data_t::version).
enum : uint32_t {
    RBA_V_FULL_OPEN = 140000,     // below: the open ends after the device information
    RBA_V_PAYMENT_SETUP = 160000, // payment set-up and EMV steps
    RBA_V_CONTACTLESS = 170000,   // contactless configuration
    RBA_V_SETTING_VALUES = 170006,
    RBA_V_POLE_CAP = 190000,      // capability bit 0x80000
    RBA_V_STATUS_RESET = 210000,  // the open's reset asks "11." first; no card-removal wait
    RBA_V_EMV_CONFIG = 220000,
};

// ------------------------------------------------------ op parameters

// Working values of every RBA operation in the device's op parameter table.
// rba_op_params_clear removes them at the start of each operation (the
// payment session, ids 5, 16, 17 and 18, only when asked); ids 3, 6, 9, 12,
// 20 and 29 live longer (see rba_op_params_clear).
enum rba_param : uint64_t {
    RBA_PARAM_RESET_ACKED = 1,        // bool: the open's reset got a bare ACK, reply outstanding
    RBA_PARAM_SETTINGS_COUNT = 2,     // uint: settings requested by the settings read
    RBA_PARAM_TIMESTAMP = 3,          // int: time to set, seconds
    RBA_PARAM_LANGUAGE_CHANGED = 4,   // bool: the cardholder chose another language
    RBA_PARAM_TXN_TYPE = 5,           // uint: KD_txn_type_t (payment session)
    RBA_PARAM_POLE_SET = 6,           // bool: the pole line of this payment was sent
    RBA_PARAM_AMOUNT = 7,             // uint: amount in cents
    RBA_PARAM_INTERFACES = 8,         // uint: KD_interface_t flags
    RBA_PARAM_CARD_TIMEOUT = 9,       // uint: card-entry timeout, ms
    RBA_PARAM_IS_DEBIT = 10,          // bool
    RBA_PARAM_NO_AMOUNT = 12,         // bool: payment start had amount 0
    RBA_PARAM_ICC_HOST = 13,          // text: host ICC data for completion
    RBA_PARAM_COMPLETE_FLAG = 14,     // bool: completion's offline flag
    RBA_PARAM_CARD_PROMPT_UP = 15,    // bool: a card request is outstanding
    RBA_PARAM_CONTACTLESS = 16,       // bool: the card was read contactless (payment session)
    RBA_PARAM_EMV_ACTIVE = 17,        // bool: a chip transaction is active (payment session)
    RBA_PARAM_ICC_DEVICE = 18,        // text: ICC data from the device (payment session)
    RBA_PARAM_POLE_VAR = 19,          // uint: device variable of the payment's pole line (120)
    RBA_PARAM_POLE_TEXT = 20,         // text: line for the pole update task
    RBA_PARAM_KEYED_VERIFY = 21,      // uint: KD_keyed_verify_t flags
    RBA_PARAM_PIN_ACCOUNT = 22,       // text
    RBA_PARAM_PIN_KEY_TYPE = 23,      // uint: KD_pin_key_type_t
    RBA_PARAM_INPUT_TYPE = 24,        // uint: KD_input_type_t
    RBA_PARAM_CARD_CLASSES = 25,      // uint: KD_cardclass_t flags
    RBA_PARAM_AMOUNT_LIST = 26,       // K_list_u64_t, owned: the amounts to offer
    RBA_PARAM_AMOUNT_KIND = 27,       // uint: 1 tip percent, else an amount
    RBA_PARAM_OTHER_ALLOWED = 28,     // bool
    RBA_PARAM_EMVCLPR = 29,           // bool: the EMVCLPR.XML variant is being built
    RBA_PARAM_FORM_INDEX = 30,        // uint: forms-table index while uploading forms
    RBA_PARAM_FORM_LIST = 31,         // K_list_u64_t, owned: forms to upload
    RBA_PARAM_BLOCK_NO = 32,          // uint: block counter of file write and print
    RBA_PARAM_OUT_DATA = 33,          // K_parser_t, owned: data still to send
    RBA_PARAM_SIG_BLOCKS = 34,        // int: signature data blocks
    RBA_PARAM_SIG_BLOCK_NO = 35,      // uint: next signature block
    RBA_PARAM_SIG_DATA = 36,          // K_buf_t, owned: collected signature data
    RBA_PARAM_E2E_PACKAGE = 37,       // K_hash_dict_t, owned: E2E key package
    RBA_PARAM_FULL_LOAD = 38,         // bool: full load or reload asked for
    RBA_PARAM_PROMPT = 39,            // text: text to show
    RBA_PARAM_FILE_NAME = 40,         // text: upper-cased device file name of an upload
    RBA_PARAM_FILE_OGZ = 41,          // bool: the upload's file name ends in ".ogz"
    RBA_PARAM_RESET_ISSUED = 42,      // bool: the open's reset message was sent
};

// The framework's op parameter access (kd_driver.h) under the names the
// driver's files use.
inline bool rba_param_flag(KD_t *dev, uint64_t id) { return op_param_flag(dev, id); } // false when absent
inline uint64_t rba_param_u64(KD_t *dev, uint64_t id, uint64_t fallback = 0) { return op_param_u64(dev, id, fallback); }
inline int64_t rba_param_i64(KD_t *dev, uint64_t id, int64_t fallback = 0) { return op_param_i64(dev, id, fallback); }
inline const char *rba_param_str(KD_t *dev, uint64_t id) { return op_param_str(dev, id); } // NULL when absent
inline void *rba_param_ptr(KD_t *dev, uint64_t id) { return op_param_ptr(dev, id); }        // NULL when absent
inline bool rba_param_has(KD_t *dev, uint64_t id) { return op_param_has(dev, id); }
inline void rba_param_set_flag(KD_t *dev, uint64_t id, bool value) { op_param_set_flag(dev, id, value); }
inline void rba_param_set_u64(KD_t *dev, uint64_t id, uint64_t value) { op_param_set_u64(dev, id, value); }
inline void rba_param_set_i64(KD_t *dev, uint64_t id, int64_t value) { op_param_set_i64(dev, id, value); }
inline void rba_param_set_str(KD_t *dev, uint64_t id, std::string_view value) { op_param_set_str(dev, id, value); }
// The table owns value from now on and destroys it with destroy (also
// when it cannot be stored).
inline void rba_param_set_ptr(KD_t *dev, uint64_t id, void *value, K_destroy_cb destroy)
{
    op_param_set_ptr(dev, id, value, destroy);
}
inline void rba_param_remove(KD_t *dev, uint64_t id) { op_param_remove(dev, id); }

// A chip transaction is active (id 17).
bool rba_emv_active(KD_t *dev);
// Removes ids 1, 2, 4, 7, 8, 10, 13-15, 19, 21-28, 30-42; with session
// also the payment session 5, 16, 17, 18.
void rba_op_params_clear(KD_t *dev, bool session);
// Removes ids 6 and 12 (the opens).
void rba_op_params_clear_session(KD_t *dev);

// ------------------------------------------------------ errors and logs

// The operation's result := code; a non-empty format gives the "error" text
// of the result, also logged at INFO ("RBA error message: %s").
// rba_set_error(dev, code, fmt, ...): the framework's op_set_error.
#define rba_set_error(dev, ...) op_set_error(dev, "RBA", 0, __VA_ARGS__)
// rba_fail(dev, code, fmt, ...): rba_set_error, and SM_ERROR for the state
// to return.
#define rba_fail(dev, ...) op_fail(dev, "RBA", 0, __VA_ARGS__)
// "Received unexpected response %stype '%lld' (%zu bytes)" at INFO.
void rba_log_unexpected(KD_t *dev, long long id, size_t len, bool subtype);

// ------------------------------------------------------ tables

// The model bit of a unit-data model name (without case), 0 when unknown.
int32_t rba_model_from_name(const char *name);
unsigned rba_model_button_count(int32_t model);
bool rba_model_has_pole(int32_t model);
// The version text of the unit data ("1403", "21A05") as MMmmpp; 0 when it
// cannot be read.
uint32_t rba_version_from_text(const char *text);
bool rba_version_valid(uint32_t version);
bool rba_version_supported(uint32_t version);
bool rba_has_contactless(KD_t *dev);
// Capability bits of a model on a version (the capabilities slot).
uint32_t rba_model_caps(int32_t model, uint32_t version);
uint32_t rba_capabilities(KD_t *dev);

// An encryption type of configuration 91.1.
struct rba_encryption_row {
    long long value;   // the device's value
    int32_t kind;      // RBA_ENC_*; RBA_ENC_UNKNOWN when unsupported
    const char *name;  // "None", "On-Guard", ..., "Unknown"
};
const rba_encryption_row &rba_encryption_lookup(long long value);

// The supported terminal configurations of an EMV kernel as CSV, header
// included; false for a kernel without them.
bool rba_loa_csv(uint64_t kernel, int32_t model, std::string &csv);

// ------------------------------------------------------ messages

constexpr char RBA_FS = 0x1C;
constexpr char RBA_GS = 0x1D;

// A caller's text as it may go into a message: control bytes (0x00-0x1F,
// 0x7F) become blanks, so no text can end a frame or split its fields.
std::string rba_text_clean(std::string_view text);

// The driver's copy of a message for its log (level IO): control bytes
// shown as <FS>, <GS> or \xNN, and card data masked: the data of card
// replies (23., 87.), entered values (21.), PIN messages (31.) and, in the
// kernel's TLV lists (33.), track, account, expiry and name tags, templates
// and the encrypted track fields. incoming: the message came from the
// terminal.
std::string rba_msg_log_text(std::string_view msg, bool incoming);

// Sends one message ("NN." and its fields) through the message layer; with
// timeout_ms the op timer is (re)started with it.
void rba_send(KD_t *dev, std::string_view msg, uint64_t timeout_ms = 0);
// The op timer: (re)started, stopped.
void rba_timer_start(KD_t *dev, uint64_t ms);
// Tests only: every op timer the driver starts is capped at this many ms
// (0, the default: no cap), so that a silent terminal's time-out comes
// quickly in a test.
extern std::atomic<uint64_t> rba_test_timer_cap_ms;
void rba_timer_stop(KD_t *dev);

// The next received message, positioned on its first field (after "NN."),
// with its id in *id (-1 when none); *ack (may be NULL) tells whether an
// ACK came before it. A message without a numeric id is logged and
// dropped, and the next one is taken. The caller destroys the message.
K_parser_t *rba_msg_read(KD_t *dev, long long *id, int *ack);
// The first received message with the wanted id; every other is logged as
// unexpected and dropped, ACKs set *ack. NULL when none is queued (with
// wanted -1 everything is dropped).
K_parser_t *rba_msg_wait(KD_t *dev, long long wanted, int *ack = nullptr);
// Takes what was received up to the first ACK (the messages before it are
// logged and dropped; those after it stay queued); true when an ACK came.
bool rba_msg_drain_ack(KD_t *dev);
// The rest of a message as text.
std::string rba_msg_rest(K_parser_t *msg);
// A received message taken whole: id, the text after "NN.", its length.
struct rba_message {
    long long id = -1;
    std::string text;
    size_t len = 0;
};
// rba_msg_read into m; false when none is queued.
bool rba_msg_next(KD_t *dev, rba_message &m);

// The two waiting forms of a state after a send.
// ACK only: SM_WAIT until the device acknowledged, then the op timer is
// stopped and SM_NEXT.
int rba_state_ack_wait(KD_t *dev);
// rba_state_ack_wait as a state of its own.
int rba_state_ack(void *data, uint32_t *next);
// Reply: the awaited message (op timer stopped) as text in *reply and
// true; false while it has not come (the state returns SM_WAIT).
bool rba_reply(KD_t *dev, long long id, std::string &reply);

// One entry of a configuration reply ("61." answer, after the id): status
// digit, group, a separator, index, a separator, value (up to the next FS).
// Either FS or GS is taken as a separator before the index and the value.
struct rba_config_reply {
    enum part { ok, status, group, index };  // the part that could not be read
    part failed = ok;
    char status_char = 0;
    long long group_no = -1;
    long long index_no = -1;
    std::string value;

    // A readable entry of group.index that the terminal answered with
    // status 2 (the value is there).
    bool holds(long long group, long long index) const
    {
        return failed == ok && status_char == '2' && group_no == group && index_no == index;
    }
};
rba_config_reply rba_config_reply_parse(std::string_view reply);
// A "60." (settings write) answer, after the id, begins with a one-digit
// status: 2 means the terminal took the values; what follows the status is
// not read.
bool rba_config_written(std::string_view reply);

// Block transfers. The data waits in RBA_PARAM_OUT_DATA; RBA_PARAM_BLOCK_NO
// counts blocks.
// File data escaped for a 62. file write: 0x20-0xFE as they are, 0xFF as
// 0xFF 0xFF, 0x00-0x1F as 0xFF and the byte plus 0x20.
K_parser_t *rba_escape_file_data(const uint8_t *data, size_t size);
void rba_file_write_prepare(KD_t *dev, const uint8_t *data, size_t size, const char *name);
// Sends the next 62. block; 1 when nothing is left, 0 when more follow.
int rba_file_write_send_block(KD_t *dev);
// Print data is the text of a receipt: printable characters (any byte from
// 0x20 on but DEL) and the line breaks LF and CR; every other control byte
// becomes a blank.
std::string rba_print_text(const uint8_t *data, size_t size);
void rba_print_prepare(KD_t *dev, const uint8_t *data, size_t size);
// Sends the next 91. block; 1 when nothing is left, 0 when more follow.
int rba_print_send_block(KD_t *dev);
// Data bytes that fit in a file-write block, and in a print block.
constexpr size_t RBA_FILE_BLOCK = 4000;
constexpr size_t RBA_PRINT_BLOCK = 1015;

// ------------------------------------------------------ USB HID

// Adds the INGENICOHID layer to a USB HID connection: the message layer's
// byte stream travels in 32-byte reports (id 2, length, up to 30 bytes).
// K_OK or the layer's refusal.
int ingenicohid_add(K_io_t *io);

// ------------------------------------------------------ machines

// A machine of the states (the framework's kd_sm_state, made with
// kd_sm_st, kd_sm_cst and kd_sm_sub), in order; NULL when one could not be
// added. Flags: K_SM_FLAG_SELF_NEXT, a state may run again at once;
// K_SM_FLAG_CLEANUP_ON_DONE, the clean-ups also run when it ends done.
inline K_state_machine_t *rba_machine(const char *name, std::initializer_list<kd_sm_state> states,
                                      unsigned flags = 0)
{
    return kd_sm_build(name, states, flags);
}

// A machine of one request and its answer: state 1 "Sending request"
// (send), state 2 "Processing response" (reply).
K_state_machine_t *rba_sm_request(const char *name, K_state_handler_t send, K_state_handler_t reply);

// The builder's machine for an operation: built once per builder (which
// must take and read nothing), each operation running an instance of it;
// NULL when it could not be built. Installed with op_install and rba_guard.
typedef K_state_machine_t *(*rba_builder_t)();
K_state_machine_t *rba_instance(rba_builder_t builder);
// The guard the driver installs its machines with (op_install): a machine
// that ends in error without a result code of its own ends with
// DEVICE_ERROR, never with SUCCESS.
int rba_guard(void *data, int status, uint32_t *next);

// Opens, resets, heartbeat, close, reboot, language (rba_open.cpp).
K_state_machine_t *rba_sm_open();
K_state_machine_t *rba_sm_open_ipclient();
K_state_machine_t *rba_sm_open_reboot();
K_state_machine_t *rba_sm_heartbeat();
K_state_machine_t *rba_sm_close();
K_state_machine_t *rba_sm_reboot();
K_state_machine_t *rba_sm_set_language();
K_state_machine_t *rba_sm_reset_open();
K_state_machine_t *rba_sm_reset();
K_state_machine_t *rba_sm_reset_force();
K_state_machine_t *rba_cleanup_reset_on_failure();
K_state_machine_t *rba_cleanup_reset();

// Device operations (rba_device.cpp).
K_state_machine_t *rba_sm_device_info();
K_state_machine_t *rba_sm_swap_check();
K_state_machine_t *rba_sm_clear_pole();
K_state_machine_t *rba_sm_remove_card();
K_state_machine_t *rba_sm_remove_card_wait();
K_state_machine_t *rba_sm_set_datetime();
K_state_machine_t *rba_sm_print();
K_state_machine_t *rba_sm_upload_file_op();
K_state_machine_t *rba_sm_load_e2e_keys();
// The unit data ("07." answer, after the id) into the record: 1, or a
// result code with its text in why.
int rba_parse_unit_data(KD_t *dev, std::string_view reply, std::string &why);

// Prompts (rba_prompts.cpp): input, card class, tip or cashback amount,
// confirmation, a line of text, the screen cleared.
K_state_machine_t *rba_sm_input();
K_state_machine_t *rba_sm_cardclass();
K_state_machine_t *rba_sm_select_amount();
K_state_machine_t *rba_sm_confirm();
K_state_machine_t *rba_sm_display_string();
K_state_machine_t *rba_sm_clear_screen();
// Text id of the prompt table in the device's language ("" when missing) as
// the text "Display string" shows (op parameter 39); 1, what a pre-step
// that runs it returns.
int rba_prompt_set(KD_t *dev, int id);
// Pre-step of "Display string" with the loading message (text 56).
int rba_pre_loading_message(void *data, int *status, uint32_t *next);
// The answer to a 21. input request: SM_WAIT until it came; then status
// "0" and the entered text into entered, SM_NEXT; "1" CANCEL "Canceled",
// another status DEVICE_ERROR "Bad response (%c)", none DEVICE_ERROR
// no_status (SM_ERROR, recorded).
int rba_input_answer(KD_t *dev, const char *no_status, std::string &entered);

// Signature capture (rba_signature.cpp).
K_state_machine_t *rba_sm_signature();

// Keyed entry and PIN (rba_keyed.cpp).
K_state_machine_t *rba_sm_keyed_payment();
K_state_machine_t *rba_sm_keyed_account();
K_state_machine_t *rba_sm_keyed_cvv();
K_state_machine_t *rba_sm_keyed_zip();
K_state_machine_t *rba_sm_pin();
K_state_machine_t *rba_sm_pin_encrypted();
K_state_machine_t *rba_sm_pin_unencrypted();

// Device load (rba_load.cpp): the block-transfer machine that every
// upload runs; the load identifier; the device load and its steps (also
// run by the first open); the IngenicoRSA E2E package.
K_state_machine_t *rba_sm_upload_file();
K_state_machine_t *rba_sm_get_loadid();
K_state_machine_t *rba_sm_device_load();
K_state_machine_t *rba_sm_store_loadid();
K_state_machine_t *rba_sm_device_settings();
K_state_machine_t *rba_sm_upload_forms();
K_state_machine_t *rba_sm_upload_msd();
K_state_machine_t *rba_sm_e2e_package_load();
// The settings of a "61." answer (after its status) against the settings
// the driver wants: need_write when one differs or was not seen. SUCCESS,
// or DEVICE_ERROR with the reason in err.
KD_result_t rba_settings_parse(KD_t *dev, std::string_view list, bool &need_write, std::string &err);

// EMV configuration (rba_emvconfig.cpp): EMVCONTACT.XML with the PIN bypass
// settings, and EMVCLESS.XML with EMVCLPR.XML, from the device's load
// configuration.
K_state_machine_t *rba_sm_upload_contact();
K_state_machine_t *rba_sm_upload_cless();
// Builds EMVCLESS.XML (pan_retrieval 0) or EMVCLPR.XML (1) and prepares its
// upload; false after GENERICFAIL.
bool rba_cless_xml_build(KD_t *dev, int pan_retrieval);

// The driver's files (rba_files.cpp): forms by model class, the default
// contactless configuration.
struct rba_form_row {
    unsigned id;       // 1 to 6
    const char *path;  // on the terminal: "/HOST/PVCSEL.K3Z"
    const char *file;  // the upload's file name: "PVCSEL.K3Z"
};
const rba_form_row *rba_form_lookup(unsigned id);  // NULL for another id
// The directory the files are read from ("" when none was found).
std::string rba_files_dir();
// The model has a file for the form id; its bytes.
bool rba_form_available(int32_t model, unsigned id);
bool rba_form_data(int32_t model, unsigned id, std::string &data);
// The default contactless configuration EMVCLESS.XML.
bool rba_msd_config_data(std::string &data);
// The CRC-32 (ISO 3309, as zlib) a terminal reports for that file when it
// holds it unchanged.
constexpr uint32_t RBA_MSD_CONFIG_CRC = 0x6BEEE934;

// ------------------------------------------------------ results

// The running operation's result dictionary (created when missing): the
// framework's (kd_driver.h) under the driver's names.
inline void rba_result_set(KD_t *dev, const char *key, std::string_view value) { op_result_set(dev, key, value); }
inline const char *rba_result_get(KD_t *dev, const char *key) { return op_result_get(dev, key); } // NULL when absent
bool rba_result_true(KD_t *dev, const char *key);        // present and K_str_istrue
inline void rba_result_remove(KD_t *dev, const char *key) { op_result_remove(dev, key); }
// No failure has been recorded yet (result NONE or SUCCESS).
inline bool rba_result_unset(KD_t *dev) { return op_result_unset(dev); }
// The operation's result := code, with text as "error" when it is not
// empty (rba_set_error with a text that comes from elsewhere).
void rba_set_result(KD_t *dev, KD_result_t code, const std::string &text);

// ------------------------------------------------------ card data (rba_card.cpp)

// A cursor over card data: each read either succeeds and moves on, or
// fails and leaves the position as it was.
struct rba_cursor {
    std::string_view s;
    size_t at = 0;

    bool end() const { return at >= s.size(); }
    std::string_view rest() const { return at < s.size() ? s.substr(at) : std::string_view(); }
    // The text up to (not including) c; the cursor stops on c.
    bool until(char c, std::string_view &out)
    {
        const size_t p = at < s.size() ? s.find(c, at) : std::string_view::npos;
        if (p == std::string_view::npos)
            return false;
        out = s.substr(at, p - at);
        at = p;
        return true;
    }
    // Past the next c.
    bool past(char c)
    {
        const size_t p = at < s.size() ? s.find(c, at) : std::string_view::npos;
        if (p == std::string_view::npos)
            return false;
        at = p + 1;
        return true;
    }
    bool skip(char c)
    {
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool skip_any()
    {
        if (end())
            return false;
        ++at;
        return true;
    }
    bool take(size_t n, std::string_view &out)
    {
        if (s.size() - std::min(at, s.size()) < n)
            return false;
        out = s.substr(at, n);
        at += n;
        return true;
    }
    bool digit(unsigned &d)
    {
        if (end() || s[at] < '0' || s[at] > '9')
            return false;
        d = static_cast<unsigned>(s[at++] - '0');
        return true;
    }
    // A two-digit decimal length and that many characters.
    bool field(std::string_view &out)
    {
        const size_t start = at;
        unsigned hi = 0, lo = 0;
        if (!digit(hi) || !digit(lo) || !take(hi * 10 + lo, out)) {
            at = start;
            return false;
        }
        return true;
    }
};

// A character of a terminal's answer as it may go into an error text.
inline char rba_char_shown(char c)
{
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?';
}

// The parsers write what they read into the running operation's result
// dictionary; what a failed parse read of its own format is not stored.
// Those taking an error text leave the recording to their caller; the
// others record DEVICE_ERROR with rba_set_error. Keyed entry calls the
// On-Guard, account and encrypted-card parsers too.

// Card data is printable text: a control byte (FS too unless fs_allowed)
// would cut a value short wherever it goes, so data holding one is
// refused with the text rba_card_not_text.
bool rba_card_data_is_text(std::string_view data, bool fs_allowed = false);
extern const char rba_card_not_text[];

// Track data of a 23./87. card reply (after status and entry mode), by the
// terminal's encryption: 1, or 0 with the failure recorded.
int rba_parse_track_data(KD_t *dev, std::string_view data);
// Track 1 FS track 2, without sentinels: "trackdata" "%t1?;t2?".
int rba_parse_clear_tracks(KD_t *dev, std::string_view data);
// Masked track 1 FS masked track 2 FS encrypted part (On-Guard: its own
// layout): "e_trackdata" and "e_id".
int rba_parse_encrypted_tracks(KD_t *dev, std::string_view data);
// The encrypted part of a CardShield, TransArmor or IngenicoDUKPT reply
// with its clear (or masked) tracks: "e_trackdata" (tracks, "|", cipher)
// and "e_id"; 1, or 0 with the reason in err.
int rba_parse_encrypted_card(KD_t *dev, std::string_view data, std::string_view track1, std::string_view track2,
                             std::string &err);
// On-Guard card data of a swipe (swipe true: "trackdata", or "e_trackdata"
// and "e_id") or of a keyed entry ("account" and "expdate", or "expdate",
// "e_account" and "e_id"); lengths are two decimal digits. 1, or 0 with the
// reason in err.
int rba_parse_onguard_card(KD_t *dev, std::string_view data, bool swipe, std::string &err);
// Account "=" expiry YYMM (a keyed entry): "account" and "expdate" (MMYY).
// 1, or 0 with the reason in err.
int rba_parse_account_expdate(KD_t *dev, std::string_view data, std::string &err);
// "cardholdername" from track 1 (between its first two "^"), when there.
void rba_parse_cardholder_name(KD_t *dev, std::string_view track1);

// Cardholder verification flags of a contactless kernel's TLV list.
enum : unsigned {
    RBA_CVM_ONLINE_PIN = 1,   // D101B
    RBA_CVM_SIGNATURE = 2,    // D1002
    RBA_CVM_NONE = 4,         // D101C
    RBA_CVM_OFFLINE_PIN = 8,  // D101D
};

// An RBA TLV list (fields "T" or "D", tag, ":", length, ":", "a" or "h",
// data, separated by FS) into TLV text in tlv. The D-fields set the result
// (D1003, D1010), the account type and the language; a contactless read
// gets a 9F34 (from the CVM flags, also given in *cvm when cvm is not NULL)
// and a 9F53. SUCCESS (err emptied) or the failing code with its text in err.
KD_result_t rba_tlv_parse(KD_t *dev, std::string_view list, std::string &tlv, unsigned *cvm, std::string &err);
// An RBA TLV list of the tags of TLV text named in tags ("|"-separated, "*"
// before a required one): "T" tag ":" length ":h" value, separated by FS.
// false with the reason in err (a text that does not parse, no tags, a
// required tag missing, a value over 255 bytes).
bool rba_tlv_request_build(const char *tlv, const char *tags, std::string &list, std::string &err);

// The kernel's result letters (D1003) and error codes (D1010).
struct rba_emv_result_row {
    char letter;
    const char *text;
    KD_result_t code;
};
struct rba_emv_error_row {
    const char *code;  // compared without case
    const char *text;
    KD_result_t result;
};
const rba_emv_result_row *rba_emv_result_lookup(char letter);           // NULL when unknown
const rba_emv_error_row *rba_emv_error_lookup(std::string_view code);   // NULL when unknown

// ------------------------------------------------------ payment (rba_payment.cpp)

// Payment begin, start (and the non-financial swipe) and start cancel.
K_state_machine_t *rba_sm_begin_payment();
K_state_machine_t *rba_sm_starting_payment();
K_state_machine_t *rba_sm_emv_start_cancel();
K_state_machine_t *rba_sm_emv_start();
K_state_machine_t *rba_sm_set_txn_type();
K_state_machine_t *rba_sm_set_cless_config();
// "13." amount (op parameters 5 and 7); also a step of continue.
K_state_machine_t *rba_sm_set_amount();
// "28.90" pole variable and line (op parameters 19 and 39), when the model
// has a pole display; keyed entry and the amount prompts run it too.
K_state_machine_t *rba_sm_set_pole_line();
// Clean-up "EMV state": the payment is over (op parameters 16, 17, 5, 7, 8).
K_state_machine_t *rba_cleanup_emv_state();

// The payment's pole line into op parameters 39 and 19: 0 when the model
// has no pole display, else 1 (nothing stored for a non-financial swipe).
int rba_pole_text_build(KD_t *dev);
// The "13." message of op parameters 5 and 7 appended to msg; false after
// INVALIDUSE "Failed to determine transaction type" (type 0).
bool rba_amount_msg_build(KD_t *dev, std::string &msg);
// The card prompt of the payment; false after DEVICE_ERROR "No interfaces
// selected".
bool rba_card_prompt_text(KD_t *dev, std::string &prompt);
// The card request: "87." on On-Guard terminals, else "23.", the prompt,
// the card form and the entry letters (M swipe, C tap, S insert, H keyed).
std::string rba_card_request_msg(KD_t *dev, std::string_view prompt, std::string_view letters);
// Card reads on these versions are polled with "11.".
bool rba_cless_polled(KD_t *dev);

// A 33.xx message (the text after "33."): its two-digit sub-type (-1 when
// unreadable) and what follows the "." after it.
int rba_emv_subtype(std::string_view text, std::string_view *body);
// The body of a status or list reply begins with the status "00".
bool rba_emv_status_ok(std::string_view body);
// The step letter of a 33.01 status record body (0 when missing).
char rba_emv_step(std::string_view body);
// The step of a 33.01 status record: false after DEVICE_ERROR "Could not
// get EMV transaction status" (a status other than 00).
bool rba_emv_status_step(KD_t *dev, std::string_view body, char *step);
// "EMV transaction stopped on incorrect step (%c)... resuming" at WARN.
void rba_emv_log_step(KD_t *dev, char step);
// The kernel goes on: "33.09.0000" FS action FS FS, with "36000" FS FS
// after it when with_timeout.
std::string rba_emv_resume_msg(char action, bool with_timeout);
// The kernel goes on with terminal data: "33.09.0000" FS action FS fields
// (each field followed by FS).
std::string rba_emv_data_msg(char action, std::string_view fields);
// Pre-step of "Setting language": runs when the cardholder chose another
// language (op parameter 4), which it clears.
int rba_pre_language_changed(void *data, int *status, uint32_t *next);
// Post-step that ends the parent done when the sub-machine ended done.
int rba_post_done(void *data, int status, uint32_t *next);
// The TLV list of a kernel reply merged into "icc"; the list's code and
// text in *code and err.
void rba_emv_list_merge(KD_t *dev, std::string_view list, KD_result_t *code, std::string &err, unsigned *cvm = nullptr);
// The TLV list in the body of a list or result reply: what follows the
// four-digit status and its FS.
std::string_view rba_emv_list(std::string_view body);
// The kernel's result (33.05, its body): the list merged into "icc", the
// chip transaction over (op parameters 16 and 17), its code recorded as the
// operation's result; that code.
KD_result_t rba_emv_result_record(KD_t *dev, std::string_view body);
// The card left the reader during the kernel's exchange: SM_ERROR, with
// CARDREMOVED unless a failure is already the operation's result; the op
// timer stopped.
int rba_card_gone(KD_t *dev);

// ------------------------------------------------------ continue and complete (rba_emv.cpp)

K_state_machine_t *rba_sm_continue_payment();
K_state_machine_t *rba_sm_continue_quick_remove();
K_state_machine_t *rba_sm_complete_payment();
K_state_machine_t *rba_sm_emv_continue();
K_state_machine_t *rba_sm_emv_complete();

#endif
