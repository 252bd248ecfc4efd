// Typed values by 64-bit integer key (operation parameter tables).
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "kstd/containers.h"

namespace {

struct Value {
    K_multi_type_t type = K_MULTI_NONE;
    uint64_t u = 0;            // K_MULTI_U64 and K_MULTI_I64 (two's complement)
    std::string bytes;         // K_MULTI_STR and K_MULTI_BYTES; always NUL-terminated
    void *ptr = nullptr;       // K_MULTI_PTR
    K_destroy_cb destroy = nullptr;

    Value() = default;
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    Value(Value &&o) noexcept { take(o); }
    ~Value() { release(); }

    // Takes o's value; this must hold none.
    void take(Value &o) noexcept
    {
        type = o.type;
        u = o.u;
        bytes.swap(o.bytes);
        ptr = o.ptr;
        destroy = o.destroy;
        o.type = K_MULTI_NONE;
        o.ptr = nullptr;
        o.destroy = nullptr;
    }

    void release()
    {
        if (type == K_MULTI_PTR && destroy && ptr) {
            void *p = ptr;
            ptr = nullptr;
            destroy(p);
        }
        ptr = nullptr;
        destroy = nullptr;
        type = K_MULTI_NONE;
    }
};

} // namespace

struct K_hash_multi_u64 {
    std::unordered_map<uint64_t, Value> map;

    // Replaces the key's value, destroying the old one; fill sets the new one.
    template <class Fill> int put(uint64_t key, Fill fill)
    {
        Value v;
        try {
            fill(v);
            auto it = map.find(key);
            if (it == map.end()) {
                // Room first: a rehash failing after the node took v would
                // destroy the caller's pointer on the way out.
                map.reserve(map.size() + 1);
                map.emplace(key, std::move(v));
                return K_OK;
            }
            // Storing the same pointer again must not destroy it under the caller.
            Value &old = it->second;
            if (old.type == K_MULTI_PTR && v.type == K_MULTI_PTR && old.ptr == v.ptr)
                old.destroy = nullptr;
            Value prev(std::move(old));
            old.take(v);
            return K_OK; // prev destroys the old value here, once the table holds the new one
        } catch (...) {
            // Not stored: a pointer stays the caller's, who frees it on the error.
            v.ptr = nullptr;
            v.destroy = nullptr;
            return K_ENOMEM;
        }
    }

    const Value *get(uint64_t key) const
    {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
};

extern "C" {

K_API K_hash_multi_u64_t *K_hash_multi_u64_create(void) { return new (std::nothrow) K_hash_multi_u64(); }

K_API void K_hash_multi_u64_destroy(K_hash_multi_u64_t *h) { delete h; }

K_API int K_hash_multi_u64_insert_u64(K_hash_multi_u64_t *h, uint64_t key, uint64_t value)
{
    return h->put(key, [&](Value &v) {
        v.type = K_MULTI_U64;
        v.u = value;
    });
}

K_API int K_hash_multi_u64_insert_i64(K_hash_multi_u64_t *h, uint64_t key, int64_t value)
{
    return h->put(key, [&](Value &v) {
        v.type = K_MULTI_I64;
        v.u = static_cast<uint64_t>(value);
    });
}

K_API int K_hash_multi_u64_insert_str(K_hash_multi_u64_t *h, uint64_t key, const char *value)
{
    return h->put(key, [&](Value &v) {
        v.type = K_MULTI_STR;
        v.bytes = value ? value : "";
    });
}

K_API int K_hash_multi_u64_insert_bytes(K_hash_multi_u64_t *h, uint64_t key, const void *data, size_t len)
{
    if (len && !data)
        return K_EINVAL;
    return h->put(key, [&](Value &v) {
        v.type = K_MULTI_BYTES;
        v.bytes.assign(static_cast<const char *>(data), len);
    });
}

K_API int K_hash_multi_u64_insert_ptr(K_hash_multi_u64_t *h, uint64_t key, void *value, K_destroy_cb destroy)
{
    return h->put(key, [&](Value &v) {
        v.type = K_MULTI_PTR;
        v.ptr = value;
        v.destroy = destroy;
    });
}

K_API K_multi_type_t K_hash_multi_u64_type(const K_hash_multi_u64_t *h, uint64_t key)
{
    const Value *v = h->get(key);
    return v ? v->type : K_MULTI_NONE;
}

K_API int K_hash_multi_u64_has(const K_hash_multi_u64_t *h, uint64_t key) { return h->get(key) != nullptr; }

K_API int K_hash_multi_u64_get_u64(const K_hash_multi_u64_t *h, uint64_t key, uint64_t *out)
{
    const Value *v = h->get(key);
    if (!v || (v->type != K_MULTI_U64 && v->type != K_MULTI_I64))
        return 0;
    if (out)
        *out = v->u;
    return 1;
}

K_API int K_hash_multi_u64_get_i64(const K_hash_multi_u64_t *h, uint64_t key, int64_t *out)
{
    const Value *v = h->get(key);
    if (!v || (v->type != K_MULTI_U64 && v->type != K_MULTI_I64))
        return 0;
    if (out)
        *out = static_cast<int64_t>(v->u);
    return 1;
}

K_API const char *K_hash_multi_u64_get_str(const K_hash_multi_u64_t *h, uint64_t key)
{
    const Value *v = h->get(key);
    return v && v->type == K_MULTI_STR ? v->bytes.c_str() : nullptr;
}

K_API const void *K_hash_multi_u64_get_bytes(const K_hash_multi_u64_t *h, uint64_t key, size_t *len)
{
    const Value *v = h->get(key);
    if (!v || v->type != K_MULTI_BYTES) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = v->bytes.size();
    return v->bytes.data();
}

K_API void *K_hash_multi_u64_get_ptr(const K_hash_multi_u64_t *h, uint64_t key)
{
    const Value *v = h->get(key);
    return v && v->type == K_MULTI_PTR ? v->ptr : nullptr;
}

K_API int K_hash_multi_u64_remove(K_hash_multi_u64_t *h, uint64_t key, int destroy_value, void **ptr)
{
    if (ptr)
        *ptr = nullptr;
    auto it = h->map.find(key);
    if (it == h->map.end())
        return 0;
    Value v(std::move(it->second));
    h->map.erase(it);
    if (!destroy_value && v.type == K_MULTI_PTR) {
        if (ptr)
            *ptr = v.ptr;
        v.destroy = nullptr; // handed back, not destroyed
    }
    return 1;
}

K_API void K_hash_multi_u64_clear(K_hash_multi_u64_t *h)
{
    // Destroy callbacks run after the table is empty, so one that looks at
    // the table finds it consistent.
    std::unordered_map<uint64_t, Value> old;
    old.swap(h->map);
}

K_API size_t K_hash_multi_u64_count(const K_hash_multi_u64_t *h) { return h->map.size(); }

} // extern "C"
