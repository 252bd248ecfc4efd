// The XPI terminal's entry prompts: a typed input (Z50, answered Z51), the
// PIN pad (Z62, answered "71"), the keyed card (S16), a list to choose
// from (S13), a yes/no question (S11) and the wait for the card to be
// taken out (I02). What the cardholder does comes from the scenario's
// entries, each list taken in turn; what the terminal showed is recorded
// as an event ("list: ...", "confirm: ...", "pin: ...", "keyed: ...").
#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

const char kFs = static_cast<char>(FS);

std::vector<std::string> split_fs(const std::string &s)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(kFs, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

std::string join(const std::vector<std::string> &v, size_t from, size_t to, const char *sep)
{
    std::string s;
    for (size_t i = from; i < to && i < v.size(); ++i) {
        if (i > from)
            s += sep;
        s += v[i];
    }
    return s;
}

}  // namespace

const std::string &Core::take_answer(const std::vector<std::string> &list, size_t &next)
{
    static const std::string none;
    if (list.empty())
        return none;
    const size_t i = std::min(next, list.size() - 1);
    ++next;
    return list[i];
}

void Core::cmd_input(const std::string &body)
{
    event("input: " + printable(bytes_of(body)) + " (prompt " + display_ + ")");
    const std::string &text = take_answer(sc_.entries.inputs, input_next_);
    if (text == std::string(1, static_cast<char>(EOT))) {
        send_eot();
        return;
    }
    reply("Z51" + text);
}

void Core::cmd_pin(const std::string &body)
{
    // ".", the account, FS, "0412", "N", the prompt, FS, FS, the wait text.
    const std::vector<std::string> f = split_fs(body);
    std::string shown;
    if (f.size() >= 4 && f[1].size() >= 5)
        shown = f[1].substr(5) + "|" + f[3];
    const std::string account = !f.empty() && !f[0].empty() ? f[0].substr(1) : std::string();
    event("pin: " + std::string(!body.empty() && body[0] == '.' ? "" : "no leading dot, ") + "account " +
          mask_pan(account) + ", " + (f.size() >= 2 ? f[1].substr(0, 5) : std::string()) + ", " + shown);
    const Entries &e = sc_.entries;
    reply("71" + e.pin_status + (e.pin_status == "0" ? e.ksn + e.pin_block : std::string()));
}

void Core::cmd_keyed(const std::string &body)
{
    event("keyed: " + printable(bytes_of(body)));
    const Entries &e = sc_.entries;
    if (e.keyed_waits) {
        request_ = Request::keyed;
        ++request_gen_;
        return;
    }
    if (e.keyed_status != "00") {
        reply(e.keyed_status);
        return;
    }
    std::string r = e.keyed_status + e.keyed_pan + kFs + e.keyed_expiry + kFs;
    if (!e.keyed_cvv.empty())
        r += std::string(1, '1') + e.keyed_cvv;
    card_.reset();
    keyed_pan_ = e.keyed_pan;
    read_ = Read::keyed;
    reply(r);
}

void Core::cmd_list(const std::string &body)
{
    // Two title lines, then the entries, each followed by FS.
    const std::vector<std::string> f = split_fs(body);
    std::vector<std::string> entries;
    for (size_t i = 2; i < f.size(); ++i)
        if (!f[i].empty())
            entries.push_back(f[i]);
    event("list: " + join(f, 0, 2, " ") + ": " + join(entries, 0, entries.size(), ","));
    reply(take_answer(sc_.entries.selections, select_next_));
}

void Core::cmd_confirm(const std::string &body)
{
    const std::vector<std::string> f = split_fs(body);
    event("confirm: " + join(f, 0, f.size(), "|"));
    reply("000" + take_answer(sc_.entries.confirms, confirm_next_));
}

void Core::cmd_remove()
{
    event("remove card");
    reply(sc_.entries.removed);
}

}  // namespace kdsim::xpi
