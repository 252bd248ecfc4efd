// Clocks, broken-down time and sleeping.
#include "kstd/time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Reads the system clocks, converts Unix seconds to broken-down time, parses one fixed UTC text
// form and sleeps. Both millisecond clocks go through one helper that drops the fraction of a
// millisecond, and both sleeps go through one nanosecond helper. The functions share no state of
// their own, and the conversions and the parser report failure by return code.
int64_t clock_ms(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ns(uint64_t ns)
{
    struct timespec req;
    req.tv_sec = static_cast<time_t>(ns / 1000000000u);
    // nanosleep needs this below one second: 1500000000 ns becomes 1 s and 500000000 ns.
    req.tv_nsec = static_cast<long>(ns % 1000000000u);
    // Resume after signals so the caller gets at least the time asked for.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" {

K_API int64_t K_time_unix(void) { return static_cast<int64_t>(time(nullptr)); }

K_API int64_t K_time_unix_ms(void) { return clock_ms(CLOCK_REALTIME); }

K_API uint64_t K_time_monotonic_ms(void) { return static_cast<uint64_t>(clock_ms(CLOCK_MONOTONIC)); }

K_API int K_time_tolocal(int64_t t, struct tm *out)
{
    if (!out)
        return K_EINVAL;
    time_t tt = static_cast<time_t>(t);
    // localtime_r gives null when the year does not fit in tm_year.
    return localtime_r(&tt, out) ? K_OK : K_EINVAL;
}

K_API int K_time_toutc(int64_t t, struct tm *out)
{
    if (!out)
        return K_EINVAL;
    time_t tt = static_cast<time_t>(t);
    return gmtime_r(&tt, out) ? K_OK : K_EINVAL;
}

K_API int K_time_parse_utc(const char *text, int64_t *out)
{
    if (!text)
        return K_EPARSE;
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": check the shape before reading numbers.
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    // A text that is too short fails at its NUL, which matches no shape character, so nothing past
    // its end is read.
    for (size_t i = 0; i < sizeof shape - 1; i++) {
        char c = text[i];
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i])
            return K_EPARSE;
    }
    if (text[sizeof shape - 1] != '\0')
        return K_EPARSE;
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; i++)
            v = v * 10 + (text[at + i] - '0');
        return v;
    };
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // timegm rewrites tm in place, so the fields as written are kept for comparison: second 60
    // comes back as 0 and is refused.
    struct tm check = tm;
    errno = 0;
    time_t t = timegm(&tm);
    // -1 is also 1969-12-31T23:59:59Z; only EOVERFLOW tells a failure.
    // timegm normalises 31 February and the like; such a text is refused.
    if ((t == static_cast<time_t>(-1) && errno == EOVERFLOW) || tm.tm_year != check.tm_year ||
        tm.tm_mon != check.tm_mon || tm.tm_mday != check.tm_mday || tm.tm_hour != check.tm_hour ||
        tm.tm_min != check.tm_min || tm.tm_sec != check.tm_sec)
        return K_EPARSE;
    // A null out just checks the text.
    if (out)
        *out = static_cast<int64_t>(t);
    return K_OK;
}

K_API void K_time_sleep_ms(uint64_t ms) { sleep_ns(ms * 1000000u); }

K_API void K_time_sleep_us(uint64_t us) { sleep_ns(us * 1000u); }

} // extern "C"
