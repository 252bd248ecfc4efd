// Loading the RBA terminal: the block-transfer machine that puts a file on
// it ("Upload file": 62. blocks, an ACK for each, then the final 62
// answer); the load identifier (configuration 14.3); the device load (the
// terminal's own settings, the EMV configuration files, the forms, the
// default contactless configuration); and the IngenicoRSA E2E key package.
//
// Every successful file upload marks the device as needing a reboot: the
// terminal takes its files at its next start.
//
// Invariant: the load identifier is written last, once everything else of
// the load has succeeded, so that a load that failed part-way never leaves
// the terminal claiming the new configuration.
#include <cstring>
#include <string>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "rba.h"

namespace {

// With this flag set, the settings, forms, MSD and package-piece steps do not ask the terminal
// what it holds; they go straight to the state that writes. Without it each of them reads first
// and writes only on a difference.
bool full_load(KD_t *dev)
{
    return rba_param_flag(dev, RBA_PARAM_FULL_LOAD);
}

// The first character of an answer as a number for an error text.
unsigned long long status_number(const std::string &reply)
{
    // An empty answer yields 0, so a 0 in an error text can mean either status "0" or no content
    // at all.
    if (reply.empty())
        return 0;
    const unsigned char c = static_cast<unsigned char>(reply[0]);
    // A digit gives its value, anything else its character code: "6..." is reported as 6, "A..."
    // as 65. The unsigned char above keeps codes over 127 from turning into huge numbers when
    // widened.
    return c >= '0' && c <= '9' ? c - '0' : c;
}

// ------------------------------------------------------------ Upload file

enum { UP_VERIFY = 1, UP_SEND, UP_ACK, UP_FINAL };

// The caller leaves the file in RBA_PARAM_OUT_DATA before this machine starts. A missing or empty
// parser ends the upload as done rather than as an error, so the caller's post hook sees success
// without a block having been sent.
int up_verify(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    auto *out = static_cast<K_parser_t *>(rba_param_ptr(dev, RBA_PARAM_OUT_DATA));
    if (out && !K_parser_empty(out))
        return SM_NEXT;
    rba_param_remove(dev, RBA_PARAM_OUT_DATA);
    return SM_DONE; // nothing to send
}

// One block goes out per visit. While rba_file_write_send_block returns false the machine moves on
// to UP_ACK, which leads back here; once it returns true the data is finished and UP_FINAL is
// chosen instead, without a stop at UP_ACK.
int up_send(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const bool ogz = rba_param_flag(dev, RBA_PARAM_FILE_OGZ);
    if (rba_file_write_send_block(dev)) {
        // A package is checked and installed before the terminal answers.
        *next = UP_FINAL;
        // The long limit covers only the wait after the final block of a package, where the
        // terminal has work to do before it can answer. Other files, and the blocks before the
        // last, keep the short one.
        rba_timer_start(dev, ogz ? 200000 : 5000);
    } else {
        rba_timer_start(dev, 5000);
    }
    return SM_NEXT;
}

// Only an accepted block returns to UP_SEND. Any other status, waiting or failing, is passed on
// untouched, so the machine stays here or ends with what rba_state_ack_wait reported.
int up_ack(void *data, uint32_t *next)
{
    const int status = rba_state_ack_wait(rba_dev(data));
    if (status == SM_NEXT)
        *next = UP_SEND;
    return status;
}

// Status '0' is the only answer taken as success; an empty reply counts as a failure. No result is
// set here, because the post hooks of the form, MSD and package uploads each set their own error
// text.
int up_final(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 62, reply))
        return SM_WAIT;
    // The caller records the failure.
    return !reply.empty() && reply[0] == '0' ? SM_DONE : SM_ERROR;
}

// ------------------------------------------------------------ load identifier

// Configuration 14.3 holds the load identifier.
const std::string loadid_request = std::string("61.14") + RBA_GS + "3" + RBA_FS;

int gl_send(void *data, uint32_t *)
{
    rba_send(rba_dev(data), loadid_request, 5000);
    return SM_NEXT;
}

// The result "loadid" is set even when the answer does not hold 14.3; it is then empty, and the
// request still ends as done. A reader of the result therefore has to treat an empty identifier as
// "none known".
int gl_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    std::string loadid;
    const rba_config_reply r = rba_config_reply_parse(reply);
    if (r.holds(14, 3)) {
        size_t n = 0;
        // Keeps only the leading hex digits, so padding or trailing text after the identifier is
        // dropped: "1A2B  x" becomes "1A2B". A value that starts with some other character leaves
        // the identifier empty.
        while (n < r.value.size() && K_hex_digit_value(static_cast<unsigned char>(r.value[n])) >= 0)
            ++n;
        loadid = r.value.substr(0, n);
    }
    rba_result_set(dev, "loadid", loadid);
    return SM_DONE;
}

// Writes the identifier found in the load configuration to the same place that loadid_request
// reads. A configuration without one sends an empty value rather than failing.
int sl_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const char *loadid = load_get_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, 0);
    std::string msg = "60.14";
    msg += RBA_GS;
    msg += "3";
    msg += RBA_GS;
    msg += rba_text_clean(loadid ? loadid : "");
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

// ------------------------------------------------------------ settings

using check_fn = void (*)(KD_t *dev, const std::string &value, bool &need_write);
using value_fn = std::string (*)(KD_t *dev);

