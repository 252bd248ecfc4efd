// kdsim's Verifone XPI terminal: plays the terminal side of the XPI
// application's commands (ASCII commands and replies in STX/ETX/LRC frames
// with ACK/NAK; the EMV commands and replies carry a 16-bit length field,
// and a lone EOT is the cardholder's cancel) from a scenario: the device
// information, the encryption mode, the cards the cardholder presents and
// what their chip answers, and faults on demand. It records every message
// it received and sent (kdsim/record.h). It plugs into a pty, the only
// link of XPI terminals.
//
// Threads: the terminal's state lives on its Sim's thread; every call below
// may be made from any thread (it runs there and waits). A Terminal must
// not be used after its Sim is gone.
//
//   auto dev = kdsim::xpi::start_pty(kdsim::xpi::Scenario());
//   ... open the library's verifone_vx device on dev.sim->path() ...
//   ASSERT_TRUE(dev.term->wait_in("S95", 5s));
#ifndef KDSIM_XPI_H
#define KDSIM_XPI_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"
#include "kdsim/terminal.h"

namespace kdsim::xpi {

// ----------------------------------------------------------------- scenario

// What the terminal says of itself (S95, E00, E14).
struct Info {
    std::string model = "MX915 P";       // S95 field 1
    std::string version = "08.30";       // field 2
    std::string library = "XPILIB830";   // field 3, first 9 characters (filled with blanks)
    std::string kernel = "EMVK62000";    // field 3, next 9
    std::string serial = "804-123-456";  // field 3, last 16 (filled with blanks)
    // Fields 4 on, as they stand (with their FS); the default makes the
    // answer as long as a terminal's.
    std::string more;
    std::optional<std::string> raw;      // the whole S95 answer after its status, as is
    std::string status = "00";           // S95 status
    std::string encryption = "NOE";      // E01: "NOE" or "TRA" (or any word)
    std::string keyid = "TAKEY00001";    // E14 key id (a TransArmor terminal)
    std::string keyid_status = "00";     // E14 status
};

// The terminal's file download mode (*01P00 until S or U).
struct Download {
    int packet_size = 1024;     // the eighth field of the answer to ENQ
    std::string size_answer;    // the whole answer to ENQ instead ("" the default)
    bool reboot = true;         // S and U reboot the terminal
    int ignore_enq = 0;         // the first ENQs of a download go unanswered
    std::string termid_status = "00";          // the status of E16's answer
    std::optional<std::string> mode_answer;    // E11 answers this instead of the mode E10 set
    std::optional<std::string> keyid_after;    // the key id after "S" instead of the uploaded one
};

struct Settings {
    Ms resend{1000};           // an unacknowledged frame is sent again after this
    int max_resends = 3;       // then given up
    Ms reply_delay{0};         // before every answer
    Ms reboot_drop{100};       // M421: the link drops this long after the ACK
    Ms reboot_down{1000};      // and comes back this long after the drop
    bool swap_on_reconnect = false;  // each new connection after the first presents the next of next_units
};

// What a chip card answers to the EMV commands.
struct Emv {
    std::string aid = "A0000000031010";
    std::string label = "VISA CREDIT";
    std::string language = "en";      // C2 of the card entry: "en" 01, "fr" 02, "es" 03 (or two hex digits)
    std::string entry_mode = "05";    // 9F39 of the card entry (a contactless card: "07")
    std::string cryptogram = "1A2B3C4D5E6F7081";  // 9F26 of the continuation (hex)
    std::string ksn;                  // with a PIN entered: the KSN and PIN block of the continuation
    std::string pin_block;
    // After the host's answer: "host" approves when the decision byte is
    // 00, "approve" and "decline" whatever it was.
    std::string card_decision = "host";
    std::map<std::string, std::string> tags;           // card entry tags (hex) over the defaults
    std::map<std::string, std::string> continue_tags;  // tags of the continuation's E2 over the defaults
    // Statuses of the answers (two digits; "00" goes on).
    std::string entry_status = "00";
    std::string continue_status = "00";
    std::string read_status = "00";
    std::string complete_status = "00";
    std::string script_status = "00";  // every C25
};

// A card the cardholder presents when the terminal asks for one (S20, C30).
struct Card {
    enum class Kind {
        chip,         // inserted: C31 00 with its chip data (a swipe request reads its stripe)
        swipe,        // swiped: S20 00, or C31 21 at the chip prompt
        contactless,  // tapped: C31 00 with 9F39 07, or S20 with the tap digit 1
        cancel,       // the cardholder cancels: S20 03, a lone EOT at the chip prompt
        none,         // nothing happens (the POS times out or cancels)
    };
    Kind kind = Kind::chip;
    std::string pan = "4761739001010010";
    std::string expiry = "2512";          // YYMM
    std::string name = "CARDHOLDER/VISA";
    std::string track1, track2;           // with sentinels; "": built from the fields above
    std::string swipe_status = "00";      // the S20 answer's status
    Ms delay{0};                          // after the request
    bool manual = false;                  // presented only by present_card()
    Emv emv;
};

// A fault on demand: applies to received messages that begin with match
// ("" or "*": every message), at most times times (-1: always), after skip
// matching messages went by normally.
struct Fault {
    enum class Action {
        nak,             // NAK the frame count times; each resend counts as one
        ignore,          // neither ACK nor answer
        silent,          // ACK, but no answer
        drop,            // ACK, then drop the link
        delay,           // answer ms later
        bad_lrc,         // the answer's first transmission has a wrong LRC
        split,           // the answer is written chunk bytes at a time, gap apart
        ack_with_reply,  // ACK and the answer in one write
        noise,           // count noise bytes before the answer
        eot_before,      // a lone EOT written with the answer, in front of it
        send_before,     // send message before the answer
        send_after,      // send message ms after the answer
    };
    std::string match;
    Action action = Action::nak;
    int times = 1;
    int skip = 0;
    int count = 1;
    Ms ms{0};
    size_t chunk = 1;
    Ms gap{1};
    std::string message;
};

// What the cardholder does at the terminal's entry prompts: each list is
// taken in turn, its last item again and again.
struct Entries {
    // Z50: the texts typed; "" confirms an empty entry, "\x04" (a lone EOT
    // as the answer) is the cardholder's cancel.
    std::vector<std::string> inputs = {"12345"};
    // S13: the two-digit answer codes ("10" to "13" choose entry 1 to 4).
    std::vector<std::string> selections = {"10"};
    // S11: the two-digit codes after "000" ("00" yes, "02" no).
    std::vector<std::string> confirms = {"00"};
    // Z62: the status character, and with "0" the KSN and the 16-character
    // PIN block after it.
    std::string pin_status = "0";
    std::string ksn = "FFFF9876543210E00001";
    std::string pin_block = "0123456789ABCDEF";
    // S16: the status, the account, the expiry as the terminal writes it
    // (MMYY) and the card verification value ("" none).
    std::string keyed_status = "00";
    std::string keyed_pan = "4111111111111111";
    std::string keyed_expiry = "1228";
    std::string keyed_cvv = "123";
    // S16 waits for a cardholder who never finishes: a cancel (S00200)
    // answers it "03", a reset ends it without an answer.
    bool keyed_waits = false;
    // I02: the answer once the card is out.
    std::string removed = "I03";
};

// How the terminal takes an EMV configuration (the D-commands).
struct LoadPlay {
    std::map<std::string, std::string> status;  // command ("D13") to its answer status; others "00"
    int busy = 1;                               // "99" answers to S95 after D25
};

struct Scenario {
    Info info;
    LoadPlay load;
    Download download;
    Entries entries;
    std::vector<Info> next_units;   // swap() and swap_on_reconnect take them in order
    Settings settings;
    std::vector<Card> cards;        // presented in order, the last one again and again; none: a chip Card()
    std::vector<Fault> faults;
};

// Reads a scenario from JSON text (the format is in tools/kdsim/README.md);
// nullopt with the place and reason in *err.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err);
std::optional<Scenario> load_scenario(const std::string &path, std::string *err);

// ----------------------------------------------------------------- terminal

struct Options {
    std::string record_file;  // JSON lines of every entry, replaced at start
};

// The framer of what a POS sends an XPI terminal: frames of the commands
// with a length field (C30, C32, C34, C36, D11, D14, D15, D17, D19, D21,
// D23) are measured by it, others run to their ETX; lone ACK, NAK and EOT
// are units of their own; anything else between frames is noise.
std::unique_ptr<Framer> make_framer();
// The same, which reads download mode's frames while *download is true:
// STX, data, ETX (none after the data of a "W" packet, measured by its
// length field), and a CRC-16 high byte first (lrc_ok tells whether it
// matched); ENQ comes as a unit of bytes.
std::unique_ptr<Framer> make_framer(std::shared_ptr<const bool> download);
// The CRC-16 of download mode (0x8005, MSB first, from 0).
uint16_t crc16(const uint8_t *data, size_t len);

class Core;

class Terminal : public PluggedTerminal<Core>, public std::enable_shared_from_this<Terminal> {
public:
    // Makes a terminal and plugs it into sim; sim must outlive every use.
    static std::shared_ptr<Terminal> attach(Sim &sim, Scenario scenario, const Options &options = {});

