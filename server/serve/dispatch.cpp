// Request checks and dispatch, "Verify requested action" and the action
// classes. A check that fails answers the record (txn_set_result_msg) and
// the dispatch returns no machine; the run task then writes the answer.
#include "pravine/dispatch.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "kstd/common.h"
#include "kstd/random.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/devlists.h"
#include "pravine/merch.h"
#include "pravine/flows.h"
#include "pravine/names.h"
#include "pravine/outstanding.h"
#include "pravine/process.h"
#include "pravine/txn.h"

namespace {

// The states of flow_verify_request().
enum : uint32_t {
    // The states run in ascending order unless a handler sets *next. The jumps only go forward:
    // from 4 to 13, from 5 to 8, and from 8 to 14 or 16. A new state has to be placed with these
    // jumps in mind, since they pass over whatever lies between.
    VR_START = 1,
    VR_CHECK_PASSWORD = 2,
    VR_MERCHANT_INFO = 3,
    VR_DISPATCH_NONTXN = 4,
    VR_TTID = 5,
    VR_CARDTYPE_TTID = 6,
    VR_TTID_ACTION = 7,
    VR_PASSTHROUGH = 8,
    VR_CARD_CLASS = 9,
    VR_ACTION = 10,
    VR_AMOUNT = 11,
    VR_FOOD_AMOUNT = 12,
    VR_FLAGS = 13,
    VR_VERIFY_DEVICE = 14,
    VR_VERIFY_GUI = 15,
    VR_CHOOSE_FLOW = 16,
};

// Treats an absent parameter and an empty one alike. Where the difference matters, the code asks
// K_hash_dict_has instead.
bool empty(const char *s) { return !s || !*s; }

// Passes the text through "%s", so a percent sign that came in with the request is printed and not
// read as a format.
void answer(txn_t *txn, uint32_t code, const char *text) { txn_set_result_msg(txn, code, "%s", text); }

// Secrets compare in constant time: the time taken says nothing about how
// much of a wrong secret was right.
bool secret_equal(const char *a, const char *b)
{
    // CRYPTO_memcmp reads n bytes from both sides, so the shorter copy is padded with zeros: "abc"
    // against "abcde" compares 5 bytes. The length test comes after the && so that unequal lengths
    // do not skip the comparison.
    const size_t la = std::strlen(a), lb = std::strlen(b);
    const size_t n = la > lb ? la : lb;
    std::string pa(a), pb(b);
    pa.resize(n, 0);
    pb.resize(n, 0);
    return CRYPTO_memcmp(pa.data(), pb.data(), n) == 0 && la == lb;
}

// Called when the status is not CONFIG_USABLE. A status without a case of its own is reported as
// an invalid parameter.
uint32_t ini_error_code(uint32_t status)
{
    switch (status) {
    case CONFIG_CANNOT_FIND: return RESULT_INI_CANNOT_FIND;
    case CONFIG_CANNOT_READ: return RESULT_INI_CANNOT_READ;
    case CONFIG_CANNOT_WRITE: return RESULT_INI_CANNOT_WRITE;
    case CONFIG_CANNOT_PARSE: return RESULT_INI_CANNOT_PARSE;
    default: return RESULT_INI_INVALID_PARAM;
    }
}

// True means the record has its answer, including the out of memory one; false means the action is
// not a list and the dispatch goes on. The csv text is owned here and freed once the result is
// set.
bool answer_list(txn_t *txn)
{
    char *csv = nullptr;
    switch (txn->pos.action) {
    case ACTION_HIDLIST:
    case ACTION_USBLIST: csv = hidlist_csv(); break;
    case ACTION_SERIALLIST: csv = seriallist_csv(); break;
    case ACTION_BLUETOOTHLIST: csv = bluetoothlist_csv(); break;
    case ACTION_DEVICETYPES: csv = devicetypes_csv(); break;
    default: return false;
    }
    if (!csv) {
        answer(txn, RESULT_INTERNAL_ERROR, "Out of memory");
        return true;
    }
    txn_set_result_raw(txn, RESULT_SUCCESS, csv);
    K_free(csv);
    return true;
}

// Actions that are carried out at once and need no machine. True means handled, and the dispatch
// then returns nullptr.
bool answer_direct(txn_t *txn)
{
    switch (txn->pos.action) {
    case ACTION_TXNFINISH: txn_finish_request(txn); return true;
    case ACTION_DEVICEPOLEMSG: txn_pole_message(txn); return true;
    case ACTION_STATUS: txn_status_reply(txn); return true;
    case ACTION_CANCEL: txn_cancel_request(txn); return true;
    default: return false;
    }
}

// ------------------------------------------------ Verify requested action

txn_t *T(void *data) { return static_cast<txn_t *>(data); }

// Ties the record to its id before any other state runs. An id that is already taken is refused, a
// txnstart has to bring its own, and any other request without one gets a generated id.
int verify_start(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    const char *p_id = txn_req(txn, "p_id");
    if (!empty(p_id)) {
        if (!pid_associate(p_id, txn)) {
            answer(txn, RESULT_PENDING_TRAN, "Transaction id already exists");
            return SM_ERROR;
        }
        return SM_NEXT;
    }
    if (txn->pos.action == ACTION_TXNSTART) {
        answer(txn, RESULT_INVALID_USE, "Transaction id required for txnstart");
        return SM_ERROR;
    }
    // Draws another random number as long as the id is taken. The prefix, up to 20 digits and the
    // terminator need 30 bytes, so id[48] cannot cut the number short.
    for (;;) {
        char id[48];
        K_snprintf(id, sizeof id, "p_int_id:%" PRIu64, K_random_u64());
        if (pid_associate(id, txn))
            return SM_NEXT;
    }
}

// Gives 0 only for a passthrough whose action is not financial. The password and merchant
// information slots share this gate, so later states cannot count on merchant information for such
// a request.
int verify_password_gate(void *data, int *, uint32_t *)
{
    txn_t *txn = T(data);
    return !(txn->pos.action == ACTION_PASSTHROUGH && !txn_action_is_financial(txn));
}

// Checks the parameters that device actions need, then sends those actions past the card and
// amount states. Other actions continue with the TTID check.
int verify_dispatch_nontxn(void *data, uint32_t *next)
{
    txn_t *txn = T(data);
    struct need {
        uint32_t action;
        const char *key;
        bool may_be_empty;
    };
    // An empty p_b64data is an empty file, which a device may take.
    static const need needs[] = {
        {ACTION_DEVICEUPLOAD, "p_b64data", true}, {ACTION_DEVICEUPLOAD, "p_filename", false},
        {ACTION_DEVICEPRINT, "p_text", false},    {ACTION_REQCONFIRM, "p_message", false},
    };
    // The first failing row decides the answer. A deviceupload with an empty p_b64data passes its
    // first row, since the key is there, but an empty p_filename is answered as missing.
    for (const need &n : needs)
        if (txn->pos.action == n.action &&
            (n.may_be_empty ? !K_hash_dict_has(txn->pos.request, n.key) : empty(txn_req(txn, n.key)))) {
            txn_set_result_msg(txn, RESULT_MISSING_PARAM, "Missing parameter: %s", n.key);
            return SM_ERROR;
        }
    // These actions carry no card class or amount to verify, so they go from state 4 straight to
    // state 13, the flags. An action left out of this mask runs through states 5 to 12 as well.
    const uint32_t to13 = ACTION_DEVICEUPLOAD | ACTION_DEVICEPRINT | ACTION_REQCONFIRM | ACTION_DEVICELOAD |
                          ACTION_DEVICEINFO | ACTION_DEVICEREBOOT | ACTION_REQSIGNATURE | ACTION_REQINPUT;
    if (txn->pos.action & to13)
        *next = VR_FLAGS;
    return SM_NEXT;
}

// Only a financial action with a ttid, for a merchant with the Interac feature, goes on to the
// card type lookup in states 6 and 7. Everything else jumps to the passthrough check. The action
// must be present first, because txn_action_is_financial has to judge it.
int verify_ttid(void *data, uint32_t *next)
{
    txn_t *txn = T(data);
    if (K_hash_dict_has(txn->pos.request, "ttid")) {
        if (empty(txn_req(txn, "action"))) {
            answer(txn, RESULT_INVALID_PARAM, "Request with TTID must specify an action");
            return SM_ERROR;
        }
        if (txn_action_is_financial(txn) && (merch_features(txn) & MERCH_FEATURE_INTERAC))
            return SM_NEXT;
    }
    *next = VR_PASSTHROUGH;
    return SM_NEXT;
}

// Uses the card type from the server's reply to choose how the request is really handled. Without
// a reply or a cardtype the action stays as requested. INTERAC becomes a txnrequest and so meets
// the full set of checks; other cards become a passthrough, on the device only when a MAC is
// required.
int verify_ttid_action(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    const char *ct = txn->exchange.server_response ? K_hash_dict_get(txn->exchange.server_response, "cardtype") : nullptr;
    if (!ct)
        return SM_NEXT;
    if (K_str_icmp(ct, "INTERAC") == 0) {
        txn->pos.action = ACTION_TXNREQUEST;
    } else if (txn->exchange.mac_required) {
        txn->pos.action = ACTION_PASSTHROUGHMAC;
        txn->pos.flags = FLAG_DEVICEONLY;
    } else {
        txn->pos.action = ACTION_PASSTHROUGH;
    }
    return SM_NEXT;
}

// Reads the action that verify_ttid_action may just have changed. A passthrough with MAC goes to
// state 14 because it needs the device; a plain one goes to state 16 and uses neither device nor
// dialog. Both skip the card class, amount and flags states, so their flags are set here.
int verify_passthrough(void *data, uint32_t *next)
{
    txn_t *txn = T(data);
    if (txn->pos.action == ACTION_PASSTHROUGHMAC) {
        txn->pos.flags = FLAG_DEVICEONLY;
        *next = VR_VERIFY_DEVICE;
    } else if (txn->pos.action == ACTION_PASSTHROUGH) {
        txn->pos.flags = FLAGS_NONE;
        *next = VR_CHOOSE_FLOW;
    }
    return SM_NEXT;
}

// Without p_cardclass the request passes and requested_class is not touched, even if the action
// names an EBT type. Later checks that care about EBT therefore look at the action too.
int verify_card_class(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    const char *cc = txn_req(txn, "p_cardclass");
    if (empty(cc))
        return SM_NEXT;
    struct row {
        const char *name;
        uint32_t bit;
    };
    static const row rows[] = {{"credit", CARDCLASS_CREDIT}, {"debit", CARDCLASS_DEBIT},     {"gift", CARDCLASS_GIFT},
                               {"interac", CARDCLASS_INTERAC}, {"ebtfs", CARDCLASS_EBTFS}, {"ebtcb", CARDCLASS_EBTCB}};
    uint32_t cls = 0;
    for (const row &r : rows)
        if (K_str_icmp(cc, r.name) == 0)
            cls = r.bit;
    // The prefix of the action wins over p_cardclass: "credit" with an action starting with
    // "ebtfs" is handled as EBTFS.
    const char *a = txn_req(txn, "action");
    if (a && K_str_istartswith(a, "ebtfs"))
        cls = CARDCLASS_EBTFS;
    if (a && K_str_istartswith(a, "ebtcb"))
        cls = CARDCLASS_EBTCB;
    // The food amount and flags checks read this class, so it has to be set before states 12 and
    // 13.
    txn->pos.requested_class = cls;
    if (!cls) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "Invalid card class: %s", cc);
        return SM_ERROR;
    }
    // The class is one bit and the merchant's classes are a mask; no common bit means the account
    // does not take this kind of card.
    if (!(cls & merch_card_classes(txn))) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "Merchant account does not support card class: %s", cc);
        return SM_ERROR;
    }
    return SM_NEXT;
}

