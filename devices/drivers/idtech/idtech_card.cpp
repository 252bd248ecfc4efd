// Encrypted magnetic stripe card data in ID TECH's enhanced format, as a
// reader sends it after the card data type byte: status bytes, masked track
// text, encrypted tracks, hashes, the reader's serial number, the KSN (or
// TransArmor KeyID) and an optional MAC. It becomes the result keys
// "e_trackdata" (masked text of tracks 1 and 2, then "|" and each track's
// encrypted bytes in hexadecimal) and "e_id" (encryption name, "|", KSN).
//
// Invariant: every field is read at the place the status bytes give it,
// including those the result does not use (track 3, hashes, the MAC), and
// nothing may be left over; the result keys are set only when the whole
// card data has been read and checked, so a failed read hands out nothing.
#include <cstring>

#include "idtech.h"
#include "kstd/codec.h"
#include "kstd/str.h"

namespace {

// Encrypted length of a track of len characters.
uint64_t encrypted_length(int encryption, uint64_t len)
{
    switch (encryption) {
    case IDTECH_ENC_CARDSHIELD:
        return (len + 7) / 8 * 8;
    case IDTECH_ENC_AES:
        return (len + 15) / 16 * 16;
    case IDTECH_ENC_TRANSARMOR:
        return len ? 344 : 0;
    default:
        return 0;
    }
}

bool skip(K_parser_t *p, uint64_t n)
{
    return K_parser_remaining(p) >= n && K_parser_skip(p, static_cast<size_t>(n)) == K_OK;
}

KD_result_t header_fail(const char **msg, KD_result_t code, const char *text)
{
    if (msg)
        *msg = text;
    return code;
}

} // namespace

bool idtech_msr_status_bit(uint8_t byte, unsigned n)
{
    return n < 8 && ((byte >> n) & 1) != 0;
}

