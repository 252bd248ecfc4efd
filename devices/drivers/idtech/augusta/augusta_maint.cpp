// The Augusta's maintenance operations: the firmware update through the
// reader's bootloader, the clock and the EMV load.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "augusta.h"

namespace {

// Connection string used while the reader runs its bootloader. start_update_recv puts it in
// dev->conn_str and resume_update puts the saved string back.
constexpr const char *kBootloaderSerial = "Bootloader0001";

// Compares only as many characters as the prefix has, so a longer string still matches and a
// shorter one fails before any character is read. The casts are needed because std::tolower is
// undefined for negative char values, which bytes from a file or a reader can produce.
bool starts_nocase(const std::string &s, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

// Walks two tagged fields that start at byte 64 of the image: 0x01, a length byte and the version
// text, then 0x02, a length byte and the device name. Each position is checked against the end of
// the header block before it is used. On failure the error is already set on dev and *version is
// left untouched.
bool augusta_check_firmware(KD_t *dev, const uint8_t *data, uint64_t size, std::string *version)
{
    auto bad = [dev](const char *text) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "%s", text);
        return false;
    };
    // A valid size is 832 plus a whole number of 1024-byte units: a 64-byte preamble, two 256-byte
    // header blocks and a 256-byte footer make up the 832. Exactly 832 would pass the modulo test
    // but holds no data, so the lower bound refuses it. The smallest size accepted is 1856, since
    // 1856 + 192 = 2048.
    if (!data || size < 833 || (size + 192) % 1024 != 0)
        return bad("invalid firmware file, file is truncated or wrong format");
    size_t at = 64;
    if (data[at++] != 0x01)
        return bad("invalid firmware file, wrong format for firmware version field");
    // Both fields lie inside the first header block.
    const size_t end = 64 + 256;
    if (at >= end)
        return bad("invalid firmware file, couldn't read length of firmware version string");
    const size_t vlen = data[at++];
    // The text starts at byte 66 and the block ends at 320, so the longest version that fits is
    // 254 bytes; a length byte of 255 is refused here.
    if (at + vlen > end)
        return bad("invalid firmware file, couldn't read firmware version");
    const std::string ver(reinterpret_cast<const char *>(data + at), vlen);
    if (!starts_nocase(ver, "Version"))
        return bad("invalid firmware file, couldn't read firmware version");
    at += vlen;
    dev_log(dev, KD_LOG_INFO, "Loading Augusta firmware: %s", ver.c_str());
    // The bound is tested first, so the tag is not read outside the header block. A 254-byte
    // version leaves at equal to 320 and fails on that test.
    if (at >= end || data[at++] != 0x02)
        return bad("invalid firmware file, wrong format for device name field");
    if (at >= end)
        return bad("invalid firmware file, couldn't read length of device name string");
    const size_t nlen = data[at++];
    if (at + nlen > end)
        return bad("invalid firmware file, couldn't read device name");
    std::string name(reinterpret_cast<const char *>(data + at), nlen);
    if (!starts_nocase(name, "Augusta")) {
        // The name comes straight from the file and goes into an error text, so unprintable bytes,
        // including zeros that would cut the text short, become question marks.
        for (char &c : name)
            if (!std::isprint(static_cast<unsigned char>(c)))
                c = '?';
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, device name was '%s', expected 'Augusta'",
                         name.c_str());
        return false;
    }
    // The output is optional: start_update_send passes nullptr because it only needs the verdict.
    if (version)
        *version = ver;
    return true;
}

