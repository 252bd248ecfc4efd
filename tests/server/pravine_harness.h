// Test harness for the pravine program: a private directory per server
// (configuration, runtime and certificate directories), a free port, the
// program as a process, a TLS client speaking the STX framing, and the real
// peers (openssl s_client, curl, xmllint) run as processes.
#ifndef TESTS_SERVER_PRAVINE_HARNESS_H
#define TESTS_SERVER_PRAVINE_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kstd/buf.h"
#include "kstd/event.h"
#include "kstd/io.h"

namespace ptest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// p with more after it.
Pairs with(Pairs p, const Pairs &more);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Looks at pred every 10 ms until it holds (true) or timeout_ms have
// passed (false): the failure guard of a wait on a condition.
bool poll_until(int timeout_ms, const std::function<bool()> &pred);

std::string read_file(const std::string &path);
// How often part stands in text (occurrences that do not overlap).
int count_of(const std::string &text, const std::string &part);
void write_file(const std::string &path, const std::string &text);
// Runs a shell command; its standard output and error together.
std::string run_command(const std::string &cmd, int *status = nullptr);
// A TCP port free on both 127.0.0.1 and ::1 now. Another program may take
// it before the server it is meant for binds it: a server started on it
// must try another when its bind fails (Server::start does).
int free_port();

// A TCP port on 127.0.0.1 and ::1 where nothing answers (a connection is
// refused), held for the object's life so that no other program takes it.
class DeadPort {
public:
    DeadPort();
    ~DeadPort();
    DeadPort(const DeadPort &) = delete;
    DeadPort &operator=(const DeadPort &) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd4_ = -1;
    int fd6_ = -1;
};

// Another program listening on one loopback address of a port (127.0.0.1
// for AF_INET, ::1 for AF_INET6) whose other loopback address was free when
// it was picked: a server started on the port can bind only that other one
// (unless some program takes it first).
class HeldAddress {
public:
    explicit HeldAddress(int family);
    ~HeldAddress();
    HeldAddress(const HeldAddress &) = delete;
    HeldAddress &operator=(const HeldAddress &) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_ = -1;
};

// A child process with pipes on its standard input and output; standard
// error goes to a file.
class Proc {
public:
    ~Proc();
    // env adds to (or replaces in) this process's environment; an entry
    // "-NAME" leaves NAME out.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool pipe_stdout = true);
    void write(const std::string &bytes);
    void close_stdin();
    // Reads standard output until pred holds or the time runs out.
    bool read_until(int timeout_ms, const std::function<bool(const std::string &)> &pred);
    const std::string &out() const { return out_; }
    std::string err() const;
    pid_t pid() const { return pid_; }
    // Waits for the exit: the exit code, 128+signal for a signal, -1 on timeout.
    int wait_exit(int timeout_ms);
    void kill_now();
    bool running();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1;
    std::string out_, err_path_;
    int status_ = -1;
};

// A pravine process with its own directories.
class Server {
public:
    Server();
    ~Server();
    // Writes the INI file passed with -c; "{port}" in it is replaced.
    void set_ini(const std::string &text);
    // Starts the program (the seam build when seam) with -c (when an INI was
    // set), -p port (when use_port) and the extra arguments; waits for
    // "running" in its log or its exit. true when it runs.
    bool start(const std::vector<std::string> &extra = {}, bool seam = false, bool use_port = true,
               const std::vector<std::string> &env = {});
    int stop();  // SIGTERM, then the exit code
    int wait_exit(int timeout_ms = 30000) { return proc_.wait_exit(timeout_ms); }
    std::string log() const { return proc_.err(); }
    // Waits (up to timeout_ms) until the log holds text at least n times.
    // The log is written by a thread of its own: a line may come after the
    // answer it belongs to.
    bool wait_log(const std::string &text, int n = 1, int timeout_ms = 20000) const;
    int port() const { return port_; }
    void set_port(int port)
    {
        port_ = port;
        port_picked_ = false;
    }
    const TempDir &dir() const { return dir_; }
    std::string cfg_dir() const { return dir_.sub("cfg"); }
    std::string cert() const { return dir_.sub("cfg/Pravine/server.cert"); }
    std::string ini_path() const { return dir_.sub("pravine.ini"); }
    std::vector<std::string> env() const;
    Proc &proc() { return proc_; }

private:
    TempDir dir_;
    bool start_once(const std::vector<std::string> &extra, bool seam, bool use_port,
                    const std::vector<std::string> &env_extra);
    int port_ = 0;
    bool port_picked_ = true; // port_ came from free_port, not from the test
    bool has_ini_ = false;
    std::string ini_text_; // as given to set_ini, before {port} was put in
    Proc proc_;
};

