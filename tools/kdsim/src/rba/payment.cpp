// The RBA terminal's payment side: the card request (23./87.) answered with
// the scenario's card, and the chip card's EMV kernel. The contact kernel
// stops and reports (33.01) at the steps the POS listed in its 33.00
// message: F before the amount, H after the track-2 data (for the POS's
// tags, payment type and amount), N or O for PIN entry, P after it, U after
// the result; the contactless kernel runs on its own after the tap. The
// kernel sends its own messages kernel_delay apart; every one of them is
// dropped when the transaction it belongs to has ended meanwhile.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "kstd/codec.h"
#include "rba_internal.h"

namespace kdsim::rba {

namespace {

const std::string kFs(1, static_cast<char>(FS));

// The letter a request must list for this kind of card. Both contactless kinds share C here, while
// entry_mode() tells them apart as E and C. Kinds without an interface, such as none and cancel,
// give 0, which makes answer_card_request() skip the check.
char interface_letter(Card::Kind k)
{
    switch (k) {
    case Card::Kind::swipe: return 'M';
    case Card::Kind::chip: return 'S';
    case Card::Kind::contactless_chip:
    case Card::Kind::contactless_msd: return 'C';
    case Card::Kind::keyed: return 'H';
    default: return 0;
    }
}

char entry_mode(Card::Kind k)
{
    switch (k) {
    case Card::Kind::swipe: return 'M';
    case Card::Kind::chip: return 'S';
    case Card::Kind::contactless_chip: return 'E';
    case Card::Kind::contactless_msd: return 'C';
    case Card::Kind::keyed: return 'H';
    default: return 'M';
    }
}

// Builds an RBA TLV list; a T field set again replaces the earlier one.
struct List {
    std::vector<std::string> fields;
    // The search prefix ends with the colon, so tag 9F2 cannot match a stored 9F27. A match is
    // overwritten in place and keeps its position in the list. This relies on CardData::field()
    // starting its text with type, tag and colon.
    void put(char type, const std::string &tag, char data_type, const std::string &data)
    {
        const std::string head = std::string(1, type) + tag + ":";
        const std::string f = CardData::field(type, tag, data_type, data);
        for (std::string &old : fields)
            if (starts(old, head)) {
                old = f;
                return;
            }
        fields.push_back(f);
    }
    void t(const std::string &tag, const std::string &hex) { put('T', tag, 'h', hex); }
    void ta(const std::string &tag, const std::string &ascii) { put('T', tag, 'a', ascii); }
    void d(const std::string &tag, const std::string &ascii) { put('D', tag, 'a', ascii); }
    // Appends the fields as they are, without the replacement that put() does, so a tag already in
    // the list can appear twice.
    void raw(const std::vector<std::string> &more) { fields.insert(fields.end(), more.begin(), more.end()); }
    std::string text() const
    {
        std::string out;
        for (size_t i = 0; i < fields.size(); ++i)
            out += (i ? kFs : "") + fields[i];
        return out;
    }
};

// Upper-case hex padded with zeros on the left: 26 with 4 digits gives 001A. The width is a
// minimum, so a larger value comes out longer and is not cut.
std::string hex_number(uint64_t v, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

// Hex text to bytes; "" when it is not hex.
std::string ascii_of_hex(const std::string &hex)
{
    std::string out;
    if (hex.size() % 2)
        return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // One bad digit discards the whole result, not just the rest: 3030 gives "00", while 30G0
        // gives an empty string.
        const int hi = K_hex_digit_value(hex[i]), lo = K_hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::string();
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// An application cryptogram that changes with the transaction counter.
std::string cryptogram(const std::string &pan, unsigned atc, char kind)
{
    // A repeatable hash, not real EMV cryptography: counter and kind seed it, then each PAN
    // character is mixed in by xor and multiply, wrapping at 64 bits. The kind keeps values of one
    // transaction apart: emv_list() uses Q, T and A for 9F26 and U for 9F37.
    uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(atc) << 8) ^ static_cast<unsigned char>(kind);
    for (unsigned char c : pan)
        h = (h ^ c) * 1099511628211ull;
    return hex_number(h, 16);
}

}  // namespace

// Looked up in the configuration on each call, so a changed setting takes effect with the next
// message built. A missing entry is passed on as an empty string.
int Core::encryption() const
{
    const auto it = config_.find({91, 1});
    return encryption_kind(it == config_.end() ? std::string() : it->second);
}

// Returns the scenario's next card; with take false it only peeks, so a card that is refused or
// has to wait stays next in line. Swipes and other cards have separate positions.
Card Core::next_card(bool take)
{
    // Asked to swipe, the cardholder swipes, whatever else the card can do.
    const bool swipe_alone = !request_letters_.empty() && request_letters_.find_first_not_of('M') == std::string::npos;
    const bool swipe = swipe_alone && !sc_.swipes.empty();
    const std::vector<Card> &list = swipe ? sc_.swipes : sc_.cards;
    size_t &next = swipe ? next_swipe_ : next_card_;
    if (list.empty())
        return Card();
    // The last card repeats once the list is used up. With two cards the position runs 0, 1, 2 and
    // stops there, and min(2, 1) picks the second card again.
    const Card c = list[std::min(next, list.size() - 1)];
    if (take && next < list.size())
        ++next;
    return c;
}

// --------------------------------------------------------- card requests

void Core::msg_card_request(const std::string &id, const std::string &body)
{
    // prompt FS form FS "1" FS interface letters
    const std::vector<std::string> f = split(body, static_cast<char>(FS));
    set_display(f[0]);
    request_pending_ = true;
    request_id_ = id;
    // A request without the fourth field leaves this empty, and answer_card_request() then refuses
    // every card that has an interface letter.
    request_letters_ = f.size() > 3 ? f[3] : std::string();
    // Voids a delayed card still on its way for the previous request, which would otherwise answer
    // this one.
    ++request_gen_;
    answer_card_request();
}

// The card is kept when no request is pending or the request does not allow it, and is tried again
// at the next request. It goes ahead of the scenario's cards until it is taken.
void Core::present_card(const Card &card)
{
    presented_ = card;
    answer_card_request();
}

void Core::insert_card(const Card &card)
{
    inserted_ = card;
    inserted_->kind = Card::Kind::chip;
    // Cancels a removal timer left from an earlier card, which would otherwise pull out the new
    // one.
    ++removal_gen_;
    event("card inserted");
    answer_card_request();
}

void Core::remove_card()
{
    ++removal_gen_;
    take_card_out();
}

// Picks the card for the pending request: first the one in the reader, then one handed to
// present_card(), then the scenario's next. It runs after each event that could supply a card and
// does nothing when no request is open.
void Core::answer_card_request()
{
    if (!request_pending_)
        return;
    if (inserted_) {
        // The card in the reader is read as soon as the chip is asked for.
        if (request_letters_.find('S') != std::string::npos && k_ == K::idle)
            present(*inserted_);
        else
            event("the card in the reader waits to be taken out");
        return;
    }
    Card c;
    if (presented_) {
        c = *presented_;
    } else {
        c = next_card(false);
        if (c.manual) {
            event("the card waits for present_card()");
            return;
        }
    }
    // A refused card is not used up and the request stays open, so a later request with other
    // letters can still get it.
    const char letter = interface_letter(c.kind);
    if (letter && request_letters_.find(letter) == std::string::npos) {
        event(std::string("card not taken: the request does not allow ") + letter);
        return;
    }
    // The card is consumed here, after the manual and interface checks have passed and before any
    // delay. A delayed card whose request is replaced meanwhile is therefore already spent.
    if (presented_)
        presented_.reset();
    else
        next_card(true);
    // The request stays pending without a reply, so the POS goes on waiting and a card presented
    // later can still answer it.
    if (c.kind == Card::Kind::none) {
        event("no card is presented");
        return;
    }
    if (c.delay.count() <= 0) {
        present(c);
        return;
    }
    const uint64_t g = request_gen_;
    later(c.delay, [this, g, c] {
        if (g == request_gen_ && request_pending_)
            present(c);
    });
}

// Sends the answer to the card request and, for a chip that reads well, starts the kernel. Cancel
// and a bad status are dealt with first, so neither starts a transaction.
void Core::present(const Card &c)
{
    // The request is closed before anything is sent, so a second card or a timer still running
    // cannot answer it twice.
    request_pending_ = false;
    ++request_gen_;
    const std::string id = request_id_ + ".";
    const char mode = c.entry_mode.empty() ? entry_mode(c.kind) : c.entry_mode[0];
    const int enc = encryption();
    if (c.kind == Card::Kind::cancel) {
        reply(id + kCardCanceled);
        return;
    }
    if (c.status != "0") {
        reply(id + c.status + std::string(1, mode));
        if (c.kind == Card::Kind::chip) {
            // A chip that cannot be read stays in the reader until taken out.
            if (!inserted_) {
                inserted_ = c;
                event("card inserted");
            }
            schedule_removal();
        }
        return;
    }
    // With request id 23 and a swiped card this gives 23.0M, followed by the card data.
    const std::string head = id + "0" + std::string(1, mode);
    switch (c.kind) {
    case Card::Kind::swipe:
        // Data given in the scenario replaces the generated tracks, even when it is an empty
        // string.
        reply(head + (c.data ? *c.data : CardData::swipe(c, enc)));
        return;
    case Card::Kind::contactless_msd: {
        // The variable follows the card just tapped; erasing it keeps the previous card's 9F6E
        // from being read as this one's.
        const auto t = c.emv.tags.find("9F6E");
        if (t != c.emv.tags.end())
            vars_["000606"] = t->second;
        else
            vars_.erase("000606");
        reply(head + (c.data ? *c.data : CardData::swipe(c, enc)));
        return;
    }
    case Card::Kind::keyed:
        reply(head + (c.data ? *c.data : CardData::keyed(c, enc)));
        return;
    case Card::Kind::chip:
        if (!inserted_) {
            inserted_ = c;
            event("card inserted");
        }
        // A card left in the reader from the last sale is read again: the
        // removal that sale scheduled no longer applies.
        ++removal_gen_;
        // The chip reply carries no tracks unless the scenario gives data; the kernel sends them
        // later in 33.02.
        reply(head + (c.data ? *c.data : std::string()));
        start_contact(c);
        return;
    case Card::Kind::contactless_chip:
        reply(head + (c.data ? *c.data : enc == 1 ? std::string() : CardData::swipe(c, enc)));
        start_cless(c);
        return;
    default:
        return;
    }
}

// A negative delay leaves the card in the reader until remove_card() is called.
void Core::schedule_removal()
{
    if (!inserted_ || sc_.settings.removal_delay.count() < 0)
        return;
    // Each call takes a new number, so only the latest timer can remove the card. Inserting,
    // removing or reading a card again raises the number too and voids the timer.
    const uint64_t g = ++removal_gen_;
    host_.after(sc_.settings.removal_delay, [this, g] {
        if (g == removal_gen_)
            take_card_out();
    });
}

// The card_out_first setting decides whether the 09. status goes before or after the kernel's
// 33.05. The result list must be built before active_ is reset, since emv_list() reads the card
// from it.
void Core::take_card_out()
{
    if (!inserted_)
        return;
    inserted_.reset();
    event("card removed");
    const bool out_first = sc_.settings.card_out_first;
    if (out_first)
        card_status(kCardRemoved);
    // A transaction that is already done has reported its result, so taking the card out then
    // sends no second 33.05.
    if (active_ && !active_cless_ && k_ != K::idle && k_ != K::done) {
        // The kernel loses its card in the middle of the transaction.
        ++kgen_;
        result_letter_ = kRemovedResult;
        result_error_ = kRemovedError;
        send_later("33.05." + std::string(kEmvOk) + kFs + emv_list(5), Ms(0));
    }
    // A contactless transaction does not depend on the card in the reader, so its state is left
    // alone.
    if (!active_cless_) {
        k_ = K::idle;
        active_.reset();
        step_ = kNoStep;
    }
    if (!out_first)
        card_status(kCardRemoved);
}

void Core::card_status(char state) { send_later("09." + std::string(kCardStatusPad) + state, Ms(0)); }

// ---------------------------------------------------------------- kernel

void Core::kernel_later(Ms delay, std::function<void()> fn)
{
    // The step runs only if kgen_ has not moved since it was scheduled. Starting or aborting a
    // transaction, or losing the card in the middle of one, raises kgen_ and so drops the steps
    // still waiting.
    const uint64_t g = kgen_;
    later(delay, [this, g, fn = std::move(fn)] {
        if (g == kgen_)
            fn();
    });
}

// Resets what the last transaction left and raises the transaction counter. Nothing is scheduled
// here: the kernel waits in wait_init until the POS sends 33.00.
void Core::start_contact(const Card &card)
{
    active_ = card;
    active_cless_ = false;
    k_ = K::wait_init;
    ++kgen_;
    ++atc_;
    stops_.clear();
    step_ = kNoStep;
    host_fields_.clear();
    result_letter_.clear();
    result_error_.clear();
}

// Reuses the contact reset, then changes the state, so that a 33.00 is refused and the stop list
// stays empty. With a kernel delay of 100 ms and a PIN delay of 2000 ms, an online PIN card sends
// 33.02 at 100 ms and decides at 2200 ms.
void Core::start_cless(const Card &card)
{
    start_contact(card);
    active_cless_ = true;
    k_ = K::cless;
    kernel_later(sc_.settings.kernel_delay, [this] {
        if (!active_)
            return;
        send_later("33.02." + std::string(kEmvOk) + kFs + emv_list(2), Ms(0));
        const Ms wait = sc_.settings.kernel_delay + (active_->emv.cvm == "online_pin" ? sc_.pin.delay : Ms(0));
        kernel_later(wait, [this] { kernel_decide(); });
    });
}

std::string Core::status_record(char step) const
{
    std::string s = "01." + std::string(kEmvOk) + std::string(30, '0');
    // The index counts from the start of s, so it includes the leading "01." as well as the zeros.
    s[kStatusCardIndex] = inserted_ ? kCardInserted : kCardRemoved;
    return "33." + s + step;
}

// Moves to the stop's state before the record goes out, so the POS's resume finds it. step_ keeps
// the letter, which a 33.01 query then repeats.
void Core::kernel_stop(char step, K state)
{
    k_ = state;
    step_ = step;
    send_later(status_record(step), Ms(0));
}

void Core::msg_emv(const std::string &body)
{
    const std::string sub = body.substr(0, 2);
    const std::vector<std::string> f = split(body, static_cast<char>(FS));
    if (sub == "00") {
        // Accepted once per contact card, right after it was read; a second 33.00 or one without a
        // card fails and changes nothing.
        if (k_ != K::wait_init || !active_) {
            reply("33.00." + std::string(kEmvFailed));
            return;
        }
        stops_.clear();
        // The stop letters come from the first two fields after the header, and anything but a
        // capital letter is ignored. FHU sets stops at F, H and U.
        for (size_t i = 1; i < f.size() && i <= 2; ++i)
            for (char c : f[i])
                if (std::isupper(static_cast<unsigned char>(c)))
                    stops_.insert(c);
        reply("33.00." + std::string(kEmvOk));
        k_ = K::wait_amount;
        if (stop_at('F'))
            kernel_later(sc_.settings.kernel_delay, [this] { kernel_stop('F', K::wait_amount); });
        else
            kernel_later(sc_.settings.kernel_delay, [this] { kernel_track2(); });
    } else if (sub == "01") {
        reply(status_record(step_));
    } else if (sub == "04") {
        // Without a transaction waiting for the host's answer the reply is a 33.05 with the result
        // field alone, and the kernel's state stays as it is.
        if (k_ != K::wait_decision || !active_) {
            reply("33.05." + std::string(kEmvOk) + kFs + CardData::field('D', "1003", 'a', kNoTxnResult));
            return;
        }
        std::string online, code;
        host_fields_.clear();
        for (size_t i = 1; i < f.size(); ++i) {
            if (f[i].empty())
                continue;
            const std::vector<std::string> p = split(f[i], ':');
            // The third part starts with its data type, which is cut off here: h3030 gives 3030.
            // For T8A the h then makes ascii_of_hex() turn that into response code "00".
            const std::string value = p.size() >= 3 && !p[2].empty() ? p[2].substr(1) : std::string();
            // Read for the decision only; the other fields are kept and returned to the POS in the
            // 33.05 list.
            if (p[0] == "D1004") {
                online = value;
                continue;
            }
            if (p[0] == "T8A" && p.size() >= 3)
                code = p[2][0] == 'h' ? ascii_of_hex(value) : value;
            host_fields_.push_back(f[i]);
        }
        // The scenario's card_decision overrules the host. Otherwise approval needs both D1004
        // equal to 1 and response code 00: with D1004 0 and code 00 the card declines.
        const std::string &decide = active_->emv.card_decision;
        const std::string letter =
            decide == "approve" ? "A" : decide == "decline" ? "D" : online == "1" && code == "00" ? "A" : "D";
        k_ = K::verifying;
        kernel_later(sc_.settings.kernel_delay, [this, letter] { kernel_result(letter, ""); });
    } else if (sub == "08") {
        event("contactless configuration: " + (f.size() > 2 ? f[2] : std::string()));
        reply("33.08." + std::string(kEmvOk));
    } else if (sub == "09") {
        reply("33.09." + std::string(kEmvOk));
        emv_resume(f.size() > 1 && !f[1].empty() ? f[1][0] : '?', body);
    } else {
        event("33." + sub + ": no answer");
    }
}

// R carries on from the stop that k_ names, J matters at the U stop alone, and A ends a contact
// transaction with the stopped result. A resume that does not fit the current state is ignored.
void Core::emv_resume(char action, const std::string &body)
{
    switch (action) {
    case 'T':
        // The min() keeps a short body from making substr() throw.
        event("EMV tags from the POS: " + body.substr(std::min(body.size(), size_t(10))));
        return;
    case 'R':
        switch (k_) {
        case K::wait_amount: {
            const size_t at = body.find("T9F02:");
            if (at != std::string::npos) {
                const std::vector<std::string> p = split(split(body.substr(at), static_cast<char>(FS))[0], ':');
                if (p.size() >= 3 && p[2].size() > 1) {
                    // The leading data type character is skipped. A negative value from
                    // parse_amount() means no usable amount, and the earlier one is kept.
                    const int64_t a = parse_amount(p[2].substr(1));
                    if (a >= 0)
                        amount_ = a;
                }
            }
            kernel_later(sc_.settings.kernel_delay, [this] { kernel_track2(); });
            return;
        }
        // Nothing is scheduled here: the kernel goes on when the amount message reaches
        // msg_amount().
        case K::stop_h:
            k_ = K::wait_host_data;
            step_ = kNoStep;
            return;
        case K::stop_pin:
            k_ = K::verifying;
            step_ = kNoStep;
            kernel_later(sc_.settings.kernel_delay + sc_.pin.delay, [this] { kernel_pin_done(); });
            return;
        case K::stop_p:
            k_ = K::verifying;
            step_ = kNoStep;
            kernel_later(sc_.settings.kernel_delay, [this] { kernel_decide(); });
            return;
        case K::stop_u:
            end_at_u();
            return;
        default:
            return;
        }
    case 'J':
        if (k_ == K::stop_u)
            end_at_u();
        return;
    case 'A':
        if (active_ && !active_cless_ && k_ != K::idle && k_ != K::done) {
            k_ = K::verifying;
            step_ = kNoStep;
            kernel_later(sc_.settings.kernel_delay, [this] { kernel_result(kStoppedResult, ""); });
        }
        return;
    default:
        event(std::string("33.09: unknown action ") + action);
        return;
    }
}

// Done is set before the removal is scheduled, so taking the card out sends no removed-card
// result.
void Core::end_at_u()
{
    k_ = K::done;
    step_ = kNoStep;
    schedule_removal();
}

// The amount is stored in any state, so one sent before the card is read still reaches emv_list().
// It also moves the kernel on in two states: waiting for the amount, and waiting for the POS's
// data after the tracks.
void Core::msg_amount(const std::string &body)
{
    const int64_t a = parse_amount(body);
    if (a >= 0)
        amount_ = a;
    if (k_ == K::wait_amount)
        kernel_later(sc_.settings.kernel_delay, [this] { kernel_track2(); });
    else if (k_ == K::wait_host_data)
        kernel_after_host_data();
}

void Core::msg_payment_type(const std::string &body)
{
    event("payment type " + body);
    reply(kPaymentTypeOk);
}

void Core::kernel_track2()
{
    // Both a resume at F and an amount message may schedule this step. The first to run leaves
    // wait_amount, and the second ends here, so 33.02 goes out once.
    if (k_ != K::wait_amount || !active_)
        return;
    step_ = kNoStep;
    send_later("33.02." + std::string(kEmvOk) + kFs + emv_list(2), Ms(0));
    if (stop_at('H')) {
        // Until the H stop is reported, an amount message is stored but does not move the kernel
        // on.
        k_ = K::verifying;
        kernel_later(sc_.settings.kernel_delay, [this] { kernel_stop('H', K::stop_h); });
    } else {
        k_ = K::wait_host_data;
    }
}

// Chooses the cardholder verification step. A PIN card stops at N for an offline PIN or O for an
// online one if the POS listed that letter; otherwise the PIN delay passes without a stop. Other
// methods go straight to the decision.
void Core::kernel_after_host_data()
{
    if (!active_)
        return;
    k_ = K::verifying;
    const std::string &cvm = active_->emv.cvm;
    if (cvm == "offline_pin" || cvm == "online_pin") {
        const char step = cvm == "offline_pin" ? 'N' : 'O';
        if (stop_at(step))
            kernel_later(sc_.settings.kernel_delay, [this, step] { kernel_stop(step, K::stop_pin); });
        else
            kernel_later(sc_.settings.kernel_delay + sc_.pin.delay, [this] { kernel_pin_done(); });
        return;
    }
    kernel_later(sc_.settings.kernel_delay, [this] { kernel_decide(); });
}

void Core::kernel_pin_done()
{
    if (stop_at('P'))
        kernel_stop('P', K::stop_p);
    else
        kernel_decide();
}

// A card with its own decision skips 33.03 and reports its result at once. Any other value sends
// the authorization data and waits for the POS's 33.04, for contact and contactless alike.
void Core::kernel_decide()
{
    if (!active_)
        return;
    const std::string &d = active_->emv.decision;
    if (d == "approve" || d == "decline") {
        kernel_result(d == "approve" ? "A" : "D", "");
        return;
    }
    k_ = K::wait_decision;
    send_later("33.03." + std::string(kEmvOk) + kFs + emv_list(3), Ms(0));
}

void Core::kernel_result(const std::string &letter, const std::string &error)
{
    result_letter_ = letter;
    result_error_ = error;
    // Must come after the two result fields are set and before active_ is reset below, because the
    // list is built from them.
    send_later("33.05." + std::string(kEmvOk) + kFs + emv_list(5), Ms(0));
    // A contactless transaction ends with its result: there is no U stop and no card to take out.
    if (active_cless_) {
        ++kgen_;
        k_ = K::idle;
        active_.reset();
        return;
    }
    if (stop_at('U')) {
        // The transaction ends with the POS's resume at U: the card stays
        // in the reader until then, however long the POS takes.
        k_ = K::verifying;
        kernel_later(sc_.settings.kernel_delay, [this] { kernel_stop('U', K::stop_u); });
        return;
    }
    k_ = K::done;
    schedule_removal();
}

// Ends the transaction without sending a 33.05. A contact card stays in the reader until the
// removal delay has passed; a contactless kernel is idle at once.
void Core::abort_transaction()
{
    if (k_ == K::idle || k_ == K::done)
        return;
    ++kgen_;
    step_ = kNoStep;
    if (active_cless_) {
        k_ = K::idle;
        active_.reset();
        return;
    }
    k_ = K::done;
    schedule_removal();
}

// Builds the tag list of message 33.02, 33.03 or 33.05 according to which. Without an active
// transaction the card fields come from a default Card.
std::string Core::emv_list(int which) const
{
    const Card c = active_ ? *active_ : Card();
    const Emv &e = c.emv;
    List l;
    std::string amount = "000000000000";
    // A negative amount means none was set and leaves the zeros. 1234 becomes 000000001234, and
    // the remainder keeps larger values within twelve digits.
    if (amount_ >= 0) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(amount_ % 1000000000000ll));
        amount = buf;
    }
    std::string date;
    const auto d = vars_.find("000202");  // mmddyy as the POS set it
    if (d != vars_.end() && d->second.size() == 6) {
        // Reorders mmddyy to the yymmdd of tag 9A: 123125 gives 251231. If the POS set no
        // six-character date, the local date is used.
        date = d->second.substr(4, 2) + d->second.substr(0, 4);
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%y%m%d", &tm);
        date = buf;
    }
    const std::string atc = hex_number(atc_, 4);
    if (which == 2) {
        const int enc = encryption();
        if (enc == 1) {
            // Tag 57 is sent as hex, so the separator becomes D and an odd length is filled with F
            // to whole bytes: 1234=2512 turns into 1234D2512F. The PAN in 5A is padded the same
            // way.
            std::string t2 = CardData::track2(c);
            for (char &ch : t2)
                if (ch == '=')
                    ch = 'D';
            if (t2.size() % 2)
                t2 += 'F';
            l.t("57", t2);
            l.t("5A", c.pan.size() % 2 ? c.pan + "F" : c.pan);
            l.ta("5F20", c.name);
        } else if (enc == 4) {
            l.d("FF1F", CardData::swipe(c, enc));
        } else {
            // The encrypted swipe data is split at FS and each part gets its own tag; an empty
            // first part or a missing later one is left out.
            const std::vector<std::string> p = split(CardData::swipe(c, enc), static_cast<char>(FS));
            if (!p[0].empty())
                l.d("FF1E", p[0]);
            if (p.size() > 1)
                l.d("FF1F", p[1]);
            if (p.size() > 2)
                l.d("FF21", p[2]);
        }
        // The expiry must be yymm, as 5F24 is a full date: 2512 gives 251231.
        l.t("5F24", c.expiry + "31");
        l.t("5F34", "01");
        l.t("4F", e.aid);
        l.ta("50", e.label);
        l.t("84", e.aid);
        l.t("82", "1C00");
        if (!e.account_type.empty())
            l.d("1000", e.account_type);
        if (!e.language.empty())
            l.d("100E", e.language);
        // A tap has no PIN stops to tell the POS how the cardholder was verified, so exactly one
        // of these flags does it.
        if (active_cless_) {
            const std::string &cvm = e.cvm;
            l.d(cvm == "online_pin" ? "101B" : cvm == "signature" ? "1002" : cvm == "offline_pin" ? "101D" : "101C", "1");
        }
    } else if (which == 3) {
        l.t("9F26", cryptogram(c.pan, atc_, 'Q'));
        l.t("9F27", "80");
        l.t("9F10", "06010A03A0A000");
        // Eight hex digits make the four bytes of tag 9F37.
        l.t("9F37", cryptogram(c.pan, atc_, 'U').substr(0, 8));
        l.t("9F36", atc);
        l.t("95", "0000008000");
        l.t("9A", date);
        l.t("9C", "00");
        l.t("9F02", amount);
        l.t("9F03", "000000000000");
        l.t("5F2A", "0840");
        l.t("9F1A", "0840");
        l.t("82", "1C00");
        l.t("84", e.aid);
        l.t("4F", e.aid);
        l.t("5F34", "01");
        l.t("9F33", "E0F8C8");
        l.t("9F35", "22");
        if (!active_cless_) {
            const std::string &cvm = e.cvm;
            l.t("9F34", cvm == "online_pin"    ? "420300"
                        : cvm == "offline_pin" ? "440302"
                        : cvm == "signature"   ? "1E0300"
                                               : "1F0302");
        }
    } else {
        l.d("1003", result_letter_);
        if (!result_error_.empty())
            l.d("1010", result_error_);
        // The 9F27 value and the cryptogram kind follow the same flag, so the two agree: 40 for an
        // approval, 00 for anything else.
        const bool approved = result_letter_ == "A" || result_letter_ == "C";
        l.t("9F27", approved ? "40" : "00");
        l.t("9F26", cryptogram(c.pan, atc_, approved ? 'T' : 'A'));
        l.t("95", "0000008000");
        l.t("9B", "E800");
        l.t("9F36", atc);
        if (!host_fields_.empty()) {
            l.raw(host_fields_);
            const bool scripts = std::any_of(host_fields_.begin(), host_fields_.end(), [](const std::string &f) {
                return starts(f, "T71:") || starts(f, "T72:");
            });
            if (scripts)
                l.put('D', "0F11", 'h', "2000000000");  // the issuer's scripts ran: their result as 9F5B holds it
        } else if (result_error_.empty() && (result_letter_ == "A" || result_letter_ == "D")) {
            // Reached when the POS returned no host fields; a result with an error gets no 8A.
            l.t("8A", result_letter_ == "A" ? "5931" : "5A31");  // Y1 / Z1: decided offline
        }
    }
    // The scenario's tags come after the generated ones and replace them in place, so a scenario
    // can override a value such as 95 in all three lists. The raw fields added next are appended
    // without replacing.
    for (const auto &[tag, value] : e.tags)
        l.t(tag, value);
    l.raw(which == 2 ? e.track2_fields : which == 3 ? e.auth_fields : e.result_fields);
    return l.text();
}

}  // namespace kdsim::rba