// Reads a reply with fixed offsets: 14 characters of leading text, seven characters of version
// from byte 15 and the block size in bytes 22 and 23. *block is written only when every check has
// passed. The parser stays with the caller, which destroys it on success and failure alike.
bool augusta_parse_bootloader_status(KD_t *dev, K_parser_t *p, uint64_t *block)
{
    // The exact length is what makes the fixed offsets below valid, so this test has to stay ahead
    // of the peek.
    if (!p || K_parser_remaining(p) != 28) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR,
                         "Incorrect bootloader status response (the switch to bootloader mode earlier may have "
                         "failed).");
        return false;
    }
    const uint8_t *b = K_parser_peek(p);
    if (!starts_nocase(std::string(reinterpret_cast<const char *>(b), 14), "Bootloader FW ")) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "Incorrect initial string in bootloader status response");
        return false;
    }
    std::string version(reinterpret_cast<const char *>(b + 15), 7);
    for (char &c : version)
        if (!std::isprint(static_cast<unsigned char>(c)))
            c = '?';
    dev_log(dev, KD_LOG_INFO, "Loading with Augusta bootloader version %s", version.c_str());
    // The low byte comes first: 0x00 followed by 0x04 gives 1024.
    const uint64_t size = static_cast<uint64_t>(b[22]) | (static_cast<uint64_t>(b[23]) << 8);
    // A zero size would make block_send divide by zero. Whole multiples of 1024 match the
    // granularity that augusta_check_firmware demands of the data part, though a larger block may
    // still not divide it evenly; block_send checks for that.
    if (size < 1024 || size % 1024 != 0) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "Invalid block size in bootloader status response");
        return false;
    }
    *block = size;
    return true;
}

// Builds the clock command as a hex string in which each pair of decimal digits is one byte: year,
// month, day, hour, minute, second, then a closing 00. A local time of 2025-03-09 14:05:07 is
// appended to the prefix as 25030914050700. *hex is set only on success.
bool augusta_datetime_command(KD_t *dev, int64_t ts, std::string *hex)
{
    if (ts <= 0) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return false;
    }
    const time_t t = static_cast<time_t>(ts);
    struct tm tm {};
    // The reader gets local time, so the result depends on the host's time zone. localtime_r
    // returns null when the year cannot be represented.
    if (!localtime_r(&t, &tm)) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return false;
    }
    const unsigned long long year = static_cast<unsigned long long>(tm.tm_year) + 1900;
    // Only the last two digits of the year go into the command, and the test works on those: 2014
    // gives 14 and is refused, 2015 gives 15 and passes.
    if (year % 100 <= 14) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu", year);
        return false;
    }
    char buf[64];
    // tm_mon counts from zero, hence the added one. The two-digit padding keeps each field exactly
    // one byte wide.
    std::snprintf(buf, sizeof buf, "785301500806%02d%02d%02d%02d%02d%02d00", static_cast<int>(year % 100),
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    *hex = buf;
    char shown[32];
    std::strftime(shown, sizeof shown, "%m-%d-%Y %H:%M:%S", &tm);
    dev_log(dev, KD_LOG_INFO, "Resetting device time to: %s", shown);
    return true;
}

namespace {

// ---------------------------------------------------------------- firmware

int reopen_bootloader(KD_t *dev);
// Declared ahead, like reopen_bootloader, because start_update_recv hands both functions to
// reboot_request before they are defined.
int resume_update(KD_t *dev);

// The image is checked before the command goes out, so an unusable file ends the operation while
// the reader has not yet been told to start an update.
int start_update_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    if (!augusta_check_firmware(dev, d->fw_data, d->fw_size, nullptr))
        return SM_ERROR;
    return augusta_send(dev, "78467A495246570000000000000000");
}

// Switches the driver over to the bootloader only after the reader has acknowledged the start
// command; on any other result the connection string and update_pending stay as they were.
int start_update_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const int rc = augusta_recv_status(dev, "receive start update ack", {});
    if (rc != SM_NEXT)
        return rc;
    augusta_data_t *d = aug_data(dev);
    // The current string must be saved before the next line overwrites it, since resume_update
    // restores it from here.
    d->saved_conn_str = dev->conn_str;
    dev->conn_str = kBootloaderSerial;
    d->update_pending = 1;
    // reopen_bootloader installs the status query and resume_update the block transfer. The
    // transfer depends on the query having run, because status_recv stores the block size, address
    // and offset that block_send works from.
    reboot_request(dev, reopen_bootloader, resume_update);
    return SM_NEXT;
}

int status_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "784601"); }

