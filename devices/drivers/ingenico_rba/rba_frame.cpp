// The RBA driver's frame: rba_init fills the device's slots and settings;
// each slot checks the device (version supported, no chip transaction
// running, or one running), clears the operation parameters, stores its
// arguments and installs its machine. Also clearing the op parameters, the
// pole update that runs beside an operation, and installing the machines
// (built once, guarded, run as instances).
//
// Invariant: a slot either accepts (1, machine installed or none needed)
// or refuses with a code and leaves the device as it found it, except for
// the parameters it cleared before an argument check that failed.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kstd/str.h"
#include "rba.h"

// ---------------------------------------------------------------- record

rba_data_t *rba_data(KD_t *dev)
{
    return dev ? static_cast<rba_data_t *>(dev->driver_data) : nullptr;
}

uint32_t rba_version(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    return rba ? rba->version : 0;
}

// Without a device or its record the answer is RBA_ENC_UNKNOWN rather than RBA_ENC_NONE, so a
// caller does not take a missing record for a terminal that sends clear card data.
int32_t rba_encryption(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    return rba ? rba->encryption : RBA_ENC_UNKNOWN;
}

// ---------------------------------------------------------------- op parameters

bool rba_emv_active(KD_t *dev)
{
    return rba_param_flag(dev, RBA_PARAM_EMV_ACTIVE);
}

// Removes what one operation left for the next. With session false the transaction type, the
// contactless mark, the chip transaction mark and the ICC device stay, which is what lets
// slot_payment_continue and slot_payment_complete pick up a payment begun by an earlier operation.
void rba_op_params_clear(KD_t *dev, bool session)
{
    if (!dev)
        return;
    // Fixed parameter ids. A parameter that is neither in this list nor among the four session
    // ones below outlives the operation, so a new per-operation parameter has to be added here or
    // removed by hand, as slot_payment_begin does with the card time-out.
    static const uint64_t ids[] = {1, 2, 4, 7, 8, 10, 13, 14, 15, 19, 21, 22, 23, 24, 25, 26, 27, 28,
                                   30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};
    for (uint64_t id : ids)
        rba_param_remove(dev, id);
    if (session)
        for (uint64_t id : {RBA_PARAM_TXN_TYPE, RBA_PARAM_CONTACTLESS, RBA_PARAM_EMV_ACTIVE, RBA_PARAM_ICC_DEVICE})
            rba_param_remove(dev, id);
}

// Drops the two marks that hold across operations: that the pole line was already set, and that
// the payment was started without an amount. Both slot_open and slot_open_ipclient call it, so a
// fresh connection begins without them.
void rba_op_params_clear_session(KD_t *dev)
{
    rba_param_remove(dev, RBA_PARAM_POLE_SET);
    rba_param_remove(dev, RBA_PARAM_NO_AMOUNT);
}

// ---------------------------------------------------------------- logs

void rba_log_unexpected(KD_t *dev, long long id, size_t len, bool subtype)
{
    if (id < 0 || len == 0)
        return;
    // Only the id and the length are written, not the content, because an unexpected message may
    // carry card data.
    dev_log(dev, KD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", subtype ? "sub-" : "", id,
            len);
}

// ---------------------------------------------------------------- machines

K_state_machine_t *rba_sm_request(const char *name, K_state_handler_t send, K_state_handler_t reply)
{
    // The shape shared by the simple exchanges: the send handler sends and returns SM_NEXT, and
    // the reply handler answers SM_WAIT until its message has come. Both handlers get the device
    // through their data pointer and keep nothing of their own, so one built machine can serve
    // several devices.
    return rba_machine(name, {
        kd_sm_st(1, "Sending request", send),
        kd_sm_st(2, "Processing response", reply),
    });
}

// A failure must never read as SUCCESS: the operation's machine runs inside
// this guard, whose post-step gives a failure without a code of its own
// the code DEVICE_ERROR.
int rba_guard(void *data, int status, uint32_t *)
{
    return op_guard_status(rba_dev(data), status, "RBA", 0);
}

