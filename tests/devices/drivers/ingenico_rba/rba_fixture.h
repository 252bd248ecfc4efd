// Fixture of the RBA driver's tests: a terminal played by kdsim with
// scripted rules (on a pty, a TCP port, a connection in to the IP server or
// a fake USB HID device), and devices of type "ingenico_rba" with the real
// driver, driven through KD_*.
#ifndef RBA_FIXTURE_H
#define RBA_FIXTURE_H

#include <string>
#include <vector>

#include "kdsim/rba.h"
#include "rba.h"
#include "sim_fixture.h"

namespace rbatest {

using namespace kdtest;
using kdsim::Bytes;
using kdsim::Ms;
using kdsim::Script;
namespace match = kdsim::match;

#define FS "\x1c"
#define GS "\x1d"

// The card-status query of the card-removal waits.
inline const std::string removal_query = "33.01.0000" FS FS FS FS;

// What the simulated terminal answers. Every good frame is ACKed.
struct terminal {
    std::string model = "iSC250";
    std::string serial = "1234567890";
    std::string version = "1610";        // unit data field 8
    std::string kernel = "526";          // unit data field 14
    std::string stored;                  // configuration 4.10 ("" : the serial's stored form)
    std::string serial_reply;            // the whole "61." answer to 4.10 ("" : built)
    std::string encryption = "0";        // configuration 91.1
    std::string encryption_reply;        // the whole "61." answer to 91.1 ("" : built)
    std::string sep = FS;                // separator before a value in "61." answers
    std::string unit_data;               // the whole "07." answer ("" : built)
    char default_lang = '1';             // variable 000409
    char current_lang = '1';             // variable 000410
    std::string status = "00";           // answer to "11."
    bool card_inserted = false;
};

// The stored form of a serial number: its last 8 characters, "0"-filled.
inline std::string stored_form(const std::string &serial)
{
    return serial.size() >= 8 ? serial.substr(serial.size() - 8) : std::string(8 - serial.size(), '0') + serial;
}

// A "07." answer: 23 FS-separated fields, model 1, serial 2, version 8,
// kernel 14.
inline std::string unit_data(const terminal &t)
{
    std::string u = "07.";
    for (int i = 0; i < 23; ++i) {
        if (i)
            u += FS;
        if (i == 1 || i == 2 || i == 8 || i == 14) {
            u += i == 1 ? t.model : i == 2 ? t.serial : i == 8 ? t.version : t.kernel;
        } else {
            u += 'f';
            u += std::to_string(i);
        }
    }
    return u;
}

// The (request, answer) pairs of the terminal; requests not listed get the
// ACK alone.
inline std::vector<std::pair<std::string, std::string>> answers(const terminal &t)
{
    const std::string stored = t.stored.empty() ? stored_form(t.serial) : t.stored;
    return {
        {"00.0000", "00."},
        {"11.", "11." + t.status},
        {"07.", t.unit_data.empty() ? unit_data(t) : t.unit_data},
        {"61.4" GS "10" FS, t.serial_reply.empty() ? "61.24" GS "10" + t.sep + stored : t.serial_reply},
        {"61.91" GS "1", t.encryption_reply.empty() ? "61.291" GS "1" + t.sep + t.encryption : t.encryption_reply},
        {removal_query, std::string("33.01.0000" FS FS FS) + (t.card_inserted ? "I" : FS)},
        {"29.00000409", std::string("29.20000409") + t.default_lang},
        {"29.00000410", std::string("29.20000410") + t.current_lang},
    };
}

// The terminal settings the driver reads at a first open: group, index,
// the value it wants (version below 17.0.6: 7.22 is 1), the models it is
// read from (0: all) and the version from which (0: all).
struct setting_row {
    int group, index;
    std::string value;
    int32_t models;
    uint32_t from;
};
inline std::vector<setting_row> setting_rows(uint32_t version)
{
    const int32_t battery = RBA_MODEL_IMP350 | RBA_MODEL_IMP352 | RBA_MODEL_IMP657 | RBA_MODEL_ICM122 | RBA_MODEL_IWL250;
    return {{10, 1, "1", 0, 0},   {10, 2, "0", 0, 0},   {10, 3, "2", 0, 0},   {7, 1, "0", 0, 0},
            {7, 15, "1", 0, 0},   {7, 22, version >= 170006 ? "0" : "1", 0, 0},
            {7, 28, "1", 0, 0},   {13, 11, "1", 0, 0},  {13, 14, "1", 0, 0},  {9, 2, "1", 0, 0},
            {9, 15, "1", 0, 0},   {22, 1, "1", 0, 0},   {22, 2, "1", 0, 0},   {22, 3, "1", 0, 0},
            {22, 4, "1", 0, 0},   {22, 5, "1", 0, 0},   {22, 6, "1", 0, 0},
            {11, 1, "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1", 0, 0},
            {11, 2, "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0", 0, 0},
            {8, 1, "1", 0, 0},    {19, 1, "1", 0, 0},   {19, 2, "1", 0, 0},   {19, 3, "2", 0, 0},
            {19, 13, "0", 0, 170000}, {7, 34, "10", battery, 0}, {7, 35, "0", battery, 0},
            {10, 11, "PVAD.K3Z      50 1111111 00:00 24:00 101", 0, 0}};
}

// The settings read of a first open.
inline std::string settings_request(const std::string &model, const std::string &version)
{
    const uint32_t v = rba_version_from_text(version.c_str());
    const int32_t bit = rba_model_from_name(model.c_str());
    std::string msg = "61.";
    for (const setting_row &r : setting_rows(v))
        if ((!r.models || (r.models & bit)) && v >= r.from)
            msg += std::to_string(r.group) + GS + std::to_string(r.index) + FS;
    msg.pop_back();
    return msg;
}

// The terminal's answer: every setting as the driver wants it (those not
// asked for are ignored by the driver), the value after sep.
inline std::string settings_answer(const terminal &t)
{
    std::string msg = "61.2";
    for (const setting_row &r : setting_rows(rba_version_from_text(t.version.c_str())))
        msg += std::to_string(r.group) + GS + std::to_string(r.index) + t.sep + r.value + FS;
    msg.pop_back();
    return msg;
}

// A terminal holding every form and the default contactless file.
inline std::string file_found_answer()
{
    char crc[16];
    snprintf(crc, sizeof crc, "%08X", RBA_MSD_CONFIG_CRC);
    return std::string("63.0/HOST/FILE" FS) + crc;
}

// Plays t on a framed transport (pty, TCP, connect-in): a good frame is
// ACKed and answered, a bad one NAKed. Rules a test adds before calling it
// come first.
inline void answer_rules(kdsim::Sim &sim, const terminal &t)
{
    for (const auto &[request, answer] : answers(t))
        sim.on(match::frame_eq(request), Script().ack_and_frame(answer));
    // The set-up of a first open finds everything in place.
    sim.on(match::frame("61.10" GS "1" FS), Script().ack_and_frame(settings_answer(t)));
    sim.on(match::frame("63."), Script().ack_and_frame(file_found_answer()));
    // The last block of a print or a file gets the final answer.
    for (const char *last : {"91.0", "91.3"})
        sim.on(match::frame(last), Script().ack_and_frame("91.0"));
    for (const char *last : {"62.0", "62.3"})
        sim.on(match::frame(last), Script().ack_and_frame("62.0"));
    sim.on(match::frame(), Script().ack());
    sim.on(match::bad_frame(), Script().nak());
}
inline void install(kdsim::Sim &sim, const terminal &t)
{
    sim.clear_rules();
    sim.set_auto_ack(false);
    answer_rules(sim, t);
}

// The bytes of a frame of data.
inline Bytes frame_bytes(const std::string &data)
{
    return kdsim::stx_frame(data);
}

// The payloads of the HID reports (length byte and data) that carry bytes.
inline std::vector<Bytes> hid_payloads(const Bytes &stream)
{
    std::vector<Bytes> out;
    for (size_t at = 0; at < stream.size(); at += 30) {
        const size_t n = std::min<size_t>(30, stream.size() - at);
        Bytes p{static_cast<uint8_t>(n)};
        p.insert(p.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        out.push_back(p);
    }
    return out;
}

// Plays t on a fake HID device: each request's report is ACKed and answered
// with the reports of the answer's frame. keep: rules the test added come
// first.
inline void install_hid(kdsim::Sim &sim, const terminal &t, bool keep = false)
{
    if (!keep)
        sim.clear_rules();
    auto reply = [](const std::string &answer) {
        Script s;
        s.report(Bytes{1, kdsim::ACK});
        if (!answer.empty())
            for (const Bytes &p : hid_payloads(frame_bytes(answer)))
                s.report(p);
        return s;
    };
    for (const auto &[request, answer] : answers(t))
        sim.on(match::contains(frame_bytes(request)), reply(answer));
    // A print in one report; a frame that goes on in the next report is
    // answered when it ends (its last report, which holds its ETX).
    const kdsim::Matcher print_in_one{"print in one report", [](const kdsim::Unit &u) {
        const Bytes start = kdsim::bytes("\x02" "91.");
        return std::search(u.raw.begin(), u.raw.end(), start.begin(), start.end()) != u.raw.end() &&
               std::find(u.raw.begin(), u.raw.end(), kdsim::ETX) != u.raw.end();
    }};
    sim.on(print_in_one, reply("91.0"));
    // The set-up of a first open: the settings read ends in its own
    // report; a file query fits in one.
    sim.on(match::contains(kdsim::bytes(GS "11\x03")), reply(settings_answer(t)));
    sim.on(match::contains(kdsim::bytes("\x02" "63.")), reply(file_found_answer()));
    sim.on(match::contains(Bytes{kdsim::ETX}), reply(""));
}

class RbaTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        uninstall(KD_DEV_INGENICO_RBA); // the real driver
    }

