// State-machine engine. A machine is a definition (its states, each owning
// the definitions of its sub-machine and clean-up machine) plus, for a
// machine that is run, a run record: a stack of frames, one per active
// (sub-)machine and one per batch of clean-ups being worked off, and the list
// of armed clean-ups.
//
// Invariant: inside one machine's tree every definition node has exactly one
// place (an armed clean-up is known by its node's address), so a node is
// copied or moved into a tree, never shared within it. A whole top-level
// definition may be shared by several machines (K_state_machine_instance); it
// is then read-only, and an insert gives the machine its own copy first.
//
// Steps allocate nothing: the run record's vectors are sized from the
// definition tree before a run starts and keep their capacity between runs.
#include "kstd/sm.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using Id = uint32_t;

struct Def;

struct State {
    Id id = 0;
    uint32_t ndescr = 0;
    std::string descr;
    K_state_handler_t handler = nullptr;                 // ordinary state
    K_state_cleanup_handler_t cleanup_handler = nullptr; // state that wants the clean-up reason
    std::unique_ptr<Def> sub;                            // sub-machine state (owned)
    K_state_pre_t pre = nullptr;
    K_state_post_t post = nullptr;
    std::unique_ptr<Def> cleanup;                        // armed when the state is entered (owned)
    std::vector<Id> allowed;                             // ids a handler may name; empty: any
};

// What a machine is: its texts, flags and states.
struct Def {
    uint32_t ndescr = 0;
    std::string descr;
    unsigned flags = 0;
    std::vector<State> states;                   // in insertion order
    std::vector<std::pair<Id, uint32_t>> by_id;  // (id, index) sorted by id
    // What a run of this machine can need at once, kept up to date by the
    // inserts: frames (one per machine level, two per clean-up level) and
    // clean-ups armed or queued.
    size_t frames = 1;
    size_t cleanups = 0;
};

enum class Phase : uint8_t {
    Fresh,   // the frame's current state has not been entered yet
    Entered, // entered; its handler or pre function is being called
    Waiting, // its handler answered SM_WAIT
    InSub,   // its sub-machine runs in the frame above
};

// One level of a run. A body frame runs the states of one machine; a runner
// frame works off queue[q_next, q_end) one clean-up machine after another and
// then hands final_status to the frame below it.
struct Frame {
    const Def *m = nullptr;             // body: the machine; runner: nullptr
    uint32_t idx = 0;                   // body: index of the current state
    uint32_t armed_base = 0;            // body: first armed entry that belongs to it
    int reason = 0;                     // reason clean-up handlers in this frame get
    Phase phase = Phase::Fresh;
    uint32_t q_begin = 0, q_next = 0, q_end = 0; // runner: its clean-ups in the queue
    uint32_t armed_mark = 0;            // runner: armed size when it started
    int final_status = 0;               // runner: status handed down when it is done

    bool runner() const { return m == nullptr; }
};

struct Armed {
    const Def *cleanup;             // the clean-up machine to run
    bool on_done;                   // its owner runs clean-ups at a normal end too
};

struct Run {
    std::vector<Frame> frames;
    std::vector<Armed> armed;                    // in order of arming
    std::vector<const Def *> queue;              // clean-ups handed to runners
    std::vector<const Def *> scratch;
    bool sized = false;                          // vectors reserved for the current definition
};

} // namespace

struct K_state_machine {
    std::shared_ptr<Def> def;    // never null; shared with instances (then read-only)

    std::unique_ptr<Run> run;
    K_state_machine_trace_cb trace_cb = nullptr;
    void *trace_arg = nullptr;
    bool inside = false;          // inside its own K_state_machine_run
    bool pending = false;         // a reset is waiting for the next check point
    int pending_reason = 0;
    bool destroy_pending = false; // destroyed from inside its own run
    bool has_fault = false;
    char fault[192] = {};
};

