// XML over HTTP framing: KalvexTrans requests and KalvexResp answers.
#include "pravine/xml_codec.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kstd/common.h"
#include "kstd/str.h"
#include "kstd/xml.h"
#include "http_stream.h"
#include "pravine/http_codec.h"
#include "request_keys.h"

namespace {

struct doc_free {
    void operator()(K_xml_doc_t *d) const { K_xml_doc_destroy(d); }
};
using doc_ptr = std::unique_ptr<K_xml_doc_t, doc_free>;

struct http_free {
    void operator()(http_msg_t *m) const { http_destroy(m); }
};
using http_ptr = std::unique_ptr<http_msg_t, http_free>;

struct kfree {
    void operator()(void *p) const { K_free(p); }
};
using kchar_ptr = std::unique_ptr<char, kfree>;

void set_err(char *err, size_t errlen, const char *text)
{
    if (err && errlen)
        K_snprintf(err, errlen, "%s", text);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without the white space around it, where it lies.
std::string_view trim_ws(const char *s)
{
    std::string_view t(s ? s : "");
    while (!t.empty() && is_xml_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_xml_space(t.back()))
        t.remove_suffix(1);
    return t;
}

// Adds one element per dictionary entry; keys that are not element names
// are counted and left out so that the rest of the answer still goes out. A
// key with a ':' would be a namespace prefix that nothing declares, and
// namespace-aware readers (most client XML libraries) refuse the whole
// document over it, so such keys are left out too.
void add_entries(K_xml_doc_t *doc, K_xml_node_t *parent, const K_hash_dict_t *dict, codec_notes_t &notes)
{
    if (!dict)
        return;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(dict, &pos, &k, &v)) {
        if (!K_xml_name_valid(k) || std::strchr(k, ':')) {
            notes.skipped_keys++;
            continue;
        }
        K_xml_node_t *e = K_xml_add_element(doc, parent, k);
        if (e && K_xml_set_text(doc, e, v) != K_OK) {
            // An element without its value would answer with an empty one.
            K_xml_remove(e);
            e = nullptr;
        }
        if (!e)
            notes.skipped_keys++;
    }
}

// A reader turns every CR LF and lone CR in a document into LF (XML 1.0,
// section 2.11), so a CR that is part of a value (CSV lines, receipt texts)
// goes out as a character reference. The writer leaves markup free of CR,
// so every CR in its output belongs to a text or attribute value.
char *keep_cr(char *xml, size_t *len)
{
    if (!xml)
        return nullptr;
    const size_t n = len ? *len : std::strlen(xml);
    size_t crs = 0;
    for (size_t i = 0; i < n; i++)
        crs += xml[i] == '\r';
    if (!crs)
        return xml;
    char *out = static_cast<char *>(K_malloc(n + crs * 4 + 1));
    if (!out) {
        K_free(xml);
        return nullptr;
    }
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        if (xml[i] == '\r') {
            std::memcpy(out + w, "&#13;", 5);
            w += 5;
        } else {
            out[w++] = xml[i];
        }
    }
    out[w] = 0;
    K_free(xml);
    if (len)
        *len = w;
    return out;
}

// A character reference to NUL ("&#0;", "&#x00;" and the like) is no
// character an XML document may hold, and the parser would end the text
// there: amount 1.08&#0;999 would read as 1.08.
bool refers_to_nul(const char *xml, size_t len)
{
    for (size_t i = 0; i + 3 < len; i++) {
        if (xml[i] != '&' || xml[i + 1] != '#')
            continue;
        size_t j = i + 2;
        const bool hex = xml[j] == 'x' || xml[j] == 'X';
        if (hex)
            j++;
        const size_t digits = j;
        while (j < len && xml[j] == '0')
            j++;
        if (j > digits && j < len && xml[j] == ';')
            return true;
    }
    return false;
}

// Reads a KalvexTrans document as xml_request_parse_body does, without
// the bound on its elements.
int read_document(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char *err, size_t errlen);

} // namespace

