// Scenario files: any text is either read into a scenario or refused with an
// error text naming the place; the rules of a scenario that was read are
// then matched against a few requests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bank.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string err;
    auto s = ksim::Scenario::parse(std::string_view(reinterpret_cast<const char *>(data), size), &err);
    if (!s) {
        if (err.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    ksim::KvList keys;
    keys.set("action", "sale");
    keys.set("amount", "10.00");
    keys.set("account", "4111111111111111");
    ksim::MatchFacts facts;
    facts.op = "sale";
    facts.card_last4 = "1111";
    for (const ksim::Rule &r : s->rules)
        for (uint64_t count : {1u, 2u, 5u})
            ksim::rule_matches(r, keys, facts, count);
    // A bank made from it answers a request without trouble.
    ksim::Bank bank(std::move(*s), ksim::BankOptions());
    ksim::Request req;
    req.conn = 1;
    req.id = "1";
    req.keys = keys;
    req.keys.set("username", "acme:clerk");
    req.keys.set("password", "pw");
    bank.handle(req);
    return 0;
}