namespace {

std::unique_ptr<Def> clone(const Def &src)
{
    auto m = std::make_unique<Def>();
    m->ndescr = src.ndescr;
    m->descr = src.descr;
    m->flags = src.flags;
    m->by_id = src.by_id;
    m->frames = src.frames;
    m->cleanups = src.cleanups;
    m->states.reserve(src.states.size());
    for (const State &s : src.states) {
        State c;
        c.id = s.id;
        c.ndescr = s.ndescr;
        c.descr = s.descr;
        c.handler = s.handler;
        c.cleanup_handler = s.cleanup_handler;
        c.pre = s.pre;
        c.post = s.post;
        c.allowed = s.allowed;
        if (s.sub)
            c.sub = clone(*s.sub);
        if (s.cleanup)
            c.cleanup = clone(*s.cleanup);
        m->states.push_back(std::move(c));
    }
    return m;
}

void size_run(K_state_machine &m)
{
    Run &r = *m.run;
    if (r.sized)
        return;
    size_t frames = m.def->frames + 2, cleanups = m.def->cleanups + 1;
    r.frames.reserve(frames);
    r.armed.reserve(cleanups);
    r.queue.reserve(cleanups);
    r.scratch.reserve(cleanups);
    r.sized = true;
}

int find_state(const Def &m, Id id)
{
    auto it = std::lower_bound(m.by_id.begin(), m.by_id.end(), std::make_pair(id, uint32_t{0}),
                               [](const auto &a, const auto &b) { return a.first < b.first; });
    if (it == m.by_id.end() || it->first != id)
        return -1;
    return static_cast<int>(it->second);
}

// Runs one top-level machine: the loop below moves between frames until a
// state waits, the machine ends or a reset drops the run.
class Engine {
public:
    Engine(K_state_machine &top, void *data) : top_(top), r_(*top.run), data_(data) {}

    int run()
    {
        if (r_.frames.empty()) {
            if (top_.pending) {
                // Reset before it started (or after it ended): nothing to
                // clean up, the run just ends.
                top_.pending = false;
                return SM_ERROR;
            }
            top_.has_fault = false;
            r_.armed.clear();
            r_.queue.clear();
            push_body(top_.def.get(), 0);
        }
        for (;;) {
            if (top_.pending || top_.destroy_pending) {
                if (!apply_pending())
                    return SM_ERROR;
                continue;
            }
            if (delivering_) {
                delivering_ = false;
                if (r_.frames.empty())
                    return finish(delivered_);
                deliver_to_top(delivered_);
                continue;
            }
            size_t fi = r_.frames.size() - 1;
            if (r_.frames[fi].runner()) {
                step_runner(fi);
                continue;
            }
            int rc = step_body(fi);
            if (rc == SM_WAIT)
                return SM_WAIT;
        }
    }

private:
    K_state_machine &top_;
    Run &r_;
    void *data_;
    bool delivering_ = false;
    int delivered_ = 0;

    void fault(const Frame &f, const State &s, const char *what, Id next = K_SM_ID_NONE)
    {
        if (top_.has_fault)
            return; // keep the first one: later faults tend to follow from it
        top_.has_fault = true;
        if (next != K_SM_ID_NONE)
            std::snprintf(top_.fault, sizeof top_.fault, "machine \"%s\", state %u \"%s\": %s %u",
                          f.m->descr.c_str(), s.id, s.descr.c_str(), what, next);
        else
            std::snprintf(top_.fault, sizeof top_.fault, "machine \"%s\", state %u \"%s\": %s",
                          f.m->descr.c_str(), s.id, s.descr.c_str(), what);
    }

    void trace(size_t fi, int event, int status)
    {
        if (!top_.trace_cb)
            return;
        const Frame &f = r_.frames[fi];
        const State &s = f.m->states[f.idx];
        K_state_machine_trace_t t;
        t.event = event;
        t.status = status;
        t.id = s.id;
        t.ndescr = s.ndescr;
        t.description = s.descr.c_str();
        t.machine_ndescr = f.m->ndescr;
        t.machine_description = f.m->descr.c_str();
        t.depth = static_cast<unsigned>(fi);
        t.reason = f.reason;
        top_.trace_cb(&top_, &t, top_.trace_arg);
    }

