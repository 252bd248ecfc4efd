// Time conversion and random bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "kstd/random.h"
#include "kstd/time.h"

namespace {

TEST(kstd_core_time, conversions)
{
    struct tm tm;
    // tm_year counts from 1900, so 70 means 1970.
    ASSERT_EQ(K_time_toutc(0, &tm), K_OK);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 1);
    int64_t t = 0;
    ASSERT_EQ(K_time_parse_utc("2017-09-18T00:20:43Z", &t), K_OK);
    EXPECT_EQ(t, 1505694043);
    ASSERT_EQ(K_time_toutc(t, &tm), K_OK);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_min, 20);
    // Each text breaks one rule: the T separator, a real calendar day, an hour below 24, the final
    // Z, nothing after it, some content, a four-digit year.
    for (const char *bad : {"2017-09-18 00:20:43Z", "2017-02-30T00:00:00Z", "2017-09-18T24:00:00Z",
                            "2017-09-18T00:20:43", "2017-09-18T00:20:43Zx", "", "17-09-18T00:20:43Z"}) {
        EXPECT_EQ(K_time_parse_utc(bad, &t), K_EPARSE) << bad;
    }
    EXPECT_EQ(K_time_parse_utc(nullptr, &t), K_EPARSE);
    // One second before the epoch is -1, which is also timegm's failure value.
    ASSERT_EQ(K_time_parse_utc("1969-12-31T23:59:59Z", &t), K_OK);
    EXPECT_EQ(t, -1);

    // Local time follows TZ; pin it for the check.
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    // POSIX counts the offset westwards, so "UTC+5" is five hours behind UTC.
    setenv("TZ", "UTC+5", 1);
    tzset();
    ASSERT_EQ(K_time_tolocal(1505694043, &tm), K_OK);
    EXPECT_EQ(tm.tm_hour, 19); // 00:20 UTC is 19:20 the day before at UTC-5
    EXPECT_EQ(tm.tm_mday, 17);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(K_time_tolocal(0, nullptr), K_EINVAL);

    int64_t now = K_time_unix();
    EXPECT_GT(now, 1505694043);
    // The seconds were read first, so the later millisecond clock may already have passed into the
    // next second.
    EXPECT_LE(K_time_unix_ms() / 1000 - now, 1);
    uint64_t a = K_time_monotonic_ms();
    // The monotonic clock is used because setting the system time does not move it.
    K_time_sleep_ms(2);
    EXPECT_GE(K_time_monotonic_ms(), a + 2);
}

TEST(kstd_core_random, bytes_and_numbers)
{
    unsigned char buf[64];
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(K_random_bytes(buf, sizeof buf), K_OK);
    int zeros = 0;
    for (unsigned char b : buf)
        zeros += b == 0;
    EXPECT_LT(zeros, 16); // 64 zero-filled bytes would be left untouched
    // Asking for no bytes is a success, not an error.
    ASSERT_EQ(K_random_bytes(buf, 0), K_OK);
    std::set<uint64_t> seen;
    for (int i = 0; i < 100; i++)
        seen.insert(K_random_u64());
    // Among 100 random 64-bit numbers a repeat is practically impossible, so one would point to a
    // broken source.
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