// Applies to txnrequest and txnstart only. The action has to belong to a known class and the user
// needs permission for it. A void passes only when the merchant takes Interac.
int verify_action(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    if (!(txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART)))
        return SM_NEXT;
    const char *a = txn_req(txn, "action");
    if (empty(a)) {
        answer(txn, RESULT_MISSING_PARAM, "Missing parameter: action");
        return SM_ERROR;
    }
    if (txn_action_class(txn) == ACTION_CLASS_NONE ||
        (K_str_icmp(a, "void") == 0 && !(merch_card_classes(txn) & CARDCLASS_INTERAC))) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "action '%s' is not valid for a txnrequest", a);
        return SM_ERROR;
    }
    // Permission is checked for the effective action, which may differ from the one sent; the sent
    // one is used when there is none. The refusal below still prints eff, so it is freed after
    // that.
    char *eff = txn_effective_action(txn);
    const bool ok = merch_user_may(txn, eff ? eff : a);
    if (!ok)
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "User does not have permission for action '%s'", eff ? eff : a);
    K_free(eff);
    return ok ? SM_NEXT : SM_ERROR;
}

int verify_amount(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    if (!(txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH)))
        return SM_NEXT;
    char text[256];
    // A txnstart has no amount yet; its other amounts are checked now, before
    // the card is asked for.
    const uint32_t rc = txn->pos.action == ACTION_TXNSTART ? verify_extra_amounts_check(txn, text, sizeof text)
                                                        : verify_amount_check(txn, text, sizeof text);
    if (rc == RESULT_SUCCESS)
        return SM_NEXT;
    answer(txn, rc, text);
    return SM_ERROR;
}

