// The simulator's listener and connections.
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kstd/io.h"
#include "kalvex/input_budget.h"
#include "kalvex/stx_codec.h"

namespace ksim {

namespace {

// Room for the largest request plus what is read ahead of the next one.
const size_t input_limit = CODEC_MAX_MESSAGE + (64u << 10);

}  // namespace

// Everything runs through callbacks: on_listener creates a Conn, on_conn passes its events on,
// read cuts frames from the input, request gets the answer, and act sends it at once or send_held
// does so later. No locks are taken, so all of it must stay on the loop's thread.
struct Server::Impl {
    struct Conn;

    // An answer waiting for its time or its release.
    struct Held {
        // Plain back pointer; the Conn owns this object through its held list, so it cannot
        // outlive the connection.
        Conn *conn = nullptr;
        K_event_timer_t *timer = nullptr; // none: held until released
        // Release looks an answer up again by this number, because a pointer may have been freed
        // in the meantime. Numbers are not reused.
        uint64_t seq = 0;                 // arrival order across connections
        std::string id;
        Answer ans;
    };

    struct Conn {
        Impl *srv = nullptr;
        uint64_t num = 0;
        K_io_t *io = nullptr;
        K_parser_t *in = nullptr;
        // Must be changed through the input budget calls only, so that the shared total and this
        // figure stay in step.
        size_t share = 0;   // this connection's part of the input budget
        // Belongs to the bytes now at the front of the parser, so it has to go back to 0 whenever
        // the parser is cleared.
        size_t scanned = 0; // how far the frame at the front was searched for its end
        // Set once by close and never reset. The object lives on until the io reports its end, and
        // in between nothing more may be sent or parsed.
        bool closing = false;
        bool stray = false; // inside a run of bytes outside any frame
        K_event_timer_t *idle = nullptr;
        std::vector<std::unique_ptr<Held>> held;
    };

    K_event_t *loop = nullptr;
    Bank *bank = nullptr;
    Recorder *rec = nullptr;
    K_io_t *listener = nullptr;
    input_budget_t *budget = nullptr;
    // Starts at 1, which leaves 0 free to mean "any connection" in a ReleaseFilter.
    uint64_t next_conn = 1;
    uint64_t next_held = 1;
    std::map<uint64_t, std::unique_ptr<Conn>> conns;

    ~Impl()
    {
        // Connections go before the budget, since destroy hands each share back to it. The loop
        // ends because destroy erases the entry it is given.
        while (!conns.empty())
            destroy(conns.begin()->second.get());
        K_io_destroy(listener);
        input_budget_destroy(budget);
    }

    // Drops what the connection still buffers and gives its share back.
    void drop_input(Conn *c)
    {
        K_parser_clear(c->in);
        c->scanned = 0;
        input_budget_hold(budget, &c->share, 0);
    }

    // Frees the connection for good; c is dangling afterwards, so callers must not touch it again.
    // Timers are removed before the objects their callbacks point to are freed, and the map entry
    // goes last because erasing it deletes c.
    void destroy(Conn *c)
    {
        for (auto &h : c->held)
            K_event_timer_remove(h->timer);
        c->held.clear();
        K_event_timer_remove(c->idle);
        K_io_destroy(c->io);
        drop_input(c);
        K_parser_destroy(c->in);
        conns.erase(c->num);
    }

    // Begins an orderly end but keeps the object: destroy follows from the DISCONNECTED or ERROR
    // event. That lets callers further up the stack, such as the loop in read, still look at
    // c->closing. A second call does nothing.
    void close(Conn *c)
    {
        if (c->closing)
            return;
        c->closing = true;
        drop_input(c);
        for (auto &h : c->held)
            K_event_timer_remove(h->timer);
        c->held.clear();
        K_io_disconnect(c->io);
    }

    // Restarts the idle countdown. It runs when the connection is up, for each complete request
    // and after each write, but not for the bytes of an unfinished frame. With idle_close_ms at 0
    // there is no timer and this does nothing.
    void touch(Conn *c)
    {
        if (c->idle)
            K_event_timer_reset(c->idle, bank->settings().idle_close_ms);
    }