// One terminal setting, named by group.index. The table rows drive three things: which settings
// ds_read asks for, how rba_settings_parse judges the answers, and what ds_write sends. A row
// gives either a fixed expected number, or a check and value pair for settings that depend on the
// device or are not numbers.
struct rba_setting_t {
    int group;
    int index;
    long long expected;    // -1: no fixed value
    // False means the setting is asked for and counted as seen, but its value is neither judged
    // nor written from the table.
    bool compared;
    // Takes precedence over expected when the answer is judged. It must agree with value: if the
    // check refused what value writes, each later load would find a difference and write again.
    check_fn check;
    value_fn value;
    int32_t models;        // 0: every model
    long long from_version; // -1: every version
};

constexpr const char *write_prefix = "Setting need write";

// Long-number value of a setting; -1 when it is no number.
long long number_of(const std::string &value)
{
    uint64_t n = 0;
    if (value.empty() || value.size() > 18 || K_str_to_uint64(value.c_str(), 10, &n) != K_OK)
        return -1;
    return static_cast<long long>(n);
}

// Shared by the check and the value function of setting 7.22, so both switch from 1 to 0 at the
// same terminal version.
bool admsg_zero(KD_t *dev)
{
    return rba_version(dev) >= RBA_V_SETTING_VALUES;
}

// An answer that is no number arrives here as -1 and so counts as a difference, whichever value is
// wanted. need_write is only ever raised, never cleared, so the caller has to start it at false.
void check_admsg(KD_t *dev, const std::string &value, bool &need_write)
{
    const long long want = admsg_zero(dev) ? 0 : 1;
    const long long got = number_of(value);
    if (got == want)
        return;
    if (want)
        dev_log(dev, KD_LOG_WARN, "%s: admsg got %lld, expected 1", write_prefix, got);
    else
        dev_log(dev, KD_LOG_WARN, "%s: admsg got %lld, expected 0", write_prefix, got);
    need_write = true;
}

std::string value_admsg(KD_t *dev)
{
    return admsg_zero(dev) ? "0" : "1";
}

// The whole text is compared and written as it stands, including the runs of spaces between the
// fields. Tidying the spacing here would change what is sent and make terminals holding the
// present text look different.
constexpr const char *debit_config = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
constexpr const char *credit_config = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";

// The value is a list of fields, not a number, so it is compared as text without regard to case.
void check_debit(KD_t *dev, const std::string &value, bool &need_write)
{
    if (K_str_icmp(value.c_str(), debit_config) == 0)
        return;
    dev_log(dev, KD_LOG_WARN, "%s: Debit config does not match", write_prefix);
    need_write = true;
}

std::string value_debit(KD_t *)
{
    return debit_config;
}

void check_credit(KD_t *dev, const std::string &value, bool &need_write)
{
    if (K_str_icmp(value.c_str(), credit_config) == 0)
        return;
    dev_log(dev, KD_LOG_WARN, "%s: Credit config does not match", write_prefix);
    need_write = true;
}

std::string value_credit(KD_t *)
{
    return credit_config;
}

// Setting 8.1 follows the hardware: 9 is wanted on a device with contactless, 1 on one without.
// value_cless makes the same choice for the write.
void check_cless(KD_t *dev, const std::string &value, bool &need_write)
{
    const bool cless = rba_has_contactless(dev);
    const long long got = number_of(value);
    if (got == (cless ? 9 : 1))
        return;
    if (cless)
        dev_log(dev, KD_LOG_WARN, "%s: Does not have cless: got %lld, expected 9", write_prefix, got);
    else
        dev_log(dev, KD_LOG_WARN, "%s: Does not have cless: got %lld, expected 1", write_prefix, got);
    need_write = true;
}

std::string value_cless(KD_t *dev)
{
    return rba_has_contactless(dev) ? "9" : "1";
}

// The models whose terminal keeps its display lit on battery.
constexpr int32_t battery_models =
    RBA_MODEL_IMP350 | RBA_MODEL_IMP352 | RBA_MODEL_IMP657 | RBA_MODEL_ICM122 | RBA_MODEL_IWL250;

// Each group.index may stand here once per device: the parser stops at the first row that matches
// and takes part, while the request would count both. Row 19.13 starts at version 170000, which is
// major version 17 in the form e2_verify uses. Row 10.11 is only asked for, because ds_write adds
// the idle form by itself.
const rba_setting_t settings[] = {
    {10, 1, 1, true, nullptr, nullptr, 0, -1},
    {10, 2, 0, true, nullptr, nullptr, 0, -1},
    {10, 3, 2, true, nullptr, nullptr, 0, -1},
    {7, 1, 0, true, nullptr, nullptr, 0, -1},
    {7, 15, 1, true, nullptr, nullptr, 0, -1},
    {7, 22, -1, true, check_admsg, value_admsg, 0, -1},
    {7, 28, 1, true, nullptr, nullptr, 0, -1},
    {13, 11, 1, true, nullptr, nullptr, 0, -1},
    {13, 14, 1, true, nullptr, nullptr, 0, -1},
    {9, 2, 1, true, nullptr, nullptr, 0, -1},
    {9, 15, 1, true, nullptr, nullptr, 0, -1},
    {22, 1, 1, true, nullptr, nullptr, 0, -1},
    {22, 2, 1, true, nullptr, nullptr, 0, -1},
    {22, 3, 1, true, nullptr, nullptr, 0, -1},
    {22, 4, 1, true, nullptr, nullptr, 0, -1},
    {22, 5, 1, true, nullptr, nullptr, 0, -1},
    {22, 6, 1, true, nullptr, nullptr, 0, -1},
    {11, 1, -1, true, check_debit, value_debit, 0, -1},
    {11, 2, -1, true, check_credit, value_credit, 0, -1},
    {8, 1, -1, true, check_cless, value_cless, 0, -1},
    {19, 1, 1, true, nullptr, nullptr, 0, -1},
    {19, 2, 1, true, nullptr, nullptr, 0, -1},
    {19, 3, 2, true, nullptr, nullptr, 0, -1},
    {19, 13, 0, true, nullptr, nullptr, 0, 170000},
    {7, 34, 10, true, nullptr, nullptr, battery_models, -1},
    {7, 35, 0, true, nullptr, nullptr, battery_models, -1},
    {10, 11, -1, false, nullptr, nullptr, 0, -1},
};

