// USB HID transport: a hidraw node (or a fake device's socket) read and
// written in whole reports, each beginning with its report id and of the
// fixed length the report descriptor gives, as the device drivers expect.
#ifndef KSTD_IO_HID_TRANSPORT_H
#define KSTD_IO_HID_TRANSPORT_H

#include <memory>
#include <string>
#include <vector>

#include "io/hid_rdesc.h"
#include "io/transport.h"

namespace kstd::io {

class HidTransport final : public Transport {
public:
    // How the descriptor talks: a hidraw node takes every written report
    // with its id byte in front (the kernel drops id 0 before it reaches
    // the device); a fake device's socket carries reports as they travel
    // on the wire (no id byte for devices without report ids). Reads are
    // alike for both: the id byte only for numbered reports.
    enum class Node { hidraw, wire };

    // Takes ownership of fd (non-blocking). path names the device in texts.
    HidTransport(int fd, std::string path, const HidReportLayout &layout, Node node);
    ~HidTransport() override;

    int fd() const override { return fd_; }
    // Fills buf with whole input reports, each id-prefixed and padded to
    // the input length. When buf ends inside a report the rest of that
    // report is kept for the next read, so callers must read until
    // K_EWOULDBLOCK.
    int read(uint8_t *buf, size_t len, size_t *got) override;
    // Writes whole output reports (the data holds one or more, each
    // starting with its report id); K_EINVAL when fewer bytes than one
    // report are given or the id does not fit the device. *written is a
    // multiple of the output length.
    int write(const uint8_t *data, size_t len, size_t *written) override;
    bool connected() const override { return fd_ >= 0; }
    void close() override;
    const char *kind() const override { return "hid"; }
    std::string error_text() const override { return error_; }

    // Keeps fd open until the transport is closed: the lock a directory
    // device is held by.
    void hold(int fd);

    const HidReportLayout &layout() const { return layout_; }
    const std::string &path() const { return path_; }

private:
    // Reads one report from the node into pending_. K_OK, K_EWOULDBLOCK,
    // K_ECLOSED or K_EIO.
    int fetch_report();
    int fail_errno(int err, const char *what);

    int fd_;
    std::string path_;
    HidReportLayout layout_;
    Node node_;
    bool is_socket_ = false;
    std::vector<uint8_t> scratch_; // one raw report as the node gives it
    std::vector<uint8_t> pending_; // the report being handed out
    size_t pending_pos_ = 0;
    int deferred_ = 0;             // error seen after data was already handed out
    int held_fd_ = -1;             // see hold()
    std::string error_;
};

}  // namespace kstd::io

#endif
