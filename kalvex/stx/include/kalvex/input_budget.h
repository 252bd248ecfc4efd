/* A process-wide cap on the bytes that unfinished requests hold, shared by
 * every connection of a process, so that many slow clients together cannot
 * make it hold more than the limit (each one alone is already capped by the
 * readers' size limit, CODEC_MAX_MESSAGE).
 *
 * How a connection uses it:
 *   - it keeps one size_t, its share (0 when it is accepted);
 *   - after every read it sets its share to what its reader now buffers
 *     (input_budget_read_io and input_budget_append do that; otherwise call
 *     input_budget_hold with the reader's buffered byte count). A refusal
 *     means the process holds too much: answer the connection's request
 *     with an error where one can be answered, and close it;
 *   - after every request it consumed (read, refused or answered), it sets
 *     its share again to what is still buffered, which releases the rest;
 *   - when it closes, it sets its share to 0.
 * Shrinking a share always succeeds; only growth can be refused.
 *
 * Thread-safe: connections on several threads may share one budget. It
 * counts bytes held by readers, not the allocator's overhead around them. */
#ifndef KALVEX_INPUT_BUDGET_H
#define KALVEX_INPUT_BUDGET_H

#include <stddef.h>

#include "kstd/buf.h"
#include "kstd/io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct input_budget input_budget_t;

/* A budget of limit bytes (0: no limit, only counting). NULL when out of
 * memory. Freed with input_budget_destroy (NULL is ignored); every share
 * should be back to 0 by then. */
input_budget_t *input_budget_create(size_t limit);
void input_budget_destroy(input_budget_t *b);

/* Takes bytes from the budget: 1 granted, 0 refused (nothing taken) when the
 * total would pass the limit. A NULL budget grants everything. */
int input_budget_reserve(input_budget_t *b, size_t bytes);
/* Gives bytes back (never below 0). */
void input_budget_release(input_budget_t *b, size_t bytes);

/* Sets one holder's share, *held, to now bytes: reserves the growth or
 * releases the difference. 1 done; 0 refused, *held unchanged. */
int input_budget_hold(input_budget_t *b, size_t *held, size_t now);

/* Bytes taken now, the limit (0: none), and how many reservations have been
 * refused since the budget was made. */
size_t input_budget_used(const input_budget_t *b);
size_t input_budget_limit(const input_budget_t *b);
size_t input_budget_refusals(const input_budget_t *b);

/* As input_budget_hold for a holder whose first own bytes are its own,
 * outside the budget: its share is what it holds beyond them. */
int input_budget_hold_beyond(input_budget_t *b, size_t *held, size_t own, size_t now);

/* Appends len bytes to parser, the share *held (beyond own, as
 * input_budget_hold_beyond) grown first, so that the budget is never
 * passed, not even for the time of one read. K_OK; K_ETOOBIG when the
 * budget refused (nothing kept); K_EINVAL; or K_parser_append's error (the
 * share set back to what the parser holds). */
int input_budget_append(input_budget_t *b, size_t *held, size_t own, K_parser_t *parser, const void *data,
                        size_t len);

/* Reads what the io has waiting into parser, at most max bytes (0:
 * everything), each read appended as input_budget_append does (b may be
 * NULL: no cap). K_OK (also when nothing was waiting); K_ETOOBIG when the
 * budget refused: the bytes of that read are dropped and the connection
 * cannot go on, so answer what can be answered and close it; K_ECLOSED or
 * K_EIO as K_io_read (after what was read before is appended). *got (may be
 * NULL) gets the bytes appended. */
int input_budget_read_io(input_budget_t *b, size_t *held, size_t own, K_io_t *io, K_parser_t *parser, size_t max,
                         size_t *got);

#ifdef __cplusplus
}
#endif

#endif
