// kdsim: plays the DEVICE side of a payment-device connection for tests of
// the device library: over a pseudo-terminal behind a stable path, as a TCP
// server on 127.0.0.1, as a TCP/TLS client connecting in to the library's IP
// server, or as a fake USB HID device of kstd (inside the test process, or
// in the fake HID directory for any process). It answers what it receives
// by scripted rules (or a protocol plug-in) and records everything it
// receives and sends with timestamps, so that a test can wait for and
// assert on the conversation.
//
// Threads: each Sim runs its own thread; every public call may be made from
// any thread, including from inside a Protocol callback (which runs on the
// Sim's thread), except the waits (wait_*, expect), which would wait for the
// thread they block. Calls that change the connection (vanish, come_back,
// disconnect, stop_listening, ...) have taken effect when they return.
//
// Typical use in a test:
//   auto sim = kdsim::Sim::pty();
//   sim->set_auto_ack(true);
//   sim->on(kdsim::match::frame("11."), kdsim::Script().frame("11.00"));
//   ... open the library on sim->path() ...
//   ASSERT_TRUE(sim->expect(kdsim::match::frame("11."), 5s));
#ifndef KDSIM_KDSIM_H
#define KDSIM_KDSIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Control bytes of the framed serial protocols.
constexpr uint8_t STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, FS = 0x1C, GS = 0x1D;

// ------------------------------------------------------------ byte helpers

Bytes bytes(std::string_view text);  // the text's bytes
// Hexadecimal text ("02 41 42", "024142"; blanks and ':' ignored) to bytes;
// throws std::invalid_argument for anything else.
Bytes hex(std::string_view text);
std::string to_hex(const Bytes &data);  // "02 41 42"
// Readable form: printable ASCII as is, others as \xHH.
std::string printable(const Bytes &data);
// XOR of the bytes.
uint8_t lrc(const uint8_t *data, size_t len);
// STX data ETX LRC, with the LRC over data and ETX; with good_lrc false the
// LRC is wrong (its complement).
Bytes stx_frame(std::string_view data, bool good_lrc = true);
Bytes stx_frame(const Bytes &data, bool good_lrc = true);
// Bytes that hold none of STX, ETX, EOT, ACK, NAK (line noise), n of them.
Bytes noise(size_t n);

// ------------------------------------------------------- received units

// One unit of received input, as a framer cut it from the byte stream.
struct Unit {
    enum class Kind {
        frame,   // STX data ETX LRC (see lrc_ok)
        ack,     // a lone ACK
        nak,     // a lone NAK
        eot,     // a lone EOT
        bytes,   // anything else: noise between frames, or a raw chunk
        report,  // one HID report, as on the wire
    };
    Kind kind = Kind::bytes;
    Bytes raw;             // the bytes as received
    Bytes data;            // a frame's data between STX and ETX; else raw
    bool lrc_ok = true;    // frames only
    Clock::time_point when;
    std::string text() const { return std::string(data.begin(), data.end()); }
};
const char *to_string(Unit::Kind kind);

// Which units a rule or a wait is about. 'what' names it in messages.
struct Matcher {
    std::string what;
    std::function<bool(const Unit &)> test;
    bool operator()(const Unit &u) const { return test && test(u); }
};

namespace match {
Matcher any();
Matcher frame();                             // any frame with a good LRC
Matcher frame(std::string_view prefix);      // a good frame whose data starts with prefix
Matcher frame_eq(std::string_view data);     // a good frame with exactly that data
Matcher bad_frame();                         // a frame with a wrong LRC
Matcher ack();
Matcher nak();
Matcher eot();
Matcher contains(const Bytes &pattern);      // any unit whose raw bytes contain pattern
Matcher starts_with(const Bytes &prefix);    // any unit whose data starts with prefix
Matcher report(const Bytes &prefix);         // a HID report whose bytes start with prefix
}  // namespace match

// ------------------------------------------------------------ scripts

// One step of what the device does.
struct Action {
    enum class Kind {
        send,        // write data in one write
        report,      // send data as one HID report, padded to the report length
        delay,       // wait before the next step
        disconnect,  // close the connection (reset: abort it)
        vanish,      // disappear (see Sim::vanish)
        come_back,   // reappear (see Sim::come_back)
        refuse,      // refuse the next count connections
        call,        // run fn on the Sim's thread (a plug-in's timer)
    };
    Kind kind = Kind::send;
    Bytes data;
    Ms delay{0};
    int count = 0;
    bool reset = false;
    std::function<void()> fn;
};