    // Sends (or withholds, or breaks) one answer on the connection.
    void act(Conn *c, const std::string &id, const Answer &ans)
    {
        if (c->closing)
            return;
        switch (ans.send) {
        case Answer::Send::NONE:
            return;
        case Answer::Send::DROP:
            close(c);
            return;
        case Answer::Send::MALFORMED: {
            std::string bytes;
            if (ans.malformed == "garbage") {
                bytes = "\r\nkalvex-sim: not a frame\r\n";
            } else if (ans.malformed == "no_etx") {
                // STX, identifier and separator are in place but the closing ETX is missing, so a
                // reader keeps waiting for the end of the frame.
                bytes = std::string(1, STX_BYTE) + id + std::string(1, FS_BYTE) + "code=AUTH\r\n";
            } else {
                // Any other kind, "no_fs" included, lands here: the frame is closed by ETX, but
                // the identifier runs straight into the body. For identifier "7" the text between
                // the marks is "7code=AUTH" and a line end.
                bytes = std::string(1, STX_BYTE) + id + "code=AUTH\r\n" + std::string(1, ETX_BYTE);
            }
            K_io_write(c->io, bytes.data(), bytes.size(), nullptr);
            touch(c);
            return;
        }
        case Answer::Send::REPLY:
            break;
        }
        K_buf_t *out = K_buf_create(256);
        int rc;
        if (ans.raw) {
            // A raw body goes in as given, with its length, instead of being built from keys; the
            // frame around it is still well formed.
            rc = stx_frame_write(out, id.data(), id.size(), nullptr, ans.body.data(), ans.body.size(), 0, nullptr);
        } else {
            K_hash_dict_t *d = K_hash_dict_create(0);
            for (const Kv &kv : ans.kv.items())
                K_hash_dict_insert_len(d, kv.key.c_str(), kv.value.data(), kv.value.size());
            rc = stx_frame_write(out, id.data(), id.size(), d, nullptr, 0, 0, nullptr);
            K_hash_dict_destroy(d);
        }
        // If the frame could not be built, nothing is written.
        if (rc == K_OK)
            K_io_write(c->io, K_buf_data(out), K_buf_len(out), nullptr);
        K_buf_destroy(out);
        touch(c);
    }

    // Sends a held answer now (its time came, or a test released it).
    void send_held(Held *h)
    {
        Conn *c = h->conn;
        // Take the held answer out first: sending may close the connection,
        // which clears the list.
        std::unique_ptr<Held> mine;
        for (auto it = c->held.begin(); it != c->held.end(); ++it)
            if (it->get() == h) {
                mine = std::move(*it);
                c->held.erase(it);
                break;
            }
        if (!mine)
            return;
        // On an early release the timer is still pending and would later call on_held with a freed
        // object.
        K_event_timer_remove(mine->timer);
        act(c, mine->id, mine->ans);
    }

    // The pointer is valid here because each path that frees a Held removes its timer first.
    static void on_held(K_event_timer_t *, void *arg)
    {
        auto *h = static_cast<Held *>(arg);
        h->conn->srv->send_held(h);
    }

    // Sends the held answers that match, oldest first, at most max of them
    // (0: all); returns how many went.
    size_t release(const ReleaseFilter &f)
    {
        std::vector<std::pair<uint64_t, Held *>> found;
        for (auto &[num, c] : conns) {
            // A closing connection has already lost its held answers and could not send them.
            if (c->closing || (f.conn && f.conn != num))
                continue;
            for (auto &h : c->held)
                if ((f.op.empty() || iequals(f.op, h->ans.op)) && (f.rule.empty() || f.rule == h->ans.rule) &&
                    (!f.id || *f.id == h->id))
                    found.emplace_back(h->seq, h.get());
        }
        // The map is walked by connection number, not by arrival. If connection 1 holds number 3
        // and connection 2 holds 1 and 2, they are found as 3, 1, 2; sorted and cut to a max of 2,
        // numbers 1 and 2 go out.
        std::sort(found.begin(), found.end());
        if (f.max && found.size() > f.max)
            found.resize(f.max);
        // Sending one may close its connection and free the others held on
        // it: each is looked up again by its number.
        size_t sent = 0;
        for (const auto &[seq, ignored] : found) {
            (void)ignored;
            if (Held *h = find_held(seq)) {
                send_held(h);
                // Counts answers taken off their list, including those whose action is to drop the
                // connection or send nothing.
                sent++;
            }
        }
        return sent;
    }

    Held *find_held(uint64_t seq)
    {
        for (auto &[num, c] : conns)
            for (auto &h : c->held)
                if (h->seq == seq)
                    return h.get();
        return nullptr;
    }

