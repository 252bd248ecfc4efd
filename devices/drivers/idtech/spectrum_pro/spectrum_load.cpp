// What changes the reader's contents: a firmware image for one of its two
// processors, and the EMV configuration (CA public keys, terminal data,
// AIDs) followed, when the configuration calls for it, by pairing the PIN
// pad with the reader.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "spectrum_pro.h"

namespace {

// Sends the reader a firmware image or a new EMV configuration through state machines, in which a
// request state is followed by one that checks the answer. spectrum_upload_file keeps name and
// image as op parameters; fw_start checks them, and the block states loop until the image is sent.
// spectrum_load chains sub-machines that check the configuration, clear and load its parts, store
// the load identifier and pair the PIN pad. States receive just the device, so progress lives in
// op parameters and spectrum_data. Both entry points clear the parameters before they fill them or
// install a machine.
KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// The load identifier a running load will leave on the reader; stored in
// the device information only once the whole load was accepted.
constexpr uint64_t SP_NEW_LOADID = 35;

// ---- firmware

const std::string *fw_data(KD_t *dev)
{
    // The op parameter keeps ownership of the image. fw_start and fw_block count a null as size 0,
    // which both refuse.
    return static_cast<const std::string *>(op_param_ptr(dev, SP_FW_DATA));
}

// The firmware machine's states: the blocks go one by one, each acknowledged.
enum { FW_START = 0, FW_START_ACK, FW_BLOCK, FW_BLOCK_ACK, FW_FINISH, FW_FINISH_ACK, FW_WAIT };

// Validates the image and its name, picks the target processor, resets the progress counters and
// sends the start command. Bad input fails here, before anything has gone to the reader.
int fw_start(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const std::string *image = fw_data(dev);
    const char *name_c = op_param_str(dev, SP_FW_NAME);
    const uint64_t size = image ? image->size() : 0;
    // The size travels as four little-endian bytes below, so it has to stay under 2^32.
    if (size >= (uint64_t(1) << 32))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, file too large (> 4GiB total size)");
    // The first block is a fixed 256 bytes and at least one more must follow, so an image of
    // exactly 256 bytes is refused too.
    if (size <= 256)
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, file is partial or empty");
    // fw_block sends the block number in two bytes. The count leaves out the 256-byte first block,
    // so numbers run from 0 to the count and 65535 is the last that fits; the largest image is 256
    // + 65535 * 4096 = 268431616 bytes.
    if (spectrum_fw_block_count(size) >= 65536)
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, file too large (too many 4KiB blocks)");
    const std::string name = name_c ? name_c : "";
    const char *prefix = nullptr;
    uint8_t resp = 0;
    // spectrum_upload_file has already upper-cased the name, so these prefixes, and ".BIN" below,
    // match whatever case the caller used.
    if (name.rfind("SP K21 APP V", 0) == 0) {
        dev_log(dev, KD_LOG_INFO, "Updating firmware for K21 Hub (Spectrum Pro)");
        prefix = "72";
        resp = 0x27;
    } else if (name.rfind("SP MAX APP V", 0) == 0) {
        dev_log(dev, KD_LOG_INFO, "Updating firmware for Maxq1050 processor (Spectrum Pro)");
        prefix = "76";
        resp = 0x67;
    } else {
        return idtech_fail(dev, KD_RESULT_INVALIDUSE,
                           "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is "
                           "K21 or MAX");
    }
    // The later states build their commands from this prefix and check answers against this byte,
    // so the target is decided once. The answer byte is the prefix with its two hex digits
    // swapped: 72 is answered by 27, 76 by 67.
    op_param_set_str(dev, SP_FW_PREFIX, prefix);
    op_param_set_u64(dev, SP_FW_RESP, resp);
    op_param_set_u64(dev, SP_FW_SENT, 0);
    op_param_set_u64(dev, SP_FW_BLOCKS, 0);
    // A name without ".BIN" goes whole.
    const size_t dot = name.find(".BIN");
    const std::string part = name.substr(0, dot);
    K_buf_t *b = K_buf_create(64);
    // The length goes ahead of the name: "SP K21 APP V1.00.001.BIN" is cut to 20 characters, so
    // the body opens with 14 00 and then the 20 name bytes in hex.
    idtech_put_u16le_hex(b, part.size());
    K_buf_add_hex(b, part.data(), part.size(), 1);
    K_buf_add_str(b, "01000000000400");
    // Least significant byte first: an image of 100000 bytes (0x000186A0) is written as A0 86 01
    // 00.
    idtech_put_uint_le_hex(b, size, 4);
    const std::string cmd = std::string(prefix) + "4680";
    const int rc = spectrum_send(dev, cmd.c_str(), K_buf_str(b));
    K_buf_destroy(b);
    return rc;
}

uint8_t fw_resp(KD_t *dev)
{
    return static_cast<uint8_t>(op_param_u64(dev, SP_FW_RESP, 0));
}

// Accepts the answer to the start command; 0x80 repeats the last byte of "4680", just as the block
// and finish answers repeat 0x81 and 0x82.
int fw_start_ack(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    return spectrum_recv_ack(dev, fw_resp(dev), 0x80, "receive start update ack", nullptr, 0, nullptr);
}

// Sends the block that starts at SP_FW_SENT and moves both counters past it. fw_block_ack then
// decides whether the machine comes back here.
int fw_block(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const std::string *image = fw_data(dev);
    const uint64_t size = image ? image->size() : 0;
    const uint64_t sent = op_param_u64(dev, SP_FW_SENT, 0);
    const uint64_t index = op_param_u64(dev, SP_FW_BLOCKS, 0);
    // The first block takes 256 bytes without looking at what is left, so a shorter image must
    // stop here or the read would run past its end.
    if (sent >= size || (index == 0 && size < 256))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "File upload ended unexpectedly (probable bug in lkd)");
    // Block 0 carries 256 bytes, later ones up to 4096, and the last one the remainder. An image
    // of 10000 bytes goes as 256, 4096, 4096 and 1552.
    const uint64_t len = index == 0 ? 256 : std::min<uint64_t>(4096, size - sent);
    dev_log(dev, KD_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(index),
            static_cast<int>(spectrum_fw_block_count(size)));
    // Hex text takes two characters per byte: 2 * len for the data and 8 for the two 16-bit fields
    // in front of it.
    K_buf_t *b = K_buf_create(2 * len + 16);
    idtech_put_u16le_hex(b, index);
    idtech_put_u16le_hex(b, len);
    K_buf_add_hex(b, image->data() + sent, len, 1);
    const std::string cmd = std::string(op_param_str(dev, SP_FW_PREFIX)) + "4681";
    spectrum_send_ex(dev, cmd.c_str(), K_buf_str(b), 3, 1500, 6000);
    K_buf_destroy(b);
    // The counters move at sending, so when the answer arrives SP_FW_SENT already includes the
    // block being acknowledged.
    op_param_set_u64(dev, SP_FW_SENT, sent + len);
    op_param_set_u64(dev, SP_FW_BLOCKS, index + 1);
    return SM_NEXT;
}

