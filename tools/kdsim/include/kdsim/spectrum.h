// kdsim's ID TECH Spectrum Pro reader with its L100 PIN pad: plays the
// reader's side of the driver's conversation over a pty (serial) or as a
// USB HID device (in-process or in the fake HID directory): the session,
// version, kernel, load identifier and status reports, the command
// passthrough to the PIN pad (display, beeper, function keys, PIN entry,
// PIN pad information), pairing, reboot and the EMV cancel. Every command
// received, every reply and every state change is recorded (kdsim/record.h)
// with the command bytes as hexadecimal text, so that a test can assert the
// exact sequence and that passthrough ended off.
//
// Written from the protocol, apart from the device library's driver.
#ifndef KDSIM_SPECTRUM_H
#define KDSIM_SPECTRUM_H

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"

namespace kdsim::spectrum {

struct Scenario {
    // The reader.
    std::string serial = "SP00000001";
    std::string firmware = "Spectrum Pro Firmware V1.00.037";
    std::string application = "ID TECH Spectrum Pro Application V2.01.002";
    std::string model = "ID TECH Spectrum Pro";
    std::string kernel = "EMV Common L2 V1.10.037";
    std::string load_id;              // hex of tag 9F4E; "" : no terminal data (NAK F201)
    std::string terminal_field = "0000"; // hex of the 16-bit field before the terminal data's TLVs
    // The PIN pad: "none", "unpaired" or "paired".
    std::string pinpad = "none";
    std::string pinpad_firmware = "L100 Firmware V1.00.005";
    std::string pinpad_model = "IDPA-L100";
    std::string pinpad_serial = "L100000042";
    bool pinpad_log_full = false;     // the first stop-listening is refused with NAK 0100
    bool pinpad_log_stuck = false;    // ... and the log dump does not empty it
    // Function keys the card holder presses, one after each start of
    // listening: F1 F2 F3 Cancel Clear Enter * # ?; keys_at_status: each
    // is pressed right before the answer to a status poll instead.
    std::vector<std::string> keys;
    bool keys_at_status = false;
    Ms key_delay{30};
    // Numeric input the card holder types ("" : none, no answer).
    std::string input;
    // PIN entry: "enter" (answers ksn and block), "cancel" (mode 0),
    // "mode2" (an answer with the unknown mode 2) or "none" (no answer
    // until cancelled).
    std::string pin = "enter";
    std::string pin_ksn = "FFFF9876543210E00001";
    std::string pin_block = "1A2B3C4D5E6F7081";
    // Pairing: "ack", or a NAK status in hex ("9061").
    std::string pair = "ack";
    bool card_in = false;             // a card sits in the slot
    bool card_inserted_only = false;  // ... reported inserted, not seated
    int card_in_polls = 0;            // it is taken out after this many status polls (0: never)
    // An EMV start finds a chip card and goes to authorisation; without
    // one the start waits for a card that never comes (no answer; the EMV
    // cancel ends the wait). start_swipe: the chip card is read by its
    // stripe instead (result 0011, the card data framed in DFEE23).
    bool chip = false;
    bool start_swipe = false;
    // LCD output messages the reader sends before its answer to the EMV
    // start and continue: a display code shown as a message, or a code
    // plus 256 times the display mode (1 menu, 2 prompt, 8 language menu,
    // 16 clear); start_silent: no answer follows the start's messages.
    std::vector<int> start_lcd;
    std::vector<int> continue_lcd;
    bool start_silent = false;
    // Cards swiped, one per card read: each shows as seated at the status
    // polls of a card wait (not at the open's), is taken out after the
    // reader's first card data request and read by the second; one the host
    // never took out goes back to the card holder at the session's end.
    struct Card {
        std::string track1;           // masked track texts ("" : absent)
        std::string track2;
        std::string ksn = "FFFF9876543210E00010";
        std::string serial;           // the serial number in the card data ("" : the reader's)
        std::string encryption = "CardShield"; // or "AES", "TransArmor" (its KeyID of 11 bytes in ksn)
    };
    std::vector<Card> cards;
    // Faults on demand: a command whose hex starts with match is ignored
    // (no answer), NAKed with status, answered with an ACK and a header
    // that is not its own ("header"), makes the reader drop the link, or is
    // answered late ("late": its answer goes only once the host has sent
    // it again, and the answer to that copy only once the host's next
    // command has come, ahead of that command's own; each in two pieces),
    // or answered by a busy reader ("busy": its answer goes only once the
    // host has sent it again, and that copy goes unanswered); times
    // commands are hit (-1: always), after the first `after` matching
    // commands have passed untouched.
    struct Fault {
        std::string match;
        std::string action = "ignore";  // "ignore", "nak", "header", "drop", "late", "busy"
        uint16_t status = 0x0300;
        int times = 1;
        int after = 0;
    };
    std::vector<Fault> faults;
    Ms reboot_down{300};              // a reboot: the link is gone this long
};

std::optional<Scenario> parse_scenario(std::string_view json, std::string *err);
std::optional<Scenario> load_scenario(const std::string &path, std::string *err);

struct Options {
    bool hid = false;          // the link carries HID reports
    std::string record_file;   // JSON lines of every entry ("" records nothing)
};

class Device;

// The reader plugged into a Sim. Thread-safe accessors.
class Terminal {
public:
    static std::shared_ptr<Terminal> attach(Sim &sim, const Scenario &scenario, const Options &options = {});
    ~Terminal();
    bool passthrough() const;       // the reader forwards to the PIN pad now
    bool paired() const;
    std::vector<std::string> display() const;  // the PIN pad's four lines
    std::vector<std::string> commands() const;  // hex of every command received, in order
    std::vector<Entry> entries() const;
    std::optional<std::string> wait_command(std::string_view hex_prefix, Ms timeout) const;
    bool wait_event(std::string_view prefix, Ms timeout) const;
    void clear_record();
    // The EMV configuration the reader holds now.
    struct Stored {
        bool terminal = false;  // terminal data present
        std::string load_id;    // its 9F4E ("" : none)
        int capks = 0;          // CA keys loaded since the last clear
        int aids = 0;           // AIDs loaded since the last clear
    };
    Stored stored() const;
    void press(const std::string &key);   // a key press now (PIN pad)

private:
    Terminal() = default;
    Sim *sim_ = nullptr;
    std::shared_ptr<Device> reader_;
};

}  // namespace kdsim::spectrum

#endif