// Builds a list of actions: Script().ack().delay(50ms).frame("11.00").
class Script {
public:
    Script &send(const Bytes &data);
    Script &text(std::string_view text);
    Script &frame(std::string_view data);         // a frame with a good LRC
    Script &frame(const Bytes &data);
    Script &bad_frame(std::string_view data);     // the same with a wrong LRC
    Script &ack();
    Script &nak();
    Script &eot();
    Script &ack_and_frame(std::string_view data); // ACK and a frame in one write
    Script &nak_and_frame(std::string_view data); // NAK and a frame in one write
    Script &noise(size_t n);
    // data written in pieces of chunk bytes, gap apart.
    Script &split(const Bytes &data, size_t chunk, Ms gap);
    Script &report(const Bytes &payload);
    Script &delay(Ms ms);
    Script &silence(Ms ms) { return delay(ms); }
    Script &disconnect(bool reset = false);
    Script &vanish();
    Script &come_back();
    Script &refuse(int count);
    // Runs fn on the Sim's thread; after delay() a plug-in's timer.
    Script &call(std::function<void()> fn);
    // The actions of another script, after these.
    Script &then(const Script &other);

    const std::vector<Action> &actions() const { return actions_; }
    bool empty() const { return actions_.empty(); }

private:
    std::vector<Action> actions_;
};

// --------------------------------------------------------------- records

struct Record {
    enum class Dir { in, out, event };
    Dir dir = Dir::event;
    Clock::time_point when;
    Unit::Kind kind = Unit::Kind::bytes;  // in: the unit's kind
    Bytes data;                           // in: the unit's raw bytes; out: the bytes written
    std::string text;                     // event: what happened ("connected", "refused", ...)
    // in: the unit as its framer cut it (a protocol's framer may read frames
    // other than STX/ETX/LRC ones); without it a frame is read as STX data
    // ETX LRC again.
    bool cut = false;
    Bytes unit_data;
    bool lrc_ok = true;
};

// One line of a record, with the time since base: "+0.123 < frame 02 41 ...".
std::string format(const Record &r, Clock::time_point base);

// Counters a test can wait on.
enum class Counter {
    connects,     // connections that came up (pty opened, TCP accepted or connected, HID opened)
    disconnects,  // connections that went down, by either side
    refusals,     // connections refused on purpose (refuse)
};

// ------------------------------------------------------------- plug-ins

// Cuts the received byte stream into units. One framer per connection; it
// is reset when a connection comes up.
class Framer {
public:
    virtual ~Framer() = default;
    virtual void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) = 0;
    virtual void reset() {}
};
// STX/ETX/LRC frames, lone ACK/NAK/EOT, and the bytes in between (at most
// 64 KiB of an unfinished frame are held; more is given out as bytes).
std::unique_ptr<Framer> make_stx_framer();
// Every piece of input as it arrived is one unit of that kind.
std::unique_ptr<Framer> make_chunk_framer(Unit::Kind kind = Unit::Kind::bytes);

class Sim;

// A device protocol (RBA, TCPX, XPI, ID TECH...): sees every received unit
// before the rules and decides replies itself. Callbacks run on the Sim's
// thread; they may call any Sim function.
class Protocol {
public:
    virtual ~Protocol() = default;
    // The framer for this protocol; NULL keeps the transport's default.
    virtual std::unique_ptr<Framer> make_framer() { return nullptr; }
    virtual void on_connect(Sim &) {}
    // Return true when the unit was handled: the rules then do not see it.
    virtual bool on_unit(Sim &, const Unit &) { return false; }
    virtual void on_disconnect(Sim &) {}
};

// ------------------------------------------------------------ transports

struct PtyOptions {
    std::string link;                 // the stable path; "" makes one in a new temporary directory
    bool keep_link_on_vanish = false; // leave the (dangling) link while vanished
};

struct ListenOptions {
    uint16_t port = 0;  // 0: a free port (port() tells)
};

struct TlsOptions {
    bool enabled = false;
    std::string ca_file;      // verify the server against it; "" verifies nothing
    std::string cert_file;    // client certificate and key, if the server asks
    std::string key_file;
    std::string server_name;  // SNI and, with a CA, the name checked
};

struct ConnectOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    TlsOptions tls;
    // false: connect on come_back(), after the rules and the on_connect
    // script are in place (a connection made at once may beat them).
    bool connect_now = true;
};

struct HidOptions {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string product_string;
    std::string manufacturer;
    std::string serial;
    uint8_t report_id = 0;         // 0: unnumbered reports
    uint32_t report_length = 65;   // bytes per report, id byte included
};

// -------------------------------------------------------------------- Sim

