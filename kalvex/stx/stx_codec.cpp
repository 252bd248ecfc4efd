// STX key=value frames: reader, key=value body parser and writer.
#include "kalvex/stx_codec.h"

#include <cstring>
#include <string>
#include <string_view>

#include "kstd/common.h"
#include "kstd/str.h"

namespace {

// Reads and writes STX frames and splits key=value bodies into pairs. Reading rests on one
// function that finds the frame in the parser's buffer without consuming it; the copying readers
// call it, duplicate the identifier and body, and only then skip the frame. Bodies go through a
// single scanner that hands each pair to a callback, and the dictionary parser is one such
// callback. The writer follows the scanner's rules for blanks, quotes and line ends, so that what
// it writes unaltered reads back the same. A caller that resumes a search must keep the scanned
// count in step with the buffer.
void set_err(char *err, size_t errlen, const char *text)
{
    if (err && errlen)
        K_snprintf(err, errlen, "%s", text);
}

char *dup_bytes(const uint8_t *data, size_t len)
{
    // The extra byte holds the closing NUL, so even an empty body gets a real block and null can
    // only mean that memory ran out.
    char *s = static_cast<char *>(K_malloc(len + 1));
    if (!s)
        return nullptr;
    if (len)
        std::memcpy(s, data, len);
    s[len] = 0;
    return s;
}

bool is_framing_byte(unsigned char c) { return c == STX_BYTE || c == ETX_BYTE || c == FS_BYTE; }

bool is_line_end(unsigned char c) { return c == '\r' || c == '\n'; }

// Drops spaces only; a tab stays part of the key or value.
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// A key survives a write and a read unchanged only when it is not empty, has
// no blanks around it and holds none of the bytes that end a key, a line or
// the frame.
bool key_writable(std::string_view key)
{
    if (key.empty() || key.front() == ' ' || key.back() == ' ')
        return false;
    for (unsigned char c : key)
        if (c == '=' || is_line_end(c) || is_framing_byte(c))
            return false;
    return true;
}

// These are the cases the reader would change in a plain value: outer blanks are trimmed, a line
// end cuts the value, and a leading quote opens a quoted one. Any quote at all leads to quoting,
// which is more than needed but simple.
bool value_needs_quotes(std::string_view v)
{
    if (v.empty())
        return false;
    if (v.front() == ' ' || v.back() == ' ')
        return true;
    for (unsigned char c : v)
        if (c == '"' || is_line_end(c))
            return true;
    return false;
}

bool holds_framing_byte(std::string_view v)
{
    for (unsigned char c : v)
        if (is_framing_byte(c))
            return true;
    return false;
}

int add_text(K_buf_t *out, std::string_view v, bool replace_framing)
{
    if (!replace_framing)
        return K_buf_add_bytes(out, v.data(), v.size());
    // The runs between framing bytes go out whole, each framing byte as '?'.
    size_t start = 0;
    for (size_t i = 0; i < v.size(); i++) {
        if (!is_framing_byte(static_cast<unsigned char>(v[i])))
            continue;
        // For bytes a, FS, b, this writes the run "a", then '?', and the call after the loop
        // writes "b". Two framing bytes in a row give an empty run between them.
        int rc = K_buf_add_bytes(out, v.data() + start, i - start);
        if (rc == K_OK)
            rc = K_buf_add_byte(out, '?');
        if (rc != K_OK)
            return rc;
        start = i + 1;
    }
    return K_buf_add_bytes(out, v.data() + start, v.size() - start);
}

int add_value(K_buf_t *out, std::string_view v, bool replace_framing)
{
    if (!value_needs_quotes(v))
        return add_text(out, v, replace_framing);
    // The value a"b goes out as "a""b": the first run ends with the inner quote, the added quote
    // doubles it, and the rest follows before the closing quote.
    int rc = K_buf_add_byte(out, '"');
    size_t start = 0;
    for (size_t i = 0; rc == K_OK && i < v.size(); i++) {
        if (v[i] == '"') {
            // The quote itself goes out with the run before it, then once more.
            rc = add_text(out, v.substr(start, i - start + 1), replace_framing);
            if (rc == K_OK)
                rc = K_buf_add_byte(out, '"');
            start = i + 1;
        }
    }
    if (rc == K_OK)
        rc = add_text(out, v.substr(start), replace_framing);
    if (rc == K_OK)
        rc = K_buf_add_byte(out, '"');
    return rc;
}

} // namespace

