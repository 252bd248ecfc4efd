// The operation entry points: each checks its arguments and the device,
// logs the operation's start and detail line, calls its driver slot and
// hands the accepted operation to the engine.
#include "kd_framework.h"

#include <cstring>
#include <string>

#include "emv_helpers.h"
#include "kstd/fs.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "load.h"

namespace {

// The largest file KD_dev_upload_file reads.
constexpr size_t upload_file_limit = 0xa00000;

// A negative int passed as the flag converts to a large unsigned number, so anything but zero
// reads "YES". The results are string literals, which can go straight into a %s argument.
const char *yes_no(uint64_t flag)
{
    return flag ? "YES" : "NO";
}

// Keeps null pointers away from %s formats and driver slots. The price is that a slot cannot tell
// a missing text from an empty one.
const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

// Null counts as zero bytes. Used where the log should show how long a text is without showing the
// text, as for accounts, keys and MAC data.
size_t length_of(const char *text)
{
    return text ? strlen(text) : 0;
}

// The log wording is English whatever language the device is set to.
const char *txn_name(int type)
{
    return prompt_txn_type(KD_LANG_EN, type);
}

// A refusal after the entry check: logged, returned, nothing left running.
KD_result_t refuse(KD_t *dev, int code)
{
    // One is added to the depth because op_start has not run for this operation. On success
    // start() calls op_start first and then logs at op_depth as it stands.
    op_log_start_result(dev, op_depth(dev) + 1, code);
    return static_cast<KD_result_t>(code);
}

// The entry check's refusal; some entries log it, the others return it
// silently.
KD_result_t check_refusal(KD_t *dev, int code, bool logged)
{
    // With logged false the caller's return value is the only sign of the refusal from this
    // function.
    if (logged)
        op_log_start_result(dev, op_depth(dev) + 1, code);
    return static_cast<KD_result_t>(code);
}

// The slot's answer: 1 starts the operation, anything else is returned.
KD_result_t start(KD_t *dev, int code, KD_op_cb cb, void *arg)
{
    // The slot has already run by the time this is called, since its return value is the code
    // argument. A refused operation never reaches op_start, so cb is not handed to the engine and
    // the caller learns the outcome from the return value alone.
    if (code != KD_RESULT_SUCCESS) {
        // Must come before the return, as this is the one path on which a slot was called but no
        // operation follows.
        op_drop_sm(dev);
        return refuse(dev, code);
    }
    op_start(dev, cb, arg);
    // Logged after op_start, so the depth is read without the extra one that refuse() adds.
    op_log_start_result(dev, op_depth(dev), KD_RESULT_SUCCESS);
    return KD_RESULT_SUCCESS;
}

// The payment entries also keep the status callback while they run.
KD_result_t start_payment(KD_t *dev, int code, KD_op_cb cb, KD_status_cb status_cb, void *arg)
{
    // The status callback is stored before start() reaches op_start, so it is in place once the
    // engine has the operation. When the slot refuses, both fields keep what they held before.
    if (code == KD_RESULT_SUCCESS) {
        dev->status_cb = status_cb;
        dev->status_arg = arg;
    }
    return start(dev, code, cb, arg);
}

// Builds the log text for a card class mask. Names follow the order of the table, not the order in
// which the caller combined them: KD_CARDCLASS_GIFT | KD_CARDCLASS_CREDIT gives "CREDIT|GIFT".
std::string cardclass_names(uint32_t classes)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{KD_CARDCLASS_CREDIT, "CREDIT"},
                 {KD_CARDCLASS_DEBIT, "DEBIT"},
                 {KD_CARDCLASS_EBTCB, "EBTCB"},
                 {KD_CARDCLASS_EBTFS, "EBTFS"},
                 {KD_CARDCLASS_GIFT, "GIFT"}};
    std::string out;
    for (const auto &n : names)
        if (classes & n.bit) {
            // The separator goes in front of every name but the first, so the text never starts or
            // ends with "|".
            if (!out.empty())
                out += '|';
            out += n.name;
        }
    // Bits that are not in the table are skipped, so "NONE" can also stand for a nonzero mask that
    // has only such bits.
    return out.empty() ? "NONE" : out;
}

} // namespace

