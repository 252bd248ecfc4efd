// Inside the TCPX terminal: the readings this terminal takes where the
// messages leave room, and the terminal itself (Core), which runs on one
// thread: the Sim's, or the fuzz target's. Core never blocks; what it does
// later goes through Host::after, and every timer it sets checks on firing
// that the link, the session or the wait it was set for is still the
// current one.
#ifndef KDSIM_TCPX_INTERNAL_H
#define KDSIM_TCPX_INTERNAL_H

#include <deque>
#include <optional>

#include "kdsim/tcpx.h"
#include "../plugin.h"
#include "../record.h"

namespace kdsim::tcpx {

using plugin::Host;
using plugin::bytes_of;
using plugin::text_of;

// ------------------------------------------------------------------ readings
// How this terminal writes what the messages leave open. Each is one place.

// The byte between the status and the data of a "51" and a "5D" answer:
// "51" repeats its request letter, "5D" the asked sub-code.
constexpr char kSerialLead = 'S';
// The serial number field of "51": 16 characters, blank-filled.
constexpr size_t kSerialField = 16;
// "5D" 4: fields split by "/", each an identifier, a blank and a version;
// the application and the kernel come after these three.
constexpr const char *kVersionHead = "1000 0100/1001 0200/1002 0300";
constexpr unsigned kKernelId = 3065;
constexpr unsigned kAppId = 829635;
// "5D" 5: the second data byte.
constexpr char kContactlessYes = 'C';
constexpr char kContactlessNo = 'N';
// The load id table: one record of the id and zero bytes, 300 bytes in
// all; "60" 0 without a record is answered with status 1.
constexpr size_t kLoadIdRecord = 300;
constexpr char kLoadIdNone = '1';
// "6U" of a bitmap the terminal does not hold.
constexpr char kBitmapMissing = '3';
// Statuses of the text answers.
constexpr char kOk = '0';
constexpr char kFailed = '1';
// The card reader's answers: length 2, the command, the status.
constexpr uint8_t kCardOk = 0;
// VEGA: names in 12-byte fields (VEGA is the sender of its own packets),
// the message version, and the session statuses it answers with.
constexpr const char *kVegaName = "VEGA";
constexpr const char *kPosName = "PRAVINE";
constexpr size_t kNameField = 12;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kSessionOk = 0;
constexpr uint8_t kSessionNotOpen = 3;
constexpr uint8_t kSessionAlreadyOpen = 7;
// An EMV command outside a session is acknowledged with type 6 and this
// status ("no open session").
constexpr uint8_t kAckNoSession = 3;
// Packet types and session commands.
constexpr uint8_t kTypeRequest = 4, kTypeAck = 5, kTypeAckStatus = 6;
constexpr uint8_t kCmdOpen = 2, kCmdClose = 3, kCmdAutoinit = 16;
// Card reader commands: wait for insert (sub-commands: removal, cancel).
constexpr uint8_t kCardInsert = 7, kSubRemoval = 12, kSubCancel = 18;
// Waits for a card: swipe (4/3), insert (7/7), hybrid (5/3, the iUP250).
constexpr uint8_t kCardSwipe = 4, kCardHybrid = 5, kSubSwipe = 3, kSubInsert = 7;
// VEGA's init data: EMV_INIT with sub-code 255 carries a chunk; VEGA
// answers EMV_INIT with reason 10 (send more), 1 (taken) or 176 (a chunk
// of the wrong size). More than kInitMax bytes in all are refused.
constexpr uint8_t kScodeInit = 0, kSubInitData = 255;
constexpr uint8_t kInitMore = 10, kInitDone = 1, kInitSizeMismatch = 176;
constexpr size_t kInitMax = 1 << 20;
// What one message may hold: a display's text is kept to this many bytes.
constexpr size_t kMaxShown = 1024;

// ---------------------------------------------------------------------- core

// Its frames: as they go on the wire (payload) and as the record shows
// them (shown: an F0/F1 packet decoded).
using plugin::Out;

class Core : public plugin::FrameLink<Core, Scenario> {
    friend class plugin::FrameLink<Core, Scenario>;

public:
    Core(Host &host, Scenario scenario, std::shared_ptr<Recorder> record);

    // ---- from the transport
    void on_connect();
    void on_disconnect();
    void on_unit(const kdsim::Unit &u);

