// Small helpers shared by the transports.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kdsim::detail {

// The returned string owns its text, so nothing points into the stack buffer once the call is
// over.
std::string errno_text(int err)
{
    char buf[128];
    // The GNU strerror_r returns the text, which may not be buf.
    return std::string(::strerror_r(err, buf, sizeof buf));
}

Bytes hid_wire_report(const HidOptions &options, const Bytes &payload)
{
    const size_t id_len = options.report_id ? 1 : 0;
    // report_length counts the id byte: with 64 and a nonzero id the result is 64 bytes, with id 0
    // it is 63 and carries no id at all.
    Bytes r(options.report_length - 1 + id_len, 0);
    if (id_len)
        r[0] = options.report_id;
    // A payload longer than the room is cut, a shorter one leaves the zero fill behind it.
    const size_t n = std::min(payload.size(), r.size() - id_len);
    std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n),
              r.begin() + static_cast<std::ptrdiff_t>(id_len));
    return r;
}

// False means there is no descriptor; a send that fails is told as an event and still returns
// true.
bool send_report(TransportHost &host, int fd, const uint8_t *data, size_t len)
{
    if (fd < 0)
        return false;
    if (::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        host.t_event("report not sent: " + errno_text(errno));
    return true;
}

// False, with why filled in, means the connection ended. The descriptor comes by reference so that
// the loop condition sees a change made while t_data runs; that case returns true.
bool read_reports(TransportHost &host, const int &fd, std::string &why)
{
    uint8_t buf[16 * 1024 + 2];
    while (fd >= 0) {  // a report handed on may close it
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            host.t_data(buf, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // 0: the other side closed (a packet of 0 bytes is no report).
        why = got == 0 ? "closed by the other side" : errno_text(errno);
        return false;
    }
    return true;
}

// True with bytes left in data means the descriptor takes no more now; after a short write of 60
// out of 100 bytes the last 40 stay at the front for the next call.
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
