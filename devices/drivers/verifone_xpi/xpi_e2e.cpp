// The end-to-end key download of an XPI device: the key package checked,
// the device's key id compared (nothing to do when it already holds the
// package's key), the device put into its file download mode (9600 baud,
// frames with a CRC-16, the packets "OD" file header, "W" data, "C"
// close), up to six files uploaded, and download mode left with "S" (keys
// loaded) or "U" so that the device reboots; after the reconnect the
// device is opened, its terminal id (E16) and TransArmor mode (E10TRA) set
// and its key id checked against the package.
//
// Invariant: whatever ends the download, the driver's own messaging is
// back at 115200 baud with the normal frames: a cancel or an expired timer
// restores only that (the device is not told to leave); any other end
// after download mode was entered tells the device "S" or "U" and reboots
// it, and the operation's result says whether the keys were loaded.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>
#include <memory>

#include "kstd/buf.h"
#include "kstd/codec.h"
#include "kstd/io_dev.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "xpi.h"

namespace {

// COMMAND_MS covers an ordinary command and each download packet. The terminal id command E16 gets
// its own, much longer wait of 150 seconds, and ENQ_WAIT_MS is the pause between two ENQs while
// the packet size is asked for.
constexpr uint64_t COMMAND_MS = 5000;
constexpr uint64_t TERMID_MS = 150000;
constexpr uint64_t ENQ_WAIT_MS = 500;
constexpr uint32_t DOWNLOAD_BAUD = 9600;
constexpr uint32_t NORMAL_BAUD = 115200;
constexpr size_t KEYID_MAX = 32;
constexpr uint8_t ENQ = 0x05;
constexpr int PROMPT_LOADING = 56;

// Internal key of the download record: an ENQ waits for its answer.
constexpr uint64_t XPI_DL_ENQ = 7;

// ---------------------------------------------------------------- records

K_hash_dict_t *package(KD_t *dev)
{
    // The pointer is borrowed from the operation's parameters. keyid_compare, download_enter and
    // file_load use it without a null test, so check_package has to stay the first state of the
    // machine.
    return static_cast<K_hash_dict_t *>(op_param_ptr(dev, XPI_P_E2E_PACKAGE));
}

K_hash_multi_u64_t *record(KD_t *dev)
{
    return static_cast<K_hash_multi_u64_t *>(op_param_ptr(dev, XPI_P_DOWNLOAD));
}

// A missing record, a missing key and an empty string all come back as "". Callers such as
// file_header and termid_send take that as "nothing to do".
std::string rec_str(KD_t *dev, uint64_t key)
{
    K_hash_multi_u64_t *r = record(dev);
    const char *v = r ? K_hash_multi_u64_get_str(r, key) : nullptr;
    return v ? v : "";
}

// Missing values read as 0, so a flag that was never written, such as XPI_DL_DONE or XPI_DL_ENQ,
// counts as not set.
uint64_t rec_u64(KD_t *dev, uint64_t key)
{
    K_hash_multi_u64_t *r = record(dev);
    uint64_t v = 0;
    return r && K_hash_multi_u64_get_u64(r, key, &v) ? v : 0;
}

void rec_set_u64(KD_t *dev, uint64_t key, uint64_t v)
{
    if (K_hash_multi_u64_t *r = record(dev))
        K_hash_multi_u64_insert_u64(r, key, v);
}

void rec_remove(KD_t *dev, std::initializer_list<uint64_t> keys)
{
    if (K_hash_multi_u64_t *r = record(dev))
        for (uint64_t k : keys)
            K_hash_multi_u64_remove(r, k, 1, nullptr);
}

// True once mark_finished has run, that is after the last upload state. A download that broke off
// part way reads as false, and this choice decides between "S" and "U" in download_exit.
bool loaded(KD_t *dev)
{
    return rec_u64(dev, XPI_DL_DONE) != 0;
}

// ---------------------------------------------------------------- download framing

enum : uint32_t { DL_WITH_ETX = 1, DL_WITHOUT_ETX = 0 };

// Builds STX, body, optional ETX and CRC, high byte first. The CRC leaves out STX but includes the
// ETX when there is one, the same span that xpi_dl_frame_parse checks. The packet "C" with ETX
// thus becomes five bytes: STX, 'C', ETX and two of CRC.
int build_common(const uint8_t *data, size_t len, K_buf_t *frame, bool etx)
{
    std::string body(reinterpret_cast<const char *>(data), len);
    if (etx)
        body += static_cast<char>(XPI_ETX);
    const uint16_t crc = xpi_crc16(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    if (K_buf_add_byte(frame, XPI_STX) != K_OK || K_buf_add_bytes(frame, body.data(), body.size()) != K_OK ||
        K_buf_add_byte(frame, static_cast<uint8_t>(crc >> 8)) != K_OK ||
        K_buf_add_byte(frame, static_cast<uint8_t>(crc & 0xFF)) != K_OK)
        return K_ENOMEM;
    return K_OK;
}

int build_with_etx(KD_t *, const uint8_t *data, size_t len, K_buf_t *frame)
{
    return build_common(data, len, frame, true);
}

int build_without_etx(KD_t *, const uint8_t *data, size_t len, K_buf_t *frame)
{
    return build_common(data, len, frame, false);
}

// Switches only how outgoing packets are framed; the parser for replies stays as it is. Data
// packets go out without ETX, the others with it.
void set_builder(KD_t *dev, bool etx)
{
    if (framing_stx *f = framing_stx_get(dev))
        f->build_frame = etx ? build_with_etx : build_without_etx;
}

// A timeout of 0 leaves the timer as it is, neither started nor stopped.
void send_packet(KD_t *dev, std::string_view packet, uint64_t timeout_ms)
{
    dev_log(dev, KD_LOG_IO, "SEND (download): %c, %zu bytes", packet.empty() ? '?' : packet[0], packet.size());
    framing_send_message(dev, packet.data(), packet.size());
    if (timeout_ms)
        xpi_timer_start(dev, timeout_ms);
}

// Without a connection there is nothing to set: the next one opens at the
// device's own speed.
void set_baud(KD_t *dev, uint32_t baud)
{
    if (dev->io && K_io_serial_set_baud(dev->io, baud) != K_OK)
        dev_log(dev, KD_LOG_WARN, "Could not set the serial line to %u baud", baud);
}

// The ENQ goes on the line as a bare byte, without STX or CRC, so it bypasses the frame builder.
void write_enq(KD_t *dev)
{
    if (!dev->tx_buf)
        return;
    K_buf_add_byte(dev->tx_buf, ENQ);
    dev_write_tx(dev);
}

// ---------------------------------------------------------------- Load E2E keys begin

enum : uint32_t { BEGIN_DOWNLOAD = 5 };

// Everything that can be judged from the package alone is rejected here, before anything is sent
// to the device, so a bad package never puts it into download mode.
int check_package(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    K_hash_dict_t *p = package(dev);
    if (!p)
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "E2E package is empty");
    const char *type = K_hash_dict_get(p, "keytype");
    if (!type)
        return xpi_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
    if (K_str_icmp(type, "VerifoneRSA") != 0)
        return xpi_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported",
                        xpi_text_clean(type).c_str());
    auto has = [&](const char *k) { return K_hash_dict_has(p, k) != 0; };
    auto word = [&](const char *k) { return has(k) ? "found" : "missing"; };
    // CERTIF and SPONSOR are listed in the error text but not required: file_load skips a piece
    // the package does not have.
    if (!has("KEYID") || !has("KEY") || !has("KEYIDP7S") || !has("KEYP7S") || !has("TERMID"))
        return xpi_fail(dev, KD_RESULT_PARAMNOTSUPPORTED,
                        "E2E Package missing pieces: KEYID=%s, KEY=%s, KEYIDP7S=%s, KEYP7S=%s, CERTIF=%s, "
                        "SPONSOR=%s, TERMID=%s",
                        word("KEYID"), word("KEY"), word("KEYIDP7S"), word("KEYP7S"), word("CERTIF"),
                        word("SPONSOR"), word("TERMID"));
    if (std::strlen(K_hash_dict_get(p, "KEYID")) > KEYID_MAX)
        return xpi_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "KEYID cannot exceed 32 characters");
    return SM_NEXT;
}

