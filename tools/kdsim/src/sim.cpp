// The simulator's core: its thread and poll loop, the command queue through
// which other threads act, the rules and the protocol plug-in that decide
// replies, and the records that tests wait on.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal.h"

namespace kdsim {

using detail::Transport;

// Runs one transport on a thread of its own and turns what it reports into records and replies.
// Received bytes enter at t_data(), are cut into units by the framer, and reach handle(), which
// picks the actions that execute() carries out through the transport. Other threads either change
// the state guarded by mu directly or hand work to the loop with call(), because transport, framer
// and timed have no lock. Changes that tests wait for are made under mu and followed by a notify
// on cv. mu is not recursive, so hooks, plug-in calls and execute() run with it released.
struct Sim::Impl : public detail::TransportHost {
    Sim *owner = nullptr;
    std::unique_ptr<Transport> transport;

    // ---- the thread and its commands
    std::thread thread;
    // Holds the id of no thread until the loop thread stores its own, so on_loop() is false for
    // everybody before that.
    std::atomic<std::thread::id> loop_id{};
    std::atomic<bool> running{false};
    // An eventfd polled along with the transport's descriptors; writing to it ends the poll early.
    int wake_fd = -1;
    // Guards the command queue alone; mu covers the rest of the shared state.
    std::mutex cmd_mu;
    std::deque<std::function<void()>> commands;
    bool stopping = false;  // loop thread only

    // ---- behaviour, records and counters (mu)
    struct Rule {
        Matcher m;
        std::vector<Action> actions;
        // A negative value never runs out, a positive one counts down at each match, and 0 marks a
        // spent rule that stays in the list but is skipped.
        int times = -1;
    };
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool auto_ack = false;
    std::shared_ptr<Protocol> protocol;
    std::vector<Rule> rules;
    // Only the front entry is compared with a unit, and it is removed once it matches.
    std::deque<Rule> sequence;
    std::vector<Action> connect_actions;
    std::vector<Record> records;
    Bytes raw_in;
    // Index into records where the next expect() starts looking. It must go back to 0 whenever
    // records is emptied.
    size_t cursor = 0;
    // Indexed by the integer value of Counter.
    size_t counters[3] = {0, 0, 0};
    bool is_connected = false;
    std::function<void(const Record &)> hook;
    const Clock::time_point base = Clock::now();

    // ---- loop thread only
    std::unique_ptr<Framer> framer;
    struct Timed {
        Clock::time_point at;
        // Breaks ties between entries with the same time, so that they run in the order they were
        // queued.
        uint64_t seq;
        std::vector<Action> actions;
        // Index of the first action still to run, the one after the delay.
        size_t next;
    };
    std::vector<Timed> timed;
    uint64_t timed_seq = 0;
    Clock::time_point next_tick{};

    Impl()
    {
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0)
            throw std::runtime_error("kdsim: eventfd: " + detail::errno_text(errno));
    }

