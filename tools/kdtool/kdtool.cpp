// kdtool: opens a payment device through the public kdevices interface,
// runs one operation and prints its result code name and result
// dictionary; also looks up result, device type, connection and prompt
// names, and lists the device types and the USB HID devices attached.
//
//   kdtool result-name CODE
//   kdtool type-name TYPE | type-from NAME
//   kdtool msg LANG ID                      LANG: en, es, fr or 0, 1, 2
//   kdtool conns FLAGS | conn-from TEXT
//   kdtool types [--tcpx]
//   kdtool hid [--debug]                    --debug: why a fake HID device was skipped (stderr)
//   kdtool run [--log MASK] [--timeout MS] [--show-card-data] [--ipserver PORT [--tls-key FILE --tls-cert FILE [--tls-ca DIR]]]
//              TYPE CONN CONNSTR OP [ARGS...] [then OP [ARGS...]]...
//
// A payment runs as a chain on one open device, each step printing its
// result and the status reports of the payment operations:
//   kdtool run ingenico_rba SERIAL /dev/ttyUSB0 payment_start purchase 10.00 contact 30000
//       then payment_continue 10.00 0 then payment_complete 8A023030
// TXN is a number or a name (purchase, refund, verification, balance,
// activation, reload, cashout, administrative, nonfinancial); IFACES a number
// or names joined by "|" or "," (msr, contact, contactless); AMOUNT cents, or
// units with a decimal point ("10.00"); an empty TLV ("") completes as when
// the host was not reached.
//
// --load FILE gives the device its EMV load configuration from a JSON file
// (tools/kdtool/README.md): what "load" puts on the device and the tip and
// cashback lists of "select_amount". "signature_file PATH" captures a
// signature and writes its TIFF image to PATH.
//
// The device is opened, then each operation runs in turn on the same open
// device ("close" and "open" among them: a reopen, as after a swap); the
// result of each is printed. With --ipserver the library's IP server
// listens on PORT, and an IPCLIENT device (CONNSTR: its serial number) is
// opened as soon as it connected in.
// The test build (kdtool-test, KDTOOL_TEST_HOOKS, linked with the test
// library) also knows TYPE scripted_test, the device that answers from the
// script KD_SCRIPTED_TEST_SCRIPT names (devices/testing/README.md), and the
// Augusta's msr_led.
//
// Card data in the results (card number, tracks, PIN block, KSN, CVV...)
// is printed masked; --show-card-data prints it in clear, for a developer
// at a bench with test cards.
//
// Exit codes: 0 success, 1 the device or the lookup said no, 2 bad usage.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "card_mask.h"
#include "kdevices.h"
#include "kstd/codec.h"
#include "kstd/fs.h"
#include "kstd/io_dev.h"
#include "kstd/json.h"
#include "kstd/log.h"
#include "kstd/str.h"
#include "kstd/thread.h"
#include "kstd/time.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: kdtool result-name CODE\n"
                 "       kdtool type-name TYPE\n"
                 "       kdtool type-from NAME\n"
                 "       kdtool msg LANG ID\n"
                 "       kdtool conns FLAGS\n"
                 "       kdtool conn-from TEXT\n"
                 "       kdtool types [--tcpx]\n"
                 "       kdtool hid [--debug]\n"
                 "       kdtool run [--log MASK] [--timeout MS] [--load FILE] [--keep-going] [--cancel-after MS]\n"
                 "                  [--show-card-data]\n"
                 "                  [--ipserver PORT [--tls-key FILE\n"
                 "                  --tls-cert FILE [--tls-ca DIR]]] TYPE CONN CONNSTR OP [ARGS...] [then|also OP [ARGS...]]...\n"
                 "  TYPE: ingenico_rba, ingenico_tcpx, verifone_vx, idtech_spectrum_pro, idtech_augusta\n"
#ifdef KDTOOL_TEST_HOOKS
                 "        (test builds: scripted_test while KD_SCRIPTED_TEST_SCRIPT names a script)\n"
#endif
                 "  CONN: HID, SERIAL, BLUETOOTH, IP, IPCLIENT\n"
                 "  OP: open, close, info, loas, signature, signature_file PATH, nonfinancial_swipe, remove_card,\n"
                 "      get_loadidentifier,\n"
                 "      reboot, set_datetime, payment_start_cancel, capabilities, needs_reboot, delay MS,\n"
                 "      display TEXT, display_message ID, update_pole TEXT, confirm TEXT, input TYPE,\n"
                 "      cardclass FLAGS, keyed TXN AMOUNT VERIFY, payment_begin TXN AMOUNT IFACES,\n"
                 "      payment_start TXN AMOUNT IFACES TIMEOUT_MS, payment_continue AMOUNT ISDEBIT,\n"
                 "      payment_complete TLV, pin ACCOUNT KEYTYPE, print TEXT, print_file PATH,\n"
                 "      upload PATH DEVICE_NAME, load FULL, set_language LANG TRANSACTION,\n"
                 "      select_amount TYPE TXN AMOUNT, e2e PACKAGE RELOAD, macgen DATA, macverify DATA MAC,\n"