// Turns the bootloader's status and the file's preamble into the starting position of the
// transfer, kept in operation parameters so that it outlives this state machine.
int status_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "receive bootloader status", {}, nullptr, &p);
    if (rc != SM_NEXT)
        return rc;
    uint64_t block = 0;
    const bool ok = augusta_parse_bootloader_status(dev, p, &block);
    // Destroyed before the result is examined, so that both outcomes release it.
    K_parser_destroy(p);
    if (!ok)
        return SM_ERROR;
    // The bytes read next lie within the first 64 of the image, so the buffer and its length are
    // tested again after the reboot.
    if (!d->fw_data || d->fw_size < 64)
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
    // The load address sits in bytes 18 to 21 of the preamble, high byte first: 00 01 40 00 gives
    // 0x00014000. block_send writes it out in the opposite byte order.
    const uint8_t *a = d->fw_data + 18;
    const uint64_t address = (static_cast<uint64_t>(a[0]) << 24) | (static_cast<uint64_t>(a[1]) << 16) |
                             (static_cast<uint64_t>(a[2]) << 8) | a[3];
    // The counter runs -2 and -1 for the two header blocks, then from 0 for data, so data blocks
    // number themselves. The offset starts at 64 because the preamble is not sent to the reader.
    op_param_set_i64(dev, AUG_P_FW_BLOCK, -2);
    op_param_set_u64(dev, AUG_P_FW_ADDRESS, address);
    op_param_set_u64(dev, AUG_P_FW_OFFSET, 64);
    op_param_set_u64(dev, AUG_P_FW_BLOCK_SIZE, block);
    return SM_NEXT;
}

int reopen_bootloader(KD_t *dev)
{
    return op_install(dev, idtech_guard, aug_machine("verify that reboot into bootloader mode worked",
                                        {aug_st(1, "Requesting bootloader status", status_send),
                                         aug_st(2, "Receiving bootloader status", status_recv)}));
}

// Sends one block per call and keeps its place in the operation parameters. The counter selects
// the kind of block: two headers, then n data blocks, then the footer. Each command is 42, a
// four-byte field and the block's bytes in hex.
int block_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    if (!d->fw_data)
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
    const uint64_t size = d->fw_size;
    uint64_t offset = op_param_u64(dev, AUG_P_FW_OFFSET, 64);
    const int64_t counter = op_param_i64(dev, AUG_P_FW_BLOCK, -2);
    const uint64_t bsize = op_param_u64(dev, AUG_P_FW_BLOCK_SIZE, 1024);
    uint64_t address = op_param_u64(dev, AUG_P_FW_ADDRESS);
    // Data blocks, rounded up: a 3904-byte image has 3072 data bytes, which is 3 blocks of 1024 or
    // 2 of 2048. In the second case the last block would run into the footer, and the check below
    // stops the transfer. The subtraction is unsigned and relies on start_update_send having
    // refused images under 833 bytes.
    const uint64_t n = (size - 832 + bsize - 1) / bsize;
    char field[16];
    // Header and footer blocks are 256 bytes whatever block size the bootloader reported; only the
    // data branch changes this.
    uint64_t len = 256;
    if (counter == -2 || counter == -1) {
        dev_log(dev, KD_LOG_INFO, "Sending firmware header block %d of 2", counter == -2 ? 1 : 2);
        std::snprintf(field, sizeof field, "%s", counter == -2 ? "00000000" : "01000000");
    } else if (counter >= 0 && static_cast<uint64_t>(counter) < n) {
        dev_log(dev, KD_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(counter + 1),
                static_cast<int>(n));
        len = bsize;
        // Never past the footer: a data part that is no whole number of
        // blocks cannot be sent.
        if (offset + len > size - 256)
            return idtech_fail(dev, KD_RESULT_GENERICFAIL,
                               "size inconsistency after final firmware block, possible software bug");
        // The address goes out low byte first: 0x00014000 becomes 00400100.
        std::snprintf(field, sizeof field, "%02X%02X%02X%02X", static_cast<unsigned>(address & 0xFF),
                      static_cast<unsigned>((address >> 8) & 0xFF), static_cast<unsigned>((address >> 16) & 0xFF),
                      static_cast<unsigned>((address >> 24) & 0xFF));
        // Only data blocks move the address, so the first one is written at the address taken from
        // the preamble.
        address += bsize;
    } else {
        dev_log(dev, KD_LOG_INFO, "Sending firmware footer block and verifying firmware integrity");
        // The footer must end exactly at the end of the file. For 3904 bytes, 64 + 512 + 3072 =
        // 3648, and 3648 + 256 = 3904.
        if (offset + 256 != size)
            return idtech_fail(dev, KD_RESULT_GENERICFAIL,
                               "size inconsistency after final firmware block, possible software bug");
        std::snprintf(field, sizeof field, "FFFFFFFF");
    }
    if (offset + len > size)
        return idtech_fail(dev, KD_RESULT_GENERICFAIL,
                           "size inconsistency after final firmware block, possible software bug");
    // Two hex digits per byte, plus ten characters for the command and the field, which fit in the
    // 16 spare.
    K_buf_t *buf = K_buf_create(2 * len + 16);
    K_buf_add_str(buf, "42");
    K_buf_add_str(buf, field);
    K_buf_add_hex(buf, d->fw_data + offset, len, 1);
    offset += len;
    // Progress is stored before the send, so block_recv compares an offset that already includes
    // this block.
    op_param_set_u64(dev, AUG_P_FW_OFFSET, offset);
    op_param_set_i64(dev, AUG_P_FW_BLOCK, counter + 1);
    op_param_set_u64(dev, AUG_P_FW_ADDRESS, address);
    const int rc = augusta_send_with(dev, K_buf_str(buf), 3, 3000, 12000);
    K_buf_destroy(buf);
    return rc;
}

