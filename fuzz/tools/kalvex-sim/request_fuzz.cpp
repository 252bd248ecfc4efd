// Requests: any key=value body (card data, EMV TLV in "icc", LOA CSV in
// "loa", amounts, ttids, Base64 images) is answered without a crash, and
// every answer is one the writer can frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bank.h"
#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kalvex/stx_codec.h"

namespace {

ksim::Bank &bank()
{
    // One bank for a thousand requests, so requests meet the state earlier
    // ones left (approved ttids, open batches, log buffers), then a fresh
    // one, so that this state cannot grow for the whole run.
    static std::unique_ptr<ksim::Bank> b;
    static unsigned uses = 0;
    if (!b || ++uses % 1000 == 0)
        b = std::make_unique<ksim::Bank>(ksim::Scenario{}, ksim::BankOptions{});
    return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    kv_body_parse(reinterpret_cast<const char *>(data), size, d);
    ksim::Request req;
    req.conn = 1;
    req.id = "f";
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        req.keys.set(k, v);
    K_hash_dict_destroy(d);
    ksim::Answer ans = bank().handle(req);

    K_buf_t *out = K_buf_create(64);
    int rc;
    if (ans.raw) {
        rc = stx_frame_write(out, req.id.data(), req.id.size(), nullptr, ans.body.data(), ans.body.size(), 0, nullptr);
    } else {
        if (ans.kv.empty() || ans.kv.get("code").empty())
            __builtin_trap(); // a key/value answer always carries its code
        K_hash_dict_t *a = K_hash_dict_create(0);
        for (const ksim::Kv &kv : ans.kv.items())
            K_hash_dict_insert(a, kv.key.c_str(), kv.value.c_str());
        rc = stx_frame_write(out, req.id.data(), req.id.size(), a, nullptr, 0, 0, nullptr);
        K_hash_dict_destroy(a);
    }
    if (rc != K_OK)
        __builtin_trap();
    K_buf_destroy(out);
    return 0;
}