namespace {

// Each operation's machine is built once and installed as an instance (its
// own run over the shared states): building and copying the machines for
// every operation cost more than running them. The builders take nothing
// and read nothing, so what they make never changes.
struct sm_free {
    void operator()(K_state_machine_t *m) const { K_state_machine_destroy(m); }
};

// Finds the machine by the address of its builder and builds it on first use. The lock is held
// while the builder runs and std::mutex is not recursive, so a builder must not call rba_instance
// itself.
K_state_machine_t *shared_instance(rba_builder_t builder)
{
    static std::mutex lock;
    // The map owns the built machines for the life of the process. The instances share their
    // states, so an entry must not be erased while an operation may still run on it.
    static std::map<rba_builder_t, std::unique_ptr<K_state_machine_t, sm_free>> built;
    std::lock_guard<std::mutex> hold(lock);
    auto it = built.find(builder);
    if (it == built.end()) {
        std::unique_ptr<K_state_machine_t, sm_free> sm(builder());
        // A failed build is not stored, so the next operation with this builder tries again.
        if (!sm)
            return nullptr;
        // If the map cannot allocate its node, sm still owns the machine and frees it on return.
        // The exception is turned into a null pointer here, so the slots do not throw for it.
        try {
            it = built.emplace(builder, std::move(sm)).first;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return K_state_machine_instance(it->second.get());
}

} // namespace

K_state_machine_t *rba_instance(rba_builder_t builder)
{
    return builder ? shared_instance(builder) : nullptr;
}

// ---------------------------------------------------------------- slot checks

namespace {

// "version": the device's RBA version may run the operation.
int check_version(KD_t *dev)
{
    // Also the null check of the slots that call it first: a null device has no record, so they
    // return KD_RESULT_INVALIDUSE before they touch dev.
    const rba_data_t *rba = rba_data(dev);
    if (!rba)
        return KD_RESULT_INVALIDUSE;
    return rba->version_supported ? KD_RESULT_SUCCESS : KD_RESULT_VERSIONNOTSUPPORTED;
}

// "barred": not while a chip transaction runs.
int check_not_in_payment(KD_t *dev)
{
    return rba_emv_active(dev) ? KD_RESULT_CANNOTRUN : KD_RESULT_SUCCESS;
}

// Clears the parameters, then installs the machine.
int accept(KD_t *dev, rba_builder_t builder)
{
    // accept makes no check of its own, so a caller that must be refused during a chip transaction
    // has to test that first. The clear takes the session parameters too, including the chip
    // transaction mark. It comes before the install so that the new machine does not read
    // leftovers of the last operation.
    rba_op_params_clear(dev, true);
    return op_install(dev, rba_guard, rba_instance(builder));
}

// ---------------------------------------------------------------- slots

uint32_t slot_capabilities(KD_t *dev)
{
    return rba_capabilities(dev);
}

// Needs no supported version, only that no chip transaction runs.
int slot_set_language(KD_t *dev)
{
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    return accept(dev, rba_sm_set_language);
}

// Runs without the version and payment checks and clears the marks that outlive single operations
// as well, so nothing remembered from an earlier connection steers this one.
int slot_open(KD_t *dev)
{
    rba_op_params_clear(dev, true);
    rba_op_params_clear_session(dev);
    return op_install(dev, rba_guard, rba_instance(rba_sm_open));
}

// Same steps as slot_open with another machine; a change to what opening clears belongs in both.
int slot_open_ipclient(KD_t *dev)
{
    rba_op_params_clear(dev, true);
    rba_op_params_clear_session(dev);
    return op_install(dev, rba_guard, rba_instance(rba_sm_open_ipclient));
}

// Goes through accept and so, unlike the two slots above, does not call
// rba_op_params_clear_session.
int slot_open_reboot(KD_t *dev)
{
    return accept(dev, rba_sm_open_reboot);
}

int slot_heartbeat(KD_t *dev)
{
    return accept(dev, rba_sm_heartbeat);
}

// No check, so a terminal with an unsupported version or a running chip transaction can still be
// closed.
int slot_close(KD_t *dev)
{
    return accept(dev, rba_sm_close);
}

// The unique_ptr takes the record over and frees it at the end of the scope. device_info is a C
// dictionary and is destroyed by hand before that. Clearing driver_data first makes rba_data
// answer null from here on, which the helpers above treat as a device without a record.
void slot_destroy(KD_t *dev)
{
    std::unique_ptr<rba_data_t> rba(rba_data(dev));
    dev->driver_data = nullptr;
    if (rba)
        K_hash_dict_destroy(rba->device_info);
}

int slot_reboot(KD_t *dev)
{
    return accept(dev, rba_sm_reboot);
}

// "needs payment": a chip transaction runs.
int check_in_payment(KD_t *dev)
{
    return rba_emv_active(dev) ? KD_RESULT_SUCCESS : KD_RESULT_CANNOTRUN;
}

// The first of the payment steps. It does not refuse when a chip transaction is marked as running:
// the clear with session true drops that mark and the payment starts afresh. The arguments are
// stored after the clear, since the transaction type is one of the parameters it removes.
int slot_payment_begin(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    // What an earlier payment start left must not steer this payment: a
    // card time-out (begin waits for the card without one) and the
    // no-amount mark (it would make the completion ignore a decline).
    rba_param_remove(dev, RBA_PARAM_CARD_TIMEOUT);
    rba_param_remove(dev, RBA_PARAM_NO_AMOUNT);
    rba_param_set_u64(dev, RBA_PARAM_TXN_TYPE, txn_type);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT, amount);
    rba_param_set_u64(dev, RBA_PARAM_INTERFACES, ifaces);
    // Not known yet at this point; slot_payment_continue sets the real value together with the
    // final amount.
    rba_param_set_flag(dev, RBA_PARAM_IS_DEBIT, false);
    return op_install(dev, rba_guard, rba_instance(rba_sm_begin_payment));
}

// Unlike slot_payment_begin it stores a card time-out and the no-amount mark, and both are written
// on every call, so values of an earlier start are replaced rather than removed.
int slot_payment_start(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_u64(dev, RBA_PARAM_TXN_TYPE, txn_type);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT, amount);
    rba_param_set_u64(dev, RBA_PARAM_INTERFACES, ifaces);
    // A negative time-out means the default of 150000 ms, two and a half minutes. So -1 gives
    // 150000, 30000 stays 30000, and 0 is passed on as 0. The test has to come before the cast,
    // which would turn -1 into a huge unsigned number.
    rba_param_set_u64(dev, RBA_PARAM_CARD_TIMEOUT, timeout_ms < 0 ? 150000 : static_cast<uint64_t>(timeout_ms));
    // Written for both outcomes: amount 0 sets the mark, amount 500 stores false over an older
    // true. slot_payment_continue reads it to choose its machine.
    rba_param_set_flag(dev, RBA_PARAM_NO_AMOUNT, amount == 0);
    return op_install(dev, rba_guard, rba_instance(rba_sm_starting_payment));
}

// A payment start that takes the magnetic stripe only. Amount 0 sets the no-amount mark and -1
// selects the 150000 ms default.
int slot_nonfinancial_swipe(KD_t *dev)
{
    return slot_payment_start(dev, KD_TXN_NON_FINANCIAL, 0, KD_IFACE_MSR, -1);
}

int slot_payment_start_cancel(KD_t *dev)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    // The parameters are left as they are, so the cancel machine still finds those of the start it
    // is to end.
    return op_install(dev, rba_guard, rba_instance(rba_sm_emv_start_cancel));
}