// The firmware machine's states: block after block.
enum { FW_BLOCK_SEND = 1, FW_BLOCK_RECV };

// Closes the loop: while bytes remain it jumps back to the send state, otherwise it asks for the
// final reboot. The offset reaches fw_size only through the footer block, so the reboot cannot be
// requested before the footer is acknowledged.
int block_recv(void *data, uint32_t *next)
{
    KD_t *dev = aug_dev(data);
    const int rc = augusta_recv_status(dev, "receive send block ack", {});
    if (rc != SM_NEXT)
        return rc;
    augusta_data_t *d = aug_data(dev);
    if (op_param_u64(dev, AUG_P_FW_OFFSET) < d->fw_size) {
        *next = FW_BLOCK_SEND;
        return SM_NEXT;
    }
    // No follow-up functions are passed this time, unlike the reboot into the bootloader.
    reboot_request(dev, nullptr, nullptr);
    return SM_NEXT;
}

// Restores the ordinary connection string before the transfer starts, so it is already in place
// when block_recv requests the last reboot.
int resume_update(KD_t *dev)
{
    augusta_data_t *d = aug_data(dev);
    dev->conn_str = d->saved_conn_str;
    d->update_pending = 0;
    return op_install(dev, idtech_guard, aug_machine("update firmware", {aug_st(FW_BLOCK_SEND, "Sending data block", block_send),
                                                            aug_st(FW_BLOCK_RECV, "Receiving send data block ack", block_recv)}));
}

// ---------------------------------------------------------------- clock

int datetime_send(void *data, uint32_t *)
{
    // The timestamp was stored by augusta_set_datetime and is first validated here, so a bad one
    // fails the running operation, not the call that started it.
    KD_t *dev = aug_dev(data);
    std::string hex;
    if (!augusta_datetime_command(dev, op_param_i64(dev, AUG_P_TIMESTAMP), &hex))
        return SM_ERROR;
    return augusta_send(dev, hex.c_str());
}

int datetime_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive set date/time ack", {});
}

// ---------------------------------------------------------------- EMV load

int capk_clear_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "72460404"); }
int capk_clear_recv(void *data, uint32_t *)
{
    // The clear replies pass a code of their own to augusta_recv_status, 0xF204 here, 0xF201 for
    // the terminal and 0xF200 for the AIDs, where the load replies pass an empty list.
    return augusta_recv_status(aug_dev(data), "clear capks response", {0xF204});
}

// Drops any position left by an earlier pass so the loop starts from the beginning. AUG_P_LOOP_RID
// is shared with the AID loop and with idtech_load_check, so each loop has to reset it.
int capk_counters(void *data, uint32_t *)
{
    op_param_remove(aug_dev(data), AUG_P_LOOP_RID);
    op_param_remove(aug_dev(data), AUG_P_LOOP_KEY);
    return SM_NEXT;
}