    // The simulator's own control request (never recorded, never counted):
    // releases held answers and says how many.
    void control(Conn *c, const Request &req)
    {
        ReleaseFilter f;
        f.op = req.keys.get("op");
        f.rule = req.keys.get("rule");
        // An id key that is present but empty still filters, matching only requests with an empty
        // identifier; for op and rule, empty means any.
        if (req.keys.has("id"))
            f.id = req.keys.get("id");
        Answer ans;
        ans.kv.set("code", "AUTH");
        uint64_t n = 0;
        if ((req.keys.has("conn") && !parse_count(req.keys.get("conn"), &f.conn)) ||
            (req.keys.has("max") && !parse_count(req.keys.get("max"), &n))) {
            ans.kv.set("code", "DENY");
            ans.kv.set("verbiage", "conn and max must be whole numbers");
            act(c, req.id, ans);
            return;
        }
        f.max = static_cast<size_t>(n);
        // The release comes before the reply, so held answers on this same connection are written
        // ahead of it. If one of them closes the connection, act discards the reply.
        const size_t sent = release(f);
        ans.kv.set("verbiage", "Released");
        ans.kv.set("released", std::to_string(sent));
        act(c, req.id, ans);
    }

    static bool parse_count(const std::string &text, uint64_t *out)
    {
        // Signs, blanks and empty text are refused. Eighteen digits at most reach
        // 999999999999999999, which fits in 64 bits, so stoull cannot throw.
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::stoull(text);
        return true;
    }

    static void on_idle(K_event_timer_t *, void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        // While an answer is held the client is waiting, not idle. The timer is one-shot, so it
        // has to be started again here or it would not check later.
        if (c->held.empty())
            c->srv->close(c);
        else
            c->srv->touch(c);
    }

    void request(Conn *c, const char *id, size_t idlen, const char *body, size_t bodylen)
    {
        Request req;
        req.conn = c->num;
        req.id.assign(id, idlen);
        // Keys and values whole, NUL bytes and all: the record shows what came.
        kv_body_each(
            body, bodylen,
            [](const char *k, size_t klen, const char *v, size_t vlen, void *arg) {
                static_cast<Request *>(arg)->keys.set(std::string_view(k, klen), std::string(v, vlen));
                return 1;
            },
            &req);

        if (iequals(req.keys.get("action"), control_action)) {
            touch(c);
            control(c, req);
            return;
        }
        Answer ans = bank->handle(req);
        // Recorded on arrival, before any holding, so the record follows the order of requests
        // even when answers overtake each other.
        rec->request(req, ans);
        touch(c);
        if (ans.hold_ms == 0 && !ans.hold) {
            act(c, req.id, ans);
            return;
        }
        auto h = std::make_unique<Held>();
        h->conn = c;
        h->seq = next_held++;
        h->id = req.id;
        h->ans = std::move(ans);
        // Answers with a delay but no hold flag are listed too: with hold_ms 500 the timer sends
        // it after 500 ms, unless a release does so sooner. With the flag alone there is no timer,
        // and only a release sends it. Read from h->ans, as ans has been moved from.
        if (h->ans.hold_ms) {
            h->timer = K_event_timer_add(loop, on_held, h.get(), K_EVENT_TIMER_ONESHOT);
            K_event_timer_start(h->timer, h->ans.hold_ms);
        }
        c->held.push_back(std::move(h));
    }

    void read(Conn *c)
    {
        int rc = input_budget_read_io(budget, &c->share, 0, c->io, c->in, 0, nullptr);
        if (rc == K_ETOOBIG) {
            // All connections together hold as much unfinished input as
            // the simulator takes: this one is dropped, the others go on.
            rec->bad_frame(c->num, "Input budget exhausted");
            close(c);
            return;
        }
        if (rc != K_OK)
            return; // the io reports its end itself
        // Bytes may still arrive after close; they are discarded at once so that they take up no
        // budget.
        if (c->closing) {
            drop_input(c);
            return;
        }
        while (!c->closing) {
            char *id = nullptr, *body = nullptr;
            size_t idlen = 0, bodylen = 0;
            char err[128] = "";
            // Passing scanned lets the search for the end go on where the last read stopped, so a
            // long frame arriving in small pieces is not searched from its start each time.
            int r = stx_frame_read_resume(c->in, CODEC_MAX_MESSAGE, &c->scanned, &id, &idlen, &body, &bodylen, err,
                                          sizeof err);
            if (r == CODEC_INCOMPLETE)
                break;
            // A run of stray bytes draws one error per byte from the
            // reader; the record notes the run once.
            const bool stray = r == CODEC_MALFORMED && std::string(err) == STX_TEXT_MISSING_STX;
            // For stray bytes "abc" the first error is recorded and sets the flag, and the next
            // two are skipped. An incomplete result leaves the loop before the flag changes, so a
            // run split over two reads still counts as one.
            if (r == CODEC_OK)
                request(c, id, idlen, body, bodylen);
            else if (!stray || !c->stray)
                rec->bad_frame(c->num, err);
            c->stray = stray;
            K_free(id);
            K_free(body);
            if (r == CODEC_TOO_LARGE)
                close(c);
        }
        // Lowers the share to what is left unparsed, usually the start of the next frame. After a
        // close the parser is empty and the share becomes 0.
        input_budget_hold(budget, &c->share, K_parser_remaining(c->in));
    }

