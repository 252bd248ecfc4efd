// USB HID transport: report framing over hidraw nodes and fake sockets.
#include "io/hid_transport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/serial_devutil.h"

namespace kstd::io {

// Turns a descriptor that carries one report per read or write into a byte stream of id-prefixed
// reports, and back. Reading fetches one raw report at a time, normalises it into pending_ and
// copies from there, keeping its position between calls. Writing cuts the caller's data into
// reports, checks each id and sends them one by one. Closing drops the descriptor, the held lock
// and undelivered bytes; reads and writes then answer K_ECLOSED.
HidTransport::HidTransport(int fd, std::string path, const HidReportLayout &layout, Node node)
    : fd_(fd), path_(std::move(path)), layout_(layout), node_(node), scratch_(hid_max_report + 1)
{
    struct stat st;
    is_socket_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

HidTransport::~HidTransport() { close(); }

int HidTransport::fail_errno(int err, const char *what)
{
    error_ = std::string(what) + " " + path_ + ": " + dev::errno_text(err);
    // hidraw answers EIO/ENODEV once the device is unplugged; a socket peer
    // that went away answers EPIPE or ECONNRESET.
    if (err == EIO || err == ENODEV || err == ENXIO || err == EPIPE || err == ECONNRESET || err == ESHUTDOWN)
        return K_ECLOSED;
    return K_EIO;
}

int HidTransport::fetch_report()
{
    for (;;) {
        // One call takes one report. The buffer holds the largest report plus its id byte, because
        // a packet socket discards what does not fit.
        ssize_t n = ::read(fd_, scratch_.data(), scratch_.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return K_EWOULDBLOCK;
            return fail_errno(errno, "cannot read from HID device");
        }
        if (n == 0) {
            error_ = "HID device " + path_ + " is gone";
            return K_ECLOSED;
        }
        pending_.clear();
        pending_pos_ = 0;
        // hidraw leaves the id byte out of unnumbered reports; put id 0 in
        // front so every report starts with its id.
        if (!layout_.numbered)
            pending_.push_back(0);
        // With an input length of 65 and no report ids, a 10-byte packet becomes 11 bytes here and
        // is padded to 65 below.
        pending_.insert(pending_.end(), scratch_.begin(), scratch_.begin() + n);
        if (layout_.input_length > 0) {
            // Fixed length: pad short reports; a longer one than the
            // descriptor allows is cut, as it could not be delivered whole
            // in the fixed layout.
            pending_.resize(layout_.input_length, 0);
        }
        return K_OK;
    }
}

int HidTransport::read(uint8_t *buf, size_t len, size_t *got)
{
    *got = 0;
    if (fd_ < 0)
        return K_ECLOSED;
    while (*got < len) {
        if (pending_pos_ < pending_.size()) {
            size_t n = std::min(len - *got, pending_.size() - pending_pos_);
            std::memcpy(buf + *got, pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            *got += n;
            continue;
        }
        if (deferred_ != 0)
            break;
        int rc = fetch_report();
        if (rc == K_EWOULDBLOCK)
            break;
        if (rc != K_OK) {
            // Kept for good: bytes already copied are returned with K_OK first, and the error
            // follows on the next call. With one 65-byte report waiting and the peer gone, a
            // 130-byte read gives 65 bytes, the next one K_ECLOSED.
            deferred_ = rc;
            break;
        }
    }
    if (*got > 0)
        return K_OK;
    return deferred_ != 0 ? deferred_ : K_EWOULDBLOCK;
}

int HidTransport::write(const uint8_t *data, size_t len, size_t *written)
{
    *written = 0;
    if (fd_ < 0)
        return K_ECLOSED;
    if (len == 0)
        return K_OK;
    // A device without output reports in its descriptor takes each write
    // as one report.
    const size_t report = layout_.output_length ? layout_.output_length : len;
    if (len < report) {
        error_ = "HID write of " + std::to_string(len) + " bytes to " + path_ + ": its output reports are " +
                 std::to_string(report) + " bytes";
        return K_EINVAL;
    }
    // A tail shorter than a report is left unsent: 140 bytes at report length 65 send two reports
    // and set *written to 130, still with K_OK, so callers must look at *written.
    while (len - *written >= report) {
        const uint8_t *r = data + *written;
        if (!layout_.numbered && r[0] != 0) {
            error_ = "HID device " + path_ + " has no report ids, but a report with id " + std::to_string(r[0]) +
                     " was written";
            // After a report has gone out the call succeeds with the count so far; the bad report
            // fails with K_EINVAL when the caller offers it again as the first.
            return *written ? K_OK : K_EINVAL;
        }
        if (layout_.numbered && r[0] == 0) {
            error_ = "HID device " + path_ + " numbers its reports, but a report with id 0 was written";
            return *written ? K_OK : K_EINVAL;
        }
        const uint8_t *out = r;
        size_t size = report;
        // Only the packet loses the id byte: a 65-byte report goes out as 64 bytes, yet *written
        // still advances by 65, in the caller's terms.
        if (node_ == Node::wire && !layout_.numbered) {
            ++out;
            --size;
        }
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end
            // the process; it needs send, which works on sockets only.
            n = is_socket_ ? ::send(fd_, out, size, MSG_NOSIGNAL) : ::write(fd_, out, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return *written ? K_OK : K_EWOULDBLOCK;
            int rc = fail_errno(errno, "cannot write to HID device");
            return *written ? K_OK : rc;
        }
        // The rest cannot be sent later, as the next write would start a new report.
        if (static_cast<size_t>(n) != size) {
            error_ = "HID device " + path_ + " took " + std::to_string(n) + " bytes of a " + std::to_string(size) +
                     "-byte report";
            return *written ? K_OK : K_EIO;
        }
        *written += report;
    }
    return K_OK;
}

void HidTransport::hold(int fd)
{
    // The transport owns the held descriptor, so a replaced one is closed; passing -1 just
    // releases it.
    if (held_fd_ >= 0)
        ::close(held_fd_);
    held_fd_ = fd;
}

void HidTransport::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Released after the connection is closed, so the next holder of the lock does not overlap
    // with this one. Both descriptors are -1 afterwards, which lets the destructor call close
    // again.
    hold(-1);
    pending_.clear();
    pending_pos_ = 0;
}

}  // namespace kstd::io