// Closes the block loop: an accepted answer leads back to FW_BLOCK while bytes remain, and
// otherwise falls through to FW_FINISH.
int fw_block_ack(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    const int rc = spectrum_recv_ack_empty(dev, fw_resp(dev), 0x81, "receive send block ack", nullptr, 0);
    // The jump is made on SM_NEXT alone; a wait or an error must leave the machine's own handling
    // of that code untouched.
    if (rc == SM_NEXT && fw_data(dev) && op_param_u64(dev, SP_FW_SENT, 0) < fw_data(dev)->size())
        *next = FW_BLOCK;
    return rc;
}

int fw_finish(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const std::string cmd = std::string(op_param_str(dev, SP_FW_PREFIX)) + "4682";
    return spectrum_send_ex(dev, cmd.c_str(), nullptr, 3, 60000, 240000);
}

// Accepts the finish answer and starts the timer that delay_wait watches. The timer has to be
// started here, because FW_WAIT ends at once when it finds it stopped.
int fw_finish_ack(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const int rc = spectrum_recv_ack_empty(dev, fw_resp(dev), 0x82, "receive finish update ack", nullptr, 0);
    if (rc == SM_NEXT)
        K_event_timer_start(spectrum_data(dev)->delay_timer, 1500);
    return rc;
}

// Holds the machine in FW_WAIT for as long as the delay timer runs, without blocking the caller.
int delay_wait(void *data, uint32_t *)
{
    return K_event_timer_get_status(spectrum_data(D(data))->delay_timer) ? SM_WAIT : SM_NEXT;
}

