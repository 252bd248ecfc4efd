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

// The resize also cuts: a text longer than width loses its end, so the fields after it keep their
// positions.
std::string pad(std::string s, size_t width)
{
    s.resize(width, ' ');
    return s;
}

}  // namespace

Core::Core(Host &host, Scenario scenario, std::shared_ptr<Recorder> record)
    : FrameLink(host, std::move(scenario), std::move(record))
{
}

void Core::scenario_changed()
{
    FrameLink::scenario_changed();
    // The positions in the scenario's lists start over, since they counted through the lists of
    // the scenario before.
    input_next_ = select_next_ = confirm_next_ = 0;
}

// A sum of the variable-size data held: queued output, the two texts, the open download and the
// stored files with their names.
size_t Core::footprint() const
{
    size_t n = queued_bytes() + idle_.size() + display_.size() + dl_data_.size() + dl_name_.size();
    for (const auto &[name, data] : files_)
        n += name.size() + data.size();
    return n;
}

// -------------------------------------------------------------- the link

void Core::on_connect()
{
    rebooting_ = false;
    // link_up() stands first so that it runs on each connect, whatever the setting says; the swap
    // follows just when it returns true.
    if (link_up() && sc_.settings.swap_on_reconnect)
        swap_next();
}

void Core::on_disconnect()
{
    // Without this the next connection's units would still go to download_unit().
    if (*download_)
        leave_download("link dropped");
    link_change(false);
    request_ = Request::none;
    // A card answer already scheduled by await_card() compares its own number with this one and
    // drops out when they differ.
    ++request_gen_;
    step_ = Emv_step::idle;
    event("disconnected");
}

void Core::on_unit(const kdsim::Unit &u)
{
    if (*download_)
        return download_unit(u);
    unit_in(u);
}

void Core::frame_in(const kdsim::Unit &u)
{
    if (!frame_ok(u))
        return;
    const std::string payload = text_of(u.data);
    record(Entry::Dir::in, "msg", payload);

    // Starts as a plain answer; a matching fault may alter it in link_fault(), and both the ACK
    // below and the replies made while handling then follow it.
    Style style;
    // An empty match or "*" takes each message, anything else is a prefix: "C3" matches C30, C32,
    // C34 and C36.
    const auto matches = [&](const Fault &f) { return f.match.empty() || f.match == "*" || starts(payload, f.match); };
    // When link_fault() returns true the message is finished here: no ACK from the line below, and
    // no command is run.
    if (const std::optional<Fault> f = fault_for(matches))
        if (link_fault(*f, style))
            return;
    if (!style.prefix)
        write_control(ACK);
    // reply() has no style parameter and finds this one through the pointer. It points to a local,
    // so it must be null again before the function returns.
    style_ = &style;
    handle(payload);
    style_ = nullptr;
    answer_rest(style);
}

// Inside frame_in() the answer takes the style of the message being handled; called later, for
// instance from a timer, it goes out plain. Messages that are not direct answers use
// send_message(), which applies neither the style nor reply_delay.
void Core::reply(const std::string &payload)
{
    Style plain;
    answer(style_ ? *style_ : plain, payload, sc_.settings.reply_delay);
}

void Core::send_message(const std::string &payload) { queue(Out{payload}); }

void Core::send_eot()
{
    Out o;
    o.eot = true;
    queue(o);
}

// ----------------------------------------------------------- dispatching

void Core::handle(const std::string &payload)
{
    // Commands are tested from the top and the first match wins. Those compared with == must match
    // whole: "S002001" is no cancel and ends at the unknown command event.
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
    // Takes D and two digits, such as "D12abc", which becomes cmd_d("D12", "abc"). D30 is kept out
    // because the card prompt has its own handler further down.
    if (payload.size() >= 3 && payload[0] == 'D' && payload.compare(0, 3, "D30") != 0 &&
        std::isdigit(static_cast<unsigned char>(payload[1])) && std::isdigit(static_cast<unsigned char>(payload[2])))
        return cmd_d(payload.substr(0, 3), payload.substr(3));
    if (payload == "E00") return cmd_encryption();
    if (payload == "E14") return cmd_keyid();
    // The ACK was already written by frame_in(), so it still belongs to the normal message layer.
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
    // Kept before the request is cleared, since the kind decides below which answer is sent. The
    // new generation number stops a card whose delay is still running.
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
    // Swipe and keyed requests share one canceled message; any other pending request gets a C31
    // with the canceled status and zero data length.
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
    // Joins the lines with "|" for the event: A, FS, B, "99999" becomes "A|B". Blank lines at the
    // start leave no mark, because a separator is added just when something stands before it.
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
    // The cap bounds what one message can add to footprint().
    display_ = lines.substr(0, 1024);
    event("display: " + display_);
}

void Core::cmd_info()
{
    const Info &i = sc_.info;
    std::string more = i.more;
    if (more.empty())
        more = kFs + "XPI-OS-4.1.2" + kFs + "000000000000000000000000000000" + kFs + "1" + kFs + "EN" + kFs + "USA";
    // A raw text from the scenario replaces everything after the status, the default tail
    // included. Otherwise library and kernel take 9 characters each and the serial 16, with no FS
    // between them.
    const std::string body = i.raw ? *i.raw
                                   : i.model + kFs + i.version + kFs + pad(i.library, 9) + pad(i.kernel, 9) +
                                         pad(i.serial, 16) + more;
    reply(i.status + body);
}

void Core::cmd_encryption() { reply("E01" + sc_.info.encryption); }

void Core::cmd_keyid()
{
    // The key id follows just for status "00"; with any other status the answer ends after the
    // status.
    reply("E14" + sc_.info.keyid_status + (sc_.info.keyid_status == "00" ? sc_.info.keyid : std::string()));
}

void Core::cmd_reboot()
{
    event("reboot");
    rebooting_ = true;
    // Open card work ends with the reboot, so a delayed card cannot answer afterwards;
    // on_connect() clears rebooting_.
    request_ = Request::none;
    ++request_gen_;
    step_ = Emv_step::idle;
    // Read now and carried along by value, so both steps use the settings in force when the reboot
    // began. The device vanishes after reboot_drop and comes back reboot_down later.
    const Ms down = sc_.settings.reboot_down;
    host_.after(sc_.settings.reboot_drop, [this, down] {
        host_.vanish();
        host_.after(down, [this] { host_.come_back(); });
    });
}

// Replaces the device information alone, and with it the encryption mode and key id that later
// answers use; cards and settings stay.
void Core::swap(const Info &info)
{
    sc_.info = info;
    event("swap: " + info.serial);
}

void Core::swap_next()
{
    // Once the list is used up the terminal keeps the last unit's information.
    if (next_unit_ < sc_.next_units.size())
        swap(sc_.next_units[next_unit_++]);
}

}  // namespace kdsim::xpi
