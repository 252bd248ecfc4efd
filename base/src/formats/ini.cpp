// INI documents kept line by line, so that writing one back changes only the
// lines whose keys changed, and the three-way merge used to save a
// configuration that may have been edited by hand meanwhile.
#include "kstd/ini.h"

#include "fmt_internal.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Parsed text becomes a list of lines that each hold their raw text beside the name and value read
// from it, and lookups go through tables that map a lower-cased section and key to a line index.
// Text from memory or from disk ends up in parse_text, which hands each line that is neither blank
// nor a comment to parse_line. Output joins the raw texts and line ends, so an edit has to change
// a line's raw text and its parsed value together. Edits that add or remove lines finish with
// reindex, because the tables hold line positions. The merge and the path calls build on the same
// lookups and edits.
struct K_ini_settings {
    char quote = '"';
    char escape = '"';
    int dup_mode = K_INI_DUP_LAST;
    unsigned flags = 0;
    size_t max_size = 0;
};

namespace {

// Verbatim marks a line that did not parse but was kept under K_INI_LENIENT; it is written back
// and never found by a lookup. Dead is a passing mark: a function sets it on lines that must go
// and erases them in one sweep before it returns.
enum class Kind { Blank, Comment, Section, Key, Verbatim, Dead };

// raw is what gets written, name and value are what gets looked up. Code that changes one side has
// to change the other, or the saved text and the answers given to callers drift apart.
struct Line {
    Kind kind = Kind::Blank;
    std::string raw;       // the line without its line end
    std::string eol;       // "\n", "\r\n", "\r", or "" for a last line without one
    std::string name;      // Section: its name; Key: the key
    std::string value;     // Key: the value as read (unquoted)
    // For a quoted value this is the position of the opening quote, so cutting raw here drops the
    // old quotes together with the old text.
    size_t value_pos = 0;  // Key: where the value's text starts in raw
};

struct Section {
    std::string name;      // spelling of the first header
    // Matters for the unnamed section: without a key it is left out of the section count and of
    // the section numbering.
    bool has_keys = false;
};

// Builds the lookup name of a key. Lower-casing both parts makes Net/Port and net/port the same
// key.
std::string composite(std::string_view section, std::string_view key)
{
    std::string c = kfmt::to_lower(section);
    // Text is split at line ends, so a parsed name can't contain this separator and two different
    // section and key pairs can't run together into one string.
    c += '\n';
    c += kfmt::to_lower(key);
    return c;
}

} // namespace

// The tables refer to lines and sections by index and not by pointer, so a plain copy of the whole
// struct is a working document of its own.
struct K_ini {
    K_ini_settings settings;
    bool bom = false;
    std::vector<Line> lines;

    // Lookup tables, rebuilt after every change of the line structure so that
    // reading calls never modify the document.
    std::unordered_map<std::string, size_t> key_line;      // composite name -> first line
    // Entry 0 exists from the first reindex on, and the section calls read it without checking.
    std::vector<Section> sections;                           // [0] is the unnamed section
    std::unordered_map<std::string, size_t> section_index;  // lower-case name -> sections index
    std::vector<size_t> line_section;                        // per line: sections index
    std::vector<size_t> key_order;                           // first occurrence of each key, in order