// kalvex-sim (the payment-server simulator) as a process on a free
// loopback port, with its own certificate directory and record file.
class Sim {
public:
    // One request the simulator recorded.
    struct Record {
        std::string op, outcome;
        int64_t conn = 0; // the simulator's connection number
        std::map<std::string, std::string> keys;
        std::string key(const std::string &k) const;
    };

    explicit Sim(const std::string &bin);
    // Starts it with the scenario (JSON; none when empty) and extra
    // arguments; waits for its port line. Without --key/--cert among the
    // extra arguments the simulator makes its own certificate.
    bool start(const std::string &scenario = "", const std::vector<std::string> &extra = {});
    int stop();
    int port() const { return port_; }
    std::string cert() const { return dir_.sub("certs/cert.pem"); }
    std::string ca_dir() const { return dir_.sub("certs/ca"); }
    std::string record_path() const { return dir_.sub("record.jsonl"); }
    const TempDir &dir() const { return dir_; }
    // The requests recorded so far, in arrival order.
    std::vector<Record> records() const;
    // How many requests of operation op were recorded.
    int count(const std::string &op) const;
    // Waits (up to timeout_ms) until count(op) >= n.
    bool wait_count(const std::string &op, int n, int timeout_ms = 20000) const;
    // Sends the answers a "hold" rule keeps back now, oldest first: those
    // that match filter (keys op, rule, id, conn, max; none: all). The
    // number sent, -1 when the simulator did not answer; the released
    // answers have been written when this returns.
    int release(const std::vector<std::pair<std::string, std::string>> &filter = {}) const;

private:
    std::string bin_;
    TempDir dir_;
    Proc proc_;
    int port_ = 0;
    std::string ca_; // what the simulator's certificate is checked against
};

// The scripted test device of kdevices (devices/testing/README.md) for a
// pravine process: a private script and record file, the environment that
// offers the device type, and the record read back. Each record line is
// flattened into "op", "call", "start", "end", "answer" and "args.<name>".
class ScriptedDevice {
public:
    using Line = std::map<std::string, std::string>;
    // The script (JSON text) is written at once.
    explicit ScriptedDevice(const std::string &script_json);
    // KD_SCRIPTED_TEST_SCRIPT and KD_SCRIPTED_TEST_RECORD for the server.
    std::vector<std::string> env() const;
    std::string record_path() const { return dir_.sub("device.jsonl"); }
    std::vector<Line> lines() const;
    // The call lines of op (those with "start"), in order.
    std::vector<Line> calls(const std::string &op) const;
    int count(const std::string &op) const { return static_cast<int>(calls(op).size()); }
    // The "op" of every line that is a call or "destroy", joined by blanks:
    // what the server asked of the device, in order.
    std::string ops() const;
    // Waits (up to timeout_ms) until op has at least n end lines.
    bool wait_ends(const std::string &op, int n, int timeout_ms = 20000) const;
    // Waits (up to timeout_ms) until op has at least n call lines.
    bool wait_calls(const std::string &op, int n, int timeout_ms = 20000) const;
    // Lets the calls that wait for the file name (a script's "until_file")
    // answer.
    void release(const std::string &name) const { write_file(dir_.sub(name), ""); }

private:
    TempDir dir_;
};

// The value of key in a line of the scripted device's record; "<absent>"
// when it has none.
std::string field(const ScriptedDevice::Line &l, const std::string &key);

// The value of section/key in an INI text; "<absent>" when it has none.
std::string ini_get(const std::string &text, const std::string &section, const std::string &key);

// The [kalvex] section of a pravine INI pointing at sim and trusting its
// certificate fully.
std::string kalvex_ini(const Sim &sim);

struct Reply {
    bool ok = false;     // a whole frame came
    std::string id, body;
    bool raw = false;
    std::map<std::string, std::string> kv;
    std::string get(const std::string &key) const;
};

// Sends pairs with kvx (the project's request tool, bin) to pravine on
// 127.0.0.1:port, trusting cafile, and reads its key=value output (values
// in double quotes unquoted). ok: kvx printed an answer (exit code 0).
Reply kvx(const std::string &bin, int port, const std::string &cafile, const Pairs &pairs, int timeout_s = 60);