// Request, parse and write all filter through this test, which keeps the number of settings asked
// for in step with the number recognised. A row limited to certain models is left out when the
// device has no RBA data; models is a bit mask, so one common bit is enough.
bool takes_part(KD_t *dev, const rba_setting_t &row)
{
    const rba_data_t *rba = rba_data(dev);
    return (row.models == 0 || (rba && (row.models & rba->model))) &&
           (row.from_version < 0 || row.from_version <= static_cast<long long>(rba_version(dev)));
}

enum { DS_START = 1, DS_READ, DS_PARSE, DS_WRITE, DS_WRITE_REPLY };

// The count is cleared first so that a number left from an earlier run cannot be compared with
// this run's answer.
int ds_start(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_param_set_u64(dev, RBA_PARAM_SETTINGS_COUNT, 0);
    if (full_load(dev))
        *next = DS_WRITE; // written without reading
    return SM_NEXT;
}

// Builds one request for all settings that take part, such as "61.10 GS 1 FS 10 GS 2 FS ...". The
// number of entries is stored because rba_settings_parse later uses it to notice settings the
// terminal left out.
int ds_read(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string msg = "61.";
    uint64_t count = 0;
    for (const rba_setting_t &row : settings) {
        if (!takes_part(dev, row))
            continue;
        msg += std::to_string(row.group) + RBA_GS + std::to_string(row.index) + RBA_FS;
        ++count;
    }
    // Removes the separator after the last entry. The table has rows open to every model and
    // version, so there is at least one entry and the character removed is an FS, not the dot of
    // "61.".
    msg.pop_back();
    rba_param_set_u64(dev, RBA_PARAM_SETTINGS_COUNT, count);
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

// Decides whether the write states run at all: when all settings match, the machine ends here with
// SM_DONE and DS_WRITE is not entered.
int ds_parse(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    // Status '2' marks a readable answer. It is one character in front of the list, so the parser
    // is given the text from position 1 on.
    if (reply.empty() || reply[0] != '2')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu", status_number(reply));
    bool need_write = false;
    std::string err;
    const KD_result_t code = rba_settings_parse(dev, std::string_view(reply).substr(1), need_write, err);
    if (code != KD_RESULT_SUCCESS) {
        rba_set_result(dev, code, err);
        return SM_ERROR;
    }
    return need_write ? SM_NEXT : SM_DONE;
}

// Sends all compared settings, not just those that differed, so one mismatch rewrites the full
// set. This also lets a full load come here without having read anything.
int ds_write(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string msg = "60.";
    for (const rba_setting_t &row : settings) {
        // A row without a fixed number and without a value function has nothing to send and is
        // left out, as are rows that are not compared.
        if (!takes_part(dev, row) || !row.compared || (row.expected < 0 && !row.value))
            continue;
        // The value function wins over the fixed number: 8.1 becomes "9" or "1" depending on the
        // device, while 10.3 simply sends "2".
        const std::string value = row.value ? row.value(dev) : std::to_string(row.expected);
        msg += std::to_string(row.group) + RBA_GS + std::to_string(row.index) + RBA_GS + value + RBA_FS;
    }
    // The idle form, shown all day.
    msg += std::string("10") + RBA_GS + "11" + RBA_GS;
    std::string form = "PVAD.K3Z";
    // The form name takes a fixed width of 14 characters: "PVAD.K3Z" has 8, so 6 spaces follow
    // before the next field. A longer name would be cut by this resize.
    form.resize(14, ' ');
    msg += form + "50 1111111 00:00 24:00 101";
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

// The answer to a 60. settings write: SM_WAIT until it came, then ok when
// the terminal took the values (status 2), else SM_ERROR with the failure.
int settings_write_answer(KD_t *dev, int ok)
{
    std::string reply;
    if (!rba_reply(dev, 60, reply))
        return SM_WAIT;
    if (!rba_config_written(reply))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Device settings write failure: %llu", status_number(reply));
    return ok;
}

// This is the last state of the settings machine, hence SM_DONE; the TERMID write uses the same
// helper but goes on with SM_NEXT.
int ds_write_reply(void *data, uint32_t *)
{
    return settings_write_answer(rba_dev(data), SM_DONE);
}

// ------------------------------------------------------------ forms

enum { UF_START = 1, UF_REQUEST, UF_REPLY, UF_DETERMINE, UF_PREPARE, UF_UPLOAD };

void destroy_list(void *list)
{
    K_list_u64_destroy(static_cast<K_list_u64_t *>(list));
}

// Null until uf_start has stored the list; uf_determine and uf_prepare treat that as an empty one.
K_list_u64_t *form_list(KD_t *dev)
{
    return static_cast<K_list_u64_t *>(rba_param_ptr(dev, RBA_PARAM_FORM_LIST));
}

// Form ids run from 1 to this number, while RBA_PARAM_FORM_INDEX runs from 0, so id = index + 1
// throughout. Adding a form means raising this count as well as extending the lookup.
constexpr unsigned form_count = 6;
constexpr unsigned hwcnf_form = 6;

// Prepares the list of form ids to upload. The parameter takes the list together with
// destroy_list, so the states that follow borrow it and must not free it.
int uf_start(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    K_list_u64_t *list = K_list_u64_create(0);
    if (!list)
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", "Out of memory");
    rba_param_set_ptr(dev, RBA_PARAM_FORM_LIST, list, destroy_list);
    rba_param_set_u64(dev, RBA_PARAM_FORM_INDEX, 0);
    // A full load lists every form available for the model and jumps past UF_DETERMINE, so the
    // exception for the hardware parameters does not apply and form 6 is uploaded even if it is
    // the only one.
    if (full_load(dev)) {
        for (unsigned id = 1; id <= form_count; ++id)
            if (rba_form_available(rba_rec(data)->model, id))
                K_list_u64_append(list, id);
        *next = UF_PREPARE;
    }
    return SM_NEXT;
}

// Asks about one form per visit, with uf_reply moving the index on. Index 0 asks for form 1 and
// index 5 for form 6; at index 6 all have been handled and UF_DETERMINE follows.
int uf_request(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const uint64_t index = rba_param_u64(dev, RBA_PARAM_FORM_INDEX, 0);
    if (index >= form_count) {
        *next = UF_DETERMINE;
        return SM_NEXT;
    }
    const unsigned id = static_cast<unsigned>(index + 1);
    // A form the model does not have is stepped over without asking the terminal. The state then
    // names itself as the next one, which is why this machine is built with K_SM_FLAG_SELF_NEXT.
    if (!rba_form_available(rba_rec(data)->model, id)) {
        rba_param_set_u64(dev, RBA_PARAM_FORM_INDEX, index + 1);
        *next = UF_REQUEST;
        return SM_NEXT;
    }
    rba_send(dev, std::string("63.") + rba_form_lookup(id)->path, 5000);
    return SM_NEXT;
}

// Status '0' means the terminal has the form; any other digit puts its id on the upload list. An
// answer that is empty or does not start with a digit says nothing about the form and ends the
// machine with an error.
int uf_reply(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 63, reply))
        return SM_WAIT;
    if (reply.empty() || reply[0] < '0' || reply[0] > '9')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu", status_number(reply));
    const uint64_t index = rba_param_u64(dev, RBA_PARAM_FORM_INDEX, 0);
    if (reply[0] != '0') {
        const rba_form_row *row = rba_form_lookup(static_cast<unsigned>(index + 1));
        K_list_u64_append(form_list(dev), index + 1);
        dev_log(dev, KD_LOG_WARN, "Need to upload form %s", row ? row->file : "?");
    }
    rba_param_set_u64(dev, RBA_PARAM_FORM_INDEX, index + 1);
    // After the last form, index 5, the sum is 6 and no next state is named, so the machine runs
    // on into UF_DETERMINE.
    if (index + 1 < form_count)
        *next = UF_REQUEST;
    return SM_NEXT;
}

