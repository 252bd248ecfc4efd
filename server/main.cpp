// pravine: the payment-terminal middleware server.
#include "pravine/app.h"

int main(int argc, char **argv) { return pravine_main(argc, argv); }