// The states of the CA key and the AID loops: a record sent and answered
// per round, RID by RID.
enum { LOOP_COUNTERS = 1, LOOP_LOAD, LOOP_RECV, LOOP_NEXT };

// Sends a record of a load loop: the writer's result decides.
int send_record(KD_t *dev, const char *command, int written, K_buf_t *rec, const char *tail, uint32_t *next,
                uint32_t next_id)
{
    if (written == IDTECH_WRITE_ERROR)
        return SM_ERROR;
    // This position has no record to send. Jumping to next_id also skips the receive state, which
    // would otherwise wait for a reply to a command that was not sent.
    if (written == IDTECH_WRITE_NEXT) {
        *next = next_id;
        return SM_NEXT;
    }
    // Nothing is left to load, so the loop's machine ends here without another command.
    if (written == IDTECH_WRITE_DONE)
        return SM_DONE;
    std::string hex = command;
    hex.append(K_buf_str(rec), K_buf_len(rec));
    hex += tail;
    return augusta_send(dev, hex.c_str());
}

// Writes the key at the current loop position into a record and lets send_record act on the
// writer's result. The record is copied into the command string, so the buffer can be destroyed on
// every path. The CA key command ends in 0000; the AID one has no tail.
int capk_load(void *data, uint32_t *next)
{
    KD_t *dev = aug_dev(data);
    K_buf_t *rec = K_buf_create(600);
    const int w = write_capk(rec, dev, AUG_P_LOOP_RID, AUG_P_LOOP_KEY);
    const int rc = send_record(dev, "72460403", w, rec, "0000", next, LOOP_NEXT);
    K_buf_destroy(rec);
    return rc;
}

int capk_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive EMV CAPK load response", {});
}

// Moves on to the next key and jumps back to the load state, or ends the machine when
// idtech_capk_loop_next reports no further one.
int capk_next(void *data, uint32_t *next)
{
    if (idtech_capk_loop_next(aug_dev(data), AUG_P_LOOP_RID, AUG_P_LOOP_KEY)) {
        *next = LOOP_LOAD;
        return SM_NEXT;
    }
    return SM_DONE;
}

int term_clear_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "72460202"); }
int term_clear_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "clear terminal response", {0xF201});
}

int term_config_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const char *major = idtech_major_config(dev);
    // Both checks come before the send, so a configuration without a major setting, or one that
    // fails the CVM check, sends nothing from this state.
    if (!major || !idtech_check_cvm(dev))
        return SM_ERROR;
    std::string hex = "7253012801";
    hex += major;
    return augusta_send(dev, hex.c_str());
}

int term_config_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive set term config response", {});
}

// The terminal data command; with_loadid false leaves the load identifier
// out (it is written last, once every record is on the reader).
int terminal_data_send(KD_t *dev, bool with_loadid)
{
    uint8_t flags[IDTECH_CONFIG_FLAGS] = {};
    // The flags must be filled first, because the TLV writer below takes them as input.
    if (!idtech_terminal_caps_preset(dev, flags))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
    K_buf_t *buf = K_buf_create(512);
    K_buf_add_str(buf, "72460203");
    std::string loadid;
    const bool ok = idtech_write_terminal_tlvs(buf, dev, flags, &loadid, with_loadid);
    int rc = SM_ERROR;
    if (ok) {
        // Remembered on both passes. loadid_store_send skips the final write when it is empty, and
        // loadid_store_recv copies it into the device info.
        aug_data(dev)->pending_loadid = loadid;
        rc = augusta_send(dev, K_buf_str(buf));
    }
    K_buf_destroy(buf);
    return rc;
}

int term_load_send(void *data, uint32_t *) { return terminal_data_send(aug_dev(data), false); }

int term_load_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive EMV terminal load response", {});
}

int aid_clear_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "72460104"); }
int aid_clear_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "clear aids response", {0xF200});
}

// Needed even though the key loop reset its own counters: that loop leaves AUG_P_LOOP_RID wherever
// it stopped, and this one would carry on from there.
int aid_counters(void *data, uint32_t *)
{
    op_param_remove(aug_dev(data), AUG_P_LOOP_RID);
    op_param_remove(aug_dev(data), AUG_P_LOOP_AID);
    return SM_NEXT;
}

