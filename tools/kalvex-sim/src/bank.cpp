// The simulated payment server's answers and bookkeeping.
#include "bank.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <set>

#include "cards.h"
#include "crypto.h"
#include "kstd/codec.h"
#include "kstd/csv.h"
#include "kstd/fs.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "tables.h"

namespace ksim {

namespace {

// Both limits count bytes. The first, 1 MiB, holds when the request gives no usable size; the
// second, 64 MiB, caps a size the request does give.
const size_t default_log_buffer = 1u << 20;
const size_t max_log_buffer = 64u << 20;
// Log buffers live until fetched; a client that keeps starting them for new
// users cannot make the simulator hold more than this many.
const size_t max_log_buffers = 4;

// Keys whose values the log buffer never shows: credentials, card data and keys.
const char *const secret_keys[] = {
    "password", "trackdata", "e_trackdata", "account", "e_account", "e_datafield", "cv", "pin", "ksn",
    "icc", "expdate", "zip", "tpk", "tak", "keyblock", "macdata", "mac", "image", "buffer",
};

// The LOA (terminal configuration) used when the request names none.
struct Loa {
    // pick_loa replaces these defaults field by field, so a row with an id but an empty termcaps
    // cell still yields E0F8C8.
    std::string id = "1C";
    std::string termtype = "22";
    std::string termcaps = "E0F8C8";
    std::string addltermcaps = "F000F0A001";
    std::string pinbypass = "no";
};

// A transaction the simulator answered.
struct Txn {
    // find_txn compares this exactly with the caller's merchant, which works because both sides
    // were lower-cased in Bank::handle. A ttid from another merchant is therefore treated as
    // unknown.
    std::string merchant;    // lower case
    std::string subuser;     // as the user wrote it
    std::string action;      // lower case
    // Kept without a sign, in hundredths; the direction is in sign, and totals multiplies the two.
    int64_t cents = 0;
    int sign = 0;            // +1 sale-like, -1 return-like, 0 not in the batch totals
    std::string cardtype;
    bool approved = false;
    // Once reversed or voided, a transaction stays in the map but drops out of its batch's totals.
    bool reversed = false;
    bool voided = false;
    // 0 means in no batch, as for a declined transaction or one whose sign is 0. Real batch
    // numbers start at 1, so the two cannot be confused.
    uint64_t batch = 0;
    // Counts the images added so far; do_imageadd uses it to number the stored files.
    unsigned images = 0;
};

// Holds no sums: totals works them out from the transactions when they are asked for, so a later
// void or reversal needs no correction here.
struct Batch {
    uint64_t num = 0;
    std::string sub;         // the subuser's name as first written
};

// Batch numbers are shared by the merchant's subusers: the first subuser to trade gets 1, the next
// gets 2, and if the first settles and trades again it gets 3. A number is therefore never reused
// within a merchant, and a transaction needs only its merchant and batch number to find its batch.
struct MerchantBooks {
    uint64_t next_batch = 1;
    std::map<std::string, Batch> open;   // by lower-case subuser
    // Numbers taken out of open by do_settle. A transaction whose batch is in this set can no
    // longer be voided or reversed.
    std::set<uint64_t> settled;
};

// A log of bounded size that drops its oldest lines first. bytes must equal the summed length of
// lines, newlines included, so lines should be changed through add alone.
struct LogBuffer {
    size_t limit = default_log_buffer;
    std::deque<std::string> lines;
    size_t bytes = 0;

    void add(std::string line)
    {
        line += "\n";
        bytes += line.size();
        lines.push_back(std::move(line));
        // Whole lines are dropped, never parts. With a limit of 10 and two lines of 6 bytes, bytes
        // reaches 12 and the first line goes, leaving 6. A single line longer than the limit
        // removes itself as well and leaves the buffer empty.
        while (bytes > limit && !lines.empty()) {
            bytes -= lines.front().size();
            lines.pop_front();
        }
    }
    std::string text() const
    {
        std::string out;
        out.reserve(bytes);
        for (const std::string &l : lines)
            out += l;
        return out;
    }
};

// How a scenario rule steers the handlers. NORMAL runs the checks; APPROVE skips the credential,
// permission and most data checks; DECLINE keeps the checks, so a bad request is still refused for
// its own reason before the plain decline applies.
enum class Mode { NORMAL, APPROVE, DECLINE };

// Decides whether dispatch sends an action to do_financial and whether a DECLINE rule is left for
// that handler to carry out. The action must already be in lower case.
bool is_financial(const std::string &action)
{
    static const char *const names[] = {
        "sale", "return", "preauth", "force", "incremental", "credit", "reload", "merchreturn", "redemption",
        "activate", "issue", "balanceinq", "avsonly", "cashout",
    };
    for (const char *n : names)
        if (action == n)
            return true;
    // Accepts the whole EBT family by prefix, so "ebtfsbalance" passes; the length test keeps a
    // bare "ebt" out.
    return action.size() > 3 && action.compare(0, 3, "ebt") == 0;
}

// Actions refused here may come without an amount, and do_financial does not copy a referenced
// transaction's amount into them.
bool takes_amount(const std::string &action)
{
    return action != "balanceinq" && action != "ebtfsbalance" && action != "ebtcbbalance" && action != "avsonly" &&
           action != "cashout";
}

bool is_balance(const std::string &action)
{
    return action == "balanceinq" || action.find("balance") != std::string::npos;
}

// +1 for what the batch counts as a charge, -1 for a refund, 0 for what it
// does not count.
int batch_sign(const std::string &action)
{
    // Sign 0 also keeps do_financial from opening a batch, so a balance inquiry alone leaves the
    // merchant's books untouched.
    if (is_balance(action) || action == "avsonly")
        return 0;
    // The search for "return" inside the name catches the prefixed forms, such as an EBT return,
    // without listing them.
    if (action == "return" || action == "merchreturn" || action == "credit" || action == "reload" ||
        action == "cashout" || action.find("return") != std::string::npos)
        return -1;
    return 1;
}

// Splits a permission list at its bars, lower-cases the parts and skips empty ones: "Sale||Void|"
// gives "sale" and "void". Callers may then compare with lower-case action names directly.
std::vector<std::string> split_bar(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            bar = text.size();
        if (bar > start)
            out.push_back(lower(text.substr(start, bar - start)));
        // After the last part start becomes size + 1, which ends the loop; an empty text makes one
        // pass and yields nothing.
        start = bar + 1;
    }
    return out;
}

// Callers append rows to each other with nothing between them, so the returned text has to bring
// its own line end, as the fallback for a failed format does.
std::string csv_row(const std::vector<std::string> &cells)
{
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    for (const std::string &c : cells) {
        // These pointers borrow from cells, which outlives the call below; the lengths go along
        // separately.
        ptrs.push_back(c.c_str());
        lens.push_back(c.size());
    }
    size_t len = 0;
    char *row = K_csv_format_row(ptrs.data(), lens.data(), cells.size(), ',', '"', &len);
    std::string out = row ? std::string(row, len) : std::string("\r\n");
    K_free(row);
    return out;
}

// Formats milliseconds since the Unix epoch: 1234 gives "1970-01-01 00:00:01.234". Whole seconds
// go through the calendar conversion, and the remainder of the division by 1000 becomes the last
// three digits.
std::string timestamp(int64_t ms)
{
    struct tm tm {};
    K_time_toutc(ms / 1000, &tm);
    char buf[64];
    // struct tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string base64(std::string_view bytes)
{
    size_t len = 0;
    char *text = K_bincodec_encode_alloc(K_BINCODEC_BASE64, bytes.data(), bytes.size(), 0, &len);
    std::string out = text ? std::string(text, len) : std::string();
    K_free(text);
    return out;
}

// The 32-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, and the product
// wraps modulo 2^32. load_id uses it as a short fingerprint of the terminal's setup.
uint32_t fnv1a(std::string_view text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The CA key's modulus: bytes drawn from SHA-256 of the row's name, with
// the top bit set and the value odd, as an RSA modulus is.
std::string capk_modulus(const CapkRow &row)
{
    std::string out;
    // A SHA-256 digest has 32 bytes, so a 248-byte modulus takes 8 blocks, 256 bytes, and is then
    // cut to size. The block number in the hashed text keeps the blocks different, and the same
    // row gives the same modulus on every run.
    for (unsigned block = 0; out.size() < row.modulus_bytes; block++)
        out += sha256(std::string("kalvex-sim capk ") + row.rid + " " + row.key_index + " " + std::to_string(block));
    out.resize(row.modulus_bytes);
    // The row must ask for at least one byte, since front and back need a non-empty string. The
    // set top bit makes the modulus use its full stated length.
    out.front() = static_cast<char>(static_cast<unsigned char>(out.front()) | 0x80);
    out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) | 0x01);
    return out;
}

// Names the cardholder verification method from the first byte of tag 9F34, given as hex. A
// missing tag or one without a full byte gives "none", as does a code not listed below.
const char *cvm_name(const std::map<std::string, std::string> &icc)
{
    auto it = icc.find("9F34");
    if (it == icc.end() || it->second.size() < 2)
        return "none";
    // Bits 7 and 8 are not part of the method code, so they are masked off: "420300" starts with
    // 0x42, which becomes 0x02 and gives "onlinepin".
    unsigned code = static_cast<unsigned>(std::stoul(it->second.substr(0, 2), nullptr, 16)) & 0x3F;
    switch (code) {
    case 0x01:
    case 0x04: return "pin";
    case 0x02: return "onlinepin";
    case 0x03:
    case 0x05: return "pinsig";
    case 0x1E: return "sig";
    default: return "none";
    }
}

// Turns a hex-coded label into text and leaves out bytes outside printable ASCII: "4445424954"
// becomes "DEBIT".
std::string ascii_of_hex(const std::string &h)
{
    std::string bytes = unhex(h), out;
    for (char c : bytes)
        if (c >= 0x20 && c < 0x7F)
            out.push_back(c);
    return out;
}

// Makes a file name part from request text. Dots and slashes become underscores too, so "a/b.c"
// becomes "a_b_c" and cannot name a directory; an empty text becomes "image".
std::string sanitize(const std::string &text)
{
    std::string out;
    for (char c : text)
        out.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ? c : '_');
    return out.empty() ? std::string("image") : out;
}

}  // namespace

