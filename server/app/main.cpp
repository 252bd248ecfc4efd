// pravine: the payment-terminal middleware server.
//
// The transaction flows register their builders with the core before the
// server starts (see pravine/flows.h and server/flows/).
#include "pravine/app.h"
#include "pravine/flows_admin.h"

int main(int argc, char **argv)
{
    flows_register_all();
    return pravine_main(argc, argv);
}