    // Rebuilds every table in one pass over the lines. It has to run after lines are inserted or
    // erased, since each later index shifts; replacing the value of an existing line needs no
    // rebuild.
    void reindex()
    {
        key_line.clear();
        sections.clear();
        section_index.clear();
        line_section.assign(lines.size(), 0);
        key_order.clear();
        sections.push_back(Section{});
        // A header with an empty name, "[]", finds this entry too, so its keys join those at the
        // top of the document.
        section_index.emplace(std::string(), 0);
        size_t cur = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            const Line &l = lines[i];
            if (l.kind == Kind::Section) {
                std::string low = kfmt::to_lower(l.name);
                // A header that repeats an earlier name, in whatever case, reuses that section's
                // index. Keys in separate blocks of one section are therefore looked up together.
                auto it = section_index.find(low);
                if (it == section_index.end()) {
                    sections.push_back(Section{l.name, false});
                    it = section_index.emplace(low, sections.size() - 1).first;
                }
                cur = it->second;
            } else if (l.kind == Kind::Key) {
                sections[cur].has_keys = true;
                // emplace leaves an existing entry alone, so where duplicates were kept the first
                // line answers lookups, and key_order lists the key once.
                if (key_line.emplace(composite(sections[cur].name, l.name), i).second)
                    key_order.push_back(i);
            }
            // Headers get the index of the section they open, and comments or blank lines that of
            // the header above them. K_ini_remove_section relies on this to take them along.
            line_section[i] = cur;
        }
    }

    // New lines copy the line end of the first line, so a document with "\r\n" stays that way. An
    // empty document, or one whose only line has no line end, gets "\n".
    std::string eol() const
    {
        if (!lines.empty() && !lines.front().eol.empty())
            return lines.front().eol;
        return "\n";
    }

    // The pointer leads into lines and holds only until the document is next changed.
    const Line *find(std::string_view section, std::string_view key) const
    {
        auto it = key_line.find(composite(section, key));
        return it == key_line.end() ? nullptr : &lines[it->second];
    }
};

