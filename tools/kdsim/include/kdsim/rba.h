// kdsim's Ingenico RBA terminal: plays the terminal side of the RBA
// application's messages ("NN." text in STX/ETX/LRC frames with ACK/NAK)
// from a scenario: unit data, configuration store, variables, files, the
// card the cardholder presents, the chip card's EMV kernel, prompts, PIN,
// signature, and faults on demand. It records every message it received
// and sent. Plug it into any kdsim transport (pty, TCP listen, connect-in,
// fake HID with the terminal's 32-byte reports).
//
// Threads: the terminal's state lives on its Sim's thread; every call below
// may be made from any thread (it runs there and waits), except from inside
// a Protocol callback of another Sim. A Terminal must not be used after its
// Sim is gone.
//
//   auto dev = kdsim::rba::start_pty(kdsim::rba::Scenario());
//   ... open the library's RBA device on dev.sim->path() ...
//   ASSERT_TRUE(dev.term->wait_in("07.", 5s));
#ifndef KDSIM_RBA_H
#define KDSIM_RBA_H

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"
#include "kdsim/terminal.h"

namespace kdsim::rba {

// ----------------------------------------------------------------- scenario

// The terminal's identity: what its unit data (07.) reports.
struct UnitData {
    std::string manufacturer = "INGENICO";  // unit data field 0
    std::string model = "iSC250";           // field 1
    std::string serial = "80012345";        // field 2 (and the USB serial number over HID)
    std::string app_version = "2100";       // field 8, the RBA version as the unit reports it
    std::string kernel = "526";             // field 14, the EMV kernel version
    std::map<int, std::string> fields;      // any other unit data field by index (0-23)
    // The serial number in configuration 4.10 (where a POS keeps the serial
    // it last saw); empty: nothing stored yet.
    std::string stored_serial;
};

// How the terminal separates a value from its group and index in a 61
// (configuration read) reply.
enum class ConfigSeparator {
    fs,  // "2" group GS index FS value
    gs,  // "2" group GS index GS value
};

struct Settings {
    Ms resend{3000};           // an unacknowledged frame is sent again after this
    int max_resends = 3;       // then given up
    Ms reply_delay{0};         // before every reply
    Ms kernel_delay{50};       // before each message the EMV kernel sends on its own
    Ms removal_delay{100};     // a chip card leaves the reader this long after the end of its transaction (the
                               // result, or the POS's resume at step U when the kernel stops there); < 0: only remove_card()
    Ms reboot_drop{100};       // 97. and .OGZ uploads: the link drops this long after the answer
    Ms reboot_down{1000};      // and comes back this long after the drop
    Ms reconnect{1000};        // a connect-in terminal whose link dropped connects again after this; 0: never
    ConfigSeparator config_separator = ConfigSeparator::fs;
    std::string status;        // 11. status; "": "00" when idle, "01" while a card request or chip transaction runs
    std::string printer_status = "0";  // the final 91 answer
    bool swap_on_reconnect = false;    // each new connection after the first presents the next unit
    bool card_out_first = false;       // a card pulled in the middle of a chip transaction: its 09. comes before
                                       // the kernel's 33.05 (false: after it)
    std::string save_dir;      // uploaded files and printed documents are also written here
};

// What the chip (contact or contactless) card's EMV kernel does.
struct Emv {
    std::string aid = "A0000000031010";
    std::string label = "VISA CREDIT";
    // After the host data (contact) or the read (contactless): "online" asks
    // for authorisation (33.03); "approve" and "decline" end offline (33.05).
    std::string decision = "online";
    // The card's answer to the host decision (33.04): "host" follows the
    // host (approve on response code "00"), "approve", "decline".
    std::string card_decision = "host";
    // Cardholder verification: "none", "signature", "offline_pin", "online_pin".
    std::string cvm = "none";
    std::string language;      // D100E chosen on the terminal ("en", "fr", "es"); "": none
    std::string account_type;  // D1000 ("1" savings, "2" checking); "": none
    std::map<std::string, std::string> tags;  // T fields (hex values) added to or replacing the defaults
    std::vector<std::string> track2_fields;   // raw fields appended to 33.02
    std::vector<std::string> auth_fields;     // ... to 33.03
    std::vector<std::string> result_fields;   // ... to 33.05
};

// A card the cardholder presents when the terminal asks for one.
struct Card {
    enum class Kind {
        swipe,             // magnetic stripe, entry mode M
        chip,              // contact chip, entry mode S, then the EMV kernel
        contactless_chip,  // entry mode E, then the contactless kernel
        contactless_msd,   // contactless magnetic stripe, entry mode C
        keyed,             // typed on the keypad (a keyed entry request), entry mode H
        cancel,            // the cardholder presses cancel: status 2
        none,              // nothing happens (the POS times out)
    };
    Kind kind = Kind::swipe;
    std::string pan = "4761739001010010";
    std::string expiry = "2512";          // YYMM
    std::string name = "CARDHOLDER/VISA";
    std::string service_code;             // "": 201 for chip cards (both kinds), 101 for the others
    std::string track1, track2;           // without sentinels; "": built from the fields above
    std::string status = "0";             // the card reply's status character
    std::string entry_mode;               // "": by kind
    std::optional<std::string> data;      // the card reply's data after status and entry mode, as is
    Ms delay{0};                          // after the card request
    bool manual = false;                  // presented only by present_card()
    Emv emv;
};

struct Input {       // an answer to a 21. input request
    int prompt = -1;               // the request's prompt number; -1: any
    std::string value;
    std::string status = "0";      // "0" entered, "1" canceled
    Ms delay{0};
    int times = -1;                // -1: always
};

struct Key {         // an answer to a 24. form that waits for a key
    std::string form;              // "PVCSEL.K3Z", ...; "": any
    std::string key;               // "A", "B", ..., "Y", "N", or "\x1b" (cancel)
    std::string status = "0";
    Ms delay{0};
    int times = -1;
};

struct Pin {         // the answer to 31.
    std::string status = "0";
    std::string block = "0123456789ABCDEF";
    std::string ksn = "FFFF9876543210E00001";  // DUKPT only: appended to the block
    Ms delay{0};
};

struct Signature {   // the answer to 20. and the point stream behind 29. 700+n
    std::string status = "0";      // "0" signed, "1" canceled
    Bytes points;                  // the pen point stream; empty: 712 holds 0 blocks
    size_t block_size = 1000;      // grows so that at most 9 blocks are needed
    Ms delay{0};
};

// A fault on demand: applies to received messages that begin with match
// ("" or "*": every message), at most times times (-1: always), after
// skip matching messages went by normally.
struct Fault {
    enum class Action {
        nak,            // NAK the frame count times; each resend counts as one
        ignore,         // neither ACK nor answer (a terminal that never ACKs)
        silent,         // ACK, but no answer
        drop,           // ACK, then drop the link
        delay,          // answer ms later
        bad_lrc,        // the answer's first transmission has a wrong LRC
        split,          // the answer is written chunk bytes at a time, gap apart
        nak_reply,      // NAK and the answer in one write; the answer is sent again when the frame comes back
        ack_with_reply, // ACK and the answer in one write
        noise,          // count noise bytes before the answer
        gs,             // a 61 answer separates values with GS
        send_before,    // send message before the answer
        send_after,     // send message ms after the answer
        answer,         // the message is acted on as usual, but message is its answer (also where it has none)
        remove_card,    // the card leaves the reader as the message arrives
        swap,           // the next unit takes over as the message arrives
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

struct File {
    std::string name;              // as stored: upper case, without a directory
    Bytes data;
    std::optional<uint32_t> crc;   // what 63 reports; default: CRC-32 of data
};

struct Scenario {
    UnitData unit;
    std::vector<UnitData> next_units;              // swap() and swap_on_reconnect take them in order
    Settings settings;
    std::map<std::string, std::string> config;    // "group.index" -> value, over the defaults
    std::map<std::string, std::string> variables; // six-digit number -> value, over the defaults
    std::vector<File> files;
    std::vector<Card> cards;                   // presented in order, the last one again and again; none: a swipe Card()
    // What the cardholder swipes when a card request allows the swipe alone
    // (a card read outside a payment, a payment's fallback to the stripe):
    // in order, the last one again and again; none: such a request takes
    // the next of cards as any other does.
    std::vector<Card> swipes;
    bool card_inserted = false;                // the first card is in the reader at start (as a chip card)
    std::vector<Input> inputs;
    std::vector<Key> keys;
    Pin pin;
    Signature signature;
    std::vector<Fault> faults;
};

// Reads a scenario from JSON text (the format is in tools/kdsim/README.md);
// nullopt with the place and reason in *err.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err);
std::optional<Scenario> load_scenario(const std::string &path, std::string *err);

// A small signature (three strokes) as a pen point stream.
Bytes sample_signature();

// ------------------------------------------------------------------ records

// The terminal's record (kdsim/record.h).
using kdsim::Entry;
using kdsim::json_line;

// ----------------------------------------------------------------- terminal

struct Options {
    bool hid = false;              // the link carries 32-byte HID reports
    bool connect_in = false;       // the terminal connects in (and again after a drop)
    std::string record_file;       // JSON lines of every entry, replaced at start
};

class Core;
using kdsim::Recorder;

class Terminal : public PluggedTerminal<Core>, public std::enable_shared_from_this<Terminal> {
public:
    // Makes a terminal and plugs it into sim; sim must outlive every use.
    static std::shared_ptr<Terminal> attach(Sim &sim, Scenario scenario, const Options &options = {});

