// pravine: the payment-terminal middleware server.
//
// The transaction flows register their builders here, before the server
// starts (see pravine/flows.h): once server/flows/ exists, its
// flows_register_all() is called first thing in main.
#include "pravine/app.h"

int main(int argc, char **argv) { return pravine_main(argc, argv); }