int uf_determine(void *data, uint32_t *)
{
    // The hardware parameters alone are no reason for an upload (and the
    // reboot it brings).
    const K_list_u64_t *list = form_list(rba_dev(data));
    const size_t n = list ? K_list_u64_count(list) : 0;
    // Form 6 is still uploaded when another form is missing too: a list of 3 and 6 sends both, a
    // list of 6 alone sends nothing.
    if (n == 0 || (n == 1 && K_list_u64_get(list, 0) == hwcnf_form))
        return SM_DONE;
    return SM_NEXT;
}

// Takes one id per visit from the end of the list, and post_uf_upload leads back here until the
// list is empty, which is the normal end of the machine. With 2 and 5 listed, form 5 goes first
// and then form 2.
int uf_prepare(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    K_list_u64_t *list = form_list(dev);
    const size_t n = list ? K_list_u64_count(list) : 0;
    if (n == 0)
        return SM_DONE;
    const unsigned id = static_cast<unsigned>(K_list_u64_get(list, n - 1));
    K_list_u64_remove(list, n - 1);
    const rba_form_row *row = rba_form_lookup(id);
    std::string file;
    if (!row || !rba_form_data(rba_rec(data)->model, id, file))
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "Form file missing: %s", row ? row->file : "?");
    rba_file_write_prepare(dev, reinterpret_cast<const uint8_t *>(file.data()), file.size(), row->file);
    return SM_NEXT;
}

// Runs after each form. A failure ends the machine with the remaining forms unsent; a success
// marks the reboot at once, so it stays marked even if a later form fails.
int post_uf_upload(void *data, int status, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    if (status != SM_DONE)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Failed to upload form");
    dev->needs_reboot = 1;
    *next = UF_PREPARE;
    return SM_NEXT;
}

// ------------------------------------------------------------ MSD configuration

enum { UM_START = 1, UM_REQUEST, UM_REPLY, UM_PREPARE, UM_UPLOAD };