namespace codec_internal {

int xml_request_step(HttpStream &s, K_parser_t *in, char **id, K_hash_dict_t *dict, char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (err && errlen)
        err[0] = 0;
    for (;;) {
        HttpStream::Result r;
        try {
            r = s.step(K_parser_peek(in), K_parser_remaining(in), nullptr, 0);
        } catch (...) {
            return CODEC_INCOMPLETE; // out of memory: try again with the next read
        }
        if (r.rc == CODEC_INCOMPLETE || r.rc == CODEC_CONTINUE)
            return r.rc;
        s.reset();
        if (r.rc == CODEC_TOO_LARGE || r.rc == CODEC_BROKEN) {
            // The rest of this request is still on its way, and nothing tells
            // where it ends: the connection cannot be read any further.
            K_parser_clear(in);
            set_err(err, errlen, r.rc == CODEC_TOO_LARGE || r.xml_fault ? XML_TEXT_BAD_XML : XML_TEXT_BAD_HTTP);
            return r.rc;
        }
        if (r.rc == codec_internal::HTTP_STEP_NOT_ALLOWED) {
            // What follows the header may be a body of any length, or the
            // next request: the connection cannot be read any further.
            K_parser_clear(in);
            set_err(err, errlen, XML_TEXT_NOT_POST);
            return CODEC_NOT_ALLOWED;
        }
        if (r.rc != CODEC_OK || (!http_is_request(r.msg.get()) && http_status(r.msg.get()) == 100)) {
            K_parser_skip(in, r.consumed);
            if (r.rc == codec_internal::HTTP_STEP_NO_BODY) {
                set_err(err, errlen, XML_TEXT_NO_CONTENT);
                return CODEC_MALFORMED;
            }
            if (r.rc != CODEC_OK) {
                set_err(err, errlen, XML_TEXT_BAD_HTTP);
                return CODEC_MALFORMED;
            }
            continue; // an interim response before the message
        }
        // A body left in the input is read there, before the request is
        // consumed.
        size_t blen = r.body_len;
        const char *body =
            r.in_place ? reinterpret_cast<const char *>(K_parser_peek(in)) + r.body_at : http_body(r.msg.get(), &blen);
        const int rc = xml_request_parse_body(body, blen, id, dict, err, errlen);
        K_parser_skip(in, r.consumed);
        return rc;
    }
}

} // namespace codec_internal

extern "C" {

int xml_request_parse_body(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (err && errlen)
        err[0] = 0;
    if (!xml || len == 0) {
        set_err(err, errlen, XML_TEXT_NO_CONTENT);
        return CODEC_MALFORMED;
    }
    // The parser builds the whole tree of a document (its elements, text,
    // attributes, CDATA sections) before anything can be counted, so a
    // document of more elements than a request may carry keys, or of more
    // of the rest than any request holds, is refused before it is parsed,
    // and so is one the scan cannot follow to its end (no document in any
    // case, or not in an encoding the scan reads). Its identifier comes
    // from the document as far as the bound (closed there), which is read
    // as any.
    codec_internal::DocScanner scan(CODEC_MAX_KEYS + 2, CODEC_MAX_XML_OTHERS, true);
    const auto *bytes = reinterpret_cast<const uint8_t *>(xml);
    const int scanned = scan.step(bytes, len);
    if (scanned == CODEC_BROKEN || scanned == codec_internal::HTTP_STEP_NO_BODY) {
        set_err(err, errlen, XML_TEXT_BAD_XML);
        return CODEC_MALFORMED;
    }
    if (scanned == CODEC_BAD_PARAM) {
        const std::string text = scan.elements_over ? codec_internal::RequestKeys::too_many()
                                                    : codec_internal::RequestKeys::too_many_others();
        if (!scan.rooted()) {
            // Nothing of a document before the bound, so no identifier to
            // answer with: the bound is all there is to say.
            codec_internal::set_text(err, errlen, text);
            return CODEC_MALFORMED;
        }
        const std::string head = std::string(xml, scan.cut) + scan.closing(bytes);
        const int rc = read_document(head.data(), head.size(), id, nullptr, err, errlen);
        if (rc != CODEC_OK)
            return rc;
        if (dict)
            K_hash_dict_clear(dict);
        codec_internal::set_text(err, errlen, text);
        return CODEC_BAD_PARAM;
    }
    return read_document(xml, len, id, dict, err, errlen);
}

} // extern "C"