// The word the log prints when an answer is withheld, dropped or malformed. How it is sent takes
// precedence over its content, so raw matters only for the remaining case.
const char *Answer::outcome() const
{
    switch (send) {
    case Send::NONE: return "never";
    case Send::DROP: return "drop";
    case Send::MALFORMED: return "malformed";
    default: return raw ? "raw" : "answer";
    }
}

// Builds the path-like name under which a request is counted, matched against rules and
// dispatched. action=admin, admin=merchinfo, merchinfo=cardparams gives
// "admin/merchinfo/cardparams"; action=Sale gives "sale". Handlers cut their sub-request out of
// this name by a fixed offset, so the prefixes and slashes must stay as they are.
std::string operation_name(const KvList &keys)
{
    std::string action = lower(keys.get("action"));
    if (action == "admin") {
        std::string sub = lower(keys.get("admin"));
        if (sub == "merchinfo")
            return "admin/merchinfo/" + lower(keys.get("merchinfo"));
        return "admin/" + sub;
    }
    // The slash is added even when the sub-request is missing, which lets the handlers see an
    // empty remainder and name what is missing.
    if (action == "termload" || action == "setlogging")
        return action + "/" + lower(keys.get(action));
    return action;
}

// What the simulator remembers between requests. Handlers change it while they run, before the
// rule edits the answer, so its contents reflect the processing and not necessarily what the
// client was told.
struct Bank::State {
    Scenario sc;
    BankOptions opt;
    // Runs parallel to sc.rules, one counter per rule at the same index; the Bank constructor
    // sizes it.
    std::vector<uint64_t> rule_hits;
    // Counts requests by operation name, whether or not a rule matched; the running count is one
    // of the inputs to rule_matches.
    std::map<std::string, uint64_t> op_counts;
    // A std::map keeps its elements in place when others are added, so a pointer from find_txn
    // survives the insertion of a new transaction in do_financial.
    std::map<uint64_t, Txn> txns;
    std::map<std::string, MerchantBooks> books;
    std::map<std::string, LogBuffer> buffers;     // by lower-case username
    uint64_t next_ttid = 1000001;
    // Feeds the last field of the Interac MAC data and goes up by one per request that reaches it.
    uint64_t next_stan = 1;

    // Per request.
    struct Ctx {
        // Holds references to the request and the answer owned by Bank::handle, so a context must
        // not outlive that call. Handlers write straight into the caller's answer through ans.
        Ctx(const Request &r, Answer &a) : req(r), k(r.keys), ans(a) {}
        const Request &req;
        const KvList &k;
        Answer &ans;
        Mode mode = Mode::NORMAL;
        std::string op, action, username, merchant, subuser;
        // Points into sc.users, or is null when the scenario has no such user; the permission
        // lists then fall back to the defaults.
        const User *user = nullptr;
        CardFacts card;
        // True when a rule demands approval. Handlers must then cope with what the skipped checks
        // would have caught, such as a null transaction or an empty ttid.
        bool force() const { return mode == Mode::APPROVE; }
    };

    // ------------------------------------------------------------ answers

    static void deny(Ctx &c, const std::string &verbiage, const char *ksoft = nullptr)
    {
        // Wipes whatever was put into the answer before, so keys meant to accompany a refusal have
        // to be set after this call.
        c.ans.raw = false;
        c.ans.kv.clear();
        c.ans.kv.set("code", "DENY");
        c.ans.kv.set("verbiage", verbiage);
        if (ksoft)
            c.ans.kv.set("ksoft_code", ksoft);
    }

    static void auth(Ctx &c, const std::string &verbiage)
    {
        // Clears the answer just as deny does; handlers call this first and add their own keys
        // afterwards.
        c.ans.raw = false;
        c.ans.kv.clear();
        c.ans.kv.set("code", "AUTH");
        c.ans.kv.set("verbiage", verbiage);
    }

    static void csv(Ctx &c, std::string body)
    {
        // Switches the answer to a CSV body. The key/value part is emptied, so a CSV answer
        // carries no code key unless a rule turns it back into key/value form.
        c.ans.raw = true;
        c.ans.kv.clear();
        c.ans.body = std::move(body);
    }