// Comes after the amount state, so the amount that the food amount is compared with has already
// been checked and rewritten.
int verify_food_amount(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    char text[256];
    const uint32_t rc = verify_food_amount_check(txn, text, sizeof text);
    if (rc == RESULT_SUCCESS)
        return SM_NEXT;
    answer(txn, rc, text);
    return SM_ERROR;
}

int verify_flags(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    if (txn->pos.action == ACTION_PASSTHROUGHMAC) {
        txn->pos.flags = FLAG_DEVICEONLY;
        return SM_NEXT;
    }
    char text[256];
    const uint32_t rc = verify_flags_check(txn, text, sizeof text);
    if (rc == RESULT_SUCCESS)
        return SM_NEXT;
    answer(txn, rc, text);
    return SM_ERROR;
}

// Picks the machine that does the work after verification and leaves it in core.action_flow.
int verify_choose_flow(void *data, uint32_t *)
{
    txn_t *txn = T(data);
    K_state_machine_t *flow = nullptr;
    if (txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART)) {
        if (txn->pos.action == ACTION_TXNSTART)
            txn->pos.split_mode = SPLIT_ASKED;
        // Without a device, or with the guionly flag, the transaction runs through the dialog
        // instead.
        const bool device = txn->dev.device && !(txn->pos.flags & FLAG_GUIONLY);
        flow = flow_build_slot(device ? FLOW_SLOT_TRANSACTION : FLOW_SLOT_TRANSACTION_GUI);
    } else {
        flow = flow_build_action(txn->pos.action);
    }
    if (!flow) {
        answer(txn, RESULT_INTERNAL_ERROR, "Cannot process action");
        return SM_ERROR;
    }
    // The earlier flow is dropped only now that its successor exists; a failed build above leaves
    // action_flow as it was.
    K_state_machine_destroy(txn->core.action_flow);
    txn->core.action_flow = flow;
    // The merchant does EMV but the device cannot, so the card is marked as a fallback from the
    // start. merchinfo is tested before merch_features is asked.
    if (txn->dev.device && txn->flow.merchinfo && (txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART)) &&
        (merch_features(txn) & MERCH_FEATURE_EMV) && !(txn->dev.caps & KD_CAP_EMV))
        txn->card.emv_fallback = 1;
    return SM_NEXT;
}