// Same pattern as capk_load, with the AID counter in place of the key counter.
int aid_load(void *data, uint32_t *next)
{
    KD_t *dev = aug_dev(data);
    K_buf_t *rec = K_buf_create(600);
    const int w = idtech_write_aid_tlvs(rec, dev, AUG_P_LOOP_RID, AUG_P_LOOP_AID);
    const int rc = send_record(dev, "72460103", w, rec, "", next, LOOP_NEXT);
    K_buf_destroy(rec);
    return rc;
}

int aid_recv(void *data, uint32_t *) { return augusta_recv_status(aug_dev(data), "receive EMV AID load response", {}); }

int aid_next(void *data, uint32_t *next)
{
    if (idtech_aid_loop_next(aug_dev(data), AUG_P_LOOP_RID, AUG_P_LOOP_AID)) {
        *next = LOOP_LOAD;
        return SM_NEXT;
    }
    return SM_DONE;
}

// Nothing is cleared on the reader before the whole configuration has been
// found loadable; from the first clear on, the reader no longer holds the
// configuration its identifier names, so no identifier is kept.
int load_begin(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    // Cleared first, so an identifier remembered from an earlier load cannot be stored by this
    // one.
    d->pending_loadid.clear();
    if (!idtech_load_check(dev, AUG_P_LOOP_RID, AUG_P_LOOP_KEY))
        return SM_ERROR;
    // Comes after the check: a configuration that is refused leaves the known identifier alone, as
    // nothing on the reader has changed.
    K_hash_dict_insert(d->info, "loadid", "");
    dev_log(dev, KD_LOG_INFO, "Load identifier dropped: the reader's EMV configuration is being replaced");
    return SM_NEXT;
}

// Every record is on the reader: its terminal data now gets the identifier.
int loadid_store_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    // Without an identifier there is nothing to add, and the machine ends before its receive
    // state.
    if (aug_data(dev)->pending_loadid.empty())
        return SM_DONE;
    // The whole terminal data is sent a second time, now including the identifier that
    // term_load_send left out.
    return terminal_data_send(dev, true);
}

int loadid_store_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const int rc = augusta_recv_status(dev, "receive EMV terminal load response", {});
    // The device info takes the new identifier only after the reader has acknowledged it; until
    // then it keeps the empty value set by load_begin.
    if (rc != SM_NEXT)
        return rc;
    augusta_data_t *d = aug_data(dev);
    K_hash_dict_insert(d->info, "loadid", d->pending_loadid.c_str());
    dev_log(dev, KD_LOG_INFO, "Saving loadid from new load: %s", d->pending_loadid.c_str());
    return SM_NEXT;
}

K_state_machine_t *clear_capks()
{
    return aug_machine("clear capks", {aug_st(1, "Requesting clear capks", capk_clear_send),
                                       aug_st(2, "Receiving clear capks acknowledgement", capk_clear_recv)});
}

// The state ids must stay the LOOP_ values, because send_record and capk_next jump to LOOP_NEXT
// and LOOP_LOAD by number.
K_state_machine_t *load_capks()
{
    return aug_machine("load EMV CAPKs", {aug_st(LOOP_COUNTERS, "Clearing counters for CAPK loop", capk_counters),
                                          aug_st(LOOP_LOAD, "Load current CAPK", capk_load),
                                          aug_st(LOOP_RECV, "Receive load CAPK response", capk_recv),
                                          aug_st(LOOP_NEXT, "Goto next CAPK", capk_next)});
}

K_state_machine_t *clear_terminal()
{
    return aug_machine("clear EMV terminal",
                       {aug_st(1, "Requesting clear EMV terminal", term_clear_send),
                        aug_st(2, "Receiving clear EMV terminal acknowledgement", term_clear_recv)});
}

// The overall configuration is set and acknowledged before the terminal data is sent.
K_state_machine_t *load_terminal()
{
    return aug_machine("load EMV terminal", {aug_st(1, "Setting overall terminal config", term_config_send),
                                             aug_st(2, "Receiving set term config response", term_config_recv),
                                             aug_st(3, "Loading terminal EMV data", term_load_send),
                                             aug_st(4, "Receiving terminal load response", term_load_recv)});
}

