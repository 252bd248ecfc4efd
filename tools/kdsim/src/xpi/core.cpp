// The XPI terminal's message layer and its answers to the device commands:
// a good frame is ACKed at once (before anything it causes), a bad one
// NAKed; the terminal's own frames go out one at a time, each waiting for
// the POS's ACK and sent again after the resend time or a NAK. Faults
// change this for the messages they match. The device commands: cancel
// and reset, idle prompt and screens, display text, device information,
// encryption mode and key id, reboot. A command it does not play gets
// the ACK alone.
#include <algorithm>
#include <cctype>

#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

const std::string kFs(1, static_cast<char>(FS));

std::string pad(std::string s, size_t width)
{
    s.resize(width, ' ');
    return s;
}

}  // namespace

Core::Core(Host &host, Scenario scenario, std::shared_ptr<Recorder> record)
    : host_(host), rec_(std::move(record)), sc_(std::move(scenario))
{
    scenario_changed();
}

void Core::scenario_changed()
{
    fault_hits_.assign(sc_.faults.size(), 0);
    input_next_ = select_next_ = confirm_next_ = 0;
}

void Core::record(Entry::Dir dir, const std::string &kind, const std::string &data)
{
    if (rec_)
        rec_->add(dir, kind, data);
}

size_t Core::footprint() const
{
    size_t n = idle_.size() + display_.size() + dl_data_.size() + dl_name_.size();
    for (const auto &[name, data] : files_)
        n += name.size() + data.size();
    for (const Out &o : outq_)
        n += o.payload.size();
    if (outstanding_)
        n += outstanding_->payload.size();
    return n;
}

// -------------------------------------------------------------- the link

void Core::on_connect()
{
    up_ = true;
    ++link_gen_;
    reset_link();
    ++connections_;
    rebooting_ = false;
    event("connected");
    if (connections_ > 1 && sc_.settings.swap_on_reconnect)
        swap_next();
}

void Core::on_disconnect()
{
    if (*download_)
        leave_download("link dropped");
    up_ = false;
    ++link_gen_;
    reset_link();
    request_ = Request::none;
    ++request_gen_;
    step_ = Emv_step::idle;
    event("disconnected");
}

void Core::reset_link()
{
    outq_.clear();
    outstanding_.reset();
    resends_ = 0;
    ++resend_gen_;
}

void Core::later(Ms delay, std::function<void()> fn)
{
    const uint64_t g = link_gen_;
    host_.after(delay, [this, g, fn = std::move(fn)] {
        if (g == link_gen_)
            fn();
    });
}

void Core::on_unit(const kdsim::Unit &u)
{
    if (*download_)
        return download_unit(u);
    switch (u.kind) {
    case kdsim::Unit::Kind::frame:
        frame_in(u);
        return;
    case kdsim::Unit::Kind::ack:
        record(Entry::Dir::in, "ack", text_of(u.raw));
        if (outstanding_) {
            outstanding_.reset();
            resends_ = 0;
            ++resend_gen_;
            pump();
        }
        return;
    case kdsim::Unit::Kind::nak:
        record(Entry::Dir::in, "nak", text_of(u.raw));
        if (outstanding_) {
            if (resends_ < sc_.settings.max_resends) {
                ++resends_;
                transmit(*outstanding_, true);
            } else {
                event("gave up sending " + outstanding_->payload);
                outstanding_.reset();
                ++resend_gen_;
                pump();
            }
        }
        return;
    case kdsim::Unit::Kind::eot:
        record(Entry::Dir::in, "eot", text_of(u.raw));
        return;
    default:
        record(Entry::Dir::in, "noise", text_of(u.raw));
        return;
    }
}

std::optional<Fault> Core::take_fault(const std::string &payload)
{
    if (fault_hits_.size() != sc_.faults.size())
        scenario_changed();
    for (size_t i = 0; i < sc_.faults.size(); ++i) {
        Fault &f = sc_.faults[i];
        if (!(f.match.empty() || f.match == "*" || starts(payload, f.match)))
            continue;
        if (fault_hits_[i]++ < f.skip || f.times == 0)
            continue;
        if (f.times > 0)
            --f.times;
        return f;
    }
    return std::nullopt;
}

