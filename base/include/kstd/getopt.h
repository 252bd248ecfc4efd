/* Command-line option parser: options registered with a callback each,
 * parsed from argv, and a generated help text.
 *
 * Accepted forms: "-p 8123", "-p8123", "--port 8123", "--port=8123";
 * booleans "-s", "--silent"; several short booleans together ("-hs", where a
 * value option may come last and take the rest or the next argument). "--"
 * ends the options: every later argument is a non-option. "-" alone is a
 * non-option. Long names match exactly (no abbreviations); short letters
 * are case-sensitive. */
#ifndef KSTD_GETOPT_H
#define KSTD_GETOPT_H

#include <stdbool.h>

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_getopt K_getopt_t;

/* Called for each option found, in command-line order: the option's short
 * letter (0 when it has none), its long name (NULL when it has none), the
 * value (NULL for a boolean) and the user argument. For a non-option
 * argument the callback gets 0, NULL and the argument. Returns true to
 * accept; false fails the parse. */
typedef bool (*K_getopt_cb)(char short_opt, const char *long_opt, const char *value, void *arg);

/* New parser. nonopt (may be NULL: non-option arguments then fail the parse)
 * receives the non-option arguments; arg is the user argument passed to
 * every callback when K_getopt_parse is given NULL. */
K_API K_getopt_t *K_getopt_create(K_getopt_cb nonopt, void *arg);
K_API void K_getopt_destroy(K_getopt_t *opt);   /* NULL is ignored */

/* Registers an option that requires a value / takes none. short_opt 0 for
 * none, long_opt NULL for none (not both); help is the help text (copied).
 * K_OK; K_EINVAL for a bad letter ('-', blank, non-printable), a long name
 * with '=' or blanks, or neither name; K_EEXIST when the letter or the
 * long name is taken. */
K_API int K_getopt_addstring(K_getopt_t *opt, char short_opt, const char *long_opt, const char *help,
                             K_getopt_cb cb);
K_API int K_getopt_addboolean(K_getopt_t *opt, char short_opt, const char *long_opt, const char *help,
                              K_getopt_cb cb);

/* Parses argv[1..argc-1], calling the callbacks. Returns 1 when every
 * argument was accepted, 0 on the first failure: an unknown option, a
 * missing value, a value given to a boolean ("--silent=1"), or a callback
 * that returned false. Then *failed (may be NULL) points to the offending
 * text: the unknown option ("-x", "--bogus"), the option missing its value
 * ("-p"), or the refused option with its value as written ("-u test",
 * "--port=abc", "-p8123x"), or the refused non-option argument; owned by the
 * parser and valid until the next parse or its destruction. arg (when not
 * NULL) is the user argument for the callbacks. */
K_API int K_getopt_parse(K_getopt_t *opt, int argc, char **argv, void *arg, const char **failed);

/* Help text of the registered options in their order, one line each:
 * "  -p, --port <value>   Port override\n", the texts aligned in one column.
 * New memory (K_free). */
K_API char *K_getopt_help(const K_getopt_t *opt);

#ifdef __cplusplus
}
#endif

#endif
