/* State machines: every device operation and every server flow is a machine
 * of states that an event loop runs step by step, with sub-machines, clean-up
 * machines, cancellation and tracing.
 *
 * Building. A machine is created with a numeric description (ndescr), a
 * description text and flags, then filled with states in the order they are
 * to run. Every insert copies what it gets: texts, the sub-machine and the
 * clean-up machine are copied, so the caller destroys its own at once; the
 * _take insert takes the sub-machine itself instead of a copy.
 *
 * Instances. K_state_machine_instance makes a machine that runs the same
 * states as another without copying them: a flow built once can be run by
 * many records, even at once, each instance with its own run. The states are
 * shared read-only; inserting into the original or an instance afterwards
 * gives that one its own copy first, so the others do not change.
 *
 * Running. K_state_machine_run(machine, data) runs states until one waits
 * (the run answers SM_WAIT) or the machine ends (it answers SM_DONE or
 * SM_ERROR). A waiting state's handler runs again at the next run. A machine
 * that has ended starts again from its first state at its next run.
 *
 * Handler statuses:
 *   SM_NEXT  go on: to the state whose id the handler stored in *next_id,
 *            else to the state inserted after this one (insertion order, not
 *            id order); after the last state the machine ends done.
 *   SM_ERROR the machine ends in error.
 *   SM_WAIT  stop here; the same handler runs at the next run.
 *   SM_DONE  the machine ends done at once.
 * Any other status, a stored next id that names no state of the machine, a
 * next id outside the state's allowed list, or a state naming itself without
 * K_SM_FLAG_SELF_NEXT ends the machine in error (K_state_machine_fault tells
 * which).
 *
 * Sub-machines. A sub-machine state first calls its pre function (when
 * given): a zero answer skips the sub-machine, and the state ends with the
 * status and next id the pre function stored (SM_NEXT and no next id unless
 * it stored others). Otherwise the sub-machine runs from its first state with
 * the same data; when it ends, the post function (when given) turns its
 * final status (SM_DONE or SM_ERROR) into this state's status and next id;
 * SM_DONE from post ends the parent done. Without post, a sub-machine that
 * ended done lets the parent go on and one that failed fails the state.
 *
 * Clean-up machines. A state may carry a clean-up machine; it is armed when
 * the state is entered (before its handler or pre function runs) and runs:
 *   - with SM_REASON_ERROR when the machine that holds the state ends in
 *     error, also when that happens while a later state is active;
 *   - with the reset reason (SM_REASON_CANCEL for a cancel) when the
 *     machine is reset, also while a later state or a parent machine's state
 *     is the active one;
 *   - with SM_REASON_DONE when the machine that holds the state ends done
 *     and was created with K_SM_FLAG_CLEANUP_ON_DONE.
 * A clean-up armed in a sub-machine that ended done without that flag stays
 * armed: it runs when the parent (or one of its parents) later fails or is
 * reset. Several clean-ups run one after another in the reverse order of
 * arming (the latest state's first). Each armed clean-up runs at most once;
 * a state entered again after its clean-up ran arms it again. Clean-ups run
 * before the status reaches the parent's post function and before the run
 * answers. A clean-up may wait (SM_WAIT): the run answers SM_WAIT until all
 * clean-ups have finished. The status a clean-up machine ends with does not
 * change the machine's outcome; the clean-ups armed by a clean-up machine's
 * own states follow the same rules inside it and are forgotten when it ends.
 * Clean-up handlers get the reason, also in a sub-machine of a clean-up;
 * ordinary handlers inside a clean-up machine do not.
 *
 * Reset. K_state_machine_reset(machine, reason) with a non-zero reason makes
 * the next run cancel the machine: no handler, pre or post function of the
 * cancelled states runs any more; every armed clean-up (of the active
 * states, of earlier states and of the active sub-machines), and the
 * clean-ups still waiting to run, run with the reason, and the run then ends
 * the machine with SM_ERROR. A reset while clean-ups run abandons the
 * clean-up that is running (it does not run again) and runs the remaining
 * ones with the new reason. A machine reset before it started (or after it
 * ended) ends at its next run with SM_ERROR without running anything; the
 * run after that starts it afresh. Reason 0 drops the current run at once
 * without any clean-up: the machine is back at its start.
 *
 * Machines are used by one thread at a time. A handler may reset its own
 * machine (it takes effect when the handler returns, whose answer is then
 * ignored) but must not insert
 * states into it or run it; destroying a machine from inside its own run is
 * deferred until the run returns (which then answers SM_ERROR).
 *
 * Result convention of the building calls: K_OK, or K_EINVAL (bad argument),
 * K_EEXIST (a state with that id is already there; nothing inserted),
 * K_EBUSY (the machine is inside its own run), K_ENOMEM. */
