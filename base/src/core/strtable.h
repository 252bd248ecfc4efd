// Insertion-ordered hash table with string keys, the engine of K_hash_dict_t
// and K_hash_ptr_t. Not exported.
//
// Layout, chosen because TLV tag sets and request dictionaries are built and
// read at high rates:
// - entries live in blocks that never move (16, 32, 64, ... entries), so a key
//   or value pointer handed out stays valid while other keys change;
// - a short key and value share a small buffer inside the entry, so the usual
//   tag/value pair costs no allocation of its own;
// - the index is an open-addressing table (linear probing, backward-shift
//   deletion) of 32-bit hash and entry number, so a lookup touches one slot
//   array and one entry;
// - a doubly linked list through the entries keeps insertion order; removed
//   entries are reused, so a table whose keys come and go does not grow.
#ifndef KSTD_CORE_STRTABLE_H
#define KSTD_CORE_STRTABLE_H

#include <cstddef>
#include <cstdint>

namespace kstd {

class StrTable {
public:
    static constexpr size_t k_inline = 48;

    struct Entry {
        char *key;        // NUL-terminated; in inl or on the heap
        char *val;        // NUL-terminated; in inl or on the heap
        void *ptr;        // pointer value (K_hash_ptr_t)
        uint32_t hash;
        uint32_t klen;
        uint32_t vlen;
        uint8_t kheap;    // key was malloc'd
        uint8_t vheap;    // value was malloc'd
        uint8_t live;
        uint8_t spare;
        uint32_t self;    // this entry's number
        int32_t prev;     // previous in order; next free entry once removed
        int32_t next;     // next in order; kept after removal for enumeration
        char inl[k_inline];
    };

    explicit StrTable(bool icase) : icase_(icase) {}
    StrTable(const StrTable &) = delete;
    StrTable &operator=(const StrTable &) = delete;
    ~StrTable();

    bool icase() const { return icase_; }
    size_t count() const { return count_; }

    // The live entry for key, or nullptr.
    Entry *find(const char *key, size_t klen) const;
    // Inserts key or finds it; *created tells which. nullptr when out of memory.
    Entry *upsert(const char *key, size_t klen, bool *created);
    // Sets the text value of an entry (copied; may point into the table).
    bool set_value(Entry *e, const char *val, size_t vlen);
    // Takes the heap value of src when it has one, else copies it.
    bool take_value(Entry *e, Entry *src);
    // Unlinks and frees the entry's strings; the caller destroys ptr first.
    void remove(Entry *e);
    // Removes everything (the caller destroys pointer values first).
    void clear();

    Entry *first() const { return head_ < 0 ? nullptr : at(static_cast<size_t>(head_)); }
    Entry *next_of(const Entry *e) const { return e->next < 0 ? nullptr : at(static_cast<size_t>(e->next)); }
    // Enumeration cursor: 0 is the start, else the entry number + 1.
    Entry *cursor_next(size_t *pos) const;

    // Moves every entry of src in (src's values win), stealing heap strings.
    bool absorb(StrTable &src);

    static uint32_t hash_key(const char *key, size_t len, bool icase);

private:
    Entry *at(size_t i) const;
    Entry *new_entry();
    bool grow_slots();
    void free_strings(Entry *e);
    bool keys_equal(const char *a, const char *b, size_t len) const;

    struct Slot {
        uint32_t hash;
        uint32_t idx1; // entry number + 1; 0 marks an empty slot
    };

    // Block b holds 16 << b entries; entry numbers stay below 2^31 - 1, so
    // 28 blocks are the most a table can have.
    static constexpr size_t k_max_blocks = 28;

    bool icase_;
    Entry *blocks_[k_max_blocks] = {};
    size_t nblocks_ = 0;
    size_t used_ = 0;          // entry numbers handed out
    int32_t free_ = -1;        // removed entries to reuse
    int32_t head_ = -1, tail_ = -1;
    size_t count_ = 0;
    Slot *slots_ = nullptr;
    size_t mask_ = 0;          // slot count - 1; slot count is a power of two
};

} // namespace kstd

#endif