K_state_machine_t *clear_aids()
{
    return aug_machine("clear EMV aids", {aug_st(1, "Requesting clear EMV aids", aid_clear_send),
                                          aug_st(2, "Receiving clear EMV aids acknowledgement", aid_clear_recv)});
}

K_state_machine_t *store_loadid()
{
    return aug_machine("store load identifier",
                       {aug_st(1, "Sending terminal data with the load identifier", loadid_store_send),
                        aug_st(2, "Receiving terminal load response", loadid_store_recv)});
}

// Uses the same LOOP_ ids as load_capks, which lets both loops share send_record.
K_state_machine_t *load_aids()
{
    return aug_machine("load EMV AIDs", {aug_st(LOOP_COUNTERS, "Clearing counters for AID loop", aid_counters),
                                         aug_st(LOOP_LOAD, "Loading current AID", aid_load),
                                         aug_st(LOOP_RECV, "Receiving load AID response", aid_recv),
                                         aug_st(LOOP_NEXT, "Goto next AID", aid_next)});
}

} // namespace

// Keeps a private copy of the image and installs the first stage of the update. The return value
// only tells whether the operation was installed; the image itself is checked later, in
// start_update_send.
int augusta_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *name)
{
    // Tested before anything is touched, because a running update reads fw_data and would lose its
    // buffer to the free below.
    if (op_param_flag(dev, AUG_P_ACTIVE))
        return KD_RESULT_CANNOTRUN;
    augusta_clear_all(dev);
    augusta_data_t *d = aug_data(dev);
    std::free(d->fw_data);
    // Pointer and size are reset right after the free, so a failed allocation or empty input
    // leaves a null buffer that later states can detect, not a dangling one.
    d->fw_data = nullptr;
    d->fw_size = 0;
    d->fw_file_name = name ? name : "";
    if (size > 0 && data) {
        d->fw_data = static_cast<uint8_t *>(std::malloc(size));
        if (!d->fw_data)
            return KD_RESULT_GENERICFAIL;
        // The copy is needed because blocks are sent long after this call has returned, when the
        // caller's buffer may be gone.
        std::memcpy(d->fw_data, data, size);
        d->fw_size = size;
    }
    return op_install(dev, idtech_guard, aug_machine("start reboot into bootloader mode",
                                        {aug_st(1, "Sending start update command", start_update_send),
                                         aug_st(2, "Receiving start update ack", start_update_recv)}));
}

int augusta_set_datetime(KD_t *dev, int64_t now_s)
{
    if (op_param_flag(dev, AUG_P_ACTIVE))
        return KD_RESULT_CANNOTRUN;
    augusta_clear_all(dev);
    // Readers with augusta_s set are refused before any command is built.
    if (aug_data(dev)->augusta_s)
        return KD_RESULT_FUNCNOTSUPPORTED;
    // Set after augusta_clear_all, and read back by datetime_send when the machine runs.
    op_param_set_i64(dev, AUG_P_TIMESTAMP, now_s);
    return op_install(dev, idtech_guard, aug_machine("set date/time", {aug_st(1, "Request set date/time", datetime_send),
                                                          aug_st(2, "Receive set date/time ack", datetime_recv)}));
}

// The terminal data goes first, so that the reader's own load identifier
// is gone before anything else changes; the identifier comes back last.
int augusta_load(KD_t *dev, uint32_t)
{
    augusta_clear_all(dev);
    // Step 1 must stay ahead of the clears, and each clear ahead of its matching load. Step 8
    // belongs at the end, since the identifier vouches for the keys, terminal data and AIDs loaded
    // by steps 4, 5 and 7.
    return op_install(dev, idtech_guard, aug_machine("EMV load", {aug_st(1, "Checking EMV load configuration", load_begin),
                                                     aug_sub(2, "Clearing EMV terminal", clear_terminal),
                                                     aug_sub(3, "Clearing EMV CAPK's", clear_capks),
                                                     aug_sub(4, "Loading EMV CAPK's", load_capks),
                                                     aug_sub(5, "Loading EMV terminal", load_terminal),
                                                     aug_sub(6, "Clearing EMV AID's", clear_aids),
                                                     aug_sub(7, "Loading EMV AID's", load_aids),
                                                     aug_sub(8, "Storing the load identifier", store_loadid)}));
}
