// Internal seam between the io core (K_io_t: events, layers, write queue,
// loop attachment) and the OS transports under it (TCP socket, serial tty,
// hidraw node, RFCOMM socket, fake HID socketpair). A transport owns one
// non-blocking, pollable file descriptor and knows how to read, write and
// close it; the io core polls the descriptor on whatever loop the io is
// attached to, so an io can be detached from one loop and attached to
// another (the descriptor is never tied to a loop).
#ifndef KSTD_IO_TRANSPORT_H
#define KSTD_IO_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kstd/common.h"

struct K_io;

namespace kstd::io {

class Transport {
public:
    virtual ~Transport() = default;

    // The descriptor to poll (readable: call read; writable: call write or
    // finish_connect). -1 once closed.
    virtual int fd() const = 0;

    // Reads up to len bytes. K_OK with *got > 0; K_EWOULDBLOCK when nothing
    // is pending; K_ECLOSED when the peer closed or the device vanished
    // (EOF, EIO, HUP); K_EIO on any other error (error_text() says why).
    virtual int read(uint8_t *buf, size_t len, size_t *got) = 0;
    // Whether a read that returned less than it asked for emptied the
    // transport (so that no second read is needed to find it empty): so for
    // a TCP socket and a serial line in raw mode; a HID or Bluetooth
    // transport may hand over one report or frame per read while more wait.
    virtual bool short_read_drains() const { return false; }

    // Writes up to len bytes. K_OK with *written (may be less than len);
    // K_EWOULDBLOCK when nothing could be written now; K_ECLOSED / K_EIO as
    // for read.
    virtual int write(const uint8_t *data, size_t len, size_t *written) = 0;

    // True when the transport can carry data now. Serial ports and HID
    // nodes are connected at creation; sockets after their connect ends.
    virtual bool connected() const = 0;

    // For transports that connect asynchronously: called when fd() becomes
    // writable while not yet connected. K_OK when now connected,
    // K_EWOULDBLOCK to keep waiting (fd() may have changed, or be -1 to ask
    // for prepare() again, e.g. to try the next address), K_EIO on failure.
    // The core stops polling the old descriptor before this call, so the
    // transport may close it here.
    virtual int finish_connect() { return K_OK; }

    // For transports that have no descriptor yet (a name lookup first):
    // called on the loop thread while fd() is -1 and not connected. K_OK
    // when fd() is now valid (connecting, or connected()); K_EWOULDBLOCK
    // when the transport will call wake() later, from any thread, after
    // which the core calls prepare() again; K_EIO on failure.
    virtual int prepare(const std::function<void()> &wake) { (void)wake; return K_EIO; }

    // Orderly end of the sending direction (TCP FIN), after the last byte
    // was written. Default: nothing.
    virtual void shutdown_write() {}

    // Bytes written that the peer's machine has not acknowledged yet (a TCP
    // socket's unsent and unacknowledged data), and those of them not even
    // sent yet (held back by the peer's window), the FIN not counted; false
    // when the transport cannot tell. They answer until close(), also after
    // the peer reset the connection.
    virtual bool unacknowledged(size_t *n) const { (void)n; return false; }
    virtual bool unsent(size_t *n) const { (void)n; return false; }

    // True once the connection was reset (by the peer, or its
    // retransmissions timed out): nothing more can be sent or acknowledged.
    // A connection both ends closed in order reads the same, with nothing
    // left unacknowledged. False when the transport cannot tell.
    virtual bool reset() const { return false; }

    // Makes the close() that follows abortive (TCP: a reset), so that what
    // the socket still holds is dropped, never sent. Default: nothing.
    virtual void abort_on_close() {}

    // Closes the descriptor. The core stops polling it before this call.
    // A transport closes its descriptor only here (and in finish_connect /
    // prepare, see there), never inside read() or write().
    virtual void close() = 0;

    // Listening transports: the core reports ACCEPT when fd() is readable.
    virtual bool listening() const { return false; }
    // Takes one pending connection: K_OK with *out set, K_EWOULDBLOCK, K_EIO.
    virtual int accept(std::unique_ptr<Transport> *out) { (void)out; return K_EINVAL; }

    // Peer and local addresses of network transports (family 4 or 6; 0 when
    // not a network transport).
    virtual int peer(std::string *address, int *port) const { (void)address; (void)port; return 0; }
    virtual int local_port() const { return 0; }

    // Short name of the transport kind ("tcp", "serial", "hid", "bluetooth").
    virtual const char *kind() const = 0;

    // Text of the last error, empty when none.
    virtual std::string error_text() const = 0;
};

// Wraps a transport into a new io object (not attached to any loop yet;
// the caller owns it and frees it with K_io_destroy). A transport that is
// connected() at this point makes a connected io; otherwise the io connects
// (prepare / finish_connect) once attached. Never NULL. Provided by the io
// core.
K_io *io_create_from_transport(std::unique_ptr<Transport> transport);

// The transport under an io (for calls that only its kind knows, such as
// changing the baud rate of a serial line), or NULL after K_io_destroy
// began. Use it on the io's loop thread; the io keeps ownership.
Transport *io_transport(K_io *io);

}  // namespace kstd::io

#endif