// Runs before the display machine and leaves the prompt where that machine looks for it. Returning
// 1 lets the machine run, while 0 would skip it.
int loading_message(void *data, int *, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const char *text = KD_msg_to_string(dev->language, PROMPT_LOADING);
    xpi_param_set_str(dev, XPI_P_PROMPT, text ? text : "");
    return 1;
}

// The key id comparison (states 3 and 4) is jumped over when a reload is forced or the device is
// not in TransArmor mode. In both cases the download has to run even if the device already holds
// the same key id.
int after_message(void *data, int status, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    if (status != SM_DONE)
        return SM_ERROR;
    if (xpi_param_flag(dev, XPI_P_RELOAD) || xpi_data(dev)->encryption != XPI_ENC_TRANSARMOR)
        *next = BEGIN_DOWNLOAD;
    return SM_NEXT;
}

// Serves two machines: before the download its answer goes to keyid_compare, after the reboot to
// keyid_verify.
int e14_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    framing_reset(dev);
    xpi_send(dev, "E14", COMMAND_MS);
    return SM_NEXT;
}

// The E14 reply: SM_WAIT, or its status (-1 missing) with the key id.
int e14_take(KD_t *dev, long long &status, std::string &keyid)
{
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 14, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    status = -1;
    // The reply starts with a two-digit status, followed by the key id: "00ABC" gives status 0 and
    // key id "ABC". Fewer than two digits leave status at -1 and the key id empty, which callers
    // handle like any other non-zero status.
    if (r.rest.size() >= 2 && r.rest[0] >= '0' && r.rest[0] <= '9' && r.rest[1] >= '0' && r.rest[1] <= '9')
        status = (r.rest[0] - '0') * 10 + (r.rest[1] - '0');
    keyid = status >= 0 ? r.rest.substr(2) : std::string();
    return SM_NEXT;
}

