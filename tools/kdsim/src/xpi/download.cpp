// The XPI terminal's file download mode, entered with *01P00 (after its
// ACK) and left with "S" (the keys are loaded: the uploaded key id becomes
// the terminal's, it switches to TransArmor) or "U", after which the
// terminal reboots. In the mode its framer reads frames with a CRC-16; an
// ENQ is answered with the packet size; a file comes as a header ("OD",
// size, date, name), data packets ("W", length, offset, data) and "C";
// every good packet is ACKed, a bad CRC NAKed. The speed the POS set on the
// line is recorded with the ENQ ("ENQ at 9600 baud"); the scenario may have
// the first ENQs go unanswered. Also E16 (terminal id) and E10 (encryption
// mode), whose answers the scenario may change.
#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

uint32_t be(const std::string &s, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && at + i < s.size(); ++i)
        v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace

void Core::enter_download()
{
    *download_ = true;
    dl_open_ = false;
    dl_name_.clear();
    dl_data_.clear();
    enq_ignored_ = 0;
    event("download mode");
}

void Core::leave_download(const std::string &why)
{
    *download_ = false;
    dl_open_ = false;
    event("download mode left: " + why);
}

void Core::download_write(const std::string &data, bool etx)
{
    std::string body = data;
    if (etx)
        body += static_cast<char>(ETX);
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    std::string framed(1, static_cast<char>(STX));
    framed += body;
    framed += static_cast<char>(crc >> 8);
    framed += static_cast<char>(crc & 0xFF);
    const Bytes out = bytes_of(framed);
    record(Entry::Dir::out, "msg", data);
    write_bytes(out, 0, Ms(0));
}

void Core::download_unit(const kdsim::Unit &u)
{
    switch (u.kind) {
    case kdsim::Unit::Kind::frame:
        if (!u.lrc_ok) {
            record(Entry::Dir::in, "bad_crc", text_of(u.raw));
            write_control(NAK);
            return;
        }
        record(Entry::Dir::in, "dl", text_of(u.data));
        download_packet(text_of(u.data));
        return;
    case kdsim::Unit::Kind::ack:
        record(Entry::Dir::in, "ack", text_of(u.raw));
        return;
    case kdsim::Unit::Kind::nak:
        record(Entry::Dir::in, "nak", text_of(u.raw));
        return;
    case kdsim::Unit::Kind::eot:
        record(Entry::Dir::in, "eot", text_of(u.raw));
        return;
    default:
        break;
    }
    for (uint8_t b : u.raw) {
        if (b != 0x05) {
            record(Entry::Dir::in, "noise", std::string(1, static_cast<char>(b)));
            continue;
        }
        record(Entry::Dir::in, "enq", std::string(1, static_cast<char>(b)));
        event("ENQ at " + std::to_string(host_.baud()) + " baud");
        const Download &d = sc_.download;
        if (enq_ignored_ < d.ignore_enq) {
            ++enq_ignored_;
            event("ENQ ignored");
            continue;
        }
        download_write(d.size_answer.empty() ? "XPI,0830,MX915,1,0,0,0," + std::to_string(d.packet_size)
                                             : d.size_answer,
                       true);
    }
}

void Core::download_packet(const std::string &p)
{
    if (p.empty()) {
        write_control(NAK);
        return;
    }
    switch (p[0]) {
    case 'O': {
        // "OD", size (8), eight "0", YYYYMMDDhhmmss, eight "X", the name.
        const bool ok = p.size() > 2 + 8 + 8 + 14 + 8 && p[1] == 'D' && p.compare(10, 8, "00000000") == 0 &&
                        p.compare(32, 8, "XXXXXXXX") == 0;
        if (!ok) {
            event("bad file header: " + printable(bytes_of(p)));
            write_control(NAK);
            return;
        }
        dl_size_ = static_cast<size_t>(std::strtoul(p.substr(2, 8).c_str(), nullptr, 10));
        dl_name_ = p.substr(40);
        dl_data_.clear();
        dl_open_ = true;
        event("file " + dl_name_ + ": " + std::to_string(dl_size_) + " bytes, dated " + p.substr(18, 14));
        write_control(ACK);
        return;
    }
    case 'W': {
        const size_t len = be(p, 1, 2);
        const size_t offset = be(p, 3, 4);
        if (!dl_open_ || p.size() != 7 + len || offset != dl_data_.size()) {
            event("bad data packet: offset " + std::to_string(offset) + ", " + std::to_string(len) + " bytes, " +
                  std::to_string(dl_data_.size()) + " stored");
            write_control(NAK);
            return;
        }
        dl_data_ += p.substr(7);
        event("data: offset " + std::to_string(offset) + ", " + std::to_string(len) + " bytes");
        write_control(ACK);
        return;
    }
    case 'C':
        if (!dl_open_) {
            write_control(NAK);
            return;
        }
        dl_open_ = false;
        files_[dl_name_] = dl_data_;
        event("file stored: " + dl_name_ + " (" + std::to_string(dl_data_.size()) + " bytes" +
              (dl_data_.size() == dl_size_ ? "" : ", header said " + std::to_string(dl_size_)) + ")");
        write_control(ACK);
        return;
    case 'S':
    case 'U': {
        const bool keys = p[0] == 'S';
        if (keys) {
            const auto id = files_.find("XPIPubKeyID.DAT");
            if (sc_.download.keyid_after)
                sc_.info.keyid = *sc_.download.keyid_after;
            else if (id != files_.end())
                sc_.info.keyid = id->second;
        }
        leave_download(keys ? "keys loaded" : "keys not loaded");
        write_control(ACK);
        if (sc_.download.reboot)
            cmd_reboot();
        return;
    }
    default:
        event("unknown download packet: " + printable(bytes_of(p.substr(0, 16))));
        write_control(NAK);
        return;
    }
}

void Core::cmd_termid(const std::string &body)
{
    event("terminal id: " + printable(bytes_of(body)));
    reply("E16" + sc_.download.termid_status);
}

void Core::cmd_set_encryption(const std::string &body)
{
    event("encryption mode: " + body);
    sc_.info.encryption = body;
    reply("E11" + sc_.download.mode_answer.value_or(body));
}

}  // namespace kdsim::xpi