    // A device of the RBA driver on the simulator; its log in a buffer.
    KD_t *device(KD_conn_type_t conn, const std::string &conn_str)
    {
        KD_t *dev = make(conn, conn_str);
        if (dev)
            KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        return dev;
    }

    // The IP server listening on a free port for RBA terminals: the
    // options a terminal connects in with (0 port when it cannot start).
    kdsim::ConnectOptions ipserver_listening()
    {
        int port = 0;
        char msg[128] = "";
        EXPECT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, nullptr, nullptr, nullptr, false, msg, sizeof msg, true,
                                 &port),
                  1)
            << msg;
        kdsim::ConnectOptions o;
        o.port = static_cast<uint16_t>(port);
        return o;
    }

    // The data of the good frames the terminal received, in order, from
    // index from on.
    static std::vector<std::string> frames(const kdsim::Sim &sim, size_t from = 0)
    {
        std::vector<std::string> out;
        for (const kdsim::Unit &u : sim.received())
            if (u.kind == kdsim::Unit::Kind::frame && u.lrc_ok)
                out.push_back(u.text());
        if (from < out.size())
            out.erase(out.begin(), out.begin() + static_cast<long>(from));
        else
            out.clear();
        return out;
    }

    // Frames as one readable line, for failure messages.
    static std::string show(const std::vector<std::string> &frames)
    {
        std::string s;
        for (const std::string &f : frames)
        {
            s += '[';
            s += kdsim::printable(Bytes(f.begin(), f.end()));
            s += "] ";
        }
        return s;
    }
};