    std::vector<std::string> merchant_cardtypes() const
    {
        std::vector<std::string> out;
        // A list in the scenario replaces the table's defaults altogether; it does not add to
        // them.
        if (!sc.merchant.cardtypes.empty())
            return sc.merchant.cardtypes;
        for (size_t i = 0; i < cardtype_row_count; i++)
            if (cardtype_rows[i].by_default)
                out.push_back(cardtype_rows[i].cardtype);
        return out;
    }

    // Compares without regard to case, because the scenario's list is free text.
    bool merchant_takes(const std::string &cardtype) const
    {
        for (const std::string &t : merchant_cardtypes())
            if (iequals(t, cardtype))
                return true;
        return false;
    }

    // The AIDs follow from the card types: an AID is offered when the merchant takes its type, in
    // table order.
    std::vector<const AidRow *> merchant_aids() const
    {
        std::vector<const AidRow *> out;
        for (size_t i = 0; i < aid_row_count; i++)
            if (merchant_takes(aid_rows[i].cardtype))
                out.push_back(&aid_rows[i]);
        return out;
    }

    std::vector<std::string> merchant_rids() const
    {
        std::vector<std::string> out;
        for (const AidRow *a : merchant_aids()) {
            // The RID is the first five bytes of an AID, ten hex digits: "A0000000041010" gives
            // "A000000004". Several AIDs can share one, so it is added only the first time it is
            // met.
            std::string rid = std::string(a->aid).substr(0, 10);
            if (std::find(out.begin(), out.end(), rid) == out.end())
                out.push_back(rid);
        }
        return out;
    }

    // Returns null when the table has no row for the RID; the caller then leaves the scheme's
    // cells unset.
    static const SchemeRow *scheme(const std::string &rid)
    {
        for (size_t i = 0; i < scheme_row_count; i++)
            if (rid == scheme_rows[i].rid)
                return &scheme_rows[i];
        return nullptr;
    }

    std::string trantypes(const Ctx &c) const
    {
        // A list set for the user replaces the default list rather than extending it.
        return c.user && c.user->trantypes ? *c.user->trantypes : std::string(default_trantypes);
    }
    std::string admintypes(const Ctx &c) const
    {
        return c.user && c.user->admintypes ? *c.user->admintypes : std::string(default_admintypes);
    }

    // The middleware reads return, reload, credit and merchreturn as one
    // permission, and sale with redemption, activate with issue; so does the
    // simulator.
    bool permitted(const Ctx &c, const std::string &what, bool admin) const
    {
        // what has to be in lower case already, since the list is lower-cased and the comparison
        // is exact.
        std::vector<std::string> list = split_bar(admin ? admintypes(c) : trantypes(c));
        auto has = [&](const char *n) { return std::find(list.begin(), list.end(), n) != list.end(); };
        if (std::find(list.begin(), list.end(), what) != list.end())
            return true;
        if (admin)
            return false;
        // Holding one member of a group grants the others: a user listed with "return" alone may
        // also run "credit". The nullptr entries merely pad the shorter groups and are skipped in
        // the loop. Admin requests returned earlier and have no such groups.
        static const char *const groups[][4] = {
            {"return", "reload", "credit", "merchreturn"},
            {"sale", "redemption", nullptr, nullptr},
            {"activate", "issue", nullptr, nullptr},
        };
        for (const auto &g : groups) {
            bool in_group = false, any = false;
            for (const char *n : g)
                if (n) {
                    in_group = in_group || what == n;
                    any = any || has(n);
                }
            if (in_group && any)
                return true;
        }
        return false;
    }