int pass_state(void *, uint32_t *) { return SM_NEXT; }

// A sub-machine state filled from the flow registry; a slot nobody
// registered passes (the dispatch refuses the actions that need it).
void insert_slot(K_state_machine_t *m, uint32_t id, const char *descr, enum flow_slot slot, K_state_pre_t pre)
{
    // The state is inserted either way, so its number and any jump to it stay valid. A slot
    // without a flow loses its pre check too, as there is nothing to hold back.
    K_state_machine_t *sub = flow_build_slot(slot);
    if (sub) {
        K_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, nullptr, nullptr, nullptr);
        K_state_machine_destroy(sub);
    } else {
        K_state_machine_insert_state(m, id, 0, descr, pass_state, nullptr, nullptr);
    }
}

// An empty range counts as digits, so amount_normalise tests for emptiness itself. A sign is not a
// digit, which is why no negative amount gets through.
bool digits_only(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Writes 1005 as "10.05" and 7 as "0.07". The value must not be negative, since the remainder
// would carry a sign of its own; amounts from amount_normalise never are.
void cents_text(int64_t cents, char *buf, size_t size)
{
    K_snprintf(buf, size, "%" PRId64 ".%02" PRId64, cents / 100, cents % 100);
}

// The refusal of a request's amount that amount_normalise did not take,
// or took as more than the card can hold (why 3).
void amount_refusal(char *buf, size_t len, const char *key, int why)
{
    if (why == 1)
        K_snprintf(buf, len, "Invalid parameter: %s is not a monetary format", key);
    else if (why == 2)
        K_snprintf(buf, len, "Invalid parameter: %s could not be determined", key);
    else
        K_snprintf(buf, len, "Invalid parameter: %s cannot be more than " TXN_MAX_TOTAL_TEXT, key);
}

} // namespace

