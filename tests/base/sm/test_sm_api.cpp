// State-machine engine: trace events, the active state, copies made at
// insert, argument checks, calls made from inside a run, and faults.
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "sm_harness.h"

using namespace smtest;

namespace {

// ------------------------------------------------------------------ trace

struct TraceLog {
    // One formatted line per event, in the order the engine reported them, so a test compares the
    // whole sequence at once.
    std::vector<std::string> lines;
    K_state_machine_t *seen_machine = nullptr;
};

// Turns one event into text such as "end X1#0 in Undo#0 d1 s1 r2": state and its ndescr, machine
// and its ndescr, depth, status, reason. The descriptions are copied into the line, so the log
// holds no pointers from the event.
void trace_cb(K_state_machine_t *m, const K_state_machine_trace_t *ev, void *arg)
{
    auto *t = static_cast<TraceLog *>(arg);
    t->seen_machine = m;
    // Indexed directly by the event value, so the order must match the K_SM_TRACE_ values, with
    // slot 0 as a filler. A new event kind needs a new entry here.
    static const char *const names[] = {"?", "enter", "resume", "wait", "end"};
    std::string line = std::string(names[ev->event]) + " " + ev->description + "#" + std::to_string(ev->ndescr) +
                       " in " + ev->machine_description + "#" + std::to_string(ev->machine_ndescr) + " d" +
                       std::to_string(ev->depth);
    // A status has a meaning just for events that follow a handler's answer or close a state. For
    // enter and resume the engine must leave it at 0, which the else branch checks.
    if (ev->event == K_SM_TRACE_END || ev->event == K_SM_TRACE_WAIT)
        line += " s" + std::to_string(ev->status);
    else
        EXPECT_EQ(ev->status, 0);
    // Ordinary states carry reason 0 and get no suffix. Clean-up states show why they run: r2
    // after an error, r4 after a cancel.
    if (ev->reason)
        line += " r" + std::to_string(ev->reason);
    t->lines.push_back(line);
}

// "Op": A1 (clean-up X1), sub-machine S ("Sub": B1), A3.
Owned trace_machine()
{
    // The ndescr numbers all differ (7 and 20 for machines, 11 to 13 and 21 for states), so a
    // trace line that mixes up a state with its machine or its parent is noticed.
    Owned m = M("Op", 128, 7);
    // S destroys the clean-up machine when it returns, so the X1 lines seen in the tests come from
    // what the insert kept. The Cleanup helper passes ndescr 0, hence "X1#0 in Undo#0".
    S(m, 1, "A1", Cleanup("Undo", {"X1"}), 11);
    Owned sub = M("Sub", 128, 20);
    S(sub, 1, "B1", nullptr, 21);
    Sub(m, 2, "S", std::move(sub), NO_PRE_POST, nullptr, 12);
    S(m, 3, "A3", nullptr, 13);
    return m;
}

// The first run stops in B1 and the second picks it up there. A3 then fails, which starts the
// clean-up armed by A1 when that state ended. The wanted list covers both runs without a break.
TEST(kstd_sm_trace, EventsThroughSubMachineWaitErrorAndCleanup)
{
    Owned m = trace_machine();
    TraceLog t;
    K_state_machine_enable_trace(m.get(), trace_cb, &t);
    Ctx ctx;
    ctx.top = m.get();
    // Wait is used up by the first call, so on the second run B1 finds no script entry and answers
    // the default SM_NEXT. A1 has no entry at all and passes the same way.
    ctx.load({{"B1", {Wait()}}, {"A3", {Err()}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_WAIT);
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    // Wait and resume are reported for B1 alone, not for the enclosing S, which stays entered
    // across both runs. X1 is at depth 1 although A1, the state it cleans up for, is at depth 0.
    const std::vector<std::string> want = {
        "enter A1#11 in Op#7 d0",
        "end A1#11 in Op#7 d0 s1",
        "enter S#12 in Op#7 d0",
        "enter B1#21 in Sub#20 d1",
        "wait B1#21 in Sub#20 d1 s5",
        "resume B1#21 in Sub#20 d1",
        "end B1#21 in Sub#20 d1 s1",
        "end S#12 in Op#7 d0 s1",
        "enter A3#13 in Op#7 d0",
        "end A3#13 in Op#7 d0 s4",
        "enter X1#0 in Undo#0 d1 r2",
        "end X1#0 in Undo#0 d1 s1 r2",
    };
    EXPECT_EQ(t.lines, want);
    EXPECT_EQ(t.seen_machine, m.get());
}

// A cancel closes the open states from the inside out, B1 before S, and then runs the clean-up of
// the already finished A1.
TEST(kstd_sm_trace, CancelEndsActiveStatesInnermostFirst)
{
    Owned m = trace_machine();
    TraceLog t;
    K_state_machine_enable_trace(m.get(), trace_cb, &t);
    Ctx ctx;
    ctx.top = m.get();
    // The entry is sticky, so B1 would go on waiting for as long as it was asked. It ends here
    // because of the reset, not because its handler gave another answer.
    ctx.load({{"B1", {WaitForever()}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_WAIT);
    // Drops the lines of the first run, so that what follows holds just the effects of the reset
    // and of the run after it.
    t.lines.clear();
    K_state_machine_reset(m.get(), SM_REASON_CANCEL);
    EXPECT_TRUE(t.lines.empty()) << "reset itself runs nothing";
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    // B1 and S end with s4 (SM_ERROR) and without a reason. The reason r4 appears first on the
    // clean-up state, which itself succeeds with s1.
    const std::vector<std::string> want = {
        "end B1#21 in Sub#20 d1 s4",
        "end S#12 in Op#7 d0 s4",
        "enter X1#0 in Undo#0 d1 r4",
        "end X1#0 in Undo#0 d1 s1 r4",
    };
    EXPECT_EQ(t.lines, want);
}

TEST(kstd_sm_trace, SelfNextEntersAgainAndFaultEndsWithError)
{
    // 136 is 128 + 8, and bit 8 lets a state name itself as next. Without it the first Next(1)
    // would already be a fault.
    Owned m = Linear("m", {"A1"}, 136);
    TraceLog t;
    K_state_machine_enable_trace(m.get(), trace_cb, &t);
    Ctx ctx;
    ctx.top = m.get();
    // The first call goes back to state 1, which gives a full end and enter pair instead of a
    // resume. The second names state 9, which does not exist, so the state's end is traced as s4
    // although its handler answered SM_NEXT.
    ctx.load({{"A1", {Next(1), Next(9)}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    const std::vector<std::string> want = {
        "enter A1#0 in m#0 d0", "end A1#0 in m#0 d0 s1",
        "enter A1#0 in m#0 d0", "end A1#0 in m#0 d0 s4",
    };
    EXPECT_EQ(t.lines, want);
}

TEST(kstd_sm_trace, DisabledTraceIsNotCalled)
{
    Owned m = trace_machine();
    TraceLog t;
    K_state_machine_enable_trace(m.get(), trace_cb, &t);
    // A null callback switches tracing off again, even though an argument is still passed along.
    K_state_machine_enable_trace(m.get(), nullptr, &t);
    Ctx ctx;
    ctx.top = m.get();
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_TRUE(t.lines.empty());
    // S is missing from the log because a sub-machine state has no handler of its own. Without pre
    // and post functions just its inner states leave a mark.
    EXPECT_EQ(ctx.log, "A1 B1 A3");
}

// ---------------------------------------------------------------- active state

struct Seen {
    // What the engine reports for selector 1 (innermost state) and selector 0 (outermost state).
    std::string inner, outer;
    uint32_t inner_nd = 0, outer_nd = 0;
};

void look(Ctx &c, Seen &s)
{
    const char *i = K_state_machine_active_state_descr(c.top, 1);
    const char *o = K_state_machine_active_state_descr(c.top, 0);
    s.inner = i ? i : "<none>";
    s.outer = o ? o : "<none>";
    s.inner_nd = K_state_machine_active_state_ndescr(c.top, 1);
    s.outer_nd = K_state_machine_active_state_ndescr(c.top, 0);
}

TEST(kstd_sm_active, InnermostAndOutermostThroughSubMachinesAndCleanups)
{
    // Built from the inside out, since Sub gives up the machine it is handed: T must be complete
    // before it goes into S, and S before it goes into M.
    Owned t = M("T");
    S(t, 1, "C1", nullptr, 31);
    Owned s = M("S");
    S(s, 1, "B1", nullptr, 21);
    Sub(s, 2, "T state", std::move(t), NO_PRE_POST, nullptr, 22);
    Owned m = M("M", 128, 3);
    // Made by hand instead of with Cleanup, because that helper sets ndescr 0 and this test needs
    // to see 40 come back.
    Owned c(K_state_machine_cleanup_create(9, "Clean", 128));
    EXPECT_EQ(K_state_machine_cleanup_insert_state(c.get(), 1, 40, "Cleaning", h_cleanup, nullptr, nullptr), K_OK);
    S(m, 1, "A1", std::move(c), 11);
    Sub(m, 2, "S state", std::move(s), NO_PRE_POST, nullptr, 12);

    EXPECT_EQ(K_state_machine_active_state_descr(m.get(), 1), nullptr) << "not started";
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 1), 0u);

    Ctx ctx;
    ctx.top = m.get();
    // C1 waits until it is cancelled. Cleaning waits once, so the clean-up spans two runs and can
    // be looked at in between.
    ctx.load({{"C1", {WaitForever()}}, {"Cleaning", {Wait()}}});
    ASSERT_EQ(K_state_machine_run(m.get(), &ctx), SM_WAIT);
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 1), "C1");
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 1), 31u);
    // The outermost state is the one in the top machine, two levels above C1. The middle state "T
    // state" is reported by neither selector.
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 0), "S state");
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 0), 12u);

    // Cancelled: while its clean-up waits, the clean-up's state is active.
    K_state_machine_reset(m.get(), SM_REASON_CANCEL);
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 1), "C1") << "a reset waits for the next run";
    ASSERT_EQ(K_state_machine_run(m.get(), &ctx), SM_WAIT);
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 1), "Cleaning");
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 1), 40u);
    // During the clean-up both selectors give the same state: the cancelled chain of S and T is
    // already closed and no longer counts as outer.
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 0), "Cleaning");
    ASSERT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    EXPECT_EQ(K_state_machine_active_state_descr(m.get(), 1), nullptr) << "ended";
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 0), 0u);
    // C1 appears once, so the cancel closed it without calling its handler again. Cleaning appears
    // twice, for its wait and for its finish, with the same reason 4 both times.
    EXPECT_EQ(ctx.log, "A1 B1 C1 Cleaning/4 Cleaning/4");
}