    void push_body(const Def *m, int reason)
    {
        Frame f;
        f.m = m;
        f.armed_base = static_cast<uint32_t>(r_.armed.size());
        f.reason = reason;
        r_.frames.push_back(f);
    }

    void deliver(int status)
    {
        delivering_ = true;
        delivered_ = status;
    }

    int finish(int status)
    {
        // Clean-ups still armed belong to sub-machines that ended done
        // without asking for clean-ups at a normal end: nothing runs them.
        r_.armed.clear();
        r_.queue.clear();
        return status;
    }

    void arm(const Frame &f, const State &s)
    {
        if (!s.cleanup)
            return;
        for (size_t i = 0; i < r_.armed.size(); ++i) {
            if (r_.armed[i].cleanup != s.cleanup.get())
                continue;
            if (i >= f.armed_base)
                return; // armed in this run of the machine already
            // Left armed by an earlier run of this sub-machine that ended
            // done: it belongs to this run now, so that a failure of this run
            // runs it (and a reset runs it in the order of this arming).
            r_.armed.erase(r_.armed.begin() + static_cast<std::ptrdiff_t>(i));
            for (Frame &o : r_.frames) {
                if (o.armed_base > i)
                    --o.armed_base;
                if (o.armed_mark > i)
                    --o.armed_mark;
            }
            break;
        }
        r_.armed.push_back({s.cleanup.get(), (f.m->flags & K_SM_FLAG_CLEANUP_ON_DONE) != 0});
    }

    // The body frame on top has ended with SM_DONE or SM_ERROR.
    void end_frame(int status)
    {
        Frame f = r_.frames.back();
        r_.frames.pop_back();
        size_t start = r_.queue.size();
        int reason;
        if (status == SM_ERROR) {
            reason = SM_REASON_ERROR;
            for (size_t i = r_.armed.size(); i > f.armed_base; --i)
                r_.queue.push_back(r_.armed[i - 1].cleanup);
            r_.armed.resize(f.armed_base);
        } else {
            // Only a machine with the flag arms on_done entries, and a
            // sub-machine's own are gone when it ends, so those left in this
            // frame's range are this machine's.
            reason = SM_REASON_DONE;
            for (size_t i = r_.armed.size(); i > f.armed_base; --i)
                if (r_.armed[i - 1].on_done)
                    r_.queue.push_back(r_.armed[i - 1].cleanup);
            auto first = r_.armed.begin() + f.armed_base;
            r_.armed.erase(std::remove_if(first, r_.armed.end(), [](const Armed &a) { return a.on_done; }),
                           r_.armed.end());
        }
        if (r_.queue.size() == start) {
            deliver(status);
            return;
        }
        Frame run;
        run.q_begin = run.q_next = static_cast<uint32_t>(start);
        run.q_end = static_cast<uint32_t>(r_.queue.size());
        run.armed_mark = static_cast<uint32_t>(r_.armed.size());
        run.reason = reason;
        run.final_status = status;
        r_.frames.push_back(run);
    }

    void step_runner(size_t fi)
    {
        Frame &run = r_.frames[fi];
        // Whatever the previous clean-up armed and did not run is forgotten
        // with it.
        if (r_.armed.size() > run.armed_mark)
            r_.armed.resize(run.armed_mark);
        if (run.q_next < run.q_end) {
            const Def *c = r_.queue[run.q_next++];
            push_body(c, run.reason);
            return;
        }
        int status = run.final_status;
        r_.queue.resize(run.q_begin);
        r_.frames.pop_back();
        deliver(status);
    }

