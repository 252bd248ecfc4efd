// Small helpers shared by the transports.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kdsim::detail {

std::string errno_text(int err)
{
    char buf[128];
    // The GNU strerror_r returns the text, which may not be buf.
    return std::string(::strerror_r(err, buf, sizeof buf));
}

bool OutQueue::flush(int fd)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.erase(data.begin(), data.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
    return true;
}

}  // namespace kdsim::detail
