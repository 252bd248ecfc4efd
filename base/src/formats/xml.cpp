// XML reading and writing over pugixml. pugixml does the parsing and the
// escaping; this layer adds what the callers of this system need on top:
// closing tags matched ignoring letter case, selection ignoring namespace
// prefixes, refusal of names that would make the output unreadable, and
// texts made valid UTF-8.
#include "kstd/xml.h"

#include "fmt_internal.h"

#include <pugixml.hpp>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Node handles given to callers point into the storage of doc, so a handle is good until its node
// is removed or the document is destroyed. flags is filled by K_xml_doc_create and steers how
// writer_text reads incoming bytes.
struct K_xml_doc {
    pugi::xml_document doc;
    unsigned flags = 0;
};

namespace {

// A handle is pugixml's internal node pointer under another type, with no allocation of its own. A
// null handle becomes an empty xml_node, whose queries give empty results, which is why most
// accessors below have no null check.
pugi::xml_node to_pugi(const K_xml_node_t *n)
{
    return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct *>(const_cast<K_xml_node_t *>(n)));
}

K_xml_node_t *to_handle(pugi::xml_node n) { return reinterpret_cast<K_xml_node_t *>(n.internal_object()); }

// Both "ns:Item" and "Item" give "Item". The result is a view into the caller's characters and
// must not outlive them.
std::string_view local_name(std::string_view name)
{
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_text(const pugi::xml_node &n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// pos must not be greater than s.size(), because the unsigned subtraction would wrap around.
bool starts_at(const std::string &s, size_t pos, std::string_view what)
{
    return s.size() - pos >= what.size() && s.compare(pos, what.size(), what) == 0;
}

// Finds where a tag name ends and accepts far more than XML allows in a name; judging the name is
// left to the parser.
bool tag_name_char(unsigned char c)
{
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=' || c == '<' ||
             c == '"' || c == '\'');
}

// Request senders close tags in any letter case ("<Amount>1</AMOUNT>").
// pugixml insists on an exact match, so the closing tags are rewritten to the
// spelling of their opening tags (same length: only ASCII letters fold). The
// scan stops at the first closing tag that does not match even ignoring case
// and leaves the rest to the parser, which then reports the error. Returns
// whether anything was rewritten.
bool fold_closing_tags(std::string &s)
{
    // Stack of the elements still open, innermost last. Offsets into s stay correct throughout,
    // since the rewriting replaces characters in place and does not change the length.
    std::vector<std::pair<size_t, size_t>> open;  // name offset and length
    bool changed = false;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        size_t lt = s.find('<', i);
        if (lt == std::string::npos || lt + 1 >= n)
            break;
        // Comments, CDATA sections and processing instructions are jumped over whole, because
        // tag-like text inside them must not touch the stack. An unterminated one ends the scan.
        if (starts_at(s, lt, "<!--")) {
            size_t e = s.find("-->", lt + 4);
            if (e == std::string::npos)
                break;
            i = e + 3;
            continue;
        }
        if (starts_at(s, lt, "<![CDATA[")) {
            size_t e = s.find("]]>", lt + 9);
            if (e == std::string::npos)
                break;
            i = e + 3;
            continue;
        }
        if (starts_at(s, lt, "<?")) {
            size_t e = s.find("?>", lt + 2);
            if (e == std::string::npos)
                break;
            i = e + 2;
            continue;
        }
        // This test has to follow the comment and CDATA tests, whose openings also begin with
        // "<!". In <!DOCTYPE a [<!ELEMENT a ANY>]> the first '>' is at depth 1 and is passed over;
        // the one after ']' ends the declaration. Brackets and '>' inside quotes do not count.
        if (starts_at(s, lt, "<!")) {
            size_t j = lt + 2;
            int depth = 0;
            char quote = 0;
            for (; j < n; j++) {
                char c = s[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    depth++;
                } else if (c == ']') {
                    depth--;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            i = j + 1;
            continue;
        }
        if (s[lt + 1] == '/') {
            size_t ns = lt + 2, j = ns;
            while (j < n && tag_name_char(static_cast<unsigned char>(s[j])))
                j++;
            if (open.empty())
                break;
            auto [os, ol] = open.back();
            std::string_view closing(s.data() + ns, j - ns), opening(s.data() + os, ol);
            if (closing != opening) {
                // iequal has to imply equal length, as the loop below copies ol characters over
                // the closing name.
                if (!kfmt::iequal(closing, opening))
                    break;
                for (size_t q = 0; q < ol; q++)
                    s[ns + q] = s[os + q];
                changed = true;
            }
            open.pop_back();
            // The scan resumes right after the name; the search for the next '<' passes over any
            // blanks and the '>'.
            i = j;
            continue;
        }
        size_t ns = lt + 1, j = ns;
        while (j < n && tag_name_char(static_cast<unsigned char>(s[j])))
            j++;
        // No name follows this '<', so step over that one character and go on; the parser decides
        // whether it is an error.
        if (j == ns) {
            i = lt + 1;
            continue;
        }
        // Look for the end of the tag outside quotes, so that the '>' in <a b="x>y"> does not end
        // it early.
        char quote = 0;
        size_t k = j;
        for (; k < n; k++) {
            char c = s[k];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (k >= n)
            break;
        // A self-closing tag such as <a/> has no closing tag to wait for, so pushing it would pair
        // the next closing tag with the wrong name.
        if (s[k - 1] != '/')
            open.emplace_back(ns, j - ns);
        i = k + 1;
    }
    return changed;
}

std::string parse_error_text(std::string_view buf, const pugi::xml_parse_result &r)
{
    size_t off = r.offset < 0 ? 0 : static_cast<size_t>(r.offset);
    if (off > buf.size())
        off = buf.size();
    size_t line = 1, col = 1;
    for (size_t i = 0; i < off; i++) {
        if (buf[i] == '\n') {
            line++;
            col = 1;
        } else {
            col++;
        }
    }
    return std::string("line ") + std::to_string(line) + ", column " + std::to_string(col) + ": " + r.description();
}

// A sender that declares no encoding and writes Latin-1 leaves bytes that
// are not UTF-8 in names and texts. They are taken as Latin-1, the rule the
// writer follows too, so that every text handed out (or written back) is
// UTF-8. False when memory runs out.
bool names_and_texts_to_utf8(pugi::xml_node root)
{
    // Each string is judged by itself, so one Latin-1 text does not change how its valid UTF-8
    // neighbours are read. Nothing is replaced by U+FFFD here, as the last argument is false.
    auto fixed = [](const char *s) { return kfmt::to_utf8(s, false, false); };
    pugi::xml_node n = root.first_child();
    while (n) {
        if (!kfmt::utf8_valid(n.name()) && !n.set_name(fixed(n.name()).c_str()))
            return false;
        if (!kfmt::utf8_valid(n.value()) && !n.set_value(fixed(n.value()).c_str()))
            return false;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            if (!kfmt::utf8_valid(a.name()) && !a.set_name(fixed(a.name()).c_str()))
                return false;
            if (!kfmt::utf8_valid(a.value()) && !a.set_value(fixed(a.value()).c_str()))
                return false;
        }
        if (pugi::xml_node c = n.first_child()) {
            n = c;
            continue;
        }
        // The walk is depth first without recursion, so deep nesting costs no stack. After a leaf
        // it climbs until some ancestor has a next sibling; reaching root empties n and ends the
        // loop.
        while (n && !n.next_sibling()) {
            n = n.parent();
            if (n == root)
                n = pugi::xml_node();
        }
        if (n)
            n = n.next_sibling();
    }
    return true;
}

// buf is not kept: pugixml reads a copy of its own (a request near the
// size cap is not copied once more on its way).
int parse_into(K_xml_doc &d, std::string_view buf, std::string &err)
{
    // Comments, PIs and the DOCTYPE are left out of the tree; entities other
    // than the predefined ones are never expanded by pugixml. Fragment mode
    // keeps text outside the document element, so that it can be refused
    // below instead of silently dropped.
    const unsigned opts = pugi::parse_default | pugi::parse_fragment;
    pugi::xml_parse_result r = d.doc.load_buffer(buf.data(), buf.size(), opts, pugi::encoding_auto);
    std::string folded;
    // The text is copied and folded for this one error, so input whose tags already match is
    // parsed once. If nothing was rewritten, the first result stands and a second parse is
    // skipped.
    if (r.status == pugi::status_end_element_mismatch) {
        folded = buf;
        if (fold_closing_tags(folded)) {
            r = d.doc.load_buffer(folded.data(), folded.size(), opts, pugi::encoding_auto);
            // An error from the second parse must be located in the text that was parsed then.
            // folded is declared outside this block so that buf stays valid until parse_error_text
            // has used it.
            buf = folded;
        }
    }
    if (r) {
        // pugixml reads fragments; a document has exactly one element and
        // nothing but markup around it.
        size_t elements = 0;
        for (pugi::xml_node c = d.doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) {
                // parse_default drops text made of whitespace alone, so line breaks around the
                // document element do not land here. CDATA at this level counts as text and is
                // refused.
                elements++;
            } else if (is_text(c)) {
                // Each failing path empties the document, so a rejected input leaves no partial
                // tree in d.
                d.doc.reset();
                err = "text outside the document element";
                return K_EPARSE;
            }
        }
        if (elements == 1) {
            if (names_and_texts_to_utf8(d.doc))
                return K_OK;
            d.doc.reset();
            err = "out of memory";
            return K_ENOMEM;
        }
        d.doc.reset();
        err = elements ? "more than one document element" : "No document element found";
        return K_EPARSE;
    }
    d.doc.reset();
    if (r.status == pugi::status_out_of_memory) {
        err = "out of memory";
        return K_ENOMEM;
    }
    err = parse_error_text(buf, r);
    return K_EPARSE;
}

// Matches comps[idx] against the element children of node and goes one level deeper for each
// match. Every branch is followed, so count covers all matches, while first keeps the earliest in
// document order. idx must be below comps.size(); K_xml_select ensures this by returning early on
// an empty path.
void select_rec(pugi::xml_node node, const std::vector<std::string_view> &comps, size_t idx, size_t &count,
                pugi::xml_node &first)
{
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != local_name(comps[idx]))
            continue;
        if (idx + 1 == comps.size()) {
            if (count++ == 0)
                first = c;
        } else {
            select_rec(c, comps, idx + 1, count, first);
        }
    }
}

