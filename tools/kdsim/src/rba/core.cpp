// The RBA terminal's message layer and its answers to the device, file and
// configuration messages. A good frame is ACKed at once (before anything
// it causes), a bad one NAKed; the terminal's own frames go out one at a
// time, each waiting for the POS's ACK and sent again after the resend time
// or a NAK. Faults change this for the messages they match.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>

#include "rba_internal.h"

namespace kdsim::rba {

namespace {

// Plays the terminal as a chain of calls: on_unit() hands a unit to the frame link, frame_in()
// settles which fault applies and acknowledges the frame, handle() picks a msg_ method by the
// two-digit id, and that method answers through reply(). The fault's effects travel from
// frame_in() to reply() in style_, which is set only while handle() runs. Configuration, variables
// and files sit in stores that the scenario fills at construction and POS messages then change.
// Reconnect and reboot timers carry a generation number and do nothing once it has moved on.
const std::string kFs(1, static_cast<char>(FS));
const std::string kGs(1, static_cast<char>(GS));

bool digits(std::string_view s)
{
    // At most nine digits are accepted, so std::stoi and std::stol cannot overflow on a text that
    // passed: 999999999 still fits a 32-bit int.
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Core::Core(Host &host, Scenario scenario, const Options &options, std::shared_ptr<Recorder> record)
    : FrameLink(host, std::move(scenario), std::move(record)), opt_(options)
{
    // The scenario parameter has been moved into the base class by now, so this and everything
    // after it must read sc_.
    apply_scenario_stores();
    if (sc_.card_inserted) {
        // A card that is in the reader from the start is played as a chip card, whatever kind
        // next_card() gave it.
        inserted_ = next_card(true);
        inserted_->kind = Card::Kind::chip;
    }
}

// ------------------------------------------------------------------ stores

void Core::defaults()
{
    // A terminal already set up as the POS wants it; a scenario changes
    // single values to see the POS write them.
    config_.clear();
    // Each key is the pair of numbers around the dot of a scenario key: {7, 15} is "7.15".
    const std::pair<std::pair<long, long>, const char *> table[] = {
        {{10, 1}, "1"},  {{10, 2}, "0"},  {{10, 3}, "2"},  {{7, 1}, "0"},   {{7, 15}, "1"},  {{7, 22}, "0"},
        {{7, 28}, "1"},  {{13, 11}, "1"}, {{13, 14}, "1"}, {{9, 2}, "1"},   {{9, 15}, "1"},  {{22, 1}, "1"},
        {{22, 2}, "1"},  {{22, 3}, "1"},  {{22, 4}, "1"},  {{22, 5}, "1"},  {{22, 6}, "1"},
        {{11, 1}, "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1"},
        {{11, 2}, "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0"},
        {{8, 1}, "1"},   {{19, 1}, "1"},  {{19, 2}, "1"},  {{19, 3}, "2"},  {{19, 13}, "0"}, {{7, 34}, "10"},
        {{7, 35}, "0"},  {{10, 11}, "PVAD.K3Z      50 1111111 00:00 24:00 101"},
        {{4, 13}, ""},   {{7, 29}, "4"},  {{14, 3}, ""},   {{91, 1}, "0"},  {{91, 15}, ""}, {{92, 2}, ""},
    };
    for (const auto &row : table)
        config_[row.first] = row.second;
    // An empty value still counts as present: msg_config_read() answers it, while a key that is
    // not in the map fails the whole read.
    for (long i = 1; i <= 12; ++i)
        config_[{21, i}] = "";
    config_[{4, 10}] = sc_.unit.stored_serial;
    vars_ = {{"000409", "1"}, {"000410", "1"}};
}

void Core::apply_scenario_stores()
{
    // The defaults go in first because the scenario's values overwrite them. strtol stops at the
    // dot, so "7.15" becomes {7, 15}; a key without a dot is skipped.
    defaults();
    for (const auto &[key, value] : sc_.config) {
        const size_t dot = key.find('.');
        if (dot != std::string::npos)
            config_[{std::strtol(key.c_str(), nullptr, 10), std::strtol(key.c_str() + dot + 1, nullptr, 10)}] = value;
    }
    for (const auto &[key, value] : sc_.variables)
        vars_[key] = value;
    // Names are stored in upper case because file() and msg_find_file() look them up that way. Of
    // two names that differ only in case, the later one stays.
    for (const File &f : sc_.files)
        files_[upper(f.name)] = File{upper(f.name), f.data, f.crc};
}

std::string Core::config(const std::string &key) const
{
    // A key without a dot, an unknown key and an empty value all give "", so a caller cannot tell
    // them apart.
    const size_t dot = key.find('.');
    if (dot == std::string::npos)
        return {};
    const auto it =
        config_.find({std::strtol(key.c_str(), nullptr, 10), std::strtol(key.c_str() + dot + 1, nullptr, 10)});
    return it == config_.end() ? std::string() : it->second;
}

std::string Core::variable(const std::string &number) const
{
    const auto it = vars_.find(number);
    return it == vars_.end() ? std::string() : it->second;
}

std::optional<File> Core::file(const std::string &name) const
{
    const auto it = files_.find(upper(name));
    if (it == files_.end())
        return std::nullopt;
    return it->second;
}

size_t Core::footprint() const
{
    // Counts the bytes of stored contents, not what the containers themselves take. The keys of
    // config_ are number pairs, so only its values are added.
    size_t n = queued_bytes() + upload_data_.size() + print_data_.size() + display_.size();
    for (const auto &[k, f] : files_)
        n += k.size() + f.data.size();
    for (const std::string &p : printed_)
        n += p.size();
    for (const auto &[k, v] : vars_)
        n += k.size() + v.size();
    for (const auto &[k, v] : config_)
        n += v.size();
    return n;
}

// The text can come from the POS, so its length is capped; substr leaves a shorter text whole.
void Core::set_display(const std::string &text) { display_ = text.substr(0, 1024); }

void Core::save_file(const std::string &name, const Bytes &data)
{
    if (sc_.settings.save_dir.empty())
        return;
    // The name can come from a POS message and must stay a single file name under save_dir, so
    // separators and control characters are replaced: "A/B.TXT" is written as "A_B.TXT".
    std::string safe = name;
    for (char &c : safe)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    // These names do not denote a file of their own; a leading "_" makes them one, so ".." becomes
    // "_..".
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    const std::string path = sc_.settings.save_dir + "/" + safe;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // If the open failed, the stream is already in a failed state and write() does nothing, so the
    // one test below catches both cases.
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f)
        event("cannot save " + path);
}

// -------------------------------------------------------------- the link

void Core::on_connect()
{
    // The new number silences any reconnect or reboot timer still waiting. That is why rebooting_
    // is cleared below: the timer that would have cleared it no longer acts.
    ++reconnect_gen_;
    reset_link();
    rebooting_ = false;
    // link_up() stands first because it must run for every connection, whether or not the scenario
    // asks for a swap.
    if (link_up() && sc_.settings.swap_on_reconnect)
        swap_next();
}

void Core::on_disconnect()
{
    link_change(false);
    reset_link();
    request_pending_ = false;
    ++request_gen_;
    event("disconnected");
    // During a reboot the link is down on purpose, and reboot_after() starts the loop itself once
    // the device is back.
    if (opt_.connect_in && !rebooting_)
        reconnect_loop();
}

void Core::reconnect_loop()
{
    // An interval of zero or less turns reconnecting off.
    if (sc_.settings.reconnect.count() <= 0)
        return;
    const uint64_t g = ++reconnect_gen_;
    // Each tick asks the host to come back and then arms the next one, since the attempt may fail.
    // The chain ends when a connection stands, a reboot begins or reconnect_gen_ moves on.
    host_.after(sc_.settings.reconnect, [this, g] {
        if (g != reconnect_gen_ || rebooting_ || host_.connected())
            return;
        host_.come_back();
        reconnect_loop();
    });
}

void Core::reset_link()
{
    // Half-received work does not cross a link change: a later upload block on the new connection
    // finds upload_active_ false and is refused until a first block comes.
    link_reset();
    nak_replay_.clear();
    upload_active_ = false;
    upload_data_.clear();
    print_active_ = false;
    print_data_.clear();
}

void Core::on_unit(const kdsim::Unit &u) { unit_in(u); }

void Core::frame_in(const kdsim::Unit &u)
{
    // frame_ok() has already sent the NAK. nak_replay_ is left as it was, so the wait for the
    // repeated frame goes on past a damaged one.
    if (!frame_ok(u))
        return;
    const std::string payload = text_of(u.data);
    record(Entry::Dir::in, "msg", payload);

    // The wait covers just the next good frame: another payload clears it and is handled as a new
    // message.
    if (!nak_replay_.empty()) {
        const bool again = payload == nak_replay_;
        nak_replay_.clear();
        if (again) {
            // The frame NAKed together with its answer came back: it was
            // answered already; the answer goes out again.
            write_control(ACK);
            // If the POS has ACKed the answer in the meantime, nothing is outstanding and the ACK
            // alone goes out.
            if (outstanding_)
                transmit(*outstanding_, true);
            return;
        }
    }

    ReplyStyle style;
    std::optional<Fault::Action> effect;  // acts on the terminal after the ACK
    // An empty match or "*" takes any message; anything else is a prefix of the payload, so "60."
    // takes every configuration write.
    const auto matches = [&](const Fault &f) { return f.match.empty() || f.match == "*" || starts(payload, f.match); };
    if (const std::optional<Fault> f = fault_for(matches)) {
        if (link_fault(*f, style))
            return;
        // link_fault() has already put the shared actions into style; the cases here are the ones
        // it does not handle.
        switch (f->action) {
        case Fault::Action::nak_reply:
            // The message is still handled and answered, only with a NAK in front. The payload is
            // kept so that the POS's repeat gets the same answer instead of being carried out
            // twice.
            style.prefix = NAK;
            nak_replay_ = payload;
            break;
        case Fault::Action::gs:
            style.gs = true;
            break;
        case Fault::Action::answer:
            event("fault: answer " + f->message);
            style.answer = f->message;
            break;
        case Fault::Action::remove_card:
        case Fault::Action::swap:
            effect = f->action;
            break;
        default:
            break;
        }
    }
    // A prefix takes the place of this ACK: answer() sends it with or ahead of the reply, and
    // answer_rest() sends it alone when there was no reply.
    if (!style.prefix)
        write_control(ACK);
    if (effect == Fault::Action::remove_card) {
        event("fault: the card leaves");
        ++removal_gen_;
        take_card_out();
    } else if (effect == Fault::Action::swap) {
        event("fault: swap");
        swap_next();
    }
    // The pointer is to a local, so it must be null again before this method returns; a reply made
    // later from a timer then gets a plain style.
    style_ = &style;
    handle(payload);
    style_ = nullptr;
    // reply() clears style.answer when it uses it, so a value still here means that handle() sent
    // no reply.
    if (style.answer) {
        // A message the terminal answers with nothing gets the fault's answer.
        const std::string instead = *style.answer;
        style.answer.reset();
        answer(style, instead, sc_.settings.reply_delay);
    }
    answer_rest(style);
}

void Core::reply(const std::string &payload, Ms extra)
{
    // Outside handle() there is no fault to apply and a plain style stands in. A fault's text
    // replaces the first reply only. The delays add up: a reply_delay of 50, an extra of 200 and a
    // fault delay of 1000 send the answer after 1250 ms.
    ReplyStyle plain;
    ReplyStyle &style = style_ ? *style_ : plain;
    std::string text = payload;
    if (style.answer) {
        text = *style.answer;
        style.answer.reset();
    }
    answer(style, std::move(text), sc_.settings.reply_delay + extra);
}

// This goes past answer(), so neither reply_delay nor a fault's style touches messages sent this
// way.
void Core::send_later(const std::string &payload, Ms delay) { queue_in(delay, plugin::Out{payload}); }

void Core::send_message(const std::string &payload) { send_later(payload, Ms(0)); }

// Over HID each piece written is one report: id, length, payload, padding.
void Core::wrap_piece(Bytes &piece) const
{
    if (!opt_.hid)
        return;
    // A piece of 3 bytes becomes the id, the length 3, the 3 bytes and zeros up to kHidReport. The
    // piece must be no longer than kHidReport - 2, or the copy would run past the report.
    Bytes report(kHidReport, 0);
    report[0] = kHidReportId;
    report[1] = static_cast<uint8_t>(piece.size());
    std::copy(piece.begin(), piece.end(), report.begin() + 2);
    piece = std::move(report);
}

// ----------------------------------------------------------- dispatching

void Core::handle(const std::string &payload)
{
    // The size is tested first, so the three characters can be read and substr(3) is valid: "07."
    // gives an empty body.
    if (payload.size() < 3 || !std::isdigit(static_cast<unsigned char>(payload[0])) ||
        !std::isdigit(static_cast<unsigned char>(payload[1])) || payload[2] != '.') {
        event("not a message: no answer");
        return;
    }
    const std::string id = payload.substr(0, 2);
    const std::string body = payload.substr(3);
    // Some of these methods send no reply, msg_txn_type() for one; the acknowledgement from
    // frame_in() is then all the POS gets.
    if (id == "00") msg_reset(body);
    else if (id == "04") msg_payment_type(body);
    else if (id == "07") msg_unit_data();
    else if (id == "11") msg_status();
    else if (id == "13") msg_amount(body);
    else if (id == "14") msg_txn_type(body);
    else if (id == "15") msg_15(body);
    else if (id == "20") msg_signature(body);
    else if (id == "21") msg_input(body);
    else if (id == "23" || id == "87") msg_card_request(id, body);
    else if (id == "24") msg_form(body);
    else if (id == "28") msg_set_var(body);
    else if (id == "29") msg_get_var(body);
    else if (id == "31") msg_pin(body);
    else if (id == "33") msg_emv(body);
    else if (id == "60") msg_config_write(body);
    else if (id == "61") msg_config_read(body);
    else if (id == "62") msg_file_block(body);
    else if (id == "63") msg_find_file(body);
    else if (id == "91") msg_print(body);
    else if (id == "97") msg_reboot();
    else event("message " + id + ": no answer");
}

// ------------------------------------------------------ device messages

void Core::msg_reset(const std::string &body)
{
    request_pending_ = false;
    ++request_gen_;
    abort_transaction();
    set_display("");
    reply("00." + body);
}

void Core::msg_unit_data()
{
    const UnitData &u = sc_.unit;
    // There are at least 24 fields, and a scenario field with a higher index lengthens the answer:
    // index 30 makes 31 fields, the unset ones empty.
    size_t count = 24;
    for (const auto &[i, v] : u.fields)
        count = std::max(count, static_cast<size_t>(i) + 1);
    std::vector<std::string> f(count);
    f[0] = u.manufacturer;
    f[1] = u.model;
    f[2] = u.serial;
    f[8] = u.app_version;
    f[14] = u.kernel;
    // Written after the named values, so a scenario can override any of them by index.
    for (const auto &[i, v] : u.fields)
        f[static_cast<size_t>(i)] = v;
    std::string text = "07.";
    for (size_t i = 0; i < f.size(); ++i)
        text += (i ? kFs : "") + f[i];
    reply(text);
}

void Core::msg_status()
{
    std::string status = sc_.settings.status;
    // A status set in the scenario is sent as it is. Otherwise the whole "or" expression is the
    // condition of the ?:, and a finished transaction counts as idle.
    if (status.empty())
        status = request_pending_ || (k_ != K::idle && k_ != K::done) ? kStatusBusy : kStatusIdle;
    reply("11." + status);
}

void Core::msg_txn_type(const std::string &body) { txn_type_ = body; }

void Core::msg_15(const std::string &body)
{
    if (body == "8") {
        // The variables are emptied and not erased, so msg_get_var() still reports them as found.
        vars_["000104"] = "";
        vars_["000120"] = "";
    } else if (body == "6") {
        // The POS cancels the chip transaction: a tapped card is gone at
        // once, an inserted one when it is taken out.
        const bool tapped = active_cless_ && k_ != K::idle;
        // tapped is worked out before this call, because the abort ends the transaction it is read
        // from.
        abort_transaction();
        if (tapped)
            card_status(kCardRemoved);
    }
}

void Core::msg_set_var(const std::string &body)
{
    // Two characters are passed over, six digits name the variable and the rest is its value:
    // "xx000104AB" sets 000104 to "AB". A body of exactly eight characters stores an empty value.
    if (body.size() < 8 || !digits(body.substr(2, 6))) {
        event("28: no variable");
        return;
    }
    vars_[body.substr(2, 6)] = body.substr(8);
}

void Core::msg_get_var(const std::string &body)
{
    // A body too short to hold a number leaves it empty and gets the same answer as an unknown
    // variable.
    const std::string number = body.size() >= 8 ? body.substr(2, 6) : std::string();
    const auto it = vars_.find(number);
    if (number.empty() || it == vars_.end()) {
        reply(std::string("29.") + kVarMissing);
        return;
    }
    reply(std::string("29.") + kVarFound + "0" + number + it->second);
}

void Core::msg_config_write(const std::string &body)
{
    // One malformed entry makes the whole answer a failure, but the good entries before and after
    // it are stored all the same.
    bool ok = true;
    for (const std::string &entry : split(body, static_cast<char>(FS))) {
        if (entry.empty())
            continue;
        const std::vector<std::string> p = split(entry, static_cast<char>(GS));
        // An entry that ends in GS has three parts with an empty value and is accepted; a value
        // that itself holds a GS makes a fourth part and is refused.
        if (p.size() != 3 || !digits(p[0]) || !digits(p[1])) {
            ok = false;
            continue;
        }
        config_[{std::stol(p[0]), std::stol(p[1])}] = p[2];
    }
    reply(std::string("60.") + (ok ? kConfigOk : kConfigFailed));
}

void Core::msg_config_read(const std::string &body)
{
    // GS can be chosen for this one answer by a fault or for every answer by the scenario's
    // settings.
    const char sep = (style_ && style_->gs) || sc_.settings.config_separator == ConfigSeparator::gs ? static_cast<char>(GS)
                                                                                                   : static_cast<char>(FS);
    std::string out;
    bool any = false;
    for (const std::string &entry : split(body, static_cast<char>(FS))) {
        if (entry.empty())
            continue;
        const std::vector<std::string> p = split(entry, static_cast<char>(GS));
        const auto it = p.size() == 2 && digits(p[0]) && digits(p[1]) ? config_.find({std::stol(p[0]), std::stol(p[1])})
                                                                       : config_.end();
        // A single unknown or malformed key fails the whole read, and what was gathered in out is
        // dropped.
        if (it == config_.end()) {
            reply(std::string("61.") + kConfigFailed);
            return;
        }
        // The numbers go back as the POS wrote them: "07" is looked up as 7 but returned as "07".
        out += (any ? kFs : "") + p[0] + kGs + p[1] + sep + it->second;
        any = true;
    }
    if (!any) {
        reply(std::string("61.") + kConfigFailed);
        return;
    }
    reply(std::string("61.") + kConfigOk + out);
}

void Core::msg_file_block(const std::string &body)
{
    // flag, "8", block number, "0000", the .OGZ flag, "1", [name FS] data
    const char flag = body.empty() ? '?' : body[0];
    // '0' is a file in a single block, '1' the first of several, '2' a middle one and '3' the
    // last.
    const bool first = flag == '0' || flag == '1';
    const bool last = flag == '0' || flag == '3';
    // Only a last block is answered. A failure earlier on ends the upload silently; the blocks
    // that follow then fail for want of a first block, until the last one brings the failed
    // answer.
    auto fail_now = [&](const std::string &why) {
        event("upload: " + why);
        upload_active_ = false;
        upload_data_.clear();
        if (last)
            reply(std::string("62.") + kUploadFailed);
    };
    // The size test comes first because substr(2, 2) throws on a body shorter than two characters.
    if (body.size() < 10 || !(first || last || flag == '2') || !digits(body.substr(2, 2))) {
        fail_now("bad block");
        return;
    }
    const unsigned number = static_cast<unsigned>(std::stoul(body.substr(2, 2)));
    std::string data = body.substr(10);
    if (first) {
        const size_t fs = data.find(static_cast<char>(FS));
        if (fs == std::string::npos || fs == 0) {
            fail_now("first block without a file name");
            return;
        }
        upload_active_ = true;
        upload_failed_ = false;
        upload_name_ = upper(data.substr(0, fs));
        // The name must be longer than the extension, so ".OGZ" alone is not a package. The name,
        // not the flag, decides on the restart below.
        upload_ogz_ = upload_name_.size() > 4 && upload_name_.compare(upload_name_.size() - 4, 4, ".OGZ") == 0;
        if (upload_ogz_ != (body[8] == '0'))
            event("upload: the .OGZ flag does not match the name " + upload_name_);
        upload_data_.clear();
        upload_next_ = 1;
        data.erase(0, fs + 1);
    } else if (!upload_active_) {
        fail_now("block " + body.substr(2, 2) + " without a first block");
        return;
    }
    // A first block must therefore carry number 1. A wrong number does not stop the upload; it is
    // remembered so that the last block gets the failed answer.
    if (number != upload_next_) {
        event("upload: block " + body.substr(2, 2) + " where " + std::to_string(upload_next_) + " was due");
        upload_failed_ = true;
    }
    // Numbers run from 1 to 99 and start over at 1: 98 % 99 + 1 is 99, and 99 % 99 + 1 is 1.
    upload_next_ = upload_next_ % 99 + 1;
    if (upload_data_.size() + data.size() > kMaxFile) {
        event("upload: file too large");
        upload_failed_ = true;
    } else {
        upload_data_.insert(upload_data_.end(), data.begin(), data.end());
    }
    if (!last)
        return;
    upload_active_ = false;
    Bytes content;
    // Escapes are resolved on the joined data, so one that is split between two blocks is still
    // read correctly.
    if (!upload_failed_ && !unescape_file_data(upload_data_, content)) {
        event("upload: bad escape in " + upload_name_);
        upload_failed_ = true;
    }
    upload_data_.clear();
    if (upload_failed_) {
        reply(std::string("62.") + kUploadFailed);
        return;
    }
    event("file stored: " + upload_name_ + " (" + std::to_string(content.size()) + " bytes)");
    // This must come before the next line, which moves content away. The stored file has no CRC of
    // its own, so msg_find_file() computes it from the data.
    save_file(upload_name_, content);
    files_[upload_name_] = File{upload_name_, std::move(content), std::nullopt};
    reply(std::string("62.") + kUploadOk);
    // The reply delay is added to the reboot's own, so the link's drop is counted from when the
    // answer is due.
    if (upload_ogz_) {
        // The terminal installs the package and restarts.
        reboot_after(sc_.settings.reply_delay);
    }
}

void Core::msg_find_file(const std::string &body)
{
    // split() gives at least one piece, so element 0 exists even for an empty body. The answer
    // repeats this path as sent, while the lookup uses the upper-case name without the host
    // directory.
    const std::string path = split(body, static_cast<char>(FS))[0];
    std::string name = upper(path);
    if (starts(name, kHostDir))
        name.erase(0, std::strlen(kHostDir));
    const auto it = files_.find(name);
    if (it == files_.end()) {
        reply(std::string("63.") + kFileAbsent + path);
        return;
    }
    char crc[16];
    // A CRC given in the scenario wins over the computed one. It is padded to eight digits: 0x1A2B
    // is sent as "00001A2B".
    std::snprintf(crc, sizeof crc, "%08X", it->second.crc ? *it->second.crc : crc32_of(it->second.data));
    reply(std::string("63.") + kFileFound + path + kFs + crc);
}

void Core::msg_print(const std::string &body)
{
    const char flag = body.empty() ? '?' : body[0];
    if (flag != '0' && flag != '1' && flag != '2' && flag != '3') {
        event("print: bad block");
        return;
    }
    if (flag == '0' || flag == '1') {
        print_data_.clear();
        print_active_ = true;
    } else if (!print_active_) {
        // Unlike an upload, a print job that lacks its first block is recorded and then started
        // here.
        event("print: block without a first block");
        print_data_.clear();
        print_active_ = true;
    }
    // The body has at least its flag here, so size() - 1 cannot wrap. A block that would pass
    // kMaxPrint is left out whole, and the job goes on.
    if (print_data_.size() + body.size() - 1 <= kMaxPrint)
        print_data_ += body.substr(1);
    if (flag == '1' || flag == '2')
        return;
    print_active_ = false;
    printed_.push_back(print_data_);
    event("printed (" + std::to_string(print_data_.size()) + " bytes)");
    // The job is already in printed_, so the file numbers start at PRINT1.TXT.
    save_file("PRINT" + std::to_string(printed_.size()) + ".TXT", bytes_of(print_data_));
    print_data_.clear();
    reply("91." + sc_.settings.printer_status);
}

void Core::msg_reboot() { reboot_after(Ms(0)); }

void Core::reboot() { reboot_after(Ms(0)); }

void Core::reboot_after(Ms extra)
{
    // A second request while a reboot is under way changes nothing, so the timers already set keep
    // their number.
    if (rebooting_)
        return;
    rebooting_ = true;
    event("reboot");
    const uint64_t g = ++reconnect_gen_;
    // host_.after() is used and not later(), whose timers end with the link that this reboot takes
    // down. Both steps check g, so a connection that comes up in between cancels what is left.
    host_.after(extra + sc_.settings.reboot_drop, [this, g] {
        if (g != reconnect_gen_)
            return;
        request_pending_ = false;
        ++request_gen_;
        abort_transaction();
        set_display("");
        host_.vanish();
        host_.after(sc_.settings.reboot_down, [this, g] {
            if (g != reconnect_gen_)
                return;
            // Cleared before the device returns, because the ticks of reconnect_loop() do nothing
            // while it is set.
            rebooting_ = false;
            host_.come_back();
            event("back after reboot");
            if (opt_.connect_in)
                reconnect_loop();
        });
    });
}

void Core::swap(const UnitData &unit)
{
    sc_.unit = unit;
    // Entry 4.10 repeats the unit's stored serial and must change together with sc_.unit.
    config_[{4, 10}] = unit.stored_serial;
    event("unit swapped: " + unit.model + " " + unit.serial);
}

void Core::swap_next()
{
    // next_unit_ only moves forward, so each unit is plugged in once; when the list is used up the
    // current unit stays.
    if (next_unit_ >= sc_.next_units.size()) {
        event("swap: no next unit");
        return;
    }
    swap(sc_.next_units[next_unit_++]);
}

// --------------------------------------------------- cardholder prompts

void Core::msg_signature(const std::string &body)
{
    set_display(body);
    const Signature &s = sc_.signature;
    // The blocks of the last signature go first; otherwise a shorter or refused one would leave
    // old points readable.
    for (int n = 0; n < 10; ++n)
        vars_.erase("00070" + std::to_string(n));
    vars_.erase("000712");
    if (s.status == "0") {
        // Dividing by nine and rounding up makes nine blocks enough: 1000 points need at least
        // 1008 / 9 = 112 per block, eight full ones and a last one of 104. A larger block_size
        // gives fewer blocks.
        const size_t size = std::max({s.block_size, (s.points.size() + 8) / 9, size_t(1)});
        size_t blocks = 0;
        for (size_t at = 0; at < s.points.size() && blocks < 9; at += size, ++blocks)
            vars_["00070" + std::to_string(blocks)] =
                text_of(Bytes(s.points.begin() + static_cast<std::ptrdiff_t>(at),
                              s.points.begin() + static_cast<std::ptrdiff_t>(std::min(s.points.size(), at + size))));
        vars_["000712"] = std::to_string(blocks);
    }
    reply("20." + s.status, s.delay);
}

void Core::msg_input(const std::string &body)
{
    // "0", minimum and maximum length (two digits each), prompt number, FS, format
    const std::string head = split(body, static_cast<char>(FS))[0];
    // "0011217" asks for 1 to 12 characters at prompt 17. An unreadable number becomes -2, which
    // matches only inputs open to any prompt, marked by -1.
    const std::string number = head.size() > 5 ? head.substr(5) : std::string();
    const int prompt = digits(number) ? std::stoi(number) : -2;
    set_display("input " + number);
    // The first input that fits answers. A positive times is counted down in the scenario itself,
    // 0 means used up and a negative one never runs out. The value is sent with status "0" only.
    for (Input &in : sc_.inputs) {
        if (in.times == 0 || (in.prompt != -1 && in.prompt != prompt))
            continue;
        if (in.times > 0)
            --in.times;
        reply("21." + in.status + (in.status == "0" ? in.value : std::string()), in.delay);
        return;
    }
    event("input " + number + ": the cardholder does not answer");
}

void Core::msg_form(const std::string &body)
{
    const std::vector<std::string> f = split(body, static_cast<char>(FS));
    const std::string form = upper(f[0]);
    std::string prompt;
    // 13 is the length of "TPROMPTLINE1,"; if the field comes twice, the last one is shown.
    for (const std::string &field : f)
        if (starts(field, "TPROMPTLINE1,"))
            prompt = field.substr(13);
    set_display(prompt.empty() ? form : prompt);
    if (form == "MSG.K3Z")
        return;  // a text, no key
    // A key with an empty form fits any form, so the order of the list matters: the first fit is
    // used. Its times count as they do for inputs.
    for (Key &k : sc_.keys) {
        if (k.times == 0 || !(k.form.empty() || upper(k.form) == form))
            continue;
        if (k.times > 0)
            --k.times;
        reply("24." + k.status + k.key, k.delay);
        return;
    }
    event("form " + form + ": the cardholder presses nothing");
}

void Core::msg_pin(const std::string &body)
{
    // The KSN follows the PIN block only when the request starts with 'D'; any status but "0" is
    // sent without either.
    const bool dukpt = !body.empty() && body[0] == 'D';
    set_display("PIN");
    const Pin &p = sc_.pin;
    std::string text = "31." + p.status;
    if (p.status == "0")
        text += p.block + (dukpt ? p.ksn : std::string());
    reply(text, p.delay);
}

}  // namespace kdsim::rba
