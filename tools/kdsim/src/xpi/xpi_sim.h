// Inside the XPI terminal: the readings it makes where the protocol leaves
// room, the seam to the transport (Host), and the terminal itself (Core),
// which runs on one thread: the Sim's, or the fuzz target's. Core never
// blocks; what it does later goes through Host::after, and every timer it
// sets checks on firing that the link or the request it was set for is
// still the current one.
#ifndef KDSIM_XPI_SIM_H
#define KDSIM_XPI_SIM_H

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "kdsim/xpi.h"
#include "plugin.h"
#include "record.h"

namespace kdsim::xpi {

// ------------------------------------------------------------------ readings
// How this terminal fills what the commands leave open. Each is one place.

// Commands that carry a 16-bit big-endian length after their id.
constexpr const char *kLengthCommands[] = {"C30", "C32", "C34", "C36", "D11", "D14",
                                           "D15", "D17", "D19", "D21", "D23"};
// S20 answer when the POS cancels the swipe (S00200).
constexpr const char *kSwipeCanceled = "03";
// C31 status when the POS cancels the card entry (S00200).
constexpr const char *kEntryCanceled = "08";
// EMV answer status of a command that comes out of order.
constexpr const char *kPreviousStepMissing = "04";
// ... of a command whose body does not read.
constexpr const char *kInvalidFormat = "02";
// The byte that ends a track's text in a C2 field of C31 status 21.
constexpr char kTrackEnd = '\0';
// Value of the first C2 field of C33 (the driver skips it).
constexpr const char *kC33First = "\x01";
// The byte after C33's chip data.
constexpr char kC33Trailer = '\0';
// The S20 answer's third field (the driver skips it).
constexpr const char *kSwipeFieldC = "";
// E07: encryption type, data type, and the byte between it and the Base64.
constexpr const char *kE07Encryption = "08";
constexpr const char *kE07DataType = "02";
constexpr char kE07Skipped = static_cast<char>(FS);
// E07 when there is no card data to give.
constexpr const char *kE07NoData = "01";
// The format word of the E07 payload.
constexpr uint32_t kE07Format = 0x02000000;
// Limits of what a message may hold.
constexpr size_t kMaxFrame = 64u << 10;

// The pieces every plug-in shares (plugin.h).
using plugin::bytes_of;
using plugin::Host;
using plugin::starts;
using plugin::text_of;

// ------------------------------------------------------------------ helpers

// Hex text to bytes; false for anything but pairs of hex digits.
bool unhex(std::string_view hex, std::string &out);
inline std::string to_hex_text(std::string_view bytes) { return plugin::hex_of(bytes); }  // upper case
std::string base64(std::string_view bytes);
// A BER-TLV element: tag (hex text), its length, the value.
std::string tlv(std::string_view tag_hex, std::string_view value);
// The BER length field of n.
std::string ber_length(size_t n);
// Digits as BCD bytes (an odd count gets a leading 0; F kept as padding).
std::string bcd(std::string_view digits);
// A PAN with all but the first six and the last four digits as '*'.
std::string mask_pan(const std::string &pan);

// Tracks of a card, with sentinels.
std::string track1_of(const Card &c);
std::string track2_of(const Card &c);

// ---------------------------------------------------------------------- core

class Core : public plugin::FrameLink<Core, Scenario> {
    friend class plugin::FrameLink<Core, Scenario>;

public:
    Core(Host &host, Scenario scenario, std::shared_ptr<Recorder> record);

    // ---- from the transport
    void on_connect();
    void on_disconnect();
    void on_unit(const kdsim::Unit &u);

    // ---- from the test
    void scenario_changed();  // and the entry answers start again
    void present_card(const Card &card);
    void swap(const Info &info);
    void swap_next();
    void send_message(const std::string &payload);
    void send_eot();

    const Info &info() const { return sc_.info; }
    const std::string &idle_prompt() const { return idle_; }
    const std::string &display() const { return display_; }
    bool request_pending() const { return request_ != Request::none; }
    int64_t amount() const { return amount_; }

