// Encrypted in-memory store for card data and passwords.
#include "pravine/securestore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kstd/common.h"
#include "kstd/str.h"

namespace {

// Keeps named values in memory as AES-128-CBC ciphertext under a random key that each store draws
// for itself. A put seals the value with its NUL under a fresh IV, and a get opens it into new
// memory that the caller hands back to securestore_plain_free to be wiped. Names stay in clear and
// match without regard to case. Even the const calls use and change the two cipher contexts, so
// one store must not be used from several threads at once without a lock. Merging and the
// dictionary conversions are built on the same seal and open.
constexpr int kKeyLen = 16;
constexpr int kIvLen = 16;
constexpr int kBlock = 16;

struct entry {
    std::string name;
    std::vector<unsigned char> sealed; // IV followed by the ciphertext of value + NUL
};

struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

// clear() only sets the size to zero and leaves the bytes in the buffer, so they are overwritten
// first, while size() still covers them.
void wipe(std::vector<unsigned char> &v)
{
    if (!v.empty())
        OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// The cipher, looked up once rather than at every use.
const EVP_CIPHER *aes_cbc()
{
    struct cipher_free {
        void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
    };
    static const std::unique_ptr<EVP_CIPHER, cipher_free> c(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return c.get();
}

// IVs are stored in clear beside their ciphertexts, so they may be drawn
// ahead: one call to the generator serves many values. Per thread.
bool fresh_iv(unsigned char *iv)
{
    thread_local unsigned char pool[kIvLen * 64];
    thread_local size_t left = 0;
    // left counts the unused bytes at the pool's end: after a refill it is 1024 and the IV comes
    // from offset 0, then 1008 and offset 16, so no slice is handed out twice.
    if (left < kIvLen) {
        if (RAND_bytes(pool, sizeof pool) != 1)
            return false;
        left = sizeof pool;
    }
    std::memcpy(iv, pool + sizeof pool - left, kIvLen);
    left -= kIvLen;
    return true;
}

} // namespace

struct securestore {
    // Drawn at the first value stored: most records (a ping, a request
    // without a password) never store one.
    mutable unsigned char key[kKeyLen];
    // While false, key holds no usable bytes. seal() sets it before its first context() call, and
    // open() needs no check because an entry can exist only after a successful seal().
    mutable bool keyed = false;
    std::vector<entry> entries;
    // The cipher contexts, keyed at their first use and then only given a
    // new IV: made once per store instead of once per value. They hold the
    // key schedule and go (wiped by OpenSSL) with the store.
    mutable ctx_ptr enc, dec;

    ~securestore()
    {
        OPENSSL_cleanse(key, sizeof key);
        for (auto &e : entries)
            wipe(e.sealed);
    }

    entry *find(const char *name)
    {
        for (auto &e : entries)
            if (K_str_icmp(e.name.c_str(), name) == 0)
                return &e;
        return nullptr;
    }
    const entry *find(const char *name) const { return const_cast<securestore *>(this)->find(name); }

    // The context for one direction, keyed, with iv set; NULL on failure.
    EVP_CIPHER_CTX *context(ctx_ptr &c, bool encrypt, const unsigned char *iv) const
    {
        if (!c) {
            ctx_ptr fresh(EVP_CIPHER_CTX_new());
            if (!fresh || !aes_cbc() ||
                EVP_CipherInit_ex(fresh.get(), aes_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
                return nullptr;
            c = std::move(fresh);
        }
        // Only the IV is new: the key schedule stays, the padding state starts afresh.
        if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
            c.reset();
            return nullptr;
        }
        return c.get();
    }

    // Encrypts len bytes under a fresh IV; false on any cipher failure.
    bool seal(const unsigned char *plain, size_t len, std::vector<unsigned char> &out) const
    {
        // The cipher calls take int lengths. This bound keeps IV, value and padding block together
        // within INT32_MAX, so the casts here and in open() cannot overflow.
        if (len > static_cast<size_t>(INT32_MAX) - 2 * kBlock)
            return false;
        if (!keyed) {
            if (RAND_bytes(key, kKeyLen) != 1)
                return false;
            keyed = true;
        }
        // Padding adds 1 to 16 bytes, hence the spare block. The value 1234 is 5 bytes with its
        // NUL: the buffer is 16 + 5 + 16 = 37, the ciphertext 16, and the final size 32.
        std::vector<unsigned char> buf(kIvLen + len + kBlock);
        if (!fresh_iv(buf.data()))
            return false;
        EVP_CIPHER_CTX *ctx = context(enc, true, buf.data());
        int n1 = 0, n2 = 0;
        bool ok = ctx && EVP_EncryptUpdate(ctx, buf.data() + kIvLen, &n1, plain, static_cast<int>(len)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, buf.data() + kIvLen + n1, &n2) == 1;
        if (!ok) {
            enc.reset();
            wipe(buf);
            return false;
        }
        buf.resize(kIvLen + static_cast<size_t>(n1) + static_cast<size_t>(n2));
        out.swap(buf);
        // After the swap buf holds what out held before, so this wipes the old content and not the
        // result.
        wipe(buf);
        return true;
    }

    // Decrypts into new memory holding the value and its NUL; NULL on failure.
    char *open(const std::vector<unsigned char> &sealed) const
    {
        if (sealed.size() < kIvLen + kBlock || (sealed.size() - kIvLen) % kBlock)
            return nullptr;
        const size_t clen = sealed.size() - kIvLen;
        // EVP_DecryptUpdate may need room for one block beyond its input, so the buffer is larger
        // than the ciphertext.
        auto *plain = static_cast<unsigned char *>(K_calloc(1, clen + kBlock));
        if (!plain)
            return nullptr;
        EVP_CIPHER_CTX *ctx = context(dec, false, sealed.data());
        int n1 = 0, n2 = 0;
        bool ok = ctx && EVP_DecryptUpdate(ctx, plain, &n1, sealed.data() + kIvLen, static_cast<int>(clen)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain + n1, &n2) == 1;
        if (!ok)
            dec.reset();
        const size_t n = ok ? static_cast<size_t>(n1) + static_cast<size_t>(n2) : 0;
        // What was sealed is the value with its NUL, so the plain text ends there.
        if (!ok || n == 0 || plain[n - 1] != 0) {
            OPENSSL_cleanse(plain, clen + kBlock);
            K_free(plain);
            return nullptr;
        }
        return reinterpret_cast<char *>(plain);
    }

    // The value is sealed before the entry is looked up, so a cipher failure leaves the old value
    // in place. Replacing an existing entry keeps names unique, which lets find() and
    // securestore_remove stop at the first match.
    bool put(const char *name, const char *value)
    {
        std::vector<unsigned char> sealed;
        if (!seal(reinterpret_cast<const unsigned char *>(value), std::strlen(value) + 1, sealed))
            return false;
        try {
            if (entry *e = find(name)) {
                wipe(e->sealed);
                e->sealed.swap(sealed);
            } else {
                entries.push_back(entry{name, std::move(sealed)});
            }
        } catch (...) {
            wipe(sealed);
            return false;
        }
        return true;
    }
};

struct securestore_names {
    std::vector<std::string> names;
    size_t pos = 0;
};

extern "C" {

securestore_t *securestore_create(void)
{
    return new (std::nothrow) securestore();
}

void securestore_destroy(securestore_t *store) { delete store; }

// An absent or empty value counts as success and changes nothing: a value already stored under the
// name stays. Only a failure to seal or to store gives 0.
int securestore_put(securestore_t *store, const char *name, const char *value)
{
    if (!store || !name || !*name || !value || !*value)
        return 1;
    return store->put(name, value) ? 1 : 0;
}

void securestore_clear(securestore_t *store)
{
    if (!store)
        return;
    for (auto &e : store->entries)
        wipe(e.sealed);
    store->entries.clear();
}

int securestore_remove(securestore_t *store, const char *name)
{
    if (!store || !name)
        return 0;
    for (auto it = store->entries.begin(); it != store->entries.end(); ++it) {
        if (K_str_icmp(it->name.c_str(), name) == 0) {
            wipe(it->sealed);
            store->entries.erase(it);
            return 1;
        }
    }
    return 0;
}

// With plain null this only tells whether the name is stored, without decrypting. Otherwise 0 also
// covers a value that could not be opened, and *plain is then null.
int securestore_get(const securestore_t *store, const char *name, char **plain)
{
    if (plain)
        *plain = nullptr;
    if (!store || !name || !*name)
        return 0;
    const entry *e = store->find(name);
    if (!e)
        return 0;
    if (!plain)
        return 1;
    *plain = store->open(e->sealed);
    return *plain ? 1 : 0;
}

char *securestore_get_str(const securestore_t *store, const char *name)
{
    char *plain = nullptr;
    securestore_get(store, name, &plain);
    return plain;
}

void securestore_plain_free(char *plain)
{
    if (!plain)
        return;
    OPENSSL_cleanse(plain, std::strlen(plain));
    K_free(plain);
}

// The bytes start with the 16-byte IV and still belong to the store: they must not be used after
// the value is replaced, removed or cleared.
const unsigned char *securestore_ciphertext(const securestore_t *store, const char *name, size_t *len)
{
    if (len)
        *len = 0;
    const entry *e = store && name ? store->find(name) : nullptr;
    if (!e)
        return nullptr;
    if (len)
        *len = e->sealed.size();
    return e->sealed.data();
}

size_t securestore_count(const securestore_t *store) { return store ? store->entries.size() : 0; }

// Takes over dict on every path, so the caller must not touch it afterwards. One value that fails
// to store makes the result 0, but the others are still tried.
int securestore_merge_dict(securestore_t **store, K_hash_dict_t *dict)
{
    if (!store) {
        K_hash_dict_destroy(dict);
        return 0;
    }
    if (!*store && !(*store = securestore_create())) {
        K_hash_dict_destroy(dict);
        return 0;
    }
    int ok = 1;
    size_t pos = 0;
    const char *k, *v;
    while (dict && K_hash_dict_next(dict, &pos, &k, &v))
        if (!securestore_put(*store, k, v))
            ok = 0;
    // The plain values leave memory with the dictionary: overwrite them
    // where they lie first.
    pos = 0;
    while (dict && K_hash_dict_next(dict, &pos, &k, &v))
        OPENSSL_cleanse(const_cast<char *>(v), K_hash_dict_get_len(dict, k));
    K_hash_dict_destroy(dict);
    return ok;
}

// Copies the names, so the store may change while the list is walked. An empty store returns 0 too
// but still sets *en, which must be freed.
size_t securestore_names(const securestore_t *store, securestore_names_t **en)
{
    if (en)
        *en = nullptr;
    if (!store || !en)
        return 0;
    auto *e = new (std::nothrow) struct securestore_names();
    if (!e)
        return 0;
    try {
        for (const auto &x : store->entries)
            e->names.push_back(x.name);
    } catch (...) {
        delete e;
        return 0;
    }
    *en = e;
    return e->names.size();
}

// Returns 1 as long as a name is left, even if its value has since gone or cannot be opened; plain
// is then null. The name belongs to en and lasts until securestore_names_free.
int securestore_names_next(const securestore_t *store, securestore_names_t *en, const char **name, char **plain)
{
    if (plain)
        *plain = nullptr;
    if (!store || !en || en->pos >= en->names.size())
        return 0;
    const std::string &n = en->names[en->pos++];
    if (name)
        *name = n.c_str();
    if (plain)
        securestore_get(store, n.c_str(), plain);
    return 1;
}

void securestore_names_free(securestore_names_t *en) { delete en; }

// An entry that cannot be opened is left out of the dictionary rather than failing the whole call.
K_hash_dict_t *securestore_to_dict(const securestore_t *store)
{
    if (!store)
        return nullptr;
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!d)
        return nullptr;
    for (const auto &e : store->entries) {
        char *plain = store->open(e.sealed);
        if (plain)
            K_hash_dict_insert(d, e.name.c_str(), plain);
        securestore_plain_free(plain);
    }
    return d;
}

// All or nothing: the first value that cannot be stored discards the new store. dict stays with
// the caller.
securestore_t *securestore_from_dict(const K_hash_dict_t *dict)
{
    if (!dict)
        return nullptr;
    securestore_t *s = securestore_create();
    if (!s)
        return nullptr;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(dict, &pos, &k, &v)) {
        if (!securestore_put(s, k, v)) {
            securestore_destroy(s);
            return nullptr;
        }
    }
    return s;
}

// Takes over second on every path. Into an empty store it moves whole; otherwise each value is
// opened and sealed again, because each store has its own key, and on equal names second's value
// wins.
int securestore_merge(securestore_t **store, securestore_t *second)
{
    if (!store) {
        securestore_destroy(second);
        return 0;
    }
    if (!second)
        return 1;
    if (!*store || (*store)->entries.empty()) {
        securestore_destroy(*store);
        *store = second;
        return 1;
    }
    int ok = 1;
    for (const auto &e : second->entries) {
        char *plain = second->open(e.sealed);
        if (!plain || !(*store)->put(e.name.c_str(), plain))
            ok = 0;
        securestore_plain_free(plain);
    }
    securestore_destroy(second);
    return ok;
}

} // extern "C"