// XML 1.0 (fifth edition) NameStartChar and NameChar, colon excluded.
bool name_start_cp(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_cp(uint32_t c)
{
    return name_start_cp(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Checks a name part without a colon. Empty text and bytes that are not UTF-8 are refused, so a
// Latin-1 name is not converted the way a text is.
bool ncname_valid(std::string_view s)
{
    if (s.empty())
        return false;
    size_t i = 0;
    bool first = true;
    while (i < s.size()) {
        uint32_t cp;
        if (!kfmt::utf8_next(s, i, cp))
            return false;
        if (first ? !name_start_cp(cp) : !name_cp(cp))
            return false;
        first = false;
    }
    return true;
}

// Splits at the first colon. Both halves must be valid by themselves, so ":a" and "a:" fail on an
// empty half, and "a:b:c" fails because the second half still holds a colon.
bool name_valid(const char *name)
{
    if (!name)
        return false;
    std::string_view s(name);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return ncname_valid(s);
    return ncname_valid(s.substr(0, colon)) && ncname_valid(s.substr(colon + 1));
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void *data, size_t size) override { out.append(static_cast<const char *>(data), size); }
};

// The declaration is written by hand, and format_no_declaration keeps pugixml from adding a second
// one. In raw mode the root element follows it directly, without a line break.
std::string serialize(const K_xml_doc &d, unsigned flags)
{
    StringWriter w;
    if (!(flags & K_XML_WRITE_NO_DECL)) {
        w.out = (flags & K_XML_WRITE_STANDALONE) ? "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                                                 : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        if (flags & K_XML_WRITE_INDENT)
            w.out += '\n';
    }
    unsigned pf = pugi::format_no_declaration | ((flags & K_XML_WRITE_INDENT) ? pugi::format_indent : pugi::format_raw);
    d.doc.save(w, "  ", pf, pugi::encoding_utf8);
    // w.out is a member, not a local variable by itself, so without std::move the return would
    // copy the whole text.
    return std::move(w.out);
}

// Prepares caller text for the tree: null counts as empty, and characters that xml_char_ok refuses
// become U+FFFD. With K_XML_INPUT_LATIN1 set, bytes are read as Latin-1 even when they would also
// pass as UTF-8; without it, to_utf8 decides for each string.
std::string writer_text(const K_xml_doc *doc, const char *text)
{
    return kfmt::to_utf8(text ? std::string_view(text) : std::string_view(), doc && (doc->flags & K_XML_INPUT_LATIN1),
                         true);
}

} // namespace

extern "C" {

// Null data is accepted when len is 0 and is replaced by an empty string, so parse_into gets a
// usable pointer. Empty input then ends as a parse error, because it holds no document element.
K_API int K_xml_parse(const void *data, size_t len, K_xml_doc_t **out, char *err, size_t errlen)
{
    return kfmt::parse_new(out, data || !len, err, errlen, [&](K_xml_doc &d, std::string &e) {
        return parse_into(d, std::string_view(static_cast<const char *>(data ? data : ""), len), e);
    });
}

K_API int K_xml_read_file(const char *path, size_t max_bytes, K_xml_doc_t **out, char *err, size_t errlen)
{
    return kfmt::read_new(out, path, max_bytes, err, errlen,
                          [](K_xml_doc &d, std::string &text, std::string &e) { return parse_into(d, text, e); });
}

// Frees the tree too, so every node handle and every name or value pointer taken from this
// document ends here. Null is allowed, as delete ignores it.
K_API void K_xml_doc_destroy(K_xml_doc_t *doc) { delete doc; }

K_API K_xml_node_t *K_xml_root(const K_xml_doc_t *doc)
{
    return doc ? to_handle(doc->doc.document_element()) : nullptr;
}

// Returns the number of matches and sets first to the earliest one, or to null if there are none.
// Matching starts at the children of ctx, or at the document itself when ctx is null; in that case
// the first component has to name the document element.
K_API size_t K_xml_select(const K_xml_doc_t *doc, const K_xml_node_t *ctx, const char *path, K_xml_node_t **first)
{
    if (first)
        *first = nullptr;
    if (!path || (!doc && !ctx))
        return 0;
    pugi::xml_node start = ctx ? to_pugi(ctx) : pugi::xml_node(doc->doc);
    std::vector<std::string_view> comps;
    std::string_view p(path);
    // Empty components are dropped, so "/Doc//Item/" means the same as "Doc/Item". A double slash
    // therefore does not search all descendants, and no XPath syntax is interpreted.
    while (!p.empty()) {
        size_t slash = p.find('/');
        std::string_view c = p.substr(0, slash);
        if (!c.empty())
            comps.push_back(c);
        if (slash == std::string_view::npos)
            break;
        p.remove_prefix(slash + 1);
    }
    if (comps.empty())
        return 0;
    size_t count = 0;
    pugi::xml_node f;
    select_rec(start, comps, 0, count, f);
    if (first)
        *first = to_handle(f);
    return count;
}

// Plain text and CDATA are reported alike. A null handle gives K_XML_NODE_NONE.
K_API int K_xml_node_type(const K_xml_node_t *node)
{
    pugi::xml_node n = to_pugi(node);
    switch (n.type()) {
    case pugi::node_null: return K_XML_NODE_NONE;
    case pugi::node_element: return K_XML_NODE_ELEMENT;
    case pugi::node_pcdata:
    case pugi::node_cdata: return K_XML_NODE_TEXT;
    default: return K_XML_NODE_OTHER;
    }
}

K_API const char *K_xml_name(const K_xml_node_t *node)
{
    pugi::xml_node n = to_pugi(node);
    return n.type() == pugi::node_element ? n.name() : "";
}

// Cuts at the last colon, as local_name does, and points into the same string that K_xml_name
// returns.
K_API const char *K_xml_local_name(const K_xml_node_t *node)
{
    const char *name = K_xml_name(node);
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The document node is hidden from callers: the document element reports null as its parent, so a
// loop climbing upwards ends there.
K_API K_xml_node_t *K_xml_parent(const K_xml_node_t *node)
{
    pugi::xml_node p = to_pugi(node).parent();
    return p.type() == pugi::node_document ? nullptr : to_handle(p);
}

K_API K_xml_node_t *K_xml_first_child(const K_xml_node_t *node) { return to_handle(to_pugi(node).first_child()); }

K_API K_xml_node_t *K_xml_next_sibling(const K_xml_node_t *node) { return to_handle(to_pugi(node).next_sibling()); }

// Starts with n itself, so callers pass the first candidate: the first child or the next sibling.
// A null name accepts any element; otherwise prefixes are ignored on both sides, but letter case
// counts.
static pugi::xml_node next_element_from(pugi::xml_node n, const char *name)
{
    for (; n; n = n.next_sibling())
        if (n.type() == pugi::node_element && (!name || local_name(n.name()) == local_name(name)))
            return n;
    return {};
}

K_API K_xml_node_t *K_xml_first_element(const K_xml_node_t *node, const char *name)
{
    return to_handle(next_element_from(to_pugi(node).first_child(), name));
}

K_API K_xml_node_t *K_xml_next_element(const K_xml_node_t *node, const char *name)
{
    return to_handle(next_element_from(to_pugi(node).next_sibling(), name));
}

K_API size_t K_xml_child_count(const K_xml_node_t *node)
{
    size_t n = 0;
    for (pugi::xml_node c = to_pugi(node).first_child(); c; c = c.next_sibling())
        n++;
    return n;
}

// For an element, gives the first text among its direct children and does not join several:
// <a>x<b/>y</a> gives "x". The pointer belongs to the tree and is lost when that text is replaced
// or removed.
K_API const char *K_xml_text(const K_xml_node_t *node)
{
    pugi::xml_node n = to_pugi(node);
    if (is_text(n))
        return n.value();
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (is_text(c))
            return c.value();
    return "";
}

K_API int K_xml_has_text(const K_xml_node_t *node)
{
    for (pugi::xml_node c = to_pugi(node).first_child(); c; c = c.next_sibling())
        if (is_text(c))
            return 1;
    return 0;
}

// Null means the attribute is absent, while an attribute with an empty value gives "". Unlike
// element lookup, the name is compared whole, prefix included.
K_API const char *K_xml_attr(const K_xml_node_t *node, const char *name)
{
    if (!name)
        return nullptr;
    pugi::xml_attribute a = to_pugi(node).attribute(name);
    return a ? a.value() : nullptr;
}

// Counts from the first attribute on each call. Returns 0 past the last one and then leaves name
// and value untouched, so a caller can raise index until it gets 0.
K_API int K_xml_attr_at(const K_xml_node_t *node, size_t index, const char **name, const char **value)
{
    size_t i = 0;
    for (pugi::xml_attribute a = to_pugi(node).first_attribute(); a; a = a.next_attribute(), i++) {
        if (i == index) {
            if (name)
                *name = a.name();
            if (value)
                *value = a.value();
            return 1;
        }
    }
    return 0;
}

K_API K_xml_doc_t *K_xml_doc_create(unsigned flags)
{
    K_xml_doc *d = new (std::nothrow) K_xml_doc;
    if (d)
        d->flags = flags;
    return d;
}

K_API int K_xml_name_valid(const char *name) { return name_valid(name) ? 1 : 0; }

// Null covers both a refused request and a failed allocation. With no parent the element becomes
// the document element.
K_API K_xml_node_t *K_xml_add_element(K_xml_doc_t *doc, K_xml_node_t *parent, const char *name)
{
    if (!doc || !name_valid(name))
        return nullptr;
    if (!parent) {
        // A second document element would make output that parse_into refuses to read back.
        if (doc->doc.document_element())
            return nullptr;
        return to_handle(doc->doc.append_child(name));
    }
    pugi::xml_node p = to_pugi(parent);
    if (p.type() != pugi::node_element)
        return nullptr;
    return to_handle(p.append_child(name));
}

// If the text cannot be set, the new element is taken out again, so the caller does not find an
// empty element left behind.
K_API K_xml_node_t *K_xml_add_text_element(K_xml_doc_t *doc, K_xml_node_t *parent, const char *name,
                                           const char *text)
{
    K_xml_node_t *e = K_xml_add_element(doc, parent, name);
    if (e && K_xml_set_text(doc, e, text) != K_OK) {
        K_xml_remove(e);
        return nullptr;
    }
    return e;
}

K_API int K_xml_set_attr(K_xml_doc_t *doc, K_xml_node_t *node, const char *name, const char *value)
{
    pugi::xml_node n = to_pugi(node);
    if (!doc || n.type() != pugi::node_element || !name_valid(name))
        return K_EINVAL;
    try {
        // The value is converted before the tree is touched, so a bad_alloc here leaves the node
        // as it was. It is caught because exceptions must not cross the C interface.
        std::string v = writer_text(doc, value);
        pugi::xml_attribute a = n.attribute(name);
        if (!a)
            a = n.append_attribute(name);
        if (!a || !a.set_value(v.c_str()))
            return K_ENOMEM;
        return K_OK;
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

// Replaces the element's direct text and keeps its child elements. The new text goes last: setting
// "y" on <a>x<b/></a> gives <a><b/>y</a>.
K_API int K_xml_set_text(K_xml_doc_t *doc, K_xml_node_t *node, const char *text)
{
    pugi::xml_node n = to_pugi(node);
    if (!doc || n.type() != pugi::node_element)
        return K_EINVAL;
    try {
        // This copy has to come before the removals, since text may point at the very value being
        // replaced, as returned by K_xml_text.
        std::string v = writer_text(doc, text);
        for (pugi::xml_node c = n.first_child(); c;) {
            // The sibling is fetched first because removing c frees it.
            pugi::xml_node next = c.next_sibling();
            if (is_text(c))
                n.remove_child(c);
            c = next;
        }
        // Empty or null text just clears the element; no empty text node is added, so
        // K_xml_has_text then returns 0.
        if (v.empty())
            return K_OK;
        pugi::xml_node t = n.append_child(pugi::node_pcdata);
        if (!t || !t.set_value(v.c_str()))
            return K_ENOMEM;
        return K_OK;
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

// Removes the node with everything below it, which ends the handles into that subtree as well. The
// document node has no parent and cannot be removed this way.
K_API int K_xml_remove(K_xml_node_t *node)
{
    pugi::xml_node n = to_pugi(node);
    pugi::xml_node p = n.parent();
    if (!n || !p)
        return K_EINVAL;
    return p.remove_child(n) ? K_OK : K_EINVAL;
}

// Null stands for a null document as well as for lack of memory.
K_API char *K_xml_to_string(const K_xml_doc_t *doc, unsigned flags, size_t *len)
{
    if (!doc)
        return nullptr;
    try {
        return kfmt::dup_out(serialize(*doc, flags), len);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

K_API int K_xml_write_file(const K_xml_doc_t *doc, const char *path, unsigned flags, char *err, size_t errlen)
{
    // serialize builds the whole text before write_file_atomic is called, so running out of memory
    // there happens before any file work starts.
    return kfmt::reported(doc && path, err, errlen,
                          [&](std::string &e) { return kfmt::write_file_atomic(path, serialize(*doc, flags), 0644, e); });
}

} // extern "C"
