// Inside of the io system for the io core's own layers (TLS, bandwidth
// shaping, callback layers) and the network transports. Free of Asio: only
// io_core.cpp sees the loop's internals.
#ifndef KSTD_IO_INTERNAL_H
#define KSTD_IO_INTERNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/transport.h"
#include "kstd/io.h"

// An io layer. The public opaque K_io_layer_t is this class; layers made
// from C callbacks are one subclass, TLS and shaping are others.
struct K_io_layer {
    explicit K_io_layer(std::string n) : name(std::move(n)) {}
    virtual ~K_io_layer() = default;
    K_io_layer(const K_io_layer &) = delete;
    K_io_layer &operator=(const K_io_layer &) = delete;

    // Read and write for the layer above. Default: straight to the layer below.
    virtual int read(K_io *io, uint8_t *buf, size_t *len);
    virtual int write(K_io *io, const uint8_t *data, size_t *len);
    // An event coming up from below; false swallows it.
    virtual bool on_event(K_io *io, int event)
    {
        (void)io;
        (void)event;
        return true;
    }
    // The io starts an orderly disconnect; the layer may still write below.
    virtual void on_disconnect(K_io *io) { (void)io; }
    // A wake-up asked for with kstd::io::layer_wakeup_after is due.
    virtual void on_wakeup(K_io *io) { (void)io; }
    // The io is going away; the layer is destroyed right after.
    virtual void on_unregister(K_io *io) { (void)io; }
    // True when the layer holds input for the reader (reported as READ when
    // the io is attached to a loop again).
    virtual bool has_input() const { return false; }
    // Bytes the layer holds for writing below; an orderly disconnect waits
    // for them (the layer writes them from on_wakeup).
    virtual size_t pending_output() const { return 0; }
    // The public handle of callback layers.
    virtual void *handle() { return nullptr; }

    std::string name;
    int holds = 0;       // K_io_layer_acquire count
    bool orphan = false; // the io is gone; the last release frees the layer
};

namespace kstd::io {

using Layer = K_io_layer;

// Reads / writes the layer below layer (the connection under the lowest).
int layer_read_below(K_io *io, Layer *layer, uint8_t *buf, size_t *len);
int layer_write_below(K_io *io, Layer *layer, const uint8_t *data, size_t *len);
// Queues event for the layers above layer, then the dispatcher.
void layer_raise(K_io *io, Layer *layer, int event);
// Asks for layer->on_wakeup(io) after ms (replaces an earlier request of
// the layer); ms < 0 cancels.
void layer_wakeup_after(K_io *io, Layer *layer, int64_t ms);

// Puts the layer on top of the io. K_OK, or K_ECLOSED once destroyed.
int io_push_layer(K_io *io, std::unique_ptr<Layer> layer);
// Topmost layer for which match() holds, or NULL.
Layer *io_find_layer(K_io *io, const std::function<bool(Layer *)> &match);

// Sets the error text, closes the connection and reports ERROR.
void io_fail(K_io *io, const std::string &text);
void io_set_error(K_io *io, const std::string &text);

bool io_is_listener(K_io *io);
// True when the connection under the layers is up.
bool io_transport_connected(K_io *io);
// True once the connection is closed (nothing can be written any more).
bool io_closed(K_io *io);
// Output waiting below layer: in the layers under it and in the io's queue.
size_t io_pending_below(K_io *io, Layer *layer);
// True while attached to a loop.
bool io_attached(K_io *io);
size_t io_input_limit(K_io *io);

// A listener applies the hook to every connection it accepts (TLS on a
// listener); a failing hook refuses the connection.
void io_set_accept_hook(K_io *listener, std::function<int(K_io *)> hook);

// Serialises io work (the io's own recursive lock) for code outside io_core.
class IoLock {
public:
    explicit IoLock(K_io *io);
    ~IoLock();
    IoLock(const IoLock &) = delete;
    IoLock &operator=(const IoLock &) = delete;

private:
    K_io *io_;
};

// Network transports (net.cpp).
std::unique_ptr<Transport> make_fd_transport(int fd, const char *kind);

}  // namespace kstd::io

#endif
