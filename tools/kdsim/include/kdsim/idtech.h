// kdsim's ID TECH piece: what a simulated ID TECH reader (Augusta,
// Spectrum Pro) needs to talk to the host, whatever its commands: the frame
// (STX, u16 little-endian data length, data, LRC, CKSUM, ETX), its 65-byte
// USB HID reports (report id 0, a control byte: bits 0-5 the data bytes,
// 0x80 more reports follow, 0x40 error; 63 data bytes) and the serial byte
// stream, framers that cut the host's commands out of either, the ACK/NAK
// answers, BER-TLV with the reader's masked/encrypted length flags, the
// enhanced MSR card data a reader sends after a swipe, and Reader, the base
// of the readers' protocol plug-ins. Faults on demand: bad LRC, CKSUM, STX,
// ETX or length, a report with the error bit, reports or serial pieces
// sent apart in time.
//
// Written from the protocol, apart from the device library's code: none of
// this parses or builds with the library's own functions.
//
//   struct Augusta : kdsim::idtech::Reader {
//       Augusta() : Reader(kdsim::idtech::Link::hid) {}
//       void on_command(kdsim::Sim &sim, const kdsim::Bytes &cmd) override {
//           if (starts_with(cmd, {0x78, 0x31})) answer(sim, kdsim::idtech::ack(kdsim::bytes("V1.0")));
//       }
//   };
#ifndef KDSIM_IDTECH_H
#define KDSIM_IDTECH_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"

