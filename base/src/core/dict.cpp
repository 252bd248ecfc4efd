// String dictionaries and string-keyed pointer tables over the ordered
// string table.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/strtable.h"
#include "kstd/containers.h"

using kstd::StrTable;

struct K_hash_dict {
    StrTable t;
    unsigned flags;
    explicit K_hash_dict(unsigned f) : t((f & K_HASH_DICT_ICASE) != 0), flags(f) {}
};

struct K_hash_ptr {
    StrTable t;
    K_destroy_cb destroy;
    K_hash_ptr(unsigned f, K_destroy_cb d) : t((f & K_HASH_DICT_ICASE) != 0), destroy(d) {}
    // Runs before the member t is torn down, while the entries can still be walked to reach their
    // values.
    ~K_hash_ptr() { destroy_all(); }
    void destroy_value(void *v)
    {
        // Null values are skipped, so the callback need not handle null. With no callback the
        // table does not own its values.
        if (destroy && v)
            destroy(v);
    }
    void destroy_all()
    {
        for (StrTable::Entry *e = t.first(); e; e = t.next_of(e)) {
            void *v = e->ptr;
            // Cleared before the callback runs, so the entry no longer points at a value being
            // destroyed and a second walk skips it. K_hash_ptr_clear followed by the destructor
            // therefore destroys nothing twice.
            e->ptr = nullptr;
            destroy_value(v);
        }
    }
};

namespace {

// Common path of the insert calls: find or make the entry, then set its value. The length is
// passed separately, so a value may hold zero bytes.
int dict_put(StrTable &t, const char *key, const char *value, size_t len)
{
    if (!key)
        return K_EINVAL;
    // A null value is stored as an empty string, whatever len says, so the key still counts as
    // present.
    if (!value) {
        value = "";
        len = 0;
    }
    bool created;
    StrTable::Entry *e = t.upsert(key, std::strlen(key), &created);
    if (!e)
        return K_ENOMEM;
    if (!t.set_value(e, value, len)) {
        // Takes back an entry made by this very call, so a failed insert leaves no half-made key.
        // A key that was there before is kept.
        if (created)
            t.remove(e);
        return K_ENOMEM;
    }
    return K_OK;
}

} // namespace