namespace {

const K_ini_settings kDefaultSettings{};

// Quotes are needed just where parse_line would otherwise read something else: it trims outer
// blanks and treats a quote character at the start as an opening quote. A quote further in, as in
// a"b, is plain text.
bool needs_quotes(const K_ini_settings &s, std::string_view v)
{
    if (v.empty())
        return false;
    return kfmt::is_blank(v.front()) || kfmt::is_blank(v.back()) || (s.quote && v.front() == s.quote);
}

// The value as it must appear after '=' so that reading gives it back.
bool encode_value(const K_ini_settings &s, std::string_view v, std::string &out)
{
    // An empty value takes this path as well and is written as nothing after '='.
    if (!needs_quotes(s, v)) {
        out.assign(v);
        return true;
    }
    // With quoting turned off there is no way to keep outer blanks, so the value is refused rather
    // than changed.
    if (!s.quote)
        return false;
    out.clear();
    out += s.quote;
    for (char c : v) {
        // With quote and escape both '"', the value a"b with a leading blank becomes " a""b".
        // Without an escape character an inner quote would end the value early, so that case
        // fails.
        if (c == s.quote) {
            if (!s.escape)
                return false;
            // When the escape character differs from the quote, it has to be escaped itself,
            // because the parser takes whatever follows it as literal text.
            out += s.escape;
        } else if (s.escape && s.escape != s.quote && c == s.escape) {
            out += s.escape;
        }
        out += c;
    }
    out += s.quote;
    return true;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Accepts only keys that parse_line would read back unchanged: it trims outer blanks, cuts at the
// first '=' and takes a leading '[' for a header, while a leading ';' or '#' makes a comment.
bool valid_key(std::string_view k)
{
    if (k.empty() || kfmt::is_blank(k.front()) || kfmt::is_blank(k.back()))
        return false;
    if (k.front() == ';' || k.front() == '#')
        return false;
    // The explicit length of 6 puts the NUL into the set; without it the view would end before
    // that character.
    return !has_any(k, std::string_view("\r\n=[]\0", 6));
}

// The empty name is valid and stands for the unnamed section.
bool valid_section(std::string_view s)
{
    if (s.empty())
        return true;
    if (kfmt::is_blank(s.front()) || kfmt::is_blank(s.back()))
        return false;
    // '/' is refused because split_path cuts there: a section a/b would be looked up as section a
    // with key b/... in the path calls.
    return !has_any(s, std::string_view("\r\n[]/\0", 6));
}

// A line end inside a value would split it into two lines when the document is read again.
bool valid_value(std::string_view v) { return !has_any(v, "\r\n"); }

// Parses one line that is neither blank nor a comment. Returns an error text
// (empty when fine).
std::string parse_line(const K_ini_settings &s, Line &l)
{
    std::string_view raw = l.raw;
    if (raw.find('\0') != std::string_view::npos)
        return "NUL byte in line";
    // The caller has already sorted out blank lines, so t has at least one character and front()
    // is valid.
    std::string_view t = kfmt::trim_blanks(raw);
    if (t.front() == '[') {
        size_t close = t.find(']');
        if (close == std::string_view::npos)
            return "missing ']' in section header";
        std::string_view name = kfmt::trim_blanks(t.substr(1, close - 1));
        if (name.find('[') != std::string_view::npos)
            return "'[' inside section name";
        std::string_view rest = kfmt::trim_blanks(t.substr(close + 1));
        // A comment may follow the header, as in "[net] ; uplink"; it stays in raw and is not part
        // of the name.
        if (!rest.empty() && rest.front() != ';' && rest.front() != '#')
            return "text after section header";
        l.kind = Kind::Section;
        l.name.assign(name);
        return {};
    }
    // The first '=' decides, so a=b=c is key a with value b=c. The search runs on raw and not on
    // the trimmed view, because value_pos has to be an offset into raw.
    size_t eq = raw.find('=');
    if (eq == std::string_view::npos)
        return "line is neither a section, a comment nor key=value";
    std::string_view key = kfmt::trim_blanks(raw.substr(0, eq));
    if (key.empty())
        return "missing key before '='";
    size_t vs = eq + 1;
    while (vs < raw.size() && kfmt::is_blank(raw[vs]))
        vs++;
    std::string value;
    // Only a quote as the first character of the value opens a quoted value.
    if (s.quote && vs < raw.size() && raw[vs] == s.quote) {
        size_t i = vs + 1;
        bool closed = false;
        while (i < raw.size()) {
            char c = raw[i];
            // Quote and escape are the same character here, so one look ahead tells them apart: a
            // pair stands for one quote, a single one closes the value. "a""b" gives a"b.
            if (s.escape && c == s.escape && s.escape == s.quote) {
                if (i + 1 < raw.size() && raw[i + 1] == s.quote) {
                    value += s.quote;
                    i += 2;
                    continue;
                }
                closed = true;
                i++;
                break;
            }
            if (s.escape && c == s.escape) {
                if (i + 1 >= raw.size())
                    return "escape character at the end of a quoted value";
                // The character after the escape is taken as it is, with no special meanings: \n
                // in a quoted value gives the letter n.
                value += raw[i + 1];
                i += 2;
                continue;
            }
            if (c == s.quote) {
                closed = true;
                i++;
                break;
            }
            value += c;
            i++;
        }
        if (!closed)
            return "unterminated quoted value";
        if (!kfmt::trim_blanks(raw.substr(i)).empty())
            return "text after closing quote";
    } else {
        // Text after ';' or '#' belongs to an unquoted value: "k = v ; x" has the value "v ; x".
        value.assign(kfmt::trim_blanks(raw.substr(vs)));
    }
    l.kind = Kind::Key;
    l.name.assign(key);
    l.value = std::move(value);
    l.value_pos = vs;
    return {};
}

int parse_text(std::string_view text, const K_ini_settings &s, K_ini &doc, std::string &err)
{
    doc.settings = s;
    doc.lines.clear();
    // The mark is taken off so that it doesn't become part of the first line's name; the flag
    // makes serialize put it back.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        doc.bom = true;
        text.remove_prefix(3);
    }
    // Indices in this map stay right during the loop because dead lines are only marked and not
    // erased until the end.
    std::unordered_map<std::string, size_t> seen;  // composite -> line index
    std::string cur_section;
    size_t lineno = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\r\n", i);
        Line l;
        if (j == std::string_view::npos) {
            l.raw.assign(text.substr(i));
            i = text.size();
        } else {
            l.raw.assign(text.substr(i, j - i));
            // "\r\n" counts as one line end. Text that ends with a line end leaves no empty line
            // behind it, since the loop stops once i reaches the size.
            size_t n = (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1;
            l.eol = n == 2 ? "\r\n" : (text[j] == '\r' ? "\r" : "\n");
            i = j + n;
        }
        // Counts lines of the input, which can differ from doc.lines.size() once duplicates have
        // been dropped.
        lineno++;
        std::string_view t = kfmt::trim_blanks(l.raw);
        if (t.empty()) {
            l.kind = Kind::Blank;
        } else if (t.front() == ';' || t.front() == '#') {
            l.kind = Kind::Comment;
        } else {
            std::string e = parse_line(s, l);
            if (!e.empty()) {
                if (!(s.flags & K_INI_LENIENT)) {
                    err = std::string("line ") + std::to_string(lineno) + ": " + e;
                    return K_EPARSE;
                }
                // A broken header lands here too and doesn't change cur_section, so the keys after
                // it stay with the section before it.
                l.kind = Kind::Verbatim;
                l.name.clear();
                l.value.clear();
            }
        }
        if (l.kind == Kind::Section) {
            cur_section = l.name;
        } else if (l.kind == Kind::Key) {
            std::string c = composite(cur_section, l.name);
            auto it = seen.find(c);
            if (it != seen.end()) {
                switch (s.dup_mode) {
                case K_INI_DUP_FIRST:
                    continue;  // the later line is dropped
                case K_INI_DUP_LAST:
                    // The later line survives at its own place: with a=1, b=2, a=3 the document
                    // keeps b=2, a=3.
                    doc.lines[it->second].kind = Kind::Dead;
                    // The current line is pushed below, so its index will be the present size.
                    it->second = doc.lines.size();
                    break;
                case K_INI_DUP_ERROR:
                    err = std::string("line ") + std::to_string(lineno) + ": duplicate key '" + l.name + "'";
                    return K_EPARSE;
                // Both lines stay. seen keeps pointing at the first one, as key_line does later.
                default:
                    break;
                }
            } else {
                seen.emplace(std::move(c), doc.lines.size());
            }
        }
        doc.lines.push_back(std::move(l));
    }
    std::erase_if(doc.lines, [](const Line &l) { return l.kind == Kind::Dead; });
    doc.reindex();
    return K_OK;
}

// Sets a value without checking the names (the merge copies names that came
// from parsed documents). K_EINVAL when the value cannot be written.
int set_value(K_ini &doc, std::string_view section, std::string_view key, std::string_view value)
{
    std::string enc;
    // Checked before anything is touched, so a value that can't be written leaves the document as
    // it was.
    if (!valid_value(value) || !encode_value(doc.settings, value, enc))
        return K_EINVAL;
    auto it = doc.key_line.find(composite(section, key));
    if (it != doc.key_line.end()) {
        Line &l = doc.lines[it->second];
        l.value.assign(value);
        // Keeps the text up to the value, with its spacing, and replaces the rest. "name = old"
        // has value_pos 7, so setting new gives "name = new".
        l.raw.resize(l.value_pos);
        l.raw += enc;
        return K_OK;
    }
    Line nl;
    nl.kind = Kind::Key;
    nl.name.assign(key);
    nl.value.assign(value);
    nl.raw.assign(key);
    nl.raw += '=';
    nl.value_pos = nl.raw.size();
    nl.raw += enc;
    // Taken before any line is added, so the header and the blank line below can use the same line
    // end.
    nl.eol = doc.eol();

    auto sit = doc.section_index.find(kfmt::to_lower(section));
    if (sit != doc.section_index.end()) {
        size_t sec = sit->second;
        // The last block of the section: after its last key, else right after
        // its header (the unnamed section: the top of the file).
        size_t block_start = 0;
        // No break on a match: a section may have several blocks, and the last one is wanted.
        for (size_t i = 0; i < doc.lines.size(); i++)
            if (doc.lines[i].kind == Kind::Section && doc.line_section[i] == sec)
                block_start = i + 1;
        size_t pos = block_start;
        for (size_t i = block_start; i < doc.lines.size(); i++) {
            if (doc.lines[i].kind == Kind::Section)
                break;
            // Blank lines and comments after the last key stay behind the new line. In [a], x=1,
            // blank, [b], a new key for a goes to index 2, ahead of the blank line.
            if (doc.lines[i].kind == Kind::Key || doc.lines[i].kind == Kind::Verbatim)
                pos = i + 1;
        }
        // Only the last line can lack a line end.
        if (pos == doc.lines.size() && pos > 0 && doc.lines[pos - 1].eol.empty())
            doc.lines[pos - 1].eol = nl.eol;
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(nl));
        doc.reindex();
        return K_OK;
    }
    // A new section at the end, set off by a blank line.
    if (!doc.lines.empty()) {
        // Without this the next line would be glued to the old last line in the written text.
        if (doc.lines.back().eol.empty())
            doc.lines.back().eol = nl.eol;
        if (doc.lines.back().kind != Kind::Blank) {
            Line blank;
            blank.eol = nl.eol;
            doc.lines.push_back(std::move(blank));
        }
    }
    Line hdr;
    hdr.kind = Kind::Section;
    hdr.name.assign(section);
    hdr.raw = "[" + hdr.name + "]";
    hdr.eol = nl.eol;
    doc.lines.push_back(std::move(hdr));
    doc.lines.push_back(std::move(nl));
    doc.reindex();
    return K_OK;
}

