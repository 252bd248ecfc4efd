// Inside the RBA terminal: the record, the seam to the transport (Host), and
// the terminal itself (Core), which runs on one thread: the Sim's, or the
// fuzz target's. Core never blocks; what it does later goes through
// Host::after, and every timer it sets checks on firing that the link or
// the transaction it was set for is still the current one.
#ifndef KDSIM_RBA_INTERNAL_H
#define KDSIM_RBA_INTERNAL_H

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "kdsim/rba.h"
#include "../plugin.h"
#include "../record.h"

namespace kdsim::rba {

// The pieces every plug-in shares (plugin.h).
using plugin::bytes_of;
using plugin::hex_of;
using plugin::Host;
using plugin::split;
using plugin::starts;
using plugin::text_of;
using plugin::upper;

// ------------------------------------------------------------------ readings
// How this terminal writes what the messages leave open. Each is one place.

// 09 card status: "09." + six characters + the card's state letter.
constexpr const char *kCardStatusPad = "000000";
constexpr char kCardInserted = 'I';
constexpr char kCardRemoved = 'R';
// 33.01 EMV status: "33.01." + "0000" + 30 filler characters + the step
// letter, so that after "33." the card's state letter is at index 10 and
// the step at index 37 (after the two status digits, 32 characters).
constexpr size_t kStatusCardIndex = 10;
constexpr size_t kStatusStepIndex = 37;
constexpr char kNoStep = '0';
// Status field of the terminal's 33 messages: two status digits and "00".
constexpr const char *kEmvOk = "0000";
constexpr const char *kEmvFailed = "0100";
// The kernel's result when the card leaves in the middle of a transaction.
constexpr const char *kRemovedResult = "D";
constexpr const char *kRemovedError = "CRPRE";
// ... when the POS stops it (33.09 "A"): the transaction is complete.
constexpr const char *kStoppedResult = "C";
// ... when a 33.04 arrives with no transaction to decide.
constexpr const char *kNoTxnResult = "E";
// 04 set payment type answer.
constexpr const char *kPaymentTypeOk = "04.0";
// 60/61 statuses.
constexpr char kConfigOk = '2';
constexpr char kConfigFailed = '3';
// 62 final answers.
constexpr char kUploadOk = '0';
constexpr char kUploadFailed = '1';
// 63: "63." + status + the path as asked + FS + CRC-32 in 8 upper-case hex digits.
constexpr char kFileFound = '0';
constexpr char kFileAbsent = '1';
// 29 variable answers.
constexpr char kVarFound = '2';
constexpr char kVarMissing = '6';
// 11 status when idle and while a card request or chip transaction runs.
constexpr const char *kStatusIdle = "00";
constexpr const char *kStatusBusy = "01";
// 23 answer when the cardholder cancels: status only.
constexpr const char *kCardCanceled = "2";
// Directory a 63 path may name before the file name.
constexpr const char *kHostDir = "/HOST/";
// HID: report id, report length, payload per report.
constexpr uint8_t kHidReportId = 2;
constexpr size_t kHidReport = 32;
constexpr size_t kHidPayload = 30;
// Limits of what one transfer may hold.
constexpr size_t kMaxFile = 16u << 20;
constexpr size_t kMaxPrint = 1u << 20;

// ------------------------------------------------------------------ helpers

uint32_t crc32_of(const Bytes &data);
// Parses "123", "-123": cents; -1 when not a number.
int64_t parse_amount(std::string_view s);
// Escaped file data (0xFF pairs) back to bytes; false on a bad escape.
bool unescape_file_data(const Bytes &in, Bytes &out);

// Track data and EMV lists of a card, as this terminal writes them.
struct CardData {
    // The card's tracks without sentinels.
    static std::string track1(const Card &c);
    static std::string track2(const Card &c);
    // The data of a 23/87 card answer after status and entry mode, for the
    // encryption kind (1 None, 2 CardShield, 3 TransArmor, 4 On-Guard,
    // 5 IngenicoDUKPT; anything else as None).
    static std::string swipe(const Card &c, int encryption);
    static std::string keyed(const Card &c, int encryption);
    // One RBA TLV list field: "T" tag ":" length ":" type data.
    static std::string field(char type_letter, const std::string &tag, char data_type, const std::string &data);
};

// The encryption kind of a configuration 91.1 value.
int encryption_kind(const std::string &value);

// ---------------------------------------------------------------------- core

class Core : public plugin::FrameLink<Core, Scenario> {
    friend class plugin::FrameLink<Core, Scenario>;

public:
    Core(Host &host, Scenario scenario, const Options &options, std::shared_ptr<Recorder> record);

    // ---- from the transport
    void on_connect();
    void on_disconnect();
    void on_unit(const kdsim::Unit &u);

    // ---- from the test
    void swap(const UnitData &unit);
    void swap_next();
    void present_card(const Card &card);
    void insert_card(const Card &card);
    void remove_card();
    void send_message(const std::string &payload);
    void reboot();

    UnitData unit() const { return sc_.unit; }
    std::string config(const std::string &key) const;
    std::string variable(const std::string &number) const;
    std::optional<File> file(const std::string &name) const;
    const std::vector<std::string> &printed() const { return printed_; }
    const std::string &display() const { return display_; }
    bool card_in_reader() const { return inserted_.has_value(); }
    int64_t amount() const { return amount_; }
    const std::string &txn_type() const { return txn_type_; }