    ~Impl() override
    {
        // The thread polls wake_fd and post() writes to it, so the thread must be joined before
        // the descriptor is closed.
        shutdown();
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // ------------------------------------------------------------ thread

    void start(std::unique_ptr<Transport> t)
    {
        transport = std::move(t);
        // Carries the outcome of transport->start() back to the caller: f.get() blocks until the
        // thread sets a value or an exception, and rethrows the latter here. The thread may hold
        // it by reference because it does not use it after that.
        std::promise<void> started;
        auto f = started.get_future();
        // Set before the thread exists, because the thread clears it when it fails or ends; a
        // later store could overwrite that false.
        running = true;
        thread = std::thread([this, &started] {
            // Writes to a closed socket must fail with EPIPE, not kill the test.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            // The mask belongs to this thread only, and SIGPIPE goes to the thread that wrote, so
            // the signal handling of the test's own threads stays as it was.
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            // Stored before transport->start(), so that a Sim method called from a callback during
            // the start runs directly and does not wait for its own thread.
            loop_id = std::this_thread::get_id();
            try {
                transport->start();
                started.set_value();
            } catch (...) {
                started.set_exception(std::current_exception());
                running = false;
                return;
            }
            loop();
            running = false;
        });
        try {
            f.get();
        } catch (...) {
            // A std::thread must not be destroyed while joinable. After this join shutdown() finds
            // nothing left to do.
            thread.join();
            throw;
        }
    }

    void shutdown()
    {
        // Once joined, the thread is no longer joinable, so a second call does nothing. The stop
        // request goes through the queue, and commands posted before it still run.
        if (thread.joinable()) {
            post([this] { stopping = true; });
            thread.join();
        }
    }

    bool on_loop() const { return std::this_thread::get_id() == loop_id.load(); }

    void post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(cmd_mu);
            commands.push_back(std::move(fn));
        }
        const uint64_t one = 1;
        // The command is queued before this write, so the woken loop finds it. The result can be
        // ignored: the write fails with EAGAIN only when the counter is nearly full, and then the
        // descriptor is readable anyway.
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // Runs fn on the loop thread and waits for it (at once when already there).
    template <typename Fn>
    auto call(Fn fn) -> decltype(fn())
    {
        // On the loop thread, queueing and waiting would block forever, since that thread is the
        // one to run the command. Without a running loop nobody would serve the queue, so fn runs
        // on the caller's thread.
        if (on_loop() || !running)
            return fn();
        // The task can stay on this stack frame and be captured by reference, because f.get() does
        // not return before it has run. An exception thrown by fn comes out of f.get().
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto f = task.get_future();
        post([&task] { task(); });
        return f.get();
    }