#ifdef KDTOOL_TEST_HOOKS
                 "      msr_led take|release (ID TECH Augusta, test builds)\n"
#endif
                 "  --show-card-data: card data (card number, tracks, PIN block, KSN, CVV...) in clear, not masked\n"
                 "  --load FILE: the EMV load configuration, tip and cashback lists (JSON, tools/kdtool/README.md)\n"
                 "  TYPE of select_amount: tip, cashback or a number; of input: phone, invoice, zip or a number\n"
                 "  TEXT may hold escapes: \\xHH, \\n, \\\\ (control bytes for the device to refuse or blank).\n"
                 "  TXN: a number or purchase, refund, verification, balance, activation, reload, cashout,\n"
                 "       administrative, nonfinancial\n"
                 "  IFACES: a number or msr, contact, contactless joined by | or ,\n"
                 "  AMOUNT: cents, or units with a decimal point (10.00)\n"
                 "  TLV: the host's answer as TLV hex; \"\" when the host was not reached\n");
    return 2;
}

bool to_u64(const char *text, uint64_t &out)
{
    return text && K_str_to_uint64(text, 0, &out) == K_OK;
}

bool to_i64(const char *text, int64_t &out)
{
    return text && K_str_to_int64(text, 10, &out) == K_OK;
}

int lang_of(const char *text)
{
    uint64_t n = 0;
    if (to_u64(text, n))
        return static_cast<int>(n);
    if (K_str_icmp(text, "es") == 0)
        return KD_LANG_ES;
    if (K_str_icmp(text, "fr") == 0)
        return KD_LANG_FR;
    return KD_LANG_EN;
}

int conn_of(const char *word)
{
    static const struct {
        const char *name;
        int conn;
    } conns[] = {{"NONE", KD_CONN_NONE}, {"HID", KD_CONN_HID}, {"SERIAL", KD_CONN_SERIAL},
                 {"BLUETOOTH", KD_CONN_BLUETOOTH}, {"IP", KD_CONN_IP}, {"IPCLIENT", KD_CONN_IPCLIENT}};
    for (const auto &c : conns)
        if (K_str_icmp(word, c.name) == 0)
            return c.conn;
    return -1;
}

// A transaction type by number or name.
bool txn_of(const char *text, uint64_t &out)
{
    static const struct {
        const char *name;
        KD_txn_type_t type;
    } types[] = {{"purchase", KD_TXN_PURCHASE},       {"refund", KD_TXN_REFUND},
                 {"verification", KD_TXN_VERIFICATION}, {"balance", KD_TXN_BALANCE_INQUIRY},
                 {"activation", KD_TXN_ACTIVATION},   {"reload", KD_TXN_RELOAD},
                 {"cashout", KD_TXN_CASHOUT},         {"administrative", KD_TXN_ADMINISTRATIVE},
                 {"nonfinancial", KD_TXN_NON_FINANCIAL}};
    if (to_u64(text, out))
        return true;
    for (const auto &t : types)
        if (K_str_icmp(text, t.name) == 0) {
            out = t.type;
            return true;
        }
    return false;
}