// The amounts offered by select amount, from a "|"-separated configuration
// field: up to six amounts of at least 1 are kept, all are counted, and an
// entry starting with "o" (such as "other") allows another amount.
amount_list parse_amounts(const char *field)
{
    // Example: "5|10|x|0|other" keeps 5 and 10, sets the text to "5|10" and counts two. "x" does
    // not parse and 0 is below 1, so both are dropped without a trace, and "other" sets
    // allow_other.
    amount_list out;
    // The list leaves with the result, and the caller has to destroy it even when it is empty.
    // KD_dev_select_amount does so at its end.
    out.kept = K_list_u64_create(K_LIST_ORDERED);
    K_list_str_t *parts = K_list_str_split(field, "|");
    // If the split gives no list the loop is skipped, and the caller still gets a created, empty
    // kept list.
    for (size_t i = 0; parts && i < K_list_str_count(parts); ++i) {
        const char *part = K_list_str_get(parts, i);
        uint64_t value = 0;
        // The first test keeps empty entries, as in "5||10", away from the number parser. An
        // explicit plus sign is turned down here, before parsing.
        if (*part && part[0] != '+' && K_str_to_uint64(part, 10, &value) == K_OK && value >= 1) {
            ++out.counted;
            // The seventh valid amount and later ones raise counted but are neither kept nor put
            // in the text. Eight valid amounts are therefore logged as "6 of 8".
            if (K_list_u64_count(out.kept) < 6) {
                K_list_u64_append(out.kept, value);
                if (!out.text.empty())
                    out.text += '|';
                // The text is made from the parsed number, not copied from the field, so the log
                // shows the values that were really kept.
                out.text += std::to_string(value);
            }
        } else if (part[0] == 'o' || part[0] == 'O') {
            // One letter decides, in either case. A field holding just "other" gives no amounts
            // but still allows another one.
            out.allow_other = 1;
        }
    }
    // Nothing in the result points into the parts: the amounts are numbers and the text is a
    // string of its own.
    K_list_str_destroy(parts);
    return out;
}

extern "C" {

// Setting the transaction language changes dev->language alone. Setting the default changes both
// fields, so the new default also applies at once.
KD_API KD_result_t KD_dev_set_language(KD_t *dev, KD_language_t lang, int transaction, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // The entries below that call a slot keep this order: bad arguments are returned before
    // anything is logged, op_prepare gets the slot and the detail text, and the slot is called
    // only after op_prepare returns success.
    int rc = op_prepare(dev, dev->slots.set_language, "set language", "Setting %s language to %s",
                        transaction ? "transaction" : "default", lang_to_str(lang));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    if (!transaction)
        dev->default_language = lang;
    // Stored before the slot is called, because the slot takes no language argument and can find
    // the new value only in the device.
    dev->language = lang;
    return start(dev, dev->slots.set_language(dev), cb, arg);
}

KD_API KD_result_t KD_dev_payment_begin(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces,
                                        KD_op_cb cb, KD_status_cb status_cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.payment_begin, "payment begin", "type: %s, amount: %llu, interfaces: %s",
                        txn_name(type), static_cast<unsigned long long>(amount), interfaces_to_str(ifaces));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // Contact needs the EMV capability and contactless needs its own. Asking for both on a device
    // with only one of them is refused as a whole; the request is not narrowed to what the device
    // has. Other interface bits are not compared with the capabilities here.
    const uint32_t caps = KD_dev_capabilities(dev);
    if (((ifaces & KD_IFACE_CONTACT) && !(caps & KD_CAP_EMV)) ||
        ((ifaces & KD_IFACE_CONTACTLESS) && !(caps & KD_CAP_CONTACTLESS)) || amount == 0 || ifaces == 0)
        return refuse(dev, KD_RESULT_INVALIDUSE);
    return start_payment(dev, dev->slots.payment_begin(dev, type, amount, ifaces), cb, status_cb, arg);
}

// Checks less than KD_dev_payment_begin: a zero amount, an interface the device lacks and any
// timeout value all go on to the slot, which has to judge them.
KD_API KD_result_t KD_dev_payment_start(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces,
                                        int64_t timeout_ms, KD_op_cb cb, KD_status_cb status_cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.payment_start, "payment start",
                        "type: %s, amount: %llu, interfaces: %s, timeout: %lldms", txn_name(type),
                        static_cast<unsigned long long>(amount), interfaces_to_str(ifaces),
                        static_cast<long long>(timeout_ms));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // Tested after op_prepare, so the refused request has passed through the entry check and the
    // refusal itself is logged.
    if (ifaces == 0)
        return refuse(dev, KD_RESULT_INVALIDUSE);
    return start_payment(dev, dev->slots.payment_start(dev, type, amount, ifaces, timeout_ms), cb, status_cb,
                         arg);
}