// A terminal simulator (kdsim --protocol PROTOCOL, bin) on a
// pseudo-terminal with its own scenario and record files; pravine reaches
// it as a device of type devtype.
class SimTerminal {
public:
    SimTerminal(const std::string &bin, const std::string &protocol, const std::string &devtype)
        : bin_(bin), protocol_(protocol), devtype_(devtype)
    {
    }
    // Starts it with the scenario (JSON); waits for its "pty" line. With
    // save_files the files uploaded to it are kept for file().
    bool start(const std::string &scenario_json, bool save_files = false);
    // The pseudo-terminal's link: p_device=SER:<path>.
    const std::string &path() const { return path_; }
    // The request pairs naming this terminal and its device type.
    Pairs device() const { return {{"p_device", "SER:" + path_}, {"p_devicetype", devtype_}}; }
    // A file the terminal stored from an upload ("" when none; needs
    // save_files).
    std::string file(const std::string &name) const { return read_file(dir_.sub("files/" + name)); }
    std::string err() const { return proc_.err(); }
    // The record file (JSON lines) the simulator writes.
    std::string record_path() const { return dir_.sub("record.jsonl"); }
    // The messages the terminal received, in order (payload text).
    std::vector<std::string> received() const;
    int count_prefix(const std::string &prefix) const;
    // Waits (up to timeout_ms) until count_prefix(prefix) >= n.
    bool wait_prefix(const std::string &prefix, int n, int timeout_ms = 20000) const;

private:
    std::string bin_, protocol_, devtype_, path_;
    TempDir dir_;
    Proc proc_;
};

// The RBA terminal simulator (kdsim --protocol rba), an ingenico_rba device.
class RbaTerminal : public SimTerminal {
public:
    explicit RbaTerminal(const std::string &bin) : SimTerminal(bin, "rba", "ingenico_rba") {}
};

// An RBA terminal scenario: a unit of model (serial 80012345) that a POS
// has set up before (its forms and contactless file are on it, so an open
// uploads nothing); members are further top-level members of the scenario
// (JSON, each followed by a comma); settings are the members of its
// "settings" (short kernel and removal delays unless given).
std::string rba_prepared_unit(const std::string &members,
                              const std::string &settings = R"("kernel_delay_ms": 20, "removal_delay_ms": 50)",
                              const std::string &model = "iSC250");

// kalvex-sim, a pravine test build with the real flows pointed at it, and
// the scripted device the pravine process offers: the rig of the flows'
// end-to-end tests.
class FlowRig {
public:
    static constexpr const char *kSecret = "Sh4red";
    // sim_bin: kalvex-sim; kvx_bin: kvx; script: the scripted device
    // (JSON). The server is the test build (pravine-testseam).
    FlowRig(const std::string &sim_bin, const std::string &kvx_bin, const std::string &script = "{}");
    // pravine_lines go into [pravine]; sections are added after [kalvex];
    // sim_extra are further kalvex-sim arguments.
    bool start(const std::string &scenario = "", const std::string &pravine_lines = "",
               const std::string &sections = "", const std::vector<std::string> &env = {},
               const std::vector<std::string> &sim_extra = {});
    // Sends the request with the user's credentials and the shared secret;
    // with delay the answer comes once the device is closed
    // (delayresponse), so the next request never finds the device still
    // held (a txnstart asks without it).
    Reply ask(Pairs p, const std::string &user = "acme:clerk", bool delay = true) const;
    // The request as ask sends it: the credentials and secret added, and
    // delayresponse when delay.
    Pairs creds(Pairs p, const std::string &user = "acme:clerk", bool delay = true) const;
    std::string ini() const { return read_file(pv.ini_path()); }
    // What the simulator was asked, operation names joined by blanks.
    std::string sim_ops(const std::string &prefix = "") const;
    // The simulator's records of op, in order.
    std::vector<Sim::Record> sim_records(const std::string &op) const;

    Sim sim;
    Server pv;
    ScriptedDevice dev;

private:
    std::string kvx_bin_;
};

