// XML reading (errors, letter case of closing tags, namespaces, no entity
// expansion) and writing (name checks, escaping, UTF-8), with xmllint as an
// independent reader of what the writer produces.
#include "kstd/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the kstd XML functions in both directions: what the parser accepts, refuses and converts,
// and what the writer produces from a tree built by calls. A document is owned by a Doc or
// destroyed by hand, and its nodes are pointers into it that are valid only while it lives.
// Written text is judged in up to three ways: by direct comparison, by parsing it again, and by
// running the external xmllint program, which must be installed for those tests to pass.
struct DocDel {
    void operator()(K_xml_doc_t *p) const { K_xml_doc_destroy(p); }
};
using Doc = std::unique_ptr<K_xml_doc_t, DocDel>;

Doc parse_ok(const std::string &text)
{
    K_xml_doc_t *d = nullptr;
    char err[256] = "";
    EXPECT_EQ(K_xml_parse(text.data(), text.size(), &d, err, sizeof err), K_OK) << err << "\n" << text;
    return Doc(d);
}

std::string to_text(const K_xml_doc_t *d, unsigned flags)
{
    size_t len = 0;
    char *p = K_xml_to_string(d, flags, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

// Runs xmllint --noout on text; returns its exit status and fills out with
// what it printed.
int xmllint(const std::string &text, const std::string &extra = "", std::string *out = nullptr)
{
    char path[] = "/tmp/kstd_xml_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // A non-empty extra takes the place of --noout instead of being added to it. Standard error is
    // joined to the pipe so that xmllint's complaints end up in the returned text.
    std::string cmd = "xmllint " + (extra.empty() ? std::string("--noout") : extra) + " " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string got;
    char buf[512];
    size_t n;
    // The pipe is drained to its end before pclose waits for the child, so a long output cannot
    // block xmllint on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        got.append(buf, n);
    int status = pclose(p);
    unlink(path);
    if (out)
        *out = got;
    // A child ended by a signal has no exit status and gives -1. If xmllint is not installed, the
    // shell's 127 comes back, which also fails a check for 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(kstd_formats_xml, parse_errors_carry_a_text)
{
    // Ignoring letter case does not loosen nesting: in <a><b></A></b> the </A> arrives while b is
    // still open, so it is a mismatch. A comment alone is no document element, and neither a
    // second element nor text may follow the first one.
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "No document element"},
        {"   <!-- only a comment -->", "No document element"},
        {"<a>", "line 1, column"},
        {"<a></b>", "mismatch"},
        {"<a>\n<b></c></a>", "line 2"},
        {"<a><b></A></b>", "mismatch"},
        {"<a x=1/>", "attribute"},
        {"<<a/>", "line 1"},
        {"<a></a><b/>", "more than one document element"},
        {"<a/>text", "text outside the document element"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A non-null dummy, never dereferenced, that lets the test see the parser reset the
        // pointer on failure.
        K_xml_doc_t *d = reinterpret_cast<K_xml_doc_t *>(1);
        char err[256] = "";
        EXPECT_EQ(K_xml_parse(c.text.data(), c.text.size(), &d, err, sizeof err), K_EPARSE);
        EXPECT_EQ(d, nullptr);
        EXPECT_NE(std::strstr(err, c.error), nullptr) << err;
    }
}

TEST(kstd_formats_xml, closing_tags_ignore_letter_case)
{
    // The name keeps the spelling of the opening tag, so <Amount> closed by </AMOUNT> is still
    // Amount. The third case puts things that look like closing tags in an attribute, a comment
    // and a CDATA section, where they are plain data and must not be matched. The fourth does the
    // same check behind a DOCTYPE with an internal subset.
    const struct {
        const char *text;
        const char *root;
    } cases[] = {
        {"<a></A>", "a"},
        {"<Amount>1</AMOUNT>", "Amount"},
        {"<a><b x='</B>'></B><!-- </X> --><![CDATA[</Y>]]></a >", "a"},
        {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>]><a><b/></A>", "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d = parse_ok(c.text);
        ASSERT_TRUE(d);
        EXPECT_STREQ(K_xml_name(K_xml_root(d.get())), c.root);
    }
}

TEST(kstd_formats_xml, request_selection_ignores_prefixes)
{
    Doc d = parse_ok("<?xml version=\"1.0\"?>\n<!-- request -->\n"
                     "<k:KalvexTrans xmlns:k=\"urn:kalvex\"><k:Trans identifier=\"7\">"
                     "<p_action> ping </P_ACTION><username>merchant:clerk</username>"
                     "<nested><x>1</x></nested><empty/><cdata><![CDATA[a<b]]></cdata>"
                     "</k:Trans></k:KalvexTrans>");
    ASSERT_TRUE(d);
    K_xml_node_t *trans = nullptr;
    // The path begins with the document element itself and is compared with local names, so
    // k:Trans is found as Trans. The return value is the number of matches.
    ASSERT_EQ(K_xml_select(d.get(), nullptr, "KalvexTrans/Trans", &trans), 1u);
    EXPECT_STREQ(K_xml_name(trans), "k:Trans");
    EXPECT_STREQ(K_xml_local_name(trans), "Trans");
    EXPECT_STREQ(K_xml_attr(trans, "identifier"), "7");
    EXPECT_EQ(K_xml_attr(trans, "other"), nullptr);

    std::string seen;
    for (K_xml_node_t *c = K_xml_first_child(trans); c; c = K_xml_next_sibling(c)) {
        if (K_xml_node_type(c) != K_XML_NODE_ELEMENT)
            continue;
        // Builds name:children:has_text:text for each child element. Text counts as a child node,
        // so p_action has one. The element nested also has one, but that is x, whose "1" is not
        // counted as text of nested. Spaces around ping are kept, and CDATA reads as ordinary
        // text.
        seen += std::string(K_xml_name(c)) + ":" + std::to_string(K_xml_child_count(c)) + ":" +
                std::to_string(K_xml_has_text(c)) + ":" + K_xml_text(c) + ";";
    }
    EXPECT_EQ(seen, "p_action:1:1: ping ;username:1:1:merchant:clerk;nested:1:0:;empty:0:0:;cdata:1:1:a<b;");
    EXPECT_EQ(K_xml_parent(trans), K_xml_root(d.get()));
    EXPECT_EQ(K_xml_parent(K_xml_root(d.get())), nullptr);
    K_xml_node_t *user = K_xml_first_element(trans, "username");
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(K_xml_text(user), "merchant:clerk");
    EXPECT_EQ(K_xml_next_element(user, "username"), nullptr);
    // A null name accepts any element, so this moves on to the next one, whatever it is called.
    EXPECT_STREQ(K_xml_name(K_xml_next_element(user, nullptr)), "nested");

    // Each path step goes down exactly one level, so a Trans below an extra x is not found. The
    // last case matches although its two elements have different prefixes and namespaces.
    const struct {
        const char *text;
        size_t count;
    } counts[] = {
        {"<KalvexTrans/>", 0},
        {"<KalvexTrans><Trans/><Trans/></KalvexTrans>", 2},
        {"<KalvexTrans><x><Trans/></x></KalvexTrans>", 0},
        {"<Other><Trans/></Other>", 0},
        {"<a:KalvexTrans xmlns:a='u'><b:Trans xmlns:b='v'/></a:KalvexTrans>", 1},
    };
    for (const auto &c : counts) {
        Doc x = parse_ok(c.text);
        EXPECT_EQ(K_xml_select(x.get(), nullptr, "KalvexTrans/Trans", nullptr), c.count) << c.text;
    }
}

TEST(kstd_formats_xml, entities_are_not_expanded)
{
    // Entity f refers to e four times, so expansion would put "boom" into the text. The predefined
    // &lt; and &amp; and the character reference &#65;, which is A, are still resolved and give
    // "<&A" after the bar.
    Doc d = parse_ok("<!DOCTYPE a [<!ENTITY e \"boom\"><!ENTITY f \"&e;&e;&e;&e;\">]><a>&f;|&lt;&amp;&#65;</a>");
    ASSERT_TRUE(d);
    std::string text = K_xml_text(K_xml_root(d.get()));
    EXPECT_EQ(text.find("boom"), std::string::npos) << text;
    EXPECT_NE(text.find("|<&A"), std::string::npos) << text;
}

TEST(kstd_formats_xml, latin1_declared_input_is_read_as_utf8)
{
    const std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
    Doc d = parse_ok(text);
    ASSERT_TRUE(d);
    EXPECT_STREQ(K_xml_text(K_xml_root(d.get())), "caf\xC3\xA9");
}

TEST(kstd_formats_xml, undeclared_latin1_input_is_read_as_utf8)
{
    // No declaration, Latin-1 bytes in a name, an attribute and texts: read
    // as Latin-1 like the writer does, so that what comes out is UTF-8 and a
    // document written back stays readable for xmllint.
    Doc d = parse_ok("<a x='\xE9'><n\xE9>caf\xE9</n\xE9><b><![CDATA[\xFF]]></b><c>\xC3\xA9</c></a>");
    ASSERT_TRUE(d);
    K_xml_node_t *root = K_xml_root(d.get());
    EXPECT_STREQ(K_xml_attr(root, "x"), "\xC3\xA9");
    // Element names are converted too, so the lookup has to use the UTF-8 spelling.
    K_xml_node_t *n = K_xml_first_element(root, "n\xC3\xA9");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(K_xml_text(n), "caf\xC3\xA9");
    // The byte FF is the Latin-1 character U+00FF, which is C3 BF in UTF-8. Content of a CDATA
    // section is converted like other text.
    EXPECT_STREQ(K_xml_text(K_xml_first_element(root, "b")), "\xC3\xBF");
    // Shows that the document is not converted byte for byte as a whole, since that would turn C3
    // A9 into C3 83 C2 A9.
    EXPECT_STREQ(K_xml_text(K_xml_first_element(root, "c")), "\xC3\xA9");  // valid UTF-8 is kept
    std::string lint;
    EXPECT_EQ(xmllint(to_text(d.get(), 0), "", &lint), 0) << lint;
}

TEST(kstd_formats_xml, writer_refuses_invalid_names)
{
    // Besides illegal characters and first characters, the list covers the colon rules: at most
    // one colon, with a name on both sides of it. "x\xFF" is refused because the name is not valid
    // UTF-8, whereas text values in Latin-1 are accepted and converted.
    const char *bad[] = {"", "1abc", "a b", "a<b", "p:q:r", ":a", "a:", "-x", "x\xFF", "a>", "a\"", "a/b", "a&b"};
    const char *good[] = {"p_action", "a-b.c9", "k:Trans", "_x", "\xC3\xA9t\xC3\xA9", "Resp"};
    Doc d(K_xml_doc_create(0));
    K_xml_node_t *root = K_xml_add_element(d.get(), nullptr, "root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(K_xml_add_element(d.get(), nullptr, "second"), nullptr);  // one document element
    for (const char *n : bad) {
        EXPECT_EQ(K_xml_name_valid(n), 0) << n;
        EXPECT_EQ(K_xml_add_element(d.get(), root, n), nullptr) << n;
        EXPECT_EQ(K_xml_add_text_element(d.get(), root, n, "v"), nullptr) << n;
        EXPECT_EQ(K_xml_set_attr(d.get(), root, n, "v"), K_EINVAL) << n;
    }
    EXPECT_EQ(K_xml_name_valid(nullptr), 0);
    for (const char *n : good) {
        EXPECT_EQ(K_xml_name_valid(n), 1) << n;
        EXPECT_NE(K_xml_add_text_element(d.get(), root, n, "v"), nullptr) << n;
    }
    // Only the six good names may have produced children, so this also proves that no refused call
    // left a half-made element behind.
    EXPECT_EQ(K_xml_child_count(root), sizeof good / sizeof good[0]);
}

TEST(kstd_formats_xml, reply_document_is_valid_for_xmllint)
{
    Doc d(K_xml_doc_create(0));
    K_xml_node_t *root = K_xml_add_element(d.get(), nullptr, "KalvexResp");
    K_xml_node_t *dts = K_xml_add_element(d.get(), root, "DataTransferStatus");
    ASSERT_EQ(K_xml_set_attr(d.get(), dts, "code", "SUCCESS"), K_OK);
    K_xml_node_t *resp = K_xml_add_element(d.get(), root, "Resp");
    // An XML reader turns a raw tab or line break in an attribute into a space. The value can only
    // come back unchanged below if the writer emits these as character references.
    ASSERT_EQ(K_xml_set_attr(d.get(), resp, "identifier", "a\"b<c>&'\r\n\t"), K_OK);
    // XML 1.0 forbids control characters below 0x20 other than tab, line feed and carriage return,
    // so 01 and 1F each come back as U+FFFD, the bytes EF BF BD, while 7F is allowed and stays.
    // The literals are split after \x01 and \x1F because the following letter would otherwise be
    // read as another hex digit.
    const struct {
        const char *key, *value, *read_back;
    } items[] = {
        {"verbiage", "Tom & Jerry <3 > \"q\" 'a'", "Tom & Jerry <3 > \"q\" 'a'"},
        {"latin1", "Caf\xE9 cr\xE8me", "Caf\xC3\xA9 cr\xC3\xA8me"},
        {"utf8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"controls", "a\x01" "b\x1F" "c\x7F", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\x7F"},
        {"lines", "l1\nl2\tx", "l1\nl2\tx"},
        {"empty", "", ""},
        {"cdata_end", "]]>", "]]>"},
    };
    for (const auto &it : items) {
        ASSERT_NE(K_xml_add_text_element(d.get(), resp, it.key, it.value), nullptr) << it.key;
    }

    for (unsigned flags : {0u, unsigned(K_XML_WRITE_INDENT), unsigned(K_XML_WRITE_INDENT | K_XML_WRITE_STANDALONE)}) {
        SCOPED_TRACE(flags);
        const std::string text = to_text(d.get(), flags);
        const char *decl = (flags & K_XML_WRITE_STANDALONE)
                               ? "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                               : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        // rfind with position 0 can only match at the very start, so this tests that the text
        // begins with the declaration.
        EXPECT_EQ(text.rfind(decl, 0), 0u) << text;
        std::string lint;
        EXPECT_EQ(xmllint(text, "", &lint), 0) << lint << "\n" << text;

        Doc back = parse_ok(text);
        ASSERT_TRUE(back);
        K_xml_node_t *r = nullptr;
        ASSERT_EQ(K_xml_select(back.get(), nullptr, "KalvexResp/Resp", &r), 1u);
        EXPECT_STREQ(K_xml_attr(r, "identifier"), "a\"b<c>&'\r\n\t");
        for (const auto &it : items) {
            K_xml_node_t *e = K_xml_first_element(r, it.key);
            ASSERT_NE(e, nullptr) << it.key;
            // The item with an empty value is compared only when the output is not indented. The
            // others must read back exactly under all three flag sets.
            if (!(flags & K_XML_WRITE_INDENT) || it.value[0]) {
                EXPECT_STREQ(K_xml_text(e), it.read_back) << it.key;
            }
        }
    }
    std::string lint;
    // Here the option replaces --noout, so xmllint prints the string value. The newline expected
    // at the end is added by xmllint and is not part of the element.
    EXPECT_EQ(xmllint(to_text(d.get(), 0), "--xpath 'string(//Resp/verbiage)'", &lint), 0);
    EXPECT_EQ(lint, "Tom & Jerry <3 > \"q\" 'a'\n");
}

TEST(kstd_formats_xml, latin1_document_flag_converts_everything)
{
    Doc d(K_xml_doc_create(K_XML_INPUT_LATIN1));
    // With this flag the bytes are not tested for being UTF-8 first: C3 becomes C3 83 and A9
    // becomes C2 A9, even though the pair would be a valid UTF-8 character.
    K_xml_node_t *root = K_xml_add_text_element(d.get(), nullptr, "a", "\xC3\xA9");  // two Latin-1 characters
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(K_xml_set_attr(d.get(), root, "n", "\xE9"), K_OK);
    EXPECT_EQ(to_text(d.get(), K_XML_WRITE_NO_DECL), "<a n=\"\xC3\xA9\">\xC3\x83\xC2\xA9</a>");
}

TEST(kstd_formats_xml, set_text_replaces_and_remove_detaches)
{
    Doc d(K_xml_doc_create(0));
    K_xml_node_t *root = K_xml_add_element(d.get(), nullptr, "r");
    K_xml_node_t *a = K_xml_add_text_element(d.get(), root, "a", "one");
    ASSERT_EQ(K_xml_set_text(d.get(), a, "two"), K_OK);
    K_xml_add_text_element(d.get(), root, "b", "x");
    EXPECT_EQ(to_text(d.get(), K_XML_WRITE_NO_DECL), "<r><a>two</a><b>x</b></r>");
    // Removing an element takes its text along and leaves the sibling b in place. The pointer a is
    // not used afterwards.
    ASSERT_EQ(K_xml_remove(a), K_OK);
    EXPECT_EQ(to_text(d.get(), K_XML_WRITE_NO_DECL), "<r><b>x</b></r>");
    EXPECT_EQ(K_xml_remove(nullptr), K_EINVAL);
}

TEST(kstd_formats_xml, files_round_trip)
{
    char dir[] = "/tmp/kstd_xmlf_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/EMVCONTACT.XML";
    Doc d(K_xml_doc_create(0));
    K_xml_node_t *root = K_xml_add_element(d.get(), nullptr, "tlvtree");
    K_xml_set_attr(d.get(), root, "ver", "1.0");
    K_xml_node_t *n = K_xml_add_text_element(d.get(), root, "node", "A0000000031010");
    K_xml_set_attr(d.get(), n, "tag", "0x9F06");
    char err[256] = "";
    ASSERT_EQ(K_xml_write_file(d.get(), path.c_str(), K_XML_WRITE_INDENT | K_XML_WRITE_STANDALONE, err, sizeof err),
              K_OK)
        << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A new XML file is readable by everyone, unlike the JSON writer's new files, which get 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    K_xml_doc_t *back = nullptr;
    ASSERT_EQ(K_xml_read_file(path.c_str(), 0, &back, err, sizeof err), K_OK) << err;
    K_xml_node_t *node = nullptr;
    EXPECT_EQ(K_xml_select(back, nullptr, "tlvtree/node", &node), 1u);
    // The node belongs to back, so its attribute has to be read before that document is destroyed.
    EXPECT_STREQ(K_xml_attr(node, "tag"), "0x9F06");
    K_xml_doc_destroy(back);
    // The second argument limits the size. Ten is less than the XML declaration alone, so the file
    // is refused, while the 0 passed above let the same file through.
    EXPECT_EQ(K_xml_read_file(path.c_str(), 10, &back, err, sizeof err), K_ETOOBIG);
    EXPECT_EQ(K_xml_read_file((std::string(dir) + "/none").c_str(), 0, &back, err, sizeof err), K_ENOENT);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

} // namespace
