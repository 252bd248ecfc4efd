// HTTP/1.x message parser and writer of the XML framing.
#include "pravine/http_codec.h"

#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_stream.h"
#include "kstd/common.h"
#include "kstd/str.h"

// Reads HTTP messages from bytes into this record and writes the record back as text.
// HttpStream::step finds the end of the header, has parse_head fill the record, then picks how the
// body ends: by length, by chunks, at the end of the data or at the end of an XML document.
// ChunkDecoder and DocScanner keep their offsets between calls, so each call must pass the same
// bytes from the message's start, with new ones only added after them. The C functions below wrap
// one pass over a complete buffer, or build, query and write a record that the caller owns.
struct http_msg {
    uint32_t version = HTTP_VERSION_10;
    uint32_t method = HTTP_METHOD_POST;
    bool is_request = false;
    std::string uri;
    std::string host;
    uint16_t port = 0;
    int32_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Tells a body that is present but empty from none: http_set_body with length 0 sets it, and
    // so does each message parsed to its end.
    bool has_body = false;
    // Counted from the first byte of the start line through the empty line. parse_head sets it on
    // reading and the two writers set it on writing; it is 0 before either has run.
    size_t header_length = 0;
    // Set at the end of HttpStream::step alone. A message handed over with its header only (a 100
    // response, a partial parse, a refused method, no document) keeps it false.
    bool complete = false;
};

