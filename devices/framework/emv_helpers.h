// EMV computations shared by the drivers: the chip data of an operation's
// result, card schemes by RID, bytes of hexadecimal EMV fields of the load
// configuration, the terminal transaction qualifiers (tag 9F66), reader
// capabilities, the transaction category code (tag 9F53) and whether a
// host response means the host was not reached.
//
// These helpers take what they need directly (the load configuration, the
// result dictionary); the device-taking forms the drivers call are thin
// wrappers in the framework. Byte results are appended to a kstd buffer and
// answer K_OK, or K_EINVAL for a NULL buffer, or K_ENOMEM. A NULL load
// configuration reads as an empty one.
#ifndef KDEVICES_EMV_HELPERS_H
#define KDEVICES_EMV_HELPERS_H

#include <cstddef>
#include <cstdint>

#include "kdevices/kd_load.h"
#include "kstd/buf.h"
#include "kstd/containers.h"

// The host response a payment completes with when the host could not be
// reached: tag 8A (authorisation response code) "Z3", unable to go online,
// offline declined (EMV Book 4, Annex A).
#define EMV_HOST_UNREACHABLE_TLV "8A025A33"

// Card schemes returned by emv_rid_scheme.
enum {
    EMV_SCHEME_UNKNOWN = 0,
    EMV_SCHEME_VISA = 1,        // A000000003, A000000098
    EMV_SCHEME_MASTERCARD = 2,  // A000000004
    EMV_SCHEME_MAESTRO_UK = 3,  // A000000005
    EMV_SCHEME_AMEX = 4,        // A000000025
    EMV_SCHEME_DISCOVER = 5,    // A000000152, A000000324
    EMV_SCHEME_CUP = 6,         // A000000333
    EMV_SCHEME_JCB = 7,         // A000000065
    EMV_SCHEME_INTERAC = 8,     // A000000277
    EMV_SCHEME_DNA = 9,         // A000000620 (US debit network)
};

// Puts chip data (TLV hexadecimal text) under "icc" of an operation's
// result dictionary.
// merge 0: an empty or NULL text removes "icc", any other text replaces it.
// merge non-zero: an empty text changes nothing. When "icc" holds TLV data
//   (anything but the marker "yes", compared without case), text is merged
//   into it, the tags of text winning; text "yes" then changes nothing.
//   Without data yet (no "icc", an empty one or the marker "yes") text is
//   stored as it is.
// Returns 1 on success, 0 when the merge failed (a side does not parse as
// TLV) or memory ran out: "icc" then keeps its old value and err (may be
// NULL) receives the reason, cut to errsize.
int op_result_set_icc(K_hash_dict_t *result, const char *text, uint32_t merge, char *err = nullptr,
                      size_t errsize = 0);

// The card scheme (EMV_SCHEME_*) of an AID or RID, by its first 10
// characters compared without case; EMV_SCHEME_UNKNOWN for others and NULL.
int emv_rid_scheme(const char *aid);

// 1 when bit (0 to 7; 1 << bit) is set in byte, else 0 (also for bit > 7).
int emv_bit_is_set(uint8_t byte, unsigned bit);

// Byte n (0 = first) of the hexadecimal value of EMV field id for aid, read
// with the fallback of load_get_emvfield (contactless first when
// ctls_first); 0 when the field is unset, shorter than 2n + 2 characters or
// not hexadecimal at that place.
uint8_t emv_field_byte(const KD_load_t *load, const char *aid, uint64_t id, uint32_t ctls_first, size_t n);

// Appends the 4 bytes of the terminal transaction qualifiers (tag 9F66) for
// aid to buf: magnetic stripe mode always; EMV mode when the AID has
// contactless configuration; contact chip when it has contact configuration;
// online PIN and signature as the contactless terminal capabilities (tag
// 9F33 byte 2, field termcaps read contactless first) allow; online
// cryptogram required only without contactless configuration; CVM required
// unless those capabilities allow no CVM (always for EMV_SCHEME_DISCOVER);
// offline PIN for the contact chip as the contact capabilities allow; issuer
// update processing supported.
int emv_build_ttq(const KD_load_t *load, const char *aid, K_buf_t *buf);

// The transaction category code (tag 9F53) from the merchant's industry
// (global field KD_EMVFIELD_INDUSTRY, compared without case): "F" for "f",
// "H" for "h", "R" for anything else or nothing (static text). When buf is
// given and size is at least 3 it receives the letter's character code as
// two upper-case hexadecimal digits ("46", "48" or "52"); a smaller buffer
// receives "" (size 1 or 2) so that no half code is ever read from it.
const char *emv_txn_category_code(const KD_load_t *load, char *buf, size_t size);

// ----------------------------------------------------- further helpers

// 1 when aid equals that AID (compared without case), else 0.
int emv_is_aid_a0000000042203(const char *aid);
int emv_is_aid_a0000000043060(const char *aid);
int emv_is_aid_a0000001523010(const char *aid);

// 1 for the debit AIDs A0000000042203 and A0000000043060, else 0.
int emv_is_debit_aid(const char *aid);

// A new list of the AIDs a terminal takes by default (caller destroys it
// with K_list_str_destroy); NULL when out of memory.
K_list_str_t *emv_default_aid_list(void);

// 1 for an AID of a scheme the terminal takes: Visa, Amex and Discover
// always, Mastercard when the text is a RID (at most 10 characters) or not
// a debit AID; else 0.
int emv_aid_supported(const char *aid);

// Appends 0xC0 when aid has contactless configuration, else 0x40.
int emv_ctls_config_byte(const KD_load_t *load, const char *aid, K_buf_t *buf);

// Appends 4 bytes of reader capabilities for aid: first 0x48, plus 0x80
// with contact configuration, plus 0x10 with contactless configuration;
// second 0x80, plus 0x40 / 0x20 / 0x10 when byte 2 of termcaps (read
// contactless first) has 0x40 / 0x20 / 0x80; third 0x40 when that byte
// lacks 0x08 (CVM required), else 0; fourth 0.
int emv_build_reader_caps(const KD_load_t *load, const char *aid, K_buf_t *buf);

// Appends 8 bytes of contactless capabilities for aid: first byte 2 of
// the AID's termcaps (contactless first) masked with 0x60, plus 0x08 when
// the AID's contactless no-CVM limit is a non-zero amount, plus 0x04 unless
// the AID is A0000000042203; second byte 2 of the global termcaps masked
// with 0xF8; third 0x80 for a debit AID, else 0; then five zero bytes. A
// termcaps value shorter than 6 characters counts as 0.
int emv_build_ctls_caps8(const KD_load_t *load, const char *aid, K_buf_t *buf);

// Writes the 8 bytes of emv_build_ctls_caps8 as upper-case hexadecimal
// text into buf: at most size - 1 characters, always terminated when size
// is not 0. Returns the characters written.
size_t emv_build_ctls_caps8_hex(const KD_load_t *load, const char *aid, char *buf, size_t size);

// ----------------------------------------------------- host responses

// 1 when a payment's host response (TLV hexadecimal text) says the host was
// not reached, so the card must complete offline: an empty or NULL text, or
// an authorisation response code (tag 8A) of "Z3" or "Y3". The tag is read
// from the parsed TLV so that the same bytes inside another tag's value do
// not count; a text that does not parse as TLV is searched for "8A025A33"
// and "8A025933" (without case) instead. 0 otherwise.
int host_response_is_offline(const char *text);

#endif
