/* The request protocol codec as the server uses it: the shared definitions
 * of kalvex/codec.h (result codes, size cap, writer notes), which the STX
 * codec beneath the server, its payment-server client library and the
 * simulator also use, plus the framings a request of the server may come in. */
#ifndef PRAVINE_CODEC_H
#define PRAVINE_CODEC_H

#include "kalvex/codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Framings of a request (the values of the server's route framings). */
enum {
    CODEC_FRAMING_NONE = 0, /* not yet detected */
    CODEC_FRAMING_STX = 1,  /* STX key=value */
    CODEC_FRAMING_XML = 2,  /* XML over HTTP */
};

#ifdef __cplusplus
}
#endif

#endif
