// JSON reader and writer (RFC 8259) for the small settings and result files
// of this system.
#include "kstd/json.h"

#include "fmt_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Text is turned into a tree of nodes by a recursive descent parser, and a recursive writer turns
// a tree back into text. One node type serves all kinds of value, with type telling which field
// counts. A parent owns its children, while the pointers handed out by the getters and the
// container setters are borrowed from the tree. Only the top node carries is_root, and it is the
// one to destroy. Setters build a node first and then hand it to put or push, which check the
// container and take ownership. Failed allocations in lookups and edits are turned into return
// values by guarded.
struct K_json {
    int type = K_JSON_NULL;
    bool b = false;
    int64_t i = 0;
    double r = 0.0;
    std::string s;
    std::vector<std::pair<std::string, std::unique_ptr<K_json>>> members;  // objects, in order
    std::vector<std::unique_ptr<K_json>> items;                            // arrays
    // Set by the two create calls and by parse_root, and left false on nested nodes, so that
    // K_json_destroy can tell an owned tree from a borrowed part of one.
    bool is_root = false;

    explicit K_json(int t) : type(t) {}
};

namespace {

// Limits the parser's recursion and with it the stack it uses. The outermost container has depth
// 1, so 256 nested containers pass and the 257th is refused. The setters don't count depth.
constexpr size_t kMaxDepth = 256;
// 67,108,864 bytes. Applies to files only, not to text passed to K_json_parse.
constexpr size_t kMaxFile = 64u << 20;

std::unique_ptr<K_json> make(int type) { return std::make_unique<K_json>(type); }

// Used for one run over one text. The text is only viewed, so it has to outlive the parser. Each
// reading method starts at pos_ and leaves it just behind what it read; a failure travels up as
// null or false, with the message kept in error_.
class Parser {
public:
    explicit Parser(std::string_view t) : text_(t) {}

    std::unique_ptr<K_json> run(std::string &err)
    {
        // Steps over a byte order mark, which would otherwise be an invalid value.
        if (text_.size() >= 3 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            pos_ = 3;
        skip_ws();
        auto v = value(0);
        if (v) {
            skip_ws();
            // Exactly one value is allowed, so "1 2" fails here and the finished tree is dropped.
            if (pos_ != text_.size()) {
                fail("unexpected text after the value");
                v.reset();
            }
        }
        if (!v)
            err = where() + ": " + error_;
        return v;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t err_pos_ = 0;
    std::string error_;

    std::string where() const
    {
        size_t line = 1, col = 1;
        for (size_t k = 0; k < err_pos_ && k < text_.size(); k++) {
            if (text_[k] == '\n') {
                line++;
                col = 1;
            } else {
                col++;
            }
        }
        return std::string("line ") + std::to_string(line) + ", column " + std::to_string(col);
    }

    // Records the first error along with its position and ignores later ones. The null it returns
    // converts to an empty unique_ptr; the methods that return bool write "fail(...), false"
    // instead.
    std::nullptr_t fail(const char *what)
    {
        if (error_.empty()) {
            error_ = what;
            err_pos_ = pos_;
        }
        return nullptr;
    }

    void skip_ws()
    {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            pos_++;
    }

    // Compares the word only and leaves pos_ alone on a mismatch. What follows is the caller's
    // business: "truex" passes here and fails at the x.
    bool literal(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // The first character decides the kind of value. The caller has skipped white space, and the
    // words that don't match fall out of the switch to the common error.
    std::unique_ptr<K_json> value(size_t depth)
    {
        if (pos_ >= text_.size())
            return fail("unexpected end of text, a value was expected");
        char c = text_[pos_];
        switch (c) {
        // Only containers add to the depth; object and array then pass their own depth on to their
        // children.
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': {
            auto v = make(K_JSON_STRING);
            if (!string(v->s))
                return nullptr;
            return v;
        }
        case 't':
            if (literal("true")) {
                auto v = make(K_JSON_BOOL);
                v->b = true;
                return v;
            }
            break;
        case 'f':
            // b is false in a new node, so nothing needs to be set.
            if (literal("false"))
                return make(K_JSON_BOOL);
            break;
        case 'n':
            if (literal("null"))
                return make(K_JSON_NULL);
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                return number();
            break;
        }
        return fail("invalid value");
    }

    std::unique_ptr<K_json> object(size_t depth)
    {
        if (depth > kMaxDepth)
            return fail("nested too deeply");
        pos_++;  // '{'
        auto obj = make(K_JSON_OBJECT);
        // Maps a name to its place in members, so that finding duplicates doesn't need a scan of
        // all members for each name.
        std::unordered_map<std::string, size_t> seen;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            pos_++;
            return obj;
        }
        for (;;) {
            skip_ws();
            // Also reached after a comma, which is why a trailing comma as in {"a":1,} is an
            // error.
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return fail("a member name in double quotes was expected");
            std::string name;
            if (!string(name))
                return nullptr;
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return fail("':' was expected after the member name");
            pos_++;
            skip_ws();
            auto v = value(depth);
            if (!v)
                return nullptr;
            auto it = seen.find(name);
            if (it != seen.end()) {
                // A repeated name keeps its first place and takes the last value:
                // {"a":1,"b":2,"a":3} becomes a=3, b=2.
                obj->members[it->second].second = std::move(v);
            } else {
                // Has to come first: it copies name and uses the size before the member is added,
                // while the next line moves name away.
                seen.emplace(name, obj->members.size());
                obj->members.emplace_back(std::move(name), std::move(v));
            }
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                pos_++;
                return obj;
            }
            return fail("',' or '}' was expected");
        }
    }