extern "C" {

// Reads a decimal text into cents and returns 1, or returns 0 with the reason in why: 1 for a bad
// form, 2 for fractions of a cent, 3 for too large. "10", "10.0" and "10.000" all give 1000, while
// "10.005" gives reason 2. A successful result may still exceed TXN_MAX_TOTAL_CENTS, so callers
// that have a limit compare it themselves.
int amount_normalise(const char *text, int64_t *cents, int *why)
{
    *cents = 0;
    *why = 1;
    if (!text)
        return 0;
    // Digits, and a point only with digits on both sides: " 10.00", "10."
    // and ".50" are no amounts. A value is read as it is, never guessed at.
    const std::string s(text);
    // Without a point, dot is npos and units takes the whole text. A second point ends up in dec
    // and fails the digits test, so "1.2.3" is refused.
    const size_t dot = s.find('.');
    const std::string units = s.substr(0, dot);
    const std::string dec = dot == std::string::npos ? "" : s.substr(dot + 1);
    if (units.empty() || (dot != std::string::npos && dec.empty()) || !digits_only(units.data(), units.size()) ||
        !digits_only(dec.data(), dec.size()))
        return 0;
    // More than two decimals is only an amount when the extra digits are 0.
    bool below_cents = false;
    // Starts at the third decimal: "10.500" is fine, "10.505" is not. The result is only noted
    // here, because the refusal depends on the size of the amount.
    for (size_t i = 2; i < dec.size(); i++)
        below_cents |= dec[i] != '0';
    // An amount too large for the cents' 64 bits is still an amount: too
    // large, which is what the caller says of it.
    *why = 3;
    // Twenty nines overflow in this loop and return with why still at 3.
    int64_t v = 0;
    for (char c : units)
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
            return 0;
    // A missing decimal counts as 0: for "10.5" frac becomes 5 and then 50, and the amount 10 *
    // 100 + 50 = 1050.
    int64_t frac = 0;
    for (size_t i = 0; i < 2; i++)
        frac = frac * 10 + (i < dec.size() ? dec[i] - '0' : 0);
    // Units that fit can still overflow once scaled to cents, so both steps are checked again.
    if (__builtin_mul_overflow(v, 100, &v) || __builtin_add_overflow(v, frac, &v))
        return 0;
    // Fractions of a cent cannot be charged, but past the largest total a
    // card holds the amount is too large whatever its last digits.
    if (below_cents) {
        *why = v >= TXN_MAX_TOTAL_CENTS ? 3 : 2;
        // v no longer holds the dropped fraction, so a v equal to the maximum stands for an amount
        // just above it. That is why the test uses >= here and the callers use >.
        return 0;
    }
    *cents = v;
    *why = 0;
    return 1;
}

// Trims and completes the text and then leaves the reading to amount_normalise: " 7. " becomes
// "7.0" and 700 cents, ".50" becomes "0.50" and 50 cents. It returns 0 with cents at 0 when the
// text is still no amount.
int amount_read_answer(const char *text, int64_t *cents)
{
    // The payment server's own amounts are read as it has always written
    // them: blanks around the value, "7." and ".50" are still amounts. An
    // approval is never taken back over the form of its amount.
    *cents = 0;
    if (!text)
        return 0;
    std::string s(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front()))
        s.erase(s.begin());
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    // The size test keeps a lone "." from being turned into zero; it reaches amount_normalise
    // unchanged and is refused.
    if (s.size() > 1 && s.front() == '.')
        s.insert(s.begin(), '0');
    else if (s.size() > 1 && s.back() == '.')
        s.push_back('0');
    int why = 0;
    return amount_normalise(s.c_str(), cents, &why);
}

// The request's own amount.
uint32_t check_amount_key(txn_t *txn, char *buf, size_t len)
{
    const char *amount = txn_req(txn, "amount");
    if (txn_action_takes_amount(txn)) {
        if (empty(amount)) {
            // An action may take an amount without needing one; the request then goes on without
            // it.
            if (!txn_amount_required(txn))
                return RESULT_SUCCESS;
            K_snprintf(buf, len, "Missing parameter: amount is required");
            return RESULT_MISSING_PARAM;
        }
        int64_t cents = 0;
        int why = 0;
        // The card is asked for the amount in EMV's 12 digits: an amount it
        // cannot hold would be approved for one sum and shown for another.
        if (amount_normalise(amount, &cents, &why) && cents > TXN_MAX_TOTAL_CENTS)
            why = 3;
        // why is 0 only for an amount that was read and is within the limit, so this one test
        // covers bad form, fractions of a cent and excess.
        if (why) {
            amount_refusal(buf, len, "amount", why);
            return RESULT_INVALID_PARAM;
        }
        // "0.00" is well formed and gets past amount_normalise, so zero needs its own refusal.
        if (cents == 0) {
            K_snprintf(buf, len, "Invalid parameter: amount cannot be 0.00");
            return RESULT_INVALID_PARAM;
        }
        char norm[32];
        cents_text(cents, norm, sizeof norm);
        // The request now carries the normal form, "10" as "10.00", and that is what later checks
        // and the rest of the flow read.
        K_hash_dict_insert(txn->pos.request, "amount", norm);
        return RESULT_SUCCESS;
    }
    if (!amount)
        return RESULT_SUCCESS;
    // This action takes no amount. One below 1 by K_atofi100 is removed from the request and
    // tolerated; anything higher is refused.
    if (K_atofi100(amount) < 1) {
        K_hash_dict_remove(txn->pos.request, "amount");
        return RESULT_SUCCESS;
    }
    K_snprintf(buf, len, "Invalid parameter: amount cannot be specified");
    return RESULT_INVALID_PARAM;
}