KD_result_t idtech_msr_parse_header(KD_t *dev, K_parser_t *p, const char **msg, idtech_msr_info_t *info)
{
    idtech_msr_info_t local;
    idtech_msr_info_t &r = info ? *info : local;
    r = idtech_msr_info_t{};
    if (msg)
        *msg = nullptr;
    uint8_t track_status = 0;
    if (!p || K_parser_read_byte(p, &track_status) != K_OK)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "track status byte was missing");
    if (K_parser_read_bytes(p, r.track_len, 3) != K_OK)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "track lengths were missing");
    if (r.track_len[0] >= 80)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 1 exceeds max (79 chars)");
    if (r.track_len[1] >= 41)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 2 exceeds max (40 chars)");
    if (r.track_len[2] >= 108)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "card data corrupted, track legnth 3 exceeds max (107 chars)");

    uint8_t clear_status = 0;
    if (K_parser_read_byte(p, &clear_status) != K_OK)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing");
    for (unsigned t = 0; t < 3; ++t)
        r.masked[t] = idtech_msr_status_bit(clear_status, t) && r.track_len[t] != 0;
    r.encryption = idtech_msr_status_bit(clear_status, 4) ? IDTECH_ENC_AES : IDTECH_ENC_CARDSHIELD;
    r.fallback = idtech_msr_status_bit(clear_status, 5);
    r.serial = idtech_msr_status_bit(clear_status, 7);

    uint8_t enc_status = 0;
    if (K_parser_read_byte(p, &enc_status) != K_OK)
        return header_fail(msg, KD_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing");
    for (unsigned t = 0; t < 3; ++t) {
        r.encrypted[t] = idtech_msr_status_bit(enc_status, t) && r.track_len[t] != 0;
        r.hashed[t] = idtech_msr_status_bit(enc_status, 3 + t);
    }
    r.ksn = idtech_msr_status_bit(enc_status, 7);
    r.hash_len = 20;
    r.ksn_len = 10;
    r.mac = false;

    // The extra status block: a count byte and that many bytes, of which the
    // first says what it says. The whole block is consumed, so that the
    // fields after it stay in place whatever its length.
    uint8_t count = 0;
    if (idtech_msr_status_bit(track_status, 6) && K_parser_read_byte(p, &count) == K_OK && count != 0 &&
        !K_parser_empty(p)) {
        if (K_parser_remaining(p) < count)
            return header_fail(msg, KD_RESULT_DEVICE_ERROR, "extra status block was incorrectly formatted");
        const uint8_t f = K_parser_peek(p)[0];
        K_parser_skip(p, count);
        if (idtech_msr_status_bit(f, 0))
            r.hash_len = 32;
        if (idtech_msr_status_bit(f, 1)) {
            switch ((f >> 2) & 0x07) {
            case 0:
                r.encryption = IDTECH_ENC_TRANSARMOR;
                r.ksn_len = 11;
                break;
            case 1:
                r.encryption = IDTECH_ENC_VOLTAGE;
                break;
            case 2:
                r.encryption = IDTECH_ENC_VISA_FPE;
                break;
            case 3:
                r.encryption = IDTECH_ENC_VERIFONE_FPE;
                break;
            default:
                return header_fail(msg, KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type");
            }
        }
        r.mac = idtech_msr_status_bit(f, 5);
    }
    for (unsigned t = 0; t < 3; ++t)
        r.enc_len[t] = encrypted_length(r.encryption, r.track_len[t]);
    dev_log(dev, KD_LOG_DEBUG, "card swipe status values:\n  encryption type:      %s\n  is fallback from ICC: %s\n",
            idtech_encryption_name(r.encryption), r.fallback ? "yes" : "no");
    return KD_RESULT_SUCCESS;
}

KD_result_t idtech_msr_parse(KD_t *dev, const K_hash_dict_t *devinfo, K_parser_t *p, const char **msg,
                             idtech_msr_info_t *info)
{
    idtech_msr_info_t local;
    idtech_msr_info_t &r = info ? *info : local;
    const KD_result_t head = idtech_msr_parse_header(dev, p, msg, &r);
    if (head != KD_RESULT_SUCCESS)
        return head;
    auto fail = [msg](KD_result_t code, const char *text) { return header_fail(msg, code, text); };

    // Masked text of tracks 1 and 2: kept when the track's encrypted data
    // comes too; track 3 never reaches the result.
    std::string trackdata;
    bool both = false;
    for (unsigned t = 0; t < 3; ++t) {
        if (!r.masked[t])
            continue;
        if (t < 2 && r.encrypted[t]) {
            if (K_parser_remaining(p) < r.track_len[t])
                return fail(KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
            trackdata.append(reinterpret_cast<const char *>(K_parser_peek(p)), r.track_len[t]);
            K_parser_skip(p, r.track_len[t]);
            both = true;
        } else if (!skip(p, r.track_len[t])) {
            return fail(KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
        }
    }
    if (!both)
        return fail(KD_RESULT_UNSUPPORTEDCARD, "masked+encrypted track data missing (need at least one track with both)");

    for (unsigned t = 0; t < 3; ++t) {
        if (!r.encrypted[t])
            continue;
        if (t < 2 && r.masked[t]) {
            if (K_parser_remaining(p) < r.enc_len[t])
                return fail(KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
            char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, K_parser_peek(p), r.enc_len[t], 0, nullptr);
            if (!hex)
                return fail(KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
            trackdata += '|';
            trackdata += hex;
            K_free(hex);
            K_parser_skip(p, r.enc_len[t]);
        } else if (!skip(p, r.enc_len[t])) {
            return fail(KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
        }
    }

    for (unsigned t = 0; t < 3; ++t)
        if (r.hashed[t] && !skip(p, r.hash_len))
            return fail(KD_RESULT_DEVICE_ERROR, "hashed track data was incorrectly formatted");

    if (r.serial) {
        if (K_parser_remaining(p) < 10)
            return fail(KD_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted");
        const std::string serial(reinterpret_cast<const char *>(K_parser_peek(p)), 10);
        K_parser_skip(p, 10);
        const char *stored = devinfo ? K_hash_dict_get(devinfo, "serialnum") : nullptr;
        if (stored && *stored && serial != stored)
            return fail(KD_RESULT_DEVICE_SWAPPED,
                        "Unexpected device swap! Device serial number in MSR card data doesn't match stored value.");
    }

    std::string id;
    if (r.ksn) {
        const char *prefix = r.encryption == IDTECH_ENC_CARDSHIELD    ? "CardShield|"
                             : r.encryption == IDTECH_ENC_TRANSARMOR ? "TransArmor|"
                                                                      : nullptr;
        if (!prefix)
            return fail(KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type");
        if (K_parser_remaining(p) < r.ksn_len)
            return fail(KD_RESULT_DEVICE_ERROR, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
        char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, K_parser_peek(p), r.ksn_len, 0, nullptr);
        if (!hex)
            return fail(KD_RESULT_DEVICE_ERROR, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
        id = std::string(prefix) + hex;
        K_free(hex);
        K_parser_skip(p, r.ksn_len);
    } else if (r.encryption == IDTECH_ENC_CARDSHIELD) {
        return fail(KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data");
    } else if (r.encryption == IDTECH_ENC_TRANSARMOR) {
        return fail(KD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data");
    }

    if (r.mac) {
        uint16_t mac_len = 0;
        if (!idtech_read_u16le(p, &mac_len))
            return fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing");
        if (!skip(p, mac_len))
            return fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing");
        if (!skip(p, 10))
            return fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing");
    }
    if (!K_parser_empty(p))
        return fail(KD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message.");

    if (dev) {
        if (!dev->result_dict)
            dev->result_dict = K_hash_dict_create(0);
        K_hash_dict_insert(dev->result_dict, "e_trackdata", trackdata.c_str());
        if (!id.empty())
            K_hash_dict_insert(dev->result_dict, "e_id", id.c_str());
    }
    return KD_RESULT_SUCCESS;
}
