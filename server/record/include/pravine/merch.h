/* What the record and the request checks read of the merchant information.
 * The flows' merchant-information cache hangs its own object on
 * txn->flow.merchinfo (opaque here) and registers these operations at start-up,
 * so the layers below the flows read it, and the record frees it, without
 * knowing the flows. Loop thread. */
#ifndef PRAVINE_MERCH_H
#define PRAVINE_MERCH_H

#include <stdint.h>

#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A NULL function (or no ops at all) means: every card class, every action
 * permitted, industry 0, features 0, contact EMV on. */
typedef struct merch_ops {
    uint32_t (*card_classes)(const txn_t *txn);
    int (*user_may)(const txn_t *txn, const char *action);
    uint32_t (*industry)(const txn_t *txn);
    uint32_t (*features)(const txn_t *txn);
    /* Adds the merchant's address, merch_id and merch_proc to the reply. */
    void (*add_reply_fields)(txn_t *txn);
    /* Frees txn->flow.merchinfo (called by txn_destroy). */
    void (*destroy)(merchinfo_t *info);
} merch_ops_t;
void flows_set_merch_ops(const merch_ops_t *ops);
uint32_t merch_card_classes(const txn_t *txn);
int merch_user_may(const txn_t *txn, const char *action);
uint32_t merch_industry(const txn_t *txn);
/* features bits (merch_features). */
enum { MERCH_FEATURE_EMV = 0x1, MERCH_FEATURE_INTERAC = 0x2, MERCH_FEATURE_CONTACTLESS = 0x8 };
uint32_t merch_features(const txn_t *txn);
void merch_add_reply_fields(txn_t *txn);
void merch_destroy(txn_t *txn);

#ifdef __cplusplus
}
#endif

#endif
