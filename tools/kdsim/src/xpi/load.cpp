// The XPI terminal's EMV tables as the D-commands write them: the CA key
// files (D12 clears, D15 creates, D11 adds a key), the tables created with
// their record counts (D16) and their records (D13 EST, D14 MVT, D17 EEST,
// D19 EMVT), the Mastercard contactless records (D21, D23), the reader's
// start (D18) and the optional flags (D25). Each record is decoded from
// its own layout and recorded as an event; D18 compares every table's
// declared count with the records written to it ("table 3: declared 4,
// written 4"). After D25 the terminal answers S95 with "99" (still
// loading) as often as the scenario says.
#include <algorithm>
#include <cstdio>

#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

std::string num(const std::string &s, size_t at, size_t n)
{
    return at + n <= s.size() ? s.substr(at, n) : std::string();
}

// A field filled with NUL bytes, without them.
std::string text(const std::string &s, size_t at, size_t n)
{
    std::string t = num(s, at, n);
    std::string out;
    for (char c : t)
        if (c)
            out += c;
    return out;
}

uint32_t u32(const std::string &s, size_t at)
{
    if (at + 4 > s.size())
        return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string hex_of(const std::string &s, size_t at, size_t n)
{
    return to_hex_text(num(s, at, n));
}

constexpr const char *kTableNames[] = {"", "EST", "MVT", "EEST", "EMVT"};

}  // namespace

std::string Core::d_status(const std::string &cmd) const
{
    const auto it = sc_.load.status.find(cmd);
    return it == sc_.load.status.end() ? std::string("00") : it->second;
}

void Core::d_answer(const std::string &cmd)
{
    reply(cmd + d_status(cmd));
}