// While pre and post run, the sub-machine has not started yet or has already ended, so the
// sub-machine state itself is the innermost one.
TEST(kstd_sm_active, SeenFromHandlersPreAndPost)
{
    Owned m = M("M");
    S(m, 1, "A1", nullptr, 5);
    Sub(m, 2, "S", Linear("s", {"B1"}), PRE | POST, nullptr, 6);
    Seen in_a1, in_pre, in_post;
    Ctx ctx;
    ctx.top = m.get();
    // The effects write into locals by reference, so the Seen objects must live until the run is
    // over. An Effect answers SM_NEXT by default and keeps go at 1, so the pre function lets the
    // sub-machine run.
    ctx.load({{"A1", {Effect([&](Ctx &c) { look(c, in_a1); })}},
              {"pre:S", {Effect([&](Ctx &c) { look(c, in_pre); })}},
              {"post:S", {Effect([&](Ctx &c) { look(c, in_post); })}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(in_a1.inner, "A1");
    EXPECT_EQ(in_a1.inner_nd, 5u);
    EXPECT_EQ(in_pre.inner, "S");
    EXPECT_EQ(in_post.inner, "S");
    EXPECT_EQ(in_post.outer_nd, 6u);
}

TEST(kstd_sm_active, StateWithoutDescriptionIsEmptyText)
{
    Owned m(K_state_machine_create(0, nullptr, 0));
    // A null description is accepted and reads back as empty text. A null result is thereby left
    // to mean that no state is active.
    ASSERT_EQ(K_state_machine_insert_state(m.get(), 1, 4, nullptr, h_state, nullptr, nullptr), K_OK);
    Ctx ctx;
    ctx.top = m.get();
    ctx.load({{"", {Wait()}}});
    ASSERT_EQ(K_state_machine_run(m.get(), &ctx), SM_WAIT);
    EXPECT_STREQ(K_state_machine_active_state_descr(m.get(), 1), "");
    EXPECT_EQ(K_state_machine_active_state_ndescr(m.get(), 1), 4u);
    EXPECT_STREQ(K_state_machine_descr(m.get()), "");
}

// ---------------------------------------------------------------- copies

TEST(kstd_sm_copies, OriginalsChangedAndDestroyedAfterInsert)
{
    Owned sub = Linear("s", {"B1"});
    Owned undo = Cleanup("u", {"U1"});
    Owned m = M("m");
    // Calls the engine directly because the helper Sub would give up the originals at once, and
    // the test has to change them after the insert.
    ASSERT_EQ(K_state_machine_insert_sub_state_machine(m.get(), 1, 0, "S", sub.get(), nullptr, nullptr, undo.get(),
                                                       nullptr),
              K_OK);
    S(m, 2, "A2");
    // Later changes to the originals do not reach the copies.
    S(sub, 2, "B2-late");
    EXPECT_EQ(K_state_machine_cleanup_insert_state(undo.get(), 2, 0, "U2-late", h_cleanup, nullptr, nullptr), K_OK);
    sub.reset();
    undo.reset();

    Ctx ctx;
    ctx.top = m.get();
    ctx.load({{"A2", {Err()}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    // Neither late state shows up, and U1 still runs although both originals are gone. U1 belongs
    // to S, which had finished, and gets reason 2 because A2 failed.
    EXPECT_EQ(ctx.log, "B1 A2 U1/2");
}

// The clean-up of C1 lies four machines deep and has to survive each insert on the way up, with
// the source given up every time. It stays armed when the inner machines end well, so the failure
// of A2 in the outermost machine still runs it.
TEST(kstd_sm_copies, CopyOfCopyIsDeep)
{
    Owned inner = M("inner");
    S(inner, 1, "C1", Cleanup("ic", {"IC1"}));
    Owned middle = M("middle");
    Sub(middle, 1, "T", std::move(inner));
    Owned holder = M("holder");
    Sub(holder, 1, "H", std::move(middle));
    Owned outer = M("outer");
    Sub(outer, 1, "S", std::move(holder));
    S(outer, 2, "A2");
    Ctx ctx;
    ctx.top = outer.get();
    ctx.load({{"A2", {Err()}}});
    EXPECT_EQ(K_state_machine_run(outer.get(), &ctx), SM_ERROR);
    EXPECT_EQ(ctx.log, "C1 A2 IC1/2");
}

TEST(kstd_sm_copies, MachineInsertedIntoItself)
{
    Owned m = Linear("m", {"A1"});
    // The machine is its own sub-machine and its own clean-up. What goes in is m as it was before
    // the insert, holding just A1, so the run gives "A1 A1" and does not nest without end.
    ASSERT_EQ(K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "Self", m.get(), nullptr, nullptr, m.get(),
                                                       nullptr),
              K_OK);
    Ctx ctx;
    ctx.top = m.get();
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(ctx.log, "A1 A1");
}

TEST(kstd_sm_copies, WaitingMachineCopiedStartsFresh)
{
    Owned a = Linear("a", {"A1", "A2"});
    Ctx ctx;
    ctx.top = a.get();
    ctx.load({{"A2", {Wait()}}});
    ASSERT_EQ(K_state_machine_run(a.get(), &ctx), SM_WAIT);
    Owned b = M("b");
    // The insert carries over the states but not the position in the run, so b starts at A1
    // although a was waiting in A2. The wait was already used up, so A2 now passes.
    Sub(b, 1, "S", std::move(a));
    // The handlers ask ctx.top for the active state, so it has to name the machine that is run
    // next. The old pointer must not be used after Sub has given up a.
    ctx.top = b.get();
    ctx.log.clear();
    EXPECT_EQ(K_state_machine_run(b.get(), &ctx), SM_DONE);
    EXPECT_EQ(ctx.log, "A1 A2");
}

// ------------------------------------------------------- taken and shared

// A refused take leaves the sub-machine to the caller as it was: it still
// runs its own states (and ASan reports a double free or a leak otherwise).
TEST(kstd_sm_take, RefusedTakeLeavesSubToCaller)
{
    // One way to have a take refused: insert makes the call and returns the engine's code, which
    // must equal expected.
    struct Row {
        const char *name;
        int expected;
        std::function<int(K_state_machine_t *m, K_state_machine_t *sub)> insert;
    };
    // Passes plain pointers, because ownership moves just when the take returns K_OK. The Owned in
    // the loop below therefore stays responsible for the sub-machine and must not be released.
    auto take = [](K_state_machine_t *m, uint32_t id, K_state_machine_t *sub) {
        return K_state_machine_insert_sub_state_machine_take(m, id, 0, "S", sub, nullptr, nullptr, nullptr, nullptr);
    };
    const Row rows[] = {
        {"duplicate id", K_EEXIST, [&](K_state_machine_t *m, K_state_machine_t *sub) { return take(m, 1, sub); }},
        {"no id", K_EINVAL, [&](K_state_machine_t *m, K_state_machine_t *sub) { return take(m, K_SM_ID_NONE, sub); }},
        {"no machine", K_EINVAL, [&](K_state_machine_t *, K_state_machine_t *sub) { return take(nullptr, 2, sub); }},
        {"into itself", K_EINVAL, [&](K_state_machine_t *, K_state_machine_t *sub) { return take(sub, 2, sub); }},
        {"sub inside its run", K_EBUSY,
         [&](K_state_machine_t *m, K_state_machine_t *sub) {
             // The sub's own handler tries to give it away.
             int rc = -1;
             Ctx inner;
             inner.top = sub;
             // The handler runs while sub is busy, and c.top is sub itself, so the take is refused
             // with K_EBUSY. The refusal does not disturb the run, which still ends with SM_DONE.
             inner.load({{"B1", {Effect([&](Ctx &c) { rc = take(m, 2, c.top); })}}});
             EXPECT_EQ(K_state_machine_run(sub, &inner), SM_DONE);
             return rc;
         }},
    };
    for (const Row &r : rows) {
        // Fresh machines for each row, so that damage done by one refused call cannot hide or
        // cause a failure in the next.
        Owned m = Linear("m", {"A1"});
        Owned sub = Linear("s", {"B1"});
        EXPECT_EQ(r.insert(m.get(), sub.get()), r.expected) << r.name;
        Ctx ctx;
        ctx.top = sub.get();
        // Runs the sub-machine after the refusal, with a new context so that the log holds this
        // run alone, even in the row whose insert already ran it once.
        EXPECT_EQ(K_state_machine_run(sub.get(), &ctx), SM_DONE) << r.name;
        EXPECT_EQ(ctx.log, "B1") << r.name;
        ctx.top = m.get();
        ctx.log.clear();
        EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE) << r.name;
        EXPECT_EQ(ctx.log, "A1") << r.name << ": nothing was inserted";
    }
}

// One definition put into two states of a tree, once by copy and once by
// taking instances of it: either way each place arms its own clean-up, so
// a later failure runs both.
TEST(kstd_sm_take, SharedDefinitionTakenTwiceKeepsTwoPlaces)
{
    // Builds a new definition for each pass, so the taking pass does not depend on what the
    // copying pass did.
    auto proto = [] {
        Owned x = M("x");
        S(x, 1, "B1", Cleanup("u", {"U1"}));
        return x;
    };
    for (bool take : {false, true}) {
        Owned x = proto();
        Owned m = M("m");
        for (uint32_t id : {1u, 2u}) {
            if (take) {
                // Each take consumes the machine it is given. Handing over x itself would work for
                // one place at most and leave nothing to run on its own at the end, so every place
                // gets its own instance.
                K_state_machine_t *inst = K_state_machine_instance(x.get());
                ASSERT_EQ(K_state_machine_insert_sub_state_machine_take(m.get(), id, 0, "S", inst, nullptr, nullptr,
                                                                        nullptr, nullptr),
                          K_OK);
            } else {
                ASSERT_EQ(K_state_machine_insert_sub_state_machine(m.get(), id, 0, "S", x.get(), nullptr, nullptr,
                                                                   nullptr, nullptr),
                          K_OK);
            }
        }
        S(m, 3, "A3");
        Ctx ctx;
        ctx.top = m.get();
        ctx.load({{"A3", {Err()}}});
        EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
        // With the definition shared, a record of armed clean-ups kept with the states would see
        // one place here, and U1 would run once. Two U1 entries show that it is kept for each
        // place in the tree.
        EXPECT_EQ(ctx.log, "B1 B1 A3 U1/2 U1/2") << (take ? "taken" : "copied");
        // The definition the instances shared is as it was.
        ctx.top = x.get();
        ctx.log.clear();
        EXPECT_EQ(K_state_machine_run(x.get(), &ctx), SM_DONE);
        EXPECT_EQ(ctx.log, "B1");
    }
}

// Instances of one machine run apart (each its own run, its own waits),
// outlive the original, and an insert into any of them changes only that one.
TEST(kstd_sm_instance, RunApartAndChangeAlone)
{
    Owned proto = Linear("p", {"A1", "A2"});
    Owned a(K_state_machine_instance(proto.get()));
    Owned b(K_state_machine_instance(proto.get()));
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(K_state_machine_descr(a.get()), "p");
    // Inserted after the instances were made, so P3 must show up in neither of them. Id 3 is then
    // free in b, where B3 uses it.
    S(proto, 3, "P3");
    // The instances have to keep the states alive by themselves from here on.
    proto.reset();
    S(b, 3, "B3");

    // One context per machine, since the handlers look up the active state through ctx.top. With a
    // shared one, b's handlers would read the state a is waiting in.
    Ctx ca, cb;
    ca.top = a.get();
    cb.top = b.get();
    ca.load({{"A1", {Wait()}}});
    EXPECT_EQ(K_state_machine_run(a.get(), &ca), SM_WAIT);
    EXPECT_EQ(K_state_machine_run(b.get(), &cb), SM_DONE);
    // b ran to its end in between, and a is still where it waited.
    EXPECT_STREQ(K_state_machine_active_state_descr(a.get(), 1), "A1");
    EXPECT_EQ(K_state_machine_run(a.get(), &ca), SM_DONE);
    // A1 is there twice, for its wait and for the call that resumed it. Neither P3 nor B3 follows
    // A2, so the insert into b did not reach a.
    EXPECT_EQ(ca.log, "A1 A1 A2");
    EXPECT_EQ(cb.log, "A1 A2 B3");

    // An instance of an instance shares the same states and starts afresh
    // even when made while the other waits.
    ca.log.clear();
    ca.load({{"A2", {Wait()}}});
    EXPECT_EQ(K_state_machine_run(a.get(), &ca), SM_WAIT);
    Owned c(K_state_machine_instance(a.get()));
    Ctx cc;
    cc.top = c.get();
    EXPECT_EQ(K_state_machine_run(c.get(), &cc), SM_DONE);
    EXPECT_EQ(cc.log, "A1 A2");
    EXPECT_EQ(K_state_machine_instance(nullptr), nullptr);
}

// Traces of an instance name the instance, and the machine's descriptions
// are the original's.
TEST(kstd_sm_instance, TraceSeesTheInstance)
{
    Owned proto = trace_machine();
    Owned inst(K_state_machine_instance(proto.get()));
    TraceLog t;
    K_state_machine_enable_trace(inst.get(), trace_cb, &t);
    Ctx ctx;
    ctx.top = inst.get();
    EXPECT_EQ(K_state_machine_run(inst.get(), &ctx), SM_DONE);
    EXPECT_EQ(t.seen_machine, inst.get());
    ASSERT_FALSE(t.lines.empty());
    // The numbers 11 and 7 were given to the original, so the instance reports its descriptions
    // and ndescr values unchanged.
    EXPECT_EQ(t.lines.front(), "enter A1#11 in Op#7 d0");
    // The callback is the instance's own: the original's runs are not traced.
    const size_t seen = t.lines.size();
    ctx.top = proto.get();
    EXPECT_EQ(K_state_machine_run(proto.get(), &ctx), SM_DONE);
    EXPECT_EQ(t.lines.size(), seen);
    EXPECT_EQ(K_state_machine_ndescr(inst.get()), 7u);
}

// ------------------------------------------------------------ argument checks

TEST(kstd_sm_args, RefusedInserts)
{
    Owned m = M("m");
    Owned sub = Linear("s", {"B1"});
    EXPECT_EQ(K_state_machine_insert_state(nullptr, 1, 0, "x", h_state, nullptr, nullptr), K_EINVAL);
    EXPECT_EQ(K_state_machine_insert_state(m.get(), 1, 0, "x", nullptr, nullptr, nullptr), K_EINVAL);
    // K_SM_ID_NONE is how a handler says that it names no next state, so it cannot be the id of a
    // real one.
    EXPECT_EQ(K_state_machine_insert_state(m.get(), K_SM_ID_NONE, 0, "x", h_state, nullptr, nullptr), K_EINVAL);
    EXPECT_EQ(K_state_machine_cleanup_insert_state(m.get(), 1, 0, "x", nullptr, nullptr, nullptr), K_EINVAL);
    EXPECT_EQ(K_state_machine_insert_sub_state_machine(m.get(), 1, 0, "x", nullptr, nullptr, nullptr, nullptr,
                                                       nullptr),
              K_EINVAL);
    EXPECT_EQ(K_state_machine_insert_sub_state_machine(nullptr, 1, 0, "x", sub.get(), nullptr, nullptr, nullptr,
                                                       nullptr),
              K_EINVAL);
    // Nothing of the above was inserted: the machine is empty.
    Ctx ctx;
    ctx.top = m.get();
    // An empty machine ends at once with SM_DONE. Had one of the refused calls left a state
    // behind, its handler would have written to the log.
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(ctx.log, "");
}

TEST(kstd_sm_args, NullMachineIsHarmless)
{
    // With no machine, a run reports SM_ERROR, the text getters give null and the number getters
    // 0. The calls without a result are checked just by coming back.
    EXPECT_EQ(K_state_machine_run(nullptr, nullptr), SM_ERROR);
    K_state_machine_reset(nullptr, 4);
    K_state_machine_enable_trace(nullptr, trace_cb, nullptr);
    K_state_machine_destroy(nullptr);
    K_state_machine_cleanup_destroy(nullptr);
    EXPECT_EQ(K_state_machine_active_state_descr(nullptr, 1), nullptr);
    EXPECT_EQ(K_state_machine_active_state_ndescr(nullptr, 1), 0u);
    EXPECT_EQ(K_state_machine_descr(nullptr), nullptr);
    EXPECT_EQ(K_state_machine_ndescr(nullptr), 0u);
    EXPECT_EQ(K_state_machine_fault(nullptr), nullptr);
}

TEST(kstd_sm_args, DescriptionAndNdescrOfMachine)
{
    Owned m(K_state_machine_cleanup_create(22, "Clean up Kalvex", 128));
    EXPECT_STREQ(K_state_machine_descr(m.get()), "Clean up Kalvex");
    EXPECT_EQ(K_state_machine_ndescr(m.get()), 22u);
}

TEST(kstd_sm_args, AllowedNextIds)
{
    Owned m = M("m");
    // The list of ids a state may name as next ends with K_SM_ID_NONE, so it needs no separate
    // count.
    const uint32_t allowed[] = {3, K_SM_ID_NONE};
    ASSERT_EQ(K_state_machine_insert_state(m.get(), 1, 0, "A1", h_state, nullptr, allowed), K_OK);
    S(m, 2, "A2");
    S(m, 3, "A3");
    Ctx ctx;
    ctx.top = m.get();
    // The first run jumps from A1 to A3, past A2. The second names state 2, which exists but is
    // not in A1's list, so the run fails before A2 is called and the log ends "A1 A3 A1".
    ctx.load({{"A1", {Next(3), Next(2)}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(K_state_machine_fault(m.get()), nullptr);
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    ASSERT_NE(K_state_machine_fault(m.get()), nullptr);
    EXPECT_NE(std::string(K_state_machine_fault(m.get())).find("allowed"), std::string::npos);
    EXPECT_EQ(ctx.log, "A1 A3 A1");
}

// ------------------------------------------------------------ faults

struct FaultCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold just
    // characters that googletest accepts there.
    const char *name;
    unsigned flags;
    // What state 1 does on its first call. This alone provokes the fault.
    Act act;
    const char *words; // expected in the fault text
};

class kstd_sm_fault : public testing::TestWithParam<FaultCase> {};

TEST_P(kstd_sm_fault, NamedInFaultText)
{
    const FaultCase &c = GetParam();
    // The second state gives the later clean run somewhere to go, and leaves id 42 without an
    // owner.
    Owned m = Linear("Device open", {"Sending request", "B"}, c.flags);
    Ctx ctx;
    ctx.top = m.get();
    ctx.load({{"Sending request", {c.act}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_ERROR);
    const char *f = K_state_machine_fault(m.get());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(std::string(f).find(c.words), std::string::npos) << f;
    // Besides the cause, the text must name the machine, the state's id and its description, so
    // that a fault can be placed from the text alone.
    EXPECT_NE(std::string(f).find("\"Device open\", state 1 \"Sending request\""), std::string::npos) << f;
    // The next run from the start clears it.
    ctx.script.clear();
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(K_state_machine_fault(m.get()), nullptr);
}

// In the second case 144 is 128 + 16, so bit 8 is missing and state 1 may not name itself. The
// other two cases fail whatever that bit says.
INSTANTIATE_TEST_SUITE_P(Faults, kstd_sm_fault,
                         testing::Values(FaultCase{"UnknownNext", 128, Next(42), "no state has: 42"},
                                         FaultCase{"SelfWithoutFlag", 144, Next(1), "itself"},
                                         FaultCase{"UnknownStatus", 128, Status(3), "unknown status 3"}),
                         [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

TEST(kstd_sm_faults, OtherFlagBitsAllowSelfNextWhenBit8Set)
{
    // 140 is 128 + 8 + 4: the extra bit 4 must not get in the way of bit 8.
    Owned m = Linear("m", {"A1"}, 140);
    Ctx ctx;
    ctx.top = m.get();
    // The first call repeats A1. The second finds the script empty and names no state, so the
    // machine runs off its end with SM_DONE.
    ctx.load({{"A1", {Next(1)}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(ctx.log, "A1 A1");
}

// ------------------------------------------------------------ calls from inside a run

TEST(kstd_sm_inside, InsertAndRunFromOwnHandlerAreRefused)
{
    Owned m = Linear("m", {"A1", "A2"});
    int insert_rc = -1, run_rc = -1;
    Ctx ctx;
    ctx.top = m.get();
    // Both calls come while m is running. They must be refused without harming the outer run,
    // which goes on to A2. The log has no second A1 from the nested run and no "late" state.
    ctx.load({{"A1", {Effect([&](Ctx &c) {
                   insert_rc = K_state_machine_insert_state(c.top, 9, 0, "late", h_state, nullptr, nullptr);
                   run_rc = K_state_machine_run(c.top, &c);
               })}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(insert_rc, K_EBUSY);
    EXPECT_EQ(run_rc, SM_ERROR);
    EXPECT_EQ(ctx.log, "A1 A2");
}

TEST(kstd_sm_inside, DestroyFromOwnHandlerIsDeferred)
{
    // A plain pointer, because the handler destroys the machine. An Owned would destroy it a
    // second time at the end of the test.
    K_state_machine_t *m = K_state_machine_create(0, "m", 128);
    // The temporary clean-up machine lives until the end of this full expression, which is long
    // enough for the insert. Its X1 is there to show that it is not run.
    ASSERT_EQ(K_state_machine_insert_state(m, 1, 0, "A1", h_state, Cleanup("x", {"X1"}).get(), nullptr), K_OK);
    ASSERT_EQ(K_state_machine_insert_state(m, 2, 0, "A2", h_state, nullptr, nullptr), K_OK);
    Ctx ctx;
    ctx.top = m;
    // h_state reads the active description before it runs the effect and uses just the context and
    // its act afterwards, so it does not touch the machine once destroy was called.
    ctx.load({{"A1", {Effect([](Ctx &c) { K_state_machine_destroy(c.top); })}}});
    // The run ends at once, runs no clean-up, and frees the machine (ASan
    // reports a leak or a use after free otherwise).
    EXPECT_EQ(K_state_machine_run(m, &ctx), SM_ERROR);
    // A2 is missing because the run stops after the handler that asked for the destroy. From here
    // on m must not be used.
    EXPECT_EQ(ctx.log, "A1");
}

TEST(kstd_sm_inside, DataOfEachRunReachesHandlers)
{
    Owned m = Linear("m", {"A1", "A2"});
    Ctx first, second;
    // Both contexts name the same machine. The one passed to a run gets that run's calls, so the
    // resumed A1 logs into second, whose empty script lets it pass.
    first.top = second.top = m.get();
    first.load({{"A1", {Wait()}}});
    EXPECT_EQ(K_state_machine_run(m.get(), &first), SM_WAIT);
    EXPECT_EQ(K_state_machine_run(m.get(), &second), SM_DONE);
    EXPECT_EQ(first.log, "A1");
    EXPECT_EQ(second.log, "A1 A2");
}

// ------------------------------------------------------------ many states

// A long chain whose states name their successors in an order unrelated to
// ids or insertion: every next id must find its state.
TEST(kstd_sm_many, ShuffledChainOfNamedNextIds)
{
    constexpr uint32_t kStates = 500;
    std::vector<uint32_t> ids(kStates);
    // Ids 1000 to 1499, so an id never equals the position of its state.
    std::iota(ids.begin(), ids.end(), 1000u);
    // A fixed seed repeats the same shuffle on every run with a given standard library. The
    // expected log is built from the shuffled lists, so the test holds for any order.
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<uint32_t> order = ids;
    std::shuffle(order.begin(), order.end(), rng);

    Owned m = M("m");
    for (uint32_t id : ids)
        S(m, id, std::to_string(id).c_str());
    // The first inserted state runs first, then the others in `order`.
    order.erase(std::find(order.begin(), order.end(), ids[0]));
    Ctx ctx;
    ctx.top = m.get();
    std::string expected = std::to_string(ids[0]);
    ctx.script[expected].push_back(Next(order[0]));
    // Each state's text is its id, which is also its script key, so the loop builds the script and
    // the expected log side by side. The last state answers Done; with a plain Next it could go on
    // to whichever state was inserted after it.
    for (size_t i = 0; i < order.size(); ++i) {
        expected += ' ';
        expected += std::to_string(order[i]);
        ctx.script[std::to_string(order[i])].push_back(i + 1 < order.size() ? Next(order[i + 1]) : Done());
    }
    EXPECT_EQ(K_state_machine_run(m.get(), &ctx), SM_DONE);
    EXPECT_EQ(ctx.log, expected);
}

} // namespace

// ------------------------------------------------------------ a flow as the server builds it

// A sale whose payment-server step is a sub-machine; the sending state
// carries a clean-up that waits for the server's answer, so that a cancel
// while the answer is out still learns the outcome.
struct Txn {
    int send_status = 0;        // 0 while the server has not answered
    std::string answer_ttid;    // what the server answered
    std::string ttid;           // what the transaction learned
};

// This step and the next have nothing to wait for. They pass at once, so the first run gets as far
// as the waiting state.
int txn_prepare(void *, uint32_t *) { return SM_NEXT; }
int txn_send(void *, uint32_t *) { return SM_NEXT; }
// Does not block: it answers SM_WAIT while there is no answer, and is called again on each later
// run until send_status is set.
int txn_wait(void *data, uint32_t *)
{
    auto *t = static_cast<Txn *>(data);
    return t->send_status == 0 ? SM_WAIT : SM_NEXT;
}
// The same poll as txn_wait, but for a cancelled sale. Once the answer is there it copies the id
// into ttid, which nothing else does, so the tests can tell from ttid whether this ran.
int txn_cleanup_wait(void *data, int reason, uint32_t *)
{
    auto *t = static_cast<Txn *>(data);
    EXPECT_EQ(reason, SM_REASON_CANCEL);
    if (t->send_status == 0)
        return SM_WAIT;
    t->ttid = t->answer_ttid;
    return SM_NEXT;
}
// Overwrites ttid with a fixed text that differs from any answer used in the tests, which marks
// that the sale went through to its last state.
int txn_finish(void *data, uint32_t *)
{
    static_cast<Txn *>(data)->ttid = "finished";
    return SM_DONE;
}

// The inserts copy clean and send, so both locals may be destroyed on return. The checks use
// EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one.
Owned build_sale()
{
    Owned clean(K_state_machine_cleanup_create(22, "Clean up Kalvex", 128));
    EXPECT_EQ(K_state_machine_cleanup_insert_state(clean.get(), 1, 22, "Waiting for response from Kalvex",
                                                   txn_cleanup_wait, nullptr, nullptr),
              K_OK);
    Owned send = M("Kalvex", 128, 22);
    EXPECT_EQ(K_state_machine_insert_state(send.get(), 1, 22, "Sending data", txn_prepare, nullptr, nullptr), K_OK);
    // The clean-up hangs on the sending state, not on the waiting one. It is armed once sending
    // has ended, so it is ready when a cancel comes in during the wait that follows.
    EXPECT_EQ(K_state_machine_insert_state(send.get(), 2, 22, "Sending data to Kalvex", txn_send, clean.get(),
                                           nullptr),
              K_OK);
    EXPECT_EQ(K_state_machine_insert_state(send.get(), 3, 22, "Waiting for response", txn_wait, nullptr, nullptr),
              K_OK);
    Owned sale = M("Sale", 128, 0);
    EXPECT_EQ(K_state_machine_insert_sub_state_machine(sale.get(), 1, 22, "Authorizing", send.get(), nullptr,
                                                       nullptr, nullptr, nullptr),
              K_OK);
    EXPECT_EQ(K_state_machine_insert_state(sale.get(), 2, 6, "Finishing", txn_finish, nullptr, nullptr), K_OK);
    return sale;
}

TEST(kstd_sm_scenario, CancelledSaleWaitsForServerAnswerInCleanup)
{
    Owned sale = build_sale();
    Txn t;
    ASSERT_EQ(K_state_machine_run(sale.get(), &t), SM_WAIT);
    EXPECT_STREQ(K_state_machine_active_state_descr(sale.get(), 1), "Waiting for response");

    // The client cancels; the run task runs the machine again.
    K_state_machine_reset(sale.get(), SM_REASON_CANCEL);
    ASSERT_EQ(K_state_machine_run(sale.get(), &t), SM_WAIT) << "the clean-up waits for the answer";
    EXPECT_STREQ(K_state_machine_active_state_descr(sale.get(), 1), "Waiting for response from Kalvex");
    EXPECT_EQ(K_state_machine_active_state_ndescr(sale.get(), 1), 22u);
    // The clean-up handler is asked again, still finds no answer and keeps waiting. The cancel
    // neither starts over nor gets lost.
    ASSERT_EQ(K_state_machine_run(sale.get(), &t), SM_WAIT) << "a spurious run changes nothing";

    // The answer arrives.
    t.send_status = 1;
    t.answer_ttid = "T-1234";
    // A cancelled run ends with SM_ERROR even though its clean-up succeeded. The outcome has to be
    // read from ttid, not from the status.
    EXPECT_EQ(K_state_machine_run(sale.get(), &t), SM_ERROR);
    EXPECT_EQ(t.ttid, "T-1234") << "the clean-up learned the outcome; Finishing never ran";
}

TEST(kstd_sm_scenario, SaleWithoutCancelNeverRunsCleanup)
{
    Owned sale = build_sale();
    Txn t;
    ASSERT_EQ(K_state_machine_run(sale.get(), &t), SM_WAIT);
    // The same answer as in the cancelled case but without a reset, so txn_wait lets the
    // sub-machine end and Finishing runs. Had the clean-up run last, ttid would read "T-1".
    t.send_status = 1;
    t.answer_ttid = "T-1";
    EXPECT_EQ(K_state_machine_run(sale.get(), &t), SM_DONE);
    EXPECT_EQ(t.ttid, "finished");
}
