// kdsim's ID TECH Augusta reader (kdsim --protocol augusta): plays the
// reader's side of its USB HID commands from a scenario: what it says of
// itself, an EMV transaction left open from before, the card that is
// swiped or inserted and what its chip answers, the terminal data with its
// load identifier, the clock, the EMV configuration it stores (with a
// refusal on demand) and its bootloader, into which it reboots for a
// firmware update (re-enumerating as "Bootloader0001") and out of which it
// comes back with the new firmware. It records every command it received
// ("msg" entries, the command's bytes as hexadecimal text) and what it did
// ("event" entries).
//
// Threads: the reader's state lives on its Sim's thread; the calls below
// may be made from any thread. A Reader must not be used after its Sim.
//
//   auto sim = kdsim::Sim::hid(kdsim::idtech::hid_options(kdsim::idtech::kAugustaProduct, "AUG1"));
//   auto reader = kdsim::augusta::Reader::attach(*sim, kdsim::augusta::Scenario(), {});
#ifndef KDSIM_AUGUSTA_H
#define KDSIM_AUGUSTA_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kdsim/idtech.h"
#include "kdsim/kdsim.h"
#include "kdsim/record.h"

namespace kdsim::augusta {

struct Scenario {
    // What the reader says of itself.
    std::string serial = "AUG0012345";                          // serial number (784602)
    std::string firmware = "ID TECH Augusta USB-HID V1.01.003";  // 7831
    std::string new_firmware = "ID TECH Augusta USB-HID V1.02.000"; // 7831 after a firmware update
    std::string model = "IDT Augusta";                           // 784620
    std::string kernel = "EMV Common L2 V1.10.037";              // 72460802
    // The terminal data held (72460201): its load identifier (9F4E) as
    // hexadecimal text; "" with has_terminal false: no terminal data.
    bool has_terminal = true;
    std::string loadid = "4C4F41443031";
    bool has_capks = true;       // 72460404 clears keys (else NAK F204)
    bool has_aids = true;        // 72460104 clears AIDs (else NAK F200)
    // An EMV transaction left open from before: the serial number query is
    // refused (NAK 6A01) until the host cancels it (724606).
    bool orphaned_emv = false;
    // A swipe: polls answered "no card data yet" (NAK 8500) before the
    // card data; -1: the card never comes. silent: polls go unanswered.
    int swipe_after_polls = 1;
    bool swipe_silent = false;
    idtech::Swipe card;          // the swiped card (the default: a Visa, CardShield)
    // The inserted chip card: result codes of start, continue and complete
    // (complete "host": approve when the host's 8A is "00", else decline);
    // a start result 0007 or 0011 carries the swiped card's data.
    uint16_t start_result = 0x0010;
    uint16_t continue_result = 0x0004;
    std::string complete_result = "host";
    int lcd_messages = 1;        // LCD output messages before the start's, continue's and complete's replies
    bool use_chip_reader = false; // the LCD message shows "USE CHIP READER" (a swipe of a chip card)
    uint8_t lcd_mode = 0x03;      // the start's LCD messages' display mode (03 message, 01 menu...)
    int removal_polls = 1;       // card status polls answering "seated" after the payment
    // The bootloader.
    uint16_t block_size = 1024;
    // The reader goes away for its firmware update and its bootloader never
    // shows up (until come_back() plugs the reader in again).
    bool bootloader_missing = false;
    Ms reboot_down{200};         // unplugged this long when it reboots
    // Refused commands: every command starting with refuse_command or one
    // of refuse_commands (hex text; "" : none) is answered NAK
    // refuse_status, and changes nothing; refuse_commands only from the
    // refuse_from-th command that matches them on (those before pass).
    std::string refuse_command;
    std::vector<std::string> refuse_commands;
    int refuse_from = 1;
    uint16_t refuse_status = 0x6A01;
    // Commands starting with one of these (hex text) are not answered.
    std::vector<std::string> ignore_commands;
    // A reader busy when a command starting with one of these comes (once
    // for each): the command is answered only once the host has sent it
    // again, and that copy goes unanswered.
    std::vector<std::string> busy_commands;
    // EMV commands (72460501, 72460502, 72460503) starting with one of
    // these get their ACK (and LCD messages) but never their reply.
    std::vector<std::string> ack_only;
};

// Reads a scenario file (JSON; members as in Scenario, "card" with
// "track1", "track2", "serial", "encryption" and "fallback").
std::optional<Scenario> load_scenario(const std::string &path, std::string *err);

struct Options {
    std::string record_file;     // JSON lines of every entry ("" records nothing)
    HidOptions identity;         // the reader's USB identity (for the way back from the bootloader)
};

class Reader : public idtech::Reader, public std::enable_shared_from_this<Reader> {
public:
    static std::shared_ptr<Reader> attach(Sim &sim, Scenario scenario, const Options &options = {});
    explicit Reader(Sim &sim, Scenario scenario, const Options &options);
    ~Reader() override;

    void on_command(Sim &sim, const Bytes &data) override;

    void update(const std::function<void(Scenario &)> &change);
    bool in_bootloader() const;
    // What the reader holds now.
    struct Stored {
        int capks = 0;           // CA public keys
        int aids = 0;            // AIDs
        std::string major;       // major terminal configuration "1".."5" ("" : never set)
        bool has_terminal = false;
        Bytes terminal;          // the terminal data as 72460201 answers it (count and TLVs)
        bool msr_led_host = false; // the host controls the MSR LED
    };
    Stored stored() const;
    std::vector<Entry> entries() const;
    std::vector<std::string> received() const;  // commands as hexadecimal text, in order
    std::optional<std::string> wait_in(std::string_view hex_prefix, Ms timeout) const;
    bool wait_event(std::string_view prefix, Ms timeout) const;
    std::string transcript() const;
    // The firmware file bytes received through the bootloader (headers,
    // data blocks and footer, in order).
    Bytes firmware_received() const;

    struct State;

private:
    Sim &sim_;
    std::unique_ptr<State> st_;
};

}  // namespace kdsim::augusta

#endif