// Returns 1 if the key was there, else 0. Comments next to the key stay.
int remove_key(K_ini &doc, std::string_view section, std::string_view key)
{
    std::string c = composite(section, key);
    auto it = doc.key_line.find(c);
    if (it == doc.key_line.end())
        return 0;
    size_t sec = doc.line_section[it->second];
    // Takes out each line with this key, in every block of the section. Were only the indexed line
    // removed, a kept duplicate would take its place at the next lookup.
    for (size_t i = 0; i < doc.lines.size(); i++)
        if (doc.lines[i].kind == Kind::Key && doc.line_section[i] == sec && kfmt::iequal(doc.lines[i].name, key))
            doc.lines[i].kind = Kind::Dead;
    std::erase_if(doc.lines, [](const Line &l) { return l.kind == Kind::Dead; });
    doc.reindex();
    return 1;
}

// Keeps a missing key (no value) apart from a key with an empty value, which the merge must tell
// apart. A null document counts as having no keys.
std::optional<std::string_view> value_of(const K_ini *doc, std::string_view section, std::string_view key)
{
    if (!doc)
        return std::nullopt;
    const Line *l = doc->find(section, key);
    if (!l)
        return std::nullopt;
    return std::string_view(l->value);
}

// Splits "section/key" at the first '/'.
void split_path(const char *path, std::string_view &section, std::string_view &key)
{
    // "net/a/b" gives section net and key a/b; a path without '/' names a key of the unnamed
    // section. Both views point into path.
    std::string_view p(path);
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) {
        section = {};
        key = p;
    } else {
        section = p.substr(0, slash);
        key = p.substr(slash + 1);
    }
}