extern "C" {

K_API K_hash_dict_t *K_hash_dict_create(unsigned flags) { return new (std::nothrow) K_hash_dict(flags); }

K_API void K_hash_dict_destroy(K_hash_dict_t *d) { delete d; }

K_API unsigned K_hash_dict_flags(const K_hash_dict_t *d) { return d->flags; }

K_API int K_hash_dict_insert(K_hash_dict_t *d, const char *key, const char *value)
{
    return dict_put(d->t, key, value, value ? std::strlen(value) : 0);
}

K_API int K_hash_dict_insert_len(K_hash_dict_t *d, const char *key, const char *value, size_t len)
{
    return dict_put(d->t, key, value, len);
}

K_API int K_hash_dict_insert_printf(K_hash_dict_t *d, const char *key, const char *fmt, ...)
{
    // Tested before formatting, so a null key costs no allocation.
    if (!key)
        return K_EINVAL;
    va_list ap;
    va_start(ap, fmt);
    char *text = K_str_vprintf(fmt, ap);
    va_end(ap);
    // K_str_vprintf also returns null when the format itself fails, so that case is reported as
    // K_ENOMEM too.
    if (!text)
        return K_ENOMEM;
    int rc = dict_put(d->t, key, text, std::strlen(text));
    std::free(text);
    return rc;
}

K_API const char *K_hash_dict_get(const K_hash_dict_t *d, const char *key)
{
    if (!key)
        return nullptr;
    const StrTable::Entry *e = d->t.find(key, std::strlen(key));
    return e ? e->val : nullptr;
}

K_API size_t K_hash_dict_get_len(const K_hash_dict_t *d, const char *key)
{
    if (!key)
        return 0;
    const StrTable::Entry *e = d->t.find(key, std::strlen(key));
    // A missing key and an empty value both give 0; K_hash_dict_has tells them apart.
    return e ? e->vlen : 0;
}

K_API int K_hash_dict_has(const K_hash_dict_t *d, const char *key)
{
    return key && d->t.find(key, std::strlen(key)) != nullptr;
}

K_API int K_hash_dict_remove(K_hash_dict_t *d, const char *key)
{
    if (!key)
        return 0;
    StrTable::Entry *e = d->t.find(key, std::strlen(key));
    if (!e)
        return 0;
    d->t.remove(e);
    return 1;
}

K_API size_t K_hash_dict_count(const K_hash_dict_t *d) { return d->t.count(); }

K_API void K_hash_dict_clear(K_hash_dict_t *d) { d->t.clear(); }

K_API K_hash_dict_t *K_hash_dict_dup(const K_hash_dict_t *d)
{
    auto *copy = K_hash_dict_create(d->flags);
    // The copy is made with the same flags, so keys compare alike in both. If copying stops
    // halfway, the partial copy is deleted and the caller gets null rather than an incomplete
    // dictionary.
    if (copy && K_hash_dict_copy_into(copy, d) != K_OK) {
        delete copy;
        return nullptr;
    }
    return copy;
}

K_API void K_hash_dict_merge(K_hash_dict_t *dst, K_hash_dict_t *src)
{
    // Merging a dictionary into itself must stop here, as the delete below would free dst.
    if (!src || src == dst)
        return;
    // On running out of memory part of src is lost; dst stays consistent.
    dst->t.absorb(src->t);
    // The call consumes src even when memory ran out, so the caller must not use or destroy it
    // afterwards.
    delete src;
}

K_API int K_hash_dict_copy_into(K_hash_dict_t *dst, const K_hash_dict_t *src)
{
    // Without this the loop would insert into the same table it is walking.
    if (src == dst)
        return K_OK;
    // Keys already in dst take the value from src, and other keys of dst stay. On failure, the
    // entries copied so far are not rolled back.
    for (const StrTable::Entry *e = src->t.first(); e; e = src->t.next_of(e)) {
        bool created;
        StrTable::Entry *n = dst->t.upsert(e->key, e->klen, &created);
        if (!n)
            return K_ENOMEM;
        if (!dst->t.set_value(n, e->val, e->vlen)) {
            if (created)
                dst->t.remove(n);
            return K_ENOMEM;
        }
    }
    return K_OK;
}

K_API int K_hash_dict_next(const K_hash_dict_t *d, size_t *pos, const char **key, const char **value)
{
    // The walk's position is kept by the caller in pos, so separate walks over one dictionary do
    // not disturb each other.
    const StrTable::Entry *e = d->t.cursor_next(pos);
    if (!e)
        return 0;
    if (key)
        *key = e->key;
    if (value)
        *value = e->val;
    return 1;
}

K_API int K_hash_dict_foreach(const K_hash_dict_t *d, K_hash_dict_cb cb, void *arg)
{
    for (const StrTable::Entry *e = d->t.first(); e; e = d->t.next_of(e)) {
        // A nonzero result ends the walk and becomes the return value. The callback must not
        // remove the current entry, because next_of still reads it afterwards.
        int rc = cb(e->key, e->val, arg);
        if (rc)
            return rc;
    }
    return 0;
}

K_API K_hash_ptr_t *K_hash_ptr_create(unsigned flags, K_destroy_cb destroy)
{
    return new (std::nothrow) K_hash_ptr(flags, destroy);
}

K_API void K_hash_ptr_destroy(K_hash_ptr_t *h) { delete h; }

K_API int K_hash_ptr_insert(K_hash_ptr_t *h, const char *key, void *value)
{
    if (!key)
        return K_EINVAL;
    bool created;
    StrTable::Entry *e = h->t.upsert(key, std::strlen(key), &created);
    if (!e)
        return K_ENOMEM;
    // A new entry has no former value, so there is nothing to destroy.
    void *old = created ? nullptr : e->ptr;
    // The new pointer is stored before the old value is destroyed, so a callback that looks up the
    // key does not meet the dying value.
    e->ptr = value;
    // Storing the same pointer again must not destroy it under the caller.
    if (old != value)
        h->destroy_value(old);
    return K_OK;
}

K_API void *K_hash_ptr_get(const K_hash_ptr_t *h, const char *key)
{
    if (!key)
        return nullptr;
    const StrTable::Entry *e = h->t.find(key, std::strlen(key));
    return e ? e->ptr : nullptr;
}

K_API int K_hash_ptr_remove(K_hash_ptr_t *h, const char *key, int destroy_value, void **value)
{
    // Reset first, so the caller reads null when the key is missing and also when the value is
    // destroyed instead of handed over.
    if (value)
        *value = nullptr;
    if (!key)
        return 0;
    StrTable::Entry *e = h->t.find(key, std::strlen(key));
    if (!e)
        return 0;
    // Read before the removal, since e must not be used after it.
    void *v = e->ptr;
    h->t.remove(e);
    // Destroying wins over handing out. If neither is asked for, the pointer is dropped and the
    // caller must hold another reference to the value.
    if (destroy_value)
        h->destroy_value(v);
    else if (value)
        *value = v;
    return 1;
}

K_API size_t K_hash_ptr_count(const K_hash_ptr_t *h) { return h->t.count(); }

K_API void K_hash_ptr_clear(K_hash_ptr_t *h)
{
    // Values go first, while the entries still lead to them; clearing the table first would lose
    // the pointers.
    h->destroy_all();
    h->t.clear();
}

K_API int K_hash_ptr_next(const K_hash_ptr_t *h, size_t *pos, const char **key, void **value)
{
    const StrTable::Entry *e = h->t.cursor_next(pos);
    if (!e)
        return 0;
    if (key)
        *key = e->key;
    if (value)
        *value = e->ptr;
    return 1;
}

} // extern "C"