    static void on_conn(K_io_t *io, int event, void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        Impl *s = c->srv;
        switch (event) {
        case K_IO_EVENT_CONNECTED:
            s->touch(c);
            break;
        case K_IO_EVENT_READ:
            s->read(c);
            break;
        case K_IO_EVENT_ERROR: {
            char err[256];
            K_io_get_error(io, err, sizeof err);
            std::fprintf(stderr, "kalvex-sim: connection %llu: %s\n", static_cast<unsigned long long>(c->num), err);
            s->destroy(c);
            break;
        }
        case K_IO_EVENT_DISCONNECTED:
            s->destroy(c);
            break;
        default:
            break;
        }
    }

    static void on_listener(K_io_t *io, int event, void *arg)
    {
        auto *s = static_cast<Impl *>(arg);
        if (event == K_IO_EVENT_ERROR) {
            char err[256];
            K_io_get_error(io, err, sizeof err);
            std::fprintf(stderr, "kalvex-sim: listener: %s\n", err);
            return;
        }
        if (event != K_IO_EVENT_ACCEPT)
            return;
        K_io_t *client = nullptr;
        // Takes all waiting clients, as one event may stand for several.
        while (K_io_accept(io, &client) == K_OK) {
            auto c = std::make_unique<Conn>();
            c->srv = s;
            c->num = s->next_conn++;
            c->io = client;
            c->in = K_parser_create();
            K_io_set_input_limit(client, input_limit);
            // The idle time counts from the end of the handshake, which has
            // a time limit of its own.
            if (s->bank->settings().idle_close_ms)
                c->idle = K_event_timer_add(s->loop, on_idle, c.get(), K_EVENT_TIMER_ONESHOT);
            Conn *raw = c.get();
            // Stored before it is attached to the loop, so that destroy can find and erase it if
            // attaching fails. The raw pointer stays valid because the map holds a pointer to the
            // object, not the object itself.
            s->conns[raw->num] = std::move(c);
            if (K_event_io_add(s->loop, client, on_conn, raw) != K_OK)
                s->destroy(raw);
        }
    }
};

// The three pointers are borrowed: nothing here frees them, and the callbacks use them while
// connections exist.
Server::Server(K_event_t *loop, Bank *bank, Recorder *recorder) : impl_(std::make_unique<Impl>())
{
    impl_->loop = loop;
    impl_->bank = bank;
    impl_->rec = recorder;
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Server::~Server() = default;

bool Server::listen(const ServerOptions &options, std::string *err)
{
    input_budget_destroy(impl_->budget);
    impl_->budget = input_budget_create(options.input_budget);
    if (!impl_->budget) {
        *err = "out of memory";
        return false;
    }
    int family = options.address.find(':') != std::string::npos ? K_NET_IPV6 : K_NET_IPV4;
    int rc = K_io_net_server_create(&impl_->listener, options.address.c_str(), options.port, family);
    if (rc != K_OK) {
        *err = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
               (*K_io_last_create_error() ? K_io_last_create_error() : K_strerror(rc));
        return false;
    }
    // TLS is set up before the listener joins the loop, so no client is accepted without it when a
    // context is given.
    if (options.tls && K_io_add_tls_server(impl_->listener, options.tls) != K_OK) {
        *err = "cannot set up TLS on the listener";
        return false;
    }
    if (K_event_io_add(impl_->loop, impl_->listener, Impl::on_listener, impl_.get()) != K_OK) {
        *err = "cannot attach the listener to the event loop";
        return false;
    }
    return true;
}

// Asked from the listener rather than the options, since port 0 there means the system picks one.
// Gives 0 while there is no listener.
int Server::port() const { return impl_->listener ? K_io_local_port(impl_->listener) : 0; }

size_t Server::release(const ReleaseFilter &filter) { return impl_->release(filter); }

}  // namespace ksim