    // The credential check every request passes first. False after setting
    // the refusal.
    bool check_user(Ctx &c)
    {
        // The checks run from the shape of the request to its content: both fields present, then
        // merchant:subuser with text on both sides of the first colon, then the comparison with
        // the scenario's users.
        const std::string password = c.k.get("password");
        if (c.username.empty() || password.empty()) {
            deny(c, "Missing username or password");
            return false;
        }
        size_t colon = c.username.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == c.username.size()) {
            deny(c, "Username must name a subuser (merchant:subuser)");
            return false;
        }
        // A scenario that lists no users accepts whatever name and password passed the two checks
        // above. Once it lists one, the name must be found and the password must match exactly,
        // case included.
        if (!sc.users.empty() && (!c.user || c.user->password != password)) {
            deny(c, "Invalid username or password");
            return false;
        }
        return true;
    }

    Loa pick_loa(const Ctx &c) const
    {
        // Starts from the defaults, which are also the result when loa is empty, cannot be parsed
        // or has no row with an id.
        Loa loa;
        const std::string text = c.k.get("loa");
        if (text.empty())
            return loa;
        K_csv_t *t = K_csv_parse(text.data(), text.size(), ',', '"', K_CSV_HEADER);
        if (!t)
            return loa;
        for (size_t r = 0; r < K_csv_rows(t); r++) {
            const char *id = K_csv_cell_by_name(t, r, "id");
            // Rows without an id are passed over, and the first one that has an id decides; later
            // rows are not looked at.
            if (!id || !*id)
                continue;
            // An absent or empty cell keeps the value loa already has, so a request may give just
            // the columns it wants to change.
            auto cell = [&](const char *name, const std::string &fallback) {
                const char *v = K_csv_cell_by_name(t, r, name);
                return v && *v ? std::string(v) : fallback;
            };
            loa.id = id;
            loa.termtype = cell("termtype", loa.termtype);
            loa.termcaps = cell("termcaps", loa.termcaps);
            loa.addltermcaps = cell("addltermcaps", loa.addltermcaps);
            loa.pinbypass = cell("pinbypass", loa.pinbypass);
            break;
        }
        // By now the wanted cells have been copied into loa's own strings, so nothing refers to
        // the table any more.
        K_csv_destroy(t);
        return loa;
    }

    std::string load_id(const Ctx &c) const
    {
        Loa loa = pick_loa(c);
        // The id depends on nothing random: the same merchant, LOA id, terminal capabilities,
        // industry code and card types give the same eight hex digits on every call. The order of
        // the card types counts too, as they are hashed as one text.
        std::string basis = c.merchant + "|" + loa.id + "|" + loa.termcaps + "|" + sc.merchant.indcode;
        for (const std::string &t : merchant_cardtypes())
            basis += "|" + t;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", fnv1a(basis));
        return buf;
    }

    // Looks up a transaction by the ttid text of a request. Null stands for an empty text, one
    // that is not a number, an unknown ttid and a transaction of a different merchant, and callers
    // do not learn which.
    Txn *find_txn(const Ctx &c, const std::string &ttid_text)
    {
        uint64_t ttid = 0;
        if (ttid_text.empty() || K_str_to_uint64(ttid_text.c_str(), 10, &ttid) != K_OK)
            return nullptr;
        auto it = txns.find(ttid);
        if (it == txns.end() || it->second.merchant != c.merchant)
            return nullptr;
        return &it->second;
    }

    // Batch 0 is never put into the settled set, so a transaction outside the batches does not
    // count as settled.
    bool settled(const Txn &t) const
    {
        auto b = books.find(t.merchant);
        return b != books.end() && b->second.settled.count(t.batch);
    }

    Batch &open_batch(const Ctx &c)
    {
        // Finds the subuser's open batch or starts one with the merchant's next number. Lookup
        // uses the lower-case name, while the batch keeps the spelling that opened it, so "Main"
        // and "MAIN" share a batch shown as "Main". The returned reference holds until do_settle
        // erases the entry.
        MerchantBooks &mb = books[c.merchant];
        auto it = mb.open.find(lower(c.subuser));
        if (it == mb.open.end()) {
            Batch b;
            b.num = mb.next_batch++;
            b.sub = c.subuser;
            it = mb.open.emplace(lower(c.subuser), b).first;
        }
        return it->second;
    }

    // ------------------------------------------------------- handlers

    void do_getperms(Ctx &c)
    {
        // The answer is a header and one row with the lists as they apply to this user, defaults
        // included, so it agrees with what permitted will check.
        std::string obscure = c.user && c.user->obscure ? *c.user->obscure : std::string("1");
        csv(c, csv_row({"obscure", "trantypes", "admintypes"}) + csv_row({obscure, trantypes(c), admintypes(c)}));
    }

    void do_merch_cardparams(Ctx &c)
    {
        std::string body = csv_row({"cardtype", "auth_merchid", "auth_proc", "indcode", "emv"});
        for (const std::string &t : merchant_cardtypes()) {
            const CardTypeRow *row = nullptr;
            for (size_t i = 0; i < cardtype_row_count; i++)
                if (iequals(t, cardtype_rows[i].cardtype))
                    row = &cardtype_rows[i];
            if (row)
                body += csv_row({row->cardtype, row->auth_merchid, row->auth_proc, sc.merchant.indcode, row->emv});
            else
                body += csv_row({t, "9999000010000000", "tsys", sc.merchant.indcode, ""});
        }
        csv(c, body);
    }

    void do_merch_termparams(Ctx &c)
    {
        // This must come before the keys below, because auth empties the answer.
        auth(c, "Terminal parameters");
        KvList &kv = c.ans.kv;
        kv.set("merch_name", sc.merchant.name);
        kv.set("merch_addr1", "100 Main Street");
        kv.set("merch_addr2", "Suite 200");
        kv.set("merch_addr3", "Springfield, IL 62701");
        kv.set("merch_phone", "217-555-0100");
        kv.set("merch_email", "store@example.com");
        kv.set("merch_url", "www.example.com");
        kv.set("e2ekeys", sc.merchant.e2ekeys);
    }

    void do_termload(Ctx &c)
    {
        // "termload/" has nine characters; dispatch sends only that action here, and
        // operation_name adds the slash for it, so the offset is within the name.
        const std::string sub = c.op.substr(9);
        if (sub == "loadid") {
            auth(c, "Load id");
            c.ans.kv.set("id", load_id(c));
        } else if (sub == "termparams") {
            Loa loa = pick_loa(c);
            auth(c, "Terminal parameters");
            KvList &kv = c.ans.kv;
            kv.set("countrycode", "840");
            kv.set("currencycode", "840");
            kv.set("currencyexp", "2");
            kv.set("termcaps", loa.termcaps);
            kv.set("addltermcaps", loa.addltermcaps);
            kv.set("termtype", loa.termtype);
            kv.set("loa_id", loa.id);
        } else if (sub == "capks") {
            std::string body = csv_row({"rid", "key_index", "modulus", "exponent", "checksum"});
            // Worked out once before the loop, since building the list goes through the AID table.
            std::vector<std::string> rids = merchant_rids();
            for (size_t i = 0; i < capk_row_count; i++) {
                const CapkRow &row = capk_rows[i];
                if (std::find(rids.begin(), rids.end(), row.rid) == rids.end())
                    continue;
                std::string modulus = capk_modulus(row);
                // The checksum is the SHA-1 over RID, key index, modulus and exponent as bytes, in
                // that order, so the hex columns are decoded first. A terminal that repeats the
                // calculation on the row gets the same value.
                std::string sum = sha1(unhex(row.rid) + unhex(row.key_index) + modulus + unhex(row.exponent));
                body += csv_row({row.rid, row.key_index, hex(modulus.data(), modulus.size()), row.exponent,
                                 hex(sum.data(), sum.size())});
            }
            csv(c, body);
        } else if (sub == "aidlist") {
            std::string body = csv_row({"aid", "description", "aid_version", "partial_matching"});
            for (const AidRow *a : merchant_aids())
                body += csv_row({a->aid, a->description, a->aid_version, a->partial_matching});
            csv(c, body);
        } else if (sub == "cardparams") {
            do_termload_cardparams(c);
        } else if (sub == "interackeys") {
            auth(c, "MAC keys");
            // New random values on each request; the simulator does not keep them, so nothing
            // later can be checked against them.
            c.ans.kv.set("tpk", random_hex(16));
            c.ans.kv.set("tak", random_hex(16));
        } else if (sub == "e2ekeys") {
            auth(c, "E2E keys");
            // A TR-31 style key block: header, encrypted key, MAC.
            c.ans.kv.set("keyblock", "B0096P0TE00E0000" + random_hex(32) + random_hex(8));
        } else {
            deny(c, sub.empty() ? std::string("Missing termload request") : "Unknown termload request: " + sub);
        }
    }

    void do_termload_cardparams(Ctx &c)
    {
        // Produces one row per RID with the scheme's general values, then one per AID, and a
        // second, contactless row for the AIDs that support it.
        const Loa loa = pick_loa(c);
        std::string body;
        {
            std::vector<std::string> header(cardparam_columns, cardparam_columns + cardparam_column_count);
            body = csv_row(header);
        }
        // Cells are set by column name and written out at the end in the order of
        // cardparam_columns. A new column therefore needs its name in that table, and the order of
        // the set calls does not matter.
        auto row = [&](const std::string &id, bool ctls, const SchemeRow *s, bool debit) {
            KvList cells;
            cells.set("rid_or_aid", id);
            cells.set("is_contactless", ctls ? "yes" : "no");
            cells.set("offline_floor_limit", "0.00");
            cells.set("threshold_value_biased", "0.00");
            cells.set("max_percent_biased", "00");
            cells.set("target_percent_random", "00");
            // Without a scheme row the action codes are left unset, but the row itself is still
            // written.
            if (s) {
                cells.set("tac_default", s->tac_default);
                cells.set("tac_deny", s->tac_deny);
                cells.set("tac_online", s->tac_online);
            }
            cells.set("default_ddol", "9F3704");
            cells.set("default_tdol", "9F02065F2A029A039C0195059F3704");
            // The contactless limits and version lists go into contactless rows alone; the contact
            // row of the same AID leaves them unset.
            if (ctls && s) {
                cells.set("term_ctls_rcpt_req", s->ctls_nocvm_limit);
                cells.set("term_trans_info", s->term_trans_info);
                cells.set("merch_type_ind", "01");
                cells.set("ctls_floor_limit", s->ctls_floor_limit);
                cells.set("ctls_nocvm_limit", s->ctls_nocvm_limit);
                cells.set("ctls_msr_aid_version", s->ctls_msr_aid_version);
                cells.set("ctls_aid_version_list", s->ctls_aid_version_list);
                cells.set("ctls_default_udol", s->ctls_default_udol);
            }
            cells.set("termcaps", loa.termcaps);
            // PIN bypass needs both a debit application and a LOA that allows it. The RID rows
            // pass debit as false and so say "no".
            cells.set("pinbypass_allowed", debit && K_str_istrue(loa.pinbypass.c_str()) ? "yes" : "no");
            std::vector<std::string> out;
            for (size_t i = 0; i < cardparam_column_count; i++)
                out.push_back(cells.get(cardparam_columns[i]));
            body += csv_row(out);
        };
        for (const std::string &rid : merchant_rids())
            row(rid, false, scheme(rid), false);
        for (const AidRow *a : merchant_aids()) {
            const std::string rid = std::string(a->aid).substr(0, 10);
            const std::string desc = a->description;
            // The table has no debit flag, so the description decides; the search is
            // case-sensitive and expects capitals.
            const bool debit = desc.find("DEBIT") != std::string::npos || desc.find("MAESTRO") != std::string::npos;
            row(a->aid, false, scheme(rid), debit);
            if (a->contactless)
                row(a->aid, true, scheme(rid), debit);
        }
        csv(c, body);
    }

    void do_cardtype(Ctx &c)
    {
        const std::string ttid = c.k.get("ttid");
        std::string type;
        const BinRow *row = nullptr;
        // A ttid is used in place of a card only when no card data came along. The type then comes
        // from the earlier transaction, and row stays null.
        if (!c.card.present && !ttid.empty()) {
            Txn *t = find_txn(c, ttid);
            if (!t) {
                deny(c, "Unknown ttid " + ttid, "DATA_BADTRANS");
                return;
            }
            type = t->cardtype;
        } else if (!c.card.present) {
            deny(c, "No card data", "DATA_BADTRANS");
            return;
        } else if (c.card.track_bad && !c.force()) {
            deny(c, "Track data could not be read", "DATA_TRACKDATA");
            return;
        } else {
            row = bin_lookup(c.card.pan);
            type = row ? row->cardtype : "UNKNOWN";
        }
        // A service code beginning with 2 or 6 marks a magnetic stripe whose card also has a chip,
        // so a swiped card with code 201 is reported as EMV capable though no chip data was sent.
        const bool emv = c.card.chip || (!c.card.service_code.empty() &&
                                         (c.card.service_code[0] == '2' || c.card.service_code[0] == '6'));
        bool mac = row && row->mac_required;
        // On the ttid path there is no BIN row to ask, so the type's name settles whether a MAC is
        // needed.
        if (!row && type == "INTERAC")
            mac = true;
        if (type == "UNKNOWN" && !c.force()) {
            deny(c, "Card type not recognised", "SETUP_CARDTYPE");
        } else if (!merchant_takes(type) && !c.force()) {
            deny(c, "Merchant not set up for card type " + type, "SETUP_CARDTYPE");
        } else {
            auth(c, "Card type " + type);
            c.ans.kv.set("ksoft_code", "INT_SUCCESS");
        }
        // These keys accompany refusals as well, and they come after auth or deny because both
        // clear the answer.
        KvList &kv = c.ans.kv;
        kv.set("cardtype", type);
        kv.set("emv_capable", emv ? "yes" : "no");
        kv.set("emv_fallback_allowed", "yes");
        kv.set("mac_required", mac ? "yes" : "no");
        if (row && *row->language)
            kv.set("language", row->language);
    }

    void do_interacmac(Ctx &c)
    {
        const std::string what = c.k.get("interacmac");
        if (what.empty() && !c.force()) {
            deny(c, "Missing interacmac");
            return;
        }
        char data[160];
        // With interacmac=Sale, amount=12.50, last four digits 1234 and a counter of 7, the text
        // is "sale|12.50|1234|000007". The counter is printed modulo 1000000 to keep six digits,
        // and snprintf cuts the text if it would exceed the array.
        std::snprintf(data, sizeof data, "%s|%s|%s|%06llu", lower(what).c_str(), c.k.get("amount").c_str(),
                      c.card.last4.c_str(), static_cast<unsigned long long>(next_stan++ % 1000000));
        auth(c, "MAC data");
        c.ans.kv.set("macdata", base64(data));
    }

    void do_financial(Ctx &c)
    {
        // The handler works in four steps: gather the facts, refuse what is wrong, record the
        // transaction, then build the answer. A refusal in the second step records nothing and
        // uses up no ttid, whereas a decline by rule does both.
        const std::string ttid_ref = c.k.get("ttid");
        Txn *ref = ttid_ref.empty() ? nullptr : find_txn(c, ttid_ref);
        const std::string amount_text = c.k.get("amount");
        int64_t cents = 0;
        const bool amount_ok = parse_cents(amount_text, &cents);
        const BinRow *row = c.card.present ? bin_lookup(c.card.pan) : nullptr;
        // The card's own BIN decides first, then the referenced transaction. "UNKNOWN" is left for
        // a card that neither can name, and an empty type for a request with neither card nor
        // usable reference.
        std::string type = row ? row->cardtype : ref ? ref->cardtype : c.card.present ? "UNKNOWN" : "";

        // An approving rule skips this whole block, so the code below cannot assume that a card, a
        // reference or a valid amount exists.
        if (!c.force()) {
            if (!c.card.present && ttid_ref.empty())
                return deny(c, "No card data", "DATA_BADTRANS");
            if (c.card.track_bad)
                return deny(c, "Track data could not be read", "DATA_TRACKDATA");
            // ref is null both when no ttid was sent and when it was not found; the text tells the
            // two apart.
            if (!ttid_ref.empty() && !ref)
                return deny(c, "Unknown ttid " + ttid_ref, "DATA_BADTRANS");
            if (takes_amount(c.action)) {
                // The amount may be left out when a transaction is referenced, but one that is
                // given must be valid and above zero.
                if (amount_text.empty() && !ref)
                    return deny(c, "Missing amount");
                if (!amount_text.empty() && (!amount_ok || cents <= 0))
                    return deny(c, "Invalid amount " + amount_text);
            }
            if (c.card.present && type == "UNKNOWN")
                return deny(c, "Card type not recognised", "SETUP_CARDTYPE");
            if (!type.empty() && !merchant_takes(type))
                return deny(c, "Merchant not set up for card type " + type, "SETUP_CARDTYPE");
        }
        // Discards whatever the failed parse left behind, which matters when a forced approval got
        // past the amount check.
        if (!amount_ok)
            cents = 0;
        // A follow-up without an amount takes over the original's: a return that refers to a 12.50
        // sale is booked with 1250 cents and sign -1.
        if (cents == 0 && ref && takes_amount(c.action))
            cents = ref->cents;

        const bool approved = c.mode != Mode::DECLINE;
        // Declined transactions get a ttid and are recorded too; their approved flag later keeps
        // them from being voided or reversed.
        const uint64_t ttid = next_ttid++;
        Txn t;
        t.merchant = c.merchant;
        t.subuser = c.subuser;
        t.action = c.action;
        t.cents = cents;
        t.sign = batch_sign(c.action);
        t.cardtype = type;
        t.approved = approved;
        // Opening the batch is tied to approval, so a decline does not start an empty batch.
        if (approved && t.sign != 0)
            t.batch = open_batch(c).num;
        txns[ttid] = t;

        KvList &kv = c.ans.kv;
        c.ans.raw = false;
        kv.clear();
        kv.set("code", approved ? "AUTH" : "DENY");
        kv.set("verbiage", approved ? "Approved" : "Declined");
        kv.set("ttid", std::to_string(ttid));
        if (approved) {
            char code[8];
            // The code is the ttid's last five digits after an A: ttid 1000001 gives "A00001".
            // That makes six characters and the terminator, which fit the array.
            std::snprintf(code, sizeof code, "A%05llu", static_cast<unsigned long long>(ttid % 100000));
            kv.set("auth", code);
            // A full approval carries no authamount: the payment server
            // names an authorised amount only when it approved less than
            // asked (a partial approval, which a scenario sets).
        }
        if (!c.card.pan.empty())
            kv.set("account", mask_pan(c.card.pan));
        if (!type.empty())
            kv.set("cardtype", type);
        if (!c.card.cardholder.empty())
            kv.set("cardholdername", c.card.cardholder);
        if (approved) {
            kv.set("ksoft_code", "INT_SUCCESS");
            // Present just for transactions that went into a batch, as batch 0 means none.
            if (t.batch)
                kv.set("batchnum", std::to_string(t.batch));
        } else {
            kv.set("phard_code", "DECLINE");
            kv.set("issuer_decline", "yes");
        }
        if (!c.card.entry_mode.empty())
            kv.set("rcpt_entry_mode", c.card.entry_mode);
        kv.set("rcpt_resp_code", approved ? "00" : "05");
        kv.set("rcpt_issuer_resp_code", approved ? "00" : "05");
        // In the approval's data the length 0A of tag 91 covers ten bytes: eight random ones and
        // the two bytes 3030 that repeat the response code of tag 8A.
        if (c.card.chip) {
            // Tag 8A (authorisation response code "00" or "05") and, for an
            // approval, tag 91 (issuer authentication data: ARPC and ARC).
            kv.set("icc", approved ? "8A023030910A" + random_hex(8) + "3030" : std::string("8A023035"));
            kv.set("rcpt_emv_cvm", cvm_name(c.card.icc));
            kv.set("rcpt_emv_pinbypass", "no");
            // The tags are tried in this order and the first one present supplies the AID, so 9F06
            // counts only if neither 4F nor 84 was sent.
            for (const char *tag : {"4F", "84", "9F06"}) {
                auto it = c.card.icc.find(tag);
                if (it != c.card.icc.end()) {
                    kv.set("rcpt_emv_aid", it->second);
                    break;
                }
            }
            auto label = c.card.icc.find("50");
            if (label != c.card.icc.end())
                kv.set("rcpt_emv_appname", ascii_of_hex(label->second));
            auto tvr = c.card.icc.find("95");
            if (tvr != c.card.icc.end())
                kv.set("rcpt_emv_tvr", tvr->second);
        }
        if (approved && is_balance(c.action))
            kv.set("balance", "250.00");
        if (approved && c.action == "avsonly")
            kv.set("avs_resp", "Y");
        // row is null for a transaction made by reference alone, so the MAC keys appear only if
        // the request itself carried the card.
        if (approved && row && row->mac_required) {
            // Interac: new session keys and the answer's MAC with its data.
            char data[96];
            std::snprintf(data, sizeof data, "code=AUTH;ttid=%llu;amount=%s", static_cast<unsigned long long>(ttid),
                          format_cents(cents).c_str());
            kv.set("tpk", random_hex(16));
            kv.set("tak", random_hex(16));
            kv.set("mac", random_hex(8));
            kv.set("macdata", base64(data));
        }
    }

    void do_emvcomplete(Ctx &c)
    {
        const std::string ttid = c.k.get("ttid");
        if (!ttid.empty()) {
            // The lookup merely checks that the transaction exists; this handler leaves the stored
            // record unchanged.
            if (!find_txn(c, ttid) && !c.force())
                return deny(c, "Unknown ttid " + ttid);
            auth(c, "EMV completion recorded");
            // Without a ttid the request can still report a transaction the chip settled offline,
            // which needs card data to be accepted.
            c.ans.kv.set("ttid", ttid);
        } else if (c.card.present || c.force()) {
            auth(c, "Offline EMV result recorded");
        } else {
            deny(c, "Missing ttid");
        }
    }

    void do_reverse(Ctx &c, bool is_void)
    {
        const std::string ttid = c.k.get("ttid");
        // May be null here; the checks below rely on their order, as approved, reversed, voided
        // and settled are read only after the null test has returned.
        Txn *t = find_txn(c, ttid);
        if (!c.force()) {
            if (ttid.empty())
                return deny(c, "Missing ttid");
            if (!t)
                return deny(c, "Unknown ttid " + ttid);
            if (!t->approved)
                return deny(c, "Transaction " + ttid + " was not approved");
            if (t->reversed)
                return deny(c, "Transaction " + ttid + " is already reversed");
            if (t->voided)
                return deny(c, "Transaction " + ttid + " is already voided");
            if (settled(*t))
                return deny(c, "Transaction " + ttid + " is already settled");
        }
        // A forced request for an unknown ttid is answered as a success but changes nothing.
        if (t)
            (is_void ? t->voided : t->reversed) = true;
        auth(c, is_void ? "Transaction voided" : "Transaction reversed");
        // Echoes the text from the request, which may be empty under an approving rule.
        c.ans.kv.set("ttid", ttid);
    }

    void do_imageadd(Ctx &c)
    {
        const std::string type = c.k.get("image_type");
        const std::string ttid = c.k.get("ttid");
        const std::string image = c.k.get("image");
        Txn *t = find_txn(c, ttid);
        size_t len = 0;
        int err = K_OK;
        // Decoding runs before the checks so that a forced request can still store its image; the
        // result is judged further down, after the simpler omissions have been reported.
        uint8_t *bytes = K_bincodec_decode_alloc(K_BINCODEC_BASE64, image.data(), image.size(), &len, &err);
        std::string data = bytes ? std::string(reinterpret_cast<char *>(bytes), len) : std::string();
        K_free(bytes);
        if (!c.force()) {
            if (type.empty())
                return deny(c, "Missing image_type");
            if (ttid.empty())
                return deny(c, "Missing ttid");
            if (!t)
                return deny(c, "Unknown ttid " + ttid);
            if (image.empty())
                return deny(c, "Missing image");
            if (err != K_OK || data.empty())
                return deny(c, "Image is not valid Base64 data");
        }
        // The count goes up before the file is written, so a failed write still uses up its
        // number.
        unsigned n = t ? ++t->images : 1;
        if (!opt.image_dir.empty() && !data.empty()) {
            // TIFF files start with "II*" and a zero byte or with "MM", a zero byte and "*",
            // depending on byte order. The explicit length 4 is needed because a plain C string
            // would end at the zero byte.
            const bool tiff = data.size() >= 4 && (data.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                                                   data.compare(0, 4, std::string("MM\0*", 4)) == 0);
            // The second receipt sent for ttid 1000001 as a TIFF becomes "1000001-receipt-2.tif".
            std::string name =
                sanitize(ttid) + "-" + sanitize(type) + "-" + std::to_string(n) + (tiff ? ".tif" : ".bin");
            char *path = K_fs_path_join(opt.image_dir.c_str(), name.c_str());
            int rc = path ? K_fs_file_write_atomic(path, data.data(), data.size(), 0644) : K_ENOMEM;
            K_free(path);
            if (rc != K_OK)
                return deny(c, std::string("Image could not be stored: ") + K_strerror(rc));
        }
        auth(c, "Image stored");
        c.ans.kv.set("ttid", ttid);
        c.ans.kv.set("image_size", std::to_string(data.size()));
    }

    struct Totals {
        uint64_t count = 0;
        int64_t cents = 0;
    };

    // Walks all transactions and adds up those still counting towards the batch. Batch numbers
    // repeat between merchants, so both the merchant and the number have to match. A 10.00 sale
    // and a 2.50 return give a count of 2 and 750 cents.
    Totals totals(const std::string &merchant, uint64_t batch) const
    {
        Totals tot;
        for (const auto &[id, t] : txns)
            if (t.merchant == merchant && t.batch == batch && t.approved && !t.reversed && !t.voided && t.sign) {
                tot.count++;
                tot.cents += t.sign * t.cents;
            }
        return tot;
    }

    void do_batch_totals(Ctx &c)
    {
        std::string body = csv_row({"batchnum", "sub", "status", "totaltransnum", "totaltransamount"});
        // Uses find rather than the index operator, so asking for totals does not create books for
        // a merchant that has none. The answer is then just the header row.
        auto mb = books.find(c.merchant);
        if (mb != books.end()) {
            std::vector<const Batch *> open;
            for (const auto &[key, b] : mb->second.open)
                open.push_back(&b);
            // The map is ordered by subuser name; the report is ordered by batch number.
            std::sort(open.begin(), open.end(), [](const Batch *a, const Batch *b) { return a->num < b->num; });
            for (const Batch *b : open) {
                Totals tot = totals(c.merchant, b->num);
                body += csv_row(
                    {std::to_string(b->num), b->sub, "open", std::to_string(tot.count), format_cents(tot.cents)});
            }
        }
        csv(c, body);
    }

    void do_settle(Ctx &c, bool forced)
    {
        MerchantBooks &mb = books[c.merchant];
        const std::string batch = c.k.get("batch");
        const std::string sub = c.k.get("sub");
        auto chosen = mb.open.end();
        if (batch.empty()) {
            // Without a batch number the subuser named in sub is settled, or the caller's own if
            // sub is empty.
            chosen = mb.open.find(lower(sub.empty() ? c.subuser : sub));
        } else {
            for (auto it = mb.open.begin(); it != mb.open.end(); ++it)
                if (std::to_string(it->second.num) == batch && (sub.empty() || iequals(sub, it->second.sub)))
                    chosen = it;
        }
        if (chosen == mb.open.end()) {
            // Under an approving rule a missing batch is reported as settled, without the totals
            // keys.
            if (!batch.empty() && !c.force())
                return deny(c, "No open batch " + batch + (sub.empty() ? "" : " of " + sub));
            if (!c.force())
                return deny(c, "No open batch");
            auth(c, forced ? "Batch force settled" : "Batch settled");
            return;
        }
        // A copy, because erasing the entry below destroys the original while its number and name
        // are still needed.
        const Batch b = chosen->second;
        Totals tot = totals(c.merchant, b.num);
        // Moving the number from open to settled locks the batch's transactions against void and
        // reversal, and the subuser's next approved transaction opens a batch with a new number.
        mb.settled.insert(b.num);
        mb.open.erase(chosen);
        auth(c, forced ? "Batch force settled" : "Batch settled");
        c.ans.kv.set("batchnum", std::to_string(b.num));
        c.ans.kv.set("sub", b.sub);
        c.ans.kv.set("totaltransnum", std::to_string(tot.count));
        c.ans.kv.set("totaltransamount", format_cents(tot.cents));
    }

    void do_setlogging(Ctx &c)
    {
        // "setlogging/" has eleven characters, and operation_name adds the slash even if the
        // sub-request is empty.
        const std::string sub = c.op.substr(11);
        const std::string who = lower(c.username);
        if (sub == "buffer") {
            // One buffer per username, and starting a second is refused so that lines already
            // collected are not lost. Fetching the buffer frees the place.
            if (buffers.count(who))
                return deny(c, "A buffer already exists");
            if (buffers.size() >= max_log_buffers)
                return deny(c, "Too many log buffers");
            LogBuffer buf;
            uint64_t size = 0;
            // A missing, unreadable or zero size keeps the default; a request for 100000000 bytes
            // is cut to 67108864.
            if (K_str_to_uint64(c.k.get("buffer_size").c_str(), 10, &size) == K_OK && size > 0)
                buf.limit = std::min<uint64_t>(size, max_log_buffer);
            buf.add(timestamp(K_time_unix_ms()) + " Log buffer started for " + c.username + " (debug " +
                    c.k.get("debug") + ")");
            buffers[who] = std::move(buf);
            auth(c, "Log buffer started");
        } else if (sub == "getbuffer") {
            auto it = buffers.find(who);
            if (it == buffers.end())
                return deny(c, "No current buffer");
            // The text is copied out before the buffer is erased. Fetching ends the logging, and a
            // second getbuffer is refused until a new buffer is started.
            std::string text = it->second.text();
            buffers.erase(it);
            auth(c, "Log buffer");
            c.ans.kv.set("buffer", text);
        } else {
            deny(c, sub.empty() ? std::string("Missing setlogging request") : "Unknown setlogging request: " + sub);
        }
    }

    // ------------------------------------------------------- dispatch

    void dispatch(Ctx &c)
    {
        const std::string &op = c.op;
        if (c.action.empty())
            return deny(c, "Missing action");
        // In DECLINE mode the credentials are still checked, so a wrong password is reported as
        // such and not as a decline.
        if (c.mode != Mode::APPROVE && !check_user(c))
            return;
        // Financial actions go on to do_financial, which records the decline with a ttid; other
        // actions change no state and stop here.
        if (c.mode == Mode::DECLINE && !is_financial(c.action))
            return deny(c, "Declined");

        // Passing check_user is all that chkpwd asks for, so neither it nor setlogging needs an
        // entry in the user's permission lists.
        if (op == "chkpwd")
            return auth(c, "Password verified");
        if (c.action == "setlogging")
            return do_setlogging(c);
        if (c.action == "admin") {
            const std::string sub = lower(c.k.get("admin"));
            if (sub.empty())
                return deny(c, "Missing admin request");
            // Every user may read its own permissions and merchant setup.
            if (sub != "getperms" && sub != "merchinfo" && !c.force() && !permitted(c, sub, true))
                return deny(c, "Permission denied for admin " + sub);
            if (sub == "getperms")
                return do_getperms(c);
            if (op == "admin/merchinfo/cardparams")
                return do_merch_cardparams(c);
            if (op == "admin/merchinfo/termparams")
                return do_merch_termparams(c);
            // Reached when the merchinfo value matched neither request above, an empty one
            // included.
            if (sub == "merchinfo")
                return deny(c, "Unknown merchinfo request: " + c.k.get("merchinfo"));
            if (sub == "bt")
                return do_batch_totals(c);
            if (sub == "imageadd")
                return do_imageadd(c);
            if (sub == "forcesettle")
                return do_settle(c, true);
            return deny(c, "Unknown admin request: " + c.k.get("admin"));
        }
        static const char *const known[] = {"termload", "cardtype", "interacmac", "emvcomplete",
                                            "reversal", "void",     "settle"};
        // Unknown actions are sorted out before the permission check, so a misspelt action is
        // reported as unknown and not as forbidden. A new action needs an entry here as well as a
        // branch below, or it ends up in do_financial.
        bool is_known = is_financial(c.action);
        for (const char *n : known)
            is_known = is_known || c.action == n;
        if (!is_known)
            return deny(c, "Unknown action: " + c.k.get("action"));
        if (!c.force() && !permitted(c, c.action, false))
            return deny(c, "Permission denied for " + c.action);
        if (c.action == "termload")
            return do_termload(c);
        if (c.action == "cardtype")
            return do_cardtype(c);
        if (c.action == "interacmac")
            return do_interacmac(c);
        if (c.action == "emvcomplete")
            return do_emvcomplete(c);
        if (c.action == "reversal" || c.action == "void")
            return do_reverse(c, c.action == "void");
        if (c.action == "settle")
            return do_settle(c, false);
        return do_financial(c);
    }

    // ------------------------------------------------------------ log

    static std::string shown(const Kv &kv)
    {
        // The value's length is kept in the line, which still shows whether a field was sent
        // empty. Key names are compared without regard to case.
        for (const char *s : secret_keys)
            if (iequals(kv.key, s))
                return kv.key + "=<" + std::to_string(kv.value.size()) + " bytes>";
        std::string v = kv.value;
        // Line breaks inside a value become spaces, so a request and its answer take one line each
        // and LogBuffer drops whole entries.
        for (char &ch : v)
            if (ch == '\r' || ch == '\n')
                ch = ' ';
        return kv.key + "=" + v;
    }

    void log(const Request &req, const Answer &ans)
    {
        // Spares the formatting when nobody has a buffer open.
        if (buffers.empty())
            return;
        const std::string now = timestamp(K_time_unix_ms());
        std::string in = now + " [conn " + std::to_string(req.conn) + "] [id " + req.id + "] REQ";
        for (const Kv &kv : req.keys.items())
            in += " " + shown(kv);
        std::string out = now + " [conn " + std::to_string(req.conn) + "] [id " + req.id + "] RESP";
        if (ans.send == Answer::Send::NONE || ans.send == Answer::Send::DROP || ans.send == Answer::Send::MALFORMED)
            out += std::string(" (") + ans.outcome() + ")";
        // A CSV answer is logged by size alone.
        if (ans.raw) {
            out += " <CSV " + std::to_string(ans.body.size()) + " bytes>";
        } else {
            for (const Kv &kv : ans.kv.items())
                out += " " + shown(kv);
        }
        // A request is written to every open buffer, not only to that of the user who sent it.
        for (auto &[who, buf] : buffers) {
            buf.add(in);
            buf.add(out);
        }
    }
};

