// Insertion-ordered open-addressing string table (see strtable.h).
#include "core/strtable.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace kstd {

namespace {

constexpr uint64_t k_ones = 0x0101010101010101ULL;

inline uint64_t load64(const char *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The last 1..7 bytes of a key as one word, read with at most two loads that
// stay inside the key (overlapping when n < 8): every byte lands in the word,
// so equal words mean equal bytes for keys of the same length. A copy of n
// bytes into a zeroed word would cost a store-forwarding stall per lookup.
inline uint64_t load_tail(const char *p, size_t n)
{
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | uint64_t{hi} << 32;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return b[0] | uint64_t{b[n >> 1]} << 8 | uint64_t{b[n - 1]} << 16;
}

// ASCII upper-case letters to lower case in all eight bytes at once.
inline uint64_t fold64(uint64_t w)
{
    uint64_t low7 = w & (0x7F * k_ones);
    uint64_t ge_a = low7 + (0x80 - 'A') * k_ones;
    uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * k_ones;
    uint64_t upper = ge_a & ~gt_z & ~w & (0x80 * k_ones);
    return w | (upper >> 2);
}

inline uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0x9FB21C651E98DF25ULL;
    return h ^ (h >> 28);
}

// Block b holds entries 16 * (2^b - 1) up to 16 * (2^(b+1) - 1) - 1.
inline size_t block_of(size_t i) { return static_cast<size_t>(63 - std::countl_zero(uint64_t{(i >> 4) + 1})); }
inline size_t block_start(size_t b) { return 16 * ((size_t{1} << b) - 1); }
inline size_t block_size(size_t b) { return size_t{16} << b; }

// Entry blocks and index arrays freed by a table are kept per thread for the
// next table of that thread. Tables are made and dropped at a high rate
// (every TLV parse and every request is one, several dictionaries each).
// Handing a large block back to malloc lets it return the pages to the
// kernel, and the next table faults them in again, which costs more than the
// whole parse: one block of each mid-sized class (128 up to 8192 entries) is
// kept. The first block (16 entries, past malloc's per-thread fast caches)
// and the first index array (64 slots) of a table are kept up to 64 of each
// (a server thread has a few dozen requests' tables alive at once under
// load), as most tables never grow past them.
struct BlockCache {
    static constexpr size_t k_min = 3;
    static constexpr size_t k_max = 9;
    static constexpr size_t k_small = 64; // first blocks and first index arrays kept
    void *blocks[k_max + 1] = {};
    void *first[k_small] = {};
    size_t nfirst = 0;
    void *index[k_small] = {};
    size_t nindex = 0;
    static thread_local bool gone; // set once the thread's cache is destroyed

    ~BlockCache()
    {
        for (void *p : blocks)
            std::free(p);
        for (size_t i = 0; i < nfirst; i++)
            std::free(first[i]);
        for (size_t i = 0; i < nindex; i++)
            std::free(index[i]);
        gone = true;
    }
    void *take(size_t b)
    {
        if (gone)
            return nullptr;
        if (b == 0)
            return nfirst ? first[--nfirst] : nullptr;
        if (b < k_min || b > k_max)
            return nullptr;
        void *p = blocks[b];
        blocks[b] = nullptr;
        return p;
    }
    bool put(size_t b, void *p)
    {
        if (gone)
            return false;
        if (b == 0) {
            if (nfirst == k_small)
                return false;
            first[nfirst++] = p;
            return true;
        }
        if (b < k_min || b > k_max || blocks[b])
            return false;
        blocks[b] = p;
        return true;
    }
    // An index array of n slots of size bytes each, zeroed.
    void *take_index(size_t n, size_t size)
    {
        if (!gone && n == k_first_slots && nindex) {
            void *p = index[--nindex];
            std::memset(p, 0, n * size);
            return p;
        }
        return std::calloc(n, size);
    }
    void put_index(size_t n, void *p)
    {
        if (!p)
            return;
        if (!gone && n == k_first_slots && nindex < k_small)
            index[nindex++] = p;
        else
            std::free(p);
    }
    static constexpr size_t k_first_slots = 64;
};
thread_local bool BlockCache::gone = false;
thread_local BlockCache t_blocks;

} // namespace