// The second step of a chip payment. It is refused unless the chip transaction mark is set, and it
// brings the amount and debit choice that apply from here.
int slot_payment_continue(KD_t *dev, uint64_t amount, uint32_t is_debit)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    // session must be false: clearing the chip transaction mark here would make the later
    // slot_payment_complete fail in check_in_payment with KD_RESULT_CANNOTRUN.
    rba_op_params_clear(dev, false);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT, amount);
    rba_param_set_flag(dev, RBA_PARAM_IS_DEBIT, is_debit != 0);
    // The mark comes from the start, not from the amount given here: a payment started with 0 and
    // continued with 500 still takes this branch. There is no host to ask for it, so a fixed "host
    // unreachable" answer is stored and the quick-remove machine runs in place of the normal one.
    if (rba_param_flag(dev, RBA_PARAM_NO_AMOUNT)) {
        rba_param_set_str(dev, RBA_PARAM_ICC_HOST, EMV_HOST_UNREACHABLE_TLV);
        return op_install(dev, rba_guard, rba_instance(rba_sm_continue_quick_remove));
    }
    return op_install(dev, rba_guard, rba_instance(rba_sm_continue_payment));
}

int slot_payment_complete(KD_t *dev, const char *host_tlv, uint32_t offline)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, false);
    // A null answer is stored as an empty text, so the machine finds the parameter set in both
    // cases and no null pointer is passed on.
    rba_param_set_str(dev, RBA_PARAM_ICC_HOST, host_tlv ? host_tlv : "");
    rba_param_set_flag(dev, RBA_PARAM_COMPLETE_FLAG, offline != 0);
    return op_install(dev, rba_guard, rba_instance(rba_sm_complete_payment));
}