extern "C" {

int stx_frame_peek_resume(K_parser_t *in, size_t max, size_t *scanned, const char **id, size_t *idlen,
                          const char **body, size_t *bodylen, size_t *frame_len, char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (body)
        *body = nullptr;
    if (idlen)
        *idlen = 0;
    if (bodylen)
        *bodylen = 0;
    if (frame_len)
        *frame_len = 0;
    if (err && errlen)
        err[0] = 0;
    // The saved position is taken and cleared at once, so each result but an unfinished frame
    // leaves 0 for whatever frame comes next.
    size_t from = scanned ? *scanned : 0;
    if (scanned)
        *scanned = 0;
    if (!in)
        return CODEC_INCOMPLETE;
    if (max == 0)
        max = CODEC_MAX_MESSAGE;
    const size_t n = K_parser_remaining(in);
    if (n == 0)
        return CODEC_INCOMPLETE;
    const uint8_t *p = K_parser_peek(in);
    // Only one byte is dropped per call, so three stray bytes before a frame take three calls to
    // get past.
    if (p[0] != STX_BYTE) {
        K_parser_skip(in, 1);
        set_err(err, errlen, STX_TEXT_MISSING_STX);
        return CODEC_MALFORMED;
    }
    // The frame runs to its ETX; an STX before that starts the next frame,
    // so this one lost its end. Looking from the byte after our own STX keeps
    // the answer the same however the bytes were split into reads. A frame
    // holds at most max bytes between STX and ETX, so its end must come
    // within max + 2 bytes: further on there is nothing to look for.
    const size_t limit = n - 1 > max ? max + 2 : n;
    // Bytes before the saved position are known to hold neither STX nor ETX. A position outside
    // the current range is ignored and the search starts after the opening STX.
    size_t end = from > 1 && from <= limit ? from : 1;
    {
        const void *etx = std::memchr(p + end, ETX_BYTE, limit - end);
        const size_t stop = etx ? static_cast<size_t>(static_cast<const uint8_t *>(etx) - p) : limit;
        // The search for STX stops at the ETX found, so the start of a following frame in the same
        // buffer is not taken for a lost end.
        const void *stx = std::memchr(p + end, STX_BYTE, stop - end);
        end = stx ? static_cast<size_t>(static_cast<const uint8_t *>(stx) - p) : stop;
    }
    // Reaching limit means neither byte was found. This must be tested before p[end] is read, as
    // end may equal the number of bytes buffered.
    if (end == limit) {
        if (n - 1 > max) {
            // No end within the limit: the frame is larger than we take, and
            // its rest is still on the way.
            K_parser_clear(in);
            set_err(err, errlen, STX_TEXT_MISSING_ETX);
            return CODEC_TOO_LARGE;
        }
        if (scanned)
            *scanned = end;
        return CODEC_INCOMPLETE;
    }
    if (p[end] == STX_BYTE) {
        // Skips up to the second STX but not past it, so the next call starts on that frame.
        K_parser_skip(in, end);
        set_err(err, errlen, STX_TEXT_MISSING_ETX);
        return CODEC_MALFORMED;
    }
    // p[end] is the ETX: the frame is p[1 .. end).
    const uint8_t *frame = p + 1;
    const size_t flen = end - 1;
    // The first FS separates identifier from body, so a further FS stays in the body.
    const void *fs = flen ? std::memchr(frame, FS_BYTE, flen) : nullptr;
    if (!fs || fs == frame) {
        K_parser_skip(in, end + 1);
        set_err(err, errlen, fs ? STX_TEXT_MISSING_IDENTIFIER : STX_TEXT_MISSING_FS);
        return CODEC_MALFORMED;
    }
    // For STX 7 FS a=1 ETX, end is 6 and flen 5; ilen is 1, the body has 5 - 1 - 1 = 3 bytes, and
    // the whole frame takes 7.
    const size_t ilen = static_cast<size_t>(static_cast<const uint8_t *>(fs) - frame);
    if (id)
        *id = reinterpret_cast<const char *>(frame);
    if (idlen)
        *idlen = ilen;
    if (body)
        *body = reinterpret_cast<const char *>(frame + ilen + 1);
    if (bodylen)
        *bodylen = flen - ilen - 1;
    if (frame_len)
        *frame_len = end + 1;
    return CODEC_OK;
}

int stx_frame_read_resume(K_parser_t *in, size_t max, size_t *scanned, char **id, size_t *idlen, char **body,
                          size_t *bodylen, char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (body)
        *body = nullptr;
    const char *iv = nullptr, *bv = nullptr;
    size_t ilen = 0, blen = 0, flen = 0;
    // Local variables receive the result, so the caller may pass null for any output and the frame
    // length is still known for the skip.
    const int rc = stx_frame_peek_resume(in, max, scanned, &iv, &ilen, &bv, &blen, &flen, err, errlen);
    if (idlen)
        *idlen = rc == CODEC_OK ? ilen : 0;
    if (bodylen)
        *bodylen = rc == CODEC_OK ? blen : 0;
    if (rc != CODEC_OK)
        return rc;
    // The copies must be made before the skip, because iv and bv point into the parser's buffer.
    char *i = dup_bytes(reinterpret_cast<const uint8_t *>(iv), ilen);
    char *b = dup_bytes(reinterpret_cast<const uint8_t *>(bv), blen);
    if (!i || !b) {
        // Out of memory: leave the frame for a later attempt.
        K_free(i);
        K_free(b);
        if (idlen)
            *idlen = 0;
        if (bodylen)
            *bodylen = 0;
        return CODEC_INCOMPLETE;
    }
    K_parser_skip(in, flen);
    if (id)
        *id = i;
    else
        K_free(i);
    if (body)
        *body = b;
    else
        K_free(b);
    return CODEC_OK;
}

int stx_frame_read(K_parser_t *in, size_t max, char **id, size_t *idlen, char **body, size_t *bodylen, char *err,
                   size_t errlen)
{
    // Without a saved position, each call searches the front frame from its start.
    return stx_frame_read_resume(in, max, nullptr, id, idlen, body, bodylen, err, errlen);
}

int kv_body_is_raw(const char *body, size_t len)
{
    if (!body)
        return 0;
    size_t i = 0;
    // Leading line ends are passed over so that the first line with content decides. "a;b"
    // followed by "c=1" is raw, although a later line holds '='.
    while (i < len && is_line_end(static_cast<unsigned char>(body[i])))
        i++;
    if (i == len)
        return 0;
    for (; i < len && !is_line_end(static_cast<unsigned char>(body[i])); i++)
        if (body[i] == '=')
            return 0;
    return 1;
}

void kv_unquote(char *text)
{
    if (!text)
        return;
    char *w = text;
    // The write position never passes the read position, so working in place loses nothing. Three
    // quotes in a row become two: the first pair gives one, the last stands alone.
    for (const char *r = text; *r; r++) {
        *w++ = *r;
        if (r[0] == '"' && r[1] == '"')
            r++;
    }
    *w = 0;
}

size_t kv_body_parse(const char *body, size_t len, K_hash_dict_t *dict)
{
    if (!dict)
        return 0;
    struct sink {
        K_hash_dict_t *dict;
        size_t stored;
    } s{dict, 0};
    kv_body_each(
        body, len,
        [](const char *key, size_t keylen, const char *value, size_t valuelen, void *arg) {
            auto *out = static_cast<sink *>(arg);
            // The key is copied because the scanner's key has no NUL after it and the insert takes
            // a C string.
            const std::string k(key, keylen);
            // A failed insert is left out of the count, but the scan goes on to the next pair.
            if (K_hash_dict_insert_len(out->dict, k.c_str(), value, valuelen) == K_OK)
                out->stored++;
            return 1;
        },
        &s);
    return s.stored;
}

size_t kv_body_each(const char *body, size_t len, kv_pair_fn fn, void *arg)
{
    if (!body || !fn)
        return 0;
    enum { QUOTE_NONE, QUOTE_INSIDE, QUOTE_CLOSED };
    const size_t npos = static_cast<size_t>(-1);
    size_t stored = 0;
    // Positions within the current line; npos means not seen yet. val_cut is set only when
    // something follows a closing quote.
    size_t key_start = npos, key_end = npos, val_start = npos, val_cut = npos;
    int quote = QUOTE_NONE;
    bool escape = false;
    // Only blanks so far since the value began: a quote here opens a quoted
    // value. Kept as the bytes come, so that a value of many quotes costs
    // one look at each byte.
    bool val_blank = false;
    bool more = true; // fn wants the next pair

    auto store = [&](size_t line_end) {
        // An empty line or one without a value part ends here. This also makes the LF of a CR LF
        // harmless, as the CR has already stored and reset the line.
        if (key_start == npos || val_start == npos)
            return;
        std::string_view key = trim_blanks(std::string_view(body + key_start, key_end - key_start));
        size_t vend = val_cut != npos ? val_cut : line_end;
        // Trimming comes before the quotes are removed, so blanks outside a quoted value go and
        // those inside stay.
        std::string_view val = trim_blanks(std::string_view(body + val_start, vend - val_start));
        if (quote != QUOTE_NONE) {
            // The quotes themselves; of an unclosed quote the opening one and the last byte.
            val = val.size() >= 2 ? val.substr(1, val.size() - 2) : std::string_view();
        }
        // Catches a key made only of blanks, which trimming leaves empty.
        if (key.empty())
            return;
        // Key and value are handed out where they lie in the body; only a
        // value with doubled quotes is copied, to give its quotes once.
        std::string unescaped;
        // val may point into the local string from here on, so fn has to run before this function
        // returns.
        if (escape) {
            unescaped.reserve(val.size());
            for (size_t i = 0; i < val.size(); i++) {
                unescaped.push_back(val[i]);
                if (val[i] == '"' && i + 1 < val.size() && val[i + 1] == '"')
                    i++;
            }
            val = unescaped;
        }
        stored++;
        more = fn(key.data(), key.size(), val.data(), val.size(), arg) != 0;
    };
    auto reset = [&]() {
        key_start = key_end = val_start = val_cut = npos;
        quote = QUOTE_NONE;
        escape = false;
        val_blank = false;
    };

    for (size_t i = 0; i < len && more; i++) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        // Inside quotes a line end is ordinary content, so a quoted value can span lines.
        if (is_line_end(c) && quote != QUOTE_INSIDE) {
            store(i);
            reset();
            continue;
        }
        if (quote == QUOTE_INSIDE && c == '"') {
            // A doubled quote is stepped over as a pair, so its second half is not taken for the
            // closing quote. The value """" thus opens, holds one escaped quote and closes.
            if (i + 1 < len && body[i + 1] == '"') {
                escape = true;
                i++;
                continue;
            }
            quote = QUOTE_CLOSED;
            // For a="x"yz the cut falls right after the closing quote and yz is ignored. When a
            // line end or the end of the body follows, that position already ends the value.
            if (i + 1 < len && !is_line_end(static_cast<unsigned char>(body[i + 1])))
                val_cut = i + 1;
            continue;
        }
        if (quote == QUOTE_NONE && val_blank && c == '"') {
            quote = QUOTE_INSIDE;
            val_start = i;
            continue;
        }
        if (c == '=') {
            // Once the value has begun, a further '=' belongs to it: a=b=c gives key a and value
            // b=c.
            if (key_start == npos) {
                key_start = i;
            } else if (val_start == npos) {
                key_end = i;
                val_start = i + 1;
                val_blank = true;
                continue;
            }
        }
        if (key_start == npos)
            key_start = i;
        if (c != ' ' && c != '\t')
            val_blank = false;
    }
    // The last line may lack a line end. If fn asked to stop, nothing more is handed out.
    if (more)
        store(len);
    return stored;
}