// Interfaces by number or by names joined with "|" or ",".
bool ifaces_of(const char *text, uint64_t &out)
{
    if (to_u64(text, out))
        return true;
    out = 0;
    std::string rest = text;
    for (char &c : rest)
        if (c == ',')
            c = '|';
    size_t at = 0;
    while (at <= rest.size()) {
        const size_t bar = rest.find('|', at);
        const std::string name = rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        if (K_str_icmp(name.c_str(), "msr") == 0)
            out |= KD_IFACE_MSR;
        else if (K_str_icmp(name.c_str(), "contact") == 0)
            out |= KD_IFACE_CONTACT;
        else if (K_str_icmp(name.c_str(), "contactless") == 0)
            out |= KD_IFACE_CONTACTLESS;
        else
            return false;
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    return out != 0;
}

// A number, or one of the names.
bool named(const char *text, std::initializer_list<std::pair<const char *, uint64_t>> names, uint64_t &out)
{
    if (to_u64(text, out))
        return true;
    for (const auto &[name, value] : names)
        if (K_str_icmp(text, name) == 0) {
            out = value;
            return true;
        }
    return false;
}

// An amount in cents, or in units with a decimal point.
bool amount_of(const char *text, uint64_t &out)
{
    if (!strchr(text, '.'))
        return to_u64(text, out);
    int64_t cents = 0;
    if (K_atofi100_ex(text, &cents) != K_OK || cents < 0)
        return false;
    out = static_cast<uint64_t>(cents);
    return true;
}

// ------------------------------------------------------------ load files

// The EMV field names of the load configuration (KD_emvfield_t).
const char *const emvfield_names[] = {
    nullptr, "description", "countrycode", "currencycode", "currencyexp", "offline_floor_limit",
    "ctls_floor_limit", "ctls_nocvm_limit", "termtype", "termcaps", "addltermcaps", "default_tdol", "default_ddol",
    "target_percent_random", "threshold_value_biased", "max_percent_biased", "tac_default", "tac_online",
    "tac_deny", "partial_matching", "aid_version", "merch_type_ind", "term_trans_info", "term_ctls_rcpt_req",
    "term_option_status", "ctls_default_udol", "ctls_msr_aid_version", "ctls_aid_version_list", "industry",
    "pinbypass_allowed", "loa_id", "loadid"};
const char *const configfield_names[] = {nullptr, "tip_percents", "cashback_amounts", "cashback_max",
                                         "nocvm_floor", "idle_message"};

// A field id by name or number; 0 when unknown.
uint64_t field_id(const char *name, const char *const *names, size_t count)
{
    uint64_t id = 0;
    if (to_u64(name, id))
        return id >= 1 && id < count ? id : 0;
    for (size_t i = 1; i < count; ++i)
        if (K_str_icmp(name, names[i]) == 0)
            return i;
    return 0;
}

// The members of obj (an object of name: text) set with set(id, value);
// false with the reason in why.
bool read_fields(const K_json_t *obj, const char *const *names, size_t count, const char *where,
                 const std::function<void(uint64_t, const char *)> &set, std::string &why)
{
    if (!obj)
        return true;
    if (K_json_type(obj) != K_JSON_OBJECT) {
        why = std::string(where) + " is not an object";
        return false;
    }
    for (size_t i = 0; i < K_json_count(obj); ++i) {
        const char *name = nullptr;
        K_json_t *value = nullptr;
        K_json_member_at(obj, i, &name, &value);
        if (K_str_icmp(name, "comment") == 0)
            continue;
        const uint64_t id = field_id(name, names, count);
        if (!id || K_json_type(value) != K_JSON_STRING) {
            why = std::string(where) + ": unknown field or no text: " + name;
            return false;
        }
        set(id, K_json_str(value));
    }
    return true;
}

// A load configuration from a JSON file (tools/kdtool/README.md); NULL with
// the reason in why.
KD_load_t *load_file(const char *path, std::string &why)
{
    char err[256] = "";
    K_json_t *root = nullptr;
    if (K_json_read_file(path, &root, err, sizeof err) != K_OK) {
        why = std::string(path) + ": " + err;
        return nullptr;
    }
    KD_load_t *load = KD_load_create();
    const size_t nemv = sizeof emvfield_names / sizeof *emvfield_names;
    const size_t nconfig = sizeof configfield_names / sizeof *configfield_names;
    bool ok = read_fields(K_json_get(root, "fields"), emvfield_names, nemv, "fields",
                          [&](uint64_t id, const char *v) { KD_load_set_emvfield(load, "", id, v, KD_LOAD_CONTACT); },
                          why) &&
              read_fields(K_json_get(root, "config"), configfield_names, nconfig, "config",
                          [&](uint64_t id, const char *v) { KD_load_set_configfield(load, id, v); }, why);
    const K_json_t *emv = K_json_get(root, "emv");
    for (size_t i = 0; ok && i < K_json_count(emv); ++i) {
        const K_json_t *entry = K_json_at(emv, i);
        const char *aid = nullptr;
        if (K_json_get_str(entry, "aid", &aid) != K_OK || std::strlen(aid) < 10) {
            why = "emv: an entry without an AID or RID";
            ok = false;
            break;
        }
        for (const auto &[iface, flag] : {std::pair{"contact", KD_LOAD_CONTACT}, {"contactless", KD_LOAD_CONTACTLESS}}) {
            // clang before 16 lets no lambda capture a structured binding:
            // the lambda takes a copy.
            const auto table = flag;
            ok = ok && read_fields(K_json_get(entry, iface), emvfield_names, nemv, iface,
                                   [&](uint64_t id, const char *v) { KD_load_set_emvfield(load, aid, id, v, table); },
                                   why);
        }
    }
    const K_json_t *capks = K_json_get(root, "capks");
    for (size_t i = 0; ok && i < K_json_count(capks); ++i) {
        const K_json_t *k = K_json_at(capks, i);
        const char *rid = nullptr, *index = nullptr, *modulus = nullptr, *exponent = nullptr, *checksum = nullptr;
        K_json_get_str(k, "rid", &rid);
        K_json_get_str(k, "index", &index);
        K_json_get_str(k, "modulus", &modulus);
        K_json_get_str(k, "exponent", &exponent);
        K_json_get_str(k, "checksum", &checksum);
        if (!KD_load_add_capk(load, rid, index, modulus, exponent, checksum)) {
            why = "capks: a key needs rid (10 characters), index, modulus, exponent and checksum";
            ok = false;
        }
    }
    K_json_destroy(root);
    if (!ok) {
        KD_load_destroy(load);
        return nullptr;
    }
    return load;
}

struct outcome {
    bool done = false;
    KD_result_t result = KD_RESULT_NONE;
    std::vector<std::pair<std::string, std::string>> dict;
    std::string image_path;  // signature_file: where the image goes
};

// A payment's transaction, amount and interfaces read: false with the
// reason as the answer's "error" (the step is refused, INVALIDUSE).
bool payment_args(outcome *o, const std::vector<const char *> &a, uint64_t &txn, uint64_t &amount, uint64_t &ifaces)
{
    std::string why;
    if (!txn_of(a[0], txn))
        why = std::string("unknown transaction type '") + a[0] + "'";
    else if (!amount_of(a[1], amount))
        why = std::string("unreadable amount '") + a[1] + "' (cents, or units with a decimal point)";
    else if (!ifaces_of(a[2], ifaces))
        why = std::string("unknown interface in '") + a[2] +
              "' (msr, contact, contactless joined by ',' or '|', or a number)";
    else
        return true;
    o->dict.emplace_back("error", why);
    return false;
}

// The status reports of a payment operation, printed as they come.
void on_status(KD_status_t status, void *)
{
    static const char *const names[] = {"NONE", "PIN", "REMOVE_CARD", "ACCOUNT_SELECT", "LANGUAGE_SELECT",
                                        "APP_SELECT"};
    const int n = static_cast<int>(status);
    std::printf("status: %s (%d)\n", n >= 0 && n <= 5 ? names[n] : "UNKNOWN", n);
    std::fflush(stdout);
}

void on_done(KD_result_t result, const K_hash_dict_t *dict, void *arg)
{
    auto *out = static_cast<outcome *>(arg);
    out->done = true;
    out->result = result;
    size_t pos = 0;
    const char *key = nullptr;
    const char *value = nullptr;
    while (dict && K_hash_dict_next(dict, &pos, &key, &value))
        out->dict.emplace_back(key, value);
}

bool wait_for(K_event_t *loop, const outcome &out, uint64_t timeout_ms)
{
    const uint64_t end = K_time_monotonic_ms() + timeout_ms;
    while (!out.done && K_time_monotonic_ms() < end)
        K_event_run_once(loop, 50);
    return out.done;
}

// A text argument with \xHH, \n and \\ escapes turned into their bytes.
std::string unescape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 'n') {
            out += '\n';
        } else if (*p == 'x' && isxdigit(static_cast<unsigned char>(p[1])) &&
                   isxdigit(static_cast<unsigned char>(p[2]))) {
            out += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// The bytes of a file, for print_file.
bool file_bytes(const char *path, std::string &out)
{
    char *data = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path, 0xa00000, &data, &len) != K_OK)
        return false;
    out.assign(data, len);
    K_free(data);
    return true;
}