    // Works like object without the names. After a comma another value must follow, so [1,] fails
    // when value meets the ']'.
    std::unique_ptr<K_json> array(size_t depth)
    {
        if (depth > kMaxDepth)
            return fail("nested too deeply");
        pos_++;  // '['
        auto arr = make(K_JSON_ARRAY);
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            pos_++;
            return arr;
        }
        for (;;) {
            skip_ws();
            auto v = value(depth);
            if (!v)
                return nullptr;
            arr->items.push_back(std::move(v));
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                pos_++;
                return arr;
            }
            return fail("',' or ']' was expected");
        }
    }

    // Reads four hex digits at a position without moving pos_. Returns 0 to 65535, or -1 when the
    // text is too short or a character is no hex digit; 00e9 gives 233.
    int hex4(size_t at)
    {
        if (at + 4 > text_.size())
            return -1;
        int v = 0;
        for (size_t k = at; k < at + 4; k++) {
            char c = text_[k];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // Expects pos_ on the opening quote and appends the decoded text to out, for member names as
    // well as values. On failure out may hold part of the string, and the callers drop it.
    bool string(std::string &out)
    {
        pos_++;  // opening quote
        for (;;) {
            if (pos_ >= text_.size())
                return fail("unterminated string"), false;
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                pos_++;
                return true;
            }
            // Line ends and tabs have to be escaped inside a string. This also catches a raw NUL
            // byte.
            if (c < 0x20)
                return fail("control character in string"), false;
            if (c == '\\') {
                if (pos_ + 1 >= text_.size())
                    return fail("unterminated string"), false;
                char e = text_[pos_ + 1];
                pos_ += 2;
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    int u = hex4(pos_);
                    if (u < 0)
                        return fail("invalid \\u escape"), false;
                    pos_ += 4;
                    uint32_t cp = static_cast<uint32_t>(u);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        int lo = (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u')
                                     ? hex4(pos_ + 2)
                                     : -1;
                        // A first half must be followed at once by an escaped second half. The -1
                        // for a missing or malformed one is below 0xDC00 and fails the same test.
                        if (lo < 0xDC00 || lo > 0xDFFF)
                            return fail("unpaired surrogate in \\u escape"), false;
                        // Six characters: the backslash, the u and four digits.
                        pos_ += 6;
                        // Each half carries 10 bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                        // 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("unpaired surrogate in \\u escape"), false;
                    } else if (cp == 0) {
                        // Strings are handed out as C strings, where a NUL would cut off the rest
                        // unnoticed.
                        return fail("\\u0000 is not allowed in strings"), false;
                    }
                    kfmt::utf8_append(out, cp);
                    break;
                }
                default:
                    // Goes back so that the reported position is that of the backslash.
                    pos_ -= 2;
                    return fail("invalid escape in string"), false;
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                pos_++;
                continue;
            }
            size_t start = pos_;
            uint32_t cp;
            // Characters beyond ASCII are checked and then copied byte for byte from the text, so
            // cp isn't used afterwards.
            if (!kfmt::utf8_next(text_, pos_, cp))
                return fail("invalid UTF-8 in string"), false;
            out.append(text_.substr(start, pos_ - start));
        }
    }

    // Checks the form by hand first, because JSON is stricter than a general number reader, and
    // only then converts. A number without fraction and exponent becomes an integer node if it
    // fits in 64 bits; everything else becomes a real.
    std::unique_ptr<K_json> number()
    {
        size_t start = pos_;
        // Returns how many digits it passed, so a result of 0 shows that a required part is
        // missing.
        auto digits = [&]() {
            size_t s = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                pos_++;
            return pos_ - s;
        };
        if (text_[pos_] == '-')
            pos_++;
        // A leading 0 stands alone. In 012 the number ends after the 0 and the caller then fails
        // on the 1.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            pos_++;
        } else if (digits() == 0) {
            return fail("invalid number");
        }
        // A point or an exponent makes the value a real even when it is whole, as in 1.0 or 1e3.
        bool integer = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            pos_++;
            integer = false;
            if (digits() == 0)
                return fail("digits expected after the decimal point");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            pos_++;
            integer = false;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                pos_++;
            if (digits() == 0)
                return fail("digits expected in the exponent");
        }
        std::string_view num = text_.substr(start, pos_ - start);
        if (integer) {
            int64_t v;
            auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
            // An integer too large for int64_t isn't an error: 9223372036854775808 falls through
            // and is stored as a real, with a double's precision.
            if (ec == std::errc() && p == num.data() + num.size()) {
                auto j = make(K_JSON_INT);
                j->i = v;
                return j;
            }
        }
        double d;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
        if (p != num.data() + num.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            pos_ = start;
            return fail("invalid number");
        }
        // 1e400 ends here; no infinity gets into a tree, since the writer would have no JSON form
        // for it.
        if (ec == std::errc::result_out_of_range || !std::isfinite(d)) {
            // Puts the reported position at the start of the number instead of behind it.
            pos_ = start;
            return fail("number out of range");
        }
        auto j = make(K_JSON_REAL);
        j->r = d;
        return j;
    }
};