// The queries of the set-up of a first open of an iSC250 whose terminal
// holds everything: settings, the forms, the default contactless file.
inline std::vector<std::string> setup_frames(const std::string &version = "1610")
{
    return {settings_request("iSC250", version), "63./HOST/PVCSEL.K3Z", "63./HOST/PVASEL.K3Z",
            "63./HOST/PVCCOD.K3Z", "63./HOST/PVAD.K3Z", "63./HOST/PVAD.PNG", "63./HOST/EMVCLESS.XML" FS "1"};
}

// The frames of a first open of an iSC250 (16.1 unless told) whose stored
// serial number is its own: reset, unit data, stored serial, encryption,
// card-removal wait, languages, pole display, then the set-up.
inline std::vector<std::string> first_open_frames(const std::string &version = "1610")
{
    std::vector<std::string> f = {"00.0000",     "07.",         "61.4" GS "10" FS, "61.91" GS "1", removal_query,
                                  "29.00000409", "29.00000410", "15.8"};
    for (const std::string &s : setup_frames(version))
        f.push_back(s);
    return f;
}

namespace rba = kdsim::rba;

// Devices on kdsim's RBA terminal simulator (kdsim --protocol rba).
class RbaSim : public RbaTest {
protected:
    void TearDown() override
    {
        RbaTest::TearDown();
        term.reset();
        sim.reset();
    }

    void take(rba::Device d)
    {
        term = d.term;
        sim = std::move(d.sim);
    }

    // An open device on a pty terminal playing s.
    KD_t *open_on_pty(const rba::Scenario &s = {})
    {
        take(rba::start_pty(s));
        KD_t *dev = device(KD_CONN_SERIAL, sim->path());
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
        return dev;
    }

    // What the terminal received since the last call.
    std::vector<std::string> received()
    {
        std::vector<std::string> got = term->received();
        std::vector<std::string> fresh(got.begin() + static_cast<long>(std::min(seen, got.size())), got.end());
        seen = got.size();
        return fresh;
    }

    std::shared_ptr<rba::Terminal> term;
    std::unique_ptr<kdsim::Sim> sim;
    size_t seen = 0;
};

} // namespace rbatest

#endif