uint32_t StrTable::hash_key(const char *key, size_t len, bool icase)
{
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ len;
    while (len >= 8) {
        uint64_t w = load64(key);
        h = mix(h, icase ? fold64(w) : w);
        key += 8;
        len -= 8;
    }
    if (len) {
        uint64_t w = load_tail(key, len);
        h = mix(h, icase ? fold64(w) : w);
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

bool StrTable::keys_equal(const char *a, const char *b, size_t len) const
{
    // Word compares inline: keys are short, a memcmp call costs more.
    if (!icase_) {
        while (len >= 8) {
            if (load64(a) != load64(b))
                return false;
            a += 8;
            b += 8;
            len -= 8;
        }
        return len == 0 || load_tail(a, len) == load_tail(b, len);
    }
    while (len >= 8) {
        if (fold64(load64(a)) != fold64(load64(b)))
            return false;
        a += 8;
        b += 8;
        len -= 8;
    }
    return len == 0 || fold64(load_tail(a, len)) == fold64(load_tail(b, len));
}

StrTable::~StrTable()
{
    for (Entry *e = first(); e; e = next_of(e))
        free_strings(e);
    for (size_t b = 0; b < nblocks_; b++)
        if (!t_blocks.put(b, blocks_[b]))
            std::free(blocks_[b]);
    t_blocks.put_index(slots_ ? mask_ + 1 : 0, slots_);
}

StrTable::Entry *StrTable::at(size_t i) const
{
    size_t b = block_of(i);
    return &blocks_[b][i - block_start(b)];
}

void StrTable::free_strings(Entry *e)
{
    if (e->kheap)
        std::free(e->key);
    if (e->vheap)
        std::free(e->val);
    e->kheap = e->vheap = 0;
}

StrTable::Entry *StrTable::find(const char *key, size_t klen) const
{
    if (!slots_)
        return nullptr;
    uint32_t h = hash_key(key, klen, icase_);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot &s = slots_[i];
        if (!s.idx1)
            return nullptr;
        if (s.hash == h) {
            Entry *e = at(s.idx1 - 1);
            if (e->klen == klen && keys_equal(e->key, key, klen))
                return e;
        }
    }
}

bool StrTable::grow_slots()
{
    // 64 slots hold a typical TLV tag set or request without growing.
    size_t ncap = slots_ ? (mask_ + 1) * 2 : BlockCache::k_first_slots;
    auto *ns = static_cast<Slot *>(t_blocks.take_index(ncap, sizeof(Slot)));
    if (!ns)
        return false;
    size_t nmask = ncap - 1;
    for (int32_t i = head_; i >= 0;) {
        Entry *e = at(static_cast<size_t>(i));
        size_t j = e->hash & nmask;
        while (ns[j].idx1)
            j = (j + 1) & nmask;
        ns[j].hash = e->hash;
        ns[j].idx1 = static_cast<uint32_t>(i) + 1;
        i = e->next;
    }
    t_blocks.put_index(slots_ ? mask_ + 1 : 0, slots_);
    slots_ = ns;
    mask_ = nmask;
    return true;
}

StrTable::Entry *StrTable::new_entry()
{
    if (free_ >= 0) {
        Entry *e = at(static_cast<size_t>(free_));
        free_ = e->prev;
        return e;
    }
    if (used_ >= 0x7FFFFFFF)
        return nullptr;
    // Entries keep their number for life, so it is set once here.
    size_t b = block_of(used_);
    if (b >= nblocks_) {
        void *blk = t_blocks.take(b);
        blocks_[b] = static_cast<Entry *>(blk ? blk : std::malloc(block_size(b) * sizeof(Entry)));
        if (!blocks_[b])
            return nullptr;
        nblocks_ = b + 1;
    }
    Entry *e = at(used_);
    e->self = static_cast<uint32_t>(used_++);
    return e;
}

StrTable::Entry *StrTable::upsert(const char *key, size_t klen, bool *created)
{
    *created = false;
    if (klen >= 0xFFFFFFFFu)
        return nullptr;
    uint32_t h = hash_key(key, klen, icase_);
    if (slots_) {
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.idx1)
                break;
            if (s.hash == h) {
                Entry *e = at(s.idx1 - 1);
                if (e->klen == klen && keys_equal(e->key, key, klen))
                    return e;
            }
        }
    }
    // Keep the load at or below 3/4 so that probe runs stay short.
    if (!slots_ || (count_ + 1) * 4 > (mask_ + 1) * 3) {
        if (!grow_slots())
            return nullptr;
    }
    char *kcopy = nullptr;
    if (klen + 1 >= k_inline) {
        kcopy = static_cast<char *>(std::malloc(klen + 1));
        if (!kcopy)
            return nullptr;
    }
    Entry *e = new_entry();
    if (!e) {
        std::free(kcopy);
        return nullptr;
    }
    size_t idx = e->self;
    e->key = kcopy ? kcopy : e->inl;
    e->kheap = kcopy != nullptr;
    std::memcpy(e->key, key, klen);
    e->key[klen] = 0;
    e->klen = static_cast<uint32_t>(klen);
    e->hash = h;
    e->ptr = nullptr;
    e->vheap = 0;
    e->live = 1;
    e->spare = 0;
    // An empty value in place until the caller sets one.
    e->val = e->kheap ? e->inl : e->inl + klen + 1;
    e->val[0] = 0;
    e->vlen = 0;

    e->next = -1;
    e->prev = tail_;
    if (tail_ >= 0)
        at(static_cast<size_t>(tail_))->next = static_cast<int32_t>(idx);
    else
        head_ = static_cast<int32_t>(idx);
    tail_ = static_cast<int32_t>(idx);
    count_++;

    size_t i = h & mask_;
    while (slots_[i].idx1)
        i = (i + 1) & mask_;
    slots_[i].hash = h;
    slots_[i].idx1 = static_cast<uint32_t>(idx) + 1;
    *created = true;
    return e;
}