// Cancelling is an operation with a callback of its own. It goes through start() and not
// start_payment(), so it does not replace the status callback stored for the payment.
KD_API KD_result_t KD_dev_payment_start_cancel(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // A null detail format is what entries without values to describe pass.
    int rc = op_prepare(dev, dev->slots.payment_start_cancel, "payment start cancel", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.payment_start_cancel(dev), cb, arg);
}

// Brings its own callbacks: once the slot accepts, the status callback given here replaces the one
// stored by an earlier payment entry.
KD_API KD_result_t KD_dev_payment_continue(KD_t *dev, uint64_t amount, int is_debit, KD_op_cb cb,
                                           KD_status_cb status_cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.payment_continue, "payment continue", "amount: %llu, isdebit: %s",
                        static_cast<unsigned long long>(amount), yes_no(is_debit));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    // The slot gets exactly 0 or 1, so a caller's is_debit of 4 arrives as 1.
    return start_payment(dev, dev->slots.payment_continue(dev, amount, is_debit ? 1 : 0), cb, status_cb, arg);
}

KD_API KD_result_t KD_dev_payment_complete(KD_t *dev, const char *host_tlv, KD_op_cb cb, KD_status_cb status_cb,
                                           void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // The response appears in this line by its size alone, and a null response shows as 0 bytes.
    int rc = op_prepare(dev, dev->slots.payment_complete, "payment complete", "icc: <%zu bytes>",
                        length_of(host_tlv));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // The payment server's "not reached" answer decides the offline flag; it
    // is read from tag 8A when the response parses, so that the same bytes
    // inside another tag do not count.
    const uint32_t offline = host_response_is_offline(host_tlv) ? 1 : 0;
    // The offline flag above was worked out from the caller's own text, so replacing the text
    // below does not change it.
    const char *text = host_tlv;
    if (!text || !*text) {
        dev_log(dev, KD_LOG_INFO, "Complete has no icc data, assume failed to connect");
        // The slot thus never receives null: a missing or empty response is turned into the
        // host-unreachable TLV and the payment can still be completed.
        text = EMV_HOST_UNREACHABLE_TLV;
    }
    // Logs the text the slot will be given, after any replacement.
    dev_log_tlv(dev, KD_LOG_DETAIL, text);
    return start_payment(dev, dev->slots.payment_complete(dev, text, offline), cb, status_cb, arg);
}

KD_API KD_result_t KD_dev_nonfinancial_swipe(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.nonfinancial_swipe, "nonfinancial swipe", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.nonfinancial_swipe(dev), cb, arg);
}

// The amount and the verify choice are passed on as given; a zero amount is not refused here,
// unlike in KD_dev_payment_begin.
KD_API KD_result_t KD_dev_keyed(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_keyed_verify_t verify,
                                KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.keyed, "keyed", "trantype: %s, amount: %llu, verify: %s", txn_name(type),
                        static_cast<unsigned long long>(amount), keyed_verify_to_str(verify));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.keyed(dev, type, amount, verify), cb, arg);
}

KD_API KD_result_t KD_dev_pin(KD_t *dev, const char *account, KD_pin_key_type_t key_type, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // The account itself stays out of the detail line; its length is enough to see whether one was
    // given.
    int rc = op_prepare(dev, dev->slots.pin, "pin", "account: <%zu bytes>, type: %s", length_of(account),
                        pin_key_type_to_str(key_type));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // A null account becomes empty text and is left for the slot to judge.
    return start(dev, dev->slots.pin(dev, text_or_empty(account), key_type), cb, arg);
}

KD_API KD_result_t KD_dev_signature(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.signature, "signature", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.signature(dev), cb, arg);
}

KD_API KD_result_t KD_dev_input(KD_t *dev, KD_input_type_t type, KD_op_cb cb, void *arg)
{
    // KD_INPUT_NONE is caught with the null arguments, so it returns without a log line. An empty
    // card class set, by contrast, is refused after op_prepare and logged.
    if (!dev || !cb || type == KD_INPUT_NONE)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.input, "input", "type: %s", input_type_to_str(type));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.input(dev, type), cb, arg);
}

KD_API KD_result_t KD_dev_cardclass(KD_t *dev, KD_cardclass_t classes, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // The temporary string lives until this statement ends, which covers the op_prepare call. The
    // pointer must not be kept beyond it.
    int rc = op_prepare(dev, dev->slots.cardclass, "card class", "classes: %s", cardclass_names(classes).c_str());
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // The start has already been described with the class names by now, so the log can show why
    // the set was refused.
    if (classes == 0)
        return refuse(dev, KD_RESULT_INVALIDUSE);
    return start(dev, dev->slots.cardclass(dev, classes), cb, arg);
}