// Accepts 1 to 63 bytes without control characters. The cast to unsigned matters where char is
// signed: a byte of 0x80 or more would otherwise be negative, compare below 0x20 and be refused.
bool keyid_readable(const std::string &keyid)
{
    if (keyid.empty() || keyid.size() > 63)
        return false;
    for (char c : keyid)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

int keyid_compare(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    long long status = -1;
    std::string keyid;
    if (e14_take(dev, status, keyid) == SM_WAIT)
        return SM_WAIT;
    // A device that reports no key id is no error at this point: it may simply hold no key yet, so
    // the download goes ahead. keyid_verify treats the same answer as a failure.
    if (status != 0)
        return SM_NEXT;
    if (!keyid_readable(keyid))
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read keyid");
    const char *want = K_hash_dict_get(package(dev), "KEYID");
    // Key ids are compared without regard to case. On a match the machine ends here with success,
    // before state 5 sends the command for download mode, so the device is neither switched nor
    // rebooted.
    if (want && K_str_icmp(keyid.c_str(), want) == 0) {
        dev_log(dev, KD_LOG_INFO, "The device already holds the package's key");
        xpi_result_set(dev, "keyid", keyid);
        dev->result = KD_RESULT_SUCCESS;
        return SM_DONE;
    }
    return SM_NEXT;
}

// Creates the record that the later states share: file data, name, offset, chunk size and the
// finished flag. The key id and terminal id are put in as well, because the states after the
// reboot read them from the record and not from the package.
int download_enter(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    K_hash_multi_u64_t *r = K_hash_multi_u64_create();
    if (!r)
        return xpi_fail(dev, KD_RESULT_GENERICFAIL, "Out of memory");
    K_hash_dict_t *p = package(dev);
    K_hash_multi_u64_insert_str(r, XPI_DL_KEYID, K_hash_dict_get(p, "KEYID"));
    K_hash_multi_u64_insert_str(r, XPI_DL_TERMID, K_hash_dict_get(p, "TERMID"));
    // The operation takes over the record together with the function that destroys it. From here
    // on it goes away through op_param_remove or with the operation, and no state may destroy it
    // directly.
    op_param_set_ptr(dev, XPI_P_DOWNLOAD, r,
                     [](void *v) { K_hash_multi_u64_destroy(static_cast<K_hash_multi_u64_t *>(v)); });
    framing_reset(dev);
    // This command still travels in the normal frames at the normal speed; download_framing
    // changes both only after the device has acknowledged it.
    xpi_send(dev, "*01P00", COMMAND_MS);
    return SM_NEXT;
}

// The finished flag is set to 0 as soon as the device has agreed to download mode, so any end
// before mark_finished leaves with "U".
int download_entered(void *data, uint32_t *next)
{
    const int rc = xpi_state_ack(data, next);
    if (rc == SM_NEXT)
        rec_set_u64(xpi_dev(data), XPI_DL_DONE, 0);
    return rc;
}

// Speed, builder and parser change together, because the ENQ and everything after it use the
// download format. The timer started here limits the whole polling in packet_size_ask: with 500 ms
// between ENQs, about ten fit into its 5 seconds.
int download_framing(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    set_baud(dev, DOWNLOAD_BAUD);
    if (framing_stx *f = framing_stx_get(dev)) {
        f->build_frame = build_with_etx;
        f->parse_frame = xpi_dl_frame_parse;
    }
    xpi_timer_start(dev, COMMAND_MS);
    return SM_NEXT;
}

// The flag tells the next call of packet_size_ask that an ENQ is already out. Without it every
// call of that state would send another one.
void enq_again(KD_t *dev)
{
    framing_reset(dev);
    write_enq(dev);
    rec_set_u64(dev, XPI_DL_ENQ, 1);
}

// Called again and again until an answer comes. The first call sends an ENQ and starts a wait; a
// wait that runs out sends the next ENQ and starts a new wait; a wait that is interrupted ends the
// polling and leaves the answer to packet_size_take. The 5 second timer from download_framing ends
// it if nothing comes.
int packet_size_ask(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (!rec_u64(dev, XPI_DL_ENQ))
        enq_again(dev);
    if (xpi_delay(dev, ENQ_WAIT_MS))
        return SM_WAIT;
    // The flag is removed so that it does not outlast this polling, and the timer is stopped
    // because packet_size_take starts its own when the message is not complete yet.
    if (dev->delay_interrupted) {
        rec_remove(dev, {XPI_DL_ENQ});
        xpi_timer_stop(dev);
        return SM_NEXT;
    }
    enq_again(dev);
    return xpi_delay(dev, ENQ_WAIT_MS) ? SM_WAIT : SM_NEXT;
}

// Reads the packet size from the eighth comma-separated field of the answer.
int packet_size_take(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg)) {
        // The timer is started anew each time the state runs without a complete message, so the 5
        // seconds count from the last such call.
        xpi_timer_start(dev, COMMAND_MS);
        return SM_WAIT;
    }
    xpi_timer_stop(dev);
    std::vector<std::string> fields;
    size_t from = 0;
    // Empty fields are kept, so positions stay right: "a,,b" gives three fields with an empty one
    // in the middle.
    for (;;) {
        const size_t at = msg.find(',', from);
        fields.push_back(msg.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    if (fields.size() < 8)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Packet size not returned");
    uint64_t size = 0;
    // A packet must hold the 7 bytes of a data packet's header and data.
    if (K_str_to_uint64(fields[7].c_str(), 10, &size) != K_OK || size <= 7 || size > 0xFFFF)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not parser packet size");
    dev_log(dev, KD_LOG_TRACE, "Packet size = %lld bytes", static_cast<long long>(size));
    rec_set_u64(dev, XPI_DL_CHUNK, size - 4);
    return SM_NEXT;
}

// ---------------------------------------------------------------- files

struct file_spec {
    const char *key;
    const char *name;
    bool decode;
};
// The position in this table is the template argument of file_pre, so entry 0 belongs to state 10
// and entry 5 to state 15. Reordering the entries changes the upload order and makes the state
// titles wrong. Both p7s files go up before the files they belong to.
constexpr file_spec FILES[] = {
    {"CERTIF", "Certif.crt", true},          {"SPONSOR", "SponsorCert.crt", true},
    {"KEYP7S", "XPIPubKey.PEM.p7s", true},   {"KEYIDP7S", "XPIPubKeyID.DAT.p7s", true},
    {"KEY", "XPIPubKey.PEM", true},          {"KEYID", "XPIPubKeyID.DAT", false},
};

// Stores the file of the state (by its id, 10-15) in the download record;
// 0 (the upload skipped) when the package has none.
int file_load(void *data, int *status, uint32_t *, size_t which)
{
    KD_t *dev = xpi_dev(data);
    const file_spec &f = FILES[which];
    const char *value = K_hash_dict_get(package(dev), f.key);
    // An absent or empty piece is skipped without an error, and the machine goes on with the next
    // file.
    if (!value || !*value)
        return 0;
    K_hash_multi_u64_t *r = record(dev);
    if (!r) {
        xpi_set_error(dev, KD_RESULT_GENERICFAIL, "No download record");
        *status = SM_ERROR;
        return 0;
    }
    std::string bytes;
    if (f.decode) {
        size_t len = 0;
        int err = 0;
        // The decoded buffer belongs to this function and is freed on both the error path and the
        // normal one, after its bytes were copied.
        uint8_t *raw = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, value, &len, &err);
        if (!raw || err) {
            K_free(raw);
            xpi_set_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E package piece %s is not Base64", f.key);
            rec_set_u64(dev, XPI_DL_DONE, 0);
            *status = SM_ERROR;
            return 0;
        }
        bytes.assign(reinterpret_cast<char *>(raw), len);
        K_free(raw);
    } else {
        bytes = value;
    }
    // XPI_DL_DATA holds what is still to be sent: file_data cuts each chunk off its front until it
    // is empty.
    K_hash_multi_u64_insert_bytes(r, XPI_DL_DATA, bytes.data(), bytes.size());
    K_hash_multi_u64_insert_str(r, XPI_DL_NAME, f.name);
    return 1;
}