void Core::frame_in(const kdsim::Unit &u)
{
    if (!u.lrc_ok) {
        record(Entry::Dir::in, "bad_lrc", text_of(u.raw));
        write_control(NAK);
        return;
    }
    const std::string payload = text_of(u.data);
    record(Entry::Dir::in, "msg", payload);

    Style style;
    if (const std::optional<Fault> f = take_fault(payload)) {
        switch (f->action) {
        case Fault::Action::nak:
            event("fault: NAK");
            write_control(NAK);
            return;
        case Fault::Action::ignore:
            event("fault: no ACK");
            return;
        case Fault::Action::silent:
            event("fault: no answer");
            write_control(ACK);
            return;
        case Fault::Action::drop:
            event("fault: drop the link");
            write_control(ACK);
            host_.drop_link();
            return;
        case Fault::Action::delay:
            style.delay = f->ms;
            break;
        case Fault::Action::bad_lrc:
            style.bad_lrc = true;
            break;
        case Fault::Action::split:
            style.chunk = std::max<size_t>(1, f->chunk);
            style.gap = f->gap;
            break;
        case Fault::Action::ack_with_reply:
            style.prefix = ACK;
            break;
        case Fault::Action::noise:
            style.noise = static_cast<size_t>(std::max(1, f->count));
            break;
        case Fault::Action::eot_before:
            style.eot_before = true;
            break;
        case Fault::Action::send_before:
            style.before = f->message;
            break;
        case Fault::Action::send_after:
            style.after = f->message;
            style.after_delay = f->ms;
            break;
        }
    }
    if (!style.prefix)
        write_control(ACK);
    style_ = &style;
    handle(payload);
    style_ = nullptr;
    if (!style.before.empty())
        queue(Out{style.before});
    if (style.prefix)
        write_control(style.prefix);  // nothing was answered: the ACK goes alone
    if (!style.after.empty()) {
        const std::string after = style.after;
        later(style.after_delay, [this, after] { queue(Out{after}); });
    }
}

void Core::reply(const std::string &payload)
{
    Out o;
    o.payload = payload;
    Ms delay = sc_.settings.reply_delay;
    if (Style *st = style_) {
        if (!st->before.empty()) {
            queue(Out{st->before});
            st->before.clear();
        }
        o.bad_lrc = st->bad_lrc;
        o.chunk = st->chunk;
        o.gap = st->gap;
        o.noise = st->noise;
        o.eot_before = st->eot_before;
        st->noise = 0;
        st->eot_before = false;
        delay += st->delay;
        if (st->prefix && delay.count() > 0)
            write_control(st->prefix);  // an ACK never waits for a late answer
        else
            o.prefix = st->prefix;
        st->prefix = 0;
    }
    if (delay.count() > 0)
        later(delay, [this, o] { queue(o); });
    else
        queue(o);
}

void Core::send_message(const std::string &payload) { queue(Out{payload}); }

void Core::send_eot()
{
    Out o;
    o.eot = true;
    queue(o);
}

void Core::queue(Out out)
{
    if (!up_)
        return;
    if (out.eot) {
        // Not a frame: nothing waits for its ACK.
        record(Entry::Dir::out, "eot", std::string(1, static_cast<char>(EOT)));
        write_bytes({EOT}, 0, Ms(0));
        return;
    }
    if (out.prefix && (outstanding_ || !outq_.empty())) {
        write_control(out.prefix);
        out.prefix = 0;
    }
    outq_.push_back(std::move(out));
    pump();
}

void Core::pump()
{
    if (!up_ || outstanding_ || outq_.empty())
        return;
    outstanding_ = std::move(outq_.front());
    outq_.pop_front();
    resends_ = 0;
    transmit(*outstanding_, false);
}

void Core::transmit(Out &out, bool resend)
{
    // Copies first: writing may report the link gone, which clears the queue.
    const bool bad = out.bad_lrc && !out.sent_once;
    const std::string payload = out.payload;
    Bytes data;
    size_t chunk = 0;
    if (!resend) {
        if (out.prefix) {
            data.push_back(out.prefix);
            record(Entry::Dir::out, "ack", std::string(1, static_cast<char>(out.prefix)));
            out.prefix = 0;
        }
        if (out.noise) {
            const Bytes n = noise(out.noise);
            data.insert(data.end(), n.begin(), n.end());
            record(Entry::Dir::out, "noise", text_of(n));
            out.noise = 0;
        }
        if (out.eot_before) {
            data.push_back(EOT);
            record(Entry::Dir::out, "eot", std::string(1, static_cast<char>(EOT)));
            out.eot_before = false;
        }
        chunk = out.chunk;
    }
    const Bytes f = stx_frame(payload, !bad);
    data.insert(data.end(), f.begin(), f.end());
    out.sent_once = true;
    const Ms gap = out.gap;
    if (bad)
        event("fault: wrong LRC");
    record(Entry::Dir::out, resend ? "resend" : "msg", payload);
    arm_resend();
    write_bytes(data, chunk, gap);
}

void Core::arm_resend()
{
    const uint64_t g = ++resend_gen_;
    later(sc_.settings.resend, [this, g] {
        if (g != resend_gen_ || !outstanding_)
            return;
        if (resends_ >= sc_.settings.max_resends) {
            event("gave up sending " + outstanding_->payload);
            outstanding_.reset();
            pump();
            return;
        }
        ++resends_;
        transmit(*outstanding_, true);
    });
}

void Core::write_bytes(const Bytes &data, size_t chunk, Ms gap)
{
    if (!chunk || chunk >= data.size()) {
        host_.write(data);
        return;
    }
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (at == 0)
            host_.write(piece);
        else
            later(gap * static_cast<int64_t>(at / chunk), [this, piece] { host_.write(piece); });
    }
}

void Core::write_control(uint8_t byte)
{
    record(Entry::Dir::out, byte == ACK ? "ack" : "nak", std::string(1, static_cast<char>(byte)));
    write_bytes({byte}, 0, Ms(0));
}

// ----------------------------------------------------------- dispatching

