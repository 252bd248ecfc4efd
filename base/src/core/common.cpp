// Memory hand-out, result texts and bounded formatting shared by all of kstd.
#include "kstd/common.h"

#include "core/result_texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

K_API const char *K_strerror(int code)
{
    // Codes outside the table, negative ones included, get a fixed text, so the index below stays
    // in bounds.
    if (code < 0 || code >= kstd::k_result_text_count)
        return "unknown error";
    return kstd::k_result_texts[code];
}

// The C library may answer a zero size with null; asking for one byte instead leaves null to mean
// out of memory.
K_API void *K_malloc(size_t size) { return std::malloc(size ? size : 1); }

K_API void *K_calloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return std::calloc(1, 1);
    return std::calloc(count, size);
}

// A zero size could free the block and return null, so at least one byte is asked for. On failure
// the old block is still valid and still the caller's.
K_API void *K_realloc(void *ptr, size_t size) { return std::realloc(ptr, size ? size : 1); }

K_API char *K_strdup(const char *text)
{
    if (!text)
        return nullptr;
    return K_strndup(text, std::strlen(text));
}

K_API char *K_strndup(const char *text, size_t n)
{
    if (!text)
        return nullptr;
    // Reads at most n bytes, so text needs no terminator within them: "abcdef" with n 3 gives len
    // 3 and a 4-byte copy.
    size_t len = strnlen(text, n);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

K_API void K_free(void *ptr) { std::free(ptr); }

K_API int K_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (!buf || size == 0)
        return 0;
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length it wanted, not what fitted. A 20-character text in a buffer of
    // 8 returns 7, the characters really stored.
    if (static_cast<size_t>(n) >= size)
        return static_cast<int>(size - 1);
    return n;
}

K_API int K_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = K_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

K_API char *K_str_vprintf(const char *fmt, va_list ap)
{
    va_list copy;
    // Measuring uses up an argument list, so it runs on a copy and leaves ap unread for the second
    // pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return nullptr;
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!out)
        return nullptr;
    std::vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap);
    return out;
}

K_API char *K_str_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *out = K_str_vprintf(fmt, ap);
    va_end(ap);
    return out;
}

K_API int K_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    return n < 0 ? 0 : n;
}

} // extern "C"