// On a device with contactless there is nothing to do here and the machine ends as done. Otherwise
// a full load goes directly to the upload, and a normal one first asks about the file.
int um_start(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    // The EMV contactless configuration replaces the default one.
    if (rba_has_contactless(dev))
        return SM_DONE;
    if (full_load(dev))
        *next = UM_PREPARE;
    return SM_NEXT;
}

int um_request(void *data, uint32_t *)
{
    rba_send(rba_dev(data), std::string("63./HOST/EMVCLESS.XML") + RBA_FS + "1", 1000);
    return SM_NEXT;
}

// Ends as done only if the file is there and its checksum equals RBA_MSD_CONFIG_CRC. A missing
// file, a missing checksum or one that cannot be read all lead to the upload.
int um_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 63, reply))
        return SM_WAIT;
    if (reply.empty() || reply[0] < '0' || reply[0] > '9')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Device contactless config failure: %llu",
                        status_number(reply));
    if (reply[0] != '0')
        return SM_NEXT; // not there
    const size_t fs = reply.find(RBA_FS);
    // The checksum is the text after the first FS, in hexadecimal. Without an FS it stays empty,
    // the comparison fails and the log line below shows 0.
    const std::string crc_text = fs == std::string::npos ? std::string() : reply.substr(fs + 1);
    uint32_t crc = 0;
    // The limit of 8 hex digits is what fits 32 bits; longer text is treated as a mismatch without
    // being converted.
    if (!crc_text.empty() && crc_text.size() <= 8 && K_str_to_uint32(crc_text.c_str(), 16, &crc) == K_OK &&
        crc == RBA_MSD_CONFIG_CRC)
        return SM_DONE;
    dev_log(dev, KD_LOG_IO, "crc (%X) for MSD CLESS does not match default (%X)", crc, RBA_MSD_CONFIG_CRC);
    return SM_NEXT;
}

// The name given here has to stay that of the file um_request asks about under /HOST/, or the next
// load would not find what this one uploaded.
int um_prepare(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string file;
    if (!rba_msd_config_data(file))
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", "Default contactless configuration file missing");
    rba_file_write_prepare(dev, reinterpret_cast<const uint8_t *>(file.data()), file.size(), "EMVCLESS.XML");
    return SM_NEXT;
}

// The upload is the last step of this machine, so a success ends it here, unlike the form upload,
// which goes back for more.
int post_um_upload(void *data, int status, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (status != SM_DONE)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Failed to upload MSD contactless configuration");
    dev->needs_reboot = 1;
    return SM_DONE;
}

// ------------------------------------------------------------ device load

int pre_full_load(void *data, int *, uint32_t *)
{
    return full_load(rba_dev(data)) ? 1 : 0;
}

// These numbers only name the steps. The running order is that of the list in rba_sm_device_load,
// where DL_SETTINGS comes first and DL_LOADID last.
enum { DL_DISPLAY = 1, DL_CONTACT, DL_CLESS, DL_LOADID, DL_FULL_CHECK, DL_SETTINGS, DL_FORMS, DL_MSD };

// Without a full load only the load identifier is left to write.
int dl_full_check(void *data, uint32_t *next)
{
    if (!full_load(rba_dev(data)))
        *next = DL_LOADID;
    return SM_NEXT;
}

// ------------------------------------------------------------ E2E package

enum {
    E2_VERIFY = 1, E2_SECURITY_CHECK, E2_SECURITY_REPLY, E2_SECURITY_PREPARE, E2_SECURITY_UPLOAD,
    E2_SECBIN_CHECK, E2_SECBIN_REPLY, E2_SECBIN_PREPARE, E2_SECBIN_UPLOAD, E2_TERMID_CHECK, E2_TERMID_REPLY,
    E2_TERMID_STORE, E2_TERMID_STORE_REPLY, E2_ENCRYPTION,
};

K_hash_dict_t *package(KD_t *dev)
{
    return static_cast<K_hash_dict_t *>(rba_param_ptr(dev, RBA_PARAM_E2E_PACKAGE));
}

// Returns null when there is no package too, so callers can test the value alone. The text belongs
// to the package and is not to be freed.
const char *package_value(KD_t *dev, const char *key)
{
    K_hash_dict_t *p = package(dev);
    return p ? K_hash_dict_get(p, key) : nullptr;
}

// Checks the whole package before anything is sent, so an unusable one changes nothing on the
// terminal. The states after it rely on this: they use the KEYID, SECBINID and TERMID values
// without testing them again.
int e2_verify(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (!package(dev))
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "E2E package is empty");
    const char *ver = package_value(dev, "ver");
    char want[16];
    // The major version is the number divided by 10000, in at least two digits: 230012 gives
    // "RBA23". The package must name exactly this, apart from case.
    K_snprintf(want, sizeof want, "RBA%02u", rba_version(dev) / 10000);
    if (!ver || K_str_icmp(ver, want) != 0)
        return rba_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (%s)",
                        rba_text_clean(ver ? ver : "").c_str());
    const char *keys[] = {"KEYID", "SECURITY", "SECBINID", "SECBIN", "TERMID"};
    bool all = true;
    const char *state[5];
    for (size_t i = 0; i < 5; ++i) {
        // Every piece is looked up even after one is missing, so that the error text can show the
        // state of all five.
        state[i] = package_value(dev, keys[i]) ? "found" : "missing";
        all = all && package_value(dev, keys[i]);
    }
    if (!all)
        return rba_fail(dev, KD_RESULT_PARAMNOTSUPPORTED,
                        "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, SECBIN=%s, TERMID=%s", state[0],
                        state[1], state[2], state[3], state[4]);
    // termid_stored_form fills short ids up to 8 characters but does not cut long ones, so the
    // limit has to be enforced here. The strlen is possible because the check above has proved the
    // key present.
    if (strlen(package_value(dev, "TERMID")) > 8)
        return rba_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "%s", "TERMID cannot exceed 8 characters");
    return SM_NEXT;
}

