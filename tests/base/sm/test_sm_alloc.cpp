// Steps must not allocate: once a machine has run, further runs (waits,
// sub-machines, errors with clean-ups, cancels) make no allocation at all.
// Counted with a replaced global operator new, which the engine's library
// uses too.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "kstd/sm.h"

namespace {
thread_local bool g_counting = false;
thread_local long g_allocs = 0;
} // namespace

void *operator new(std::size_t n)
{
    if (g_counting)
        ++g_allocs;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// The script of one run: each handler call takes the next status.
struct Plan {
    const int *statuses;
    int pos = 0;
    int take() { return statuses[pos++]; }
};

int h(void *data, uint32_t *) { return static_cast<Plan *>(data)->take(); }
int ch(void *data, int, uint32_t *) { return static_cast<Plan *>(data)->take(); }

struct Machines {
    K_state_machine_t *top;
    Machines()
    {
        // top (flags 144): A1 [clean-up u], S { B1 [clean-up u], B2 }, A3
        K_state_machine_t *u = K_state_machine_cleanup_create(0, "u", 128);
        K_state_machine_cleanup_insert_state(u, 1, 0, "U1", ch, nullptr, nullptr);
        K_state_machine_t *s = K_state_machine_create(0, "s", 128);
        K_state_machine_insert_state(s, 1, 0, "B1", h, u, nullptr);
        K_state_machine_insert_state(s, 2, 0, "B2", h, nullptr, nullptr);
        top = K_state_machine_create(0, "top", 144);
        K_state_machine_insert_state(top, 1, 0, "A1", h, u, nullptr);
        K_state_machine_insert_sub_state_machine(top, 2, 0, "S", s, nullptr, nullptr, nullptr, nullptr);
        K_state_machine_insert_state(top, 3, 0, "A3", h, nullptr, nullptr);
        K_state_machine_destroy(s);
        K_state_machine_destroy(u);
    }
    ~Machines() { K_state_machine_destroy(top); }
};

// Runs a scenario: runs until the machine ends, resetting with reason when
// the run count reaches reset_at. Returns the final status.
int scenario(K_state_machine_t *m, const int *statuses, int reset_at = -1)
{
    Plan p{statuses};
    int rc, runs = 0;
    while ((rc = K_state_machine_run(m, &p)) == SM_WAIT) {
        if (++runs == reset_at)
            K_state_machine_reset(m, SM_REASON_CANCEL);
    }
    return rc;
}

TEST(kstd_sm_alloc, StepsAllocateNothingAfterFirstRun)
{
    Machines ms;
    // Statuses in call order for each scenario.
    // Success: only A1's clean-up runs (the sub-machine lacks flag 16).
    static const int ok_with_waits[] = {SM_NEXT, SM_WAIT, SM_NEXT, SM_WAIT, SM_NEXT, SM_NEXT, SM_NEXT};
    //                                  A1       B1       B1       B2       B2       A3       U1(A1)
    static const int error_in_sub[] = {SM_NEXT, SM_NEXT, SM_ERROR, SM_WAIT, SM_NEXT, SM_NEXT};
    //                                 A1       B1       B2        U1 waits U1       U1(A1)
    static const int cancel_waiting[] = {SM_NEXT, SM_NEXT, SM_WAIT, SM_NEXT, SM_NEXT};
    //                                   A1       B1       B2 waits U1       U1  (reset after the first run)

    // Warm-up: the first runs size the machine's run record.
    ASSERT_EQ(scenario(ms.top, ok_with_waits), SM_DONE);
    ASSERT_EQ(scenario(ms.top, error_in_sub), SM_ERROR);
    ASSERT_EQ(scenario(ms.top, cancel_waiting, 1), SM_ERROR);

    g_allocs = 0;
    g_counting = true;
    int a = scenario(ms.top, ok_with_waits);
    int b = scenario(ms.top, error_in_sub);
    int c = scenario(ms.top, cancel_waiting, 1);
    g_counting = false;
    EXPECT_EQ(a, SM_DONE);
    EXPECT_EQ(b, SM_ERROR);
    EXPECT_EQ(c, SM_ERROR);
    EXPECT_EQ(g_allocs, 0);
}

// An instance shares the states instead of copying them: making one costs
// the same for a one-state machine as for a deep, wide one, and a machine
// taken as a sub-machine is moved, not copied, whatever its size.
TEST(kstd_sm_alloc, InstanceAndTakeCopyNoStates)
{
    auto wide = [](int states) {
        K_state_machine_t *m = K_state_machine_create(0, "wide", 128);
        for (int i = 1; i <= states; ++i) {
            K_state_machine_t *s = K_state_machine_create(0, "s", 128);
            K_state_machine_insert_state(s, 1, 0, "a state with a long description", h, nullptr, nullptr);
            K_state_machine_insert_sub_state_machine_take(m, static_cast<uint32_t>(i), 0, "sub", s, nullptr, nullptr,
                                                          nullptr, nullptr);
        }
        return m;
    };
    auto counted = [](auto &&f) {
        g_allocs = 0;
        g_counting = true;
        f();
        g_counting = false;
        return g_allocs;
    };
    K_state_machine_t *small = wide(1), *big = wide(40);
    auto instance_of = [](K_state_machine_t *m) { K_state_machine_destroy(K_state_machine_instance(m)); };
    EXPECT_EQ(counted([&] { instance_of(small); }), counted([&] { instance_of(big); }));
    auto take_into = [](K_state_machine_t *sub) {
        K_state_machine_t *m = K_state_machine_create(0, "m", 128);
        EXPECT_EQ(K_state_machine_insert_sub_state_machine_take(m, 1, 0, "S", sub, nullptr, nullptr, nullptr, nullptr),
                  K_OK);
        K_state_machine_destroy(m);
    };
    const long frees_small = counted([&] { take_into(small); });
    EXPECT_EQ(frees_small, counted([&] { take_into(big); }));
}

} // namespace
