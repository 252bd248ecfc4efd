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

/* Most keys one request may carry. A point of sale's request carries a few
 * dozen: a request with more is refused (CODEC_BAD_PARAM, "Invalid
 * parameter: more than 1000 keys in one request") once its reader meets
 * the key past this, without reading the rest into anything, so that such
 * a request costs no more than its bytes and holds up no other connection.
 * In the XML framing every element of the document but KalvexTrans and
 * Trans counts, whether it gives a key or not. */
#define CODEC_MAX_KEYS 1000

/* Most nodes of an XML request that are no element, and attributes, all
 * together: processing instructions (the XML declaration is one),
 * comments, CDATA sections, the document type and attributes. A point of
 * sale's document holds a declaration, Trans's identifier, perhaps a
 * namespace, a comment, or a CDATA section around a value; this leaves
 * room for a few on every key a request may carry. A document with more is
 * refused as one of too many keys is (CODEC_BAD_PARAM, "Invalid parameter:
 * more than 4000 attributes, comments, processing instructions or CDATA
 * sections in one request"), as soon as its reader meets the one past this:
 * building the tree of millions of them would hold up the other
 * connections as long as millions of keys did. */
#define CODEC_MAX_XML_OTHERS 4000

#ifdef __cplusplus
}
#endif

#endif
