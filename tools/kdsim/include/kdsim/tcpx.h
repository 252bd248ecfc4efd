// kdsim's Ingenico TCPX terminal: plays the terminal side of the TCPX
// application over a serial line ("XX." text commands in STX/ETX/LRC
// frames with ACK/NAK, the card reader's F0 packets and the VEGA EMV
// module's F1 packets written in P1.6 text) from a scenario: its identity
// (serial number, versions, model, contactless), its load id table, its
// bitmaps, the card in its reader, the VEGA session with its sequence ids,
// acknowledgements and resends, what VEGA sends after an EMV command, and
// faults on demand. It records every message it received and sent.
//
// Written from the description of the terminal's messages, apart from the
// driver: it shares no parsing code with it.
//
// Threads: the terminal's state lives on its Sim's thread; every call below
// may be made from any thread (it runs there and waits), except from inside
// a Protocol callback of another Sim. A Terminal must not be used after its
// Sim is gone.
//
//   auto dev = kdsim::tcpx::start_pty(kdsim::tcpx::Scenario());
//   ... open the library's TCPX device on dev.sim->path() ...
//   ASSERT_TRUE(dev.term->wait_in("51.", 5s));
#ifndef KDSIM_TCPX_H
#define KDSIM_TCPX_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"
#include "kdsim/terminal.h"

namespace kdsim::tcpx {

// ----------------------------------------------------------------- scenario

// What the terminal reports of itself.
struct Identity {
    // The serial number as the "51" answer carries it (16 characters,
    // filled with blanks): a Moneris number "123456 00000078" is the
    // terminal 78123456.
    std::string serial = "123456 00000078";
    std::string model = "iPP320";   // "5D" 3
    unsigned app_version = 123;     // "5D" 4, the TCPX application: 123 is 01.23
    unsigned kernel_version = 412;  // "5D" 4, the EMV kernel: 412 is 04.12
    bool contactless = false;       // "5D" 5
};

struct Settings {
    Ms resend{3000};         // an unacknowledged frame goes out again after this
    int max_resends = 3;     // then it is given up
    Ms reply_delay{0};       // before every answer
    Ms vega_delay{20};       // before each VEGA message the terminal sends after an EMV command
    Ms vega_resend{500};     // a VEGA message without its acknowledgement goes out again after this
    int vega_max_resends = 5;
    // A card in the reader leaves it this long after the card-removal wait
    // begins; < 0: only remove_card() takes it out.
    Ms removal_delay{300};
    bool session_open = false;  // a VEGA session is open at start (an open is answered "already open")
    Ms reboot_down{300};        // after "ER" the terminal is gone this long
};

// The card the customer presents when the terminal waits for one.
struct Card {
    enum class Kind { none, swipe, insert } kind = Kind::none;
    std::string track1;        // swipe: the tracks as printed (track 1 may be empty)
    std::string track2;
    int swipe_status = 0;      // the swipe's status byte (0: read well)
    char insert_status = '0';  // an insert's status ('0': a chip answered)
    Ms delay{200};             // after the reader was asked to wait
};

// What the customer does at a prompt: keys pressed at prompts that await
// one ("58" A0), in order; the menu entries chosen (1 the first), in
// order, the last one again when they run out; the PIN entry's answer.
struct Customer {
    std::vector<char> keys;
    // With the keys used up, the last one is pressed again at each later
    // prompt (a customer who answers every question alike), instead of none.
    bool keys_repeat = false;
    std::vector<unsigned> menu_choices{1};
    char pin_status = '0';
    std::string pin_block = "0123456789ABCDEF";
    Ms delay{50};
};

// A message VEGA sends on its own (a request or a result): service code,
// reason code, status (4: VEGA has closed the session) and data.
struct VegaMessage {
    uint8_t service = 0;
    uint8_t reason = 255;
    uint8_t status = 0;
    Bytes data;
    Ms delay{0};  // after the one before (the first: after vega_delay)
};

// What VEGA does after it acknowledged an EMV command of the driver.
struct VegaAnswer {
    int service = -1;  // the command's service code; -1: any
    int subcode = -1;  // its sub-code; -1: any
    std::vector<VegaMessage> send;
    int times = -1;    // -1: always
};

// A fault on demand: applies to received messages that match, at most
// times times (-1: always), after skip matching messages went by
// normally. match: the beginning of a text message ("51.", "5D.4"), a card
// command "F0:7/12", a session command "F1:open", "F1:close",
// "F1:autoinit", an EMV command "F1:emv" or "F1:emv:<service code>", an
// acknowledgement of the driver "F1:ack"; "" or "*": every message.
struct Fault {
    enum class Action {
        nak,              // NAK the frame count times (each resend counts)
        ignore,           // neither ACK nor answer
        silent,           // ACK, but no answer
        drop,             // ACK, then drop the link
        delay,            // answer ms later
        bad_lrc,          // the answer's first transmission has a wrong LRC
        status,           // answer with status (a text answer's status character; a session reply's byte)
        garbage,          // answer with message instead (the payload as is)
        send_before,      // send message before the answer
        no_vega_ack,      // an EMV command gets no VEGA acknowledgement (the driver sends it again)
        vega_ack_status,  // an EMV command is acknowledged with type 6 and status
        vega_ack_twice,   // an EMV command's acknowledgement goes out twice
        vega_repeat,      // each VEGA message of the answer goes out twice with its sequence id
        vega_no_resend,   // a VEGA message the driver does not acknowledge is not sent again
    };
    std::string match;
    Action action = Action::nak;
    int times = 1;
    int skip = 0;
    int count = 1;
    Ms ms{0};
    int status = 0;
    std::string message;
};

struct Scenario {
    Identity identity;
    std::vector<Identity> next_identities;  // swap() takes them in order
    Settings settings;
    std::string loadid;                // the load id table's record ("": none stored)
    std::vector<unsigned> bitmaps{0};  // bitmaps the terminal holds ("6U" of another: status 3)
    bool card_inserted = false;        // a card is in the reader at start
    Card card;                         // presented at the next payment
    Customer customer;
    std::vector<VegaAnswer> vega;
    std::vector<Fault> faults;
};

// Reads a scenario from JSON text (the format is in tools/kdsim/README.md);
// nullopt with the place and reason in *err.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err);
std::optional<Scenario> load_scenario(const std::string &path, std::string *err);

// ------------------------------------------------------------------ records
//
// The record's entries (kdsim/record.h): in and out "msg" entries hold a
// text message's payload as is, and an F0 or F1 message as its id, "." and
// the packet's bytes decoded from P1.6; "bad_p16" is an F0/F1 message whose
// text is no P1.6. Out "resend" is a frame sent again, "vega_resend" a VEGA
// message sent again by VEGA.

// ----------------------------------------------------------------- terminal

struct Options {
    std::string record_file;  // JSON lines of every entry, replaced at start
};

class Core;

class Terminal : public PluggedTerminal<Core>, public std::enable_shared_from_this<Terminal> {
public:
    // Makes a terminal and plugs it into sim; sim must outlive every use.
    static std::shared_ptr<Terminal> attach(Sim &sim, Scenario scenario, const Options &options = {});

