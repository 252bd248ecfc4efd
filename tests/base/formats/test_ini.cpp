// INI reading, writing back, injection refusal, three-way merge and
// crash-safe saving.
#include "kstd/ini.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct IniDel {
    void operator()(K_ini_t *p) const { K_ini_destroy(p); }
};
using Ini = std::unique_ptr<K_ini_t, IniDel>;

// Parses text that is expected to be valid. A failure is recorded with the parser's message and
// the input but does not stop the test, so callers that go on to use the document can check the
// pointer first.
Ini parse(const std::string &text, const K_ini_settings_t *s = nullptr)
{
    K_ini_t *doc = nullptr;
    char err[256] = "";
    int rc = K_ini_parse(text.data(), text.size(), s, &doc, err, sizeof err);
    EXPECT_EQ(rc, K_OK) << err << "\n--- input:\n" << text;
    return Ini(doc);
}

// Serialises the document with its exact length, then frees the buffer, which the caller owns.
std::string text_of(const K_ini_t *doc)
{
    size_t len = 0;
    char *p = K_ini_to_string(doc, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

// Looks up a path and copies the value, so the result stays usable after the document is changed
// or destroyed. nullopt means the key is absent, which differs from a key present with an empty
// value.
std::optional<std::string> get(const K_ini_t *doc, const char *path)
{
    const char *v = K_ini_get_path(doc, path);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// A scratch directory removed with its files at the end of a test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/kstd_ini_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable array rather than a
        // string literal.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char *name) const { return path + "/" + name; }
    // Lists the names in the directory without "." and "..". readdir promises no order, so a
    // comparison with more than one expected name would need sorting first.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

// ------------------------------------------------------------------ reading

struct ParseCase {
    const char *name;
    std::string text;
    const char *path;      // looked up with K_ini_get_path
    const char *expected;  // nullptr: absent
};

TEST(kstd_formats_ini, parse_table)
{
    // Paths split at the first slash only, which lets a key such as SER:/dev/ttyUSB0:rba hold
    // slashes itself. A ';' or '#' starts a comment only at the beginning of a line, apart from
    // the text after a section header, so the value a;b#c survives whole. Sections whose names
    // differ just in case are one section, and a later duplicate there wins as well.
    const ParseCase cases[] = {
        {"semicolon and hash comments", "; one\n# two\n  ; three\n[s]\nk=v\n", "s/k", "v"},
        {"key outside sections", "a=1\n[s]\nb=2\n", "a", "1"},
        {"key outside sections, slash form", "a=1\n[s]\nb=2\n", "/a", "1"},
        {"blank value is present", "[s]\nk=\n", "s/k", ""},
        {"blank value with blanks", "[s]\nk =   \n", "s/k", ""},
        {"unquoted value trimmed", "[s]\n  k  =   a b  \t\n", "s/k", "a b"},
        {"quoted value keeps blanks", "[s]\nk = \"  x  \"\n", "s/k", "  x  "},
        {"doubled quote inside quotes", "[s]\nk=\"say \"\"hi\"\"\"\n", "s/k", "say \"hi\""},
        {"empty quotes", "[s]\nk=\"\"\n", "s/k", ""},
        {"blanks after closing quote", "[s]\nk=\"x\"   \n", "s/k", "x"},
        {"quote inside unquoted value", "[s]\nk=a\"b\n", "s/k", "a\"b"},
        {"no comment after value", "[s]\npw=a;b#c\n", "s/pw", "a;b#c"},
        {"equals inside value", "[s]\nurl=a=b\n", "s/url", "a=b"},
        {"section and key ignore case", "[Pravine]\nPort=8123\n", "pRAVINE/PORT", "8123"},
        {"CR LF line ends", "[s]\r\nk=v\r\nj=w\r\n", "s/j", "w"},
        {"lone CR line ends", "[s]\rk=v\rj=w", "s/j", "w"},
        {"byte order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s/k", "v"},
        {"no final line end", "[s]\nk=v", "s/k", "v"},
        {"duplicate key: last wins", "[s]\nk=1\nk=2\n", "s/k", "2"},
        {"duplicate across repeated section", "[s]\nk=1\n[t]\nx=1\n[S]\nk=3\n", "s/k", "3"},
        {"header with blanks and comment", "[ s ] ; note\nk=v\n", "s/k", "v"},
        {"key holding slashes", "[idle_message]\nSER:/dev/ttyUSB0:rba=Hi\n", "idle_message/SER:/dev/ttyUSB0:rba", "Hi"},
        {"absent key", "[s]\nk=v\n", "s/x", nullptr},
        {"absent section", "[s]\nk=v\n", "t/k", nullptr},
        {"key of other section", "[s]\nk=v\n[t]\n", "t/k", nullptr},
        {"value that looks like a header", "[s]\nk=[t]\n", "s/k", "[t]"},
        {"comment line is not a key", "[s]\n;k=v\n", "s/;k", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ini doc = parse(c.text);
        ASSERT_TRUE(doc);
        auto v = get(doc.get(), c.path);
        if (c.expected) {
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, c.expected);
        } else {
            // The streamed *v is evaluated only if the check fails, and then v holds a value.
            EXPECT_FALSE(v.has_value()) << *v;
        }
    }
}

TEST(kstd_formats_ini, parse_errors_name_the_line)
{
    const struct {
        // A std::string rather than a char pointer, because the last case carries a NUL byte and
        // needs its length of 10 to reach the parser.
        std::string text;
        const char *error;
    } cases[] = {
        {"[s\nk=v\n", "line 1: missing ']'"},
        {"[s]\njunk\n", "line 2: line is neither"},
        {"[s]\n=v\n", "line 2: missing key"},
        {"[s]\r\n\r\nk=\"abc\r\n", "line 3: unterminated quoted value"},
        {"k=\"abc\" x\n", "line 1: text after closing quote"},
        {"[s] x\n", "line 1: text after section header"},
        {"[a[b]\n", "line 1: '[' inside section name"},
        {std::string("[s]\nk=a\0b\n", 10), "line 2: NUL byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts out non-null to show that a failed parse overwrites it with null.
        K_ini_t *doc = reinterpret_cast<K_ini_t *>(1);
        char err[128] = "";
        EXPECT_EQ(K_ini_parse(c.text.data(), c.text.size(), nullptr, &doc, err, sizeof err), K_EPARSE);
        EXPECT_EQ(doc, nullptr);
        // A substring match, so the parser may add detail around the line number and the reason.
        EXPECT_NE(std::strstr(err, c.error), nullptr) << err;
    }
}

// In lenient mode a line that cannot be parsed is carried along as plain text: it gives no key,
// yet is written back unchanged. The unclosed quote in k="open spoils just its own line, and j on
// the next one is still read.
TEST(kstd_formats_ini, lenient_mode_keeps_unparsable_lines)
{
    K_ini_settings_t *s = K_ini_settings_create();
    ASSERT_EQ(K_ini_settings_set_flags(s, K_INI_LENIENT), K_OK);
    const std::string text = "[s]\njunk line\nk=\"open\nj=2\n";
    Ini doc = parse(text, s);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(get(doc.get(), "s/k").has_value());
    EXPECT_EQ(get(doc.get(), "s/j"), "2");
    EXPECT_EQ(text_of(doc.get()), text);
    K_ini_settings_destroy(s);
}

TEST(kstd_formats_ini, duplicate_key_modes)
{
    // The x line between the two k lines makes the written text show which occurrence was kept: k
    // after x is the later one, k before x the earlier one.
    const std::string text = "[s]\nk=1\nx=0\nk=2\n";
    // LAST and FIRST drop the losing line from the document, so it is missing from the output too.
    // KEEP writes both lines, while a lookup answers with the first.
    const struct {
        int mode;
        int rc;
        const char *value;
        const char *written;
    } cases[] = {
        {K_INI_DUP_LAST, K_OK, "2", "[s]\nx=0\nk=2\n"},
        {K_INI_DUP_FIRST, K_OK, "1", "[s]\nk=1\nx=0\n"},
        {K_INI_DUP_KEEP, K_OK, "1", "[s]\nk=1\nx=0\nk=2\n"},
        {K_INI_DUP_ERROR, K_EPARSE, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        K_ini_settings_t *s = K_ini_settings_create();
        ASSERT_EQ(K_ini_settings_set_dup_mode(s, c.mode), K_OK);
        K_ini_t *raw = nullptr;
        ASSERT_EQ(K_ini_parse(text.data(), text.size(), s, &raw, nullptr, 0), c.rc);
        Ini doc(raw);
        // In the K_INI_DUP_ERROR case there is no document to look at; the return code was the
        // whole check.
        if (c.value) {
            EXPECT_EQ(get(doc.get(), "s/k"), c.value);
            EXPECT_EQ(text_of(doc.get()), c.written);
            // Removing a key leaves no older occurrence behind to come back.
            EXPECT_EQ(K_ini_remove_path(doc.get(), "s/k"), 1);
            // Read again with the same mode, since a leftover k line would turn up only after a
            // fresh parse. In KEEP mode this shows that one remove call took out both lines while
            // reporting 1.
            Ini again = parse(text_of(doc.get()), s);
            EXPECT_FALSE(get(again.get(), "s/k").has_value());
        }
        K_ini_settings_destroy(s);
    }
}

TEST(kstd_formats_ini, round_trip_is_byte_exact)
{
    // The texts mix what a rewrite could easily normalise away: blanks around '=', trailing
    // blanks, blank lines, a byte order mark, three kinds of line end and a last line without one.
    // No section repeats a key, as the default mode would drop the earlier line and the output
    // would differ.
    const std::string texts[] = {
        "; Pravine configuration\n\n[pravine]\nport = 8123\n  sharedsecret=\"  s3 \"\"x\"\" \"  \n\n# hand note\n"
        "[kalvex]\nhost=127.0.0.1\nport=19443\nunknown_key = kept\n[device_server]\n",
        "\xEF\xBB\xBF[a]\r\nk=v\r\n\r\n;c\r\n[b]\r\nx = 1",
        "[mixed]\nk=v\r\nj=w\rl=m\n",
        "",
        "\n\n",
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t);
        Ini doc = parse(t);
        EXPECT_EQ(text_of(doc.get()), t);
        // A copy has to carry the layout as well as the values, because the merge tests start from
        // duplicates.
        Ini copy(K_ini_dup(doc.get()));
        EXPECT_EQ(text_of(copy.get()), t);
    }
}

TEST(kstd_formats_ini, set_keeps_layout)
{
    Ini doc = parse("[a]\r\nKey = old\r\nz=1\r\n\r\n; about b\r\n[b]\r\ny=2\r\n");
    ASSERT_EQ(K_ini_set(doc.get(), "A", "key", "new"), K_OK);       // existing key, other case
    ASSERT_EQ(K_ini_set(doc.get(), "a", "added", "3"), K_OK);       // after the section's last key
    ASSERT_EQ(K_ini_set(doc.get(), "c", "fresh", " pad "), K_OK);   // new section, quoted value
    ASSERT_EQ(K_ini_set(doc.get(), nullptr, "top", "t"), K_OK);     // unnamed section
    // Replacing old with new leaves the spelling "Key" and the blanks around '=' alone. The added
    // key goes after z=1, before the blank line that separates [b]. The key outside sections has
    // to come before the first header, or it would belong to [a]. The new section is set off by a
    // blank line, its value is quoted to protect the blanks, and all new lines take the file's CR
    // LF.
    EXPECT_EQ(text_of(doc.get()),
              "top=t\r\n[a]\r\nKey = new\r\nz=1\r\nadded=3\r\n\r\n; about b\r\n[b]\r\ny=2\r\n"
              "\r\n[c]\r\nfresh=\" pad \"\r\n");
    Ini again = parse(text_of(doc.get()));
    EXPECT_EQ(get(again.get(), "c/fresh"), " pad ");
    EXPECT_EQ(get(again.get(), "top"), "t");

    // A file without a final line end gets one before the new line.
    Ini tail = parse("[a]\nk=v");
    ASSERT_EQ(K_ini_set(tail.get(), "a", "j", "w"), K_OK);
    EXPECT_EQ(text_of(tail.get()), "[a]\nk=v\nj=w\n");
}

TEST(kstd_formats_ini, values_read_back_as_written)
{
    // Values that would change meaning if written bare: outer blanks would be trimmed, and a
    // leading quote would open a quoted value. The others hold characters that are special
    // elsewhere in the format and must come through as plain text.
    const char *values[] = {"",       "\"",     "\"\"",      " lead", "trail ", "\"quoted\"", "a\"b",
                            ";semi",  "#hash",  "[pravine]", "a=b",   "\t",     "caf\xE9",    "  ",
                            "x\"\"y", "\"open", "end\""};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        Ini doc = parse("[s]\n");
        ASSERT_EQ(K_ini_set(doc.get(), "s", "k", v), K_OK);
        Ini again = parse(text_of(doc.get()));
        EXPECT_EQ(get(again.get(), "s/k"), v);
        // A value such as [pravine] must not come back as a second section header.
        EXPECT_EQ(K_ini_section_count(again.get()), 1u);
    }
}

TEST(kstd_formats_ini, injection_is_refused)
{
    // Each of these would read back as something else: '=' moves the split between key and value,
    // a leading ';' or '#' makes a comment, outer blanks are trimmed, and a line break starts a
    // new entry.
    const char *bad_keys[] = {"", "a\nb", "a\rb", "a=b", "[x]", "a]", "a[", ";x", "#x", " a", "a ",
                              "k\nsharedsecret"};
    // A slash is refused in section names because paths split at the first one: "a/b/k" would look
    // for key "b/k" in section "a".
    const char *bad_sections[] = {"a]\n[b", "a/b", "x\n", "[x", " pad"};
    const char *bad_values[] = {"a\nb", "x\r\n[pravine]\r\nsharedsecret=evil", "\r", "\n"};
    Ini doc = parse("[pravine]\nport=8123\n");
    // Compared again after all the refused calls, to show that none of them left a partial change
    // behind.
    const std::string before = text_of(doc.get());
    for (const char *k : bad_keys) {
        EXPECT_EQ(K_ini_set(doc.get(), "pravine", k, "v"), K_EINVAL) << k;
    }
    for (const char *s : bad_sections) {
        EXPECT_EQ(K_ini_set(doc.get(), s, "k", "v"), K_EINVAL) << s;
    }
    for (const char *v : bad_values) {
        // The section has no idle key but does have port, so the same bad value is tried both for
        // adding a key and for replacing one.
        EXPECT_EQ(K_ini_set(doc.get(), "pravine", "idle", v), K_EINVAL) << v;
        EXPECT_EQ(K_ini_set(doc.get(), "pravine", "port", v), K_EINVAL) << v;
    }
    EXPECT_EQ(K_ini_set_path(doc.get(), "pravine/a=b", "v"), K_EINVAL);
    EXPECT_EQ(text_of(doc.get()), before);

    // Without a quote character, values that need quotes cannot be written.
    K_ini_settings_t *s = K_ini_settings_create();
    ASSERT_EQ(K_ini_settings_set_quote(s, 0, 0), K_OK);
    Ini plain(K_ini_create(s));
    // Written bare, the leading blank would be lost on the next read, so the call is refused
    // rather than storing a different value.
    EXPECT_EQ(K_ini_set(plain.get(), "s", "k", " x"), K_EINVAL);
    EXPECT_EQ(K_ini_set(plain.get(), "s", "k", "\"x\""), K_OK);  // quotes are plain characters then
    // The text must be read with the same settings; under the default ones the quotes would be
    // taken as quoting and removed.
    Ini back = parse(text_of(plain.get()), s);
    EXPECT_EQ(get(back.get(), "s/k"), "\"x\"");
    K_ini_settings_destroy(s);
}

TEST(kstd_formats_ini, backslash_escape_setting)
{
    K_ini_settings_t *s = K_ini_settings_create();
    ASSERT_EQ(K_ini_settings_set_quote(s, '"', '\\'), K_OK);
    // The parser sees k="a\"b\\c", where each backslash makes the next character literal, giving
    // a"b\c.
    Ini doc = parse("[s]\nk=\"a\\\"b\\\\c\"\n", s);
    EXPECT_EQ(get(doc.get(), "s/k"), "a\"b\\c");
    // The value holds both characters that need an escape, the quote at its start and the
    // backslash at its end. An unescaped final backslash would swallow the closing quote.
    ASSERT_EQ(K_ini_set(doc.get(), "s", "j", "\"q\\"), K_OK);
    Ini again = parse(text_of(doc.get()), s);
    EXPECT_EQ(get(again.get(), "s/j"), "\"q\\");
    K_ini_settings_destroy(s);
}

TEST(kstd_formats_ini, enumeration_and_removal)
{
    Ini doc = parse("top=1\n[a]\nx=1\ny=2\n[b]\n[A]\nz=3\n");
    // Three names for four blocks: the keys before any header count as a section with an empty
    // name, and [A] is the same section as [a], listed under its first spelling.
    ASSERT_EQ(K_ini_section_count(doc.get()), 3u);
    EXPECT_STREQ(K_ini_section_name(doc.get(), 0), "");
    EXPECT_STREQ(K_ini_section_name(doc.get(), 1), "a");
    EXPECT_STREQ(K_ini_section_name(doc.get(), 2), "b");
    EXPECT_EQ(K_ini_section_name(doc.get(), 3), nullptr);
    std::string keys;
    // The cursor belongs to the caller and has to start at 0; each call moves it on until no key
    // is left.
    size_t pos = 0;
    const char *k, *v;
    while (K_ini_next_key(doc.get(), "a", &pos, &k, &v))
        keys += std::string(k) + "=" + v + ";";
    // z comes from the [A] block, so the walk goes on across [b] to the section's second part.
    EXPECT_EQ(keys, "x=1;y=2;z=3;");
    // Removal returns 1 when something was there and 0 when not. Key and section names ignore case
    // here as well.
    EXPECT_EQ(K_ini_remove(doc.get(), "a", "Y"), 1);
    EXPECT_EQ(K_ini_remove(doc.get(), "a", "y"), 0);
    // Takes out the [a] and [A] blocks together and still returns 1; the later call then finds
    // nothing.
    EXPECT_EQ(K_ini_remove_section(doc.get(), "A"), 1);
    EXPECT_EQ(text_of(doc.get()), "top=1\n[b]\n");
    EXPECT_EQ(K_ini_remove_section(doc.get(), "a"), 0);
}

// ------------------------------------------------------------ three-way merge

// Applies "k=v" (set) and "-k" (remove) operations, ';'-separated, keys in
// slash form.
void apply(K_ini_t *doc, const std::string &ops)
{
    std::stringstream ss(ops);
    std::string op;
    while (std::getline(ss, op, ';')) {
        if (op.empty())
            continue;
        if (op[0] == '-') {
            K_ini_remove_path(doc, op.c_str() + 1);
        } else {
            size_t eq = op.find('=');
            // ASSERT_EQ returns from this helper alone; the failure is recorded, but the calling
            // test goes on.
            ASSERT_EQ(K_ini_set_path(doc, op.substr(0, eq).c_str(), op.substr(eq + 1).c_str()), K_OK) << op;
        }
    }
}

TEST(kstd_formats_ini, merge_table)
{
    // A key is decided by comparing ours with base. If ours differs from base, by a new value or
    // by removal, ours wins, whatever the file says; otherwise the file's state stands. So with
    // base a=1, ours 2 and file 3 the result is 2, but with ours still 1 a file value of 5 stays.
    // The comparison of values respects letter case, while names ignore it.
    const struct {
        const char *name;
        const char *base;   // file as last read
        const char *ours;   // changes the program made since
        const char *theirs; // file as read again
        const char *expect; // "path=value" (or "path" for absent) checks, ';'-separated
    } cases[] = {
        {"hand-added key survives", "[s]\na=1\n", "s/a=2", "[s]\na=1\nb=hand\n", "s/a=2;s/b=hand"},
        {"server change wins over stale value", "[s]\na=1\n", "s/a=2", "[s]\na=1\n", "s/a=2"},
        {"hand edit survives untouched key", "[s]\na=1\nb=1\n", "s/b=2", "[s]\na=5\nb=1\n", "s/a=5;s/b=2"},
        {"hand-deleted key stays deleted", "[s]\na=1\nb=2\n", "", "[s]\na=1\n", "s/a=1;s/b"},
        {"server-deleted key stays deleted", "[s]\na=1\nb=2\n", "-s/b", "[s]\na=1\nb=2\n", "s/a=1;s/b"},
        {"both changed: server wins", "[s]\na=1\n", "s/a=2", "[s]\na=3\n", "s/a=2"},
        {"both changed alike", "[s]\na=1\n", "s/a=2", "[s]\na=2\n", "s/a=2"},
        {"server deleted, hand changed: server wins", "[s]\na=1\n", "-s/a", "[s]\na=9\n", "s/a"},
        {"server changed, hand deleted: server wins", "[s]\na=1\n", "s/a=2", "[s]\n", "s/a=2"},
        {"server adds a section", "[s]\na=1\n", "n/x=1;n/y=2", "[s]\na=1\n", "s/a=1;n/x=1;n/y=2"},
        {"both add same key: server wins", "[s]\n", "s/k=ours", "[s]\nk=theirs\n", "s/k=ours"},
        {"only letter case changed by hand", "[s]\na=abc\n", "", "[s]\na=ABC\n", "s/a=ABC"},
        {"only letter case changed by server", "[s]\na=abc\n", "s/a=ABC", "[s]\na=abc\n", "s/a=ABC"},
        {"hand renamed section spelling", "[s]\na=1\n", "s/a=2", "[S]\na=1\n", "s/a=2"},
        {"unknown keys of the file are kept", "[s]\n", "s/a=1", "[s]\nfuture=x\n[other]\nq=1\n",
         "s/a=1;s/future=x;other/q=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ini base = parse(c.base);
        // ours starts as a copy of base, so the operations applied next are the only differences
        // between the two.
        Ini ours(K_ini_dup(base.get()));
        apply(ours.get(), c.ours);
        Ini theirs = parse(c.theirs);
        Ini merged(K_ini_merge3(base.get(), ours.get(), theirs.get()));
        ASSERT_TRUE(merged);
        std::stringstream ss(c.expect);
        std::string check;
        while (std::getline(ss, check, ';')) {
            size_t eq = check.find('=');
            auto v = get(merged.get(), check.substr(0, eq).c_str());
            // A check without '=' asks for absence: for "s/b", find gives npos and substr(0, npos)
            // above yields the whole path.
            if (eq == std::string::npos) {
                EXPECT_FALSE(v.has_value()) << check << " is " << *v;
            } else
                EXPECT_EQ(v, check.substr(eq + 1)) << check;
        }
        // Merging again with the result as both base and file changes nothing.
        Ini same(K_ini_merge3(merged.get(), merged.get(), merged.get()));
        // This comparison of the full text also catches layout that would grow with every save,
        // such as another blank line before a section.
        EXPECT_EQ(text_of(same.get()), text_of(merged.get()));
    }
}

TEST(kstd_formats_ini, merge_keeps_the_file_layout)
{
    Ini base = parse("[pravine]\nport=8123\n[kalvex]\nhost=a\n");
    Ini ours(K_ini_dup(base.get()));
    apply(ours.get(), "kalvex/host=b;pravine/idle_message=Welcome;termload/SN1=42");
    // The file has a hand-written comment, odd spacing, a changed port and a new key in [kalvex],
    // none of which the program's own changes touch.
    Ini theirs = parse("; edited by hand\n[pravine]\nport = 9000   \n\n# the host\n[kalvex]\nhost=a\nport=19443\n");
    Ini merged(K_ini_merge3(base.get(), ours.get(), theirs.get()));
    // port = 9000 keeps even its trailing blanks because ours never changed port. host was changed
    // by the program and replaced in its place, idle_message joins the end of its section before
    // the blank line, and termload, unknown to the file, is appended as a new section.
    EXPECT_EQ(text_of(merged.get()), "; edited by hand\n[pravine]\nport = 9000   \nidle_message=Welcome\n\n# the host\n"
                                     "[kalvex]\nhost=b\nport=19443\n\n[termload]\nSN1=42\n");
}

TEST(kstd_formats_ini, merge_without_base)
{
    Ini ours = parse("[s]\na=2\n");
    Ini theirs = parse("[s]\na=1\nb=3\n");
    Ini merged(K_ini_merge3(nullptr, ours.get(), theirs.get()));
    // With no base there is no telling who changed a key, so a value in ours wins and a key found
    // just in the file is kept.
    EXPECT_EQ(get(merged.get(), "s/a"), "2");
    EXPECT_EQ(get(merged.get(), "s/b"), "3");
    // base may be null, but a missing ours gives no result at all.
    EXPECT_EQ(K_ini_merge3(nullptr, nullptr, theirs.get()), nullptr);
}

// -------------------------------------------------------------------- saving

TEST(kstd_formats_ini, save_merged_keeps_hand_edits_and_mode)
{
    TempDir dir;
    const std::string path = dir.file("pravine.ini");
    write_file(path, "[pravine]\nport=8123\n[kalvex]\nhost=a\nport=1\n");
    // A mode unlike the 0600 that new files get, so that the check at the end can tell a preserved
    // mode from a default one.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    K_ini_t *raw = nullptr;
    // This first read becomes base, the common ancestor; the copy taken from it records what the
    // program changes.
    ASSERT_EQ(K_ini_read_file(path.c_str(), nullptr, &raw, nullptr, 0), K_OK);
    Ini base(raw);
    Ini ours(K_ini_dup(base.get()));
    ASSERT_EQ(K_ini_set_path(ours.get(), "kalvex/host", "server.example"), K_OK);

    // Someone edits the file while the program runs.
    write_file(path, "[pravine]\nport=8123\nsharedsecret=hand\n[kalvex]\nhost=a\nport=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    // The call hands back two documents owned by the caller: the merge result, and the file as it
    // was read again just before merging.
    K_ini_t *merged = nullptr, *reread = nullptr;
    char err[256] = "";
    ASSERT_EQ(K_ini_save_merged(path.c_str(), nullptr, base.get(), ours.get(), &merged, &reread, err, sizeof err),
              K_OK)
        << err;
    Ini m(merged), r(reread);
    EXPECT_EQ(read_file(path), "[pravine]\nport=8123\nsharedsecret=hand\n[kalvex]\nhost=server.example\nport=1\n");
    // reread shows the state before the write, so host is still "a" although the file now says
    // server.example.
    EXPECT_EQ(get(r.get(), "kalvex/host"), "a");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A single entry means that no temporary file stayed behind next to the target.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"pravine.ini"});
}

TEST(kstd_formats_ini, save_merged_does_not_write_when_reread_fails)
{
    TempDir dir;
    const std::string path = dir.file("pravine.ini");
    Ini base = parse("[kalvex]\nhost=a\nport=1\n");
    Ini ours(K_ini_dup(base.get()));
    ASSERT_EQ(K_ini_set_path(ours.get(), "kalvex/host", "b"), K_OK);

    // A file broken by hand is not replaced by a partial configuration.
    const std::string broken = "[kalvex\nhost=a\n";
    write_file(path, broken);
    // Set to a non-null value to show that the failed save resets it to null.
    K_ini_t *merged = reinterpret_cast<K_ini_t *>(1);
    char err[256] = "";
    EXPECT_EQ(K_ini_save_merged(path.c_str(), nullptr, base.get(), ours.get(), &merged, nullptr, err, sizeof err),
              K_EPARSE);
    EXPECT_EQ(merged, nullptr);
    EXPECT_NE(std::strstr(err, "line 1"), nullptr) << err;
    EXPECT_EQ(read_file(path), broken);

    // A vanished file is not re-created from memory alone.
    unlink(path.c_str());
    // An absent file is an error here, unlike in K_ini_write_file, which creates one. The empty
    // directory checked below confirms that nothing was written.
    EXPECT_EQ(K_ini_save_merged(path.c_str(), nullptr, base.get(), ours.get(), &merged, nullptr, err, sizeof err),
              K_ENOENT);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(kstd_formats_ini, failed_write_leaves_original_intact)
{
    TempDir dir;
    const std::string path = dir.file("pravine.ini");
    const std::string original = "[pravine]\nport=8123\n";
    write_file(path, original);
    Ini doc = parse(original);
    // The value alone is 4096 bytes, so the new text is sure to exceed the 1024 bytes the child
    // may write.
    ASSERT_EQ(K_ini_set_path(doc.get(), "pravine/idle_message", std::string(4096, 'x').c_str()), K_OK);

    // A child process with a file size limit below the new text: the write
    // fails half way, as on a full disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises SIGXFSZ, which kills the process by default. When it is
        // ignored, the write call fails with EFBIG instead and the error path under test runs.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &rl);
        char err[256] = "";
        int rc = K_ini_write_file(doc.get(), path.c_str(), err, sizeof err);
        // The exit code carries the result to the parent: 0 for an unexpected success, 10 + rc if
        // the message mentions the write, 99 for a failure in some other step. _exit skips the
        // exit handlers and stdio buffers inherited from the parent, which would otherwise run or
        // be flushed twice.
        _exit(rc == K_OK ? 0 : (std::strstr(err, "write") ? 10 + rc : 99));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit; a child killed by a signal has to fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10 + K_ETOOBIG);
    EXPECT_EQ(read_file(path), original);
    // The half-written output must be gone too, not just kept away from the original.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"pravine.ini"});
}

TEST(kstd_formats_ini, write_follows_symlink_and_creates_private_files)
{
    TempDir dir;
    const std::string target = dir.file("real.ini"), link = dir.file("link.ini");
    write_file(target, "[a]\nk=1\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Ini doc = parse("[a]\nk=2\n");
    ASSERT_EQ(K_ini_write_file(doc.get(), link.c_str(), nullptr, 0), K_OK);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Had the save put a regular file
    // in the link's place, S_ISLNK would be false here.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "[a]\nk=2\n");

    const std::string fresh = dir.file("new.ini");
    ASSERT_EQ(K_ini_write_file(doc.get(), fresh.c_str(), nullptr, 0), K_OK);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // A file that did not exist before is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    char err[256] = "";
    // A missing parent directory is reported and not created, and the message has to name the
    // path.
    EXPECT_EQ(K_ini_write_file(doc.get(), dir.file("missing/x.ini").c_str(), err, sizeof err), K_ENOENT);
    EXPECT_NE(std::strstr(err, "missing/x.ini"), nullptr) << err;
}

TEST(kstd_formats_ini, read_file_errors)
{
    TempDir dir;
    K_ini_t *doc = nullptr;
    char err[256] = "";
    EXPECT_EQ(K_ini_read_file(dir.file("none.ini").c_str(), nullptr, &doc, err, sizeof err), K_ENOENT);
    EXPECT_NE(std::strstr(err, "none.ini"), nullptr);
    // One comment line of exactly 100 bytes, valid INI text, so that size is the only possible
    // reason to refuse it.
    write_file(dir.file("big.ini"), std::string(100, '#'));
    K_ini_settings_t *s = K_ini_settings_create();
    // The limit is inclusive: 100 bytes fail against 99 and pass against 100.
    K_ini_settings_set_max_size(s, 99);
    EXPECT_EQ(K_ini_read_file(dir.file("big.ini").c_str(), s, &doc, err, sizeof err), K_ETOOBIG);
    K_ini_settings_set_max_size(s, 100);
    EXPECT_EQ(K_ini_read_file(dir.file("big.ini").c_str(), s, &doc, err, sizeof err), K_OK);
    // The successful read gave the caller a document to destroy; it is held here as a raw pointer,
    // not in an Ini.
    K_ini_destroy(doc);
    K_ini_settings_destroy(s);
    // A directory exists but cannot be read as a file, so the result is K_EIO and not K_ENOENT.
    EXPECT_EQ(K_ini_read_file(dir.path.c_str(), nullptr, &doc, err, sizeof err), K_EIO);
}

} // namespace