    void run_commands()
    {
        // The batch is taken under the lock and run without it, so a command may itself call
        // post(). What it posts waits for the next pass, which the wake-up write starts without
        // delay.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(cmd_mu);
            batch.swap(commands);
        }
        for (auto &fn : batch)
            fn();
    }

    void loop()
    {
        std::vector<pollfd> fds;
        while (true) {
            run_commands();
            if (stopping)
                break;
            fds.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            // The transport's descriptors follow wake_fd, from index 1 on.
            transport->collect(fds);
            const Clock::time_point now = Clock::now();
            // Sleeps for one second at most and less when a timed entry or a tick is due sooner:
            // with an entry due in 250 ms and a tick in 400 ms, the poll waits 250 ms.
            Clock::time_point until = now + std::chrono::seconds(1);
            for (const Timed &t : timed)
                until = std::min(until, t.at);
            const int tick = transport->tick_interval_ms();
            if (tick >= 0) {
                // A time already past, as on the first pass, is set anew from now, so missed ticks
                // are not made up in a burst. A negative interval means no ticks.
                if (next_tick <= now)
                    next_tick = now + Ms(tick);
                until = std::min(until, next_tick);
            }
            // Rounds up, because 0.4 ms cut down to 0 would make the loop spin until the deadline.
            // An overdue deadline gives a negative number, which poll() would take as "wait
            // forever", hence the lower bound of 0.
            const auto wait = std::chrono::ceil<Ms>(until - now).count();
            const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait)));
            // An interrupted poll goes on below, where r < 0 skips the descriptors but timers and
            // ticks still run. After another error the short sleep keeps a lasting failure from
            // flooding the records.
            if (r < 0 && errno != EINTR) {
                event("poll failed: " + detail::errno_text(errno));
                std::this_thread::sleep_for(Ms(10));
                continue;
            }
            // One read sets the eventfd counter back to 0, however many posts raised it. Left
            // unread, it would make every later poll return at once.
            if (r > 0 && fds[0].revents) {
                uint64_t v;
                [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
            }
            if (r > 0)
                transport->ready(fds.data() + 1, fds.size() - 1);
            run_timed();
            if (tick >= 0 && Clock::now() >= next_tick) {
                next_tick = Clock::now() + Ms(tick);
                transport->tick();
            }
        }
        // Actions still waiting behind a delay are dropped at shutdown, not run early.
        timed.clear();
        transport->stop();
    }

    // ------------------------------------------------------------ records

    void add_record(Record r)
    {
        std::function<void(const Record &)> h;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Stores a copy, since the hook is given r after the lock is gone.
            records.push_back(r);
            h = hook;
        }
        cv.notify_all();
        if (h)
            h(r);
    }

    void event(const std::string &text)
    {
        Record r;
        r.dir = Record::Dir::event;
        r.when = Clock::now();
        r.text = text;
        add_record(std::move(r));
    }

    // ------------------------------------------------------------ acting

    void write_out(const Bytes &data)
    {
        // Data that could not be sent leaves an event such as "dropped 5 bytes: not connected" in
        // place of an out record.
        if (!transport->write(data.data(), data.size())) {
            event("dropped " + std::to_string(data.size()) + " bytes: not connected");
            return;
        }
        Record r;
        r.dir = Record::Dir::out;
        r.when = Clock::now();
        r.data = data;
        add_record(std::move(r));
    }

    // Runs actions from index next; a delay puts the rest on the timer list.
    void execute(const std::vector<Action> &actions, size_t next = 0)
    {
        for (size_t i = next; i < actions.size(); ++i) {
            const Action &a = actions[i];
            switch (a.kind) {
            case Action::Kind::send:
                write_out(a.data);
                break;
            case Action::Kind::report:
                write_out(transport->make_report(a.data));
                break;
            case Action::Kind::delay:
                // Does not sleep, so the loop goes on serving input during the delay. For send,
                // delay, send, the first send happens now and an entry with next = 2 is queued.
                // The list is copied because the caller's vector may be gone when the entry comes
                // due.
                timed.push_back({Clock::now() + a.delay, timed_seq++, actions, i + 1});
                return;
            case Action::Kind::disconnect:
                transport->disconnect(a.reset);
                break;
            case Action::Kind::vanish:
                transport->vanish();
                break;
            case Action::Kind::come_back:
                transport->come_back();
                break;
            case Action::Kind::refuse:
                transport->refuse(a.count);
                break;
            case Action::Kind::call:
                if (a.fn)
                    a.fn();
                break;
            }
        }
    }

    void run_timed()
    {
        while (true) {
            const Clock::time_point now = Clock::now();
            auto due = timed.end();
            // Finds the earliest entry that is due, and among equal times the one with the lowest
            // seq. The clock is read again on each round, so entries that fall due while others
            // run are picked up too.
            for (auto it = timed.begin(); it != timed.end(); ++it)
                if (it->at <= now && (due == timed.end() || it->at < due->at || (it->at == due->at && it->seq < due->seq)))
                    due = it;
            if (due == timed.end())
                return;
            // Taken out of the list before it runs, because execute() may push a further delay
            // onto timed and so invalidate the iterator.
            Timed t = std::move(*due);
            timed.erase(due);
            execute(t.actions, t.next);
        }
    }

    // ------------------------------------------------- transport reports

    // The counters and the connected flag change last, so that a test that
    // waits for them finds the plug-in's and the script's reactions done.
    void t_connected(const std::string &detail) override
    {
        std::shared_ptr<Protocol> p;
        std::vector<Action> greet;
        {
            // Copies what it needs and lets go of mu, so the plug-in's on_connect() may call Sim
            // methods that lock it.
            std::lock_guard<std::mutex> lock(mu);
            p = protocol;
            greet = connect_actions;
        }
        // Each connection gets a new framer. The transport's default one steps in when there is no
        // plug-in or the plug-in supplies none.
        framer = p ? p->make_framer() : nullptr;
        if (!framer)
            framer = transport->default_framer();
        event(detail.empty() ? "connected" : "connected: " + detail);
        if (p)
            p->on_connect(*owner);
        // Returns at the first delay in the greeting; whatever follows that delay runs after the
        // connected flag is set.
        execute(greet);
        {
            std::lock_guard<std::mutex> lock(mu);
            ++counters[static_cast<int>(Counter::connects)];
            is_connected = true;
        }
        cv.notify_all();
    }

    void t_disconnected(const std::string &why) override
    {
        std::shared_ptr<Protocol> p;
        {
            std::lock_guard<std::mutex> lock(mu);
            p = protocol;
        }
        // Timed entries are left alone here, so a delayed action still runs after a disconnect.
        event(why.empty() ? "disconnected" : "disconnected: " + why);
        if (framer)
            framer->reset();
        if (p)
            p->on_disconnect(*owner);
        {
            std::lock_guard<std::mutex> lock(mu);
            ++counters[static_cast<int>(Counter::disconnects)];
            is_connected = false;
        }
        cv.notify_all();
    }

    void t_refused(const std::string &detail) override
    {
        // A refusal is counted but leaves the connected flag as it is.
        event(detail.empty() ? "refused" : "refused: " + detail);
        {
            std::lock_guard<std::mutex> lock(mu);
            ++counters[static_cast<int>(Counter::refusals)];
        }
        cv.notify_all();
    }

    void t_event(const std::string &text) override { event(text); }

    void t_data(const uint8_t *data, size_t len) override
    {
        {
            // Raw bytes are kept before framing, so wait_bytes() also sees data that does not form
            // a complete unit yet.
            std::lock_guard<std::mutex> lock(mu);
            raw_in.insert(raw_in.end(), data, data + len);
        }
        cv.notify_all();
        // Covers data that arrives before t_connected() has chosen a framer.
        if (!framer)
            framer = transport->default_framer();
        std::vector<Unit> units;
        // One chunk may complete no unit, one or several; they are handled in the order they were
        // cut.
        framer->feed(data, len, Clock::now(), units);
        for (const Unit &u : units)
            handle(u);
    }

    void handle(const Unit &u)
    {
        Record r;
        r.dir = Record::Dir::in;
        r.when = u.when;
        r.kind = u.kind;
        r.data = u.raw;
        // Marks the record as holding the framer's own result, which unit_of() then uses as it
        // stands.
        r.cut = true;
        r.unit_data = u.data;
        r.lrc_ok = u.lrc_ok;
        add_record(std::move(r));

        bool ack;
        std::shared_ptr<Protocol> p;
        {
            std::lock_guard<std::mutex> lock(mu);
            ack = auto_ack;
            p = protocol;
        }
        // Sent before the plug-in and the rules get their turn, so the ACK or NAK goes out ahead
        // of their replies. Units other than frames are not answered here.
        if (ack && u.kind == Unit::Kind::frame)
            write_out({u.lrc_ok ? ACK : NAK});
        // A plug-in that returns true has dealt with the unit; neither the sequence nor the rules
        // see it.
        if (p && p->on_unit(*owner, u))
            return;

        std::vector<Action> actions;
        bool matched = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // When the front step does not match, it stays in place and the rules are tried.
            // Matchers run with mu held here, so they must not call Sim methods that lock it.
            if (!sequence.empty() && sequence.front().m(u)) {
                actions = std::move(sequence.front().actions);
                sequence.pop_front();
                matched = true;
            }
            // The first live rule in the order of adding wins. A rule with times 2 goes to 1 and
            // then 0 over two matches; after that a later matching rule gets its chance.
            for (size_t i = 0; !matched && i < rules.size(); ++i) {
                Rule &rule = rules[i];
                if (rule.times == 0 || !rule.m(u))
                    continue;
                if (rule.times > 0)
                    --rule.times;
                // Copied, not moved as for the sequence, because the rule may match again.
                actions = rule.actions;
                matched = true;
            }
        }
        // Runs after mu is released, since write_out() locks it again to add a record.
        if (matched)
            execute(actions);
    }

    // ------------------------------------------------------------ waiting

    template <typename Pred>
    bool wait_for(Ms timeout, Pred pred) const
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked with mu held, and once before any waiting, so a condition
        // already met returns at once. Waiting on the loop thread would hold up the very input
        // being waited for.
        return cv.wait_for(lock, timeout, pred);
    }

    static bool in_unit(const Record &r, Unit &u)
    {
        if (r.dir != Record::Dir::in)
            return false;
        u = unit_of(r);
        return true;
    }

    // The unit of an input record: as its framer cut it (records made
    // elsewhere: frames cut again from their raw bytes as STX/ETX/LRC
    // frames; everything else is its own data).
    static Unit unit_of(const Record &r)
    {
        Unit u;
        u.kind = r.kind;
        u.raw = r.data;
        u.data = r.data;
        u.when = r.when;
        if (r.cut) {
            u.data = r.unit_data;
            u.lrc_ok = r.lrc_ok;
        } else if (r.kind == Unit::Kind::frame && r.data.size() >= 3) {
            // For the five bytes STX 'A' 'B' ETX LRC the data is 'A' 'B', while the check covers
            // the three bytes 'A' 'B' ETX and is compared with the last byte. The shortest frame,
            // three bytes, has empty data.
            u.data.assign(r.data.begin() + 1, r.data.end() - 2);
            u.lrc_ok = lrc(r.data.data() + 1, r.data.size() - 2) == r.data.back();
        }
        return u;
    }
};

