/* Reply route of a request: in which framing, under which identifier and on
 * which client connection the server answers it. The request server fills
 * the connection and sends; the framing readers fill framing and identifier. */
#ifndef PRAVINE_ROUTE_H
#define PRAVINE_ROUTE_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Framings of route_t.framing. */
enum {
    ROUTE_FRAMING_NONE = 0, /* not yet detected   */
    ROUTE_FRAMING_STX = 1,  /* STX key=value      */
    ROUTE_FRAMING_XML = 2,  /* XML over HTTP      */
};

typedef struct route {
    uint32_t framing;    /* ROUTE_FRAMING_*; set by the framing detector              */
    char *identifier;    /* request identifier, owned (K_free); NULL when none        */
    size_t identifier_len; /* its length in bytes (an STX identifier may hold any byte but FS) */
    K_io_t *connection;  /* the connection to answer on, as the request server names it:
                          * an opaque key, never dereferenced; NULL once it went away */
    int32_t http_status; /* XML framing: the answer's HTTP status; 0 for 200, 405 for a
                          * request whose method is not served */
} route_t;

/* A zeroed route (framing 0, no identifier, no connection); NULL when out of
 * memory. Freed with route_destroy. */
route_t *route_create(void);
/* Frees the route and its identifier; NULL is ignored. */
void route_destroy(route_t *route);
/* Replaces the identifier with a copy of len bytes of id. K_OK or K_ENOMEM. */
int route_set_identifier(route_t *route, const char *id, size_t len);

#ifdef __cplusplus
}
#endif

#endif