KD_API KD_result_t KD_dev_select_amount(KD_t *dev, KD_amount_type_t amount_type, KD_txn_type_t type,
                                        uint64_t amount, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // Any amount type other than KD_AMOUNT_TIP reads the cashback list.
    const uint64_t field = amount_type == KD_AMOUNT_TIP ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS;
    const char *list = load_get_configfield(dev->load_config, field);
    // Without a configured list there is nothing to offer, so the call ends before op_prepare and
    // leaves no log line.
    if (!list || !*list)
        return KD_RESULT_DEVICENOTLOADED;
    amount_list amounts = parse_amounts(list);
    int rc = op_prepare(dev, dev->slots.select_amount, "select amount", "Amounts: %s (%zu of %zu)",
                        amounts.text.c_str(), K_list_u64_count(amounts.kept), amounts.counted);
    // From parse_amounts on, the kept list has to be destroyed on every path. Both outcomes
    // therefore store their result and meet at the end; an early return here would leak the list.
    KD_result_t result;
    if (rc != KD_RESULT_SUCCESS)
        result = check_refusal(dev, rc, true);
    else
        result = start(dev, dev->slots.select_amount(dev, amount_type, type, amount, amounts.kept, amounts.allow_other),
                       cb, arg);
    // The list is gone once this entry returns, while the operation may still be running. A slot
    // that needs the amounts later has to copy them.
    K_list_u64_destroy(amounts.kept);
    return result;
}

KD_API KD_result_t KD_dev_confirm(KD_t *dev, const char *prompt, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // A null prompt is logged as empty text here and refused just below, so the log shows the
    // attempt.
    int rc = op_prepare(dev, dev->slots.confirm, "confirm", "Prompt: %s", text_or_empty(prompt));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    if (!prompt || !*prompt)
        return refuse(dev, KD_RESULT_INVALIDUSE);
    return start(dev, dev->slots.confirm(dev, prompt), cb, arg);
}

KD_API KD_result_t KD_dev_confirm_msg(KD_t *dev, int prompt_id, KD_op_cb cb, void *arg)
{
    // If the message lookup gives null or empty text, KD_dev_confirm refuses with
    // KD_RESULT_INVALIDUSE and no blank question reaches the slot.
    return KD_dev_confirm(dev, KD_msg_to_string_dev(dev, prompt_id), cb, arg);
}

KD_API KD_result_t KD_dev_load_e2e_keys(KD_t *dev, const char *package, int reload, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.load_e2e_keys, "e2e load", "Package: <%zu bytes>, reload: %s",
                        length_of(package), yes_no(reload));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // An absent package reaches the slot as empty text, and reload is reduced to 0 or 1.
    return start(dev, dev->slots.load_e2e_keys(dev, text_or_empty(package), reload ? 1 : 0), cb, arg);
}

KD_API KD_result_t KD_dev_load_ms_keys(KD_t *dev, const char *pin_key, const char *mac_key, const char *data_key,
                                       KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // Keys never reach the log: only their sizes do.
    int rc = op_prepare(dev, dev->slots.load_ms_keys, "master/session key load",
                        "pin: <%zu bytes>, mac: <%zu bytes>, dec: <%zu bytes>", length_of(pin_key),
                        length_of(mac_key), length_of(data_key));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    // A key that was not given arrives as empty text. No combination is refused here, not even
    // three missing keys, so the slot decides which sets it accepts.
    return start(dev,
                 dev->slots.load_ms_keys(dev, text_or_empty(pin_key), text_or_empty(mac_key), text_or_empty(data_key)),
                 cb, arg);
}

KD_API KD_result_t KD_dev_macgen(KD_t *dev, const char *macdata, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.macgen, "MAC generate", "macdata: <%zu bytes>",
                        length_of(macdata));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    // Null data and empty data are the same to the slot.
    return start(dev, dev->slots.macgen(dev, text_or_empty(macdata)), cb, arg);
}

KD_API KD_result_t KD_dev_macverify(KD_t *dev, const char *macdata, const char *mac, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // A missing mac shows as <0 bytes> and still goes to the slot as empty text.
    int rc = op_prepare(dev, dev->slots.macverify, "MAC verify", "macdata: <%zu bytes>, mac: <%zu bytes>",
                        length_of(macdata), length_of(mac));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    return start(dev, dev->slots.macverify(dev, text_or_empty(macdata), text_or_empty(mac)), cb, arg);
}

KD_API KD_result_t KD_dev_display_string(KD_t *dev, const char *text, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.display_string, "display string", "Message: %s", text_or_empty(text));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, true);
    // Empty text is accepted here, unlike in KD_dev_confirm.
    return start(dev, dev->slots.display_string(dev, text_or_empty(text)), cb, arg);
}

