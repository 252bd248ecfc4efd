// The configuration keys the server reads and writes: id, INI address and
// the dotted form in which a request may name the key.
#include "pravine/config.h"

extern "C" {

// Ties each configuration id to two spellings of the same key: the section/name address used in
// the INI file and the dotted name a request may use. Within a row the two differ only in the
// separator, as in "pravine/port" and "pravine.port", so a renamed key has to be changed in both.
// The table has no terminating row; code that walks it must stop at the count defined after it.
const config_key_row_t config_key_rows[] = {
    {CONFIG_KALVEX_HOST, "kalvex/host", "kalvex.host"},
    {CONFIG_KALVEX_PORT, "kalvex/port", "kalvex.port"},
    {CONFIG_KALVEX_SSL_AUTH_CERT, "kalvex/ssl_auth_cert", "kalvex.ssl_auth_cert"},
    {CONFIG_KALVEX_SSL_AUTH_KEY, "kalvex/ssl_auth_key", "kalvex.ssl_auth_key"},
    {CONFIG_KALVEX_SSL_CADIR, "kalvex/ssl_cadir", "kalvex.ssl_cadir"},
    {CONFIG_KALVEX_SSL_CERT_VALIDATE, "kalvex/ssl_cert_validate", "kalvex.ssl_cert_validate"},
    {CONFIG_KALVEX_PERSIST_CONN, "kalvex/persist_conn", "kalvex.persist_conn"},
    {CONFIG_KALVEX_SAFD_COMM, "kalvex/safd_comm", "kalvex.safd_comm"},
    {CONFIG_PRAVINE_PORT, "pravine/port", "pravine.port"},
    {CONFIG_PRAVINE_SHAREDSECRET, "pravine/sharedsecret", "pravine.sharedsecret"},
    {CONFIG_PRAVINE_LOCALONLY, "pravine/localonly", "pravine.localonly"},
    {CONFIG_PRAVINE_SSL_CADIR, "pravine/ssl_cadir", "pravine.ssl_cadir"},
    {CONFIG_PRAVINE_SSL_CERT, "pravine/ssl_cert", "pravine.ssl_cert"},
    {CONFIG_PRAVINE_SSL_KEY, "pravine/ssl_key", "pravine.ssl_key"},
    {CONFIG_PRAVINE_CARDWAIT, "pravine/cardwait", "pravine.cardwait"},
    {CONFIG_PRAVINE_IDLE_MESSAGE, "pravine/idle_message", "pravine.idle_message"},
    {CONFIG_PRAVINE_DEBUG, "pravine/debug", "pravine.debug"},
    {CONFIG_PRAVINE_LKDDEBUG, "pravine/lkddebug", "pravine.lkddebug"},
    {CONFIG_PRAVINE_UNSUPPORTEDCARD, "pravine/unsupportedcard", "pravine.unsupportedcard"},
    {CONFIG_PRAVINE_TIPPERCENT, "pravine/tippercent", "pravine.tippercent"},
    {CONFIG_PRAVINE_CASHBACKAMOUNT, "pravine/cashbackamount", "pravine.cashbackamount"},
    {CONFIG_PRAVINE_CASHBACKMAX, "pravine/cashbackmax", "pravine.cashbackmax"},
    {CONFIG_PRAVINE_NOCVMFLOOR, "pravine/nocvmfloor", "pravine.nocvmfloor"},
    {CONFIG_PRAVINE_RETURNBIN, "pravine/returnbin", "pravine.returnbin"},
    {CONFIG_PRAVINE_SIGNATURETIMEOUT, "pravine/signaturetimeout", "pravine.signaturetimeout"},
    {CONFIG_PRAVINE_GUIMODE, "pravine/guimode", "pravine.guimode"},
    {CONFIG_PRAVINE_SERIALQUIRKS, "pravine/serialquirks", "pravine.serialquirks"},
    {CONFIG_DEVICE_SERVER_IPSERVER, "device_server/ipserver", "device_server.ipserver"},
    {CONFIG_DEVICE_SERVER_SSLSERVER, "device_server/sslserver", "device_server.sslserver"},
    {CONFIG_DEVICE_SERVER_SSL_CERT, "device_server/ssl_cert", "device_server.ssl_cert"},
    {CONFIG_DEVICE_SERVER_SSL_KEY, "device_server/ssl_key", "device_server.ssl_key"},
    {CONFIG_DEVICE_SERVER_SSL_CADIR, "device_server/ssl_cadir", "device_server.ssl_cadir"},
};

// Derived from the array, so a row added or removed above adjusts it without further edits. It has
// to be computed here, where the initialiser fixes the array's size; sizeof cannot be applied
// through a declaration that leaves the bound open. In C++ a namespace-scope const is local to its
// file unless an earlier declaration makes it extern, so other files can link to this one only if
// such a declaration comes first.
const size_t config_key_row_count = sizeof config_key_rows / sizeof config_key_rows[0];

} // extern "C"