// The terminal's stored value of group.index begins with the package's
// value (compared without case over the package value's length).
bool stored_matches(const std::string &reply, long long group, long long index, const char *value)
{
    const rba_config_reply r = rba_config_reply_parse(reply);
    if (!r.holds(group, index))
        return false;
    const size_t n = strlen(value);
    return r.value.size() >= n && K_str_nicmp(r.value.c_str(), value, n) == 0;
}

// A piece of the package the terminal may hold already: the configuration
// group.index that names what it holds, the package's key to compare it
// with, the state that puts the piece on the terminal and the one that
// follows when it is there.
struct e2e_piece {
    long long group;
    long long index;
    const char *key;
    uint32_t store;
    uint32_t held;
};

// The pieces form a chain: when one is already held, its held state is the check of the next
// piece, and after the last comes E2_ENCRYPTION. A new piece has to be linked in here as well as
// in the builder's list.
const e2e_piece security_piece = {91, 15, "KEYID", E2_SECURITY_PREPARE, E2_SECBIN_CHECK};
const e2e_piece secbin_piece = {92, 2, "SECBINID", E2_SECBIN_PREPARE, E2_TERMID_CHECK};
// Only the group, index and states of this row are used for the answer: e2_termid_reply compares
// the filled id instead of the raw value under the key.
const e2e_piece termid_piece = {4, 13, "TERMID", E2_TERMID_STORE, E2_ENCRYPTION};

// Asks for the stored value, unless the piece is stored anyway (a full
// load, or stored).
int piece_check(KD_t *dev, const e2e_piece &piece, bool stored, uint32_t *next)
{
    if (stored || full_load(dev)) {
        *next = piece.store;
        return SM_NEXT;
    }
    char msg[32];
    K_snprintf(msg, sizeof msg, "61.%04lld%c%04lld", piece.group, RBA_GS, piece.index);
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

// Either the piece is held and the chain moves on, or it is stored. An answer without the expected
// entry counts as not held, so in doubt the piece is written again.
int piece_reply(KD_t *dev, const e2e_piece &piece, uint32_t *next)
{
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    *next = stored_matches(reply, piece.group, piece.index, package_value(dev, piece.key)) ? piece.held : piece.store;
    return SM_NEXT;
}

// As long as the device is not recorded as using RBA_ENC_TRANSARMOR, SECURITY is uploaded without
// asking, even if the terminal would report the same KEYID.
int e2_security_check(void *data, uint32_t *next)
{
    return piece_check(rba_dev(data), security_piece, rba_rec(data)->encryption != RBA_ENC_TRANSARMOR, next);
}

int e2_security_reply(void *data, uint32_t *next)
{
    return piece_reply(rba_dev(data), security_piece, next);
}

// The package's Base64 piece key prepared for upload as name.
int e2e_file_prepare(KD_t *dev, const char *key, const char *name)
{
    const char *text = package_value(dev, key);
    size_t len = 0;
    int err = K_OK;
    uint8_t *bytes = text ? K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, text, &len, &err) : nullptr;
    if (!bytes)
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "Could not decode E2E %s", key);
    rba_file_write_prepare(dev, bytes, len, name);
    // The decoder allocated this buffer and this function owns it, so it is released once the
    // upload has been prepared and not on the error path above, where there is none.
    K_free(bytes);
    dev->needs_reboot = 1;
    return SM_NEXT;
}

int e2_security_prepare(void *data, uint32_t *)
{
    return e2e_file_prepare(rba_dev(data), "SECURITY", "SECURITY.PGZ");
}

// Serves both package uploads. It names no next state, so the list decides: the SECBIN check
// follows SECURITY, and the TERMID check follows SECBIN.
int post_e2e_upload(void *data, int status, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (status != SM_DONE)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Failed to upload configuration data");
    dev->needs_reboot = 1;
    return SM_NEXT;
}

int e2_secbin_check(void *data, uint32_t *next)
{
    return piece_check(rba_dev(data), secbin_piece, false, next);
}

int e2_secbin_reply(void *data, uint32_t *next)
{
    return piece_reply(rba_dev(data), secbin_piece, next);
}

int e2_secbin_prepare(void *data, uint32_t *)
{
    return e2e_file_prepare(rba_dev(data), "SECBIN", "SECBIN.PGZ");
}

int e2_termid_check(void *data, uint32_t *next)
{
    return piece_check(rba_dev(data), termid_piece, false, next);
}

// The terminal id as the terminal stores it: right-justified in 8
// characters, filled with "0".
std::string termid_stored_form(KD_t *dev)
{
    const char *value = package_value(dev, "TERMID");
    std::string termid = rba_text_clean(value ? value : "");
    if (termid.size() < 8)
        termid.insert(0, 8 - termid.size(), '0');
    return termid;
}