void write_string(std::string &out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Without the unsigned type, bytes from 0x80 up could be negative and be taken for control
        // characters. As it is, UTF-8 text passes through unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Appends one value and, by recursion, all that lies below it. depth only sets the indentation,
// two blanks a level, and the text has no line end after the last character.
void write_value(std::string &out, const K_json &v, bool pretty, size_t depth)
{
    auto newline = [&](size_t d) {
        if (pretty) {
            out += '\n';
            out.append(2 * d, ' ');
        }
    };
    switch (v.type) {
    case K_JSON_NULL: out += "null"; break;
    case K_JSON_BOOL: out += v.b ? "true" : "false"; break;
    case K_JSON_INT: out += std::to_string(v.i); break;
    case K_JSON_REAL: {
        char buf[64];
        // Without a format or precision, to_chars gives the shortest text that reads back as the
        // same double, independent of the locale. 3.0 comes out as "3", gets ".0" below and stays
        // a real, while 1e+30 already shows it is one.
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.r);
        std::string_view num(buf, ec == std::errc() ? static_cast<size_t>(p - buf) : 0);
        out += num;
        // Keep it a real number when read back.
        if (num.find_first_of(".eE") == std::string_view::npos)
            out += ".0";
        break;
    }
    case K_JSON_STRING: write_string(out, v.s); break;
    case K_JSON_OBJECT:
        out += '{';
        for (size_t k = 0; k < v.members.size(); k++) {
            if (k)
                out += ',';
            newline(depth + 1);
            write_string(out, v.members[k].first);
            out += pretty ? ": " : ":";
            write_value(out, *v.members[k].second, pretty, depth + 1);
        }
        // Skipped for an empty object, which is written as {} even in pretty form.
        if (!v.members.empty())
            newline(depth);
        out += '}';
        break;
    case K_JSON_ARRAY:
        out += '[';
        for (size_t k = 0; k < v.items.size(); k++) {
            if (k)
                out += ',';
            newline(depth + 1);
            write_value(out, *v.items[k], pretty, depth + 1);
        }
        if (!v.items.empty())
            newline(depth);
        out += ']';
        break;
    default: out += "null"; break;
    }
}

// Null becomes the empty string, so K_json_set_str with a null value stores "" and not a JSON
// null.
std::string text_in(const char *s) { return kfmt::to_utf8(s ? std::string_view(s) : std::string_view(), false, false); }

