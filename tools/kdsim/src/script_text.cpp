// The text form of rules and scripts (see kdsim/script_text.h).
#include "kdsim/script_text.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>
#include "kstd/codec.h"

namespace kdsim {

namespace {

// Turns short text into the Script, Matcher and TextRule objects of the simulator. tokenize()
// first cuts the text into Token values with quoting and escapes already resolved; matcher_of()
// and action_of() then map one token each to a match:: factory or a Script builder call. The parse
// functions at the end combine these steps and return nullopt with a message when a step fails.
// Inside, errors travel through a string reference, and set() alone touches the caller's optional
// pointer. A token's sep tells a bare word from one with an argument, even an empty one.
struct Token {
    std::string word;  // before ':' or '='
    char sep = 0;      // ':' or '=' when an argument follows
    std::string arg;   // unescaped
};

// The cast keeps bytes above 0x7F from being passed as negative numbers where char is signed.
// Callers take a negative result to mean "not a hex digit".
int hexval(char c) { return K_hex_digit_value(static_cast<unsigned char>(c)); }

// Splits text into tokens; false with a message on bad quoting or escapes.
bool tokenize(std::string_view text, std::vector<Token> &out, std::string &err)
{
    size_t i = 0;
    while (true) {
        // Blanks and tabs separate tokens; a newline does not and becomes part of a word or
        // argument.
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size())
            return true;
        Token t;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ':' && text[i] != '=')
            t.word += text[i++];
        // A free-standing arrow has an empty word in front of it. It is tested before the general
        // '=' case, which would push that empty word as a token ahead of the arrow.
        if (t.word.empty() && i < text.size() && text[i] == '=' && i + 1 < text.size() && text[i + 1] == '>') {
            t.word = "=>";
            i += 2;
            out.push_back(std::move(t));
            continue;
        }
        if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
            t.sep = text[i++];
            if (t.sep == '=' && i < text.size() && text[i] == '>') {
                // "word=>" : the separator of a rule right after a word.
                t.sep = 0;
                out.push_back(std::move(t));
                Token arrow;
                arrow.word = "=>";
                out.push_back(std::move(arrow));
                ++i;
                continue;
            }
            // A quote is special only as the first character of an argument; further on in an
            // unquoted one it is ordinary text.
            const bool quoted = i < text.size() && text[i] == '"';
            if (quoted)
                ++i;
            bool closed = !quoted;
            // An unquoted argument runs to the next blank, so text:a=>b yields the argument a=>b
            // and no arrow. A quoted one ends at its closing quote, and whatever follows starts a
            // new token.
            while (i < text.size()) {
                char c = text[i];
                if (quoted && c == '"') {
                    ++i;
                    closed = true;
                    break;
                }
                if (!quoted && (c == ' ' || c == '\t'))
                    break;
                // Escapes work with and without quotes, so \s can put a blank into an unquoted
                // argument.
                if (c == '\\') {
                    if (i + 1 >= text.size()) {
                        err = "a backslash ends the text";
                        return false;
                    }
                    const char e = text[i + 1];
                    i += 2;
                    switch (e) {
                    case 'n': t.arg += '\n'; break;
                    case 'r': t.arg += '\r'; break;
                    case 't': t.arg += '\t'; break;
                    case 's': t.arg += ' '; break;
                    case '\\': t.arg += '\\'; break;
                    case '"': t.arg += '"'; break;
                    case 'x': {
                        // i already stands on the first digit. For \x41, h is 4 and l is 1, and 4
                        // << 4 | 1 gives 0x41, the letter A. Text that ends too early yields -1
                        // and is refused.
                        const int h = i < text.size() ? hexval(text[i]) : -1;
                        const int l = i + 1 < text.size() ? hexval(text[i + 1]) : -1;
                        if (h < 0 || l < 0) {
                            err = "\\x needs two hexadecimal digits";
                            return false;
                        }
                        t.arg += static_cast<char>(h << 4 | l);
                        i += 2;
                        break;
                    }
                    default:
                        err = std::string("unknown escape \\") + e;
                        return false;
                    }
                    continue;
                }
                t.arg += c;
                ++i;
            }
            // Reaching the end of the text is normal for an unquoted argument, for which closed
            // began as true.
            if (!closed) {
                err = "a quoted text is not closed";
                return false;
            }
        }
        out.push_back(std::move(t));
    }
}

// Succeeds when strtol stops at the terminating zero: "12" gives 12, while "12a" stops at the a
// and fails. Empty text is refused first, because strtol would stop at the zero at once and look
// successful.
bool to_int(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    out = std::strtol(s.c_str(), &end, 10);
    return end && *end == '\0';
}

// hex() reports bad input by throwing; the exception ends here and becomes the false-and-message
// form that the other helpers use.
bool to_bytes(const std::string &s, Bytes &out, std::string &err)
{
    try {
        out = hex(s);
        return true;
    } catch (const std::invalid_argument &e) {
        err = e.what();
        return false;
    }
}