// Destructor handed over with SP_FW_DATA; it must match the new std::string in
// spectrum_upload_file.
void destroy_string(void *p)
{
    delete static_cast<std::string *>(p);
}

// ---- EMV load

int send_record(KD_t *dev, const char *cmd, K_buf_t *b)
{
    // Takes over b: it is destroyed whether or not the send succeeds, so a caller must not touch
    // it afterwards.
    const int rc = spectrum_send(dev, cmd, K_buf_str(b));
    K_buf_destroy(b);
    return rc;
}

int clear_capks(void *data, uint32_t *)
{
    return spectrum_send(D(data), "72460404", nullptr);
}
int clear_capks_ack(void *data, uint32_t *)
{
    // Each clear passes one expected code of its own: 0xF204 here, 0xF201 for the terminal data
    // and 0xF200 for the AIDs. The load answers pass none.
    static const uint16_t expected[] = {0xF204};
    return spectrum_recv_ack_empty(D(data), 0x27, 0x0404, "clear capks response", expected, 1);
}

// The CA key and AID loops: the same four states over their own records,
// one record sent and acknowledged per round, RID by RID.
struct record_loop {
    uint64_t index;                                         // op parameter: the record within its RID
    int (*write)(K_buf_t *, KD_t *, uint64_t, uint64_t);    // IDTECH_WRITE_*
    bool (*advance)(KD_t *, uint64_t, uint64_t);            // false when every record went
    const char *command;                                    // the record's command
    uint16_t reply;                                         // its reply's command
    const char *ack_label;                                  // the reply's name in errors
    const char *machine;                                    // the machine's name
    const char *states[4];                                  // the names of its states
};

// The reply number repeats the last four digits of the command, "72460403" and 0x0403, and the AID
// loop follows the same pattern. Change the two together, or valid answers no longer match.
const record_loop kCapkLoop{SP_CAPK_IDX,
                            write_capk,
                            idtech_capk_loop_next,
                            "72460403",
                            0x0403,
                            "receive EMV CAPK load response",
                            "load EMV CAPKs",
                            {"Clearing counters for CAPK loop", "Load current CAPK", "Receive load CAPK response",
                             "Goto next CAPK"}};
const record_loop kAidLoop{SP_AID_IDX,
                           idtech_write_aid_tlvs,
                           idtech_aid_loop_next,
                           "72460103",
                           0x0103,
                           "receive EMV AID load response",
                           "load EMV AIDs",
                           {"Clearing counters for AID loop", "Loading current AID", "Receiving load AID response",
                            "Goto next AID"}};

enum { LOOP_COUNTERS = 0, LOOP_LOAD, LOOP_ACK, LOOP_NEXT };

// Resets the position before the first record. SP_RID_IDX is shared by both loops and is also
// handed to idtech_load_check, so without this a loop could start at the RID where earlier code
// stopped.
template <const record_loop &L> int loop_counters(void *data, uint32_t *)
{
    op_param_remove(D(data), SP_RID_IDX);
    op_param_remove(D(data), L.index);
    return SM_NEXT;
}

// Writes the record at the current position and sends it. The loop description is a template
// argument, so each instance is a plain function that fits the state table, which passes no
// argument for it.
template <const record_loop &L> int loop_load(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    K_buf_t *b = K_buf_create(600);
    // The buffer has one owner on each path: send_record destroys it after sending, the other
    // cases do so themselves.
    switch (L.write(b, dev, SP_RID_IDX, L.index)) {
    case IDTECH_WRITE_OK:
        return send_record(dev, L.command, b);
    case IDTECH_WRITE_NEXT:
        // Nothing was sent for this position, so LOOP_ACK is jumped over; it would wait for an
        // answer to a record that never went out.
        K_buf_destroy(b);
        *next = LOOP_NEXT;
        return SM_NEXT;
    case IDTECH_WRITE_DONE:
        K_buf_destroy(b);
        // SM_DONE ends this loop's machine, and the EMV load goes on with its next step.
        return SM_DONE;
    default:
        K_buf_destroy(b);
        return SM_ERROR;
    }
}

template <const record_loop &L> int loop_ack(void *data, uint32_t *)
{
    return spectrum_recv_ack_empty(D(data), 0x27, L.reply, L.ack_label, nullptr, 0);
}

