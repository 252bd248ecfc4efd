// Reply route of one request.
#include "pravine/route.h"

#include <cstring>

#include "kstd/common.h"

extern "C" {

// Allocates and frees a zeroed route that owns a length-counted, NUL-terminated copy of its
// identifier.
route_t *route_create(void) { return static_cast<route_t *>(K_calloc(1, sizeof(route_t))); }

void route_destroy(route_t *route)
{
    if (!route)
        return;
    K_free(route->identifier);
    K_free(route);
}

int route_set_identifier(route_t *route, const char *id, size_t len)
{
    if (!route || (len && !id))
        return K_EINVAL;
    // The copy is made before the old identifier goes, so a failed allocation leaves the route
    // unchanged.
    char *copy = static_cast<char *>(K_malloc(len + 1));
    if (!copy)
        return K_ENOMEM;
    if (len)
        std::memcpy(copy, id, len);
    copy[len] = 0;
    K_free(route->identifier);
    route->identifier = copy;
    route->identifier_len = len;
    return K_OK;
}

} // extern "C"