// Fills m, or leaves it alone and sets err. frame:x and frame=x select different matchers, whereas
// text, hex and report accept ':' alone, so hex=00 ends as "unknown matcher: hex=".
bool matcher_of(const Token &t, Matcher &m, std::string &err)
{
    const std::string &w = t.word;
    if (!t.sep) {
        if (w == "any")
            m = match::any();
        else if (w == "frame")
            m = match::frame();
        else if (w == "badframe")
            m = match::bad_frame();
        else if (w == "ack")
            m = match::ack();
        else if (w == "nak")
            m = match::nak();
        else if (w == "eot")
            m = match::eot();
        else {
            err = "unknown matcher: " + w;
            return false;
        }
        return true;
    }
    if (w == "frame") {
        m = t.sep == '=' ? match::frame_eq(t.arg) : match::frame(t.arg);
        return true;
    }
    Bytes b;
    if (w == "text" && t.sep == ':') {
        m = match::contains(bytes(t.arg));
        return true;
    }
    if ((w == "hex" || w == "report") && t.sep == ':') {
        if (!to_bytes(t.arg, b, err))
            return false;
        m = w == "hex" ? match::contains(b) : match::report(b);
        return true;
    }
    err = "unknown matcher: " + w + t.sep;
    return false;
}

// Appends one action to s, so token order is script order. '=' is turned down for every action,
// even for a word such as frame that matchers accept with it.
bool action_of(const Token &t, Script &s, std::string &err)
{
    const std::string &w = t.word;
    if (!t.sep) {
        if (w == "ack")
            s.ack();
        else if (w == "nak")
            s.nak();
        else if (w == "eot")
            s.eot();
        else if (w == "disconnect")
            s.disconnect(false);
        else if (w == "reset")
            s.disconnect(true);
        else if (w == "vanish")
            s.vanish();
        else if (w == "back")
            s.come_back();
        else {
            err = "unknown action: " + w;
            return false;
        }
        return true;
    }
    if (t.sep != ':') {
        err = "unknown action: " + w + "=";
        return false;
    }
    long n = 0;
    Bytes b;
    if (w == "frame")
        s.frame(t.arg);
    else if (w == "badframe")
        s.bad_frame(t.arg);
    else if (w == "ackframe")
        s.ack_and_frame(t.arg);
    else if (w == "nakframe")
        s.nak_and_frame(t.arg);
    else if (w == "text")
        s.text(t.arg);
    else if (w == "hex" || w == "report") {
        if (!to_bytes(t.arg, b, err))
            return false;
        if (w == "hex")
            s.send(b);
        else
            s.report(b);
    } else if (w == "noise" || w == "delay" || w == "refuse") {
        // noise and delay take no negative number; for noise, -1 cast to size_t would become a
        // huge length. refuse passes a negative count on.
        if (!to_int(t.arg, n) || (w != "refuse" && n < 0)) {
            err = w + " needs a number: " + t.arg;
            return false;
        }
        if (w == "noise")
            s.noise(static_cast<size_t>(n));
        else if (w == "delay")
            s.delay(Ms(n));
        else
            s.refuse(static_cast<int>(n));
    } else {
        err = "unknown action: " + w + ":";
        return false;
    }
    return true;
}

// Stops at the first bad token and leaves s partly filled; the parse functions then discard it by
// returning nullopt. With no tokens from index from onward it succeeds and adds nothing.
bool script_of(const std::vector<Token> &tokens, size_t from, Script &s, std::string &err)
{
    for (size_t i = from; i < tokens.size(); ++i)
        if (!action_of(tokens[i], s, err))
            return false;
    return true;
}

void set(std::string *out, const std::string &msg)
{
    if (out)
        *out = msg;
}

}  // namespace

// Blank text gives an empty script, not an error.
std::optional<Script> parse_script(std::string_view text, std::string *err)
{
    std::vector<Token> tokens;
    std::string e;
    Script s;
    if (!tokenize(text, tokens, e) || !script_of(tokens, 0, s, e)) {
        set(err, e);
        return std::nullopt;
    }
    return s;
}

std::optional<Matcher> parse_matcher(std::string_view text, std::string *err)
{
    std::vector<Token> tokens;
    std::string e;
    Matcher m;
    if (!tokenize(text, tokens, e)) {
        set(err, e);
        return std::nullopt;
    }
    // Blank text has no tokens and fails here too, which keeps tokens[0] valid below.
    if (tokens.size() != 1) {
        set(err, "a matcher is one word");
        return std::nullopt;
    }
    if (!matcher_of(tokens[0], m, e)) {
        set(err, e);
        return std::nullopt;
    }
    return m;
}

std::optional<TextRule> parse_rule(std::string_view text, std::string *err)
{
    std::vector<Token> tokens;
    std::string e;
    if (!tokenize(text, tokens, e)) {
        set(err, e);
        return std::nullopt;
    }
    TextRule rule;
    size_t i = 0;
    // Takes the optional repeat prefix. In "3* frame => ack" the word 3* loses its star, to_int()
    // gives 3, and i moves on to the matcher at index 1. 0* is not taken as a prefix, so "0* frame
    // => ack" fails at the arrow check below. Without a prefix rule.times keeps its default.
    if (i < tokens.size() && !tokens[i].sep) {
        long n = 0;
        const std::string &w = tokens[i].word;
        if (w == "once") {
            rule.times = 1;
            ++i;
        } else if (w.size() > 1 && w.back() == '*' && to_int(w.substr(0, w.size() - 1), n) && n > 0) {
            rule.times = static_cast<int>(n);
            ++i;
        }
    }
    // Exactly one token, the matcher, may stand between the prefix and the arrow. The size test
    // comes first so that tokens[i + 1] exists.
    if (i + 1 >= tokens.size() || tokens[i + 1].word != "=>") {
        set(err, "a rule is: [once | N*] matcher => action...");
        return std::nullopt;
    }
    // An arrow with nothing behind it is accepted and gives a rule with an empty script.
    if (!matcher_of(tokens[i], rule.matcher, e) || !script_of(tokens, i + 2, rule.script, e)) {
        set(err, e);
        return std::nullopt;
    }
    return rule;
}

}  // namespace kdsim