    // ---- the scenario between steps
    void update(const std::function<void(Scenario &)> &change);
    void add_fault(const Fault &fault);
    // The next card request is answered with this card (at once when one waits).
    void present_card(const Card &card);
    void swap(const Info &info);                  // another terminal is behind the line now
    void send_message(std::string_view payload);  // a stray or late message of the terminal
    void send_eot();                              // a lone EOT

    // ---- the terminal's state
    Info info() const;
    std::string idle_prompt() const;   // the last Z8 text
    std::string display() const;       // the last S14 text (lines joined by "|")
    bool request_pending() const;      // a card request (S20, C30) waits for a card
    int64_t amount() const;            // cents of the last C30, C32 or S20; -1 none

    // Files the key download stored, by their names (last upload of each).
    std::map<std::string, std::string> files() const;
    bool download_mode() const;

    // ---- the record: Recorded; the Protocol's calls: PluggedTerminal
    std::unique_ptr<Framer> make_framer() override;

private:
    Terminal(Sim &sim, Scenario scenario, const Options &options);
};

struct Device {
    std::unique_ptr<Sim> sim;
    std::shared_ptr<Terminal> term;
};

Device start_pty(const Scenario &scenario, const PtyOptions &pty = {}, const Options &options = {});

}  // namespace kdsim::xpi

#endif