namespace {

constexpr size_t kMaxChunkLine = 1024; // a size line with extensions longer than this is not HTTP

// The separate declaration carries the attribute that lets the compiler check each format string
// against its arguments.
void set_err(char *err, size_t errlen, const char *fmt, ...) K_PRINTF_LIKE(3, 4);
void set_err(char *err, size_t errlen, const char *fmt, ...)
{
    // A caller that wants no text may pass a null buffer or length 0, so the parsing code need not
    // test for it.
    if (!err || !errlen)
        return;
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Equality with only the ASCII letters folded, whatever the locale; bytes from 0x80 up must match
// exactly.
bool ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Offset of the first match in any letter case, or npos. The early return also keeps the loop from
// running when needle is longer than hay.
size_t ifind(std::string_view hay, std::string_view needle)
{
    if (needle.size() > hay.size())
        return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (ieq(hay.substr(i, needle.size()), needle))
            return i;
    return std::string_view::npos;
}

bool istarts(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Copies into K_malloc memory that passes to the caller, with a NUL added after the text. NUL
// bytes inside s are kept, so binary bodies need their length beside the pointer. Null when the
// allocation fails.
char *dup_text(std::string_view s)
{
    char *out = static_cast<char *>(K_malloc(s.size() + 1));
    if (!out)
        return nullptr;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty())
        std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return out;
}

// The n-th header of that name, counted from 0. The name is tested first, so n goes down only on a
// match: with n = 1 the first match takes it to 0 and the second is returned. The pointer refers
// into m.headers and holds until that list changes.
const std::string *find_header(const http_msg &m, std::string_view name, size_t n)
{
    for (const auto &h : m.headers)
        if (ieq(h.first, name) && n-- == 0)
            return &h.second;
    return nullptr;
}

// Refuses what would break a header line on writing: an empty name, control characters, blanks, a
// colon and DEL. The loop variable is unsigned so that bytes from 0x80 up don't compare as
// negative and get refused.
bool name_valid(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == ':' || c == 0x7F)
            return false;
    return true;
}

// A CR or LF within a value would end its line early, and the rest would be read as another header
// or as the body.
bool text_valid(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

// Content-Length: decimal digits only, blanks around allowed.
bool parse_length(std::string_view v, size_t *out)
{
    v = trim(v);
    if (v.empty())
        return false;
    size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        size_t d = static_cast<size_t>(c - '0');
        // Tests before multiplying: n * 10 + d fits exactly when n is at most (SIZE_MAX - d) / 10.
        // For "427", n goes 4, 42, 427. A sign or an inner blank has already failed the digit
        // test.
        if (n > (SIZE_MAX - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

// The size of one chunk from its size line ("1a;ext=x"): extensions
// ignored, blanks around allowed, hexadecimal digits only.
bool chunk_size(std::string_view line, size_t *out)
{
    size_t semi = line.find(';');
    if (semi != std::string_view::npos)
        line = line.substr(0, semi);
    line = trim(line);
    // Sixteen hexadecimal digits fill 64 bits; leading zeros count towards the limit as well.
    if (line.empty() || line.size() > 16)
        return false;
    size_t size = 0;
    for (char c : line) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // The shift below would push the top four bits out. With a 64-bit size_t the sixteen-digit
        // limit already prevents this; with a narrower one this test does. "1a;ext=x" gives 1,
        // then 1 * 16 + 10 = 26.
        if (size > (SIZE_MAX >> 4))
            return false;
        size = (size << 4) | d;
    }
    *out = size;
    return true;
}

// Words of the request methods, in the order of HTTP_METHOD_*. GET and POST
// are taken at the start of a line in any letter case and without a blank
// after them (as every client of the protocol has sent them); the others
// need their blank.
const char *const kMethodWords[] = {"GET", "POST", "CONNECT ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ",
                                    "TRACE "};

// The method of a request line, with *word the length of its method word;
// *word 0 for a line that begins with none (a status line).
uint32_t request_method(std::string_view first, size_t *word)
{
    *word = 0;
    // The index into the table is the method's value, so a change to the table's order changes
    // both what is read here and what http_write_request writes.
    for (uint32_t m = 0; m < sizeof kMethodWords / sizeof kMethodWords[0]; m++) {
        const std::string_view w = kMethodWords[m];
        if (!istarts(first, w))
            continue;
        *word = w.size();
        return m;
    }
    // POST here is a filler; the caller goes by *word, which is still 0.
    return HTTP_METHOD_POST;
}

// The start line and header lines of a message (text: header_len bytes
// ending with its empty line) into m. CODEC_OK or CODEC_BROKEN with err.
int parse_head(const char *text, size_t header_len, http_msg &m, char *err, size_t errlen)
{
    // Lines end at LF; a CR ends the text of its line.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // Splits the header into views of text without copying. For "GET / HTTP/1.1" and its empty
    // line (18 bytes) the first LF is at 15, so pos becomes 16 and the line is kept; the next LF
    // is at 17, pos reaches 18 and the loop ends without storing the empty line.
    while (pos < header_len) {
        const void *lf = std::memchr(text + pos, '\n', header_len - pos);
        size_t eol = lf ? static_cast<size_t>(static_cast<const char *>(lf) - text) : header_len;
        std::string_view line(text + pos, eol - pos);
        size_t cr = line.find('\r');
        if (cr != std::string_view::npos)
            line = line.substr(0, cr);
        pos = eol + 1;
        if (pos >= header_len)
            break; // the empty line that ends the header
        lines.push_back(line);
    }
    m.header_length = header_len;
    const std::string_view first = lines.empty() ? std::string_view() : lines[0];
    // The version is looked for anywhere in the first line and in any letter case, which serves
    // request and status lines alike.
    if (ifind(first, "HTTP/1.1") != std::string_view::npos) {
        m.version = HTTP_VERSION_11;
    } else if (ifind(first, "HTTP/1.0") != std::string_view::npos) {
        m.version = HTTP_VERSION_10;
    } else {
        set_err(err, errlen, "not an HTTP/1.0 or HTTP/1.1 message");
        return CODEC_BROKEN;
    }
    size_t word = 0;
    const uint32_t method = request_method(first, &word);
    if (word) {
        m.is_request = true;
        m.method = method;
        // For "POST /txn HTTP/1.1" rest is " /txn HTTP/1.1", the marker is found at 5, and
        // trimming the five bytes before it leaves "/txn". With no path between method and version
        // the URI is empty, which is accepted.
        std::string_view rest = first.substr(word);
        size_t at = ifind(rest, " HTTP/");
        if (at == std::string_view::npos) {
            set_err(err, errlen, "invalid request line");
            return CODEC_BROKEN;
        }
        m.uri = std::string(trim(rest.substr(0, at)));
    } else {
        // "HTTP/1.1 200 OK": the code after the first nine characters.
        int status = 0;
        // Twelve characters are the least that hold the version, a blank and three digits; the
        // loop condition tests digits first, so a shorter line is never indexed.
        bool digits = first.size() >= 12;
        for (size_t i = 9; digits && i < 12; i++) {
            if (first[i] < '0' || first[i] > '9')
                digits = false;
            else
                status = status * 10 + (first[i] - '0');
        }
        // "000" is refused along with non-digits, since 0 stands for no status in a record.
        if (!digits || status == 0) {
            set_err(err, errlen, "invalid status line");
            return CODEC_BROKEN;
        }
        m.status = status;
        // Index 12 is the blank after the code, so the reason begins at 13. A line that ends
        // before that leaves the reason empty, and http_write_response won't write such a record.
        if (first.size() > 13)
            m.reason = std::string(first.substr(13));
    }
    for (size_t i = 1; i < lines.size(); i++) {
        std::string_view line = lines[i];
        // A folded line: its leading blanks are dropped and the rest is joined to the value of the
        // latest header with nothing between, so a value "a" followed by the line "  b" becomes
        // "ab". Before the first header there is nothing to join it to, and it is passed over.
        if (!line.empty() && is_blank(line[0])) {
            if (!m.headers.empty()) {
                while (!line.empty() && is_blank(line[0]))
                    line.remove_prefix(1);
                m.headers.back().second.append(line);
            }
            continue;
        }
        // The first colon divides the line, so later ones stay in the value. A line without one is
        // ignored rather than failing the message. Trailing blanks stay in the value, which is why
        // readers of single headers trim it.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && is_blank(value[0]))
            value.remove_prefix(1);
        m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return CODEC_OK;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up are taken without decoding, so that names in UTF-8 pass; whether the
// character is a legal one is not checked.
bool is_name_start(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

} // namespace

namespace codec_internal {

int ChunkDecoder::step(const uint8_t *data, size_t len, size_t max, bool trailer)
{
    // A max of 0 means no limit on the decoded size.
    if (max == 0)
        max = SIZE_MAX;
    for (;;) {
        switch (st_) {
        case SIZE: {
            // Blanks, CR and LF before a size line are passed over (the CR LF
            // after each chunk's data among them).
            while (!in_line_) {
                if (pos_ == len)
                    return CODEC_INCOMPLETE;
                if (is_space(data[pos_])) {
                    pos_++;
                } else {
                    in_line_ = true;
                    line_ = pos_;
                }
            }
            // The size line ends with CR LF.
            size_t eol = SIZE_MAX;
            while (pos_ < len) {
                const void *lf = std::memchr(data + pos_, '\n', len - pos_);
                if (!lf) {
                    pos_ = len;
                    break;
                }
                size_t at = static_cast<size_t>(static_cast<const uint8_t *>(lf) - data);
                pos_ = at + 1;
                // An LF without a CR before it doesn't end the line. Looking back at data[at - 1]
                // also works when the CR came with an earlier call and the LF with this one.
                if (at > line_ && data[at - 1] == '\r') {
                    eol = at - 1;
                    break;
                }
            }
            // An unfinished line is measured too, so that endless text without a line end is
            // refused once it passes the limit instead of being collected. A CR as the last byte
            // may be half of the line end and isn't counted against the line.
            const size_t text = (eol != SIZE_MAX ? eol : len) - line_;
            if (text > kMaxChunkLine + (eol == SIZE_MAX && data[len - 1] == '\r' ? 1 : 0))
                return CODEC_MALFORMED;
            if (eol == SIZE_MAX)
                return CODEC_INCOMPLETE;
            size_t size = 0;
            if (!chunk_size(std::string_view(reinterpret_cast<const char *>(data + line_), eol - line_), &size))
                return CODEC_MALFORMED;
            in_line_ = false;
            // A size of 0 marks the last chunk. Without trailer the body ends right here and
            // whatever follows is left to the caller; otherwise the fields after it are read up to
            // their empty line.
            if (size == 0) {
                if (!trailer) {
                    st_ = DONE;
                    end = pos_;
                    return CODEC_OK;
                }
                st_ = TRAILER;
                line_ = pos_;
                break;
            }
            // decoded never exceeds max, so the subtraction can't wrap. Testing the announced size
            // refuses the chunk before any of its data has arrived.
            if (size > max - decoded)
                return CODEC_TOO_LARGE;
            st_ = DATA;
            left_ = size;
            break;
        }
        case DATA: {
            // Takes what there is of the chunk. left_ carries the rest over to the next call, and
            // at 0 the next size line is due.
            const size_t n = std::min(left_, len - pos_);
            if (keep_)
                body.append(reinterpret_cast<const char *>(data + pos_), n);
            // Counted whether or not the bytes are kept, so the size is known and limited even on
            // a pass that stores nothing.
            decoded += n;
            pos_ += n;
            left_ -= n;
            if (left_ > 0)
                return CODEC_INCOMPLETE;
            st_ = SIZE;
            break;
        }
        case TRAILER: {
            // Trailer fields, one per line, up to an empty line.
            const void *lf = pos_ < len ? std::memchr(data + pos_, '\n', len - pos_) : nullptr;
            if (!lf) {
                pos_ = len;
                return CODEC_INCOMPLETE;
            }
            size_t at = static_cast<size_t>(static_cast<const uint8_t *>(lf) - data);
            pos_ = at + 1;
            // An empty line is either a bare LF or CR LF. Other trailer lines are read past and
            // their contents dropped.
            if (at == line_ || (at == line_ + 1 && data[line_] == '\r')) {
                st_ = DONE;
                end = pos_;
                return CODEC_OK;
            }
            line_ = pos_;
            break;
        }
        case DONE:
            return CODEC_OK;
        }
    }
}

// Counts markup other than elements (instructions, comments, CDATA, the DOCTYPE, attributes)
// against its own limit, where 0 means none. With a limit of 3 the fourth item fails, and cut is
// the offset at which that item starts; elements_over tells the caller which of the two limits was
// met.
bool DocScanner::other(size_t start)
{
    if (max_others_ && ++others_ > max_others_) {
        cut = start;
        elements_over = false;
        return false;
    }
    return true;
}

// Finds where an XML document ends, one byte at a time and without building anything, by following
// markup and nesting depth. It checks just enough to find that end; names of start and end tags
// are not compared. CODEC_OK sets end, CODEC_INCOMPLETE asks for more bytes, CODEC_BAD_PARAM
// reports a limit with cut set, and HTTP_STEP_NO_BODY says that the first byte after white space
// begins no document.
int DocScanner::step(const uint8_t *data, size_t len)
{
    static const char *const kBang[] = {"--", "[CDATA[", "DOCTYPE"};
    const bool bounded = max_ || max_others_;
    while (pos_ < len) {
        const uint8_t c = data[pos_];
        switch (st_) {
        case START:
            if (c == 0xEF) {
                st_ = BOM;
                match_ = 1;
            } else if (c == '<') {
                st_ = LT;
                lt_ = pos_;
            } else if (!is_space(c)) {
                return codec_internal::HTTP_STEP_NO_BODY;
            }
            break;
        case BOM:
            // match_ is the number of byte-order-mark bytes seen (EF BB BF): 1 expects BB, 2
            // expects BF, and 3 leads on to the prolog.
            if (c != (match_ == 1 ? 0xBB : 0xBF))
                return codec_internal::HTTP_STEP_NO_BODY;
            if (++match_ == 3)
                st_ = PROLOG;
            break;
        // Serves the space before the root element and, when whole_ is set, the space after it.
        // Outside the root there may be white space and markup but no text.
        case PROLOG:
            if (c == '<') {
                st_ = LT;
                lt_ = pos_;
            } else if (!is_space(c)) {
                return CODEC_BROKEN;
            }
            break;
        case LT:
            if (c == '?') {
                if (!other(lt_))
                    return CODEC_BAD_PARAM;
                st_ = PI;
                match_ = 0;
            } else if (c == '!') {
                st_ = BANG;
                bang_.clear();
            } else if (c == '/') {
                if (depth_ == 0)
                    return CODEC_BROKEN;
                st_ = ETAG;
            } else if (is_name_start(c) && !(root_ && depth_ == 0)) {
                // The count is raised before the test, so cut points at the "<" of the first
                // element beyond the limit and everything before it is within bounds.
                if (max_ && ++elements_ > max_) {
                    cut = lt_;
                    elements_over = true;
                    return CODEC_BAD_PARAM;
                }
                root_begun_ = true;
                st_ = STAG;
                quote_ = 0;
                slash_ = false;
                gap_ = false;
                // The name is remembered by offset and length because the buffer may move between
                // calls; a length of 0 means that the name hasn't ended yet.
                name_ = pos_;
                name_len_ = 0;
            } else {
                return CODEC_BROKEN;
            }
            break;
        case BANG: {
            // Collects the bytes after "<!" until they equal one of the words. "D" may still
            // become DOCTYPE and waits for more; "X" begins none of them and breaks the document.
            bang_.push_back(static_cast<char>(c));
            bool prefix = false;
            for (const char *word : kBang) {
                const std::string_view w(word);
                if (bang_ == w) {
                    if (w == "--") {
                        st_ = COMMENT;
                        match_ = 0;
                    } else if (w == "[CDATA[") {
                        // Character data belongs inside an element, so a CDATA section outside the
                        // root is refused.
                        if (depth_ == 0)
                            return CODEC_BROKEN;
                        st_ = CDATA;
                        match_ = 0;
                    } else {
                        // A DOCTYPE has to come before the root element.
                        if (root_)
                            return CODEC_BROKEN;
                        st_ = DOCTYPE;
                        quote_ = 0;
                        brackets_ = 0;
                    }
                    if (!other(lt_))
                        return CODEC_BAD_PARAM;
                    prefix = true;
                    break;
                }
                if (w.substr(0, bang_.size()) == bang_)
                    prefix = true;
            }
            if (!prefix)
                return CODEC_BROKEN;
            break;
        }
        case PI:
            // match_ holds whether the byte before was "?". It starts at 0, so the "?" that opened
            // the instruction can't serve to close it as well.
            if (c == '>' && match_ == 1)
                st_ = depth_ ? CONTENT : PROLOG;
            else
                match_ = c == '?';
            break;
        case COMMENT:
        case CDATA: {
            const uint8_t dash = st_ == COMMENT ? '-' : ']';
            // Two closing characters must stand directly before ">". Capping the count at 2 lets a
            // longer run end the section too: in "]]]>" the count goes 1, 2, 2 and then ">"
            // closes.
            if (c == '>' && match_ == 2)
                st_ = depth_ ? CONTENT : PROLOG;
            else
                match_ = c == dash ? std::min(match_ + 1, 2) : 0;
            break;
        }
        case DOCTYPE:
            // A ">" within a quoted literal or within the bracketed internal subset doesn't end
            // the declaration.
            if (quote_) {
                if (c == quote_)
                    quote_ = 0;
            } else if (c == '"' || c == '\'') {
                quote_ = static_cast<char>(c);
            } else if (c == '[') {
                brackets_++;
            } else if (c == ']') {
                brackets_--;
            } else if (c == '>' && brackets_ <= 0) {
                st_ = PROLOG;
            }
            break;
        case STAG:
            // The first white space, "/" or ">" ends the element's name; later ones find the
            // length already set and leave it alone.
            if (!name_len_ && (is_space(c) || c == '/' || c == '>'))
                name_len_ = pos_ - name_;
            // Inside quotes nothing but the same quote character counts, so a ">" or "/" in an
            // attribute value neither ends the tag nor closes the element.
            if (quote_) {
                if (c == quote_)
                    quote_ = 0;
            } else if (c == '"' || c == '\'') {
                quote_ = static_cast<char>(c);
                slash_ = false;
            } else if (c == '<') {
                return CODEC_BROKEN;
            } else if (c == '>') {
                root_ = true;
                // Without a "/" as the last thing before ">" the element stays open. Its name is
                // stored only when a limit is set, since closing() is what needs it.
                if (!slash_) {
                    depth_++;
                    if (bounded)
                        open_.emplace_back(name_, name_len_);
                }
                // Reached with depth 0 only by a root that closes itself, as "<a/>" does.
                if (depth_ == 0) {
                    end = pos_ + 1;
                    if (!whole_)
                        return CODEC_OK;
                    st_ = PROLOG;
                } else {
                    st_ = CONTENT;
                }
            } else if (is_space(c)) {
                gap_ = true;
            } else {
                // An attribute's name begins after white space (the parser
                // takes none right after the value before it).
                if (gap_ && name_len_ && c != '=' && c != '/') {
                    if (!other(pos_)) {
                        // The cut falls within a start tag that isn't in open_ yet, so closing()
                        // has to finish that tag first.
                        in_tag_ = true;
                        return CODEC_BAD_PARAM;
                    }
                }
                gap_ = false;
                slash_ = c == '/';
            }
            break;
        case ETAG:
            if (c == '>') {
                // open_ stays empty when no limit is set, while depth_ is kept in both cases.
                if (!open_.empty())
                    open_.pop_back();
                if (--depth_ == 0) {
                    end = pos_ + 1;
                    if (!whole_)
                        return CODEC_OK;
                    st_ = PROLOG;
                } else {
                    st_ = CONTENT;
                }
            } else if (c == '<') {
                return CODEC_BROKEN;
            }
            break;
        case CONTENT: {
            // Text runs to the next markup.
            const void *lt = std::memchr(data + pos_, '<', len - pos_);
            if (!lt) {
                pos_ = len;
                return CODEC_INCOMPLETE;
            }
            pos_ = static_cast<size_t>(static_cast<const uint8_t *>(lt) - data);
            st_ = LT;
            lt_ = pos_;
            break;
        }
        }
        pos_++;
    }
    // With whole_ set, the document counts as ended when its root has closed and the bytes run out
    // outside any markup; a comment still open after the root leaves it incomplete.
    return whole_ && root_ && depth_ == 0 && st_ == PROLOG ? CODEC_OK : CODEC_INCOMPLETE;
}

// The end tags that complete a document cut at cut, innermost first. Cut before a second attribute
// of b in "<a><b x='1' y='2'", the result is "></b></a>". The names are read from data, which must
// be the buffer given to step().
std::string DocScanner::closing(const uint8_t *data) const
{
    std::string tags;
    if (in_tag_)
        tags.append("></").append(reinterpret_cast<const char *>(data) + name_, name_len_).append(">");
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
        tags.append("</").append(reinterpret_cast<const char *>(data) + it->first, it->second).append(">");
    return tags;
}

// A max of 0 takes the default limit. With whole set the buffer is all there will be; without it
// the stream serves requests that arrive piece by piece.
HttpStream::HttpStream(size_t max, bool whole, unsigned flags)
    : max_(max ? max : CODEC_MAX_MESSAGE), whole_(whole), flags_(flags)
{
}

// Drops all progress and keeps the settings. The offsets begin at 0 again, so the next step()
// needs a buffer that starts after the bytes already consumed.
void HttpStream::reset() { *this = HttpStream(max_, whole_, flags_); }

void HttpStream::keep_body(Result &r, const uint8_t *data, size_t len)
{
    // One-shot parsing copies the body into the message, which outlives the buffer. A stream hands
    // out offset and length instead, so the message's own body stays empty and the caller must
    // keep the bytes as long as it uses them. Decoded chunks don't come through here, as they lie
    // in no single run of the buffer.
    if (whole_) {
        msg_->body.assign(reinterpret_cast<const char *>(data + body_), len);
        return;
    }
    r.in_place = true;
    r.body_at = body_;
    r.body_len = len;
}

// The common answer while a body is unfinished: too large, the header alone when a partial parse
// was asked for, a request to send the interim reply, or simply more bytes needed.
HttpStream::Result HttpStream::wait(size_t len, char *err, size_t errlen, const char *text)
{
    Result r;
    // Everything there belongs to a message that has not ended yet.
    if (len - skip_ > max_) {
        set_err(err, errlen, "message larger than %zu bytes", max_);
        r.rc = CODEC_TOO_LARGE;
        return r;
    }
    set_err(err, errlen, "%s", text);
    // The partial result consumes the header and hands the message over with complete still false,
    // which is how the caller tells it from a finished one.
    if (phase_ != HEAD && (flags_ & HTTP_PARSE_PARTIAL)) {
        r.rc = CODEC_OK;
        r.consumed = body_;
        r.msg = std::move(msg_);
        return r;
    }
    // A client that sent "Expect: 100-continue" may hold its body back until it is answered.
    // continued_ makes CODEC_CONTINUE come once per message; later calls just ask for more bytes.
    if (expect_ && !continued_) {
        continued_ = true;
        r.rc = CODEC_CONTINUE;
        return r;
    }
    return r;
}

// The message goes along with the refusal, and consumed covers the header alone, as no body has
// been looked at.
HttpStream::Result HttpStream::not_allowed(size_t header_end, char *err, size_t errlen)
{
    Result r;
    set_err(err, errlen, "method not allowed");
    r.rc = HTTP_STEP_NOT_ALLOWED;
    r.consumed = header_end;
    r.msg = std::move(msg_);
    return r;
}

// Call it with the growing buffer of one message until the result is something other than
// incomplete or continue. The HEAD part runs until a header has been accepted; later calls go
// straight to the body. Since a result may move msg_ out, reset() is needed before the next
// message.
HttpStream::Result HttpStream::step(const uint8_t *data, size_t len, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    Result r;
    if (phase_ == HEAD) {
        // Line ends and blanks left between two messages are passed over; the sizes below are
        // measured from skip_ and so leave them out.
        while (skip_ < len && (data[skip_] == ' ' || data[skip_] == '\r' || data[skip_] == '\n'))
            skip_++;
        if (skip_ == len) {
            set_err(err, errlen, "need more bytes, expecting a message");
            return r;
        }
        // Moves the search to the first real byte. Later calls find scan_ beyond skip_ and go on
        // from there, so a header that arrives in small pieces isn't searched again from its
        // start.
        if (scan_ < skip_)
            scan_ = line_ = skip_;
        // The first line of nothing but CRs ends the header.
        size_t end = 0;
        while (scan_ < len && !end) {
            const void *lf = std::memchr(data + scan_, '\n', len - scan_);
            if (!lf) {
                // line_ stays at the start of the unfinished line, so its earlier bytes are
                // examined again when its LF arrives.
                scan_ = len;
                break;
            }
            size_t at = static_cast<size_t>(static_cast<const uint8_t *>(lf) - data);
            bool only_cr = true;
            for (size_t i = line_; i < at && only_cr; i++)
                only_cr = data[i] == '\r';
            scan_ = line_ = at + 1;
            if (only_cr)
                end = at + 1;
            else if (scan_ - skip_ > HTTP_MAX_HEADER)
                break;
        }
        if (!end) {
            if (len - skip_ > HTTP_MAX_HEADER) {
                set_err(err, errlen, "header larger than %zu bytes", HTTP_MAX_HEADER);
                r.rc = CODEC_TOO_LARGE;
                return r;
            }
            set_err(err, errlen, "need more bytes, expecting the end of the header");
            return r;
        }
        const size_t header_len = end - skip_;
        // The loop measures the size after lines that don't end the header, so one that passes the
        // limit with its final empty line has to be caught here.
        if (header_len > HTTP_MAX_HEADER) {
            set_err(err, errlen, "header larger than %zu bytes", HTTP_MAX_HEADER);
            r.rc = CODEC_TOO_LARGE;
            return r;
        }
        msg_.reset(new http_msg());
        r.rc = parse_head(reinterpret_cast<const char *>(data + skip_), header_len, *msg_, err, errlen);
        if (r.rc != CODEC_OK)
            return r;
        body_ = end;
        // A 100 response has no body and is handed over alone; the real response follows in the
        // same bytes, and http_parse_skip_continue relies on getting them apart.
        if (!msg_->is_request && msg_->status == 100) {
            r.consumed = end;
            r.msg = std::move(msg_);
            return r;
        }
        // Only a POST carries a request; a GET with a body is read like one,
        // as clients of the protocol have sent their document that way.
        const bool request = !whole_ && msg_->is_request;
        if (request && msg_->method != HTTP_METHOD_POST && msg_->method != HTTP_METHOD_GET)
            return not_allowed(end, err, errlen);
        const std::string *cl = find_header(*msg_, "Content-Length", 0);
        const std::string *te = find_header(*msg_, "Transfer-Encoding", 0);
        chunked_ = te && ieq(trim(*te), "chunked");
        if (cl && !parse_length(*cl, &clen_)) {
            set_err(err, errlen, "invalid content length");
            r.rc = CODEC_BROKEN;
            return r;
        }
        // A GET counts as a request when something says that a body follows: chunks or a length
        // above 0.
        if (request && msg_->method == HTTP_METHOD_GET && !chunked_ && !(cl && clen_ > 0))
            return not_allowed(end, err, errlen);
        // The limit covers header and body together: with a limit of 1000, a header of 200 and a
        // length of 900 are refused, since they make 1100. Testing the length alone first keeps a
        // huge value out of the sum, where it could wrap. The refusal comes before the body is
        // awaited.
        if (cl && (clen_ > max_ || header_len + clen_ > max_)) {
            set_err(err, errlen, "message larger than %zu bytes", max_);
            r.rc = CODEC_TOO_LARGE;
            return r;
        }
        const std::string *expect = find_header(*msg_, "Expect", 0);
        expect_ = !whole_ && msg_->is_request && msg_->version == HTTP_VERSION_11 && expect &&
                  ieq(trim(*expect), "100-continue");
        // A length decides first, even for a chunked body, which is then decoded within those
        // bytes. With neither, one-shot parsing takes all that is left, while a stream has no
        // other mark than the end of the XML document.
        phase_ = cl ? BODY_LENGTH : chunked_ ? BODY_CHUNKED : whole_ ? BODY_ALL : BODY_DOC;
    }

    const size_t avail = len - body_;
    switch (phase_) {
    case HEAD:
        break;
    case BODY_LENGTH: {
        if (clen_ > avail) {
            char text[96];
            K_snprintf(text, sizeof text, "need more bytes, expecting %zu have %zu", clen_, avail);
            return wait(len, err, errlen, text);
        }
        // Just a note for the caller: the extra bytes don't change the result, and consumed leaves
        // them out.
        if (clen_ < avail && whole_)
            set_err(err, errlen, "more bytes in buffer, expecting %zu have %zu", clen_, avail);
        if (chunked_) {
            ChunkDecoder d;
            int rc = d.step(data + body_, clen_, max_, false);
            if (rc == CODEC_INCOMPLETE) {
                // The Content-Length bytes are all here, so no later byte can
                // finish these chunks: waiting would hold the request for ever.
                set_err(err, errlen, "chunked body cut short by its Content-Length");
                r.rc = CODEC_MALFORMED;
                // The length tells where the message ends even though its chunks are bad, so the
                // caller learns how far it reaches.
                r.consumed = body_ + clen_;
                return r;
            }
            if (rc != CODEC_OK) {
                set_err(err, errlen, rc == CODEC_TOO_LARGE ? "message too large" : "invalid chunk size");
                r.rc = rc == CODEC_TOO_LARGE ? CODEC_TOO_LARGE : CODEC_MALFORMED;
                r.consumed = body_ + clen_;
                return r;
            }
            msg_->body = std::move(d.body);
        } else {
            keep_body(r, data, clen_);
        }
        r.consumed = body_ + clen_;
        break;
    }
    case BODY_CHUNKED: {
        // Stream parsing reads the trailer fields as well, so that they aren't taken for the start
        // of the next message.
        int rc = chunks_.step(data + body_, avail, max_, !whole_);
        if (rc == CODEC_INCOMPLETE)
            return wait(len, err, errlen, "need more bytes, the chunked body is incomplete");
        if (rc == CODEC_MALFORMED) {
            set_err(err, errlen, "invalid chunk size");
            r.rc = CODEC_BROKEN;
            return r;
        }
        // The chunk decoder limits the decoded size; this limits the bytes as sent, with size
        // lines and header included.
        if (rc == CODEC_TOO_LARGE || body_ + chunks_.end - skip_ > max_) {
            set_err(err, errlen, "message larger than %zu bytes", max_);
            r.rc = CODEC_TOO_LARGE;
            return r;
        }
        // Whole now: decoded in one go from the bytes received.
        ChunkDecoder whole;
        // The first pass has counted the decoded bytes, so the body gets its full room at once
        // instead of growing chunk by chunk.
        whole.body.reserve(chunks_.decoded);
        whole.step(data + body_, chunks_.end, max_, !whole_);
        msg_->body = std::move(whole.body);
        r.consumed = body_ + chunks_.end;
        break;
    }
    // With no length and no chunks the end of the data is the end of the body, so a header with
    // nothing after it is a complete message with an empty body.
    case BODY_ALL:
        if (len - skip_ > max_) {
            set_err(err, errlen, "message larger than %zu bytes", max_);
            r.rc = CODEC_TOO_LARGE;
            return r;
        }
        msg_->body.assign(reinterpret_cast<const char *>(data + body_), avail);
        r.consumed = len;
        break;
    case BODY_DOC: {
        int rc = doc_.step(data + body_, avail);
        // The bytes after the header begin no XML document. They are left unconsumed, and the
        // header's message goes to the caller with complete false.
        if (rc == HTTP_STEP_NO_BODY) {
            r.rc = HTTP_STEP_NO_BODY;
            r.consumed = body_;
            r.msg = std::move(msg_);
            return r;
        }
        if (rc == CODEC_BROKEN) {
            set_err(err, errlen, "the body is not an XML document");
            r.rc = CODEC_BROKEN;
            // Sets this failure apart from a bad header, which has the same code.
            r.xml_fault = true;
            return r;
        }
        if (rc == CODEC_INCOMPLETE)
            return wait(len, err, errlen, "need more bytes, the XML document is incomplete");
        if (body_ + doc_.end - skip_ > max_) {
            set_err(err, errlen, "message larger than %zu bytes", max_);
            r.rc = CODEC_TOO_LARGE;
            return r;
        }
        keep_body(r, data, doc_.end);
        r.consumed = body_ + doc_.end;
        break;
    }
    }
    msg_->has_body = true;
    msg_->complete = true;
    r.rc = CODEC_OK;
    r.msg = std::move(msg_);
    return r;
}

} // namespace codec_internal

namespace {

void add_header_line(std::string &s, std::string_view name, std::string_view value)
{
    s.append(name);
    s.append(": ");
    s.append(value);
    s.append("\r\n");
}

char *finish(std::string &&s, size_t *len)
{
    // The length is stored before the copy is made, so a failed allocation shows in the null
    // pointer and not in the length.
    if (len)
        *len = s.size();
    return dup_text(s);
}

} // namespace

extern "C" {

// Null when memory runs out, as no exception may leave a C function.
http_msg_t *http_create(void) { return new (std::nothrow) http_msg(); }

void http_destroy(http_msg_t *msg) { delete msg; }

// Parses from the start each time and keeps nothing between calls. On CODEC_OK the message belongs
// to the caller, or is deleted here when out is null; on any other result *out is null and
// *consumed is 0.
int http_parse(const void *data, size_t len, size_t max, unsigned flags, http_msg_t **out, size_t *consumed,
               char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    size_t used = 0;
    http_msg_t *m = nullptr;
    if (out)
        *out = nullptr;
    if (consumed)
        *consumed = 0;
    if (!data || len == 0) {
        set_err(err, errlen, "need more bytes, expecting a message");
        return CODEC_INCOMPLETE;
    }
    if (max == 0)
        max = CODEC_MAX_MESSAGE;
    int rc;
    try {
        codec_internal::HttpStream stream(max, true, flags);
        codec_internal::HttpStream::Result r = stream.step(static_cast<const uint8_t *>(data), len, err, errlen);
        // CODEC_BROKEN stays inside the codec; callers of the C function see one code for bad
        // input.
        rc = r.rc == CODEC_BROKEN ? CODEC_MALFORMED : r.rc;
        if (rc == CODEC_OK) {
            used = r.consumed;
            m = r.msg.release();
        }
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return CODEC_INCOMPLETE;
    }
    if (rc == CODEC_OK) {
        if (consumed)
            *consumed = used;
        if (out)
            *out = m;
        else
            delete m;
    }
    return rc;
}

// Steps over interim 100 responses to the first other message. *consumed covers them all: a
// 25-byte "100 Continue" before a message of 80 bytes gives 105. If nothing follows the interim
// one, the next round parses 0 bytes and returns CODEC_INCOMPLETE.
int http_parse_skip_continue(const void *data, size_t len, size_t max, unsigned flags, http_msg_t **out,
                             size_t *consumed, char *err, size_t errlen)
{
    if (out)
        *out = nullptr;
    if (consumed)
        *consumed = 0;
    size_t offset = 0;
    for (;;) {
        http_msg_t *m = nullptr;
        size_t used = 0;
        const uint8_t *p = static_cast<const uint8_t *>(data);
        int rc = http_parse(p ? p + offset : nullptr, len - offset, max, flags, &m, &used, err, errlen);
        if (rc != CODEC_OK)
            return rc;
        offset += used;
        if (!m->is_request && m->status == 100) {
            delete m;
            continue;
        }
        if (consumed)
            *consumed = offset;
        if (out)
            *out = m;
        else
            delete m;
        return CODEC_OK;
    }
}

// Decodes a chunked body on its own. Trailer fields aren't read, so *consumed ends right after the
// last chunk's size line. The caller owns *body; a failed allocation is reported as
// CODEC_INCOMPLETE.
int http_dechunk(const void *data, size_t len, size_t max, char **body, size_t *bodylen, size_t *consumed)
{
    if (body)
        *body = nullptr;
    if (bodylen)
        *bodylen = 0;
    if (consumed)
        *consumed = 0;
    if (!data && len)
        return CODEC_MALFORMED;
    codec_internal::ChunkDecoder d;
    int rc;
    try {
        rc = d.step(static_cast<const uint8_t *>(data), len, max, false);
    } catch (...) {
        return CODEC_INCOMPLETE;
    }
    if (rc != CODEC_OK)
        return rc;
    if (body && !(*body = dup_text(d.body)))
        return CODEC_INCOMPLETE;
    if (bodylen)
        *bodylen = d.body.size();
    if (consumed)
        *consumed = d.end;
    return CODEC_OK;
}

// The getters take a null message and give 0 or "" for it. The strings belong to the message and
// hold until it is changed or destroyed.
uint32_t http_version(const http_msg_t *msg) { return msg ? msg->version : 0; }
uint32_t http_method(const http_msg_t *msg) { return msg ? msg->method : 0; }
const char *http_uri(const http_msg_t *msg) { return msg ? msg->uri.c_str() : ""; }
int32_t http_status(const http_msg_t *msg) { return msg ? msg->status : 0; }
const char *http_reason(const http_msg_t *msg) { return msg ? msg->reason.c_str() : ""; }
int http_is_request(const http_msg_t *msg) { return msg && msg->is_request; }
int http_complete(const http_msg_t *msg) { return msg && msg->complete; }
size_t http_header_length(const http_msg_t *msg) { return msg ? msg->header_length : 0; }
size_t http_header_count(const http_msg_t *msg) { return msg ? msg->headers.size() : 0; }

// Walks the headers in their order, duplicates included. Adding or removing a header can
// invalidate the pointers given out.
int http_header_at(const http_msg_t *msg, size_t index, const char **name, const char **value)
{
    if (!msg || index >= msg->headers.size())
        return 0;
    if (name)
        *name = msg->headers[index].first.c_str();
    if (value)
        *value = msg->headers[index].second.c_str();
    return 1;
}

// Returns a copy that the caller owns; null means an absent header or a failed allocation.
char *http_header_get(const http_msg_t *msg, const char *name, size_t n)
{
    if (!msg || !name)
        return nullptr;
    const std::string *v = find_header(*msg, name, n);
    return v ? dup_text(*v) : nullptr;
}

// A missing header and one that isn't a number both give 0, so a caller who must tell them from a
// real 0 reads the text instead.
long long http_header_get_int(const http_msg_t *msg, const char *name, size_t n)
{
    if (!msg || !name)
        return 0;
    const std::string *v = find_header(*msg, name, n);
    if (!v)
        return 0;
    std::string t(trim(*v));
    int64_t out = 0;
    return K_str_to_int64(t.c_str(), 10, &out) == K_OK ? static_cast<long long>(out) : 0;
}

int http_add_header(http_msg_t *msg, const char *name, const char *value, int replace)
{
    if (!msg || !name || !name_valid(name) || !text_valid(value ? value : ""))
        return K_EINVAL;
    try {
        // Removes each header of that name, in any letter case, and adds the new one at the end of
        // the list. The old ones are gone before name and value are copied, so neither may point
        // into this message's headers.
        if (replace)
            while (http_remove_header(msg, name))
                ;
        msg->headers.emplace_back(name, value ? value : "");
    } catch (...) {
        return K_ENOMEM;
    }
    return K_OK;
}

int http_remove_header(http_msg_t *msg, const char *name)
{
    if (!msg || !name)
        return 0;
    for (auto it = msg->headers.begin(); it != msg->headers.end(); ++it) {
        if (ieq(it->first, name)) {
            // Erasing invalidates the iterator, so the function returns after one header; callers
            // repeat it until it gives 0.
            msg->headers.erase(it);
            return 1;
        }
    }
    return 0;
}

// Joins text to the value of the last header with nothing between, the way parse_head treats a
// folded line.
int http_header_continue(http_msg_t *msg, const char *text)
{
    if (!msg || !text_valid(text ? text : ""))
        return K_EINVAL;
    if (msg->headers.empty())
        return K_ENOTFOUND;
    try {
        msg->headers.back().second.append(text ? text : "");
    } catch (...) {
        return K_ENOMEM;
    }
    return K_OK;
}

int http_set_status(http_msg_t *msg, int32_t code, const char *reason)
{
    // An empty reason is refused here because http_write_response won't write a message without
    // one.
    if (!msg || code < 0 || !reason || !*reason || !text_valid(reason))
        return K_EINVAL;
    msg->status = code;
    msg->reason = reason;
    msg->is_request = false;
    return K_OK;
}

int http_set_version(http_msg_t *msg, uint32_t version)
{
    if (!msg || version > HTTP_VERSION_11)
        return K_EINVAL;
    msg->version = version;
    return K_OK;
}

int http_set_request(http_msg_t *msg, uint32_t method, const char *uri, const char *host, uint16_t port)
{
    if (!msg || method > HTTP_METHOD_TRACE)
        return K_EINVAL;
    std::string_view u = uri && *uri ? uri : "/";
    std::string_view h = host ? host : "";
    // The request line is divided by blanks and ended by CR LF, so none of these may occur in the
    // URI; the host has the same rule for its header line.
    if (u.find_first_of(" \r\n") != std::string_view::npos || h.find_first_of(" \r\n") != std::string_view::npos)
        return K_EINVAL;
    msg->is_request = true;
    msg->method = method;
    msg->uri = std::string(u);
    msg->host = std::string(h);
    msg->port = port;
    msg->status = 0;
    return K_OK;
}

int http_set_body(http_msg_t *msg, const void *body, size_t len)
{
    if (!msg || (len && !body))
        return K_EINVAL;
    try {
        msg->body.assign(static_cast<const char *>(body ? body : ""), len);
        msg->has_body = true;
        char num[32];
        K_snprintf(num, sizeof num, "%zu", len);
        // Replaces any earlier Content-Length, so setting a body twice leaves one header with the
        // latest size.
        return http_add_header(msg, "Content-Length", num, 1);
    } catch (...) {
        return K_ENOMEM;
    }
}

// Returns 0 without a copy for a missing or empty body and also when the allocation fails. A null
// body asks for the size alone.
size_t http_body_copy(const http_msg_t *msg, char **body)
{
    if (body)
        *body = nullptr;
    if (!msg || !msg->has_body || msg->body.empty())
        return 0;
    if (body && !(*body = dup_text(msg->body)))
        return 0;
    return msg->body.size();
}

const char *http_body(const http_msg_t *msg, size_t *len)
{
    if (len)
        *len = msg ? msg->body.size() : 0;
    return msg ? msg->body.c_str() : "";
}

// Needs a reason, so http_set_status or a parsed one has to come first. No Content-Length is added
// here; it is among the headers when http_set_body was used. The caller owns the text.
char *http_write_response(http_msg_t *msg, size_t *len)
{
    if (len)
        *len = 0;
    if (!msg || msg->reason.empty())
        return nullptr;
    try {
        std::string s = "HTTP/";
        s += msg->version == HTTP_VERSION_11 ? "1.1" : "1.0";
        s += ' ';
        s += std::to_string(msg->status);
        s += ' ';
        s += msg->reason;
        s += "\r\nServer: KHTTP v1.1.0\r\n";
        for (const auto &h : msg->headers)
            add_header_line(s, h.first, h.second);
        if (!find_header(*msg, "Content-Type", 0))
            s += "Content-Type: text/plain\r\n";
        s += "\r\n";
        // Taken before the body is appended, so that http_total_length gives the size of what was
        // written.
        msg->header_length = s.size();
        s += msg->body;
        return finish(std::move(s), len);
    } catch (...) {
        return nullptr;
    }
}

char *http_write_request(http_msg_t *msg, size_t *len)
{
    if (len)
        *len = 0;
    if (!msg)
        return nullptr;
    try {
        // A method outside the table falls back to POST, which keeps the lookup below in range.
        const uint32_t method = msg->method <= HTTP_METHOD_TRACE ? msg->method : static_cast<uint32_t>(HTTP_METHOD_POST);
        std::string s = kMethodWords[method];
        // The table's words for GET and POST have no blank of their own; the others do.
        if (s.back() != ' ')
            s += ' ';
        s += msg->uri.empty() ? "/" : msg->uri;
        s += msg->version == HTTP_VERSION_11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
        if (msg->version == HTTP_VERSION_11 && !find_header(*msg, "Connection", 0))
            s += "Connection: Keep-Alive\r\n";
        // The Host line is built from the fields of http_set_request: host "h" with port 8080
        // gives "Host: h:8080", and port 0 leaves the port out. A Host among the headers is
        // written in addition.
        if (!msg->host.empty()) {
            std::string host = msg->host;
            if (msg->port) {
                host += ':';
                host += std::to_string(msg->port);
            }
            add_header_line(s, "Host", host);
        }
        for (const auto &h : msg->headers)
            add_header_line(s, h.first, h.second);
        s += "\r\n";
        msg->header_length = s.size();
        s += msg->body;
        return finish(std::move(s), len);
    } catch (...) {
        return nullptr;
    }
}

int http_continue_write(K_buf_t *out)
{
    if (!out)
        return K_EINVAL;
    // sizeof counts the text's closing NUL, which must not be sent.
    return K_buf_add_bytes(out, HTTP_CONTINUE_LINE, sizeof HTTP_CONTINUE_LINE - 1);
}

// For a parsed message this counts the decoded body, so with chunks it differs from the bytes
// received; http_parse reports those in consumed.
size_t http_total_length(const http_msg_t *msg) { return msg ? msg->header_length + msg->body.size() : 0; }

} // extern "C"