    // Bytes held in queues, transfers and stores: the fuzz target's bound.
    size_t footprint() const;

private:
    // ---- link layer (what FrameLink asks of it)
    size_t piece_limit() const { return opt_.hid ? kHidPayload : 0; }
    void wrap_piece(Bytes &piece) const;
    struct ReplyStyle : plugin::Style {
        bool gs = false;
        std::optional<std::string> answer;  // replaces the answer
    };
    void frame_in(const kdsim::Unit &u);
    void handle(const std::string &payload);
    // An answer to the message being handled, in the style its fault asks
    // for, extra later than the reply delay.
    void reply(const std::string &payload, Ms extra = Ms(0));
    void send_later(const std::string &payload, Ms delay);  // the terminal's own message
    void reset_link();
    void reconnect_loop();
    void reboot_after(Ms extra);

    // ---- messages
    void msg_reset(const std::string &body);
    void msg_unit_data();
    void msg_status();
    void msg_amount(const std::string &body);
    void msg_txn_type(const std::string &body);
    void msg_15(const std::string &body);
    void msg_signature(const std::string &body);
    void msg_input(const std::string &body);
    void msg_card_request(const std::string &id, const std::string &body);
    void msg_form(const std::string &body);
    void msg_set_var(const std::string &body);
    void msg_get_var(const std::string &body);
    void msg_pin(const std::string &body);
    void msg_payment_type(const std::string &body);
    void msg_config_write(const std::string &body);
    void msg_config_read(const std::string &body);
    void msg_file_block(const std::string &body);
    void msg_find_file(const std::string &body);
    void msg_print(const std::string &body);
    void msg_reboot();

    // ---- cards and the EMV kernel (payment.cpp)
    enum class K {
        idle,
        wait_init,       // contact card read, 33.00 expected
        wait_amount,     // stopped at F
        wait_host_data,  // track-2 data sent; waits for the POS's amount (13.)
        stop_h,          // stopped at H, waits for a resume
        stop_pin,        // stopped at N or O
        stop_p,          // stopped at P
        verifying,       // between two steps of its own (cardholder verification, the next message)
        wait_decision,   // 33.03 sent, waits for 33.04
        stop_u,          // stopped at U
        done,            // result given
        cless,           // contactless kernel running on its own
    };
    void msg_emv(const std::string &body);
    void emv_resume(char action, const std::string &body);
    void answer_card_request();
    void present(const Card &card);
    void start_contact(const Card &card);
    void start_cless(const Card &card);
    void kernel_track2();
    void kernel_after_host_data();
    void kernel_pin_done();
    void kernel_decide();
    void kernel_result(const std::string &letter, const std::string &error);
    void kernel_stop(char step, K state);
    void end_at_u();   // the POS's resume at U ends the transaction
    void kernel_later(Ms delay, std::function<void()> fn);   // dropped when the transaction changes
    void abort_transaction();
    void schedule_removal();
    void take_card_out();
    void card_status(char state);
    std::string emv_list(int which) const;  // the TLV list of 33.02, 33.03 or 33.05
    std::string status_record(char step) const;
    int encryption() const;
    bool stop_at(char step) const { return stops_.count(step) != 0; }
    Card next_card(bool take);  // of swipes when the request allows the swipe alone and there are some

    // ---- helpers
    void set_display(const std::string &text);
    void save_file(const std::string &name, const Bytes &data);
    void defaults();
    void apply_scenario_stores();

    Options opt_;
    size_t next_unit_ = 0;

    // link
    ReplyStyle *style_ = nullptr;       // while a message is handled
    std::string nak_replay_;            // the frame NAKed with its answer, expected again
    bool rebooting_ = false;
    uint64_t reconnect_gen_ = 0;

    // stores
    std::map<std::pair<long, long>, std::string> config_;
    std::map<std::string, std::string> vars_;
    std::map<std::string, File> files_;
    std::vector<std::string> printed_;
    std::string display_;
    std::string txn_type_;
    int64_t amount_ = -1;

    // transfers
    bool upload_active_ = false, upload_failed_ = false, upload_ogz_ = false;
    std::string upload_name_;
    Bytes upload_data_;
    unsigned upload_next_ = 1;
    bool print_active_ = false;
    std::string print_data_;

    // cards
    size_t next_card_ = 0;
    size_t next_swipe_ = 0;
    std::optional<Card> presented_;     // from present_card()
    std::optional<Card> inserted_;      // the chip card in the reader
    bool request_pending_ = false;
    std::string request_id_;            // "23" or "87"
    std::string request_letters_;
    uint64_t request_gen_ = 0;
    uint64_t removal_gen_ = 0;
    std::optional<Card> active_;        // the card of the chip transaction
    bool active_cless_ = false;
    K k_ = K::idle;
    uint64_t kgen_ = 0;                 // the chip transaction's generation
    std::set<char> stops_;              // steps at which the kernel stops and reports (33.00)
    char step_ = kNoStep;               // the step it stopped at
    std::vector<std::string> host_fields_;  // the 33.04 fields but D1004
    std::string result_letter_, result_error_;
    unsigned atc_ = 0x0010;
};

}  // namespace kdsim::rba

#endif
