/* Moving and copying directories when memory runs out: each allocation the
 * operation makes is failed in turn, and every failure must give its error
 * text and leave the images as they were (and leak nothing: the sanitizer
 * build checks that). Allocations are failed through a replaced global
 * operator new, which the TIFF code linked into this program uses too. */
#include "tiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>

namespace {
/* Allocations left before one fails; negative: none fails. Only that one
 * fails: the error text that reports it needs memory too. */
thread_local long g_allocs_left = -1;
} // namespace

void *operator new(std::size_t n)
{
    if (g_allocs_left == 0) {
        g_allocs_left = -1;
        throw std::bad_alloc();
    }
    if (g_allocs_left > 0)
        --g_allocs_left;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

/* Fails the allocation after `allowed` successful ones, while in scope. */
struct failing_allocation {
    explicit failing_allocation(long allowed) { g_allocs_left = allowed; }
    ~failing_allocation() { g_allocs_left = -1; }
};

/* A directory with entries whose values are stored apart and strip data. */
tiff_image sample(size_t dirs)
{
    tiff_image image;
    std::string err;
    for (size_t d = 0; d < dirs; ++d) {
        image.dirs.emplace_back();
        tiff_dir &dir = image.dirs.back();
        dir.strips.assign(100, uint8_t(d));
        dir.strip_lengths = {60, 40};
        EXPECT_TRUE(tiff_set_int(dir, TIFF_TAG_IMAGE_WIDTH, TIFF_LONG, uint32_t(16 + d), tiff_set_mode::replace, err));
        EXPECT_TRUE(tiff_set_rational(dir, TIFF_TAG_X_RESOLUTION, 100, 1, tiff_set_mode::replace, err));
        EXPECT_TRUE(tiff_set_ascii(dir, 305, "kdevices", tiff_set_mode::replace, err));
    }
    return image;
}

bool same(const tiff_dir &a, const tiff_dir &b)
{
    if (a.strips != b.strips || a.strip_lengths != b.strip_lengths || a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].tag != b.entries[i].tag || a.entries[i].type != b.entries[i].type ||
            a.entries[i].count != b.entries[i].count || a.entries[i].value != b.entries[i].value)
            return false;
    return true;
}

TEST(kd_sigimage_tiff_oom, CopyDirectoryFailsCleanlyAtEveryAllocation)
{
    const tiff_image from = sample(1);
    std::set<std::string> texts;
    for (long allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 100) << "the copy never succeeds";
        tiff_image to = sample(2); /* full: the copy needs room in the list too */
        to.dirs.shrink_to_fit();
        std::string err;
        bool ok;
        {
            failing_allocation fail(allowed);
            ok = tiff_copy_dir(to, from.dirs[0], err);
        }
        if (ok) {
            ASSERT_EQ(to.dirs.size(), 3u);
            EXPECT_TRUE(same(to.dirs[2], from.dirs[0]));
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(allowed) + ": " + err);
        texts.insert(err);
        ASSERT_EQ(to.dirs.size(), 2u) << "nothing half copied is left behind";
        EXPECT_TRUE(same(to.dirs[0], sample(2).dirs[0]) && same(to.dirs[1], sample(2).dirs[1]));
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Out of memory (copy directory, alloc strips)",
                                            "Out of memory (copy directory, alloc ifd value)",
                                            "Out of memory (copy directory)"}));
}

TEST(kd_sigimage_tiff_oom, MoveDirectoryFailsCleanly)
{
    tiff_image from = sample(2), to = sample(1);
    to.dirs.shrink_to_fit();
    std::string err;
    bool ok;
    {
        failing_allocation fail(0);
        ok = tiff_move_dir(to, from, 0, err);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Out of memory (move directory)");
    ASSERT_EQ(from.dirs.size(), 2u);
    ASSERT_EQ(to.dirs.size(), 1u);
    EXPECT_TRUE(same(from.dirs[0], sample(2).dirs[0]));
    EXPECT_TRUE(same(from.dirs[1], sample(2).dirs[1]));

    /* With room in the list the move needs no memory at all. */
    to.dirs.reserve(2);
    {
        failing_allocation fail(0);
        ok = tiff_move_dir(to, from, 0, err);
    }
    EXPECT_TRUE(ok) << err;
    ASSERT_EQ(to.dirs.size(), 2u);
    EXPECT_TRUE(same(to.dirs[1], sample(2).dirs[0]));
    ASSERT_EQ(from.dirs.size(), 1u);
    EXPECT_TRUE(same(from.dirs[0], sample(2).dirs[1]));
}

} // namespace