#ifndef KSTD_SM_H
#define KSTD_SM_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handler statuses. */
#define SM_NEXT 1
#define SM_ERROR 4
#define SM_WAIT 5
#define SM_DONE 6

/* Clean-up reasons handed to clean-up handlers. */
#define SM_REASON_DONE 1    /* the machine ended done (K_SM_FLAG_CLEANUP_ON_DONE) */
#define SM_REASON_ERROR 2   /* the machine ended in error                          */
#define SM_REASON_CANCEL 4  /* the machine was reset to cancel it                  */

/* Creation flags. Other bits are accepted and have no effect. */
#define K_SM_FLAG_SELF_NEXT 8         /* a state may name itself as its next state: it runs again at once */
#define K_SM_FLAG_CLEANUP_ON_DONE 16  /* the clean-ups of this machine's states also run when it ends done */

/* "No next id": the value *next_id holds when a handler is called. It cannot
 * be a state's id. */
#define K_SM_ID_NONE 0xFFFFFFFFu

typedef struct K_state_machine K_state_machine_t;

/* A state's handler: data is the run's data; storing an id in *next_id
 * names the next state for SM_NEXT. Returns a handler status. */
typedef int (*K_state_handler_t)(void *data, uint32_t *next_id);
/* A clean-up state's handler: as above, and reason is the clean-up reason
 * (0 when the state runs outside a clean-up). */
typedef int (*K_state_cleanup_handler_t)(void *data, int reason, uint32_t *next_id);
/* Pre function of a sub-machine state: non-zero runs the sub-machine; zero
 * skips it, the state then ending with *status (SM_NEXT when left alone,
 * SM_WAIT there fails the state) and *next_id. */
typedef int (*K_state_pre_t)(void *data, int *status, uint32_t *next_id);
/* Post function of a sub-machine state: gets the sub-machine's final status
 * (SM_DONE or SM_ERROR) and returns the state's status (SM_NEXT with an
 * optional *next_id, SM_ERROR or SM_DONE). */
typedef int (*K_state_post_t)(void *data, int sub_status, uint32_t *next_id);

/* A new empty machine; NULL when memory runs out. description may be NULL
 * (taken as ""). Destroy with K_state_machine_destroy. */
K_API K_state_machine_t *K_state_machine_create(uint32_t ndescr, const char *description, unsigned flags);
/* Destroys the machine and every copy it holds (NULL is ignored). */
K_API void K_state_machine_destroy(K_state_machine_t *machine);

/* Appends a state. id: any value but K_SM_ID_NONE; handler: required;
 * cleanup: a machine to copy as the state's clean-up, or NULL; next_ids: NULL
 * (any next id) or an array of the ids the handler may name, ended by
 * K_SM_ID_NONE (copied). */
K_API int K_state_machine_insert_state(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                       const char *description, K_state_handler_t handler,
                                       const K_state_machine_t *cleanup, const uint32_t *next_ids);
/* Appends a state that runs a copy of sub_machine; pre, post and cleanup may
 * be NULL; next_ids as above (it restricts the ids pre and post may name). */
K_API int K_state_machine_insert_sub_state_machine(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                                   const char *description, const K_state_machine_t *sub_machine,
                                                   K_state_pre_t pre, K_state_post_t post,
                                                   const K_state_machine_t *cleanup, const uint32_t *next_ids);

/* As K_state_machine_insert_sub_state_machine, but takes sub_machine instead
 * of copying it: on K_OK it is the machine's (the caller must not use or
 * destroy it any more); on any other answer it stays the caller's as it was.
 * K_EINVAL when sub_machine is machine itself, K_EBUSY when sub_machine is
 * inside its own run. */
K_API int K_state_machine_insert_sub_state_machine_take(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                                        const char *description, K_state_machine_t *sub_machine,
                                                        K_state_pre_t pre, K_state_post_t post,
                                                        const K_state_machine_t *cleanup, const uint32_t *next_ids);