// Stops at the first amount it refuses and names its key. Accepted ones are written back in normal
// form as it goes, so a refusal can leave earlier keys already rewritten.
uint32_t verify_extra_amounts_check(txn_t *txn, char *buf, size_t len)
{
    // The amounts besides "amount" that a request carries to the payment
    // server: the point of sale's tip and cashback (which the total adds to
    // the amount) and the payment server's own extra amount, cashback
    // amount and tax. Each is read as the amount is; an empty one is none.
    static const struct {
        const char *key;
        bool in_total;
    } keys[] = {{"tip", true}, {"cashback", true}, {"examount", false}, {"cashbackamount", false}, {"tax", false}};
    // Sums tip and cashback only. Each has passed the limit before it is added, so the sum stays
    // small enough for 64 bits.
    int64_t total = 0;
    bool added = false;
    for (const auto &k : keys) {
        const char *v = txn_req(txn, k.key);
        if (empty(v))
            continue;
        int64_t cents = 0;
        int why = 0;
        if (amount_normalise(v, &cents, &why) && cents > TXN_MAX_TOTAL_CENTS)
            why = 3;
        if (why) {
            amount_refusal(buf, len, k.key, why);
            return RESULT_INVALID_PARAM;
        }
        char norm[32];
        cents_text(cents, norm, sizeof norm);
        K_hash_dict_insert(txn->pos.request, k.key, norm);
        if (k.in_total) {
            total += cents;
            added = true;
        }
    }
    int64_t amount = 0;
    int why = 0;
    const char *a = txn_req(txn, "amount");
    // With an amount of 10.00, a tip of 2.00 and cashback of 5.00, 17.00 is held against the
    // limit. Nothing is compared when there is no amount, as with a txnstart.
    if (added && !empty(a) && amount_normalise(a, &amount, &why) && amount + total > TXN_MAX_TOTAL_CENTS) {
        K_snprintf(buf, len, "Invalid parameter: total amount cannot be more than " TXN_MAX_TOTAL_TEXT);
        return RESULT_INVALID_PARAM;
    }
    return RESULT_SUCCESS;
}

// The request's own amount goes first, since the second check adds tip and cashback to it. A
// refusal there ends the check and keeps its message in buf.
uint32_t verify_amount_check(txn_t *txn, char *buf, size_t len)
{
    const uint32_t rc = check_amount_key(txn, buf, len);
    return rc == RESULT_SUCCESS ? verify_extra_amounts_check(txn, buf, len) : rc;
}

uint32_t verify_food_amount_check(txn_t *txn, char *buf, size_t len)
{
    const char *food = txn_req(txn, "p_foodamount");
    // "maybe" counts as no food amount and falls through to the class check below. An empty value
    // does not: it is read as an amount and refused for its form.
    if (food && K_str_icmp(food, "maybe") != 0) {
        const char *amount = txn_req(txn, "amount");
        if (!amount) {
            K_snprintf(buf, len, "Invalid parameter: p_foodamount can only be specified with amount");
            return RESULT_INVALID_PARAM;
        }
        int64_t fc = 0, ac = 0;
        int why = 0;
        if (!amount_normalise(food, &fc, &why)) {
            amount_refusal(buf, len, "p_foodamount", why);
            return RESULT_INVALID_PARAM;
        }
        if (fc == 0) {
            K_snprintf(buf, len, "Invalid parameter: p_foodamount cannot be 0.00");
            return RESULT_INVALID_PARAM;
        }
        char ftext[32], atext[32];
        cents_text(fc, ftext, sizeof ftext);
        K_hash_dict_insert(txn->pos.request, "p_foodamount", ftext);
        // An amount that cannot be read counts as 0. As the food amount is above 0 by now, the
        // comparison below then refuses the request.
        if (!amount_normalise(amount, &ac, &why))
            ac = 0;
        cents_text(ac, atext, sizeof atext);
        // Equal amounts pass, so a purchase may be all food; 12.00 of food in an amount of 10.00
        // is refused.
        if (ac < fc) {
            K_snprintf(buf, len, "Invalid parameter: food amount ($%s) cannot be greater than amount ($%s)", ftext,
                       atext);
            return RESULT_INVALID_PARAM;
        }
        return RESULT_SUCCESS;
    }
    // Reached when the food amount is absent or "maybe": neither is enough for the EBTFS class.
    if (txn->pos.requested_class == CARDCLASS_EBTFS) {
        K_snprintf(buf, len, "Invalid parameter: p_foodamount must be specified with EBTFS cardclass");
        return RESULT_INVALID_PARAM;
    }
    return RESULT_SUCCESS;
}