Bank::Bank(Scenario scenario, BankOptions options) : s_(std::make_unique<State>())
{
    s_->sc = std::move(scenario);
    s_->opt = std::move(options);
    // The count is read from the stored scenario because the parameter has been moved from by now.
    // Bank::handle indexes both vectors alike, so their sizes must stay equal.
    s_->rule_hits.assign(s_->sc.rules.size(), 0);
    s_->next_ttid = s_->sc.settings.ttid_start;
}

// Defined here because destroying the unique_ptr needs the full definition of State, which this
// file holds.
Bank::~Bank() = default;

const Settings &Bank::settings() const { return s_->sc.settings; }

// Collects the request's facts, picks the first matching rule, lets dispatch produce the normal
// answer and then lays the rule's changes over it. Dispatch also runs for answers that will be
// dropped, withheld or replaced, so a sale whose answer is lost is still booked and can be
// reversed.
Answer Bank::handle(const Request &request)
{
    State &s = *s_;
    Answer ans;
    State::Ctx c(request, ans);
    c.op = operation_name(request.keys);
    c.action = lower(request.keys.get("action"));
    c.username = request.keys.get("username");
    size_t colon = c.username.find(':');
    // Without a colon the whole name becomes the merchant and the subuser stays empty; check_user
    // refuses such a name later unless a rule forces approval.
    c.merchant = lower(c.username.substr(0, colon));
    c.subuser = colon == std::string::npos ? std::string() : c.username.substr(colon + 1);
    for (const User &u : s.sc.users)
        if (iequals(u.username, c.username))
            c.user = &u;
    c.card = card_facts(request.keys);
    ans.op = c.op;
    // Raised before the rules are tried, so the first request of an operation is seen as number 1.
    const uint64_t count = ++s.op_counts[c.op];

    MatchFacts facts;
    facts.op = c.op;
    facts.card_last4 = c.card.last4;
    if (c.card.present) {
        const BinRow *row = bin_lookup(c.card.pan);
        facts.card_type = row ? row->cardtype : "UNKNOWN";
    }
    facts.merchant = c.merchant;
    facts.subuser = c.subuser;
    facts.conn = std::to_string(request.conn);

    const Rule *rule = nullptr;
    for (size_t i = 0; i < s.sc.rules.size(); i++) {
        const Rule &r = s.sc.rules[i];
        // times 0 means no limit. A rule with times 2 fires on its first two matches and is then
        // passed over, which lets a later rule apply. Matching requests are charged to the one
        // rule that fires, as the loop stops there.
        if ((r.times == 0 || s.rule_hits[i] < r.times) && rule_matches(r, request.keys, facts, count)) {
            s.rule_hits[i]++;
            rule = &r;
            break;
        }
    }
    if (rule) {
        ans.rule = rule->name;
        if (rule->verdict == Verdict::APPROVE)
            c.mode = Mode::APPROVE;
        else if (rule->verdict == Verdict::DECLINE)
            c.mode = Mode::DECLINE;
    }

    s.dispatch(c);

    if (rule) {
        // Turns a refusal that got through despite the forced mode, such as an unknown action,
        // into an approval. It comes before the rule's own set and remove, so those can still
        // change the code.
        if (rule->verdict == Verdict::APPROVE && !ans.raw && !iequals(ans.kv.get("code"), "AUTH")) {
            ans.kv.set("code", "AUTH");
            ans.kv.set("verbiage", "Approved");
        }
        if (rule->verdict == Verdict::RAW) {
            ans.raw = true;
            ans.kv.clear();
            ans.body = rule->raw;
        } else if (!ans.raw) {
            if (rule->remove_all)
                ans.kv.clear();
            // Removals come before additions, so a key named in both lists ends up with the value
            // from set.
            for (const std::string &k : rule->remove)
                ans.kv.remove(k);
            for (const Kv &kv : rule->set.items())
                ans.kv.set(kv.key, kv.value);
        } else if (!rule->set.empty() || rule->remove_all || !rule->remove.empty()) {
            // Keys asked for on a CSV answer: the answer becomes key/value.
            ans.raw = false;
            ans.body.clear();
            // The CSV answer had no keys of its own, so a code is supplied first; the rule's set
            // may replace it, and remove_all leaves it out.
            if (!rule->remove_all)
                ans.kv.set("code", "AUTH");
            for (const Kv &kv : rule->set.items())
                ans.kv.set(kv.key, kv.value);
        }
        // Timing and delivery are only recorded in the answer here; the caller of this function
        // has to act on them.
        ans.hold_ms = rule->hold_ms;
        ans.hold = rule->hold;
        if (rule->verdict == Verdict::NEVER)
            ans.send = Answer::Send::NONE;
        else if (rule->verdict == Verdict::DROP)
            ans.send = Answer::Send::DROP;
        else if (rule->verdict == Verdict::MALFORMED) {
            ans.send = Answer::Send::MALFORMED;
            ans.malformed = rule->malformed;
        }
    }
    // Logged last, so the line shows the answer after the rule's changes. Logging requests are
    // left out, which keeps the fetching of one buffer from being written into the others.
    if (c.op.rfind("setlogging/", 0) != 0)
        s.log(request, ans);
    return ans;
}

}  // namespace ksim