using op_fn = std::function<KD_result_t(KD_t *, outcome *, const std::vector<const char *> &)>;

struct op_def {
    size_t nargs;
    op_fn run;
};

std::map<std::string, op_def> operations()
{
    auto u = [](const char *t) { uint64_t v = 0; to_u64(t, v); return v; };
    auto i = [](const char *t) { int64_t v = 0; to_i64(t, v); return v; };
    return {
        {"info", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_info(d, on_done, o); }}},
        {"reboot", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_reboot(d, on_done, o); }}},
        {"loas", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_loas(d, on_done, o); }}},
        {"signature", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_signature(d, on_done, o); }}},
        {"signature_file", {1, [](KD_t *d, outcome *o, auto &a) {
             o->image_path = a[0];
             return KD_dev_signature(d, on_done, o);
         }}},
        {"nonfinancial_swipe", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_nonfinancial_swipe(d, on_done, o); }}},
        {"remove_card", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_remove_card(d, on_done, o); }}},
        {"get_loadidentifier", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_get_loadidentifier(d, on_done, o); }}},
        {"set_datetime", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_set_datetime(d, on_done, o); }}},
        {"payment_start_cancel", {0, [](KD_t *d, outcome *o, auto &) { return KD_dev_payment_start_cancel(d, on_done, o); }}},
        {"delay", {1, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_delay(d, u(a[0]), on_done, o); }}},
        {"display", {1, [](KD_t *d, outcome *o, auto &a) { return KD_dev_display_string(d, unescape(a[0]).c_str(), on_done, o); }}},