// The callback has no argument for the file, so each state gets its own instance with the table
// index built in.
template <size_t N>
int file_pre(void *data, int *status, uint32_t *next)
{
    return file_load(data, status, next, N);
}

// A failed upload ends the whole operation, so the remaining files are not tried. An error that
// was already set, for example by a refused packet, is kept, as it says more than the general
// text.
int file_post(void *data, int status, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (status == SM_DONE)
        return SM_NEXT;
    rec_set_u64(dev, XPI_DL_DONE, 0);
    if (xpi_result_unset(dev))
        xpi_set_error(dev, KD_RESULT_DEVICE_ERROR, "File upload failed");
    return SM_ERROR;
}

// The one place that sets the flag to 1. The machine ends right after it, and its clean-up then
// finds the flag and sends "S".
int mark_finished(void *data, uint32_t *)
{
    rec_set_u64(xpi_dev(data), XPI_DL_DONE, 1);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Load E2E File

enum : uint32_t { FILE_DATA = 3, FILE_CLOSE = 5 };

// Announces the file with its full size. The size is taken before the first chunk is cut off, so
// it is still the whole length. Without data or a name the machine ends at once and nothing is
// sent.
int file_header(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    K_hash_multi_u64_t *r = record(dev);
    size_t len = 0;
    const void *bytes = r ? K_hash_multi_u64_get_bytes(r, XPI_DL_DATA, &len) : nullptr;
    const std::string name = rec_str(dev, XPI_DL_NAME);
    if (!bytes || name.empty()) {
        rec_remove(dev, {XPI_DL_DATA, XPI_DL_NAME, XPI_DL_OFFSET});
        return SM_DONE;
    }
    rec_set_u64(dev, XPI_DL_OFFSET, 0);
    send_packet(dev, xpi_dl_file_header(name, len, K_time_unix()), COMMAND_MS);
    rec_remove(dev, {XPI_DL_NAME});
    return SM_NEXT;
}

// After the acknowledgement the framing returns to the form with ETX. file_data turns it off for
// its own packet, and a following "C" or file header needs it back on.
int acked_with_etx(void *data, uint32_t *next)
{
    const int rc = xpi_state_ack(data, next);
    if (rc == SM_NEXT)
        set_builder(xpi_dev(data), true);
    return rc;
}

// Sends one chunk per call and loops with data_acked until the data is used up, then jumps to the
// close. With a chunk size of 1020, a file of 2500 bytes goes out as 1020, 1020 and 460 bytes at
// offsets 0, 1020 and 2040; the fourth call finds nothing left.
int file_data(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    K_hash_multi_u64_t *r = record(dev);
    size_t len = 0;
    const auto *bytes = static_cast<const char *>(r ? K_hash_multi_u64_get_bytes(r, XPI_DL_DATA, &len) : nullptr);
    if (!bytes || len == 0) {
        rec_remove(dev, {XPI_DL_DATA, XPI_DL_OFFSET});
        *next = FILE_CLOSE;
        return SM_NEXT;
    }
    dev_log(dev, KD_LOG_TRACE, "UPLOAD bytes remaining: %zu", len);
    // The lower limit of 1 guarantees progress: a chunk size missing from the record reads as 0,
    // and the loop would otherwise send empty packets without end.
    const size_t chunk = std::min<size_t>(len, std::max<uint64_t>(1, rec_u64(dev, XPI_DL_CHUNK)));
    const uint64_t offset = rec_u64(dev, XPI_DL_OFFSET);
    // The packet is 'W', two bytes of length, four bytes of offset and the data, with the high
    // byte first in both numbers. Offset 1020 is sent as 00 00 03 FC. The length fits into two
    // bytes because packet_size_take refuses sizes above 65535.
    std::string packet = "W";
    packet += static_cast<char>((chunk >> 8) & 0xFF);
    packet += static_cast<char>(chunk & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8)
        packet += static_cast<char>((offset >> shift) & 0xFF);
    packet.append(bytes, chunk);
    // The remainder is copied before it is stored, because bytes may point into the very entry
    // that the insert replaces. Data and offset move on before the acknowledgement, so running
    // this state again sends the next chunk, not the same one.
    const std::string rest(bytes + chunk, len - chunk);
    K_hash_multi_u64_insert_bytes(r, XPI_DL_DATA, rest.data(), rest.size());
    rec_set_u64(dev, XPI_DL_OFFSET, offset + chunk);
    set_builder(dev, false);
    send_packet(dev, packet, COMMAND_MS);
    return SM_NEXT;
}

int data_acked(void *data, uint32_t *next)
{
    const int rc = acked_with_etx(data, next);
    if (rc == SM_NEXT)
        *next = FILE_DATA;
    return rc;
}

// Clears what this file left in the record, so the next file does not start with old data. The
// chunk size stays, since it applies to all files.
int file_close(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    rec_remove(dev, {XPI_DL_DATA, XPI_DL_NAME, XPI_DL_OFFSET});
    send_packet(dev, "C", COMMAND_MS);
    return SM_NEXT;
}

int close_acked(void *data, uint32_t *next)
{
    const int rc = xpi_state_ack(data, next);
    if (rc == SM_NEXT)
        xpi_timer_stop(xpi_dev(data));
    return rc;
}

// One machine serves all six files; which one it sends depends on the data and name that file_pre
// stored just before. States 3 and 4 repeat for each chunk, and state 5 is reached by the jump
// from file_data.
K_state_machine_t *sm_file()
{
    return xpi_machine("Load E2E File", {
                                            xpi_st(1, "Uploading file", file_header),
                                            xpi_st(2, "Uploading file", acked_with_etx),
                                            xpi_st(FILE_DATA, "Uploading file", file_data),
                                            xpi_st(4, "Uploading file", data_acked),
                                            xpi_st(FILE_CLOSE, "Uploading file", file_close),
                                            xpi_st(6, "Uploading file", close_acked),
                                        });
}

// ---------------------------------------------------------------- Exit download mode

int reopen_builder(KD_t *dev);
int resume_builder(KD_t *dev);

// Runs as the clean-up of the download, after success as well as after a failure. The finished
// flag, not the reason, decides between "S" and "U".
int download_exit(void *data, int reason, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // A cancel, or an expired timer, before the device was told to leave:
    // only the driver's own messaging comes back. A cancel the caller made
    // whose task has not run yet counts as one: the device must not commit
    // the key of an operation its caller was told is cancelled.
    if (reason == SM_REASON_CANCEL || dev->result == KD_RESULT_CANCEL) {
        // A state that ran between the cancel and this clean-up may have
        // started the timer of its packet: nothing answers it any more.
        xpi_timer_stop(dev);
        xpi_dl_mode_leave(dev);
        return SM_DONE;
    }
    const bool done = loaded(dev);
    // The upload may have broken off while a data packet was out, with the builder still set to
    // leave out the ETX. The closing packet needs it.
    set_builder(dev, true);
    // With "S" the terminal commits the new key and reboots; its terminal
    // id and encryption mode must follow after the reconnect, or it would
    // hold a key it cannot use. With "U" it reboots too, and the reopen
    // restores the driver's messaging. Either way the operation runs to its
    // end from here: a cancel is refused.
    op_refuse_cancel(dev);
    // The terminal reboots as soon as it has taken "S" or "U", and its line
    // may drop before its acknowledgement is read: the reboot is expected
    // from here on. The framework's own disconnect waits for the end of
    // this machine, so it cannot cut the packet off the line.
    reboot_request(dev, reopen_builder, done ? resume_builder : nullptr);
    send_packet(dev, done ? "S" : "U", COMMAND_MS);
    // The package's key id is reported for now; keyid_verify replaces it with the one the device
    // returns after the reboot. On failure an earlier, more exact error is kept.
    if (done)
        xpi_result_set(dev, "keyid", xpi_text_clean(rec_str(dev, XPI_DL_KEYID)));
    else if (xpi_result_unset(dev))
        xpi_set_error(dev, KD_RESULT_DEVICE_ERROR, "File upload failed");
    return SM_NEXT;
}

// Without the keys the operation ends failed once "U" is acknowledged (the
// framework drops the reboot of a failed operation), and the driver's
// messaging comes back with its end (xpi_e2e_op_done).
int download_left(void *data, uint32_t *next)
{
    const int rc = xpi_state_ack(data, next);
    return rc == SM_NEXT ? SM_DONE : rc;
}

K_state_machine_t *cleanup_exit()
{
    return xpi_machine("Exit download mode", {
                                                 xpi_cst(1, "Exiting download mode", download_exit),
                                                 xpi_st(2, "Exiting download mode", download_left),
                                             });
}

// ---------------------------------------------------------------- after the reboot

int leave_state(void *data, uint32_t *)
{
    xpi_dl_mode_leave(xpi_dev(data));
    return SM_NEXT;
}

// When the keys were not loaded no resume machine follows, so the record is dropped here.
// Otherwise it must stay, because the resume states read the terminal id and key id from it, and
// cleanup_data removes it at the end.
int reopened(void *data, int status, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (!loaded(dev))
        op_param_remove(dev, XPI_P_DOWNLOAD);
    return status == SM_DONE ? SM_NEXT : SM_ERROR;
}

enum : uint32_t { RESUME_ENCRYPTION = 5 };

// Sends the parameter TID with the terminal id brought to a field of 8 characters, filled with
// '0'. An empty terminal id skips both terminal id states and goes straight to the encryption
// mode.
int termid_send(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    const std::string termid = rec_str(dev, XPI_DL_TERMID);
    if (termid.empty()) {
        *next = RESUME_ENCRYPTION;
        return SM_NEXT;
    }
    K_buf_t *buf = K_buf_create(16);
    std::string field;
    if (buf && K_buf_add_str_just(buf, xpi_text_clean(termid).c_str(), 8, '0', K_JUST_CENTER_LEFT) == K_OK)
        field.assign(reinterpret_cast<const char *>(K_buf_data(buf)), K_buf_len(buf));
    K_buf_destroy(buf);
    std::string body = "TID";
    body += XPI_FS;
    body += field;
    xpi_msg_send(dev, "E16", body, false, TERMID_MS);
    return SM_NEXT;
}

// Reads the same two-digit status as e14_take: "02" gives 2 and its own error text. A reply
// without two digits gives -1 and ends in the default case as an unknown code.
int termid_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 16, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    long long status = -1;
    if (r.rest.size() >= 2 && r.rest[0] >= '0' && r.rest[0] <= '9' && r.rest[1] >= '0' && r.rest[1] <= '9')
        status = (r.rest[0] - '0') * 10 + (r.rest[1] - '0');
    switch (status) {
    case 0:
        return SM_NEXT;
    case 1:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Invalid Parameter Name. Name contains unexpected characters");
    case 2:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR,
                        "Invalid Parameter Value. Value field contains unexpected characters or length exceeds "
                        "specified limit");
    case 3:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR,
                        "Failure. XPI has failed to store the parameter name and its value. This error is very "
                        "unlikely to occur and may occur only if XPI runs out of memory to store the parameter and "
                        "its value. Report this error to Verifone");
    default:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Setting termid failed, unknown response code (%lld)", status);
    }
}