    // ---- the scenario between steps
    void update(const std::function<void(Scenario &)> &change);
    void add_fault(const Fault &fault);
    void clear_faults();
    void swap(const Identity &identity);  // another terminal on the line
    void swap();                          // the next of next_identities
    void insert_card();
    void remove_card();
    // A VEGA message on its own, in the open session.
    void send_vega(const VegaMessage &message);
    // A message on its own: text as is, "F0." or "F1." followed by the
    // packet's bytes (written in P1.6).
    void send_message(std::string_view payload);

    // ---- the terminal's state
    Identity identity() const;
    std::string loadid() const;
    bool session_open() const;
    bool card_in_reader() const;
    std::string display() const;  // the text of the last display (64 characters)
    std::string datetime() const;  // the date and time last set ("" none)
    size_t init_data_size() const; // bytes of VEGA init data last loaded (0 none)
    Bytes init_data() const;
    unsigned beeps() const;
    // VEGA's sequence ids: of its next message, and of the last EMV command.
    uint8_t vega_seq() const;
    int last_command_seq() const;  // -1: none in this session

    // ---- the record: Recorded; the Protocol's calls: PluggedTerminal
    std::unique_ptr<Framer> make_framer() override;

private:
    Terminal(Sim &sim, Scenario scenario, const Options &options);
};

// A simulator with a terminal plugged in (the terminal's handle goes first,
// the simulator, which holds the terminal, last).
struct Device {
    std::unique_ptr<Sim> sim;
    std::shared_ptr<Terminal> term;
};

Device start_pty(const Scenario &scenario, const PtyOptions &pty = {}, const Options &options = {});

// ------------------------------------------------------- the wire, as written

// P1.6 as the terminal writes and reads it: bytes to text and back (nullopt
// for a character outside 0x40-0x7F).
std::string p16_encode(const Bytes &data);
std::optional<Bytes> p16_decode(std::string_view text);

}  // namespace kdsim::tcpx

#endif