    std::shared_ptr<const bool> download_flag() const { return download_; }
    const std::map<std::string, std::string> &files() const { return files_; }
    bool download_mode() const { return *download_; }

    // Bytes held in queues and stores: the fuzz target's bound.
    size_t footprint() const;

private:
    // ---- link (what FrameLink asks of it)
    using Out = plugin::Out;
    using Style = plugin::Style;
    void frame_in(const kdsim::Unit &u);
    void handle(const std::string &payload);
    void reply(const std::string &payload);

    // ---- device commands (core.cpp)
    void cmd_cancel(bool answer_pending);
    void cmd_info();
    void cmd_encryption();
    void cmd_keyid();
    void cmd_display(const std::string &body);
    void cmd_reboot();

    // ---- entry prompts (entry.cpp)
    const std::string &take_answer(const std::vector<std::string> &list, size_t &next);
    void cmd_input(const std::string &body);
    void cmd_pin(const std::string &body);
    void cmd_keyed(const std::string &body);
    void cmd_list(const std::string &body);
    void cmd_confirm(const std::string &body);
    void cmd_remove();
    size_t input_next_ = 0, select_next_ = 0, confirm_next_ = 0;

    // ---- download mode (download.cpp)
    void enter_download();
    void leave_download(const std::string &why);
    void download_unit(const kdsim::Unit &u);
    void download_packet(const std::string &p);
    void download_write(const std::string &data, bool etx);
    void cmd_termid(const std::string &body);
    void cmd_set_encryption(const std::string &body);
    std::shared_ptr<bool> download_ = std::make_shared<bool>(false);
    std::map<std::string, std::string> files_;
    std::string dl_name_, dl_data_;
    size_t dl_size_ = 0;
    bool dl_open_ = false;
    int enq_ignored_ = 0;  // ENQs left unanswered so far (download.ignore_enq)

    // ---- EMV tables (load.cpp)
    std::string d_status(const std::string &cmd) const;
    void d_answer(const std::string &cmd);
    void cmd_d(const std::string &cmd, const std::string &body);
    bool answer_busy();  // S95 while the load is taken: "99"
    std::map<int, std::pair<int, int>> tables_;  // kind: declared, written
    std::set<std::string> est_rids_;
    std::vector<std::string> capk_files_;
    size_t capk_keys_ = 0;
    int busy_left_ = 0;

    // ---- cards and EMV (emv.cpp)
    enum class Request { none, swipe, entry, keyed };
    enum class Emv_step { idle, prompted, entered, continued, read, done };
    void cmd_d30(const std::string &body);
    void cmd_swipe(const std::string &body);
    void cmd_entry(const std::string &body);
    void cmd_continue(const std::string &body);
    void cmd_read(const std::string &after_id);
    void cmd_script(const std::string &body);
    void cmd_complete(const std::string &body);
    void cmd_encrypted();
    void await_card(Request kind);
    void answer_card(const Card &card);
    Card next_card(bool take);
    std::string length_reply(const char *id, const std::string &status, const std::string &data) const;
    std::string entry_tlv(const Card &card) const;
    std::string swipe_answer(const Card &card) const;
    bool transarmor() const;

    size_t next_unit_ = 0;

    // link
    Style *style_ = nullptr;
    bool rebooting_ = false;

    // state
    std::string idle_;
    std::string display_;
    int64_t amount_ = -1;

    // cards
    size_t next_card_ = 0;
    std::optional<Card> presented_;
    Request request_ = Request::none;
    uint64_t request_gen_ = 0;
    std::optional<Card> card_;      // the card of the transaction under way
    enum class Read { none, tracks, chip, keyed };
    Read read_ = Read::none;        // what of it went to the POS (E06 gives it encrypted)
    std::string keyed_pan_;         // the account of the last keyed entry (Read::keyed)
    Emv_step step_ = Emv_step::idle;
    size_t scripts_ = 0;            // issuer scripts received since the continuation
    unsigned atc_ = 0x0021;
};

}  // namespace kdsim::xpi

#endif