int stx_frame_write(K_buf_t *out, const char *id, size_t idlen, const K_hash_dict_t *dict, const char *raw,
                    size_t rawlen, unsigned flags, codec_notes_t *notes)
{
    if (!out || (idlen && !id) || (rawlen && !raw))
        return K_EINVAL;
    const std::string_view ident(id ? id : "", idlen);
    if (holds_framing_byte(ident))
        return K_EINVAL;
    const bool refuse = (flags & STX_WRITE_REFUSE_CONTROL) != 0;
    codec_notes_t local{};
    // Refusal is decided before the first byte is written. The check covers the values of all
    // entries, including one whose key would later be left out.
    if (refuse) {
        if (raw && holds_framing_byte(std::string_view(raw, rawlen)))
            return K_EINVAL;
        if (!raw && dict) {
            size_t pos = 0;
            const char *k, *v;
            // The stored length is used instead of strlen, so a framing byte behind a NUL in the
            // value is found too.
            while (K_hash_dict_next(dict, &pos, &k, &v))
                if (holds_framing_byte(std::string_view(v, K_hash_dict_get_len(dict, k))))
                    return K_EINVAL;
        }
    }
    // Remembers where this frame begins, so that a failure removes only it and keeps what out held
    // before.
    const size_t start = K_buf_len(out);
    int rc = K_buf_add_byte(out, STX_BYTE);
    if (rc == K_OK)
        rc = K_buf_add_bytes(out, ident.data(), ident.size());
    if (rc == K_OK)
        rc = K_buf_add_byte(out, FS_BYTE);
    // Raw text takes precedence over dict; a raw pointer with length 0 writes an empty body.
    if (rc == K_OK && raw) {
        std::string_view r(raw, rawlen);
        if (holds_framing_byte(r))
            local.altered_values++;
        rc = add_text(out, r, true);
    } else if (rc == K_OK && dict) {
        size_t pos = 0;
        const char *k, *v;
        while (rc == K_OK && K_hash_dict_next(dict, &pos, &k, &v)) {
            std::string_view key(k);
            if (!key_writable(key)) {
                local.skipped_keys++;
                continue;
            }
            std::string_view val(v, K_hash_dict_get_len(dict, k));
            // Counts the value once, however many of its bytes are replaced.
            if (holds_framing_byte(val))
                local.altered_values++;
            rc = K_buf_add_bytes(out, key.data(), key.size());
            if (rc == K_OK)
                rc = K_buf_add_byte(out, '=');
            // With identifier 7 and the value " x" under key a, the body line becomes a=" x" and
            // CR LF, the quotes keeping the leading blank.
            if (rc == K_OK)
                rc = add_value(out, val, true);
            if (rc == K_OK)
                rc = K_buf_add_bytes(out, "\r\n", 2);
        }
    }
    if (rc == K_OK)
        rc = K_buf_add_byte(out, ETX_BYTE);
    if (rc != K_OK) {
        K_buf_truncate(out, start);
        return rc;
    }
    // Counts reach the caller only after success, added to what the notes already hold, so a
    // truncated frame leaves no trace in them.
    if (notes) {
        notes->skipped_keys += local.skipped_keys;
        notes->altered_values += local.altered_values;
    }
    return K_OK;
}

} // extern "C"