// ------------------------------------------------------------------ Sim

Sim::Sim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

// Until the thread is joined, plug-in callbacks may still be given *owner, so it is stopped while
// the Sim is whole. The second shutdown() in ~Impl() then finds no thread.
Sim::~Sim() { impl_->shutdown(); }

std::unique_ptr<Sim> Sim::pty(const PtyOptions &options)
{
    // The Sim exists before start(), so owner is set when the first callback arrives. If start()
    // throws, the Sim is destroyed with its thread already joined. The other factories keep the
    // same order.
    std::unique_ptr<Sim> sim(new Sim(std::make_unique<Impl>()));
    sim->impl_->start(detail::make_pty_transport(*sim->impl_, options));
    return sim;
}

std::unique_ptr<Sim> Sim::tcp_listen(const ListenOptions &options)
{
    std::unique_ptr<Sim> sim(new Sim(std::make_unique<Impl>()));
    sim->impl_->start(detail::make_listen_transport(*sim->impl_, options));
    return sim;
}

std::unique_ptr<Sim> Sim::connect_in(const ConnectOptions &options)
{
    std::unique_ptr<Sim> sim(new Sim(std::make_unique<Impl>()));
    sim->impl_->start(detail::make_connect_transport(*sim->impl_, options));
    return sim;
}

