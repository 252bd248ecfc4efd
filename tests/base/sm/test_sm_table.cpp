// Table of machines: each row builds a machine, scripts what its states
// answer, runs (and resets) it and compares the run results and the calls
// the engine made, in order. Log notation: "A1" a handler call, "X1/4" a
// clean-up handler call with reason 4, "pre:S" and "post:S(4)" the pre and
// post functions of sub-machine state S (with the sub-machine's status).
#include <sstream>
#include <tuple>

#include "sm_harness.h"

using namespace smtest;

namespace {

// One row of the table. A row holds a recipe for a machine rather than a machine, since the test
// needs a fresh one for each way it runs the row.
struct Case {
    const char *name;
    // Runs inside the test body, after g_take_subs is set, so the same builder serves both the
    // copied and the taken build.
    std::function<Owned()> build;
    // Maps a handler's log name to its answers, used up one per call. A handler with no answer
    // left lets the machine go on: with {Wait(), Wait()} for A1, the third call of A1 moves on to
    // A2.
    Script script;
    // Results are 4 for an error, 5 for a wait and 6 for done. The operations share one machine
    // and one script, so answers left over from one run carry into the next.
    const char *ops; // "run=5 reset=4 run=4": runs with their expected result, resets with their reason
    const char *log;
};

// Helpers for rows that need one of the reset effects inside a handler.
void reset_cancel(Ctx &c) { K_state_machine_reset(c.top, SM_REASON_CANCEL); }

// The name of a row becomes part of a test name, so it must be unique and use letters, digits and
// underscores alone.
const Case kCases[] = {
    // ---------------------------------------------------------- order and next ids
    {"InsertionOrderNotIdOrder",
     [] {
         Owned m = M("m");
         S(m, 3, "A3");
         S(m, 1, "A1");
         S(m, 2, "A2");
         return m;
     },
     {}, "run=6", "A3 A1 A2"},
    {"NamedNextSkipsThenFollowsInsertionOrder",
     [] { return Linear("m", {"A1", "A2", "A3", "A4"}); },
     {{"A1", {Next(3)}}}, "run=6", "A1 A3 A4"},
    {"NamedNextBackwardsLoops",
     [] { return Linear("m", {"A1", "A2", "A3"}); },
     {{"A2", {Next(1)}}}, "run=6", "A1 A2 A1 A2 A3"},
    {"NamedNextToLastStateThenDone",
     [] {
         // State 5 was inserted last, so jumping to it from state 10 passes over state 20, and
         // nothing follows it although its id is the lowest.
         Owned m = M("m");
         S(m, 10, "A10");
         S(m, 20, "A20");
         S(m, 5, "A5");
         return m;
     },
     {{"A10", {Next(5)}}}, "run=6", "A10 A5"},
    {"SelfNextWithFlag8RunsStateAgain",
     [] { return Linear("m", {"A1", "A2"}, 136); },
     {{"A1", {Next(1), Next(1)}}}, "run=6", "A1 A1 A1 A2"},
    {"SelfNextWithoutFlag8Fails",
     [] { return Linear("m", {"A1", "A2"}, 144); },
     {{"A1", {Next(1)}}}, "run=4", "A1"},
    {"UnknownNextIdFails",
     [] { return Linear("m", {"A1", "A2"}); },
     {{"A1", {Next(7)}}}, "run=4", "A1"},
    {"NextIdIgnoredWithDoneAndError",
     [] { return Linear("m", {"A1", "A2", "A3"}); },
     {{"A1", {[] { Act a = Done(); a.next = 2; return a; }()}}}, "run=6", "A1"},
    {"DuplicateIdNotInserted",
     [] {
         // Both kinds of insert must refuse an id that is in use. The refusals must also leave the
         // machine usable: id 2 is still accepted afterwards, and the log shows neither B1 nor X.
         Owned m = M("m");
         S(m, 1, "A1");
         EXPECT_EQ(K_state_machine_insert_state(m.get(), 1, 0, "B1", h_state, nullptr, nullptr), K_EEXIST);
         Owned sub = Linear("s", {"X"});
         EXPECT_EQ(K_state_machine_insert_sub_state_machine(m.get(), 1, 0, "B2", sub.get(), nullptr, nullptr,
                                                            nullptr, nullptr),
                   K_EEXIST);
         S(m, 2, "A2");
         return m;
     },
     {}, "run=6", "A1 A2"},

    // ---------------------------------------------------------- statuses
    {"WaitResumesSameHandler",
     [] { return Linear("m", {"A1", "A2"}); },
     {{"A1", {Wait(), Wait()}}}, "run=5 run=5 run=6", "A1 A1 A1 A2"},
    {"DoneEndsEarly",
     [] { return Linear("m", {"A1", "A2", "A3"}); },
     {{"A2", {Done()}}}, "run=6", "A1 A2"},
    {"ErrorEnds",
     [] { return Linear("m", {"A1", "A2", "A3"}); },
     {{"A2", {Err()}}}, "run=4", "A1 A2"},
    {"UnknownStatusIsError",
     [] { return Linear("m", {"A1", "A2"}); },
     {{"A1", {Status(2)}}}, "run=4", "A1"},
    {"ZeroStatusIsError",
     [] { return Linear("m", {"A1", "A2"}); },
     {{"A1", {Status(0)}}}, "run=4", "A1"},
    {"EmptyMachineIsDone", [] { return M("m"); }, {}, "run=6", ""},
    {"FinishedMachineRestartsFromFirstState",
     [] { return Linear("m", {"A1", "A2"}); },
     {{"A2", {Err()}}}, "run=4 run=6 run=6", "A1 A2 A1 A2 A1 A2"},

    // ---------------------------------------------------------- sub-machines
    {"SubMachineRunsInPlace",
     [] {
         Owned m = M("m");
         S(m, 1, "A1");
         Sub(m, 2, "S", Linear("s", {"B1", "B2"}));
         S(m, 3, "A3");
         return m;
     },
     {}, "run=6", "A1 B1 B2 A3"},
    {"SubFailureWithoutPostFailsParent",
     [] {
         // The error of B1 ends the sub-machine before B2 and, with no post function to turn it
         // into something else, becomes the parent's result, so A2 is not reached.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1", "B2"}));
         S(m, 2, "A2");
         return m;
     },
     {{"B1", {Err()}}}, "run=4", "B1"},
    {"SubDoneEndsOnlyTheSub",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1", "B2"}));
         S(m, 2, "A2");
         return m;
     },
     {{"B1", {Done()}}}, "run=6", "B1 A2"},
    {"SubNextIdsAreItsOwn",
     [] {
         // Both machines have a state 3. Next(3) from B1 must pick B3, not A3, because an id is
         // looked up in the machine whose state named it.
         Owned m = M("m");
         S(m, 1, "A1");
         Sub(m, 2, "S", Linear("s", {"B1", "B2", "B3"}));
         S(m, 3, "A3");
         return m;
     },
     {{"B1", {Next(3)}}}, "run=6", "A1 B1 B3 A3"},
    {"SubWaitResumesInsideSub",
     [] {
         // The first run stops in B2 with 5. The second calls B2 again without repeating B1, so
         // the position inside the sub-machine has to survive between runs.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1", "B2"}));
         S(m, 2, "A2");
         return m;
     },
     {{"B2", {Wait()}}}, "run=5 run=6", "B1 B2 B2 A2"},
    {"EmptySubIsDone",
     [] {
         Owned m = M("m");
         // There is no state to run, yet post is still called, with status 6.
         Sub(m, 1, "S", M("s"), POST);
         S(m, 2, "A2");
         return m;
     },
     {}, "run=6", "post:S(6) A2"},
    {"PreSkipWithoutStoringGoesOn",
     [] {
         // Skipping passes over the post function as well as the sub-machine, and with nothing
         // stored the parent simply moves to its next state.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE | POST);
         S(m, 2, "A2");
         return m;
     },
     {{"pre:S", {Skip(0, K_SM_ID_NONE, true)}}}, "run=6", "pre:S A2"},
    {"PreSkipStoredError",
     [] {
         // A stored status takes effect as the result of state S itself. Post is set here to show
         // that it gets no chance to change an error stored by pre.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE | POST);
         S(m, 2, "A2");
         return m;
     },
     {{"pre:S", {Skip(SM_ERROR)}}}, "run=4", "pre:S"},
    {"PreSkipStoredDone",
     [] {
         // Done stored by pre ends the parent, unlike Done answered by a state inside the
         // sub-machine, which ends just the sub-machine.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE);
         S(m, 2, "A2");
         return m;
     },
     {{"pre:S", {Skip(SM_DONE)}}}, "run=6", "pre:S"},
    {"PreSkipStoredNextId",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE);
         S(m, 2, "A2");
         S(m, 3, "A3");
         return m;
     },
     {{"pre:S", {Skip(SM_NEXT, 3)}}}, "run=6", "pre:S A3"},
    {"PreSkipStoredWaitIsError",
     [] {
         // A wait can't be stored by pre: the run ends with 4 instead of 5.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE);
         S(m, 2, "A2");
         return m;
     },
     {{"pre:S", {Skip(SM_WAIT)}}}, "run=4", "pre:S"},
    {"PreGoRunsSub",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), PRE);
         S(m, 2, "A2");
         return m;
     },
     {}, "run=6", "pre:S B1 A2"},
    {"PostTurnsErrorIntoNext",
     [] {
         // Post sees status 4 and its answer replaces it, so the parent goes on to A2 and ends
         // with 6.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1", "B2"}), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"B1", {Err()}}, {"post:S", {Next()}}}, "run=6", "B1 post:S(4) A2"},
    {"PostTurnsDoneIntoError",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"post:S", {Err()}}}, "run=4", "B1 post:S(6)"},
    {"PostPassesDoneUpEndingParent",
     [] {
         // The answer of post counts as the parent state's own, so Done here ends the parent
         // before A2.
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"post:S", {Done()}}}, "run=6", "B1 post:S(6)"},
    {"PostNamesNextId",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), POST);
         S(m, 2, "A2");
         S(m, 3, "A3");
         return m;
     },
     {{"post:S", {Next(3)}}}, "run=6", "B1 post:S(6) A3"},
    {"PostNamingItsOwnStateNeedsFlag8",
     [] {
         // The flags are 136 = 128 + 8, and it is the parent that needs the 8. The first post
         // answer names state 1, so the sub-machine starts over from B1; the script is then used
         // up and the second post call goes on to A2.
         Owned m = M("m", 136);
         Sub(m, 1, "S", Linear("s", {"B1"}), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"post:S", {Next(1)}}}, "run=6", "B1 post:S(6) B1 post:S(6) A2"},
    {"PostAnsweringWaitIsError",
     [] {
         Owned m = M("m");
         Sub(m, 1, "S", Linear("s", {"B1"}), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"post:S", {Wait()}}}, "run=4", "B1 post:S(6)"},
    {"NestedTwoDeep",
     [] {
         // Built from the inside out, because each machine is moved into its parent. The first run
         // stops in C1, two levels down, with 5. The second resumes C1, then C2 fails; post:T gets
         // 4 and answers Next, so s carries on with B3 and ends with 6, which is what post:S sees.
         Owned t = M("t");
         S(t, 1, "C1");
         S(t, 2, "C2");
         Owned s = M("s");
         S(s, 1, "B1");
         Sub(s, 2, "T", std::move(t), POST);
         S(s, 3, "B3");
         Owned m = M("m");
         S(m, 1, "A1");
         Sub(m, 2, "S", std::move(s), POST);
         S(m, 3, "A3");
         return m;
     },
     {{"C1", {Wait()}}, {"C2", {Err()}}, {"post:T", {Next()}}},
     "run=5 run=6", "A1 B1 C1 C1 C2 post:T(4) B3 post:S(6) A3"},
    {"NestedErrorPropagatesWithoutPost",
     [] {
         Owned s = M("s");
         Sub(s, 1, "T", Linear("t", {"C1"}));
         S(s, 2, "B2");
         Owned m = M("m");
         Sub(m, 1, "S", std::move(s));
         S(m, 2, "A2");
         return m;
     },
     {{"C1", {Err()}}}, "run=4", "C1"},

    // ---------------------------------------------------------- clean-ups
    {"NoCleanupOnSuccessWithoutFlag16",
     [] {
         // With 128 the flag 16 is not set, so a successful end leaves the clean-up of A1
         // uncalled.
         Owned m = M("m", 128);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         return m;
     },
     {}, "run=6", "A1 A2"},
    {"CleanupsOnErrorInReverseOrder",
     [] {
         // The reverse order applies between states, not inside one clean-up machine: Y1 comes
         // before the clean-up of A1, but X1 still comes before X2.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1", "X2"}));
         S(m, 2, "A2", Cleanup("y", {"Y1"}));
         S(m, 3, "A3");
         return m;
     },
     {{"A3", {Err()}}}, "run=4", "A1 A2 A3 Y1/2 X1/2 X2/2"},
    {"CleanupOfFailingStateItselfRuns",
     [] {
         // A clean-up is armed by entering its state, not by the state's success, so X1 runs for
         // the failed A1. A2 was not entered, so Y1 stays out of the log.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1"}));
         return m;
     },
     {{"A1", {Err()}}}, "run=4", "A1 X1/2"},
    {"CleanupsOnSuccessWithFlag16",
     [] {
         Owned m = M("m", 144);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1"}));
         S(m, 3, "A3");
         return m;
     },
     {}, "run=6", "A1 A2 A3 Y1/1 X1/1"},
    {"CleanupsOnDoneEarlyWithFlag176",
     [] {
         // 176 is 128 + 32 + 16, so flag 16 is set and the early Done triggers clean-ups with
         // reason 1. Y1 is absent because A3 was not entered.
         Owned m = M("m", 176);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         S(m, 3, "A3", Cleanup("y", {"Y1"}));
         return m;
     },
     {{"A2", {Done()}}}, "run=6", "A1 A2 X1/1"},
    {"CleanupRunsOnceWhenStateEnteredTwice",
     [] {
         // A2 first jumps back to state 1, so A1 is entered twice, but arming an armed clean-up
         // again adds no second call.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         S(m, 3, "A3");
         return m;
     },
     {{"A2", {Next(1)}}, {"A3", {Err()}}}, "run=4", "A1 A2 A1 A2 A3 X1/2"},
    {"CleanupRunsOncePerRunAndAgainNextRun",
     [] {
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {Err(), Err()}}}, "run=4 run=4", "A1 A2 X1/2 A1 A2 X1/2"},
    {"ErrorInSubAfterParentStatesRunsAllInReverse",
     [] {
         // The reverse order spans the levels: the sub-machine was entered after A1, so X1 runs
         // before P1.
         Owned s = M("s");
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         S(s, 2, "B2");
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("p", {"P1"}));
         Sub(m, 2, "S", std::move(s));
         S(m, 3, "A3");
         return m;
     },
     {{"B2", {Err()}}}, "run=4", "A1 B1 B2 X1/2 P1/2"},
    {"SubCleanupRunsWhenParentFailsLater",
     [] {
         // The sub-machine ends well in the first run, but its clean-up stays armed in the
         // parent's run. It survives the wait in A3 and runs when A4 fails in the second run.
         Owned m = M("m");
         S(m, 1, "A1");
         Sub(m, 2, "S", [] {
             Owned s = M("s");
             S(s, 1, "B1", Cleanup("x", {"X1"}));
             S(s, 2, "B2");
             return s;
         }());
         S(m, 3, "A3");
         S(m, 4, "A4");
         return m;
     },
     {{"A3", {Wait()}}, {"A4", {Err()}}}, "run=5 run=4", "A1 B1 B2 A3 A3 A4 X1/2"},
    // The sub-machine's clean-up stays armed after its first, successful
    // run; when the sub-machine is entered again and fails, the clean-up
    // belongs to that failure and runs before post.
    {"SubEnteredAgainRunsStillArmedCleanupWhenItFails",
     [] {
         // A2 names state 1 once, which needs no flag 8 since it is not its own id. On the second
         // pass B2 fails, and the default answer of post moves on even from status 4, so the whole
         // run still ends with 6.
         Owned m = M("m");
         Sub(m, 1, "S", [] {
             Owned s = M("s");
             S(s, 1, "B1", Cleanup("x", {"X1"}));
             S(s, 2, "B2");
             return s;
         }(), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {Next(1)}}, {"B2", {Next(), Err()}}}, "run=6", "B1 B2 post:S(6) A2 B1 B2 X1/2 post:S(4) A2"},
    {"SubCleanupRunsOnCancelWhileParentLaterStateWaits",
     [] {
         // The sub-machine has already finished when A2 waits, yet the cancel still reaches its
         // clean-ups, latest first.
         Owned m = M("m");
         Sub(m, 1, "S", [] {
             Owned s = M("s");
             S(s, 1, "B1", Cleanup("x", {"X1"}));
             S(s, 2, "B2", Cleanup("y", {"Y1"}));
             return s;
         }());
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {WaitForever()}}}, "run=5 reset=4 run=4", "B1 B2 A2 Y1/4 X1/4"},
    {"SubFailureRunsItsCleanupsBeforePost",
     [] {
         // P1 must stay out of the log: post turns the failure into Next, so the parent itself
         // does not fail and keeps its own clean-up armed until it succeeds.
         Owned s = M("s");
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         S(s, 2, "B2");
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("p", {"P1"}));
         Sub(m, 2, "S", std::move(s), POST);
         S(m, 3, "A3");
         return m;
     },
     {{"B2", {Err()}}, {"post:S", {Next()}}}, "run=6", "A1 B1 B2 X1/2 post:S(4) A3"},
    {"SubWithFlag16CleansUpAtItsOwnEnd",
     [] {
         // The sub-machine has flag 16 (144 = 128 + 16) and the parent does not. X1 therefore runs
         // with reason 1 before post, and is no longer armed when A2 fails later.
         Owned s = M("s", 144);
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         Owned m = M("m", 128);
         Sub(m, 1, "S", std::move(s), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {Err()}}}, "run=4", "B1 X1/1 post:S(6) A2"},
    {"SubWithoutFlag16KeepsCleanupsWhenParentHasIt",
     [] {
         // The opposite case: flag 16 of the parent covers the parent's own clean-ups. X1 belongs
         // to a sub-machine without the flag, so it does not run on success.
         Owned s = M("s", 128);
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         Owned m = M("m", 144);
         S(m, 1, "A1", Cleanup("p", {"P1"}));
         Sub(m, 2, "S", std::move(s));
         return m;
     },
     {}, "run=6", "A1 B1 P1/1"},
    {"ResetCancelWhileWaitingInSub",
     [] {
         // A cancel doesn't go through post, even though post would be called for an ordinary
         // failure of S. Z1 is absent because A3 was not entered.
         Owned s = M("s");
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         S(s, 2, "B2");
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("p", {"P1"}));
         Sub(m, 2, "S", std::move(s), POST);
         S(m, 3, "A3", Cleanup("z", {"Z1"}));
         return m;
     },
     {{"B2", {WaitForever()}}}, "run=5 reset=4 run=4", "A1 B1 B2 X1/4 P1/4"},
    {"ResetCancelWhileLaterStateWaits",
     [] {
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         S(m, 3, "A3");
         return m;
     },
     {{"A2", {WaitForever()}}}, "run=5 run=5 reset=4 run=4", "A1 A2 A2 X1/4"},
    {"ResetKeepsLatestReason",
     [] {
         // The log has X1/4 and no X1/2, which shows that a reset just records its reason and the
         // next run does the cleaning up.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         return m;
     },
     {{"A1", {WaitForever()}}}, "run=5 reset=2 reset=4 run=4", "A1 X1/4"},
    {"ResetBeforeFirstRunRunsNothing",
     [] {
         // The cancel isn't lost when nothing has started: it makes the next run end with 4
         // without calling a handler. It is used up by that run, so the one after it is ordinary.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         return m;
     },
     {}, "reset=4 run=4 run=6", "A1"},
    {"ResetZeroDropsRunWithoutCleanups",
     [] {
         // Reason 0 is the exception among resets: the next run starts afresh from A1 instead of
         // ending with 4, and the clean-up armed by the dropped run is not called.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {Wait()}}}, "run=5 reset=0 run=6", "A1 A2 A1 A2"},
    {"ResetFromInsideHandler",
     [] {
         // The reset outranks the SM_NEXT that the same handler returns, so A3 is not reached, and
         // the clean-up follows within the same run.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2");
         S(m, 3, "A3");
         return m;
     },
     {{"A2", {Effect(reset_cancel, SM_NEXT)}}}, "run=4", "A1 A2 X1/4"},
    {"ResetFromInsideCleanupHandlerAbandonsIt",
     [] {
         // Y1 starts with reason 2 for the error of A2. Its reset drops the rest of that clean-up,
         // so Y2 is missing, and the remaining clean-up gets the new reason 4.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1", "Y2"}));
         return m;
     },
     {{"A2", {Err()}}, {"Y1", {Effect(reset_cancel, SM_NEXT)}}}, "run=4", "A1 A2 Y1/2 X1/4"},
    {"ResetWhileSubmachineIsFreshlyStarted",
     [] {
         // The reset comes from pre, when S is entered but none of its states has run, so B1 must
         // not be called.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         Sub(m, 2, "S", Linear("s", {"B1"}), PRE);
         return m;
     },
     {{"pre:S", {Effect(reset_cancel)}}}, "run=4", "A1 pre:S X1/4"},
    {"CleanupThatWaitsOnError",
     [] {
         // While a clean-up waits, the run answers 5 and the error is held back. The third run
         // calls X1 once more, goes on to X2 and then reports 4.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1", "X2"}));
         S(m, 2, "A2");
         return m;
     },
     {{"A2", {Err()}}, {"X1", {Wait(), Wait()}}}, "run=5 run=5 run=4", "A1 A2 X1/2 X1/2 X1/2 X2/2"},
    {"CleanupThatWaitsOnCancel",
     [] {
         Owned s = M("s");
         S(s, 1, "B1", Cleanup("x", {"X1"}));
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("p", {"P1"}));
         Sub(m, 2, "S", std::move(s));
         return m;
     },
     {{"B1", {WaitForever()}}, {"X1", {Wait()}}}, "run=5 reset=4 run=5 run=4", "A1 B1 X1/4 X1/4 P1/4"},
    {"CleanupThatWaitsAfterSuccess",
     [] {
         Owned m = M("m", 144);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         return m;
     },
     {{"X1", {Wait()}}}, "run=5 run=6", "A1 X1/1 X1/1"},
    {"SecondResetAbandonsRunningCleanupRunsTheRest",
     [] {
         // Y1 is waiting when the reset comes. It is not resumed and Y2 is not started, but X1,
         // still armed, runs with the new reason.
         Owned m = M("m");
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1", "Y2"}));
         S(m, 3, "A3");
         return m;
     },
     {{"A3", {Err()}}, {"Y1", {WaitForever()}}}, "run=5 run=5 reset=4 run=4", "A1 A2 A3 Y1/2 Y1/2 X1/4"},
    {"SecondResetDuringSuccessCleanupEndsInError",
     [] {
         // The states had all succeeded, but a cancel before the clean-ups are finished turns the
         // pending 6 into 4.
         Owned m = M("m", 144);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1"}));
         return m;
     },
     {{"Y1", {WaitForever()}}}, "run=5 reset=4 run=4", "A1 A2 Y1/1 X1/4"},
    {"FailingCleanupDoesNotChangeOutcomeOrStopOthers",
     [] {
         // The failure of Y1 ends its own clean-up machine, so Y2 is skipped. X1 still runs with
         // reason 1 and the result stays 6.
         Owned m = M("m", 144);
         S(m, 1, "A1", Cleanup("x", {"X1"}));
         S(m, 2, "A2", Cleanup("y", {"Y1", "Y2"}));
         return m;
     },
     {{"Y1", {Err()}}}, "run=6", "A1 A2 Y1/1 X1/1"},
    {"CleanupWithOrdinarySubMachine",
     [] {
         // Check is a clean-up handler and is given the reason, while R1 and R2 are ordinary
         // handlers in a sub-machine and log none. The wait in R1 makes the run after the reset
         // answer 5, and the next run resumes there.
         Owned c(K_state_machine_cleanup_create(0, "Reset", 128));
         EXPECT_EQ(K_state_machine_cleanup_insert_state(c.get(), 1, 0, "Check", h_cleanup, nullptr, nullptr), K_OK);
         Sub(c, 2, "Reset Cleanup", Linear("Reset", {"R1", "R2"}));
         Owned m = M("m");
         S(m, 1, "A1", std::move(c));
         return m;
     },
     {{"A1", {WaitForever()}}, {"R1", {Wait()}}}, "run=5 reset=4 run=5 run=4", "A1 Check/4 R1 R1 R2"},
    {"CleanupHandlerSkipsByReason",
     [] {
         // A clean-up handler can look at its reason and answer Done to leave out the rest, so the
         // second state is not called here.
         Owned c(K_state_machine_cleanup_create(0, "Reset", 128));
         EXPECT_EQ(K_state_machine_cleanup_insert_state(c.get(), 1, 0, "Check", h_cleanup, nullptr, nullptr), K_OK);
         S(c, 2, "Send reset");
         Owned m = M("m", 144);
         S(m, 1, "A1", std::move(c));
         return m;
     },
     {{"Check", {Done()}}}, "run=6", "A1 Check/1"},
    {"CleanupOfCleanupRunsWhenCleanupFails",
     [] {
         // A clean-up machine is a machine with clean-ups of its own. X2 fails, so XX1 runs with
         // reason 2, and the outcome of the main run remains the error of A1.
         Owned c = M("x");
         S(c, 1, "X1", Cleanup("xx", {"XX1"}));
         S(c, 2, "X2");
         Owned m = M("m");
         S(m, 1, "A1", std::move(c));
         return m;
     },
     {{"A1", {Err()}}, {"X2", {Err()}}}, "run=4", "A1 X1 X2 XX1/2"},
    {"CleanupOfCleanupForgottenWhenCleanupSucceeds",
     [] {
         // X1 succeeds, so XX1 is dropped along with the finished clean-up. The later failure of
         // A2 shows that it isn't left armed in the parent.
         Owned c = M("x");
         S(c, 1, "X1", Cleanup("xx", {"XX1"}));
         Owned s = M("s");
         S(s, 1, "B1", std::move(c));
         Owned m = M("m");
         Sub(m, 1, "S", std::move(s), POST);
         S(m, 2, "A2");
         return m;
     },
     {{"B1", {Err()}}, {"post:S", {Next()}}, {"A2", {Err()}}}, "run=4", "B1 X1 post:S(4) A2"},
    {"CleanupStatesInOrdinaryRunGetReasonZero",
     [] {
         // A clean-up handler may also sit in a machine that is not run as a clean-up; it is then
         // given reason 0.
         Owned m = M("m");
         EXPECT_EQ(K_state_machine_cleanup_insert_state(m.get(), 1, 0, "A1", h_cleanup, nullptr, nullptr), K_OK);
         return m;
     },
     {}, "run=6", "A1/0"},
};

