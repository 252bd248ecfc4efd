// Lists of strings and of 64-bit integers in insertion order.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/internal.h"
#include "kstd/containers.h"

namespace {

// Keeps two kinds of growable list behind a C interface, one of owned text copies and one of
// uint64_t values, both stored in a std::vector. Text inserts go through insert_at, which copies
// the bytes first and then moves the copy into the vector, so a failed insert leaves the list as
// it was. Splitting builds a list through the same path. Exceptions from vector growth are caught
// and turned into K_ENOMEM or a null pointer, so they don't cross the C boundary.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
// Each text has its own allocation so that a pointer from K_list_str_get
// stays valid while other entries are added or removed.
using Text = std::unique_ptr<char, FreeDeleter>;

// Copies n bytes and adds a NUL, so the source needs no terminator. An empty Text means the
// allocation failed; an empty string still gets its one byte.
Text make_text(const char *s, size_t n)
{
    auto *p = static_cast<char *>(std::malloc(n + 1));
    if (p) {
        if (n)
            std::memcpy(p, s, n);
        p[n] = 0;
    }
    return Text(p);
}

bool equal_icase(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char ca = kstd::ascii_lower(static_cast<unsigned char>(*a));
        unsigned char cb = kstd::ascii_lower(static_cast<unsigned char>(*b));
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

} // namespace

struct K_list_str {
    std::vector<Text> items;

    // The index may equal the size, which appends; larger values are not checked here. Null text
    // with length 0 is stored as an empty string.
    int insert_at(size_t index, const char *text, size_t len)
    {
        if (!text && len)
            return K_EINVAL;
        Text t = make_text(text ? text : "", len);
        if (!t)
            return K_ENOMEM;
        // Growing the vector can throw. The text is then still owned by t, which frees it on
        // return.
        try {
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::move(t));
        } catch (...) {
            return K_ENOMEM;
        }
        return K_OK;
    }
};

struct K_list_u64 {
    std::vector<uint64_t> items;
};

extern "C" {

K_API K_list_str_t *K_list_str_create(unsigned) { return new (std::nothrow) K_list_str(); }

K_API void K_list_str_destroy(K_list_str_t *l) { delete l; }

K_API int K_list_str_append(K_list_str_t *l, const char *text)
{
    return l->insert_at(l->items.size(), text, text ? std::strlen(text) : 0);
}

K_API int K_list_str_append_len(K_list_str_t *l, const char *text, size_t len)
{
    return l->insert_at(l->items.size(), text, len);
}

K_API int K_list_str_prepend(K_list_str_t *l, const char *text)
{
    return l->insert_at(0, text, text ? std::strlen(text) : 0);
}

K_API size_t K_list_str_count(const K_list_str_t *l) { return l->items.size(); }

// The pointer belongs to the list and ends with its entry: on remove, clear or destroy.
K_API const char *K_list_str_get(const K_list_str_t *l, size_t index)
{
    return index < l->items.size() ? l->items[index].get() : nullptr;
}

K_API int K_list_str_remove(K_list_str_t *l, size_t index)
{
    if (index >= l->items.size())
        return K_ENOTFOUND;
    l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(index));
    return K_OK;
}

K_API void K_list_str_clear(K_list_str_t *l) { l->items.clear(); }

K_API long long K_list_str_find(const K_list_str_t *l, const char *text, int icase)
{
    if (!text)
        return -1;
    for (size_t i = 0; i < l->items.size(); i++) {
        const char *s = l->items[i].get();
        if (icase ? equal_icase(s, text) : std::strcmp(s, text) == 0)
            return static_cast<long long>(i);
    }
    return -1;
}

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and "a," gives "a" and "".
// Null text gives an empty list, while empty text gives one empty entry.
K_API K_list_str_t *K_list_str_split(const char *text, const char *sep)
{
    auto *l = K_list_str_create(K_LIST_ORDERED);
    if (!l || !text)
        return l;
    size_t seplen = sep ? std::strlen(sep) : 0;
    const char *start = text;
    // strstr finds an empty separator at the start itself, so without this test the loop would not
    // advance.
    if (seplen) {
        for (const char *hit; (hit = std::strstr(start, sep)) != nullptr; start = hit + seplen) {
            if (l->insert_at(l->items.size(), start, static_cast<size_t>(hit - start)) != K_OK) {
                delete l;
                return nullptr;
            }
        }
    }
    if (l->insert_at(l->items.size(), start, std::strlen(start)) != K_OK) {
        delete l;
        return nullptr;
    }
    return l;
}

K_API char *K_list_str_join(const K_list_str_t *l, const char *sep)
{
    try {
        std::string out;
        for (size_t i = 0; i < l->items.size(); i++) {
            if (i && sep)
                out += sep;
            out += l->items[i].get();
        }
        return K_strndup(out.c_str(), out.size());
    } catch (...) {
        return nullptr;
    }
}

K_API K_list_u64_t *K_list_u64_create(unsigned) { return new (std::nothrow) K_list_u64(); }

K_API void K_list_u64_destroy(K_list_u64_t *l) { delete l; }

K_API int K_list_u64_append(K_list_u64_t *l, uint64_t value)
{
    try {
        l->items.push_back(value);
    } catch (...) {
        return K_ENOMEM;
    }
    return K_OK;
}

K_API size_t K_list_u64_count(const K_list_u64_t *l) { return l->items.size(); }

// An index past the end gives 0, which a stored 0 also gives; compare with the count to tell them
// apart.
K_API uint64_t K_list_u64_get(const K_list_u64_t *l, size_t index)
{
    return index < l->items.size() ? l->items[index] : 0;
}

// Later entries move down by one, so a loop that removes while counting up must not advance after
// a removal.
K_API int K_list_u64_remove(K_list_u64_t *l, size_t index)
{
    if (index >= l->items.size())
        return K_ENOTFOUND;
    l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(index));
    return K_OK;
}

K_API void K_list_u64_clear(K_list_u64_t *l) { l->items.clear(); }

K_API long long K_list_u64_find(const K_list_u64_t *l, uint64_t value)
{
    for (size_t i = 0; i < l->items.size(); i++)
        if (l->items[i] == value)
            return static_cast<long long>(i);
    return -1;
}

} // extern "C"