KD_API KD_result_t KD_dev_display_message(KD_t *dev, int prompt_id, KD_op_cb cb, void *arg)
{
    // The device is tested here because its language is read before KD_dev_display_string makes
    // its own check. A null device falls through with empty text and is refused there.
    const char *text = dev ? KD_msg_to_string(dev->language, prompt_id) : nullptr;
    return KD_dev_display_string(dev, text ? text : "", cb, arg);
}

KD_API KD_result_t KD_dev_upload_file(KD_t *dev, const char *path, const char *device_name, KD_op_cb cb,
                                      void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.upload_file, "upload file", "filename: %s, filename (device): %s",
                        text_or_empty(path), text_or_empty(device_name));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    char *data = nullptr;
    size_t len = 0;
    // The file is read only after op_prepare has accepted the call. A null path and a failed read
    // give the same KD_RESULT_NOTFOUND. The limit is 10 * 1,048,576 = 10,485,760 bytes.
    if (!path || K_fs_file_read_bytes(path, upload_file_limit, &data, &len) != K_OK)
        return refuse(dev, KD_RESULT_NOTFOUND);
    // The slot is called on its own line, not inside the start() call as elsewhere, so that the
    // buffer can be freed between the two.
    const int code =
        dev->slots.upload_file(dev, reinterpret_cast<const uint8_t *>(data), len, text_or_empty(device_name));
    // The bytes are gone before the engine takes the operation over, so the slot must have used or
    // copied them by the time it returns.
    K_free(data);
    return start(dev, code, cb, arg);
}

KD_API KD_result_t KD_dev_upload_file_data(KD_t *dev, const void *data, uint64_t size, const char *device_name,
                                           KD_op_cb cb, void *arg)
{
    // Null data is allowed when the size is zero; null with a nonzero size is refused without a
    // log line.
    if (!dev || !cb || (!data && size))
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.upload_file, "upload file data", "Data len: %zu bytes, filename (device): %s",
                        static_cast<size_t>(size), text_or_empty(device_name));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // Shares the upload_file slot with KD_dev_upload_file, so a driver handles both the same way.
    // The caller's buffer is passed on directly and stays the caller's to free.
    return start(dev,
                 dev->slots.upload_file(dev, static_cast<const uint8_t *>(data), size, text_or_empty(device_name)),
                 cb, arg);
}

KD_API KD_result_t KD_dev_print(KD_t *dev, const void *data, uint64_t size, KD_op_cb cb, void *arg)
{
    // The same rule as for uploaded data: an empty print is passed on, a size without data is not.
    if (!dev || !cb || (!data && size))
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.print, "print", "Data len: %zu bytes", static_cast<size_t>(size));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.print(dev, static_cast<const uint8_t *>(data), size), cb, arg);
}

KD_API KD_result_t KD_dev_info(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.info, "device info", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.info(dev), cb, arg);
}

KD_API KD_result_t KD_dev_loas(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.loas, "loas", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.loas(dev), cb, arg);
}

KD_API KD_result_t KD_dev_set_datetime(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // Read once, so that the logged time and the time given to the slot are the same value.
    const int64_t now = K_time_unix();
    int rc = op_prepare(dev, dev->slots.set_datetime, "Set datetime", "ts: %lld", static_cast<long long>(now));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.set_datetime(dev, now), cb, arg);
}

KD_API KD_result_t KD_dev_get_loadidentifier(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.get_loadidentifier, "get device load identifier", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.get_loadidentifier(dev), cb, arg);
}

KD_API KD_result_t KD_dev_load(KD_t *dev, int full_load, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.load, "device load", "Full load: %s", yes_no(full_load));
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    // Any nonzero full_load reaches the slot as 1.
    return start(dev, dev->slots.load(dev, full_load ? 1 : 0), cb, arg);
}

KD_API KD_result_t KD_dev_remove_card(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.remove_card, "remove card", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.remove_card(dev), cb, arg);
}

} // extern "C"

// The IP server's keep-alive operation on the devices it holds.
int dev_heartbeat(KD_t *dev, KD_op_cb cb, void *arg)
{
    // Follows the same path as the public entries but returns a plain int, holding the same
    // KD_RESULT codes. The callback is required here too.
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    int rc = op_prepare(dev, dev->slots.heartbeat, "heartbeat", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return check_refusal(dev, rc, false);
    return start(dev, dev->slots.heartbeat(dev), cb, arg);
}