namespace {

int read_document(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char *err, size_t errlen)
{
    K_xml_doc_t *raw_doc = nullptr;
    if (refers_to_nul(xml, len) || K_xml_parse(xml, len, &raw_doc, nullptr, 0) != K_OK) {
        set_err(err, errlen, XML_TEXT_BAD_XML);
        return CODEC_MALFORMED;
    }
    doc_ptr doc(raw_doc);
    K_xml_node_t *trans = nullptr;
    if (K_xml_select(doc.get(), nullptr, "KalvexTrans/Trans", &trans) != 1 || !trans) {
        set_err(err, errlen, XML_TEXT_NOT_ONE_TRANS);
        return CODEC_MALFORMED;
    }
    const char *ident = K_xml_attr(trans, "identifier");
    if (!ident || !*ident) {
        set_err(err, errlen, XML_TEXT_NO_IDENTIFIER);
        return CODEC_MALFORMED;
    }
    // A refused request keeps its identifier, for its answer to name it.
    if (id && !(*id = K_strdup(ident)))
        return CODEC_INCOMPLETE;
    codec_internal::RequestKeys keys;
    for (K_xml_node_t *c = K_xml_first_child(trans); c; c = K_xml_next_sibling(c)) {
        if (K_xml_node_type(c) != K_XML_NODE_ELEMENT)
            continue;
        const char *name = K_xml_local_name(c);
        if (!name || !*name || K_xml_child_count(c) != 1)
            continue;
        K_xml_node_t *t = K_xml_first_child(c);
        if (K_xml_node_type(t) != K_XML_NODE_TEXT)
            continue;
        const std::string_view value = trim_ws(K_xml_text(t));
        if (!keys.add(name, std::strlen(name), value.data(), value.size())) {
            if (dict)
                K_hash_dict_clear(dict);
            codec_internal::set_text(err, errlen, keys.text());
            return CODEC_BAD_PARAM;
        }
        if (dict)
            K_hash_dict_insert_len(dict, name, value.data(), value.size());
    }
    return CODEC_OK;
}

} // namespace