#ifdef KDTOOL_TEST_HOOKS
        // An ID TECH Augusta of the test library: its MSR LED control (take
        // or release) through the display entry, which the reader has no use for.
        {"msr_led", {1, [](KD_t *d, outcome *o, auto &a) {
             const std::string mode = a[0];
             if (mode != "take" && mode != "release")
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_display_string(d, ("msr_led " + mode).c_str(), on_done, o);
         }}},
#endif
        {"display_message", {1, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_display_message(d, static_cast<int>(u(a[0])), on_done, o); }}},
        {"confirm", {1, [](KD_t *d, outcome *o, auto &a) { return KD_dev_confirm(d, unescape(a[0]).c_str(), on_done, o); }}},
        {"input", {1, [](KD_t *d, outcome *o, auto &a) {
             uint64_t type = 0;
             if (!named(a[0], {{"phone", KD_INPUT_PHONENUM}, {"invoice", KD_INPUT_INVOICENUM}, {"zip", KD_INPUT_ZIP}}, type))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_input(d, static_cast<KD_input_type_t>(type), on_done, o);
         }}},
        {"cardclass", {1, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_cardclass(d, static_cast<KD_cardclass_t>(u(a[0])), on_done, o); }}},
        {"keyed", {3, [u](KD_t *d, outcome *o, auto &a) {
             uint64_t txn = 0, amount = 0;
             if (!txn_of(a[0], txn) || !amount_of(a[1], amount))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_keyed(d, static_cast<KD_txn_type_t>(txn), amount, static_cast<KD_keyed_verify_t>(u(a[2])), on_done, o);
         }}},
        {"payment_begin", {3, [](KD_t *d, outcome *o, auto &a) {
             uint64_t txn = 0, amount = 0, ifaces = 0;
             if (!payment_args(o, a, txn, amount, ifaces))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_payment_begin(d, static_cast<KD_txn_type_t>(txn), amount, static_cast<KD_interface_t>(ifaces), on_done, on_status, o);
         }}},
        {"payment_start", {4, [i](KD_t *d, outcome *o, auto &a) {
             uint64_t txn = 0, amount = 0, ifaces = 0;
             if (!payment_args(o, a, txn, amount, ifaces))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_payment_start(d, static_cast<KD_txn_type_t>(txn), amount, static_cast<KD_interface_t>(ifaces), i(a[3]), on_done, on_status, o);
         }}},
        {"payment_continue", {2, [u](KD_t *d, outcome *o, auto &a) {
             uint64_t amount = 0;
             if (!amount_of(a[0], amount))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_payment_continue(d, amount, static_cast<int>(u(a[1])), on_done, on_status, o);
         }}},
        {"payment_complete", {1, [](KD_t *d, outcome *o, auto &a) { return KD_dev_payment_complete(d, a[0], on_done, on_status, o); }}},
        {"pin", {2, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_pin(d, a[0], static_cast<KD_pin_key_type_t>(u(a[1])), on_done, o); }}},
        {"print", {1, [](KD_t *d, outcome *o, auto &a) { const std::string t = unescape(a[0]); return KD_dev_print(d, t.data(), t.size(), on_done, o); }}},
        {"print_file", {1, [](KD_t *d, outcome *o, auto &a) {
             std::string data;
             if (!file_bytes(a[0], data))
                 return KD_RESULT_NOTFOUND;
             return KD_dev_print(d, data.data(), data.size(), on_done, o);
         }}},
        {"upload", {2, [](KD_t *d, outcome *o, auto &a) { return KD_dev_upload_file(d, a[0], unescape(a[1]).c_str(), on_done, o); }}},
        {"load", {1, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_load(d, static_cast<int>(u(a[0])), on_done, o); }}},
        {"set_language", {2, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_set_language(d, static_cast<KD_language_t>(lang_of(a[0])), static_cast<int>(u(a[1])), on_done, o); }}},
        {"select_amount", {3, [](KD_t *d, outcome *o, auto &a) {
             uint64_t type = 0, txn = 0, amount = 0;
             if (!named(a[0], {{"tip", KD_AMOUNT_TIP}, {"cashback", KD_AMOUNT_CASHBACK}}, type) || !txn_of(a[1], txn) ||
                 !amount_of(a[2], amount))
                 return KD_RESULT_INVALIDUSE;
             return KD_dev_select_amount(d, static_cast<KD_amount_type_t>(type), static_cast<KD_txn_type_t>(txn), amount,
                                         on_done, o);
         }}},
        {"e2e", {2, [u](KD_t *d, outcome *o, auto &a) { return KD_dev_load_e2e_keys(d, a[0], static_cast<int>(u(a[1])), on_done, o); }}},
        {"macgen", {1, [](KD_t *d, outcome *o, auto &a) { return KD_dev_macgen(d, a[0], on_done, o); }}},
        {"macverify", {2, [](KD_t *d, outcome *o, auto &a) { return KD_dev_macverify(d, a[0], a[1], on_done, o); }}},
    };
}