// verify is a set of KD_KEYED_VERIFY bits. The slot stores it unchecked; the keyed payment machine
// uses it to configure the prompt and to decide whether the security code and the ZIP code are
// asked as separate steps.
int slot_keyed(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t verify)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_u64(dev, RBA_PARAM_TXN_TYPE, txn_type);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT, amount);
    rba_param_set_u64(dev, RBA_PARAM_KEYED_VERIFY, verify);
    return op_install(dev, rba_guard, rba_instance(rba_sm_keyed_payment));
}

// Neither argument is judged here. A key type of 0 or a missing account is accepted by the slot
// and reported later by pin_type, as a failure of the running operation.
int slot_pin(KD_t *dev, const char *account, uint32_t key_type)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_str(dev, RBA_PARAM_PIN_ACCOUNT, account ? account : "");
    rba_param_set_u64(dev, RBA_PARAM_PIN_KEY_TYPE, key_type);
    return op_install(dev, rba_guard, rba_instance(rba_sm_pin));
}

// The slots that take no argument of their own: version, not during a
// chip transaction, parameters cleared.
int accept_checked(KD_t *dev, K_state_machine_t *(*builder)())
{
    // The version is tested before the payment, so a device that fails both reports the version.
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    return accept(dev, builder);
}

int slot_signature(KD_t *dev)
{
    return accept_checked(dev, rba_sm_signature);
}

int slot_get_loadidentifier(KD_t *dev)
{
    return accept_checked(dev, rba_sm_get_loadid);
}

int slot_input(KD_t *dev, uint32_t input_type)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_u64(dev, RBA_PARAM_INPUT_TYPE, input_type);
    return op_install(dev, rba_guard, rba_instance(rba_sm_input));
}

int slot_cardclass(KD_t *dev, uint32_t classes)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_u64(dev, RBA_PARAM_CARD_CLASSES, classes);
    return op_install(dev, rba_guard, rba_instance(rba_sm_cardclass));
}

// Gives the typed destroy function the void pointer signature that rba_param_set_ptr takes.
void destroy_list(void *list)
{
    K_list_u64_destroy(static_cast<K_list_u64_t *>(list));
}

// Takes a copy of the amounts, because the machine runs after this call has returned and the
// caller's list may be gone by then.
int slot_select_amount(KD_t *dev, uint32_t amount_type, uint32_t txn_type, uint64_t amount,
                       const K_list_u64_t *amounts, uint32_t allow_other)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    K_list_u64_t *copy = K_list_u64_create(0);
    if (!copy)
        return KD_RESULT_GENERICFAIL;
    // A null list gives an empty copy, so the machine gets a list in either case.
    for (size_t i = 0; amounts && i < K_list_u64_count(amounts); ++i)
        K_list_u64_append(copy, K_list_u64_get(amounts, i));
    rba_param_set_u64(dev, RBA_PARAM_TXN_TYPE, txn_type);
    // From here the parameter owns the copy and releases it through destroy_list; the slot must
    // not free it.
    rba_param_set_ptr(dev, RBA_PARAM_AMOUNT_LIST, copy, destroy_list);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT_KIND, amount_type);
    rba_param_set_flag(dev, RBA_PARAM_OTHER_ALLOWED, allow_other != 0);
    rba_param_set_u64(dev, RBA_PARAM_AMOUNT, amount);
    return op_install(dev, rba_guard, rba_instance(rba_sm_select_amount));
}

int slot_confirm(KD_t *dev, const char *prompt)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    if (!prompt || !*prompt)
        return KD_RESULT_INVALIDUSE;
    rba_param_set_str(dev, RBA_PARAM_PROMPT, prompt);
    return op_install(dev, rba_guard, rba_instance(rba_sm_confirm));
}

int slot_load(KD_t *dev, uint32_t full_load)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    if (full_load)
        rba_param_set_flag(dev, RBA_PARAM_FULL_LOAD, true);
    return op_install(dev, rba_guard, rba_instance(rba_sm_device_load));
}

void destroy_dict(void *dict)
{
    K_hash_dict_destroy(static_cast<K_hash_dict_t *>(dict));
}