// A TLS client that checks the server's certificate against ca (a file).
class Client {
public:
    Client(const std::string &host, int port, const std::string &ca);
    ~Client();
    bool wait_connected(int timeout_s = 30);
    void send(const std::string &id, const Pairs &pairs);
    void send_bytes(const std::string &bytes);
    std::optional<Reply> next(int timeout_s = 20);
    Reply call(const std::string &id, const Pairs &pairs, int timeout_s = 20);
    bool wait_closed(int timeout_s = 20);
    // Handles what has already arrived (answers, the end of the connection)
    // without waiting for more.
    void poll();
    // Waits until every byte sent has left this end and the server has read
    // it (both socket queues of the connection are empty).
    bool wait_read_by_server(int timeout_s = 30);
    // The bytes sent that the server has not read yet, in the kernel's
    // queues: this end's send queue and the server's receive queue (false
    // when the connection is not in the kernel's tables).
    bool unread_by_server(unsigned long *sending, unsigned long *received) const;
    void close();
    // Ends the connection with a reset: what this end has not read yet is
    // dropped, as by a point of sale that is killed or reset.
    void reset();
    // Ends this end's sending (a FIN, without TLS's close alert) once what
    // was sent has left, and reads on: a point of sale that half-closes.
    bool shutdown_write();
    // Bytes put on the connection beneath TLS, as they are.
    bool send_raw(const std::string &bytes);
    // Runs the client's loop until its socket holds nothing unread: a close
    // then sends no reset.
    bool wait_nothing_unread(int timeout_s = 30);
    // Makes this end's receive buffer as small as the kernel allows near
    // bytes: its machine then takes little of what the server sends while
    // this end reads nothing (with reading(false)).
    bool receive_buffer(int bytes);
    // Has this end's machine delay its acknowledgements (as it does for a
    // peer that exchanges requests and answers), rather than acknowledge
    // each answer at once.
    bool delay_acks();
    void flush();
    bool closed() const { return closed_; }
    // A peer that does not read: its answers stay with the server once the
    // few bytes this end holds are full. reading(true) takes them again.
    void reading(bool on);
    // Queues bytes to send without waiting for them to leave; pump() gives
    // the client's loop one turn to send (and, while reading, to read).
    void push(const std::string &bytes);
    void pump();
    // Bytes queued here and not yet taken by the connection.
    size_t unsent() const;
    // Answers arrived and not yet taken by next().
    size_t replies_waiting() const { return replies_.size(); }
    // From now on answers are only counted (their ETX bytes), not kept: for
    // a peer drawing millions of them. wait_discarded runs the loop until n
    // have come (false when the time ran out or the connection ended).
    void discard_answers() { discard_ = true; }
    size_t discarded() const { return discarded_; }
    bool wait_discarded(size_t n, int timeout_s);
    // Runs the client's loop until pred holds for the input that arrived and
    // is no STX frame (the HTTP answers of requests sent with send_bytes),
    // or the time runs out; that input.
    std::string wait_unframed(int timeout_s, const std::function<bool(const std::string &)> &pred);
    // Every byte that arrived so far, answers of both framings in the order
    // they came (but those only counted by discard_answers).
    const std::string &received() const { return received_; }

private:
    static void on_event(K_io_t *io, int event, void *arg);
    int socket_fd() const;
    bool run_until(int timeout_s, bool (Client::*done)() const);
    bool is_up() const { return connected_ || closed_; }
    bool has_reply() const { return !replies_.empty() || closed_; }
    bool is_closed() const { return closed_; }

    K_event_t *loop_ = nullptr;
    K_io_t *io_ = nullptr;
    K_parser_t *in_ = nullptr;
    bool connected_ = false, closed_ = false, reading_ = true, discard_ = false;
    size_t discarded_ = 0;
    std::deque<Reply> replies_;
    std::string received_;
};

// Sends chunks through openssl s_client (pause_ms between them) and returns
// what came back once frames ETX bytes have arrived or the time ran out.
std::string s_client(const std::string &hostport, const std::vector<std::string> &chunks, int frames,
                     int pause_ms = 200, int timeout_ms = 20000);
// The request as an STX frame (key=value lines).
std::string stx_frame(const std::string &id, const Pairs &pairs);
// Splits STX frames of an answer stream into replies.
std::vector<Reply> parse_frames(const std::string &bytes);

// Processes whose command line mentions text (this test's own excluded).
int count_processes(const std::string &text);
// The resident memory of a process, in KiB (0 when it cannot be read).
size_t rss_kib(pid_t pid);

// curl posting body over HTTPS; returns the headers and body (-i).
std::string curl_post(const std::string &url, const std::string &body, const std::string &cafile,
                      const std::vector<std::string> &extra = {});
// The body of a curl -i answer (after the last header block).
std::string http_body(const std::string &answer);
// xmllint --xpath string(...) of a document; "<invalid>" when it is not well formed.
std::string xpath(const std::string &xml, const std::string &expr);

}  // namespace ptest

#endif