// Adds or replaces a member; returns the stored value or null.
K_json *put(K_json *obj, const char *name, std::unique_ptr<K_json> v)
{
    // On this return v still owns the new node and frees it, so callers have nothing to clean up.
    if (!obj || obj->type != K_JSON_OBJECT || !name)
        return nullptr;
    std::string n = text_in(name);
    // Taken before the move. The node itself doesn't move when the vector grows, so this pointer
    // stays good while the member is neither replaced nor removed.
    K_json *raw = v.get();
    for (auto &m : obj->members)
        if (m.first == n) {
            // Destroys the old value with everything below it; pointers into that part of the tree
            // are invalid afterwards. The member keeps its place in the order.
            m.second = std::move(v);
            return raw;
        }
    obj->members.emplace_back(std::move(n), std::move(v));
    return raw;
}

// The member stored under name. Setters store a name that is not UTF-8 as
// Latin-1 converted, so lookups take it the same way.
std::vector<std::pair<std::string, std::unique_ptr<K_json>>>::const_iterator find_member(const K_json *obj,
                                                                                        const char *name)
{
    std::string converted;
    std::string_view n(name);
    // A valid name is compared as it is, without a copy. converted has to live outside this block
    // because n views it during the search.
    if (!kfmt::utf8_valid(n)) {
        converted = text_in(name);
        n = converted;
    }
    return std::find_if(obj->members.begin(), obj->members.end(), [&](const auto &m) { return m.first == n; });
}

// The counterpart of put for arrays: null for anything that isn't an array, otherwise the stored
// node, which the array now owns.
K_json *push(K_json *arr, std::unique_ptr<K_json> v)
{
    if (!arr || arr->type != K_JSON_ARRAY)
        return nullptr;
    K_json *raw = v.get();
    arr->items.push_back(std::move(v));
    return raw;
}

// Keeps a failed allocation from leaving the C interface as an exception. R is deduced from
// fallback, which is why callers cast nullptr to the pointer type they return.
template <class R, class F> R guarded(F f, R fallback)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return fallback;
    }
}

int parse_root(std::string_view text, K_json_t **out, std::string &err)
{
    Parser p(text);
    auto v = p.run(err);
    if (!v)
        return K_EPARSE;
    // Marks the top node only, then hands ownership to the caller. On failure *out isn't written
    // here; the callers have set it to null beforehand.
    v->is_root = true;
    *out = v.release();
    return K_OK;
}

} // namespace

