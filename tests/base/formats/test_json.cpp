// JSON reading and writing: round trips, errors with positions, typed access
// and the files of the test client, checked with python3's json module.
#include "kstd/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises the kstd JSON functions through their C interface: text is parsed and written out
// again, members are read by type, and trees are built, changed and stored in a file. A root from
// parsing or from K_json_object_create is mostly held in a Json, whose deleter hands it to
// K_json_destroy. Nodes reached from that root are borrowed pointers and must not outlive it. Most
// checks compare the text from dump instead of walking the tree, so member order and number format
// count as part of the expected result.
struct JsonDel {
    void operator()(K_json_t *p) const { K_json_destroy(p); }
};
using Json = std::unique_ptr<K_json_t, JsonDel>;

// A failed parse is recorded with EXPECT because gtest's ASSERT macros need a function returning
// void. The caller therefore gets a Json either way, and it is null if the parser left j null.
Json parse_ok(const std::string &text)
{
    K_json_t *j = nullptr;
    char err[256] = "";
    EXPECT_EQ(K_json_parse(text.data(), text.size(), &j, err, sizeof err), K_OK) << err << "\n" << text;
    return Json(j);
}

// The text arrives in a malloc'd buffer that the caller owns, so it is copied by length and then
// freed. With flags 0 the output is compact, without spaces or newlines between tokens.
std::string dump(const K_json_t *j, unsigned flags = 0)
{
    size_t len = 0;
    char *p = K_json_to_string(j, flags, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

TEST(kstd_formats_json, round_trip_table)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {" { \"a\" : 1 , \"b\":[true,false,null] } ", "{\"a\":1,\"b\":[true,false,null]}"},
        {"\"x\"", "\"x\""},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "9223372036854775808.0"},
        {"-1.25e-7", "-1.25e-07"},
        {"1.5", "1.5"},
        {"1e2", "100.0"},
        {"{\"s\":\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t \\u0001 \\u00e9 \\ud83d\\ude00\"}",
         "{\"s\":\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001 \xC3\xA9 \xF0\x9F\x98\x80\"}"},
        {"{\"a\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"\xEF\xBB\xBF{\"bom\":true}", "{\"bom\":true}"},
        {"{\"o\":{\"p\":{\"q\":[]}}}", "{\"o\":{\"p\":{\"q\":[]}}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Json j = parse_ok(c.in);
        ASSERT_TRUE(j);
        EXPECT_EQ(dump(j.get()), c.out);
        // The indented form must parse back to the same tree. This also shows that a real written
        // with ".0" is still a real on the second reading.
        Json again = parse_ok(dump(j.get(), K_JSON_PRETTY));
        EXPECT_EQ(dump(again.get()), c.out);
    }
}

TEST(kstd_formats_json, errors_name_the_place)
{
    const struct {
        std::string in;
        const char *error;
    } cases[] = {
        {"", "line 1, column 1: unexpected end"},
        {"{", "member name"},
        {"{\"a\":}", "invalid value"},
        {"[1,]", "invalid value"},
        {"{\"a\" 1}", "':' was expected"},
        {"{\"a\":1 \"b\":2}", "',' or '}'"},
        {"[1 2]", "',' or ']'"},
        {"01", "unexpected text after the value"},
        {"1.", "decimal point"},
        {"1e", "exponent"},
        {"-", "invalid number"},
        {"1e999", "out of range"},
        {"\"\\x\"", "invalid escape"},
        {"\"a\x01\"", "control character"},
        {"\"\xFF\"", "invalid UTF-8"},
        {"\"\xC0\xAF\"", "invalid UTF-8"},
        {"\"\\ud800\"", "unpaired surrogate"},
        {"\"\\udc00x\"", "unpaired surrogate"},
        {"\"\\u0000\"", "\\u0000"},
        {"\"abc", "unterminated string"},
        {"nul", "invalid value"},
        {"{} x", "unexpected text"},
        {"{\n  \"a\": 1,\n  \"b\": tru\n}", "line 3, column 8"},
        {std::string(300, '['), "nested too deeply"},
        {"NaN", "invalid value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Starts as a non-null dummy that is never dereferenced, so the check below proves that a
        // failed parse sets the result to null.
        K_json_t *j = reinterpret_cast<K_json_t *>(1);
        char err[256] = "";
        EXPECT_EQ(K_json_parse(c.in.data(), c.in.size(), &j, err, sizeof err), K_EPARSE);
        EXPECT_EQ(j, nullptr);
        EXPECT_NE(std::strstr(err, c.error), nullptr) << err;
    }
}

TEST(kstd_formats_json, typed_access)
{
    Json j = parse_ok("{\"s\":\"text\",\"i\":-42,\"r\":2.0,\"h\":2.5,\"b\":true,\"n\":null,\"o\":{\"x\":1},"
                      "\"a\":[1,\"two\",false]}");
    const char *s = nullptr;
    int64_t i = 0;
    int b = 0;
    EXPECT_EQ(K_json_get_str(j.get(), "s", &s), K_OK);
    EXPECT_STREQ(s, "text");
    // A member of another type and a missing member give different codes, so a caller can tell bad
    // data from absent data.
    EXPECT_EQ(K_json_get_str(j.get(), "i", &s), K_EINVAL);
    EXPECT_EQ(K_json_get_str(j.get(), "zz", &s), K_ENOTFOUND);
    EXPECT_EQ(K_json_get_int(j.get(), "i", &i), K_OK);
    EXPECT_EQ(i, -42);
    // 2.0 is stored as a real but has no fraction, so it can be read as an integer. 2.5 below is
    // refused, not rounded.
    EXPECT_EQ(K_json_get_int(j.get(), "r", &i), K_OK);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(K_json_get_int(j.get(), "h", &i), K_EINVAL);
    EXPECT_EQ(K_json_get_int(j.get(), "s", &i), K_EINVAL);
    EXPECT_EQ(K_json_get_bool(j.get(), "b", &b), K_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(K_json_get_bool(j.get(), "n", &b), K_EINVAL);
    EXPECT_EQ(K_json_type(K_json_get(j.get(), "n")), K_JSON_NULL);
    // A missing member yields K_JSON_NONE, which keeps it apart from a member whose value is null.
    EXPECT_EQ(K_json_type(K_json_get(j.get(), "zz")), K_JSON_NONE);
    EXPECT_DOUBLE_EQ(K_json_real(K_json_get(j.get(), "h")), 2.5);
    K_json_t *o = K_json_get(j.get(), "o");
    EXPECT_EQ(K_json_type(o), K_JSON_OBJECT);
    EXPECT_EQ(K_json_int(K_json_get(o, "x")), 1);
    K_json_t *a = K_json_get(j.get(), "a");
    ASSERT_EQ(K_json_count(a), 3u);
    EXPECT_STREQ(K_json_str(K_json_at(a, 1)), "two");
    EXPECT_EQ(K_json_at(a, 3), nullptr);
    EXPECT_EQ(K_json_get(a, "x"), nullptr);  // not an object
    const char *name = nullptr;
    K_json_t *v = nullptr;
    // Members are indexed in the order of the text: s, i, r, h, b, n, o, a are 0 to 7. Index 8 is
    // the first past the end and returns 0.
    ASSERT_EQ(K_json_member_at(j.get(), 7, &name, &v), 1);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(K_json_member_at(j.get(), 8, &name, &v), 0);
    K_json_destroy(o);  // not a root: ignored, the tree stays whole
    EXPECT_EQ(K_json_type(K_json_get(j.get(), "o")), K_JSON_OBJECT);
}

TEST(kstd_formats_json, building_and_replacing)
{
    Json j(K_json_object_create());
    EXPECT_EQ(K_json_set_str(j.get(), "status", "Pass"), K_OK);
    EXPECT_EQ(K_json_set_int(j.get(), "timestamp", 0), K_OK);
    EXPECT_EQ(K_json_set_str(j.get(), "comments", "line 1\nline \"2\""), K_OK);
    EXPECT_EQ(K_json_set_str(j.get(), "status", "Fail"), K_OK);  // replaced in place
    EXPECT_EQ(K_json_set_str(j.get(), "latin1", "caf\xE9"), K_OK);
    // JSON has no notation for NaN. The dump below also shows that the refused call left no "nan"
    // member behind.
    EXPECT_EQ(K_json_set_real(j.get(), "nan", std::nan("")), K_EINVAL);
    // The new array belongs to the tree of j and is filled through the returned pointer, which is
    // not used after "list" is removed below.
    K_json_t *arr = K_json_set_array(j.get(), "list");
    EXPECT_EQ(K_json_append_int(arr, 1), K_OK);
    EXPECT_EQ(K_json_append_str(arr, "x"), K_OK);
    EXPECT_EQ(K_json_append_bool(arr, 1), K_OK);
    K_json_t *inner = K_json_append_object(arr);
    EXPECT_EQ(K_json_set_null(inner, "z"), K_OK);
    EXPECT_EQ(K_json_append_str(j.get(), "x"), K_EINVAL);  // not an array
    EXPECT_EQ(K_json_set_str(arr, "k", "v"), K_EINVAL);    // not an object
    EXPECT_EQ(dump(j.get()), "{\"status\":\"Fail\",\"timestamp\":0,\"comments\":\"line 1\\nline \\\"2\\\"\","
                             "\"latin1\":\"caf\xC3\xA9\",\"list\":[1,\"x\",true,{\"z\":null}]}");
    EXPECT_EQ(K_json_remove(j.get(), "list"), 1);
    EXPECT_EQ(K_json_remove(j.get(), "list"), 0);
    EXPECT_EQ(dump(j.get(), K_JSON_PRETTY),
              "{\n  \"status\": \"Fail\",\n  \"timestamp\": 0,\n  \"comments\": \"line 1\\nline \\\"2\\\"\",\n"
              "  \"latin1\": \"caf\xC3\xA9\"\n}");
}

TEST(kstd_formats_json, latin1_member_names_are_found_again)
{
    // A name that is not UTF-8 is stored converted; reading and removing by
    // the same name must find that member.
    Json j(K_json_object_create());
    ASSERT_EQ(K_json_set_str(j.get(), "Caf\xE9", "1"), K_OK);
    const char *v = nullptr;
    EXPECT_EQ(K_json_get_str(j.get(), "Caf\xE9", &v), K_OK);
    EXPECT_STREQ(v, "1");
    // Equal pointers mean that both spellings reach the same node. The successful read above rules
    // out that both are merely null.
    EXPECT_EQ(K_json_get(j.get(), "Caf\xE9"), K_json_get(j.get(), "Caf\xC3\xA9"));
    ASSERT_EQ(K_json_set_int(j.get(), "Caf\xE9", 2), K_OK);  // replaced, not added
    EXPECT_EQ(K_json_count(j.get()), 1u);
    EXPECT_EQ(K_json_remove(j.get(), "Caf\xE9"), 1);
    EXPECT_EQ(K_json_count(j.get()), 0u);
}

TEST(kstd_formats_json, profile_file_round_trip)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kstd_json_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/profile.json";
    Json j(K_json_object_create());
    const char *objects[] = {"kalvex", "pravine", "logging", "device", "kadmin", "testplan"};
    for (const char *o : objects) {
        K_json_t *m = K_json_set_object(j.get(), o);
        ASSERT_NE(m, nullptr);
        K_json_set_str(m, "value", o);
        K_json_set_str(m, "empty", "");
    }
    K_json_t *profile = K_json_set_object(j.get(), "profile");
    K_json_set_bool(profile, "remember", 1);
    char err[256] = "";
    ASSERT_EQ(K_json_write_file(path.c_str(), j.get(), K_JSON_PRETTY, err, sizeof err), K_OK) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A newly created file is open to its owner only. The mask drops the file type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An independent reader agrees (jq, or python3 where jq is missing).
    std::string cmd = "if command -v jq >/dev/null; then jq -e '.device.value==\"device\" and "
                      ".profile.remember==true' " + path + " >/dev/null; else python3 -c 'import json,sys; "
                      "d=json.load(open(sys.argv[1])); sys.exit(0 if d[\"device\"][\"value\"]==\"device\" and "
                      "d[\"profile\"][\"remember\"] is True else 1)' " + path + "; fi";
    // jq -e turns a false result into a non-zero exit status, and the python3 branch exits with 1,
    // so a wrong value fails here as well as an unreadable file.
    EXPECT_EQ(std::system(cmd.c_str()), 0);

    K_json_t *back = nullptr;
    ASSERT_EQ(K_json_read_file(path.c_str(), &back, err, sizeof err), K_OK) << err;
    EXPECT_EQ(dump(back), dump(j.get()));
    K_json_destroy(back);

    // Rewriting keeps the file's mode; a broken file is reported, not guessed at.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(K_json_write_file(path.c_str(), j.get(), 0, err, sizeof err), K_OK);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read again.
    std::ofstream(path, std::ios::trunc) << "{\"status\": \"Pass\",";
    EXPECT_EQ(K_json_read_file(path.c_str(), &back, err, sizeof err), K_EPARSE);
    EXPECT_NE(std::strstr(err, "profile.json: line 1"), nullptr) << err;
    EXPECT_EQ(K_json_read_file((std::string(dir) + "/none.json").c_str(), &back, err, sizeof err), K_ENOENT);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

} // namespace