// The E2E key package: pieces "key:value" separated by "|"; keys compare
// without case; pieces that are no pair are ignored.
int slot_load_e2e_keys(KD_t *dev, const char *package, uint32_t reload)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    // A null or empty package is not split at all and ends in the failure below.
    K_list_str_t *pieces = package && *package ? K_list_str_split(package, "|") : nullptr;
    if (!pieces || K_list_str_count(pieces) == 0) {
        K_list_str_destroy(pieces);
        return KD_RESULT_GENERICFAIL;
    }
    // If this allocation fails the loop does not run, the pieces are still released, and the
    // failure is returned only after that.
    K_hash_dict_t *dict = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (size_t i = 0; dict && i < K_list_str_count(pieces); ++i) {
        K_list_str_t *pair = K_list_str_split(K_list_str_get(pieces, i), ":");
        // Exactly two parts make a pair: "id:77" is stored, while "junk" with one part is skipped.
        // When no piece is a pair the machine is installed with an empty dictionary.
        if (pair && K_list_str_count(pair) == 2)
            K_hash_dict_insert(dict, K_list_str_get(pair, 0), K_list_str_get(pair, 1));
        K_list_str_destroy(pair);
    }
    K_list_str_destroy(pieces);
    if (!dict)
        return KD_RESULT_GENERICFAIL;
    // Shares the parameter that slot_load uses for its full load.
    if (reload)
        rba_param_set_flag(dev, RBA_PARAM_FULL_LOAD, true);
    rba_param_set_ptr(dev, RBA_PARAM_E2E_PACKAGE, dict, destroy_dict);
    return op_install(dev, rba_guard, rba_instance(rba_sm_load_e2e_keys));
}

int slot_display_string(KD_t *dev, const char *text)
{
    // This slot skips check_version, which elsewhere turns a null device away, so it tests the
    // pointer itself.
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    // No text is a valid request here, not an error: it runs the machine that clears the screen.
    if (!text || !*text)
        return op_install(dev, rba_guard, rba_instance(rba_sm_clear_screen));
    // The device shows one line of 24 characters.
    rba_param_set_str(dev, RBA_PARAM_PROMPT, std::string_view(text).substr(0, 24));
    return op_install(dev, rba_guard, rba_instance(rba_sm_display_string));
}

int slot_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *device_name)
{
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    // Comes after the clear, like the arguments of the other slots, so that the clear cannot
    // remove what is prepared for the machine.
    rba_file_write_prepare(dev, data, static_cast<size_t>(size), device_name);
    return op_install(dev, rba_guard, rba_instance(rba_sm_upload_file_op));
}