void Core::handle(const std::string &payload)
{
    if (payload == "S00200") return cmd_cancel(true);
    if (payload == "S00211") return cmd_cancel(false);
    if (payload == "S01" || payload == "S002") return;  // screens: the ACK is the answer
    if (starts(payload, "S07")) {
        event("timer values: " + printable(bytes_of(payload.substr(3))));
        return;  // the ACK is the answer
    }
    if (starts(payload, "Z8")) {
        idle_ = payload.substr(2);
        event("idle prompt: " + idle_);
        return;
    }
    if (starts(payload, "S14")) return cmd_display(payload.substr(3));
    if (payload == "S95") {
        if (answer_busy())
            return;
        return cmd_info();
    }
    if (payload.size() >= 3 && payload[0] == 'D' && payload.compare(0, 3, "D30") != 0 &&
        std::isdigit(static_cast<unsigned char>(payload[1])) && std::isdigit(static_cast<unsigned char>(payload[2])))
        return cmd_d(payload.substr(0, 3), payload.substr(3));
    if (payload == "E00") return cmd_encryption();
    if (payload == "E14") return cmd_keyid();
    if (payload == "*01P00") return enter_download();
    if (starts(payload, "E16")) return cmd_termid(payload.substr(3));
    if (starts(payload, "E10")) return cmd_set_encryption(payload.substr(3));
    if (payload == "E06") return cmd_encrypted();
    if (payload == "M421") return cmd_reboot();
    if (starts(payload, "Z50")) return cmd_input(payload.substr(3));
    if (starts(payload, "Z62")) return cmd_pin(payload.substr(3));
    if (starts(payload, "S16")) return cmd_keyed(payload.substr(3));
    if (starts(payload, "S13")) return cmd_list(payload.substr(3));
    if (starts(payload, "S11")) return cmd_confirm(payload.substr(3));
    if (payload == "I02") return cmd_remove();
    if (starts(payload, "S20")) return cmd_swipe(payload.substr(3));
    if (starts(payload, "D30")) return cmd_d30(payload.substr(3));
    if (starts(payload, "C30")) return cmd_entry(payload.substr(3));
    if (starts(payload, "C32")) return cmd_continue(payload.substr(3));
    if (starts(payload, "C36")) return cmd_read(payload.substr(3));
    if (starts(payload, "C25")) return cmd_script(payload.substr(3));
    if (starts(payload, "C34")) return cmd_complete(payload.substr(3));
    event("unknown command: ACK only");
}

// ------------------------------------------------------ device commands

void Core::cmd_cancel(bool answer_pending)
{
    const Request pending = request_;
    request_ = Request::none;
    ++request_gen_;
    if (!answer_pending || pending == Request::none) {
        if (pending != Request::none)
            event("reset: the card request ends without an answer");
        return;
    }
    // The cancelled request answers after the cancel's ACK.
    event("cancel: the card request answers canceled");
    if (pending == Request::swipe || pending == Request::keyed)
        reply(kSwipeCanceled);
    else
        reply(length_reply("C31", kEntryCanceled, ""));
    step_ = Emv_step::idle;
}

void Core::cmd_display(const std::string &body)
{
    // Lines separated by FS, then "99999".
    std::string text = body;
    if (text.size() >= 5 && text.compare(text.size() - 5, 5, "99999") == 0)
        text.resize(text.size() - 5);
    std::string lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t fs = text.find(static_cast<char>(FS), from);
        const std::string line = text.substr(from, fs == std::string::npos ? std::string::npos : fs - from);
        if (!lines.empty())
            lines += "|";
        lines += line;
        if (fs == std::string::npos)
            break;
        from = fs + 1;
    }
    display_ = lines.substr(0, 1024);
    event("display: " + display_);
}

void Core::cmd_info()
{
    const Info &i = sc_.info;
    std::string more = i.more;
    if (more.empty())
        more = kFs + "XPI-OS-4.1.2" + kFs + "000000000000000000000000000000" + kFs + "1" + kFs + "EN" + kFs + "USA";
    const std::string body = i.raw ? *i.raw
                                   : i.model + kFs + i.version + kFs + pad(i.library, 9) + pad(i.kernel, 9) +
                                         pad(i.serial, 16) + more;
    reply(i.status + body);
}

void Core::cmd_encryption() { reply("E01" + sc_.info.encryption); }

void Core::cmd_keyid()
{
    reply("E14" + sc_.info.keyid_status + (sc_.info.keyid_status == "00" ? sc_.info.keyid : std::string()));
}

void Core::cmd_reboot()
{
    event("reboot");
    rebooting_ = true;
    request_ = Request::none;
    ++request_gen_;
    step_ = Emv_step::idle;
    const Ms down = sc_.settings.reboot_down;
    host_.after(sc_.settings.reboot_drop, [this, down] {
        host_.vanish();
        host_.after(down, [this] { host_.come_back(); });
    });
}

void Core::swap(const Info &info)
{
    sc_.info = info;
    event("swap: " + info.serial);
}

void Core::swap_next()
{
    if (next_unit_ < sc_.next_units.size())
        swap(sc_.next_units[next_unit_++]);
}

}  // namespace kdsim::xpi
