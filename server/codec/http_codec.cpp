// HTTP/1.x message parser and writer of the XML framing.
#include "pravine/http_codec.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kstd/common.h"
#include "kstd/str.h"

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
    bool has_body = false;
    size_t header_length = 0;
    bool complete = false;
};

namespace {

constexpr size_t kMaxChunkLine = 1024; // a size line with extensions longer than this is not HTTP

void set_err(char *err, size_t errlen, const char *fmt, ...) K_PRINTF_LIKE(3, 4);
void set_err(char *err, size_t errlen, const char *fmt, ...)
{
    if (!err || !errlen)
        return;
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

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

char *dup_text(std::string_view s)
{
    char *out = static_cast<char *>(K_malloc(s.size() + 1));
    if (!out)
        return nullptr;
    if (!s.empty())
        std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return out;
}

const std::string *find_header(const http_msg &m, std::string_view name, size_t n)
{
    for (const auto &h : m.headers)
        if (ieq(h.first, name) && n-- == 0)
            return &h.second;
    return nullptr;
}

bool name_valid(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == ':' || c == 0x7F)
            return false;
    return true;
}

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
        if (n > (SIZE_MAX - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

int dechunk(const uint8_t *data, size_t len, size_t max, std::string &body, size_t *consumed)
{
    body.clear();
    size_t pos = 0;
    for (;;) {
        while (pos < len && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\r' || data[pos] == '\n'))
            pos++;
        // The size line ends with CR LF.
        size_t eol = pos;
        while (eol + 1 < len && !(data[eol] == '\r' && data[eol + 1] == '\n')) {
            if (eol - pos > kMaxChunkLine)
                return CODEC_MALFORMED;
            eol++;
        }
        if (eol + 1 >= len)
            return len - pos > kMaxChunkLine ? CODEC_MALFORMED : CODEC_INCOMPLETE;
        std::string_view line(reinterpret_cast<const char *>(data + pos), eol - pos);
        size_t semi = line.find(';');
        if (semi != std::string_view::npos)
            line = line.substr(0, semi);
        line = trim(line);
        if (line.empty() || line.size() > 16)
            return CODEC_MALFORMED;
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
                return CODEC_MALFORMED;
            if (size > (SIZE_MAX >> 4))
                return CODEC_MALFORMED;
            size = (size << 4) | d;
        }
        pos = eol + 2;
        if (size == 0) {
            if (consumed)
                *consumed = pos;
            return CODEC_OK;
        }
        if (max && (size > max || body.size() + size > max))
            return CODEC_TOO_LARGE;
        if (size > len - pos)
            return CODEC_INCOMPLETE;
        body.append(reinterpret_cast<const char *>(data + pos), size);
        pos += size;
    }
}

int parse_one(const uint8_t *data, size_t len, size_t max, unsigned flags, http_msg_t **out, size_t *consumed,
              char *err, size_t errlen)
{
    size_t skip = 0;
    while (skip < len && (data[skip] == ' ' || data[skip] == '\r' || data[skip] == '\n'))
        skip++;
    if (skip == len) {
        set_err(err, errlen, "need more bytes, expecting a message");
        return CODEC_INCOMPLETE;
    }
    const char *text = reinterpret_cast<const char *>(data + skip);
    const size_t avail = len - skip;

    // Lines end at LF; a CR ends the text of its line; a line of nothing but
    // CRs ends the header.
    std::vector<std::string_view> lines;
    size_t pos = 0, header_len = 0;
    bool ended = false;
    while (pos < avail) {
        const void *lf = std::memchr(text + pos, '\n', avail - pos);
        if (!lf)
            break;
        size_t eol = static_cast<size_t>(static_cast<const char *>(lf) - text);
        std::string_view line(text + pos, eol - pos);
        size_t cr = line.find('\r');
        bool only_cr = line.find_first_not_of('\r') == std::string_view::npos;
        if (cr != std::string_view::npos)
            line = line.substr(0, cr);
        pos = eol + 1;
        if (only_cr) {
            ended = true;
            header_len = pos;
            break;
        }
        lines.push_back(line);
        if (pos > HTTP_MAX_HEADER)
            break;
    }
    if (!ended) {
        if (avail > HTTP_MAX_HEADER) {
            set_err(err, errlen, "%s", CODEC_TEXT_TOO_LARGE);
            return CODEC_TOO_LARGE;
        }
        set_err(err, errlen, "need more bytes, expecting the end of the header");
        return CODEC_INCOMPLETE;
    }
    if (header_len > HTTP_MAX_HEADER) {
        set_err(err, errlen, "%s", CODEC_TEXT_TOO_LARGE);
        return CODEC_TOO_LARGE;
    }

    http_msg m;
    m.header_length = header_len;
    const std::string_view first = lines.empty() ? std::string_view() : lines[0];
    if (ifind(first, "HTTP/1.1") != std::string_view::npos) {
        m.version = HTTP_VERSION_11;
    } else if (ifind(first, "HTTP/1.0") != std::string_view::npos) {
        m.version = HTTP_VERSION_10;
    } else {
        set_err(err, errlen, "not an HTTP/1.0 or HTTP/1.1 message");
        return CODEC_MALFORMED;
    }
    const bool get = istarts(first, "GET");
    if (get || istarts(first, "POST")) {
        m.is_request = true;
        m.method = get ? HTTP_METHOD_GET : HTTP_METHOD_POST;
        std::string_view rest = first.substr(get ? 3 : 4);
        size_t at = ifind(rest, " HTTP/");
        if (at == std::string_view::npos) {
            set_err(err, errlen, "invalid request line");
            return CODEC_MALFORMED;
        }
        m.uri = std::string(trim(rest.substr(0, at)));
    } else {
        // "HTTP/1.1 200 OK": the code after the first nine characters.
        int status = 0;
        bool digits = first.size() >= 12;
        for (size_t i = 9; digits && i < 12; i++) {
            if (first[i] < '0' || first[i] > '9')
                digits = false;
            else
                status = status * 10 + (first[i] - '0');
        }
        if (!digits || status == 0) {
            set_err(err, errlen, "invalid status line");
            return CODEC_MALFORMED;
        }
        m.status = status;
        if (first.size() > 13)
            m.reason = std::string(first.substr(13));
    }
    for (size_t i = 1; i < lines.size(); i++) {
        std::string_view line = lines[i];
        if (!line.empty() && is_blank(line[0])) {
            if (!m.headers.empty()) {
                while (!line.empty() && is_blank(line[0]))
                    line.remove_prefix(1);
                m.headers.back().second.append(line);
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && is_blank(value[0]))
            value.remove_prefix(1);
        m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    if (!m.is_request && m.status == 100) {
        *consumed = skip + header_len;
        *out = new http_msg(std::move(m));
        return CODEC_OK;
    }

    const uint8_t *bstart = data + skip + header_len;
    const size_t bavail = avail - header_len;
    size_t clen = 0;
    const std::string *cl = find_header(m, "Content-Length", 0);
    const std::string *te = find_header(m, "Transfer-Encoding", 0);
    const bool chunked = te && ieq(trim(*te), "chunked");
    if (cl && !parse_length(*cl, &clen)) {
        set_err(err, errlen, "invalid content length");
        return CODEC_MALFORMED;
    }
    if (cl && (clen > max || header_len + clen > max)) {
        set_err(err, errlen, "%s", CODEC_TEXT_TOO_LARGE);
        return CODEC_TOO_LARGE;
    }
    size_t take = bavail;
    if (cl) {
        if (clen > bavail) {
            set_err(err, errlen, "need more bytes, expecting %zu have %zu", clen, bavail);
            if (!(flags & HTTP_PARSE_PARTIAL))
                return CODEC_INCOMPLETE;
            *consumed = skip + header_len;
            *out = new http_msg(std::move(m));
            return CODEC_OK;
        }
        if (clen < bavail)
            set_err(err, errlen, "more bytes in buffer, expecting %zu have %zu", clen, bavail);
        take = clen;
    } else if (!chunked && header_len + bavail > max) {
        set_err(err, errlen, "%s", CODEC_TEXT_TOO_LARGE);
        return CODEC_TOO_LARGE;
    }
    if (chunked) {
        std::string decoded;
        size_t used = 0;
        int rc = dechunk(bstart, take, max, decoded, &used);
        if (rc == CODEC_INCOMPLETE && cl) {
            // The Content-Length bytes are all here, so no later byte can
            // finish these chunks: waiting would hold the request for ever
            // while its connection keeps buffering.
            set_err(err, errlen, "chunked body cut short by its Content-Length");
            return CODEC_MALFORMED;
        }
        if (rc == CODEC_INCOMPLETE && header_len + take > max)
            rc = CODEC_TOO_LARGE;
        if (rc == CODEC_INCOMPLETE) {
            set_err(err, errlen, "need more bytes, the chunked body is incomplete");
            if (!(flags & HTTP_PARSE_PARTIAL))
                return CODEC_INCOMPLETE;
            *consumed = skip + header_len;
            *out = new http_msg(std::move(m));
            return CODEC_OK;
        }
        if (rc == CODEC_TOO_LARGE) {
            set_err(err, errlen, "%s", CODEC_TEXT_TOO_LARGE);
            return CODEC_TOO_LARGE;
        }
        if (rc != CODEC_OK) {
            set_err(err, errlen, "invalid chunk size");
            return CODEC_MALFORMED;
        }
        m.body = std::move(decoded);
        if (!cl)
            take = used; // bytes after the last chunk belong to whatever follows
    } else {
        m.body.assign(reinterpret_cast<const char *>(bstart), take);
    }
    m.has_body = true;
    m.complete = true;
    *consumed = skip + header_len + take;
    *out = new http_msg(std::move(m));
    return CODEC_OK;
}

void add_header_line(std::string &s, std::string_view name, std::string_view value)
{
    s.append(name);
    s.append(": ");
    s.append(value);
    s.append("\r\n");
}

char *finish(std::string &&s, size_t *len)
{
    if (len)
        *len = s.size();
    return dup_text(s);
}

} // namespace

extern "C" {

http_msg_t *http_create(void) { return new (std::nothrow) http_msg(); }

void http_destroy(http_msg_t *msg) { delete msg; }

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
        rc = parse_one(static_cast<const uint8_t *>(data), len, max, flags, &m, &used, err, errlen);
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
    std::string out;
    int rc;
    try {
        rc = dechunk(static_cast<const uint8_t *>(data), len, max, out, consumed);
    } catch (...) {
        return CODEC_INCOMPLETE;
    }
    if (rc != CODEC_OK)
        return rc;
    if (body && !(*body = dup_text(out)))
        return CODEC_INCOMPLETE;
    if (bodylen)
        *bodylen = out.size();
    return CODEC_OK;
}

uint32_t http_version(const http_msg_t *msg) { return msg ? msg->version : 0; }
uint32_t http_method(const http_msg_t *msg) { return msg ? msg->method : 0; }
const char *http_uri(const http_msg_t *msg) { return msg ? msg->uri.c_str() : ""; }
int32_t http_status(const http_msg_t *msg) { return msg ? msg->status : 0; }
const char *http_reason(const http_msg_t *msg) { return msg ? msg->reason.c_str() : ""; }
int http_is_request(const http_msg_t *msg) { return msg && msg->is_request; }
int http_complete(const http_msg_t *msg) { return msg && msg->complete; }
size_t http_header_length(const http_msg_t *msg) { return msg ? msg->header_length : 0; }
size_t http_header_count(const http_msg_t *msg) { return msg ? msg->headers.size() : 0; }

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

char *http_header_get(const http_msg_t *msg, const char *name, size_t n)
{
    if (!msg || !name)
        return nullptr;
    const std::string *v = find_header(*msg, name, n);
    return v ? dup_text(*v) : nullptr;
}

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
            msg->headers.erase(it);
            return 1;
        }
    }
    return 0;
}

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
    if (!msg || method > HTTP_METHOD_CONNECT)
        return K_EINVAL;
    std::string_view u = uri && *uri ? uri : "/";
    std::string_view h = host ? host : "";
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
        return http_add_header(msg, "Content-Length", num, 1);
    } catch (...) {
        return K_ENOMEM;
    }
}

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
    static const char *const methods[] = {"GET ", "POST ", "CONNECT "};
    try {
        std::string s = methods[msg->method <= HTTP_METHOD_CONNECT ? msg->method : static_cast<uint32_t>(HTTP_METHOD_POST)];
        s += msg->uri.empty() ? "/" : msg->uri;
        s += msg->version == HTTP_VERSION_11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
        if (msg->version == HTTP_VERSION_11 && !find_header(*msg, "Connection", 0))
            s += "Connection: Keep-Alive\r\n";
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

size_t http_total_length(const http_msg_t *msg) { return msg ? msg->header_length + msg->body.size() : 0; }

} // extern "C"