int encryption_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    framing_reset(dev);
    xpi_send(dev, "E10TRA", COMMAND_MS);
    return SM_NEXT;
}

// The command E10 is answered by a message numbered E11, unlike E14 and E16, whose replies carry
// their own number.
int encryption_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 11, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    if (r.rest.size() != 3 || K_str_icmp(r.rest.c_str(), "TRA") != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not set encryption mode to TRA");
    // Stored only after the device confirmed the mode. after_message reads this value in a later
    // load to decide whether comparing key ids is enough.
    xpi_data(dev)->encryption = XPI_ENC_TRANSARMOR;
    return SM_NEXT;
}

int keyid_verify(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    long long status = -1;
    std::string keyid;
    if (e14_take(dev, status, keyid) == SM_WAIT)
        return SM_WAIT;
    if (status != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not pull keyid");
    if (!keyid_readable(keyid))
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read keyid");
    const std::string want = rec_str(dev, XPI_DL_KEYID);
    // The device's own key id is stored before the comparison, so the caller sees what the device
    // really holds even when the check fails.
    xpi_result_set(dev, "keyid", keyid);
    if (K_str_icmp(keyid.c_str(), want.c_str()) != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Encryption key not updated. Keyid (%s) does not match package (%s).",
                        keyid.c_str(), xpi_text_clean(want).c_str());
    return SM_NEXT;
}

// Runs after success too, because the resume machine is built with K_SM_FLAG_CLEANUP_ON_DONE. Once
// the record is gone, xpi_e2e_op_done no longer reports a terminal with missing settings.
int cleanup_download_data(void *data, int, uint32_t *)
{
    op_param_remove(xpi_dev(data), XPI_P_DOWNLOAD);
    return SM_DONE;
}

K_state_machine_t *cleanup_data()
{
    return xpi_machine("Cleaning up download mode data", {
                                                             xpi_cst(1, "Cleaning up download mode data",
                                                                     cleanup_download_data),
                                                         });
}

int reopen_builder(KD_t *dev)
{
    return op_install(dev, xpi_guard, xpi_machine("Load E2E keys open after reboot",
                                        {
                                            xpi_st(1, "Resetting messaging handler", leave_state),
                                            xpi_sub(2, "Opening...", xpi_sm_open, nullptr, reopened),
                                        }));
}

int resume_builder(KD_t *dev)
{
    return op_install(dev, xpi_guard, xpi_sm_e2e_resume());
}

} // namespace