namespace kdsim::idtech {

// USB ids of the readers.
constexpr uint16_t kVendor = 0x0ACD;
constexpr uint16_t kAugustaProduct = 0x3820;   // also 0x3920
constexpr uint16_t kAugustaProduct2 = 0x3920;
constexpr uint16_t kSpectrumProduct = 0x4010;
// HID reports: 65 bytes with the id byte; on the wire (id 0) 64 bytes:
// the control byte and 63 data bytes.
constexpr uint32_t kReportLength = 65;
constexpr size_t kReportData = 63;
constexpr uint8_t kMore = 0x80;
constexpr uint8_t kError = 0x40;

constexpr uint8_t ACK = 0x06, NAK = 0x15;

// ------------------------------------------------------------------ frames

// What may be wrong with a frame the reader sends.
struct FrameFaults {
    bool bad_stx = false;    // first byte not STX
    bool bad_lrc = false;    // LRC off by one bit
    bool bad_cksum = false;  // CKSUM off by one bit
    bool bad_etx = false;    // last byte not ETX
    int length_delta = 0;    // added to the length field
};

uint8_t lrc(const Bytes &data);    // XOR of the data
uint8_t cksum(const Bytes &data);  // sum of the data modulo 256
Bytes frame(const Bytes &data, const FrameFaults &faults = {});
// The data of one whole frame (exactly the frame's bytes), or nullopt with
// the reason in *why ("no STX", "short", "length", "LRC", "CKSUM", "no ETX").
std::optional<Bytes> unframe(const Bytes &raw, std::string *why = nullptr);

// --------------------------------------------------------------- HID reports

struct ReportFaults {
    int error_report = -1;       // index of a report sent with the error bit (-1: none)
    size_t per_report = kReportData;  // data bytes per report (1..63), to send other cuts
};

// The wire payloads (control byte, 63 data bytes) of the reports that carry
// bytes (a frame).
std::vector<Bytes> reports(const Bytes &bytes, const ReportFaults &faults = {});
// A reader's HID identity for Sim::hid and Sim::hid_dir.
HidOptions hid_options(uint16_t product, const std::string &serial, const std::string &product_string = "");

// ------------------------------------------------------------------ framers

// The host's commands cut into units. A good frame is a Unit of kind frame
// (data: the frame's data, raw: the whole frame); a frame that fails a
// check is a frame with lrc_ok false (raw as received, data empty); bytes
// that begin no frame are a unit of kind bytes. Over HID a report that is
// not 64 bytes, or that a frame's reports do not end cleanly, gives a unit
// of kind report with the raw report.
std::unique_ptr<Framer> make_hid_framer();
std::unique_ptr<Framer> make_serial_framer();

// ------------------------------------------------------------------- answers

Bytes ack(const Bytes &reply = {});
Bytes nak(uint16_t status, const Bytes &data = {});
// 62 46 A3: "keep waiting", not an answer.
Bytes keep_waiting();

// ------------------------------------------------------------------- sending

enum class Link { hid, serial };

struct SendOptions {
    FrameFaults frame;
    ReportFaults reports;
    Ms gap{0};                          // between HID reports or serial pieces
    std::vector<size_t> serial_splits;  // serial: cut the frame after these byte counts
};

// A script that sends data as one frame on the link.
Script reply(Link link, const Bytes &data, const SendOptions &options = {});
// Sends data as one frame now.
void send(Sim &sim, Link link, const Bytes &data, const SendOptions &options = {});

namespace match {
// A good frame whose data starts with the bytes (hexadecimal text).
Matcher command(std::string_view hex_prefix);
}  // namespace match

// --------------------------------------------------------------------- TLV

// tag, length, value. Short length form when possible unless long_form;
// a masked or encrypted value always gets the long form with its flag
// (0x20 masked, 0x40 encrypted) in the length byte.
Bytes tlv(const Bytes &tag, const Bytes &value, bool masked = false, bool encrypted = false, bool long_form = false);

// --------------------------------------------------------------- card data

enum class Encryption { cardshield, aes, transarmor, voltage, visa_fpe, verifone_fpe };
// Bytes of a track's encrypted data for its length.
size_t encrypted_length(Encryption enc, size_t track_length);

struct Track {
    std::string text;            // clear or masked track text ("" : the track is absent)
    bool masked = true;          // the masked text is sent
    bool encrypted = true;       // encrypted data is sent
    bool hashed = false;         // a hash is sent
};

// Enhanced MSR card data as a reader sends it after a swipe.
struct Swipe {
    uint8_t type = 0x80;             // the card data type byte before it (see with_type)
    Track tracks[3];
    Encryption encryption = Encryption::cardshield;
    bool fallback = false;           // swiped after a chip failure
    std::string serial;              // the reader's 10-character serial ("" : none)
    Bytes ksn;                       // KSN (10 bytes) or TransArmor KeyID (11); empty: none
    bool hash32 = false;             // 32-byte hashes (else 20)
    bool mac = false;                // a MAC and its KSN follow
    size_t mac_length = 4;
    // The extra status block (needed for TransArmor, Voltage, the FPEs,
    // 32-byte hashes and the MAC): its count byte; more than 1 adds padding
    // bytes to the block.
    uint8_t extra_count = 1;
    bool extra_block = false;        // send the block even when not needed
    Bytes trailing;                  // bytes after everything (a fault)
};
// The card data, with the type byte first when with_type.
Bytes card_data(const Swipe &swipe, bool with_type = true);
// The encrypted bytes card_data puts in for a track: a pattern derived from
// the track number and length, so that tests can predict them.
Bytes cipher_of(const Swipe &swipe, int track);

// ------------------------------------------------------------ reader base

// The base of an ID TECH reader's protocol plug-in: cuts the host's
// commands out of the link and hands each good one to on_command.
class Reader : public Protocol {
public:
    explicit Reader(Link link) : link_(link) {}
    Link link() const { return link_; }

    std::unique_ptr<Framer> make_framer() override;
    bool on_unit(Sim &sim, const Unit &unit) override;

    // A good command frame's data.
    virtual void on_command(Sim &sim, const Bytes &data) = 0;
    // A frame that failed its checks or stray bytes; ignored by default,
    // as a reader ignores them.
    virtual void on_bad_input(Sim &, const Unit &) {}

    // Sends data as one frame on the link.
    void answer(Sim &sim, const Bytes &data, const SendOptions &options = {}) const;

private:
    Link link_;
};

// A protocol that only cuts the host's frames out of the link and leaves
// every unit to the Sim's rules (match::command), for scripted readers.
std::shared_ptr<Protocol> wire(Link link);

}  // namespace kdsim::idtech

#endif
