// Request/response store, request framing and answer matching.
#include "exchange.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kalvex/stx_codec.h"
#include "kstd/common.h"

namespace kalvex {
namespace {

// Keys and values travel as the bytes given (Latin-1 or anything else); only
// the bytes that end a key, a line or the frame cannot be carried.
std::string printable(std::string_view s)
{
    std::string out;
    for (unsigned char c : s.substr(0, 64))
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (s.size() > 64)
        out += "...";
    return out;
}

std::string key_problem(std::string_view key)
{
    if (key.empty())
        return "A request key is empty";
    if (key.front() == ' ' || key.back() == ' ')
        return "Request key \"" + printable(key) + "\" begins or ends with a blank";
    for (unsigned char c : key) {
        if (c == '=' || c == '\r' || c == '\n' || c == STX_BYTE || c == ETX_BYTE || c == FS_BYTE || c == 0)
            return "Request key \"" + printable(key) + "\" holds a byte that cannot be sent ('=', CR, LF, STX, ETX or FS)";
    }
    return {};
}

// The value itself never appears in the text: it may be card data.
std::string value_problem(std::string_view key, std::string_view value)
{
    for (unsigned char c : value) {
        if (c == STX_BYTE || c == ETX_BYTE || c == FS_BYTE || c == 0)
            return "The value of request key \"" + printable(key) + "\" holds a byte that cannot be sent (STX, ETX, FS or NUL)";
    }
    return {};
}

} // namespace

Trans::Trans() : params(K_hash_dict_create(0)) {}

int Trans::set_param(const char *key, const char *value)
{
    if (state != TState::Fresh)
        return K_EBUSY;
    std::string_view k(key ? key : "");
    std::string_view v(value ? value : "");
    std::string why = key ? key_problem(k) : std::string("A request key is missing");
    if (why.empty())
        why = value_problem(k, v);
    if (!why.empty()) {
        // The pair is not stored, and the request as a whole is refused at
        // send: a request that silently lost a key must never go out.
        if (refused.empty())
            refused = why;
        return K_EINVAL;
    }
    if (!params)
        return K_ENOMEM;
    return K_hash_dict_insert_len(params.get(), std::string(k).c_str(), v.data(), v.size());
}

Exchange::Exchange(size_t max_reply) : max_reply_(max_reply ? max_reply : kDefaultMaxReply), in_(K_parser_create()) {}

Exchange::~Exchange()
{
    destroy_all();
    K_parser_destroy(in_);
}

Trans *Exchange::create()
{
    auto t = std::make_unique<Trans>();
    if (!t->params)
        return nullptr;
    t->owner = this;
    t->handle = next_handle_++;
    Trans *raw = t.release();
    all_.emplace(raw->handle, raw);
    return raw;
}

Trans *Exchange::find(uint64_t handle) const
{
    auto it = all_.find(handle);
    return it == all_.end() ? nullptr : it->second;
}

void Exchange::destroy(Trans *t)
{
    if (!t)
        return;
    if (t->owner == this) {
        all_.erase(t->handle);
        if (t->wire_id)
            wire_.erase(t->wire_id);
    }
    delete t;
}

void Exchange::orphan_all()
{
    for (auto &[h, t] : all_)
        t->owner = nullptr;
    all_.clear();
    wire_.clear();
}

void Exchange::destroy_all()
{
    for (auto &[h, t] : all_)
        delete t;
    all_.clear();
    wire_.clear();
}

int Exchange::frame(Trans *t, K_buf_t *out, std::string *why)
{
    if (!t || t->owner != this || !out)
        return K_EINVAL;
    if (t->state != TState::Fresh) {
        if (why)
            *why = "The transaction was sent already";
        return K_EBUSY;
    }
    if (!t->refused.empty()) {
        if (why)
            *why = t->refused;
        return K_EINVAL;
    }
    // An identifier still waiting for its answer is passed over (the caller
    // may have set the counter back): a second request under it would take
    // the first one's answer and leave the first without any event.
    while (next_wire_ == 0 || wire_.count(next_wire_))
        next_wire_++;
    const uint64_t id = next_wire_;
    const std::string ident = std::to_string(id);
    const size_t start = K_buf_len(out);
    codec_notes_t notes{};
    int rc = stx_frame_write(out, ident.data(), ident.size(), t->params.get(), nullptr, 0, STX_WRITE_REFUSE_CONTROL,
                             &notes);
    if (rc == K_OK && notes.skipped_keys + notes.altered_values > 0) {
        // Cannot happen after the checks of set_param; never send a changed request.
        K_buf_truncate(out, start);
        if (why)
            *why = "The request holds bytes that cannot be sent";
        return K_EINVAL;
    }
    if (rc != K_OK) {
        if (why)
            *why = rc == K_EINVAL ? "The request holds bytes that cannot be sent" : K_strerror(rc);
        return rc;
    }
    if (K_buf_len(out) - start > kMaxRequest) {
        K_buf_truncate(out, start);
        if (why)
            *why = "Request too large";
        return K_ETOOBIG;
    }
    next_wire_++;
    t->wire_id = id;
    t->state = TState::Sent;
    wire_[id] = t->handle;
    return K_OK;
}

void Exchange::unframe(Trans *t)
{
    if (!t || t->owner != this || t->state != TState::Sent)
        return;
    wire_.erase(t->wire_id);
    t->wire_id = 0;
    t->state = TState::Fresh;
}

size_t Exchange::buffered() const { return K_parser_remaining(in_); }

void Exchange::reset_stream()
{
    K_parser_clear(in_);
    scanned_ = 0;
}

bool Exchange::receive(const uint8_t *data, size_t len, std::vector<Outcome> &out, std::string *why)
{
    if (len && K_parser_append(in_, data, len) != K_OK) {
        reset_stream();
        if (why)
            *why = "Out of memory while reading the answer";
        return false;
    }
    for (;;) {
        const size_t n = K_parser_remaining(in_);
        if (n == 0) {
            scanned_ = 0;
            return true;
        }
        const uint8_t *p = K_parser_peek(in_);
        if (p[0] == STX_BYTE) {
            // Search only the bytes not searched before, so that a large
            // answer arriving in many pieces costs one pass, not one per piece.
            size_t i = std::max<size_t>(scanned_, 1);
            while (i < n && p[i] != ETX_BYTE && p[i] != STX_BYTE)
                i++;
            if (i == n) {
                scanned_ = n;
                if (n - 1 > max_reply_) {
                    reset_stream();
                    if (why)
                        *why = "Answer larger than " + std::to_string(max_reply_) + " bytes";
                    return false;
                }
                return true;
            }
        }
        scanned_ = 0;
        char *id = nullptr, *body = nullptr;
        size_t idlen = 0, bodylen = 0;
        char err[128];
        int rc = stx_frame_read(in_, max_reply_, &id, &idlen, &body, &bodylen, err, sizeof err);
        if (rc == CODEC_OK) {
            deliver(id, idlen, body, bodylen, out);
            K_free(id);
            K_free(body);
            continue;
        }
        K_free(id);
        K_free(body);
        if (rc == CODEC_INCOMPLETE) {
            reset_stream(); // only when out of memory
            if (why)
                *why = "Out of memory while reading the answer";
            return false;
        }
        // The stream cannot be trusted past a framing fault: whatever follows
        // could be read as somebody else's answer.
        reset_stream();
        if (why)
            *why = std::string("Malformed answer: ") + (rc == CODEC_TOO_LARGE
                                                            ? "answer larger than " + std::to_string(max_reply_) + " bytes"
                                                            : std::string(err));
        return false;
    }
}

void Exchange::deliver(const char *id, size_t idlen, char *body, size_t bodylen, std::vector<Outcome> &out)
{
    // Identifiers are the decimal numbers we sent, written the same way.
    if (idlen == 0 || idlen > 20)
        return;
    uint64_t wid = 0;
    for (size_t i = 0; i < idlen; i++) {
        if (id[i] < '0' || id[i] > '9')
            return;
        wid = wid * 10 + static_cast<uint64_t>(id[i] - '0');
    }
    if (std::to_string(wid) != std::string_view(id, idlen))
        return;
    auto w = wire_.find(wid);
    if (w == wire_.end())
        return;
    Trans *t = find(w->second);
    wire_.erase(w);
    if (!t)
        return;
    if (kv_body_is_raw(body, bodylen)) {
        t->resp_type = RESP_RAW;
        t->raw.assign(body, bodylen);
    } else {
        t->resp_type = RESP_DICT;
        t->resp.reset(K_hash_dict_create(0));
        if (t->resp)
            kv_body_parse(body, bodylen, t->resp.get());
    }
    t->state = TState::Answered;
    answers_++;
    out.push_back(Outcome{t->handle, EV_ANSWERED});
}

void Exchange::fail_in_flight(int event, const std::string &text, std::vector<Outcome> &out)
{
    for (auto &[wid, handle] : wire_) {
        Trans *t = find(handle);
        if (!t)
            continue;
        t->state = TState::Failed;
        t->fail_event = event;
        t->fail_text = text;
        out.push_back(Outcome{handle, event});
    }
    wire_.clear();
}

} // namespace kalvex