int slot_print(KD_t *dev, const uint8_t *data, uint64_t size)
{
    if (int rc = check_version(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_print_prepare(dev, data, static_cast<size_t>(size));
    return op_install(dev, rba_guard, rba_instance(rba_sm_print));
}

// No machine: the answer is what the last device information read.
int slot_info(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    return op_answer_copy(dev, rba ? rba->device_info : nullptr);
}

// Answers at once without a machine. The slot returns KD_RESULT_SUCCESS in both cases, because the
// request itself was accepted; whether a list was found stands in the device's result.
int slot_loas(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    const char *kernel_text = rba ? K_hash_dict_get(rba->device_info, "device_kernver") : nullptr;
    uint64_t kernel = 0;
    std::string csv;
    // The order matters: kernel_text is only non-null when the record exists, so rba->model is not
    // reached with a null record, and kernel is not used before it was parsed.
    if (!kernel_text || K_str_to_uint64(kernel_text, 10, &kernel) != K_OK ||
        !rba_loa_csv(kernel, rba->model, csv)) {
        rba_set_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return KD_RESULT_SUCCESS;
    }
    dev->result = KD_RESULT_SUCCESS;
    K_hash_dict_insert(dev->result_dict, "loa", csv.c_str());
    return KD_RESULT_SUCCESS;
}

int slot_set_datetime(KD_t *dev, int64_t now_s)
{
    if (int rc = check_not_in_payment(dev); rc != KD_RESULT_SUCCESS)
        return rc;
    rba_op_params_clear(dev, true);
    rba_param_set_i64(dev, RBA_PARAM_TIMESTAMP, now_s);
    return op_install(dev, rba_guard, rba_instance(rba_sm_set_datetime));
}

int slot_remove_card(KD_t *dev)
{
    return accept(dev, rba_sm_remove_card);
}

// The pole update task: it runs between two runs of whatever operation is
// active and awaits no answer.
void pole_task(KD_t *dev)
{
    // The parameter works as a mailbox for one text. Two updates queued before the task runs leave
    // only the newer text; the first task sends it and the second finds nothing.
    const char *text = rba_param_str(dev, RBA_PARAM_POLE_TEXT);
    if (!text)
        return; // a later update already sent the line
    // On a closed device the text is dropped rather than kept for the next connection. An empty
    // text sends "15.8" in place of a display line.
    if (dev->io && dev->is_open)
        rba_send(dev, *text ? "28.90000104" + std::string(text) : std::string("15.8"));
    // Only now, since text points at the value stored under this parameter.
    rba_param_remove(dev, RBA_PARAM_POLE_TEXT);
}

// Not an operation: it may come while another operation runs.
int slot_update_pole(KD_t *dev, const char *text)
{
    // Neither clears parameters nor installs a machine, as either would disturb the operation that
    // may be running.
    const rba_data_t *rba = rba_data(dev);
    if (!rba)
        return KD_RESULT_INVALIDUSE;
    if (!rba_model_has_pole(rba->model))
        return KD_RESULT_FUNCNOTSUPPORTED;
    // A pole update while the cardholder is asked for a card gives them
    // the full card time-out again.
    if (rba_param_flag(dev, RBA_PARAM_CARD_PROMPT_UP) && K_event_timer_get_status(dev->timeout_timer))
        K_event_timer_reset(dev->timeout_timer, 0);
    // A null text counts as empty. The text is stored before the task is queued, so the task finds
    // it whenever it runs.
    rba_param_set_str(dev, RBA_PARAM_POLE_TEXT, rba_text_clean(text ? text : ""));
    return dev_queue_task(dev, pole_task) ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
}

void slot_io_attach(KD_t *dev, K_io_t *io)
{
    // Only a HID connection needs the report layer. The slot has no result to return, so a failure
    // to add it shows only in the log.
    if (dev->conn_type == KD_CONN_HID && ingenicohid_add(io) != K_OK)
        dev_log(dev, KD_LOG_ERROR, "%s", "Failed to add the INGENICOHID io layer");
}

// KD_OP_DONE_ENDED keeps the session parameters, so a payment start that ended normally leaves the
// chip transaction mark for the next step. Any other reason drops them, and a continue or complete
// after it is refused.
void slot_op_done(KD_t *dev, int reason)
{
    rba_op_params_clear(dev, reason != KD_OP_DONE_ENDED);
}

} // namespace

// ---------------------------------------------------------------- init

int rba_init(KD_t *dev)
{
    dev_set_reconnect(dev, 1000, 120, 1);
    dev_set_serial(dev, 115200, 0, 0);
    // The terminal repeats a reply whose ACK it missed: taken once.
    framing_stx_setup(dev, 3000, 1);
    // The unique_ptr frees the record if the dictionary cannot be made. Ownership goes to the
    // device only once both exist, so driver_data does not point at a record without its
    // dictionary; slot_destroy takes it back.
    auto rba = std::make_unique<rba_data_t>();
    rba->device_info = K_hash_dict_create(0);
    if (!rba->device_info)
        return 0;
    dev->driver_data = rba.release();

    kd_slots &s = dev->slots;
    // Resets the whole table first, so an operation this driver does not assign keeps its default
    // value and not one from before.
    s = kd_slots{};
    s.capabilities = slot_capabilities;
    s.set_language = slot_set_language;
    s.open = slot_open;
    s.open_ipclient = slot_open_ipclient;
    s.open_reboot = slot_open_reboot;
    s.heartbeat = slot_heartbeat;
    s.close = slot_close;
    s.destroy = slot_destroy;
    s.reboot = slot_reboot;
    s.payment_begin = slot_payment_begin;
    s.payment_start = slot_payment_start;
    s.payment_start_cancel = slot_payment_start_cancel;
    s.payment_continue = slot_payment_continue;
    s.payment_complete = slot_payment_complete;
    s.nonfinancial_swipe = slot_nonfinancial_swipe;
    s.keyed = slot_keyed;
    s.pin = slot_pin;
    s.signature = slot_signature;
    s.input = slot_input;
    s.cardclass = slot_cardclass;
    s.select_amount = slot_select_amount;
    s.confirm = slot_confirm;
    s.load_e2e_keys = slot_load_e2e_keys;
    s.display_string = slot_display_string;
    s.upload_file = slot_upload_file;
    s.print = slot_print;
    s.info = slot_info;
    s.loas = slot_loas;
    s.set_datetime = slot_set_datetime;
    s.get_loadidentifier = slot_get_loadidentifier;
    s.load = slot_load;
    s.remove_card = slot_remove_card;
    s.update_pole = slot_update_pole;
    s.io_attach = slot_io_attach;
    s.op_done = slot_op_done;
    return 1;
}