// Moves to the next record and returns to LOOP_LOAD. Going back to LOOP_COUNTERS instead would
// reset the position and send the first record again.
template <const record_loop &L> int loop_next(void *data, uint32_t *next)
{
    if (!L.advance(D(data), SP_RID_IDX, L.index))
        return SM_DONE;
    *next = LOOP_LOAD;
    return SM_NEXT;
}

// Builds the machine for one loop. The sequence is counters once, then load, acknowledge and next
// until the write or the advance reports the end.
template <const record_loop &L> K_state_machine_t *load_records_sm()
{
    return spectrum_machine(L.machine, {sp_st(LOOP_COUNTERS, L.states[0], loop_counters<L>),
                                        sp_st(LOOP_LOAD, L.states[1], loop_load<L>),
                                        sp_st(LOOP_ACK, L.states[2], loop_ack<L>),
                                        sp_st(LOOP_NEXT, L.states[3], loop_next<L>)});
}

int clear_terminal(void *data, uint32_t *)
{
    return spectrum_send(D(data), "72460202", nullptr);
}
int clear_terminal_ack(void *data, uint32_t *)
{
    static const uint16_t expected[] = {0xF201};
    return spectrum_recv_ack_empty(D(data), 0x27, 0x0202, "clear terminal response", expected, 1);
}

// Selects the overall terminal configuration, which load_terminal_sm does before the terminal data
// is sent.
int term_config(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *major = idtech_major_config(dev);
    // The identifier must be exactly two characters, since it is appended as hex text: "1C" makes
    // the body "01001C".
    if (!major || strlen(major) != 2 || !idtech_check_cvm(dev)) {
        // An error already set is kept; the generic one is set only when the result still says
        // success, so that a failed step does not end with a success result.
        if (dev->result == KD_RESULT_SUCCESS)
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "%s", "");
        return SM_ERROR;
    }
    return spectrum_send(dev, "72468803", (std::string("0100") + major).c_str());
}

int term_config_ack(void *data, uint32_t *)
{
    return spectrum_recv_ack_empty(D(data), 0x27, 0x8803, "receive set term config response", nullptr, 0);
}

// The terminal data; with_loadid false leaves the load identifier out (it
// is written last, once every record is on the reader).
int terminal_data_send(KD_t *dev, bool with_loadid)
{
    uint8_t flags[IDTECH_CONFIG_FLAGS] = {};
    if (!idtech_terminal_caps_preset(dev, flags))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
    K_buf_t *b = K_buf_create(256);
    std::string loadid;
    // The writer also hands back the load identifier, in a string separate from the record, so it
    // can be kept for the later pass.
    if (!idtech_write_terminal_tlvs(b, dev, flags, &loadid, with_loadid)) {
        K_buf_destroy(b);
        return SM_ERROR;
    }
    // Has to be stored in the first pass already: loadid_send reads it to decide whether a second
    // pass is needed.
    op_param_set_str(dev, SP_NEW_LOADID, loadid);
    return send_record(dev, "72460203", b);
}

int term_data(void *data, uint32_t *)
{
    return terminal_data_send(D(data), false);
}

int term_data_ack(void *data, uint32_t *)
{
    return spectrum_recv_ack_empty(D(data), 0x27, 0x0203, "receive EMV terminal load response", nullptr, 0);
}

int clear_aids(void *data, uint32_t *)
{
    return spectrum_send(D(data), "72460104", nullptr);
}
int clear_aids_ack(void *data, uint32_t *)
{
    static const uint16_t expected[] = {0xF200};
    return spectrum_recv_ack_empty(D(data), 0x27, 0x0104, "clear aids response", expected, 1);
}

// Nothing is cleared on the reader before the whole configuration has been
// found loadable; from the first clear on, the reader no longer holds the
// configuration its identifier names, so no identifier is kept.
int load_check(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    // A failed check returns before the identifier is dropped, so the device information still
    // names the configuration that is on the reader.
    if (!idtech_load_check(dev, SP_RID_IDX, SP_CAPK_IDX))
        return SM_ERROR;
    K_hash_dict_insert(spectrum_data(dev)->info, "loadid", "");
    dev_log(dev, KD_LOG_INFO, "Load identifier dropped: the reader's EMV configuration is being replaced");
    return SM_NEXT;
}