// The TIFF image of a signature (Base64 under "image") written to path.
void write_image(const outcome &out)
{
    for (const auto &[key, value] : out.dict) {
        if (key != "image")
            continue;
        size_t len = 0;
        uint8_t *tiff = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, value.c_str(), &len, nullptr);
        const bool ok = tiff && K_fs_file_write_atomic(out.image_path.c_str(), tiff, len, 0644) == K_OK;
        K_free(tiff);
        if (ok)
            std::printf("image: %s (%zu bytes)\n", out.image_path.c_str(), len);
        else
            std::printf("image: could not write %s\n", out.image_path.c_str());
        return;
    }
    std::printf("image: none\n");
}

// --show-card-data: result values are printed as they came, card data in
// clear; without it card data is masked (card_mask.h).
bool show_card_data = false;

void print_outcome(const char *what, const outcome &out)
{
    std::printf("%s: %s (%d)\n", what, KD_result_to_str(out.result), static_cast<int>(out.result));
    for (const auto &[key, value] : out.dict)
        if (out.image_path.empty() || key != "image")
            std::printf("%s=%s\n", key.c_str(),
                        show_card_data ? value.c_str() : kdtool::mask_result_value(key, value).c_str());
    if (!out.image_path.empty() && out.result == KD_RESULT_SUCCESS)
        write_image(out);
}