void Core::cmd_d(const std::string &cmd, const std::string &body)
{
    // The body after the id; the commands with a length field carry it first.
    std::string b = body;
    const bool with_length = cmd == "D11" || cmd == "D14" || cmd == "D15" || cmd == "D17" || cmd == "D19" ||
                             cmd == "D21" || cmd == "D23";
    if (with_length) {
        if (b.size() < 2 || static_cast<size_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1])) !=
                                b.size() - 2) {
            event(cmd + ": length field does not match");
            reply(cmd + kInvalidFormat);
            return;
        }
        b = b.substr(2);
    }
    if (cmd == "D12") {
        if (b != "00") {
            event("D12: body " + printable(bytes_of(b)));
        }
        capk_files_.clear();
        capk_keys_ = 0;
        event("CAPK files cleared");
    } else if (cmd == "D16") {
        const int kind = std::atoi(num(b, 0, 2).c_str());
        const int count = std::atoi(num(b, 2, 3).c_str());
        if (b.size() != 5 || kind < 1 || kind > 4) {
            event("D16: bad body " + printable(bytes_of(b)));
            reply(cmd + kInvalidFormat);
            return;
        }
        tables_[kind] = {count, 0};
        if (kind == 1)
            est_rids_.clear();
        event(std::string("table ") + std::to_string(kind) + " (" + kTableNames[kind] + ") created for " +
              std::to_string(count) + " records");
    } else if (cmd == "D15") {
        // RID index, 4 zero bytes, 36 description, 11 RID, the file name, 18 zero bytes, 4, 31.
        const std::string rid = text(b, 42, 11);
        const size_t name_at = 53;
        const size_t name_end = b.find(".CSN", name_at);
        const std::string file = name_end == std::string::npos ? std::string() : b.substr(name_at, name_end + 4 - name_at);
        const size_t rest = name_end == std::string::npos ? 0 : b.size() - (name_end + 4);
        capk_files_.push_back(file);
        event("CAPK file " + file + ": index " + num(b, 0, 2) + ", RID " + rid + ", description \"" +
              text(b, 6, 36) + "\"" + (rest == 18 + 4 + 31 ? "" : ", tail of " + std::to_string(rest) + " bytes"));
    } else if (cmd == "D11") {
        // "010", the RID (10), index length (3), index, modulus length (3), modulus, exponent length (3), exponent (1), checksum (20).
        const std::string rid = num(b, 3, 10);
        const size_t ilen = static_cast<size_t>(std::atoi(num(b, 13, 3).c_str()));
        const std::string index = num(b, 16, ilen);
        const size_t mlen = static_cast<size_t>(std::atoi(num(b, 16 + ilen, 3).c_str()));
        const size_t exp_at = 19 + ilen + mlen;
        const size_t elen = static_cast<size_t>(std::atoi(num(b, exp_at, 3).c_str()));
        const bool whole = b.size() == exp_at + 3 + std::max<size_t>(elen, 1) + 20;
        ++capk_keys_;
        event("CAPK " + rid + " " + index + ": modulus " + std::to_string(mlen) + " bytes, exponent " +
              hex_of(b, exp_at + 3, elen) + ", checksum " + hex_of(b, b.size() >= 20 ? b.size() - 20 : 0, 20) +
              (whole ? "" : ", wrong length"));
    } else if (cmd == "D13") {
        // An EST record is a scheme (a RID index) with its AIDs.
        if (est_rids_.insert(num(b, 0, 2)).second)
            tables_[1].second++;
        event("EST record: RID index " + num(b, 0, 2) + ", AID " + num(b, 2, 2) + " " + text(b, 4, 32) +
              ", partial " + std::to_string(b.size() > 36 ? static_cast<uint8_t>(b[36]) : 0) + ", version " +
              text(b, 40, 6) + ", name \"" + text(b, 52, 16) + "\"" + (b.size() == 68 ? "" : ", wrong length"));
    } else if (cmd == "D14") {
        tables_[2].second++;
        // Offsets of the layout: floor limit BCD at 10, threshold at 14, country at 210, currency at 216, serial at 260.
        event("MVT record: RID index " + num(b, 0, 2) + ", floor " + hex_of(b, 10, 4) + ", threshold " +
              std::to_string(u32(b, 14)) + ", country " + num(b, 202, 4) + ", currency " + num(b, 208, 4) +
              ", termcaps " + text(b, 214, 8) + ", serial " + text(b, 248, 9) +
              (b.size() == 402 ? "" : ", wrong length " + std::to_string(b.size())));
    } else if (cmd == "D17") {
        tables_[3].second++;
        event("EEST record " + num(b, 0, 3) + ": " + text(b, 3, 32) + ", number " + num(b, 35, 2) + ", scheme " +
              num(b, 39, 2) + ", partial " + num(b, 41, 1) + ", ctls " + num(b, 43, 1) + ", kernel " + num(b, 44, 3) +
              (b.size() == 47 ? "" : ", wrong length"));
    } else if (cmd == "D19") {
        tables_[4].second++;
        event("EMVT record " + num(b, 0, 3) + ": \"" + text(b, 3, 20) + "\", floor \"" + text(b, 23, 12) +
              "\", nocvm \"" + text(b, 35, 12) + "\", ctls floor \"" + text(b, 47, 12) + "\", visa " +
              num(b, 89, 8) + ", termcaps " + text(b, 99, 6) + ", country " + num(b, 115, 3) + ", currency " +
              num(b, 118, 3) + (b.size() == 121 ? "" : ", wrong length"));
    } else if (cmd == "D21") {
        event("PayPass record " + num(b, 0, 3) + ": caps " + num(b, 5, 12) + ", udol \"" + text(b, 17, 20) +
              "\"" + (b.size() == 63 ? "" : ", wrong length"));
    } else if (cmd == "D23") {
        event("PayPass limits " + num(b, 0, 2) + ": caps \"" + text(b, 26, 6) + "\" " + num(b, 62, 6) +
              (b.size() == 94 ? "" : ", wrong length"));
    } else if (cmd == "D18") {
        for (const auto &[kind, t] : tables_)
            event("table " + std::to_string(kind) + ": declared " + std::to_string(t.first) + ", written " +
                  std::to_string(t.second));
        event("contactless reader started");
    } else if (cmd == "D25") {
        event("optional flags " + b);
        busy_left_ = sc_.load.busy;
    }
    d_answer(cmd);
}

bool Core::answer_busy()
{
    if (busy_left_ <= 0)
        return false;
    --busy_left_;
    event("still loading");
    reply("99");
    return true;
}

}  // namespace kdsim::xpi