// The whole configuration is on the reader: its terminal data now gets the
// load identifier, and so does the device information.
int loadid_send(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *id = op_param_str(dev, SP_NEW_LOADID);
    // Without an identifier the first pass was complete. SM_DONE ends this sub-machine before
    // loadid_ack, which would otherwise wait for an answer to nothing.
    if (!id || !*id)
        return SM_DONE;
    return terminal_data_send(dev, true);
}

int loadid_ack(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const int rc = spectrum_recv_ack_empty(dev, 0x27, 0x0203, "receive EMV terminal load response", nullptr, 0);
    // The device information changes only after the reader has accepted the record; on a wait or
    // an error it stays as load_check left it.
    if (rc == SM_NEXT) {
        const char *id = op_param_str(dev, SP_NEW_LOADID);
        K_hash_dict_insert(spectrum_data(dev)->info, "loadid", id ? id : "");
        dev_log(dev, KD_LOG_INFO, "Saving loadid from new load: %s", id ? id : "");
    }
    return rc;
}

// Decides whether the pairing step runs: 1 runs it, 0 skips it without failing the load. A pad
// must be connected, the configuration must be 1C or 3C, and the pad must not be paired yet.
int pair_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    if (!d->pinpad_connected)
        return 0;
    const char *loa = load_get_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOA_ID, 0);
    std::string id = loa ? loa : "";
    std::string upper = id;
    // Makes the comparison ignore case, so "1c" counts as 1C, while the log lines show the
    // identifier as configured. The cast matters because toupper is undefined for negative char
    // values.
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper != "1C" && upper != "3C") {
        dev_log(dev, KD_LOG_INFO, "%s config selected, skipping pinpad pair", id.c_str());
        return 0;
    }
    // A full load clears this flag in spectrum_load, so there the pairing is done again even for a
    // pad paired before.
    if (d->pinpad_paired) {
        dev_log(dev, KD_LOG_INFO, "%s config selected, pinpad already paired to reader", id.c_str());
        return 0;
    }
    dev_log(dev, KD_LOG_INFO, "%s config selected, attempting to pair pinpad to reader", id.c_str());
    return 1;
}

int pair_request(void *data, uint32_t *)
{
    return spectrum_send_ex(D(data), "764638", nullptr, 3, 1600, 6400);
}

// Checks the pairing answer and records the success in both the flag that pair_pre tests and the
// device information.
int pair_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    static const uint16_t no_resend[] = {0x9061, 0x9062};
    const char *name = "receiving pinpad pair ack";
    uint16_t st = 0;
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), nullptr, 0, no_resend, 2, &st);
    if (rc == SM_ERROR) {
        // Replaces the error left by the response check with advice the operator can act on.
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR,
                         "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a "
                         "pairing key was injected into both devices by ID TECH");
    } else if (rc == SM_NEXT) {
        // The body may be empty or exactly two zero bytes: 00 00 passes, while 00 01 or a single
        // byte fails the pairing.
        uint8_t b[2] = {1, 1};
        if (!spectrum_check_header(f, 0x67, 0x38))
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
        else if (!K_parser_empty(f) &&
                 (K_parser_remaining(f) != 2 || K_parser_read_bytes(f, b, 2) != K_OK || b[0] || b[1]))
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                             "%s failed: expected empty message body, but it wasn't empty", name);
        else {
            dev_log(dev, KD_LOG_INFO, "pinpad pairing successful");
            spectrum_data(dev)->pinpad_paired = 1;
            K_hash_dict_insert(spectrum_data(dev)->info, "pinpad_status", "connected and paired");
        }
    }
    K_parser_destroy(f);
    // On SM_WAIT the answer is still due, so the timers must keep running; any other outcome ends
    // the exchange.
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

} // namespace

// Counts the 4096-byte blocks after the first 256 bytes, rounding up: (size - 256 + 4095) / 4096.
// So 257 and 4352 bytes give 1, 4353 gives 2, and anything below 256 gives 0.
uint64_t spectrum_fw_block_count(uint64_t size)
{
    return size >= 256 ? (size + 3839) / 4096 : 0;
}