/* A new machine that runs machine's states, sharing them instead of copying
 * them (see Instances above): its own run, no trace callback. NULL when
 * machine is NULL or memory runs out. Destroy with K_state_machine_destroy;
 * machine and its instances may be destroyed in any order. */
K_API K_state_machine_t *K_state_machine_instance(const K_state_machine_t *machine);

/* Clean-up machines are machines (every call above works on them); these
 * names say what a machine is meant for. K_state_machine_cleanup_insert_state
 * adds a state whose handler gets the clean-up reason; it may be used on any
 * machine. */
K_API K_state_machine_t *K_state_machine_cleanup_create(uint32_t ndescr, const char *description, unsigned flags);
K_API int K_state_machine_cleanup_insert_state(K_state_machine_t *machine, uint32_t id, uint32_t ndescr,
                                               const char *description, K_state_cleanup_handler_t handler,
                                               const K_state_machine_t *cleanup, const uint32_t *next_ids);
K_API void K_state_machine_cleanup_destroy(K_state_machine_t *machine);

/* Runs the machine with data (handed to every handler): SM_WAIT while a
 * state (or a clean-up) waits, else the final status, SM_DONE or SM_ERROR.
 * SM_ERROR for a NULL machine and for a run from inside its own run. */
K_API int K_state_machine_run(K_state_machine_t *machine, void *data);

/* Cancels the machine at its next run with the clean-up reason (non-zero),
 * or drops the current run at once (0). See the top of this file. */
K_API void K_state_machine_reset(K_state_machine_t *machine, int reason);

/* Trace events. */
enum {
    K_SM_TRACE_ENTER = 1,  /* the state was entered; its handler or pre function runs now     */
    K_SM_TRACE_RESUME = 2, /* a waiting state's handler runs again                           */
    K_SM_TRACE_WAIT = 3,   /* the state's handler answered SM_WAIT; the run stops here       */
    K_SM_TRACE_END = 4,    /* the state ended with status (a cancelled state ends with SM_ERROR) */
};

/* One trace event. Texts are owned by the machine and valid during the call. */
typedef struct K_state_machine_trace {
    int event;                       /* K_SM_TRACE_*                                        */
    int status;                      /* WAIT and END: the state's status; else 0            */
    uint32_t id;                     /* the state's id                                      */
    uint32_t ndescr;                 /* the state's numeric description                     */
    const char *description;         /* the state's description ("" when it has none)       */
    uint32_t machine_ndescr;         /* the machine holding the state                       */
    const char *machine_description; /* its description                                     */
    unsigned depth;                  /* 0: a state of the machine being run; +1 per sub-machine or clean-up level */
    int reason;                      /* the clean-up reason inside a clean-up, else 0       */
} K_state_machine_trace_t;

/* Trace callback: the machine being run, the event, the caller's argument. */
typedef void (*K_state_machine_trace_cb)(K_state_machine_t *machine, const K_state_machine_trace_t *event, void *arg);

/* Calls cb for every event of every state that this machine's runs go
 * through, its sub-machines' and clean-ups' included; NULL turns it off. */
K_API void K_state_machine_enable_trace(K_state_machine_t *machine, K_state_machine_trace_cb cb, void *arg);

/* The active state (the one waiting, or the one running when called from a
 * handler): with innermost 1 the innermost one, through active sub-machines
 * and clean-ups; with 0 the outermost one. NULL / 0 when no state is active
 * (the machine has not started or has ended). The text is owned by the
 * machine and valid until it is changed or destroyed. */
K_API const char *K_state_machine_active_state_descr(const K_state_machine_t *machine, int innermost);
K_API uint32_t K_state_machine_active_state_ndescr(const K_state_machine_t *machine, int innermost);

/* The machine's own description and numeric description. */
K_API const char *K_state_machine_descr(const K_state_machine_t *machine);
K_API uint32_t K_state_machine_ndescr(const K_state_machine_t *machine);

/* Text of the first fault the engine found in a state's answer (unknown next
 * id, self-naming without the flag, an unknown status) since the machine last
 * started from its first state, or NULL when it found none. Owned by the
 * machine. */
K_API const char *K_state_machine_fault(const K_state_machine_t *machine);

#ifdef __cplusplus
}
#endif

#endif