extern "C" {

K_API K_json_t *K_json_object_create(void)
{
    K_json *j = new (std::nothrow) K_json(K_JSON_OBJECT);
    if (j)
        j->is_root = true;
    return j;
}

K_API K_json_t *K_json_array_create(void)
{
    K_json *j = new (std::nothrow) K_json(K_JSON_ARRAY);
    if (j)
        j->is_root = true;
    return j;
}

// Does nothing for null or for a node inside a tree, so passing a pointer from K_json_get here by
// mistake doesn't free it twice.
K_API void K_json_destroy(K_json_t *root)
{
    if (root && root->is_root)
        delete root;
}

// A null text with length 0 gets past the argument check but fails in the parser, because an empty
// text holds no value.
K_API int K_json_parse(const char *text, size_t len, K_json_t **out, char *err, size_t errlen)
{
    if (out)
        *out = nullptr;
    return kfmt::reported(out && (text || !len), err, errlen, [&](std::string &e) {
        return parse_root(std::string_view(text ? text : "", len), out, e);
    });
}

K_API int K_json_read_file(const char *path, K_json_t **out, char *err, size_t errlen)
{
    if (out)
        *out = nullptr;
    return kfmt::reported(out && path, err, errlen, [&](std::string &e) {
        return kfmt::read_parsed(path, kMaxFile, e,
                                 [&](std::string &text, std::string &pe) { return parse_root(text, out, pe); });
    });
}

// Takes any node, so a part of a tree can be written on its own.
K_API char *K_json_to_string(const K_json_t *value, unsigned flags, size_t *len)
{
    if (!value)
        return nullptr;
    return guarded(
        [&]() -> char * {
            std::string out;
            write_value(out, *value, flags & K_JSON_PRETTY, 0);
            return kfmt::dup_out(out, len);
        },
        static_cast<char *>(nullptr));
}

K_API int K_json_write_file(const char *path, const K_json_t *value, unsigned flags, char *err, size_t errlen)
{
    return kfmt::reported(path && value, err, errlen, [&](std::string &e) {
        std::string out;
        write_value(out, *value, flags & K_JSON_PRETTY, 0);
        // The file ends with a line end, which the text from K_json_to_string doesn't have.
        out += '\n';
        return kfmt::write_file_atomic(path, out, 0600, e);
    });
}

// A null pointer gives K_JSON_NONE, while a stored JSON null is a real node with type K_JSON_NULL.
K_API int K_json_type(const K_json_t *value) { return value ? value->type : K_JSON_NONE; }

// The text belongs to the node. Numbers and booleans aren't converted; they give null.
K_API const char *K_json_str(const K_json_t *value)
{
    return value && value->type == K_JSON_STRING ? value->s.c_str() : nullptr;
}

// A missing value, a wrong type and a stored 0 all give 0; K_json_get_int tells them apart.
K_API int64_t K_json_int(const K_json_t *value)
{
    if (!value)
        return 0;
    if (value->type == K_JSON_INT)
        return value->i;
    // Takes whole reals only: 5.0 gives 5, 5.5 gives 0. The lower bound, -2^63, fits in int64_t
    // and is included; 2^63 doesn't fit, and casting it would be undefined, so the upper bound is
    // excluded.
    if (value->type == K_JSON_REAL && std::trunc(value->r) == value->r && value->r >= -9223372036854775808.0 &&
        value->r < 9223372036854775808.0)
        return static_cast<int64_t>(value->r);
    return 0;
}

K_API double K_json_real(const K_json_t *value)
{
    if (!value)
        return 0.0;
    if (value->type == K_JSON_REAL)
        return value->r;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (value->type == K_JSON_INT)
        return static_cast<double>(value->i);
    return 0.0;
}

// Only a stored true gives 1; the number 1 doesn't count as true.
K_API int K_json_bool(const K_json_t *value) { return value && value->type == K_JSON_BOOL && value->b ? 1 : 0; }

// Members or items of the container itself, not of those nested in it. Other values give 0.
K_API size_t K_json_count(const K_json_t *value)
{
    if (!value)
        return 0;
    if (value->type == K_JSON_OBJECT)
        return value->members.size();
    if (value->type == K_JSON_ARRAY)
        return value->items.size();
    return 0;
}

// Null input gives null, so lookups can be chained through nested objects with one check at the
// end. The node stays owned by obj. A failed allocation while converting the name looks like a
// missing member.
K_API K_json_t *K_json_get(const K_json_t *obj, const char *name)
{
    if (!obj || obj->type != K_JSON_OBJECT || !name)
        return nullptr;
    return guarded(
        [&]() -> K_json * {
            auto it = find_member(obj, name);
            return it == obj->members.end() ? nullptr : it->second.get();
        },
        static_cast<K_json *>(nullptr));
}

// K_ENOTFOUND means there is no such member, K_EINVAL that it has another type. In both cases *out
// keeps its value, so a caller can put a default there first.
K_API int K_json_get_str(const K_json_t *obj, const char *name, const char **out)
{
    const K_json *v = K_json_get(obj, name);
    if (!v)
        return K_ENOTFOUND;
    if (v->type != K_JSON_STRING)
        return K_EINVAL;
    if (out)
        *out = v->s.c_str();
    return K_OK;
}

K_API int K_json_get_int(const K_json_t *obj, const char *name, int64_t *out)
{
    const K_json *v = K_json_get(obj, name);
    if (!v)
        return K_ENOTFOUND;
    // The same condition as in K_json_int. The two have to change together, or a value that one
    // accepts would come out of the other as 0.
    if (v->type != K_JSON_INT && !(v->type == K_JSON_REAL && std::trunc(v->r) == v->r &&
                                   v->r >= -9223372036854775808.0 && v->r < 9223372036854775808.0))
        return K_EINVAL;
    if (out)
        *out = K_json_int(v);
    return K_OK;
}

K_API int K_json_get_bool(const K_json_t *obj, const char *name, int *out)
{
    const K_json *v = K_json_get(obj, name);
    if (!v)
        return K_ENOTFOUND;
    if (v->type != K_JSON_BOOL)
        return K_EINVAL;
    if (out)
        *out = v->b ? 1 : 0;
    return K_OK;
}

// Walks members by index in stored order and returns 0 past the end. The name lies in the member
// list itself, so adding or removing members can invalidate it; the value pointer survives as long
// as its member does.
K_API int K_json_member_at(const K_json_t *obj, size_t index, const char **name, K_json_t **value)
{
    if (!obj || obj->type != K_JSON_OBJECT || index >= obj->members.size())
        return 0;
    if (name)
        *name = obj->members[index].first.c_str();
    if (value)
        *value = obj->members[index].second.get();
    return 1;
}

// K_EINVAL stands for a null name or an obj that isn't an object, K_ENOMEM for a failed
// allocation. The other setters that return a code use the same ones.
K_API int K_json_set_str(K_json_t *obj, const char *name, const char *value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_STRING);
            v->s = text_in(value);
            return put(obj, name, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

K_API int K_json_set_int(K_json_t *obj, const char *name, int64_t value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_INT);
            v->i = value;
            return put(obj, name, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

// JSON has no notation for infinity or NaN, so they are kept out of the tree here, as the parser
// does for numbers that are too large.
K_API int K_json_set_real(K_json_t *obj, const char *name, double value)
{
    if (!std::isfinite(value))
        return K_EINVAL;
    return guarded(
        [&]() {
            auto v = make(K_JSON_REAL);
            v->r = value;
            return put(obj, name, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

K_API int K_json_set_bool(K_json_t *obj, const char *name, int value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_BOOL);
            v->b = value != 0;
            return put(obj, name, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

K_API int K_json_set_null(K_json_t *obj, const char *name)
{
    return guarded([&]() { return put(obj, name, make(K_JSON_NULL)) ? K_OK : K_EINVAL; }, static_cast<int>(K_ENOMEM));
}

// Stores a new, empty object each time and returns it for filling. An existing member of that name
// is replaced, contents included, so use K_json_get to extend one.
K_API K_json_t *K_json_set_object(K_json_t *obj, const char *name)
{
    return guarded([&]() { return put(obj, name, make(K_JSON_OBJECT)); }, static_cast<K_json *>(nullptr));
}

K_API K_json_t *K_json_set_array(K_json_t *obj, const char *name)
{
    return guarded([&]() { return put(obj, name, make(K_JSON_ARRAY)); }, static_cast<K_json *>(nullptr));
}

// Returns 1 if a member was removed, else 0.
K_API int K_json_remove(K_json_t *obj, const char *name)
{
    if (!obj || obj->type != K_JSON_OBJECT || !name)
        return 0;
    return guarded(
        [&]() {
            auto it = find_member(obj, name);
            if (it == obj->members.end())
                return 0;
            // Frees the value and all below it, and moves later members down by one, which matters
            // to a loop over K_json_member_at.
            obj->members.erase(it);
            return 1;
        },
        0);
}

// Null past the end, so a loop may stop at the first null; a JSON null in the array is still a
// node.
K_API K_json_t *K_json_at(const K_json_t *arr, size_t index)
{
    if (!arr || arr->type != K_JSON_ARRAY || index >= arr->items.size())
        return nullptr;
    return arr->items[index].get();
}

// Adds at the end. As with K_json_set_str, a null value is stored as the empty string.
K_API int K_json_append_str(K_json_t *arr, const char *value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_STRING);
            v->s = text_in(value);
            return push(arr, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

K_API int K_json_append_int(K_json_t *arr, int64_t value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_INT);
            v->i = value;
            return push(arr, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

K_API int K_json_append_bool(K_json_t *arr, int value)
{
    return guarded(
        [&]() {
            auto v = make(K_JSON_BOOL);
            v->b = value != 0;
            return push(arr, std::move(v)) ? K_OK : K_EINVAL;
        },
        static_cast<int>(K_ENOMEM));
}

// The returned object can be filled while more items are appended: the array holds pointers to its
// items, so growing it doesn't move them.
K_API K_json_t *K_json_append_object(K_json_t *arr)
{
    return guarded([&]() { return push(arr, make(K_JSON_OBJECT)); }, static_cast<K_json *>(nullptr));
}

K_API K_json_t *K_json_append_array(K_json_t *arr)
{
    return guarded([&]() { return push(arr, make(K_JSON_ARRAY)); }, static_cast<K_json *>(nullptr));
}

} // extern "C"