    // Hands a finished (sub-)machine's status to the frame now on top. A
    // reset that arrives meanwhile is left to the loop.
    void deliver_to_top(int status)
    {
        size_t fi = r_.frames.size() - 1;
        if (r_.frames[fi].runner())
            return; // a clean-up ended; its status changes nothing
        const Frame &f = r_.frames[fi];
        const State &s = f.m->states[f.idx];
        Id next = K_SM_ID_NONE;
        int st;
        if (s.post) {
            st = s.post(data_, status, &next);
            if (top_.pending || top_.destroy_pending)
                return;
            if (st == SM_WAIT) {
                fault(f, s, "post function answered SM_WAIT");
                st = SM_ERROR;
            }
        } else {
            st = status == SM_DONE ? SM_NEXT : SM_ERROR;
        }
        state_ended(fi, st, next);
    }

    int step_body(size_t fi)
    {
        Frame &f = r_.frames[fi];
        if (f.idx >= f.m->states.size()) { // a machine without states
            end_frame(SM_DONE);
            return 0;
        }
        const State &s = f.m->states[f.idx];
        if (f.phase == Phase::Fresh) {
            f.phase = Phase::Entered;
            arm(f, s);
            trace(fi, K_SM_TRACE_ENTER, 0);
            if (top_.pending || top_.destroy_pending)
                return 0;
            if (s.sub) {
                if (s.pre) {
                    int st = SM_NEXT;
                    Id next = K_SM_ID_NONE;
                    int go = s.pre(data_, &st, &next);
                    if (top_.pending || top_.destroy_pending)
                        return 0;
                    if (!go) {
                        if (st == SM_WAIT) {
                            fault(r_.frames[fi], s, "pre function stored SM_WAIT");
                            st = SM_ERROR;
                        }
                        state_ended(fi, st, next);
                        return 0;
                    }
                }
                r_.frames[fi].phase = Phase::InSub;
                push_body(s.sub.get(), r_.frames[fi].reason);
                return 0;
            }
        } else if (f.phase == Phase::Waiting) {
            f.phase = Phase::Entered;
            trace(fi, K_SM_TRACE_RESUME, 0);
            if (top_.pending || top_.destroy_pending)
                return 0;
        }
        Id next = K_SM_ID_NONE;
        int st = s.cleanup_handler ? s.cleanup_handler(data_, r_.frames[fi].reason, &next) : s.handler(data_, &next);
        if (top_.pending || top_.destroy_pending)
            return 0;
        if (st == SM_WAIT) {
            r_.frames[fi].phase = Phase::Waiting;
            trace(fi, K_SM_TRACE_WAIT, SM_WAIT);
            return SM_WAIT;
        }
        state_ended(fi, st, next);
        return 0;
    }

    // The state of body frame fi (the top frame) ended with status st.
    void state_ended(size_t fi, int st, Id next)
    {
        Frame &f = r_.frames[fi];
        const State &s = f.m->states[f.idx];
        size_t target = f.idx + 1;
        if (st == SM_NEXT && next != K_SM_ID_NONE) {
            int t = find_state(*f.m, next);
            if (!s.allowed.empty() && std::find(s.allowed.begin(), s.allowed.end(), next) == s.allowed.end()) {
                fault(f, s, "named a next id outside its allowed list:", next);
                st = SM_ERROR;
            } else if (t < 0) {
                fault(f, s, "named a next id that no state has:", next);
                st = SM_ERROR;
            } else if (static_cast<uint32_t>(t) == f.idx && !(f.m->flags & K_SM_FLAG_SELF_NEXT)) {
                fault(f, s, "named itself as next state in a machine without the self-next flag");
                st = SM_ERROR;
            } else {
                target = static_cast<size_t>(t);
            }
        } else if (st != SM_NEXT && st != SM_ERROR && st != SM_DONE) {
            char what[48];
            std::snprintf(what, sizeof what, "answered the unknown status %d", st);
            fault(f, s, what);
            st = SM_ERROR;
        }
        trace(fi, K_SM_TRACE_END, st);
        // The trace callback may not change the stack (a reset it makes is
        // only noted), so f is still the top frame.
        Frame &g = r_.frames[fi];
        if (st == SM_NEXT && target < g.m->states.size()) {
            g.idx = static_cast<uint32_t>(target);
            g.phase = Phase::Fresh;
        } else {
            end_frame(st == SM_ERROR ? SM_ERROR : SM_DONE);
        }
    }

