// Action classes of a request's "action": what kind of payment (or none)
// it asks for, and the action the payment server is sent for an EBT card.
#include <cstdint>

#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/names.h"
#include "pravine/txn.h"

extern "C" {

// Sorts a request's action name into a class number, which then decides the action sent for an EBT
// card and whether the action counts as financial or monetary. The name is looked up in a fixed
// table without regard to case, and a wrapper feeds the lookup from the transaction's request and
// card. Moving a name to another class therefore changes the later answers too.
uint32_t action_class_of(const char *action, uint32_t card_class)
{
    if (!action || !*action)
        return ACTION_CLASS_NONE;
    struct row {
        const char *name;
        uint32_t cls;
    };
    static const row rows[] = {
        {"sale", 1},        {"redemption", 1}, {"force", 1},      {"ebtcbcash", 1},    {"ebtcbsale", 1},
        {"ebtfssale", 1},   {"ebtfsvoucher", 1}, {"incremental", 1}, {"preauth", 1},    {"return", 2},
        {"merchreturn", 2}, {"reload", 2},     {"credit", 2},     {"ebtfsreturn", 2},  {"void", 2},
        {"balanceinq", 3},  {"ebtcbbalance", 3}, {"ebtfsbalance", 3}, {"avsonly", 4},   {"activate", 5},
        {"issue", 5},       {"admin", 7},      {"cardtype", 7},   {"cashout", 8},
    };
    // The card matters only for class 2: "return" with the gift bit set gives
    // ACTION_CLASS_GIFT_RETURN, while "sale" stays 1.
    for (const row &r : rows)
        if (K_str_icmp(action, r.name) == 0)
            return r.cls == 2 && (card_class & CARDCLASS_GIFT) ? static_cast<uint32_t>(ACTION_CLASS_GIFT_RETURN) : r.cls;
    return ACTION_CLASS_NONE;
}

uint32_t txn_action_class(const txn_t *txn) { return txn ? action_class_of(txn_req(txn, "action"), txn->card.card_class) : 0; }

char *txn_effective_action(const txn_t *txn)
{
    const char *a = txn_req(txn, "action");
    if (!a)
        return nullptr;
    // Must come before the class mapping: "ebtcbcash" is class 1 and would otherwise become
    // "ebtcbsale".
    if (K_str_istartswith(a, "ebt"))
        return K_strdup(a);
    const uint32_t cls = txn_action_class(txn);
    // Compares the whole value, not a bit, so a card class with further bits set keeps the
    // requested action.
    if (txn->card.card_class == CARDCLASS_EBTFS) {
        if (cls == 1) return K_strdup("ebtfssale");
        if (cls == 2) return K_strdup("ebtfsreturn");
        if (cls == 3) return K_strdup("ebtfsbalance");
    } else if (txn->card.card_class == CARDCLASS_EBTCB) {
        if (cls == 1) return K_strdup("ebtcbsale");
        if (cls == 2) return K_strdup("ebtcbreturn");
        if (cls == 3) return K_strdup("ebtcbbalance");
    }
    return K_strdup(a);
}

int txn_action_is_financial(const txn_t *txn)
{
    switch (txn_action_class(txn)) {
    case 1: case 2: case 3: case 4: case 6: case 8: return 1;
    default: return 0;
    }
}

int txn_action_is_monetary(const txn_t *txn)
{
    // Differs from the financial test: "activate" (5) passes only here, "balanceinq" (3) only
    // there.
    const uint32_t c = txn_action_class(txn);
    return c != 3 && c != 4 && c != 7;
}

} // extern "C"
