// Small pieces the PIN, MAC, prompt and signature flows share: wiping the
// plain copies of card secrets, the reversal step that undoes an approval,
// and the reversal reason a step gives.
#ifndef PRAVINE_FLOWS_PROMPTS_COMMON_H
#define PRAVINE_FLOWS_PROMPTS_COMMON_H

#include <string.h>

#include "kstd/common.h"
#include "kstd/containers.h"
#include "pravine/flow.h"
#include "pravine/registry.h"

namespace prompts {

// Overwrites a plain text before it is freed.
inline void wipe(char *s)
{
    if (s)
        explicit_bzero(s, strlen(s));
}

inline void wipe_free(char *s)
{
    wipe(s);
    K_free(s);
}

// Wipes every value of a result dictionary (PIN block, key serial number,
// MAC, signature image) and destroys it. The dictionary owns its values;
// overwriting them in place leaves the table itself intact until the end.
inline void wipe_destroy(K_hash_dict_t *d)
{
    if (!d)
        return;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        if (v)
            explicit_bzero(const_cast<char *>(v), strlen(v));
    K_hash_dict_destroy(d);
}

// The reason an approval is undone for: the first one set stays, so a
// reason found earlier (a lost connection, the clerk's cancel) is not
// overwritten by what the cancel then caused.
inline void set_reversal_reason(txn_t *txn, const char *reason)
{
    if (!txn->exchange.reversal_reason || !*txn->exchange.reversal_reason)
        txn->exchange.reversal_reason = reason;
}

// State id runs the reversal sub-flow with pre and post; without a
// registered reversal the state ends as post would after a failed reversal
// (fallback), so a flow never reads as having undone what it could not.
inline int insert_reversal(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_pre_t pre,
                           K_state_post_t post, K_state_handler_t fallback)
{
    if (K_state_machine_t *sub = flow_sub_build(FLOW_SUB_REVERSAL))
        return flow_insert_sub(m, id, ndescr, descr, sub, pre, post);
    return K_state_machine_insert_state(m, id, ndescr, descr, fallback, nullptr, nullptr);
}

// A question on the device as a machine of its own: start (ndescr), wait
// (ndescr), take the answer (p_status WORKING).
inline K_state_machine_t *question_flow(uint32_t ndescr, const char *name, const char *ask_descr,
                                        K_state_handler_t start, const char *wait_descr, const char *take_descr,
                                        K_state_handler_t take)
{
    K_state_machine_t *m = K_state_machine_create(ndescr, name, 0);
    if (!m)
        return nullptr;
    flow_insert_device_step_texts(m, 1, ndescr, ask_descr, start, wait_descr, 0, take_descr, take, nullptr);
    return m;
}

} // namespace prompts

#endif