class Sim {
public:
    // Each factory starts the device at once (a pty behind its link, a
    // listening port, a connection under way, a plugged fake HID device).
    // Failures throw std::runtime_error with the reason.
    static std::unique_ptr<Sim> pty(const PtyOptions &options = {});
    static std::unique_ptr<Sim> tcp_listen(const ListenOptions &options = {});
    static std::unique_ptr<Sim> connect_in(const ConnectOptions &options);
    static std::unique_ptr<Sim> hid(const HidOptions &options);
    // A fake HID device of the fake HID directory dir (what kstd's
    // KSTD_FAKEHID_DIR names), for any process to find: the subdirectory
    // dir/name with device.json and a SOCK_SEQPACKET socket, one packet per
    // report as on the wire. name "" makes one of the ids and the serial
    // number ("0acd-3820-A1"). dir is made (mode 0700) when missing. One
    // connection at a time: a second is closed at once.
    static std::unique_ptr<Sim> hid_dir(const std::string &dir, const HidOptions &options,
                                        const std::string &name = {});

    ~Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    // Where the library finds the device: the pty's stable path, or for HID
    // the fake device's node name ("fakehid:N", "fakehiddir:/abs/dir/name";
    // "" while unplugged, and for TCP).
    std::string path() const;
    // The listening port (TCP listen), else 0.
    int port() const;
    // The pty's current slave path ("/dev/pts/N"), "" otherwise or while vanished.
    std::string pty_slave() const;
    // The baud rate the other side set on the pty (0 when unknown or no pty),
    // to see a driver switch speeds.
    uint32_t pty_baud() const;

    // ---- behaviour (thread-safe)
    // ACK every good frame and NAK every bad one as soon as it arrives,
    // before rules and protocol see it.
    void set_auto_ack(bool on);
    void set_protocol(std::shared_ptr<Protocol> protocol);
    // When a unit matching m arrives, run script; at most times (-1: always).
    // Rules are tried in the order added; the first that matches runs.
    void on(const Matcher &m, const Script &script, int times = -1);
    // A sequence: each step waits for its own unit, in order; a step's unit
    // is taken before the rules. Appends to the current sequence.
    void then(const Matcher &m, const Script &script);
    // What the device does whenever a connection comes up.
    void on_connect(const Script &script);
    void clear_rules();  // rules, sequence and connect script

    // ---- acting now (thread-safe)
    void run(const Script &script);
    // Runs fn on the Sim's thread and returns when it has run (at once when
    // called there): how a plug-in's state, which lives on that thread, is
    // read and changed from a test.
    void invoke(const std::function<void()> &fn);
    void send(const Bytes &data);
    void send_frame(std::string_view data, bool good_lrc = true);
    void send_report(const Bytes &payload);
    // Closes the connection; the device stays (pty: a new one behind the
    // link; TCP: still listening; connect-in: closed until come_back).
    void disconnect(bool reset = false);
    // The device goes away as a rebooting device does: the pty's master is
    // closed (the other side reads EIO/HUP) and the link removed; the TCP
    // connection is closed and the port stops listening; the HID device is
    // unplugged (in the fake HID directory: renamed away, then the
    // connection closed); a connected-in link is closed.
    void vanish();
    // And reappears: a new pty behind the same link, the port listening
    // again, the HID device plugged in again, connect-in connects again.
    void come_back();
    // HID devices: unplugged and plugged in again under another identity,
    // as a reader rebooting into its bootloader: a new fake device, or in
    // the fake HID directory a new subdirectory (name "": made of the new
    // identity). come_back() after a vanish() plugs the new identity in.
    void replug(const HidOptions &options, const std::string &name = {});
    // The next count connections are refused: opened ptys are dropped at once
    // (and a new one put behind the link), accepted TCP connections closed at
    // once. count < 0 refuses until refuse(0).
    void refuse(int count);
    void stop_listening();   // TCP listen only
    void start_listening();  // TCP listen only: the same port again

    // ---- observing (thread-safe)
    bool connected() const;
    size_t count(Counter c) const;
    std::vector<Record> records() const;
    std::vector<Unit> received() const;
    Bytes received_bytes() const;  // every byte received, in order, before framing
    // Removes every record and resets the cursor of expect().
    void clear_records();
    // Waits for a received unit matching m, among those already received or
    // still to come; nullopt on time-out.
    std::optional<Unit> wait_received(const Matcher &m, Ms timeout) const;
    // The next unit matching m after the last one expect() returned (units
    // in between are skipped); nullopt on time-out.
    std::optional<Unit> expect(const Matcher &m, Ms timeout);
    // Waits until pattern occurs in received_bytes().
    bool wait_bytes(const Bytes &pattern, Ms timeout) const;
    bool wait_count(Counter c, size_t n, Ms timeout) const;
    bool wait_connected(Ms timeout) const;
    // Waits for an event record whose text starts with prefix.
    bool wait_event(std::string_view prefix, Ms timeout) const;
    // All records as text, one per line (for failure messages and the CLI).
    std::string transcript() const;
    // Called with every new record as it is made (on the Sim's thread, or on
    // the caller's for records of its own calls); NULL removes the hook.
    void set_record_hook(std::function<void(const Record &)> hook);

    struct Impl;

private:
    explicit Sim(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kdsim

#endif