extern "C" {

int xml_request_read(K_parser_t *in, size_t max, char **id, K_hash_dict_t *dict, char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (err && errlen)
        err[0] = 0;
    if (!in)
        return CODEC_INCOMPLETE;
    codec_internal::HttpStream stream(max, false, 0);
    int rc = codec_internal::xml_request_step(stream, in, id, dict, err, errlen);
    // Without a stream kept between calls there is nobody to remember that
    // the interim answer went out; a request whose end cannot be told has
    // had every buffered byte dropped, and is refused like any other.
    return rc == CODEC_CONTINUE ? CODEC_INCOMPLETE : rc == CODEC_BROKEN ? CODEC_MALFORMED : rc;
}

char *xml_reply_document(const char *id, const K_hash_dict_t *dict, const char *raw, size_t rawlen, size_t *len,
                         codec_notes_t *notes)
{
    if (len)
        *len = 0;
    doc_ptr doc(K_xml_doc_create(0));
    if (!doc)
        return nullptr;
    codec_notes_t local{};
    K_xml_node_t *root = K_xml_add_element(doc.get(), nullptr, "KalvexResp");
    K_xml_node_t *status = root ? K_xml_add_element(doc.get(), root, "DataTransferStatus") : nullptr;
    K_xml_node_t *resp = status ? K_xml_add_element(doc.get(), root, "Resp") : nullptr;
    if (!resp || K_xml_set_attr(doc.get(), status, "code", "SUCCESS") != K_OK ||
        K_xml_set_attr(doc.get(), resp, "identifier", id ? id : "") != K_OK)
        return nullptr;
    if (raw) {
        std::string text(raw, rawlen);
        K_xml_node_t *code = K_xml_add_text_element(doc.get(), resp, "code", "SUCCESS");
        K_xml_node_t *block = K_xml_add_element(doc.get(), resp, "DataBlock");
        if (!code || !block || K_xml_set_text(doc.get(), block, text.c_str()) != K_OK)
            return nullptr;
    } else {
        add_entries(doc.get(), resp, dict, local);
    }
    size_t tlen = 0;
    char *text = keep_cr(K_xml_to_string(doc.get(), 0, &tlen), &tlen);
    if (len)
        *len = text ? tlen : 0;
    if (text && notes) {
        notes->skipped_keys += local.skipped_keys;
        notes->altered_values += local.altered_values;
    }
    return text;
}

int xml_reply_write(K_buf_t *out, const char *id, const K_hash_dict_t *dict, const char *raw, size_t rawlen,
                    codec_notes_t *notes)
{
    return xml_reply_write_status(out, 200, id, dict, raw, rawlen, notes);
}

int xml_reply_write_status(K_buf_t *out, int32_t status, const char *id, const K_hash_dict_t *dict, const char *raw,
                           size_t rawlen, codec_notes_t *notes)
{
    if (!out || (rawlen && !raw) || (status != 200 && status != 405))
        return K_EINVAL;
    size_t xlen = 0;
    codec_notes_t local{};
    kchar_ptr xml(xml_reply_document(id, dict, raw, rawlen, &xlen, &local));
    if (!xml)
        return K_ENOMEM;
    http_ptr msg(http_create());
    if (!msg)
        return K_ENOMEM;
    int rc = http_set_version(msg.get(), HTTP_VERSION_10);
    if (rc == K_OK)
        rc = status == 200 ? http_set_status(msg.get(), 200, "OK") : http_set_status(msg.get(), 405, "Method Not Allowed");
    if (rc == K_OK && status == 405) {
        rc = http_add_header(msg.get(), "Allow", "POST", 1);
        if (rc == K_OK)
            rc = http_add_header(msg.get(), "Connection", "close", 1);
    }
    if (rc == K_OK)
        rc = http_set_body(msg.get(), xml.get(), xlen);
    if (rc != K_OK)
        return rc;
    size_t wlen = 0;
    kchar_ptr wire(http_write_response(msg.get(), &wlen));
    if (!wire)
        return K_ENOMEM;
    rc = K_buf_add_bytes(out, wire.get(), wlen);
    if (rc == K_OK && notes) {
        // Counted only for an answer that went out, for the caller to log.
        notes->skipped_keys += local.skipped_keys;
        notes->altered_values += local.altered_values;
    }
    return rc;
}

int xml_reply_parse_body(const char *xml, size_t len, char **id, K_hash_dict_t *dict, char **raw, size_t *rawlen,
                         char *err, size_t errlen)
{
    if (id)
        *id = nullptr;
    if (raw)
        *raw = nullptr;
    if (rawlen)
        *rawlen = 0;
    if (err && errlen)
        err[0] = 0;
    K_xml_doc_t *raw_doc = nullptr;
    if (!xml || K_xml_parse(xml, len, &raw_doc, nullptr, 0) != K_OK) {
        set_err(err, errlen, XML_TEXT_BAD_XML);
        return CODEC_MALFORMED;
    }
    doc_ptr doc(raw_doc);
    K_xml_node_t *resp = nullptr;
    if (K_xml_select(doc.get(), nullptr, "KalvexResp/Resp", &resp) != 1 || !resp) {
        set_err(err, errlen, "KalvexResp/Resp missing");
        return CODEC_MALFORMED;
    }
    const char *ident = K_xml_attr(resp, "identifier");
    K_xml_node_t *first = K_xml_first_element(resp, nullptr);
    K_xml_node_t *second = first ? K_xml_next_element(first, nullptr) : nullptr;
    const bool is_raw = first && second && !K_xml_next_element(second, nullptr) &&
                        std::strcmp(K_xml_local_name(first), "code") == 0 &&
                        std::strcmp(K_xml_local_name(second), "DataBlock") == 0;
    if (is_raw) {
        const char *t = K_xml_text(second);
        if (raw && !(*raw = K_strdup(t)))
            return CODEC_INCOMPLETE;
        if (rawlen)
            *rawlen = std::strlen(t);
    } else if (dict) {
        for (K_xml_node_t *e = first; e; e = K_xml_next_element(e, nullptr))
            K_hash_dict_insert(dict, K_xml_local_name(e), K_xml_text(e));
    }
    if (id && !(*id = K_strdup(ident ? ident : ""))) {
        if (raw) {
            K_free(*raw);
            *raw = nullptr;
        }
        return CODEC_INCOMPLETE;
    }
    return CODEC_OK;
}

int xml_request_write(K_buf_t *out, const char *id, const K_hash_dict_t *dict, const char *host,
                      codec_notes_t *notes)
{
    if (!out)
        return K_EINVAL;
    doc_ptr doc(K_xml_doc_create(0));
    if (!doc)
        return K_ENOMEM;
    codec_notes_t local{};
    K_xml_node_t *root = K_xml_add_element(doc.get(), nullptr, "KalvexTrans");
    K_xml_node_t *trans = root ? K_xml_add_element(doc.get(), root, "Trans") : nullptr;
    if (!trans || K_xml_set_attr(doc.get(), trans, "identifier", id ? id : "") != K_OK)
        return K_ENOMEM;
    add_entries(doc.get(), trans, dict, local);
    size_t xlen = 0;
    kchar_ptr xml(keep_cr(K_xml_to_string(doc.get(), 0, &xlen), &xlen));
    http_ptr msg(http_create());
    if (!xml || !msg)
        return K_ENOMEM;
    int rc = http_set_version(msg.get(), HTTP_VERSION_11);
    if (rc == K_OK)
        rc = http_set_request(msg.get(), HTTP_METHOD_POST, "/", host, 0);
    if (rc == K_OK)
        rc = http_add_header(msg.get(), "Content-Type", "text/xml", 1);
    if (rc == K_OK)
        rc = http_set_body(msg.get(), xml.get(), xlen);
    if (rc != K_OK)
        return rc;
    size_t wlen = 0;
    kchar_ptr wire(http_write_request(msg.get(), &wlen));
    if (!wire)
        return K_ENOMEM;
    rc = K_buf_add_bytes(out, wire.get(), wlen);
    if (rc == K_OK && notes) {
        notes->skipped_keys += local.skipped_keys;
        notes->altered_values += local.altered_values;
    }
    return rc;
}

} // extern "C"