// Stores the parsed flags in the record and then refuses combinations that contradict each other
// or the card.
uint32_t verify_flags_check(txn_t *txn, char *buf, size_t len)
{
    char err[256] = "";
    const uint32_t flags = flags_parse(txn_req(txn, "p_flags"), err, sizeof err);
    // Zero is the parser's sign of failure, with the reason in err. A request without flags is
    // FLAGS_NONE, which is a value of its own.
    if (flags == 0) {
        K_snprintf(buf, len, "Invalid parameter: %s", err);
        return RESULT_INVALID_PARAM;
    }
    txn->pos.flags = flags;
    if (flags == FLAGS_NONE)
        return RESULT_SUCCESS;
    if ((flags & FLAG_DEVICEONLY) && (flags & FLAG_GUIONLY)) {
        K_snprintf(buf, len, "deviceonly and guionly flags cannot be specified together");
        return RESULT_INVALID_USE;
    }
    // The mask has two bits set, and either one in the merchant's industry rules out keyed entry.
    if ((flags & FLAG_KEY) && (merch_industry(txn) & 160)) {
        K_snprintf(buf, len, "keyed entry cannot be used for this industry");
        return RESULT_INVALID_USE;
    }
    if ((flags & FLAG_CVV) && !(flags & FLAG_KEY)) {
        K_snprintf(buf, len, "cvv flags can only be specified with key flag");
        return RESULT_INVALID_USE;
    }
    // The remaining rules concern keyed entry only, so a request without the key flag is done
    // here.
    if (!(flags & FLAG_KEY))
        return RESULT_SUCCESS;
    if (txn->pos.requested_class & (CARDCLASS_DEBIT | CARDCLASS_EBTCB | CARDCLASS_INTERAC)) {
        const char *cc = txn_req(txn, "p_cardclass");
        K_snprintf(buf, len, "the specified card class (%s) cannot be keyed", cc ? cc : "");
        return RESULT_INVALID_USE;
    }
    const char *a = txn_req(txn, "action");
    // Needed besides the class test, because requested_class is not set from the action when
    // p_cardclass is absent.
    if (a && K_str_istartswith(a, "ebtcb")) {
        K_snprintf(buf, len, "EBT CB cannot be keyed");
        return RESULT_INVALID_USE;
    }
    return RESULT_SUCCESS;
}

// Both sides have to agree: a configured secret must be sent and match, and with none configured a
// request that sends one is refused.
uint32_t request_check_secret(txn_t *txn, char *buf, size_t len)
{
    const char *secret = config_get(CONFIG_PRAVINE_SHAREDSECRET);
    const char *given = txn_req(txn, "p_sharedsecret");
    if (!empty(secret)) {
        if (empty(given)) {
            K_snprintf(buf, len, "Missing parameter: p_sharedsecret");
            return RESULT_MISSING_PARAM;
        }
        if (!secret_equal(secret, given)) {
            K_snprintf(buf, len, "Invalid sharedsecret");
            return RESULT_INVALID_PARAM;
        }
        return RESULT_SUCCESS;
    }
    if (!empty(given)) {
        K_snprintf(buf, len, "Shared secret should not be provided");
        return RESULT_INVALID_PARAM;
    }
    return RESULT_SUCCESS;
}

// Sets pos.action, which the rest of the dispatch and the verification states go by, so it has to
// run before them.
uint32_t request_check_action(txn_t *txn, char *buf, size_t len)
{
    const char *a = txn_req(txn, "p_action");
    if (empty(a)) {
        K_snprintf(buf, len, "Missing parameter: p_action");
        return RESULT_MISSING_PARAM;
    }
    const uint32_t bit = action_from_name(a);
    if (!bit) {
        K_snprintf(buf, len, "Unrecognized p_action: %s", a);
        return RESULT_INVALID_PARAM;
    }
    txn->pos.action = bit;
    // Tests for the key and not its value, so even an empty amount is refused with a txnstart.
    if (bit == ACTION_TXNSTART && K_hash_dict_has(txn->pos.request, "amount")) {
        K_snprintf(buf, len, "Amount cannot be specified with txnstart");
        return RESULT_INVALID_PARAM;
    }
    return RESULT_SUCCESS;
}

// Checks only that the credentials are there and that the username has a colon, as in "shop:till".
// Whether the password is right is left to the "Checking password" state.
uint32_t request_check_credentials(txn_t *txn, char *buf, size_t len)
{
    const char *user = txn_req(txn, "username");
    if (empty(user)) {
        K_snprintf(buf, len, "Missing parameter: username");
        return RESULT_MISSING_PARAM;
    }
    if (!std::strchr(user, ':')) {
        K_snprintf(buf, len, "Username must specify a subuser");
        return RESULT_INVALID_PARAM;
    }
    char *pw = txn_password(txn);
    const bool has = pw && *pw;
    // The plain password is needed just for the emptiness test, so it is released before any
    // answer is written.
    securestore_plain_free(pw);
    if (!has) {
        K_snprintf(buf, len, "Missing parameter: password");
        return RESULT_MISSING_PARAM;
    }
    return RESULT_SUCCESS;
}

