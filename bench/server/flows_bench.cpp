// What the merchant-information cache costs the flows: taking a merchant's
// cardparams answer (once per user a day) beside the CSV parse alone, and the
// deep copy every transaction gets, beside duplicating the request
// dictionary that every transaction record makes anyway. And what a sale's
// "Transaction" flow machine costs: building it (done once per registration),
// the instance of the built one each sale runs, and a deep copy of it (what
// an insert that copies pays).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kstd/containers.h"
#include "kstd/csv.h"
#include "kstd/sm.h"
#include "pravine/flows.h"
#include "pravine/flows_admin.h"
#include "pravine/flows_txn.h"
#include "pravine/merchinfo.h"

namespace {

// A merchant with twelve card types, merchant numbers, processors and EMV.
std::string cardparams_csv()
{
    static const char *const types[] = {"VISA", "MC", "AMEX", "DISC", "VISADEBIT", "MCDEBIT",
                                        "OTHERDEBIT", "EBT", "GIFT", "INTERAC", "JCB", "DINERS"};
    std::string csv = "cardtype,auth_merchid,auth_proc,indcode,emv\r\n";
    int n = 0;
    for (const char *t : types)
        csv += std::string(t) + ",4445" + std::to_string(100000 + n++) + ",FDMS,r,CONTACT|CONTACTLESS\r\n";
    return csv;
}

merchinfo_t *typical_record()
{
    merchinfo_t *m = merchinfo_new();
    const std::string csv = cardparams_csv();
    const char perms[] = "obscure,trantypes,admintypes\r\n1,sale|return|preauth|force|void|reversal|admin|cardtype|"
                         "emvcomplete|termload|balanceinq|activate,bt|settle|imageadd\r\n";
    char err[128];
    merchinfo_take_getperms(m, perms, std::strlen(perms), err, sizeof err);
    merchinfo_take_cardparams(m, csv.data(), csv.size(), err, sizeof err);
    K_hash_dict_t *term = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (const char *k : {"merch_name", "merch_addr1", "merch_addr2", "merch_phone", "merch_email", "merch_url"})
        K_hash_dict_insert(term, k, "Acme Hardware, 1 Main Street");
    merchinfo_take_termparams(m, term);
    K_hash_dict_destroy(term);
    return m;
}

void BM_CardparamsTake(benchmark::State &state)
{
    const std::string csv = cardparams_csv();
    char err[128];
    for (auto _ : state) {
        merchinfo_t *m = merchinfo_new();
        benchmark::DoNotOptimize(merchinfo_take_cardparams(m, csv.data(), csv.size(), err, sizeof err));
        merchinfo_free(m);
    }
}
BENCHMARK(BM_CardparamsTake);

void BM_CardparamsCsvParseOnly(benchmark::State &state)
{
    const std::string csv = cardparams_csv();
    for (auto _ : state) {
        K_csv_t *t = K_csv_parse(csv.data(), csv.size(), ',', '"', K_CSV_HEADER);
        benchmark::DoNotOptimize(t);
        K_csv_destroy(t);
    }
}
BENCHMARK(BM_CardparamsCsvParseOnly);

void BM_MerchinfoCopyPerTransaction(benchmark::State &state)
{
    merchinfo_t *m = typical_record();
    for (auto _ : state) {
        merchinfo_t *copy = merchinfo_dup(m);
        benchmark::DoNotOptimize(copy);
        merchinfo_free(copy);
    }
    merchinfo_free(m);
}
BENCHMARK(BM_MerchinfoCopyPerTransaction);

void BM_RequestDictDupPerTransaction(benchmark::State &state)
{
    K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
    const char *const keys[] = {"p_action", "p_flags", "p_device", "p_id", "username", "action", "amount",
                                "ticket", "clerkid", "stationid", "comments", "cardpresent", "p_language", "timeout"};
    for (const char *k : keys)
        K_hash_dict_insert(req, k, "value-of-a-typical-length");
    for (auto _ : state) {
        K_hash_dict_t *d = K_hash_dict_dup(req);
        benchmark::DoNotOptimize(d);
        K_hash_dict_destroy(d);
    }
    K_hash_dict_destroy(req);
}
BENCHMARK(BM_RequestDictDupPerTransaction);

// The whole "Transaction" flow with its sub-flows, built by its builder.
void BM_TransactionFlowBuild(benchmark::State &state)
{
    flows_register_all();
    for (auto _ : state) {
        K_state_machine_t *m = flow_transaction();
        benchmark::DoNotOptimize(m);
        K_state_machine_destroy(m);
    }
}
BENCHMARK(BM_TransactionFlowBuild);

// What a sale gets: an instance of the flow built once.
void BM_TransactionFlowPerSale(benchmark::State &state)
{
    flows_register_all();
    K_state_machine_destroy(flow_build_slot(FLOW_SLOT_TRANSACTION)); // built here, once
    for (auto _ : state) {
        K_state_machine_t *m = flow_build_slot(FLOW_SLOT_TRANSACTION);
        benchmark::DoNotOptimize(m);
        K_state_machine_destroy(m);
    }
}
BENCHMARK(BM_TransactionFlowPerSale);

// A deep copy of the built flow, as a copying insert makes it.
void BM_TransactionFlowCopy(benchmark::State &state)
{
    flows_register_all();
    K_state_machine_t *built = flow_transaction();
    for (auto _ : state) {
        K_state_machine_t *m = K_state_machine_create(0, "holder", 128);
        K_state_machine_insert_sub_state_machine(m, 1, 0, "Transaction", built, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(m);
        K_state_machine_destroy(m);
    }
    K_state_machine_destroy(built);
}
BENCHMARK(BM_TransactionFlowCopy);

} // namespace