    // A reset (or a destroy) arrived. Returns false when the run is dropped.
    bool apply_pending()
    {
        int reason = top_.pending_reason;
        bool drop = top_.destroy_pending || reason == 0;
        top_.pending = false;
        delivering_ = false;
        if (drop) {
            r_.frames.clear();
            r_.armed.clear();
            r_.queue.clear();
            return false;
        }
        // The entered states end, innermost first.
        for (size_t fi = r_.frames.size(); fi > 0; --fi) {
            const Frame &f = r_.frames[fi - 1];
            if (!f.runner() && f.phase != Phase::Fresh && f.idx < f.m->states.size())
                trace(fi - 1, K_SM_TRACE_END, SM_ERROR);
        }
        // Every armed clean-up and every one still queued runs now, the
        // latest first: per level the armed ones in reverse, then what a
        // runner at that level had not started yet.
        r_.scratch.clear();
        size_t hi = r_.armed.size();
        for (size_t fi = r_.frames.size(); fi > 0; --fi) {
            const Frame &f = r_.frames[fi - 1];
            if (f.runner()) {
                for (size_t i = hi; i > f.armed_mark; --i)
                    r_.scratch.push_back(r_.armed[i - 1].cleanup);
                hi = std::min<size_t>(hi, f.armed_mark);
                for (uint32_t i = f.q_next; i < f.q_end; ++i)
                    r_.scratch.push_back(r_.queue[i]);
            } else {
                for (size_t i = hi; i > f.armed_base; --i)
                    r_.scratch.push_back(r_.armed[i - 1].cleanup);
                hi = std::min<size_t>(hi, f.armed_base);
            }
        }
        for (size_t i = hi; i > 0; --i)
            r_.scratch.push_back(r_.armed[i - 1].cleanup);
        r_.queue.swap(r_.scratch);
        r_.scratch.clear();
        r_.armed.clear();
        r_.frames.clear();
        if (r_.queue.empty()) {
            deliver(SM_ERROR);
            return true;
        }
        Frame run;
        run.q_begin = run.q_next = 0;
        run.q_end = static_cast<uint32_t>(r_.queue.size());
        run.armed_mark = 0;
        run.reason = reason;
        run.final_status = SM_ERROR;
        r_.frames.push_back(run);
        return true;
    }
};

K_state_machine *make_machine(uint32_t ndescr, const char *description, unsigned flags)
{
    try {
        auto m = std::make_unique<K_state_machine>();
        m->def = std::make_shared<Def>();
        m->def->ndescr = ndescr;
        m->def->descr = description ? description : "";
        m->def->flags = flags;
        return m.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Shared part of the inserts: checks, copies (or takes) and appends. The
// sub-machine is either copied from sub or taken from take_sub; what is
// taken is freed only once everything else has succeeded, so a failed
// insert leaves it to the caller as it was.
int insert(K_state_machine *m, State &&s, const K_state_machine *sub, K_state_machine *take_sub,
           const K_state_machine *cleanup, const uint32_t *next_ids)
{
    if (!m || s.id == K_SM_ID_NONE || take_sub == m)
        return K_EINVAL;
    if (m->inside || (take_sub && take_sub->inside))
        return K_EBUSY;
    if (find_state(*m->def, s.id) >= 0)
        return K_EEXIST;
    try {
        if (sub)
            s.sub = clone(*sub->def);
        if (cleanup)
            s.cleanup = clone(*cleanup->def);
        if (next_ids)
            for (const uint32_t *p = next_ids; *p != K_SM_ID_NONE; ++p)
                s.allowed.push_back(*p);
        // A definition other machines share stays as it is for them.
        if (m->def.use_count() > 1)
            m->def = std::shared_ptr<Def>(clone(*m->def));
        Def &d = *m->def;
        d.by_id.reserve(d.by_id.size() + 1);
        d.states.reserve(d.states.size() + 1);
        if (take_sub) {
            // Only a definition nobody else holds is moved; a shared one is
            // copied, so that no node has two places in a tree.
            if (take_sub->def.use_count() == 1)
                s.sub = std::make_unique<Def>(std::move(*take_sub->def));
            else
                s.sub = clone(*take_sub->def);
        }
        // Nothing below allocates, so the two tables cannot disagree.
        if (s.sub) {
            d.frames = std::max(d.frames, 1 + s.sub->frames);
            d.cleanups += s.sub->cleanups;
        }
        if (s.cleanup) {
            d.frames = std::max(d.frames, 2 + s.cleanup->frames);
            d.cleanups += 1 + s.cleanup->cleanups;
        }
        auto pos = std::lower_bound(d.by_id.begin(), d.by_id.end(), std::make_pair(s.id, uint32_t{0}),
                                    [](const auto &a, const auto &b) { return a.first < b.first; });
        d.by_id.insert(pos, {s.id, static_cast<uint32_t>(d.states.size())});
        d.states.push_back(std::move(s));
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
    if (m->run)
        m->run->sized = false;
    delete take_sub;
    return K_OK;
}

State make_state(uint32_t id, uint32_t ndescr, const char *description)
{
    State s;
    s.id = id;
    s.ndescr = ndescr;
    s.descr = description ? description : "";
    return s;
}

} // namespace

extern "C" {

K_API K_state_machine_t *K_state_machine_create(uint32_t ndescr, const char *description, unsigned flags)
{
    return make_machine(ndescr, description, flags);
}

K_API K_state_machine_t *K_state_machine_cleanup_create(uint32_t ndescr, const char *description, unsigned flags)
{
    return make_machine(ndescr, description, flags);
}

K_API void K_state_machine_destroy(K_state_machine_t *machine)
{
    if (!machine)
        return;
    if (machine->inside) {
        machine->destroy_pending = true; // the run frees it when it returns
        return;
    }
    delete machine;
}

K_API void K_state_machine_cleanup_destroy(K_state_machine_t *machine) { K_state_machine_destroy(machine); }

K_API int K_state_machine_insert_state(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                       const char *description, K_state_handler_t handler,
                                       const K_state_machine_t *cleanup, const uint32_t *next_ids)
{
    if (!handler)
        return K_EINVAL;
    try {
        State s = make_state(id, ndescr, description);
        s.handler = handler;
        return insert(machine, std::move(s), nullptr, nullptr, cleanup, next_ids);
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

K_API int K_state_machine_cleanup_insert_state(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                               const char *description, K_state_cleanup_handler_t handler,
                                               const K_state_machine_t *cleanup, const uint32_t *next_ids)
{
    if (!handler)
        return K_EINVAL;
    try {
        State s = make_state(id, ndescr, description);
        s.cleanup_handler = handler;
        return insert(machine, std::move(s), nullptr, nullptr, cleanup, next_ids);
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

K_API int K_state_machine_insert_sub_state_machine(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                                   const char *description, const K_state_machine_t *sub_machine,
                                                   K_state_pre_t pre, K_state_post_t post,
                                                   const K_state_machine_t *cleanup, const uint32_t *next_ids)
{
    if (!sub_machine)
        return K_EINVAL;
    try {
        State s = make_state(id, ndescr, description);
        s.pre = pre;
        s.post = post;
        return insert(machine, std::move(s), sub_machine, nullptr, cleanup, next_ids);
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

K_API int K_state_machine_insert_sub_state_machine_take(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                                        const char *description, K_state_machine_t *sub_machine,
                                                        K_state_pre_t pre, K_state_post_t post,
                                                        const K_state_machine_t *cleanup, const uint32_t *next_ids)
{
    if (!sub_machine)
        return K_EINVAL;
    try {
        State s = make_state(id, ndescr, description);
        s.pre = pre;
        s.post = post;
        return insert(machine, std::move(s), nullptr, sub_machine, cleanup, next_ids);
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

K_API K_state_machine_t *K_state_machine_instance(const K_state_machine_t *machine)
{
    if (!machine)
        return nullptr;
    try {
        auto m = std::make_unique<K_state_machine>();
        m->def = machine->def;
        return m.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

K_API int K_state_machine_run(K_state_machine_t *machine, void *data)
{
    if (!machine)
        return SM_ERROR;
    if (machine->inside)
        return SM_ERROR;
    try {
        if (!machine->run)
            machine->run = std::make_unique<Run>();
        size_run(*machine);
    } catch (const std::bad_alloc &) {
        return SM_ERROR;
    }

    // Clears the inside mark however the run is left, and frees a machine
    // that was destroyed from inside its own run.
    struct Inside {
        K_state_machine *m;
        explicit Inside(K_state_machine *mm) : m(mm) { m->inside = true; }
        ~Inside()
        {
            m->inside = false;
            if (m->destroy_pending)
                delete m;
        }
    } guard(machine);

    try {
        Engine engine(*machine, data);
        return engine.run();
    } catch (const std::bad_alloc &) {
        // Only the first run of a grown definition can get here.
        machine->run->frames.clear();
        machine->run->armed.clear();
        machine->run->queue.clear();
        machine->has_fault = true;
        std::snprintf(machine->fault, sizeof machine->fault, "out of memory");
        return SM_ERROR;
    }
}

K_API void K_state_machine_reset(K_state_machine_t *machine, int reason)
{
    if (!machine)
        return;
    if (machine->inside || reason != 0) {
        machine->pending = true;
        machine->pending_reason = reason;
        return;
    }
    machine->pending = false;
    if (machine->run) {
        machine->run->frames.clear();
        machine->run->armed.clear();
        machine->run->queue.clear();
    }
}

K_API void K_state_machine_enable_trace(K_state_machine_t *machine, K_state_machine_trace_cb cb, void *arg)
{
    if (!machine)
        return;
    machine->trace_cb = cb;
    machine->trace_arg = cb ? arg : nullptr;
}

static const State *active_state(const K_state_machine *machine, int innermost)
{
    if (!machine || !machine->run)
        return nullptr;
    const std::vector<Frame> &frames = machine->run->frames;
    const Frame *found = nullptr;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = innermost ? frames[frames.size() - 1 - i] : frames[i];
        if (!f.runner() && f.phase != Phase::Fresh && f.idx < f.m->states.size()) {
            found = &f;
            break;
        }
    }
    return found ? &found->m->states[found->idx] : nullptr;
}

K_API const char *K_state_machine_active_state_descr(const K_state_machine_t *machine, int innermost)
{
    const State *s = active_state(machine, innermost);
    return s ? s->descr.c_str() : nullptr;
}

K_API uint32_t K_state_machine_active_state_ndescr(const K_state_machine_t *machine, int innermost)
{
    const State *s = active_state(machine, innermost);
    return s ? s->ndescr : 0;
}

K_API const char *K_state_machine_descr(const K_state_machine_t *machine)
{
    return machine ? machine->def->descr.c_str() : nullptr;
}

K_API uint32_t K_state_machine_ndescr(const K_state_machine_t *machine)
{
    return machine ? machine->def->ndescr : 0;
}

K_API const char *K_state_machine_fault(const K_state_machine_t *machine)
{
    return machine && machine->has_fault ? machine->fault : nullptr;
}

} // extern "C"