// Lets callers pass null for the unnamed section or for an empty value.
std::string_view sv(const char *s) { return s ? std::string_view(s) : std::string_view(); }

// The document as file text: every line as it was read or last set.
std::string serialize(const K_ini &ini)
{
    std::string out;
    if (ini.bom)
        out += "\xEF\xBB\xBF";
    for (const Line &l : ini.lines) {
        out += l.raw;
        out += l.eol;
    }
    return out;
}

} // namespace

extern "C" {

K_API K_ini_settings_t *K_ini_settings_create(void) { return new (std::nothrow) K_ini_settings; }

K_API void K_ini_settings_destroy(K_ini_settings_t *s) { delete s; }

// A quote of 0 turns quoting off and clears the escape as well. An escape of 0 beside a real quote
// means that a quoted value ends at the next quote.
K_API int K_ini_settings_set_quote(K_ini_settings_t *s, char quote, char escape)
{
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '=' || c == ' ' || c == '\t'; };
    if (!s || bad(quote) || bad(escape))
        return K_EINVAL;
    s->quote = quote;
    s->escape = quote ? escape : 0;
    return K_OK;
}

K_API int K_ini_settings_set_dup_mode(K_ini_settings_t *s, int mode)
{
    if (!s || mode < K_INI_DUP_KEEP || mode > K_INI_DUP_ERROR)
        return K_EINVAL;
    s->dup_mode = mode;
    return K_OK;
}

