// Test harness for the state-machine engine: one generic handler, clean-up
// handler, pre and post function that look up what to do in a script keyed
// by the active state's description, and log every call into one line.
#ifndef KSTD_TESTS_SM_HARNESS_H
#define KSTD_TESTS_SM_HARNESS_H

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kstd/sm.h"

namespace smtest {

struct Ctx;

// What one call of a handler, pre or post function does.
struct Act {
    int status = SM_NEXT;            // returned (handler, post) or stored (pre)
    uint32_t next = K_SM_ID_NONE;    // stored as next id when not NONE
    int go = 1;                      // pre only: run the sub-machine
    bool sticky = false;             // stays in the script after use
    std::function<void(Ctx &)> effect; // run before answering
};

inline Act Next(uint32_t id = K_SM_ID_NONE) { Act a; a.next = id; return a; }
inline Act Wait() { Act a; a.status = SM_WAIT; return a; }
inline Act WaitForever() { Act a; a.status = SM_WAIT; a.sticky = true; return a; }
inline Act Done() { Act a; a.status = SM_DONE; return a; }
inline Act Err() { Act a; a.status = SM_ERROR; return a; }
inline Act Status(int s) { Act a; a.status = s; return a; }
inline Act Skip(int status = SM_NEXT, uint32_t next = K_SM_ID_NONE, bool leave_status = false)
{
    Act a;
    a.go = 0;
    a.status = leave_status ? -1 : status;
    a.next = next;
    return a;
}
inline Act Effect(std::function<void(Ctx &)> f, int status = SM_NEXT)
{
    Act a;
    a.status = status;
    a.effect = std::move(f);
    return a;
}

using Script = std::vector<std::pair<std::string, std::vector<Act>>>;

struct Ctx {
    K_state_machine_t *top = nullptr;
    std::map<std::string, std::deque<Act>> script;
    std::string log;

    void load(const Script &s)
    {
        for (const auto &[key, acts] : s)
            script[key].insert(script[key].end(), acts.begin(), acts.end());
    }

    void note(const std::string &what)
    {
        if (!log.empty())
            log += ' ';
        log += what;
    }

    Act take(const std::string &key)
    {
        auto it = script.find(key);
        if (it == script.end() || it->second.empty())
            return Act{};
        Act a = it->second.front();
        if (!a.sticky)
            it->second.pop_front();
        return a;
    }

    std::string active() const
    {
        const char *d = K_state_machine_active_state_descr(top, 1);
        return d ? d : "<none>";
    }
};

inline int h_state(void *data, uint32_t *next)
{
    Ctx &c = *static_cast<Ctx *>(data);
    std::string d = c.active();
    c.note(d);
    Act a = c.take(d);
    if (a.effect)
        a.effect(c);
    if (a.next != K_SM_ID_NONE)
        *next = a.next;
    return a.status;
}

inline int h_cleanup(void *data, int reason, uint32_t *next)
{
    Ctx &c = *static_cast<Ctx *>(data);
    std::string d = c.active();
    c.note(d + "/" + std::to_string(reason));
    Act a = c.take(d);
    if (a.effect)
        a.effect(c);
    if (a.next != K_SM_ID_NONE)
        *next = a.next;
    return a.status;
}

inline int h_pre(void *data, int *status, uint32_t *next)
{
    Ctx &c = *static_cast<Ctx *>(data);
    std::string d = c.active();
    c.note("pre:" + d);
    // The engine hands in SM_NEXT and no next id.
    EXPECT_EQ(*status, SM_NEXT);
    EXPECT_EQ(*next, K_SM_ID_NONE);
    Act a = c.take("pre:" + d);
    if (a.effect)
        a.effect(c);
    if (a.status >= 0)
        *status = a.status;
    if (a.next != K_SM_ID_NONE)
        *next = a.next;
    return a.go;
}

inline int h_post(void *data, int sub_status, uint32_t *next)
{
    Ctx &c = *static_cast<Ctx *>(data);
    std::string d = c.active();
    c.note("post:" + d + "(" + std::to_string(sub_status) + ")");
    Act a = c.take("post:" + d);
    if (a.effect)
        a.effect(c);
    if (a.next != K_SM_ID_NONE)
        *next = a.next;
    return a.status;
}

struct Destroy {
    void operator()(K_state_machine_t *m) const { K_state_machine_destroy(m); }
};
using Owned = std::unique_ptr<K_state_machine_t, Destroy>;

inline Owned M(const char *name, unsigned flags = 128, uint32_t ndescr = 0)
{
    return Owned(K_state_machine_create(ndescr, name, flags));
}

// Appends an ordinary state; the clean-up machine (if any) is destroyed
// right after, as the callers do.
inline void S(const Owned &m, uint32_t id, const char *descr, Owned cleanup = nullptr, uint32_t ndescr = 0)
{
    ASSERT_EQ(K_state_machine_insert_state(m.get(), id, ndescr, descr, h_state, cleanup.get(), nullptr), K_OK)
        << descr;
}

// A machine whose states 1, 2, ... carry the given descriptions.
inline Owned Linear(const char *name, std::initializer_list<const char *> descrs, unsigned flags = 128)
{
    Owned m = M(name, flags);
    uint32_t id = 1;
    for (const char *d : descrs)
        S(m, id++, d);
    return m;
}

// A clean-up machine whose states 1, 2, ... want the reason.
inline Owned Cleanup(const char *name, std::initializer_list<const char *> descrs, unsigned flags = 128)
{
    Owned m(K_state_machine_cleanup_create(0, name, flags));
    uint32_t id = 1;
    for (const char *d : descrs)
        EXPECT_EQ(K_state_machine_cleanup_insert_state(m.get(), id++, 0, d, h_cleanup, nullptr, nullptr), K_OK);
    return m;
}

enum { NO_PRE_POST = 0, PRE = 1, POST = 2 };

// How Sub puts the sub-machine in: copied (the sub-machine is destroyed
// right after) or taken (K_state_machine_insert_sub_state_machine_take).
inline bool g_take_subs = false;

// Appends a sub-machine state; the clean-up is destroyed right after.
inline void Sub(const Owned &m, uint32_t id, const char *descr, Owned sub, int with = NO_PRE_POST,
                Owned cleanup = nullptr, uint32_t ndescr = 0)
{
    K_state_pre_t pre = (with & PRE) ? h_pre : nullptr;
    K_state_post_t post = (with & POST) ? h_post : nullptr;
    if (g_take_subs) {
        ASSERT_EQ(K_state_machine_insert_sub_state_machine_take(m.get(), id, ndescr, descr, sub.get(), pre, post,
                                                                cleanup.get(), nullptr),
                  K_OK)
            << descr;
        (void)sub.release(); // the machine's now
        return;
    }
    ASSERT_EQ(K_state_machine_insert_sub_state_machine(m.get(), id, ndescr, descr, sub.get(), pre, post,
                                                       cleanup.get(), nullptr),
              K_OK)
        << descr;
}

} // namespace smtest

#endif
