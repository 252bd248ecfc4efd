/* CSV rows of the device lists the server answers (devicetypes, hidlist,
 * seriallist, bluetoothlist) and the names of device capability bits.
 * Cells are bytes: nothing is decoded or re-encoded. New texts are freed
 * with K_free; int calls answer K_OK or a K_E* code. */
#ifndef PRAVINE_CSVROW_H
#define PRAVINE_CSVROW_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of csvcell_t.kind. */
enum { CSVCELL_EMPTY = 0, CSVCELL_TEXT = 1, CSVCELL_INT = 2 };

typedef struct csvcell {
    uint32_t kind;    /* CSVCELL_*                                    */
    const char *text; /* CSVCELL_TEXT: the bytes (borrowed)           */
    uint64_t length;  /* CSVCELL_TEXT: their count                    */
    int64_t number;   /* CSVCELL_INT: written in decimal              */
} csvcell_t;

/* Appends one row to buf: cells separated by ',' and ended by CR LF. An empty
 * cell writes nothing, a number its decimal digits. With a quote character a
 * text holding ',', CR or LF is written between quotes unchanged, and one
 * holding the quote character between quotes with that character doubled.
 * With quote 0 such texts lose their meaning instead: CR and LF become a
 * blank, ',' becomes ';' and '"' is dropped. */
int csvrow_add(K_buf_t *buf, char quote, const csvcell_t *cells, size_t count);

/* The form one text cell takes in a row (new text, *outlen its length);
 * NULL when out of memory. */
char *csvrow_escape(const char *bytes, size_t len, char quote, size_t *outlen);

/* Names of the capability bits set in caps, joined with '|', in the order of
 * the capability table (devcaps_table.cpp); "" when none has a name. */
char *devcaps_to_str(uint32_t caps);

/* A row of the capability table: any bit of mask gives the name. */
typedef struct devcap_row {
    uint32_t mask;
    const char *name;
} devcap_row_t;
extern const devcap_row_t devcap_rows[];
extern const size_t devcap_row_count;

#ifdef __cplusplus
}
#endif

#endif