std::vector<std::string> split(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Each row runs three ways: built with copied sub-machines, built with
// taken ones, and as an instance of the built machine (the original
// destroyed before the run: the instance keeps what it shares alive).
enum class Way { Copied, Taken, Instance };

using Row = std::tuple<Case, Way>;

class kstd_sm_table : public testing::TestWithParam<Row> {};

TEST_P(kstd_sm_table, RunsAsExpected)
{
    const Case &c = std::get<0>(GetParam());
    const Way way = std::get<1>(GetParam());
    // Must be set before build(), which inserts the sub-machines, and is cleared right after it so
    // that the setting does not reach later code.
    g_take_subs = way == Way::Taken;
    Owned m = c.build();
    g_take_subs = false;
    ASSERT_TRUE(m);
    // Assigning the instance to m gives up the original, so from here on the run depends on what
    // the instance holds.
    if (way == Way::Instance) {
        Owned inst(K_state_machine_instance(m.get()));
        ASSERT_TRUE(inst);
        m = std::move(inst);
    }
    Ctx ctx;
    // Set after the possible swap to the instance, because reset_cancel resets c.top: set any
    // earlier, it could point to the destroyed original.
    ctx.top = m.get();
    ctx.load(c.script);
    std::string results, expected;
    // Walks the operations in order. For "run=5 reset=4 run=4" it runs, resets with reason 4 and
    // runs again, collecting what happened and what was expected as two strings.
    for (const std::string &op : split(c.ops)) {
        auto eq = op.find('=');
        ASSERT_NE(eq, std::string::npos) << op;
        std::string verb = op.substr(0, eq);
        int arg = std::stoi(op.substr(eq + 1));
        if (verb == "reset") {
            K_state_machine_reset(m.get(), arg);
            results += op + " ";
            // A reset has no result to check. It goes into both strings so that a mismatch shows
            // which run, before or after it, differs.
            expected += op + " ";
        } else {
            ASSERT_EQ(verb, "run");
            int rc = K_state_machine_run(m.get(), &ctx);
            // A wrong result does not stop the loop, so the failure message shows the results of
            // the whole sequence.
            results += "run=" + std::to_string(rc) + " ";
            expected += op + " ";
            // An active state may be reported just while the machine waits, so each run also
            // checks that against its result.
            if (rc != SM_WAIT) {
                EXPECT_EQ(K_state_machine_active_state_descr(m.get(), 1), nullptr) << "no state is active after the end";
            } else {
                EXPECT_NE(K_state_machine_active_state_descr(m.get(), 1), nullptr);
            }
        }
    }
    EXPECT_EQ(results, expected);
    EXPECT_EQ(ctx.log, c.log);
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    // Indexed by the value of Way, so the order here must follow the order of the enum.
    static const char *const ways[] = {"Copied", "Taken", "Instance"};
    return std::string(std::get<0>(info.param).name) + "_" + ways[static_cast<int>(std::get<1>(info.param))];
}

// Pairs each row with each way, giving names such as EmptySubIsDone_Taken.
INSTANTIATE_TEST_SUITE_P(Machines, kstd_sm_table,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Way::Copied, Way::Taken, Way::Instance)),
                         row_name);

} // namespace