bool StrTable::set_value(Entry *e, const char *val, size_t vlen)
{
    if (vlen >= 0xFFFFFFFFu)
        return false;
    size_t off = e->kheap ? 0 : e->klen + 1;
    if (vlen + 1 <= k_inline - off) {
        char *dst = e->inl + off;
        std::memmove(dst, val, vlen);
        dst[vlen] = 0;
        if (e->vheap)
            std::free(e->val);
        e->val = dst;
        e->vheap = 0;
    } else {
        auto *copy = static_cast<char *>(std::malloc(vlen + 1));
        if (!copy)
            return false;
        std::memcpy(copy, val, vlen);
        copy[vlen] = 0;
        if (e->vheap)
            std::free(e->val);
        e->val = copy;
        e->vheap = 1;
    }
    e->vlen = static_cast<uint32_t>(vlen);
    return true;
}

bool StrTable::take_value(Entry *e, Entry *src)
{
    if (!src->vheap)
        return set_value(e, src->val, src->vlen);
    if (e->vheap)
        std::free(e->val);
    e->val = src->val;
    e->vlen = src->vlen;
    e->vheap = 1;
    // src keeps an empty value: the NUL that ends its key.
    src->vheap = 0;
    src->val = src->key + src->klen;
    src->vlen = 0;
    return true;
}

void StrTable::remove(Entry *e)
{
    size_t idx = e->self;
    // Backward-shift deletion keeps every probe run unbroken without tombstones.
    size_t hole = e->hash & mask_;
    while (slots_[hole].idx1 != idx + 1)
        hole = (hole + 1) & mask_;
    for (size_t j = hole;;) {
        j = (j + 1) & mask_;
        if (!slots_[j].idx1)
            break;
        size_t ideal = slots_[j].hash & mask_;
        if (((j - ideal) & mask_) < ((j - hole) & mask_))
            continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole].idx1 = 0;

    if (e->prev >= 0)
        at(static_cast<size_t>(e->prev))->next = e->next;
    else
        head_ = e->next;
    if (e->next >= 0)
        at(static_cast<size_t>(e->next))->prev = e->prev;
    else
        tail_ = e->prev;
    free_strings(e);
    e->live = 0;
    e->prev = free_;
    free_ = static_cast<int32_t>(idx);
    count_--;
}

void StrTable::clear()
{
    for (Entry *e = first(); e; e = next_of(e))
        free_strings(e);
    used_ = 0;
    free_ = -1;
    head_ = tail_ = -1;
    count_ = 0;
    if (slots_)
        std::memset(slots_, 0, (mask_ + 1) * sizeof(Slot));
}

StrTable::Entry *StrTable::cursor_next(size_t *pos) const
{
    int32_t idx;
    if (*pos == 0) {
        idx = head_;
    } else {
        if (*pos > used_)
            return nullptr;
        idx = at(*pos - 1)->next;
    }
    if (idx < 0)
        return nullptr;
    *pos = static_cast<size_t>(idx) + 1;
    return at(static_cast<size_t>(idx));
}

bool StrTable::absorb(StrTable &src)
{
    for (Entry *s = src.first(); s; s = src.next_of(s)) {
        bool created;
        Entry *e = upsert(s->key, s->klen, &created);
        if (!e || !take_value(e, s))
            return false;
        e->ptr = s->ptr;
    }
    return true;
}

} // namespace kstd