// The terminal's setting 4.13 is compared with the id's stored form: a
// short id is stored filled to 8 characters, so compared as given it would
// never match (every load would write it again and reset the terminal), and
// an id that only begins the held one would pass for it.
int e2_termid_reply(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    const bool held = stored_matches(reply, termid_piece.group, termid_piece.index, termid_stored_form(dev).c_str());
    *next = held ? termid_piece.held : termid_piece.store;
    return SM_NEXT;
}

// Writes setting 4.13, the one termid_piece reads; the two have to name the same place.
int e2_termid_store(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const std::string termid = termid_stored_form(dev);
    std::string msg = "60.4";
    msg += RBA_GS;
    msg += "13";
    msg += RBA_GS;
    msg += termid;
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int e2_termid_store_reply(void *data, uint32_t *)
{
    return settings_write_answer(rba_dev(data), SM_NEXT);
}

// Reached only after every piece is held or stored. A load that fails earlier leaves the recorded
// encryption as it was, so a device not yet on RBA_ENC_TRANSARMOR gets SECURITY again at the next
// attempt.
int e2_encryption(void *data, uint32_t *)
{
    rba_rec(data)->encryption = RBA_ENC_TRANSARMOR;
    return SM_DONE;
}

} // namespace

// ---------------------------------------------------------------- settings parse