// Returns the machine to run, or nullptr when the record already has its answer. The order of the
// checks decides what each action needs, so moving one changes which requests are let through.
K_state_machine_t *request_dispatch(txn_t *txn)
{
    char text[512] = "";
    const char *a = txn_req(txn, "p_action");
    uint32_t rc;
    // A ping skips the secret check, and rc is then first set by the action check below.
    if (!(a && K_str_icmp(a, "ping") == 0) && (rc = request_check_secret(txn, text, sizeof text)) != RESULT_SUCCESS) {
        answer(txn, rc, text);
        return nullptr;
    }
    if ((rc = request_check_action(txn, text, sizeof text)) != RESULT_SUCCESS) {
        answer(txn, rc, text);
        return nullptr;
    }
    // Ping and version are answered before the configuration is looked at, so they work even when
    // it cannot be used.
    if (txn->pos.action == ACTION_PING) {
        answer(txn, RESULT_SUCCESS, "PONG");
        return nullptr;
    }
    if (txn->pos.action == ACTION_VERSION) {
        answer(txn, RESULT_SUCCESS, process_version_text());
        return nullptr;
    }
    // With an unusable configuration only a shutdown goes on; other actions get the
    // configuration's own error.
    if (config_status() != CONFIG_USABLE) {
        if (txn->pos.action == ACTION_SHUTDOWN)
            return flow_build_slot(FLOW_SLOT_SHUTDOWN);
        answer(txn, ini_error_code(config_status()), config_error_text());
        return nullptr;
    }
    // Lists are answered ahead of the credentials check and so need no username or password.
    if (answer_list(txn))
        return nullptr;
    if (txn->pos.action != ACTION_MODIFYCONFIG &&
        (rc = request_check_credentials(txn, text, sizeof text)) != RESULT_SUCCESS) {
        answer(txn, rc, text);
        return nullptr;
    }
    // Placed before the shutdown test, so that status, cancel and txnfinish still work for open
    // transactions while the process is shutting down.
    if (answer_direct(txn))
        return nullptr;
    if (process_shutdown_pending()) {
        answer(txn, RESULT_INVALID_USE, "Pravine is shutting down");
        return nullptr;
    }
    // Catches actions whose flow is not registered. Without this, insert_slot's passing states
    // would let them run on with a step left out.
    if (!flows_action_supported(txn)) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Action not supported by this build: %s",
                           action_name(txn->pos.action) ? action_name(txn->pos.action) : "");
        return nullptr;
    }
    // Modifyconfig and shutdown have flows of their own and do not pass through the verification
    // states.
    if (txn->pos.action == ACTION_MODIFYCONFIG)
        return flow_build_slot(FLOW_SLOT_MODIFY_CONFIG);
    if (txn->pos.action == ACTION_SHUTDOWN)
        return flow_build_slot(FLOW_SLOT_SHUTDOWN);
    // Built once (it depends only on the registered flows), run as an
    // instance per request.
    return flow_build_once(flow_verify_request);
}

// Builds the machine that takes a request through the checks in order and ends in
// verify_choose_flow. It holds no data of a single request: each handler gets the record as its
// data argument, which lets one built machine serve all requests.
K_state_machine_t *flow_verify_request(void)
{
    K_state_machine_t *m = K_state_machine_create(0, "Verify requested action", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, VR_START, 0, "Starting", verify_start, nullptr, nullptr);
    // The password comes before the merchant information, and both before the states that ask for
    // the merchant's features, card classes and permissions.
    insert_slot(m, VR_CHECK_PASSWORD, "Checking password", FLOW_SLOT_CHECK_PASSWORD, verify_password_gate);
    insert_slot(m, VR_MERCHANT_INFO, "Getting merchant information", FLOW_SLOT_MERCHANT_INFO, verify_password_gate);
    K_state_machine_insert_state(m, VR_DISPATCH_NONTXN, 0, "Dispatching non-transaction requests", verify_dispatch_nontxn, nullptr,
                                 nullptr);
    K_state_machine_insert_state(m, VR_TTID, 0, "Checking TTID", verify_ttid, nullptr, nullptr);
    // Only reached when verify_ttid leaves *next alone; verify_ttid_action then reads the reply.
    insert_slot(m, VR_CARDTYPE_TTID, "Requesting TTID information", FLOW_SLOT_CARDTYPE_TTID, nullptr);
    K_state_machine_insert_state(m, VR_TTID_ACTION, 0, "Processing TTID action", verify_ttid_action, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_PASSTHROUGH, 0, "Checking passthrough", verify_passthrough, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_CARD_CLASS, 0, "Verifying requested card class", verify_card_class, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_ACTION, 0, "Verifying action", verify_action, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_AMOUNT, 0, "Verifying amount", verify_amount, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_FOOD_AMOUNT, 0, "Verifying food amount", verify_food_amount, nullptr, nullptr);
    K_state_machine_insert_state(m, VR_FLAGS, 0, "Verifying flags", verify_flags, nullptr, nullptr);
    // Device and dialog are verified after the flags, since deviceonly and guionly are known only
    // from there on.
    insert_slot(m, VR_VERIFY_DEVICE, "Verifying device", FLOW_SLOT_VERIFY_DEVICE, nullptr);
    insert_slot(m, VR_VERIFY_GUI, "Verifying GUI", FLOW_SLOT_VERIFY_GUI, nullptr);
    K_state_machine_insert_state(m, VR_CHOOSE_FLOW, 0, "Transitioning to processing request", verify_choose_flow, nullptr,
                                 nullptr);
    return m;
}

} // extern "C"