// Installs the firmware machine, and refuses while a payment is active. Size and file name are not
// judged here but in fw_start, so a bad image fails the operation, not these early checks.
int spectrum_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *device_name)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // Must come before the parameters are set below, or it would wipe the new name and image.
    spectrum_op_params_clear(dev, true);
    std::string name = device_name ? device_name : "";
    for (char &c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    op_param_set_str(dev, SP_FW_NAME, name);
    // The image is copied, so the caller's buffer need not outlive this call. A null data gives an
    // empty string, which fw_start refuses as too small.
    op_param_set_ptr(dev, SP_FW_DATA, new std::string(reinterpret_cast<const char *>(data), data ? size : 0),
                     destroy_string);
    return op_install(dev, idtech_guard, spectrum_machine("update firmware",
                                            {sp_st(FW_START, "Sending start update command", fw_start),
                                             sp_st(FW_START_ACK, "Receiving start update ack", fw_start_ack),
                                             sp_st(FW_BLOCK, "Sending data block", fw_block),
                                             sp_st(FW_BLOCK_ACK, "Receiving send data block ack", fw_block_ack),
                                             sp_st(FW_FINISH, "Sending finish update command", fw_finish),
                                             sp_st(FW_FINISH_ACK, "Receiving finish update command ack", fw_finish_ack),
                                             sp_st(FW_WAIT, "Waiting for update to finish processing", delay_wait)}));
}

namespace {

K_state_machine_t *clear_terminal_sm()
{
    return spectrum_machine("clear EMV terminal",
                            {sp_st(0, "Requesting clear EMV terminal", clear_terminal),
                             sp_st(1, "Receiving clear EMV terminal acknowledgement", clear_terminal_ack)});
}

K_state_machine_t *clear_capks_sm()
{
    return spectrum_machine("clear capks", {sp_st(0, "Requesting clear capks", clear_capks),
                                            sp_st(1, "Receiving clear capks acknowledgement", clear_capks_ack)});
}

K_state_machine_t *load_terminal_sm()
{
    return spectrum_machine("load EMV terminal", {sp_st(0, "Setting overall terminal config", term_config),
                                                  sp_st(1, "Receiving set term config response", term_config_ack),
                                                  sp_st(2, "Loading terminal EMV data", term_data),
                                                  sp_st(3, "Receiving terminal load response", term_data_ack)});
}

K_state_machine_t *clear_aids_sm()
{
    return spectrum_machine("clear EMV aids", {sp_st(0, "Requesting clear EMV aids", clear_aids),
                                               sp_st(1, "Receiving clear EMV aids acknowledgement", clear_aids_ack)});
}

// Runs after both record loops, so a load that fails earlier never writes the identifier to the
// reader.
K_state_machine_t *store_loadid_sm()
{
    return spectrum_machine("store load identifier",
                            {sp_st(0, "Sending terminal data with the load identifier", loadid_send),
                             sp_st(1, "Receiving terminal load response", loadid_ack)});
}

K_state_machine_t *pair_sm()
{
    return spectrum_machine("Pinpad pair", {sp_st(0, "Pairing the connected pinpad to the Spectrum Pro", pair_request),
                                            sp_st(1, "Receving pinpad pairing response", pair_receive)});
}

} // namespace

// Installs the whole EMV load as one machine whose steps run in the listed order. The check comes
// before the first clear, and the pairing comes last, behind pair_pre.
int spectrum_load(KD_t *dev, uint32_t full_load)
{
    spectrum_data_t *d = spectrum_data(dev);
    if (!d)
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // The record positions and the pending load identifier live in these parameters, so a new load
    // must not inherit them.
    spectrum_op_params_clear(dev, true);
    // Done after the refusals above, so a call that is turned down does not forget an existing
    // pairing.
    if (full_load)
        d->pinpad_paired = 0;
    // The terminal data goes first, so that the reader's own load
    // identifier is gone before anything else changes; the identifier
    // comes back last.
    return op_install(dev, idtech_guard, spectrum_machine("EMV load", {sp_st(0, "Checking EMV load configuration", load_check),
                                                         sp_sub(1, "Clearing EMV terminal", clear_terminal_sm),
                                                         sp_sub(2, "Clearing EMV CAPK's", clear_capks_sm),
                                                         sp_sub(3, "Loading EMV CAPK's", load_records_sm<kCapkLoop>),
                                                         sp_sub(4, "Loading EMV terminal", load_terminal_sm),
                                                         sp_sub(5, "Clearing EMV AID's", clear_aids_sm),
                                                         sp_sub(6, "Loading EMV AID's", load_records_sm<kAidLoop>),
                                                         sp_sub(7, "Storing the load identifier", store_loadid_sm),
                                                         sp_sub(8, "Pairing pinpad", pair_sm, pair_pre)}));
}