KD_result_t rba_settings_parse(KD_t *dev, std::string_view list, bool &need_write, std::string &err)
{
    need_write = false;
    if (list.empty()) {
        err = "Settings parse failed: No data.";
        return KD_RESULT_DEVICE_ERROR;
    }
    // Entries group GS index, a separator (GS, or FS on the terminals that
    // answer that way) and the value up to the next FS.
    size_t seen = 0;
    bool differed = false;
    size_t at = 0;
    // Reads digits from the current position and moves past them; false means there were none. It
    // stops after 9 digits, so the value cannot overflow, and a tenth digit then fails the
    // separator test, which makes the entry one to skip.
    auto number = [&](long long &out) {
        const size_t from = at;
        long long v = 0;
        while (at < list.size() && list[at] >= '0' && list[at] <= '9' && at - from < 9)
            v = v * 10 + (list[at++] - '0');
        out = v;
        return at > from;
    };
    while (at < list.size()) {
        // Remembered because a failed test may already have moved past a separator. For "7 FS 10
        // GS 1 GS 1" the test consumes the first FS; searching from there would also lose the
        // entry 10.1, while searching from the start finds the right FS.
        const size_t start = at;
        long long group = -1, index = -1;
        const bool entry = number(group) && at < list.size() && list[at++] == RBA_GS && number(index) &&
                           at < list.size() && (list[at] == RBA_GS || list[at] == RBA_FS);
        if (!entry) {
            // Not an entry of three parts: skipped.
            const size_t fs = list.find(RBA_FS, start);
            at = fs == std::string_view::npos ? list.size() : fs + 1;
            continue;
        }
        ++at;
        // The last entry need not end with an FS: find then gives npos, and the minimum turns that
        // into the end of the list.
        const size_t end = std::min(list.find(RBA_FS, at), list.size());
        const std::string_view value = list.substr(at, end - at);
        at = end == list.size() ? end : end + 1;
        // An entry that matches no row taking part is ignored: it neither counts as seen nor
        // causes an error.
        for (const rba_setting_t &row : settings) {
            if (row.group != group || row.index != index || !takes_part(dev, row))
                continue;
            // Counted before the compared test, because ds_read also counts rows that are only
            // asked for, such as 10.11.
            ++seen;
            if (!row.compared)
                break;
            if (value.size() > 255) {
                err = "Failed to parse config value (" + std::to_string(group) + ":" + std::to_string(index) + ")";
                return KD_RESULT_DEVICE_ERROR;
            }
            const std::string text(value);
            if (row.check) {
                // The check function only raises its flag, so each one gets a fresh false, and the
                // result is added to differed without undoing an earlier difference.
                bool write = false;
                row.check(dev, text, write);
                differed = differed || write;
            } else if (row.expected >= 0) {
                const long long got = number_of(text);
                if (got != row.expected) {
                    dev_log(dev, KD_LOG_WARN, "%s: %d.%d: got %d, expected %d", write_prefix, row.group, row.index,
                            static_cast<int>(got), static_cast<int>(row.expected));
                    differed = true;
                }
            }
            break;
        }
    }
    // With no difference found, the number of entries seen must still equal the number asked for.
    // If 20 were asked for and 19 came back, the missing one cannot be vouched for and everything
    // is written. Once a difference is known the count no longer matters, as the write covers all
    // settings anyway.
    if (!differed && seen != rba_param_u64(dev, RBA_PARAM_SETTINGS_COUNT, 0)) {
        dev_log(dev, KD_LOG_WARN, "%s: Not all settings seen", write_prefix);
        differed = true;
    }
    need_write = differed;
    err.clear();
    return KD_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- builders

K_state_machine_t *rba_sm_upload_file()
{
    return rba_machine("Upload file", {
        kd_sm_st(UP_VERIFY, "Verifying data", up_verify),
        kd_sm_st(UP_SEND, "Sending data", up_send),
        kd_sm_st(UP_ACK, "Parsing fast response", up_ack),
        kd_sm_st(UP_FINAL, "Parsing final response", up_final),
    });
}

K_state_machine_t *rba_sm_get_loadid()
{
    return rba_sm_request("Get loadid", gl_send, gl_reply);
}

K_state_machine_t *rba_sm_store_loadid()
{
    return rba_machine("Storing Loadid", {
        kd_sm_st(1, "Sending request", sl_send),
        kd_sm_st(2, "Processing response", rba_state_ack, rba_cleanup_reset),
    }, K_SM_FLAG_CLEANUP_ON_DONE);
}

// The cleanup hangs on DS_WRITE, not on the reading states, so a change to the order of states has
// to keep it with the write.
K_state_machine_t *rba_sm_device_settings()
{
    return rba_machine("Configure device settings", {
        kd_sm_st(DS_START, "Starting device settings configuration", ds_start),
        kd_sm_st(DS_READ, "Requesting device settings", ds_read),
        kd_sm_st(DS_PARSE, "Parsing response", ds_parse),
        kd_sm_st(DS_WRITE, "Writing device settings", ds_write, rba_cleanup_reset),
        kd_sm_st(DS_WRITE_REPLY, "Parsing response", ds_write_reply),
    }, K_SM_FLAG_CLEANUP_ON_DONE);
}

K_state_machine_t *rba_sm_upload_forms()
{
    return rba_machine("Upload forms", {
        kd_sm_st(UF_START, "Starting form upload", uf_start),
        kd_sm_st(UF_REQUEST, "Requesting existing forms", uf_request),
        kd_sm_st(UF_REPLY, "Parsing response", uf_reply),
        kd_sm_st(UF_DETERMINE, "Determining what forms need uploading", uf_determine),
        kd_sm_st(UF_PREPARE, "Preparing form data", uf_prepare),
        kd_sm_sub(UF_UPLOAD, "Uploading", rba_sm_upload_file, nullptr, post_uf_upload),
    }, K_SM_FLAG_SELF_NEXT);
}

K_state_machine_t *rba_sm_upload_msd()
{
    return rba_machine("Upload MSD configuration", {
        kd_sm_st(UM_START, "Starting MSD configuration upload", um_start),
        kd_sm_st(UM_REQUEST, "Requesting if MSD configuration exists", um_request),
        kd_sm_st(UM_REPLY, "Parsing response ", um_reply),
        kd_sm_st(UM_PREPARE, "Preparing configuration data", um_prepare),
        kd_sm_sub(UM_UPLOAD, "Uploading MSD configuration", rba_sm_upload_file, nullptr, post_um_upload),
    });
}

// The check step sits after the EMV files and before the forms: a load that is not full still
// brings the EMV configuration up to date, then jumps over forms and MSD to the identifier. Moving
// a step across DL_FULL_CHECK changes whether normal loads perform it.
K_state_machine_t *rba_sm_device_load()
{
    return rba_machine("Device load", {
        kd_sm_sub(DL_SETTINGS, "Configuring device settings", rba_sm_device_settings, pre_full_load),
        kd_sm_sub(DL_DISPLAY, "Display wait message", rba_sm_display_string, rba_pre_loading_message),
        kd_sm_sub(DL_CONTACT, "Uploading EMV contact configuration", rba_sm_upload_contact),
        kd_sm_sub(DL_CLESS, "Uploading EMV contactless configuration", rba_sm_upload_cless),
        kd_sm_st(DL_FULL_CHECK, "Checking if the device needs full load", dl_full_check),
        kd_sm_sub(DL_FORMS, "Uploading forms", rba_sm_upload_forms),
        kd_sm_sub(DL_MSD, "Uploading MSD contactless configuration", rba_sm_upload_msd),
        kd_sm_sub(DL_LOADID, "Storing Loadid", rba_sm_store_loadid),
    });
}

// Each piece has its check, reply and store states in a row, since the check and the store name no
// next state and rely on the one listed after them. The held and store states in the piece
// constants jump within this list.
K_state_machine_t *rba_sm_e2e_package_load()
{
    return rba_machine("IngenicoRSA E2E package load", {
        kd_sm_st(E2_VERIFY, "Verifying package data", e2_verify, rba_cleanup_reset),
        kd_sm_st(E2_SECURITY_CHECK, "Checking if SECURITY needs to be uploaded", e2_security_check),
        kd_sm_st(E2_SECURITY_REPLY, "Processing Response", e2_security_reply),
        kd_sm_st(E2_SECURITY_PREPARE, "Uploading SECURITY", e2_security_prepare),
        kd_sm_sub(E2_SECURITY_UPLOAD, "Uploading", rba_sm_upload_file, nullptr, post_e2e_upload),
        kd_sm_st(E2_SECBIN_CHECK, "Checking if SECBIN needs to be uploaded", e2_secbin_check),
        kd_sm_st(E2_SECBIN_REPLY, "Processing Response", e2_secbin_reply),
        kd_sm_st(E2_SECBIN_PREPARE, "Uploading SECBIN", e2_secbin_prepare),
        kd_sm_sub(E2_SECBIN_UPLOAD, "Uploading", rba_sm_upload_file, nullptr, post_e2e_upload),
        kd_sm_st(E2_TERMID_CHECK, "Checking if TERMID needs to be stored", e2_termid_check),
        kd_sm_st(E2_TERMID_REPLY, "Processing Response", e2_termid_reply),
        kd_sm_st(E2_TERMID_STORE, "Storing TERMID", e2_termid_store, rba_cleanup_reset),
        kd_sm_st(E2_TERMID_STORE_REPLY, "Processing Response", e2_termid_store_reply),
        kd_sm_st(E2_ENCRYPTION, "Setting encryption type", e2_encryption),
    }, K_SM_FLAG_CLEANUP_ON_DONE);
}