int run(int argc, char **argv)
{
    uint32_t log_mask = 0;
    uint64_t timeout_ms = 60000;
    uint64_t ipserver_port = 0;
    const char *tls_key = nullptr;
    const char *tls_cert = nullptr;
    const char *tls_ca = "";
    const char *load_path = nullptr;
    bool keep_going = false;
    uint64_t cancel_after_ms = 0;
    int at = 2;
    while (at < argc && strncmp(argv[at], "--", 2) == 0) {
        if (strcmp(argv[at], "--keep-going") == 0) {
            keep_going = true;
            ++at;
            continue;
        }
        if (strcmp(argv[at], "--show-card-data") == 0) {
            show_card_data = true;
            ++at;
            continue;
        }
        if (at + 1 >= argc)
            return usage();
        const char *value = argv[at + 1];
        uint64_t v = 0;
        if (strcmp(argv[at], "--load") == 0)
            load_path = value;
        else if (strcmp(argv[at], "--tls-key") == 0)
            tls_key = value;
        else if (strcmp(argv[at], "--tls-cert") == 0)
            tls_cert = value;
        else if (strcmp(argv[at], "--tls-ca") == 0)
            tls_ca = value;
        else if (!to_u64(value, v))
            return usage();
        else if (strcmp(argv[at], "--log") == 0)
            log_mask = static_cast<uint32_t>(v);
        else if (strcmp(argv[at], "--timeout") == 0)
            timeout_ms = v;
        else if (strcmp(argv[at], "--ipserver") == 0)
            ipserver_port = v;
        else if (strcmp(argv[at], "--cancel-after") == 0)
            cancel_after_ms = v;
        else
            return usage();
        at += 2;
    }
    if ((tls_key || tls_cert) && !ipserver_port)
        return usage();
    if (argc - at < 4)
        return usage();
    const KD_dev_type_t type = KD_dev_type_from_string(argv[at]);
    const int conn = conn_of(argv[at + 1]);
    const char *conn_str = argv[at + 2];
    // The operations, separated by "then".
    const auto ops = operations();
    // "also" in place of "then": the step runs even after a failed one.
    struct step {
        std::string op;
        std::vector<const char *> args;
        bool always = false;
    };
    std::vector<step> steps(1);
    for (int i = at + 3; i < argc; ++i) {
        if (strcmp(argv[i], "then") == 0 || strcmp(argv[i], "also") == 0) {
            steps.emplace_back();
            steps.back().always = strcmp(argv[i], "also") == 0;
        }
        else if (steps.back().op.empty())
            steps.back().op = argv[i];
        else
            steps.back().args.push_back(argv[i]);
    }
    for (const step &st : steps) {
        const bool builtin = st.op == "open" || st.op == "close" || st.op == "capabilities" ||
                             st.op == "needs_reboot";
        const auto found = ops.find(st.op);
        const size_t nargs = builtin ? 0 : st.op == "update_pole" ? 1 : found == ops.end() ? SIZE_MAX : found->second.nargs;
        if (st.op.empty() || nargs != st.args.size())
            return usage();
    }
    if (conn < 0)
        return usage();

    KD_load_t *load = nullptr;
    if (load_path) {
        std::string why;
        load = load_file(load_path, why);
        if (!load) {
            std::fprintf(stderr, "kdtool: --load %s\n", why.c_str());
            return 2;
        }
    }
    KD_init();
    if (ipserver_port) {
        char why[256] = "";
        const int ok = tls_key || tls_cert
                           ? KD_ipserver_tls_start(type, static_cast<uint32_t>(ipserver_port), 1, tls_key, tls_cert,
                                                   tls_ca, why, sizeof why)
                           : KD_ipserver_start(type, static_cast<uint32_t>(ipserver_port), 1, why, sizeof why);
        if (!ok) {
            std::printf("ipserver: %s\n", why);
            KD_load_destroy(load);
            KD_deinit();
            return 1;
        }
    }
    K_event_t *loop = K_event_create(0);
    KD_t *dev = KD_create(loop, static_cast<KD_conn_type_t>(conn), type, conn_str, load, 0);
    KD_load_destroy(load);
    if (!dev) {
        std::printf("create: NULL\n");
        K_event_destroy(loop);
        KD_deinit();
        return 1;
    }
    if (log_mask)
        KD_dev_logging_enable_console(dev, log_mask);
    // A device that connects in may not be there yet: the open is tried
    // again until it is, or the time is up.
    auto open_device = [&]() {
        outcome opened;
        char msg[256] = "";
        KD_result_t rc = KD_open(dev, on_done, &opened, msg, sizeof msg);
        const uint64_t open_end = K_time_monotonic_ms() + timeout_ms;
        while (ipserver_port && rc == KD_RESULT_GENERICFAIL && K_time_monotonic_ms() < open_end) {
            K_msleep(200);
            rc = KD_open(dev, on_done, &opened, msg, sizeof msg);
        }
        if (rc != KD_RESULT_SUCCESS) {
            std::printf("open: %s (%d) %s\n", KD_result_to_str(rc), static_cast<int>(rc), msg);
            return false;
        }
        if (!wait_for(loop, opened, timeout_ms)) {
            std::printf("open: no answer within %llu ms\n", static_cast<unsigned long long>(timeout_ms));
            return false;
        }
        print_outcome("open", opened);
        return opened.result == KD_RESULT_SUCCESS;
    };
    bool ok = open_device();
    // --keep-going: an operation that fails does not stop the ones after
    // it while the device is open; an "also" step runs after a failed one
    // in the same way. The exit code still tells.
    bool is_open = ok;
    bool all_ok = ok;
    size_t index = steps.front().op == "open" ? 1 : 0;
    for (; index < steps.size(); ++index) {
        const step &st = steps[index];
        if (!ok && !((st.always || keep_going) && is_open))
            break;
        if (st.op == "open") {
            ok = open_device();
            is_open = ok;
        } else if (st.op == "close") {
            outcome closed;
            KD_close(dev, on_done, &closed);
            ok = wait_for(loop, closed, timeout_ms);
            if (ok)
                print_outcome("close", closed);
            ok = ok && closed.result == KD_RESULT_SUCCESS;
        } else if (st.op == "capabilities") {
            std::printf("capabilities: 0x%X\n", KD_dev_capabilities(dev));
        } else if (st.op == "needs_reboot") {
            std::printf("needs_reboot: %d\n", KD_dev_needs_reboot(dev));
        } else if (st.op == "update_pole") {
            // Not an operation: its message goes out from a task of the loop.
            const KD_result_t rc = KD_dev_update_pole(dev, unescape(st.args[0]).c_str());
            std::printf("update_pole: %s (%d)\n", KD_result_to_str(rc), static_cast<int>(rc));
            const uint64_t end = K_time_monotonic_ms() + 500;
            while (K_time_monotonic_ms() < end)
                K_event_run_once(loop, 50);
            ok = rc == KD_RESULT_SUCCESS;
        } else {
            outcome result;
            const KD_result_t started = ops.at(st.op).run(dev, &result, st.args);
            // --cancel-after: the caller gives up on an operation still
            // running after that long and waits for its cancelled answer.
            if (started == KD_RESULT_SUCCESS && cancel_after_ms && !wait_for(loop, result, cancel_after_ms)) {
                std::printf("cancel: after %llu ms\n", static_cast<unsigned long long>(cancel_after_ms));
                KD_cancel(dev);
            }
            if (started != KD_RESULT_SUCCESS) {
                result.result = started;
                print_outcome("result", result);
                ok = false;
            } else if (!wait_for(loop, result, timeout_ms)) {
                std::printf("result: no answer within %llu ms\n", static_cast<unsigned long long>(timeout_ms));
                KD_cancel(dev);
                ok = false;
            } else {
                print_outcome("result", result);
                ok = result.result == KD_RESULT_SUCCESS;
            }
        }
        all_ok = all_ok && ok;
    }
    const int exit_code = ok && all_ok ? 0 : 1;
    // Closed and freed from the loop, so that the driver's close runs.
    struct destroy_call {
        KD_t *dev;
        outcome closed;
    } call{dev, {}};
    K_event_queue_task(
        loop,
        [](K_event_t *, void *arg) {
            auto *c = static_cast<destroy_call *>(arg);
            KD_destroy(c->dev, on_done, &c->closed);
        },
        &call);
    wait_for(loop, call.closed, 10000);
    K_event_destroy(loop);
    KD_deinit();
    return exit_code;
}