    // ---- from the test
    void scenario_changed();  // and a new list of keys or menu choices starts at its first
    void swap(const Identity &identity);
    void swap_next();
    void insert_card();
    void remove_card();
    void send_vega(const VegaMessage &m);
    void send_message(const std::string &payload);

    const Identity &identity() const { return sc_.identity; }
    const std::string &loadid() const { return loadid_; }
    bool session_open() const { return session_open_; }
    bool card_in_reader() const { return card_in_; }
    const std::string &display() const { return display_; }
    const std::string &datetime() const { return datetime_; }
    const Bytes &init_data() const { return init_loaded_; }
    unsigned beeps() const { return beeps_; }
    uint8_t vega_seq() const { return vega_seq_; }
    int last_command_seq() const { return last_cmd_seq_; }

    // Bytes held in queues and stores: the fuzz target's bound.
    size_t footprint() const;

private:
    // ---- link layer (what FrameLink asks of it)
    // What the fault of the message being answered does to its answer.
    struct Style : plugin::Style {
        std::optional<int> status;
        std::optional<std::string> garbage;
        bool no_vega_ack = false;
        std::optional<uint8_t> vega_ack_status;
        bool vega_ack_twice = false;
        bool vega_repeat = false;
        bool vega_no_resend = false;
    };
    void frame_in(const kdsim::Unit &u);
    void handle(const std::string &payload, const std::string &key, const Bytes &packet);
    void reply_text(const std::string &payload);
    void reply_packet(const char *id, const Bytes &packet);
    void reply(Out o);

    // ---- text commands
    void msg_cancel();
    void msg_serial(const std::string &body);
    void msg_info(const std::string &body);
    void msg_display(const std::string &body);
    void msg_beep();
    void msg_image(const std::string &body);
    void msg_loadid(const std::string &body);
    void msg_datetime(const std::string &body);
    void msg_reboot();
    void msg_pin(const std::string &body);
    void msg_menu(const std::string &body);
    void key_prompt();
    // Whether the customer has a key to press at the next prompt.
    bool key_left() const;

    // ---- card reader
    void card_command(const Bytes &packet);
    void card_answer(uint8_t command, uint8_t status);
    void removal_done();
    void card_wait(uint8_t command);
    void card_present(uint8_t command);
    void card_waits_clear();

    // ---- VEGA
    struct VegaOut {
        VegaMessage m;
        uint8_t seq = 0;
        bool twice = false;
        bool no_resend = false;
    };
    void vega_packet(const Bytes &packet);
    void session_command(uint8_t command);
    void emv_command(const Bytes &packet);
    void vega_ack_in(uint8_t seq);
    void vega_ack_out(uint8_t seq);
    void vega_queue(const VegaMessage &m, bool twice, bool no_resend);
    void vega_pump();
    void vega_transmit();
    void vega_drop();
    bool init_chunk(uint8_t sub, const Bytes &data);
    Bytes vega_bytes(const VegaOut &o) const;

    size_t next_identity_ = 0;

    // link
    Style *style_ = nullptr;        // while a message is handled

    // stores
    std::string loadid_;
    std::string display_;
    unsigned beeps_ = 0;
    std::string datetime_;

    // the customer
    bool key_waiting_ = false;
    uint64_t key_gen_ = 0;
    size_t next_key_ = 0;
    size_t next_menu_ = 0;
    std::vector<char> keys_given_;          // the lists next_key_ and next_menu_ count in
    std::vector<unsigned> choices_given_;
    bool rebooting_ = false;

    // card waits: swipe (4), insert (7), hybrid (5)
    bool wait_swipe_ = false, wait_insert_ = false, wait_hybrid_ = false;
    uint64_t card_gen_ = 0;

    // VEGA init data
    Bytes init_buf_;
    Bytes init_loaded_;

    // card reader
    bool card_in_ = false;
    bool removal_waiting_ = false;
    uint64_t removal_gen_ = 0;

    // VEGA
    bool session_open_ = false;
    uint8_t vega_seq_ = 0;          // of its next message
    int last_cmd_seq_ = -1;         // of the last EMV command taken
    std::deque<VegaOut> vega_q_;
    std::optional<VegaOut> vega_outstanding_;
    bool vega_scheduled_ = false;   // the next message waits for its delay
    int vega_resends_ = 0;
    uint64_t vega_gen_ = 0;
};

}  // namespace kdsim::tcpx

#endif
