// Input budget: shares grow only within the limit, shrink always, and
// threads reserving at once never pass it together.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kalvex/input_budget.h"
#include "kstd/buf.h"
#include "kstd/event.h"
#include "kstd/io.h"

namespace {

struct budget_free {
    void operator()(input_budget_t *b) const { input_budget_destroy(b); }
};
using budget_ptr = std::unique_ptr<input_budget_t, budget_free>;

} // namespace

TEST(InputBudget, SharesGrowWithinTheLimit)
{
    budget_ptr b(input_budget_create(100));
    size_t a = 0, c = 0;
    struct row {
        const char *name;
        size_t *share;
        size_t now;
        int ok;
        size_t used_after;
    };
    const row rows[] = {
        {"first share", &a, 60, 1, 60},
        {"second share does not fit", &c, 41, 0, 60},
        {"second share fits exactly", &c, 40, 1, 100},
        {"growth refused at the limit", &a, 61, 0, 100},
        {"shrinking always works", &a, 10, 1, 50},
        {"the freed room is there again", &c, 90, 1, 100},
        {"closing gives everything back", &c, 0, 1, 10},
        {"same size is a no-op", &a, 10, 1, 10},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = *r.share;
        EXPECT_EQ(input_budget_hold(b.get(), r.share, r.now), r.ok);
        EXPECT_EQ(*r.share, r.ok ? r.now : before);
        EXPECT_EQ(input_budget_used(b.get()), r.used_after);
    }
    EXPECT_EQ(input_budget_refusals(b.get()), 2u);
    EXPECT_EQ(input_budget_reserve(b.get(), SIZE_MAX), 0);
    input_budget_release(b.get(), 1000); // never below zero
    EXPECT_EQ(input_budget_used(b.get()), 0u);

    // Without a budget, or without a limit, everything is granted.
    size_t s = 0;
    EXPECT_EQ(input_budget_hold(nullptr, &s, 1u << 30), 1);
    budget_ptr open(input_budget_create(0));
    EXPECT_EQ(input_budget_reserve(open.get(), 1u << 30), 1);
    EXPECT_EQ(input_budget_used(open.get()), 1u << 30);
}

TEST(InputBudget, ThreadsNeverPassTheLimitTogether)
{
    const size_t limit = 1000;
    budget_ptr b(input_budget_create(limit));
    std::atomic<bool> over{false};
    std::atomic<size_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            size_t share = 0;
            for (int i = 0; i < 20000; i++) {
                // Now and then more than the limit alone, so some refusals
                // come whatever the threads' timing.
                const size_t want = static_cast<size_t>((i * 7 + t * 13) % (i % 50 == 0 ? 1200 : 400));
                if (input_budget_hold(b.get(), &share, want))
                    granted++;
                if (input_budget_used(b.get()) > limit)
                    over = true;
            }
            input_budget_hold(b.get(), &share, 0);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_FALSE(over);
    EXPECT_GT(granted.load(), 0u);
    EXPECT_GT(input_budget_refusals(b.get()), 0u);
    EXPECT_EQ(input_budget_used(b.get()), 0u);
}

// A read takes at most its bound from the io, the rest waiting there; the
// holder's first own bytes take nothing from the budget, what it holds
// beyond them does, and a read the budget refuses keeps nothing of its bytes.
TEST(InputBudget, ReadsFromAnIoWithinTheirBoundAndTheHoldersOwnBytes)
{
    K_event_t *loop = K_event_create(0);
    K_io_t *server = nullptr, *client = nullptr;
    ASSERT_EQ(K_io_pair_create(&server, &client), K_OK);
    // Written before the server's io is attached: the socket holds all of
    // it, and the io's first read event takes it in one go.
    const std::string bytes(5000, 'x');
    ASSERT_EQ(K_io_write(client, bytes.data(), bytes.size(), nullptr), K_OK);
    bool readable = false;
    K_event_io_add(
        loop, server,
        [](K_io_t *, int event, void *arg) {
            if (event == K_IO_EVENT_READ)
                *static_cast<bool *>(arg) = true;
        },
        &readable);
    while (!readable && K_event_run_once(loop, 100) > 0) {
    }
    ASSERT_TRUE(readable);

    budget_ptr b(input_budget_create(2000));
    K_parser_t *in = K_parser_create();
    size_t share = 0, got = 0;
    const size_t own = 1000;
    EXPECT_EQ(input_budget_read_io(b.get(), &share, own, server, in, 1000, &got), K_OK);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(share, 0u) << "within the holder's own bytes";
    EXPECT_EQ(input_budget_read_io(b.get(), &share, own, server, in, 1500, &got), K_OK);
    EXPECT_EQ(got, 1500u);
    EXPECT_EQ(K_parser_remaining(in), 2500u);
    EXPECT_EQ(share, 1500u);
    EXPECT_EQ(input_budget_used(b.get()), 1500u);
    // The other 2500 would make the share 4000.
    EXPECT_EQ(input_budget_read_io(b.get(), &share, own, server, in, 0, &got), K_ETOOBIG);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(K_parser_remaining(in), 2500u);
    EXPECT_EQ(share, 1500u);

    K_parser_destroy(in);
    K_event_io_remove(server);
    K_event_io_remove(client);
    K_io_destroy(server);
    K_io_destroy(client);
    K_event_destroy(loop);
}