// One line per type: number, name, model, manufacturer, capabilities and
// connections.
int list_types(bool tcpx)
{
    KD_enumerate_types_t *list = KD_enumerate_types_create(tcpx ? 1 : 0);
    for (size_t i = 0; i < KD_enumerate_types_len(list); ++i) {
        const KD_dev_type_t type = KD_enumerate_types_type(list, i);
        char *conns = KD_conns_to_string(KD_enumerate_types_conns(list, i));
        std::printf("%d %s \"%s\" \"%s\" 0x%X %s\n", static_cast<int>(type), KD_dev_type_to_str(type),
                    KD_enumerate_types_model(list, i), KD_enumerate_types_manuf(list, i),
                    KD_enumerate_types_generic_caps(list, i), conns ? conns : "");
        K_free(conns);
    }
    KD_enumerate_types_destroy(list);
    return 0;
}

// One line per payment device attached over USB HID: type, model, product
// and serial number (the HID connection string); "none" without any. With
// debug, the enumeration's reasons for skipping a device of the fake HID
// directory (KSTD_FAKEHID_DIR) go to standard error.
int list_hid(bool debug)
{
    K_log_t *log = nullptr;
    if (debug && (log = K_log_create()) != nullptr) {
        K_log_module_t *mod = K_log_add_stream(log, K_LOG_STDERR, 0, K_LOG_NO_TIME);
        K_log_module_set_mask(log, mod, K_LOG_WARN | K_LOG_DEBUG);
        K_io_dev_set_log(log);
    }
    KD_enumerate_hid_t *scan = KD_enumerate_hid_create();
    if (log) {
        K_io_dev_set_log(nullptr);
        K_log_destroy(log);
    }
    if (!scan) {
        std::printf("none\n");
        return 1;
    }
    for (size_t i = 0; i < KD_enumerate_hid_len(scan); ++i) {
        const KD_dev_type_t type = KD_enumerate_hid_type(scan, i);
        std::printf("%s \"%s\" \"%s\" %s\n", KD_dev_type_to_str(type), KD_enumerate_hid_model(scan, i),
                    KD_enumerate_hid_product(scan, i), KD_enumerate_hid_serialnum(scan, i));
    }
    KD_enumerate_hid_destroy(scan);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "result-name" && argc == 3) {
        int64_t code = 0;
        if (!to_i64(argv[2], code))
            return usage();
        std::printf("%s\n", KD_result_to_str(static_cast<KD_result_t>(code)));
        return 0;
    }
    if (cmd == "type-name" && argc == 3) {
        int64_t type = 0;
        if (!to_i64(argv[2], type))
            return usage();
        std::printf("%s\n", KD_dev_type_to_str(static_cast<KD_dev_type_t>(type)));
        return 0;
    }
    if (cmd == "type-from" && argc == 3) {
        const KD_dev_type_t type = KD_dev_type_from_string(argv[2]);
        std::printf("%d\n", static_cast<int>(type));
        return type ? 0 : 1;
    }
    if (cmd == "msg" && argc == 4) {
        int64_t id = 0;
        if (!to_i64(argv[3], id))
            return usage();
        const char *text = KD_msg_to_string(static_cast<KD_language_t>(lang_of(argv[2])), static_cast<int>(id));
        std::printf("%s\n", text ? text : "NULL");
        return text ? 0 : 1;
    }
    if (cmd == "conns" && argc == 3) {
        uint64_t flags = 0;
        if (!to_u64(argv[2], flags))
            return usage();
        char *names = KD_conns_to_string(static_cast<uint32_t>(flags));
        std::printf("%s\n", names ? names : "NULL");
        K_free(names);
        return 0;
    }
    if (cmd == "conn-from" && argc == 3) {
        std::printf("%u\n", KD_conn_from_string(argv[2]));
        return 0;
    }
    if (cmd == "types" && (argc == 2 || (argc == 3 && strcmp(argv[2], "--tcpx") == 0)))
        return list_types(argc == 3);
    if (cmd == "hid" && (argc == 2 || (argc == 3 && strcmp(argv[2], "--debug") == 0)))
        return list_hid(argc == 3);
    if (cmd == "run")
        return run(argc, argv);
    return usage();
}