std::unique_ptr<Sim> Sim::hid(const HidOptions &options)
{
    std::unique_ptr<Sim> sim(new Sim(std::make_unique<Impl>()));
    sim->impl_->start(detail::make_hid_transport(*sim->impl_, options));
    return sim;
}

std::unique_ptr<Sim> Sim::hid_dir(const std::string &dir, const HidOptions &options, const std::string &name)
{
    std::unique_ptr<Sim> sim(new Sim(std::make_unique<Impl>()));
    sim->impl_->start(detail::make_hiddir_transport(*sim->impl_, dir, options, name));
    return sim;
}

std::string Sim::path() const
{
    // The transport belongs to the loop thread, so even plain queries like this and those below
    // are made there, and the caller waits for the answer.
    return impl_->call([this] { return impl_->transport->path(); });
}

int Sim::port() const
{
    return impl_->call([this] { return impl_->transport->port(); });
}

std::string Sim::pty_slave() const
{
    return impl_->call([this] { return impl_->transport->pty_slave(); });
}

uint32_t Sim::pty_baud() const
{
    return impl_->call([this] { return impl_->transport->pty_baud(); });
}

void Sim::set_auto_ack(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->auto_ack = on;
}

void Sim::set_protocol(std::shared_ptr<Protocol> protocol)
{
    // The framer is chosen in t_connected(), so on an open connection the new plug-in gets the
    // next units but supplies its framer only from the next connection on.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->protocol = std::move(protocol);
}

void Sim::on(const Matcher &m, const Script &script, int times)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->rules.push_back({m, script.actions(), times});
}

void Sim::then(const Matcher &m, const Script &script)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sequence.push_back({m, script.actions(), 1});
}

void Sim::on_connect(const Script &script)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces an earlier greeting and does not run for a connection that is already up.
    impl_->connect_actions = script.actions();
}

void Sim::clear_rules()
{
    // The plug-in, automatic acknowledgement and actions already waiting behind a delay are not
    // affected.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->rules.clear();
    impl_->sequence.clear();
    impl_->connect_actions.clear();
}

void Sim::run(const Script &script)
{
    // Returns once execute() does, which is at the first delay in the script; the rest runs later
    // on the loop thread.
    impl_->call([this, &script] { impl_->execute(script.actions()); });
}