// Replaces the whole flag set and refuses bits other than K_INI_LENIENT.
K_API int K_ini_settings_set_flags(K_ini_settings_t *s, unsigned flags)
{
    if (!s || (flags & ~static_cast<unsigned>(K_INI_LENIENT)))
        return K_EINVAL;
    s->flags = flags;
    return K_OK;
}

// The limit is handed on when a file is read; K_ini_parse doesn't look at it.
K_API int K_ini_settings_set_max_size(K_ini_settings_t *s, size_t max_bytes)
{
    if (!s)
        return K_EINVAL;
    s->max_size = max_bytes;
    return K_OK;
}

// The settings are copied, so the caller's object may be destroyed or changed afterwards.
K_API K_ini_t *K_ini_create(const K_ini_settings_t *settings)
{
    K_ini *doc = new (std::nothrow) K_ini;
    if (!doc)
        return nullptr;
    doc->settings = settings ? *settings : kDefaultSettings;
    // Needed even without lines, as it creates the entry for the unnamed section.
    doc->reindex();
    return doc;
}

K_API void K_ini_destroy(K_ini_t *ini) { delete ini; }

K_API K_ini_t *K_ini_dup(const K_ini_t *ini)
{
    if (!ini)
        return nullptr;
    try {
        return new K_ini(*ini);
    } catch (...) {
        return nullptr;
    }
}

// A null text is accepted only with length 0 and gives an empty document.
K_API int K_ini_parse(const char *text, size_t len, const K_ini_settings_t *settings, K_ini_t **out,
                      char *err, size_t errlen)
{
    return kfmt::parse_new(out, text || !len, err, errlen, [&](K_ini &doc, std::string &e) {
        return parse_text(std::string_view(text ? text : "", len), settings ? *settings : kDefaultSettings, doc, e);
    });
}

K_API int K_ini_read_file(const char *path, const K_ini_settings_t *settings, K_ini_t **out, char *err,
                          size_t errlen)
{
    const K_ini_settings &s = settings ? *settings : kDefaultSettings;
    return kfmt::read_new(out, path, s.max_size, err, errlen,
                          [&](K_ini &doc, std::string &text, std::string &e) { return parse_text(text, s, doc, e); });
}