// The second half of the load, installed after the reconnect when the keys were loaded. Its states
// count on from the two of the reopen machine, starting at 3, and RESUME_ENCRYPTION must match the
// number of the encryption state. The record clean-up hangs on the first state, so it covers a
// failure in any of them.
K_state_machine_t *xpi_sm_e2e_resume()
{
    return xpi_machine("Load E2E keys resume after reboot",
                                        {
                                            xpi_st(3, "Setting terminal id", termid_send, cleanup_data),
                                            xpi_st(4, "Setting terminal id", termid_reply),
                                            xpi_st(RESUME_ENCRYPTION, "Setting encryption mode", encryption_send),
                                            xpi_st(6, "Setting encryption mode", encryption_reply),
                                            xpi_st(7, "Checking if key id was updated", e14_send),
                                            xpi_st(8, "Checking if key id was updated", keyid_verify),
                                            xpi_sub(9, "Refreshing device info", xpi_sm_device_info),
                                            xpi_sub(10, "Resetting screen", xpi_sm_reset),
                                        },
                                        K_SM_FLAG_CLEANUP_ON_DONE);
}

// ---------------------------------------------------------------- download frames

uint16_t xpi_crc16(const uint8_t *data, size_t len)
{
    // CRC-16 with polynomial 0x8005, start value 0, highest bit first and no final inversion. For
    // the single byte 0x01 the value starts as 0x0100, reaches 0x8000 after seven shifts, and the
    // eighth shifts the top bit out and leaves 0x8005.
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Takes one reply from the input, either a bare EOT or a frame of STX, body, ETX and CRC. The
// message handed out is a copy of the body alone. The results for short input, a wrong start, a
// missing ETX or a missing CRC leave the input untouched; a complete frame is consumed whether its
// CRC is right or not.
int xpi_dl_frame_parse(KD_t *, K_parser_t *in, K_parser_t **msg, int)
{
    if (!in || !msg)
        return XPI_DL_FRAME_SHORT;
    *msg = nullptr;
    const size_t n = K_parser_remaining(in);
    if (n == 0)
        return XPI_DL_FRAME_SHORT;
    const uint8_t *p = K_parser_peek(in);
    if (p[0] == XPI_EOT) {
        K_parser_skip(in, 1);
        const uint8_t eot = XPI_EOT;
        *msg = K_parser_create_copy(&eot, 1);
        return XPI_DL_FRAME_OK;
    }
    // The shortest frame with a body has five bytes: STX, one byte, ETX and two of CRC.
    if (n <= 4)
        return XPI_DL_FRAME_SHORT;
    if (p[0] != XPI_STX)
        return XPI_DL_FRAME_NOT_START;
    const uint8_t *etx = static_cast<const uint8_t *>(std::memchr(p + 1, XPI_ETX, n - 1));
    if (!etx)
        return XPI_DL_FRAME_NO_ETX;
    // For STX 'A' 'B' ETX and two CRC bytes, at is 3: the CRC covers the three bytes from 'A' to
    // ETX, the message is two bytes long, and six bytes are skipped.
    const size_t at = static_cast<size_t>(etx - p);
    if (n - at - 1 < 2)
        return XPI_DL_FRAME_NO_CRC;
    const uint16_t want = static_cast<uint16_t>(p[at + 1] << 8 | p[at + 2]);
    const bool good = xpi_crc16(p + 1, at) == want;
    if (good)
        *msg = K_parser_create_copy(p + 1, at - 1);
    // Skipped only after the message was copied, since p points into this input. A frame with a
    // bad CRC is dropped as well, so it is not parsed a second time.
    K_parser_skip(in, at + 3);
    return good ? XPI_DL_FRAME_OK : XPI_DL_FRAME_BAD_CRC;
}

// Builds "OD", eight digits of size, eight zeros, a 14-digit local time stamp, eight 'X' and the
// file name, which therefore starts at offset 40. A size of 1234 gives "OD0000123400000000" at the
// front.
std::string xpi_dl_file_header(std::string_view name, uint64_t size, int64_t now)
{
    char head[64];
    // The remainder keeps the size to eight digits; a longer number would shift every field behind
    // it.
    snprintf(head, sizeof head, "OD%08llu00000000", static_cast<unsigned long long>(size % 100000000ULL));
    std::string out = head;
    char stamp[32] = "";
    struct tm tm {};
    // If the time cannot be converted, 14 zeros take the place of the stamp, so the fields behind
    // it keep their position.
    if (K_time_tolocal(now, &tm) == K_OK)
        snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100,
                 tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
    else
        snprintf(stamp, sizeof stamp, "%s", "00000000000000");
    out += stamp;
    out += "XXXXXXXX";
    out += xpi_text_clean(name);
    return out;
}

// Undoes download_framing: speed, builder and parser go back together. It sends nothing to the
// device, and calling it twice does no harm. Without a connection the speed is left alone, but the
// framing is still restored.
void xpi_dl_mode_leave(KD_t *dev)
{
    dev->framing_kind = 3;
    set_baud(dev, NORMAL_BAUD);
    if (framing_stx *f = framing_stx_get(dev)) {
        f->build_frame = nullptr;
        f->parse_frame = xpi_frame_parse;
    }
}

void xpi_e2e_op_done(KD_t *dev, int reason)
{
    // The terminal took "S" and did not come back: it holds the new key,
    // and the settings that go with it were never sent.
    if (reason == KD_OP_DONE_RECONNECT_TIMEOUT && record(dev) && loaded(dev))
        xpi_set_error(dev, KD_RESULT_TIMEOUT,
                      "Reconnect timeout: the terminal holds the new key, but its terminal id and encryption mode "
                      "are not set");
    // Whatever ended the operation, the next one talks to the device in
    // the normal frames.
    framing_stx *f = framing_stx_get(dev);
    // The download parser serves as the sign that download mode was not left yet; after
    // xpi_dl_mode_leave the test fails and nothing happens. While an operation is running, the
    // framing is not touched.
    if (!dev->op_running && f && f->parse_frame == xpi_dl_frame_parse)
        xpi_dl_mode_leave(dev);
}

// The first half of the load, up to the last uploaded file. The exit clean-up hangs on state 6,
// where the answer to the download command is awaited, so it also covers a refusal or a silent
// device. K_SM_FLAG_CLEANUP_ON_DONE makes it run after success too; without that flag "S" would
// not be sent and the device would stay in download mode.
K_state_machine_t *xpi_sm_load_e2e_keys()
{
    return xpi_machine("Load E2E keys begin",
                       {
                           xpi_st(1, "Determining E2E package type", check_package),
                           xpi_sub(2, "Display message", xpi_sm_display_string, loading_message, after_message),
                           xpi_st(3, "Checking if encryption is set", e14_send),
                           xpi_st(4, "Checking if encryption is set", keyid_compare),
                           xpi_st(BEGIN_DOWNLOAD, "Entering download mode", download_enter),
                           xpi_st(6, "Entering download mode", download_entered, cleanup_exit),
                           xpi_st(7, "Setting messaging handler for download mode", download_framing),
                           xpi_st(8, "Determining max packet size", packet_size_ask),
                           xpi_st(9, "Determining max packet size", packet_size_take),
                           xpi_sub(10, "Uploading Certif", sm_file, file_pre<0>, file_post),
                           xpi_sub(11, "Uploading SponsorCert", sm_file, file_pre<1>, file_post),
                           xpi_sub(12, "Uploading Key P7S", sm_file, file_pre<2>, file_post),
                           xpi_sub(13, "Uploading Keyid P7S", sm_file, file_pre<3>, file_post),
                           xpi_sub(14, "Uploading Key", sm_file, file_pre<4>, file_post),
                           xpi_sub(15, "Uploading Keyid", sm_file, file_pre<5>, file_post),
                           xpi_st(16, "Marking upload as finished", mark_finished),
                       },
                       K_SM_FLAG_CLEANUP_ON_DONE);
}

// Splits text such as "KEYID:ABC|TERMID:123" into a dictionary whose keys ignore case. A null text
// gives an empty dictionary and a failed allocation gives null. The caller owns the result.
K_hash_dict_t *xpi_e2e_package_parse(const char *text)
{
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!d || !text)
        return d;
    std::string_view rest(text);
    while (true) {
        const size_t bar = rest.find('|');
        const std::string_view item = rest.substr(0, bar);
        const size_t colon = item.find(':');
        // An item counts only with exactly one colon; "ABC" and "A:B:C" are passed over silently.
        // Base64 values are not affected, as that alphabet has neither ':' nor '|'. The pieces are
        // copied into strings because a string_view has no terminating zero.
        if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos)
            K_hash_dict_insert(d, std::string(item.substr(0, colon)).c_str(),
                               std::string(item.substr(colon + 1)).c_str());
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    return d;
}