    // ---- the scenario between steps
    void set_scenario(const Scenario &scenario);   // everything but the stores, files and the inserted card
    void update(const std::function<void(Scenario &)> &change);
    void add_fault(const Fault &fault);
    void clear_faults();
    void swap(const UnitData &unit);                    // another unit is plugged in (its own 4.10)
    void swap();                                    // the next of next_units
    // The next card request is answered with this card (at once when one waits).
    void present_card(const Card &card);
    void insert_card(const Card &card);             // a chip card goes into the reader now
    void remove_card();                             // the card in the reader leaves now
    // Sends a message on its own (a stray or late reply).
    void send_message(std::string_view payload);
    void reboot();                                  // the link drops and comes back as after 97.

    // ---- the terminal's state
    UnitData unit() const;
    std::string config(std::string_view group_index) const;   // "4.10"
    std::string variable(std::string_view number) const;      // "000120"
    std::optional<File> file(std::string_view name) const;
    std::vector<std::string> printed() const;                 // print jobs in order
    std::string display() const;                              // the last text shown
    bool card_in_reader() const;
    int64_t amount() const;                                   // cents of the last 13./T9F02, -1 none
    std::string txn_type() const;                             // the last 14. code

    // ---- the record: Recorded; the Protocol's calls: PluggedTerminal
    std::unique_ptr<Framer> make_framer() override;

private:
    Terminal(Sim &sim, Scenario scenario, const Options &options);

    Options opt_;
};

// A simulator with a terminal plugged in (the terminal's handle goes first,
// the simulator, which holds the terminal, last).
struct Device {
    std::unique_ptr<Sim> sim;
    std::shared_ptr<Terminal> term;
};

Device start_pty(const Scenario &scenario, const PtyOptions &pty = {}, const Options &options = {});
Device start_listen(const Scenario &scenario, const ListenOptions &listen = {}, const Options &options = {});
// Connects in once the terminal is in place.
Device start_connect(const Scenario &scenario, ConnectOptions connect, const Options &options = {});
// A fake HID device with the terminal's USB ids (vendor 0x0B00), report id 2
// and 32-byte reports; product 0 takes 0x0071.
Device start_hid(const Scenario &scenario, uint16_t product = 0, const Options &options = {});

// The device's HID options for a unit.
HidOptions hid_options(const UnitData &unit, uint16_t product = 0);

}  // namespace kdsim::rba

#endif