K_API char *K_ini_to_string(const K_ini_t *ini, size_t *len)
{
    if (!ini)
        return nullptr;
    try {
        return kfmt::dup_out(serialize(*ini), len);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

K_API int K_ini_write_file(const K_ini_t *ini, const char *path, char *err, size_t errlen)
{
    return kfmt::reported(ini && path, err, errlen,
                          [&](std::string &e) { return kfmt::write_file_atomic(path, serialize(*ini), 0600, e); });
}

// The pointer belongs to the document and may become invalid with the next change to it.
K_API const char *K_ini_get(const K_ini_t *ini, const char *section, const char *key)
{
    if (!ini || !key)
        return nullptr;
    const Line *l = ini->find(sv(section), key);
    return l ? l->value.c_str() : nullptr;
}

// A key with an empty value counts as present, because K_ini_get then returns an empty string and
// not null.
K_API int K_ini_has(const K_ini_t *ini, const char *section, const char *key)
{
    return K_ini_get(ini, section, key) != nullptr;
}

// Checks the names that set_value takes on faith. A null value stores an empty one; it doesn't
// remove the key.
K_API int K_ini_set(K_ini_t *ini, const char *section, const char *key, const char *value)
{
    if (!ini || !key || !valid_key(key) || !valid_section(sv(section)) || !valid_value(sv(value)))
        return K_EINVAL;
    try {
        return set_value(*ini, sv(section), key, sv(value));
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
}

K_API int K_ini_remove(K_ini_t *ini, const char *section, const char *key)
{
    if (!ini || !key)
        return 0;
    return remove_key(*ini, sv(section), key);
}

// A named section loses all its blocks, including their headers and comments. Returns 0 when
// nothing was removed.
K_API int K_ini_remove_section(K_ini_t *ini, const char *section)
{
    if (!ini)
        return 0;
    auto it = ini->section_index.find(kfmt::to_lower(sv(section)));
    if (it == ini->section_index.end())
        return 0;
    size_t sec = it->second;
    bool removed = false;
    for (size_t i = 0; i < ini->lines.size(); i++) {
        if (ini->line_section[i] != sec)
            continue;
        // The unnamed section has no header: only its keys go.
        if (sec == 0 && ini->lines[i].kind != Kind::Key && ini->lines[i].kind != Kind::Verbatim)
            continue;
        ini->lines[i].kind = Kind::Dead;
        removed = true;
    }
    if (!removed)
        return 0;
    std::erase_if(ini->lines, [](const Line &l) { return l.kind == Kind::Dead; });
    ini->reindex();
    return 1;
}

K_API const char *K_ini_get_path(const K_ini_t *ini, const char *path)
{
    if (!ini || !path)
        return nullptr;
    std::string_view s, k;
    split_path(path, s, k);
    const Line *l = ini->find(s, k);
    return l ? l->value.c_str() : nullptr;
}

K_API int K_ini_has_path(const K_ini_t *ini, const char *path) { return K_ini_get_path(ini, path) != nullptr; }

K_API int K_ini_set_path(K_ini_t *ini, const char *path, const char *value)
{
    if (!ini || !path)
        return K_EINVAL;
    std::string_view s, k;
    split_path(path, s, k);
    // The section view ends in the middle of path with no terminator, so copies are made for
    // K_ini_set, which takes C strings.
    std::string section(s), key(k);
    return K_ini_set(ini, section.c_str(), key.c_str(), value);
}

K_API int K_ini_remove_path(K_ini_t *ini, const char *path)
{
    if (!ini || !path)
        return 0;
    std::string_view s, k;
    split_path(path, s, k);
    return remove_key(*ini, s, k);
}

K_API size_t K_ini_section_count(const K_ini_t *ini)
{
    if (!ini)
        return 0;
    // Example: with [a] and [b] and no key above them, sections has 3 entries and the count is 2;
    // one key at the top makes it 3.
    return ini->sections.size() - (ini->sections[0].has_keys ? 0 : 1);
}

K_API const char *K_ini_section_name(const K_ini_t *ini, size_t index)
{
    if (!ini)
        return nullptr;
    // Applies the same rule as the count, so indices from 0 to count - 1 give names. The unnamed
    // section, when counted, comes first with an empty name.
    if (!ini->sections[0].has_keys)
        index++;
    return index < ini->sections.size() ? ini->sections[index].name.c_str() : nullptr;
}

// Walks the keys of one section in document order. *pos is a line index that starts at 0 and is
// moved past the line returned, so the document must not change during the walk. Duplicates that
// were kept are returned one by one.
K_API int K_ini_next_key(const K_ini_t *ini, const char *section, size_t *pos, const char **key,
                         const char **value)
{
    if (!ini || !pos)
        return 0;
    auto it = ini->section_index.find(kfmt::to_lower(sv(section)));
    if (it == ini->section_index.end())
        return 0;
    for (size_t i = *pos; i < ini->lines.size(); i++) {
        if (ini->lines[i].kind == Kind::Key && ini->line_section[i] == it->second) {
            if (key)
                *key = ini->lines[i].name.c_str();
            if (value)
                *value = ini->lines[i].value.c_str();
            *pos = i + 1;
            return 1;
        }
    }
    *pos = ini->lines.size();
    return 0;
}

// Returns a new document that the caller destroys. base may be null; then each key that ours has
// counts as changed on our side.
K_API K_ini_t *K_ini_merge3(const K_ini_t *base, const K_ini_t *ours, const K_ini_t *theirs)
{
    if (!ours || !theirs)
        return nullptr;
    try {
        // Starting from theirs keeps the comments, order and spacing of the file. Only result is
        // changed, so the views that value_of takes from the three inputs stay valid in the loop.
        auto result = std::make_unique<K_ini>(*theirs);
        result->settings = ours->settings;

        struct Name {
            std::string section, key;
        };
        std::vector<Name> order;
        std::unordered_map<std::string, bool> listed;
        auto collect = [&](const K_ini &doc) {
            for (size_t i : doc.key_order) {
                const std::string &sec = doc.sections[doc.line_section[i]].name;
                const std::string &key = doc.lines[i].name;
                if (listed.emplace(composite(sec, key), true).second)
                    order.push_back(Name{sec, key});
            }
        };
        // Keys only in base were removed on both sides: nothing to do.
        collect(*ours);
        collect(*theirs);

        for (const Name &n : order) {
            // Example with base 1 and theirs 2: ours 1 gives 2, ours 3 gives 3, and a key missing
            // from ours is removed.
            auto b = value_of(base, n.section, n.key);
            auto o = value_of(ours, n.section, n.key);
            auto t = value_of(theirs, n.section, n.key);
            // Unchanged on our side: the file's state stands. Changed on our
            // side: ours stands, also against a different change in the file.
            auto want = (o == b) ? t : o;
            // Leaves the line alone when its value is already right, so its quoting and spacing
            // survive.
            if (want == t)
                continue;
            if (!want) {
                remove_key(*result, n.section, n.key);
            } else if (set_value(*result, n.section, n.key, *want) != K_OK) {
                return nullptr;
            }
        }
        return result.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Reads the file, merges ours into it and writes the result to the same path. merged is required
// and reread optional; the caller destroys whichever documents it receives.
K_API int K_ini_save_merged(const char *path, const K_ini_settings_t *settings, const K_ini_t *base,
                            const K_ini_t *ours, K_ini_t **merged, K_ini_t **reread, char *err, size_t errlen)
{
    // Cleared before the argument check, so each early return leaves null in the outputs.
    if (merged)
        *merged = nullptr;
    if (reread)
        *reread = nullptr;
    if (!path || !ours || !merged) {
        kfmt::set_err(err, errlen, "invalid argument");
        return K_EINVAL;
    }
    K_ini_t *theirs = nullptr;
    int rc = K_ini_read_file(path, settings, &theirs, err, errlen);
    if (rc != K_OK)
        return rc;
    K_ini_t *m = K_ini_merge3(base, ours, theirs);
    if (!m) {
        K_ini_destroy(theirs);
        kfmt::set_err(err, errlen, "out of memory");
        return K_ENOMEM;
    }
    // The merged document is handed out even if the write fails, so a caller has to look at the
    // return code and still destroy it.
    rc = K_ini_write_file(m, path, err, errlen);
    *merged = m;
    if (reread)
        *reread = theirs;
    else
        K_ini_destroy(theirs);
    return rc;
}

} // extern "C"
