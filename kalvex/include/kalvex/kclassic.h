/* Classic polling client of the Kalvex payment server (and of pravine, which
 * speaks the same framing): a thread opens its own connection, adds
 * transactions by number, and drives the network itself with K_Monitor
 * until K_CheckStatus says the answer is there.
 *
 * The wire protocol is the one described in kalvex/lk.h; both faces share
 * one connection core. Every connection runs over TLS; by default the
 * server's certificate is not verified (pravine presents a self-signed one),
 * K_SetSSLCAFile asks for verification against a CA file.
 *
 * Result convention: calls answer non-zero (1) on success and 0 on failure,
 * with the reason in K_ConnectionError, unless their comment says
 * otherwise. Texts pass as bytes, unchanged (Latin-1 stays Latin-1).
 *
 * Threads: K_InitEngine_ex and K_DestroyEngine are called once per process,
 * before and after every other call. Each connection may be used by one
 * thread at a time; different threads may use different connections at the
 * same time (each has its own small event loop, driven by K_Monitor). */
#ifndef KALVEX_KCLASSIC_H
#define KALVEX_KCLASSIC_H

#include "kalvex/lk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_CONN K_CONN;

/* K_CheckStatus results. */
enum {
    K_TRANS_UNSENT = 0,   /* unknown id, or not sent yet */
    K_TRANS_PENDING = 1,  /* sent, no answer yet */
    K_TRANS_ANSWERED = 2, /* the answer is there */
    K_TRANS_FAILED = 3,   /* no answer will come (see K_ConnectionError) */
};

/* Prepares the library for the process (the TLS context all connections
 * share). mode is accepted for compatibility (2: several threads; every
 * mode behaves so). Non-zero on success. K_InitConn does it when needed. */
LK_API int K_InitEngine_ex(int mode);
/* Releases what K_InitEngine_ex set up; connections still open keep their
 * own reference. */
LK_API void K_DestroyEngine(void);

/* A new connection in *conn (released with K_DestroyConn). */
LK_API int K_InitConn(K_CONN **conn);
/* Closes the connection, frees its transactions and itself. NULL ignored. */
LK_API void K_DestroyConn(K_CONN *conn);

/* The server to reach over TLS: host (name or address) and port 1..65535. */
LK_API int K_SetSSL(K_CONN *conn, const char *host, unsigned short port);
/* Verifies the server against the CA certificates of cafile (PEM) at
 * verify_level (1 chain only, 2 chain and lenient name, 3 chain and strict
 * name; 0 no verification, cafile may then be NULL). For the next K_Connect. */
LK_API int K_SetSSLCAFile(K_CONN *conn, const char *cafile, int verify_level);
/* 0: K_TransSend returns at once (use K_Monitor); non-zero: K_TransSend
 * waits until the answer is there or the connection failed. */
LK_API int K_SetBlocking(K_CONN *conn, int blocking);
/* Opens the connection and waits until the TLS handshake is done or failed
 * (at most about a minute: connect and handshake each give up after 30 s). */
LK_API int K_Connect(K_CONN *conn);
/* Text of the last failure ("" when none); owned by the connection, valid
 * until the next call on it. */
LK_API const char *K_ConnectionError(K_CONN *conn);

/* A new transaction: its id (> 0), or 0 on failure. */
LK_API long K_TransNew(K_CONN *conn);
/* Adds key=value. 0 for a key the framing cannot carry (empty, blanks at
 * either end, '=', CR, LF, STX, ETX, FS) or a value holding STX, ETX or FS:
 * the pair is not stored and K_TransSend refuses the transaction. */
LK_API int K_TransKeyVal(K_CONN *conn, long id, const char *key, const char *value);
/* Sends the transaction (opening the connection when it is down). Non-zero
 * when it is on its way; 0 when refused or not sendable. */
LK_API int K_TransSend(K_CONN *conn, long id);
/* Frees the transaction; a late answer to it is dropped. */
LK_API int K_DeleteTrans(K_CONN *conn, long id);
/* K_TRANS_UNSENT, K_TRANS_PENDING (1 while the answer is awaited),
 * K_TRANS_ANSWERED or K_TRANS_FAILED. Does no network work itself. */
LK_API int K_CheckStatus(K_CONN *conn, long id);

/* Does the network work that is ready now. 1 while the connection lives,
 * and also when this call completed an answer even though the server closed
 * the connection right after it (read the answer first); 0 once the
 * connection is closed or failed. */
LK_API int K_Monitor(K_CONN *conn);
/* As K_Monitor, waiting up to usec microseconds for something to happen. */
LK_API int K_Monitor_ex(K_CONN *conn, long usec);
/* Sleeps usec microseconds. */
LK_API void K_uwait(long usec);

/* Non-zero when the answer is raw text (CSV). */
LK_API int K_IsCommaDelimited(K_CONN *conn, long id);
/* The raw text of a CSV answer (NULL otherwise); owned by the transaction. */
LK_API const char *K_GetCommaDelimited(K_CONN *conn, long id);
/* Parses the CSV answer, its first row naming the columns. */
LK_API int K_ParseCommaDelimited(K_CONN *conn, long id);
/* Data rows of the parsed CSV answer (the header row not counted); 0 when
 * it was not parsed. */
LK_API long K_NumRows(K_CONN *conn, long id);
/* The cell of data row row (from 0) in the column named column (names
 * compared ignoring letter case and surrounding blanks); "" when the row is
 * shorter than the header; NULL for an unknown column or row. Owned by the
 * transaction. */
LK_API const char *K_GetCell(K_CONN *conn, long id, const char *column, long row);

/* A value of a key=value answer (keys compared exactly), NULL when absent.
 * Owned by the transaction, valid until K_DeleteTrans. */
LK_API const char *K_ResponseParam(K_CONN *conn, long id, const char *key);
/* The keys of a key=value answer in the answer's order, *count their number:
 * new memory released with K_FreeResponseKeys. NULL (count 0) when none. */
LK_API char **K_ResponseKeys(K_CONN *conn, long id, int *count);
LK_API void K_FreeResponseKeys(char **keys, int count);

#ifdef __cplusplus
}
#endif

#endif