void Sim::invoke(const std::function<void()> &fn)
{
    impl_->call([&fn] { fn(); });
}

void Sim::send(const Bytes &data) { run(Script().send(data)); }

void Sim::send_frame(std::string_view data, bool good_lrc) { send(stx_frame(data, good_lrc)); }

void Sim::send_report(const Bytes &payload) { run(Script().report(payload)); }

void Sim::disconnect(bool reset) { run(Script().disconnect(reset)); }

void Sim::vanish() { run(Script().vanish()); }

void Sim::replug(const HidOptions &options, const std::string &name)
{
    impl_->call([this, &options, &name] { impl_->transport->replug_hid(options, name); });
}

void Sim::come_back() { run(Script().come_back()); }

void Sim::refuse(int count) { run(Script().refuse(count)); }

void Sim::stop_listening()
{
    impl_->call([this] { impl_->transport->stop_listening(); });
}

void Sim::start_listening()
{
    impl_->call([this] { impl_->transport->start_listening(); });
}

bool Sim::connected() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->is_connected;
}

size_t Sim::count(Counter c) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counters[static_cast<int>(c)];
}

std::vector<Record> Sim::records() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->records;
}

std::vector<Unit> Sim::received() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<Unit> out;
    Unit u;
    for (const Record &r : impl_->records)
        if (Impl::in_unit(r, u))
            out.push_back(u);
    return out;
}

Bytes Sim::received_bytes() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->raw_in;
}

void Sim::clear_records()
{
    // Counters and the connected flag keep their values, so wait_count() still counts from the
    // start of the simulator.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->records.clear();
    impl_->raw_in.clear();
    impl_->cursor = 0;
}

// Searches the whole history and does not move the cursor, so repeated calls can return the same
// unit.
std::optional<Unit> Sim::wait_received(const Matcher &m, Ms timeout) const
{
    std::optional<Unit> found;
    impl_->wait_for(timeout, [&] {
        Unit u;
        for (const Record &r : impl_->records) {
            if (Impl::in_unit(r, u) && m(u)) {
                found = u;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Consumes what it finds: after a match at record 4 the cursor is 5, and units before it that did
// not match are passed over for good. After a timeout the cursor is unchanged.
std::optional<Unit> Sim::expect(const Matcher &m, Ms timeout)
{
    std::optional<Unit> found;
    impl_->wait_for(timeout, [&] {
        Unit u;
        for (size_t i = impl_->cursor; i < impl_->records.size(); ++i) {
            if (Impl::in_unit(impl_->records[i], u) && m(u)) {
                found = u;
                impl_->cursor = i + 1;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool Sim::wait_bytes(const Bytes &pattern, Ms timeout) const
{
    return impl_->wait_for(timeout, [&] {
        const Bytes &in = impl_->raw_in;
        // Works on the joined input, so a pattern split over two reads is found. An empty pattern
        // is found only once some byte has arrived.
        return std::search(in.begin(), in.end(), pattern.begin(), pattern.end()) != in.end();
    });
}

bool Sim::wait_count(Counter c, size_t n, Ms timeout) const
{
    return impl_->wait_for(timeout, [&] { return impl_->counters[static_cast<int>(c)] >= n; });
}

bool Sim::wait_connected(Ms timeout) const
{
    // Looks at the present state; a connection that came and went before the waiter woke is missed
    // here, but wait_count() would see it.
    return impl_->wait_for(timeout, [&] { return impl_->is_connected; });
}

bool Sim::wait_event(std::string_view prefix, Ms timeout) const
{
    // The event is recorded before the counter and the flag change, so finding "connected" does
    // not yet mean that connected() returns true.
    return impl_->wait_for(timeout, [&] {
        for (const Record &r : impl_->records)
            if (r.dir == Record::Dir::event && r.text.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    });
}

std::string Sim::transcript() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::string out;
    for (const Record &r : impl_->records)
        out += format(r, impl_->base) + "\n";
    return out;
}

void Sim::set_record_hook(std::function<void(const Record &)> hook)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces the earlier hook, which may still be called once more if add_record() had already
    // copied it.
    impl_->hook = std::move(hook);
}

}  // namespace kdsim
