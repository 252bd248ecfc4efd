// Hexadecimal and Base64: RFC 4648 test vectors, bad input, line wrapping.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kstd/codec.h"

namespace {

// The tests run Base64 and hexadecimal text in both directions through two helpers, encode and
// decode, which also check the reported lengths on the way. decode turns a failure into a marker
// string holding the error code, so tables can list good and bad input side by side. Fixed vectors
// and rule tables come first, then a round trip over generated data with line wrapping, and
// finally the variants that write to a buffer or take a C string. Memory returned by the
// allocating calls belongs to the caller and goes back through K_free.
std::string encode(int codec, const std::string &data, unsigned flags = 0)
{
    size_t n = 0;
    char *t = K_bincodec_encode_alloc(codec, data.data(), data.size(), flags, &n);
    EXPECT_NE(t, nullptr);
    std::string out(t ? t : "", n);
    EXPECT_EQ(n, K_bincodec_encoded_len(codec, data.size(), flags));
    K_free(t);
    return out;
}

// Decoded bytes, or "<rc>" when decoding fails.
std::string decode(int codec, const std::string &text)
{
    // Both outputs start with values that a correct call must overwrite: 99 has to become 0 on
    // failure, and -1 has to become a real code.
    size_t n = 99;
    int err = -1;
    uint8_t *b = K_bincodec_decode_alloc(codec, text.data(), text.size(), &n, &err);
    if (!b) {
        EXPECT_EQ(n, 0u);
        return std::string("<").append(std::to_string(err)) + ">";
    }
    EXPECT_EQ(err, K_OK);
    EXPECT_EQ(b[n], 0); // NUL after the bytes
    std::string out(reinterpret_cast<char *>(b), n);
    K_free(b);
    return out;
}

// Built in the same form that decode uses for a failure, so a table can expect a parse error by
// comparing strings.
const std::string k_parse = std::string("<").append(std::to_string(K_EPARSE)) + ">";

TEST(kstd_core_codec, rfc4648_vectors)
{
    // The lengths run through the three padding cases: one leftover byte gives two symbols and
    // "==", two give three symbols and "=", and a full group of three needs none. Hex output is
    // upper case by default.
    struct {
        const char *data, *b64, *hex;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666F"},
        {"foo", "Zm9v", "666F6F"},
        {"foob", "Zm9vYg==", "666F6F62"},
        {"fooba", "Zm9vYmE=", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "666F6F626172"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(encode(K_BINCODEC_BASE64, c.data), c.b64);
        EXPECT_EQ(encode(K_BINCODEC_HEX, c.data), c.hex);
        EXPECT_EQ(decode(K_BINCODEC_BASE64, c.b64), c.data);
        EXPECT_EQ(decode(K_BINCODEC_HEX, c.hex), c.data);
    }
    // LOWER changes what is written, while reading accepts either case without a flag.
    EXPECT_EQ(encode(K_BINCODEC_HEX, "\xAB\xCD", K_BINCODEC_LOWER), "abcd");
    EXPECT_EQ(decode(K_BINCODEC_HEX, "abCD"), "\xAB\xCD");
    // These bytes reach the last two symbols of the alphabet: the bits split into 62, 63 and 60,
    // giving "+", "/" and "8".
    EXPECT_EQ(encode(K_BINCODEC_BASE64, "\xFB\xFF"), "+/8=");
}

TEST(kstd_core_codec, base64_decoding_rules)
{
    // Blanks are skipped wherever they stand, but padding must be complete and last. Bits that
    // carry no data must be zero: "Zg==" is valid, while in "Zh==" the "h" is 33, whose low four
    // bits are 0001. The text is a std::string so that the NUL case keeps its full length of 4.
    struct {
        const char *name;
        std::string text;
        std::string result;
    } cases[] = {
        {"crlf between lines", "Zm9v\r\nYmFy", "foobar"},
        {"blanks anywhere", " Zm 9v\tYm Fy \n", "foobar"},
        {"blank inside padding", "Zg=\n=", "f"},
        {"missing padding", "Zg", k_parse},
        {"short padding", "Zg=", k_parse},
        {"too much padding", "Zg===", k_parse},
        {"padding alone", "====", k_parse},
        {"padding first", "=Zg=", k_parse},
        {"padding in the middle", "Zm9v=YmFy", k_parse},
        {"data after padding", "Zg==Zg==", k_parse},
        {"unused bits set", "Zh==", k_parse},
        {"unused bits set, one pad", "Zm9=", k_parse},
        {"bad character", "Zm9!", k_parse},
        {"url alphabet", "-_8=", k_parse},
        {"nul byte", std::string("Zm\0v", 4), k_parse},
        {"single character", "Z", k_parse},
        {"only blanks", " \r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(K_BINCODEC_BASE64, c.text), c.result);
    }
    // "0 0A" has an even number of characters, so the blank alone must cause its failure; "0" and
    // "123" fail for their odd length.
    for (const char *bad : {"0", "0G", "0 0A", "x1", "123"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decode(K_BINCODEC_HEX, bad), k_parse);
    }
}

TEST(kstd_core_codec, wrap72_round_trip)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4648);
    // The sizes sit around line ends: 53 and 54 bytes both encode to 72 characters and stay on one
    // line, 55 gives 76 and needs a second. 108 fills two lines exactly and 109 starts a third.
    for (size_t len : {0u, 1u, 53u, 54u, 55u, 108u, 109u, 1000u, 4096u}) {
        SCOPED_TRACE(len);
        std::string data;
        for (size_t i = 0; i < len; i++)
            data += static_cast<char>(rng());
        std::string text = encode(K_BINCODEC_BASE64, data, K_BINCODEC_WRAP72);
        size_t start = 0;
        // A line ended by a newline must be exactly 72 long; what follows the last newline may be
        // shorter.
        for (;;) {
            size_t nl = text.find('\n', start);
            size_t line = (nl == std::string::npos ? text.size() : nl) - start;
            if (nl == std::string::npos) {
                EXPECT_LE(line, 72u);
                break;
            }
            EXPECT_EQ(line, 72u);
            start = nl + 1;
        }
        // Newlines separate lines and do not end the text, so a full last line has none after it.
        if (!text.empty()) {
            EXPECT_NE(text.back(), '\n');
        }
        std::string flat = encode(K_BINCODEC_BASE64, data);
        std::string unwrapped;
        for (char c : text)
            if (c != '\n')
                unwrapped += c;
        EXPECT_EQ(unwrapped, flat);
        EXPECT_EQ(decode(K_BINCODEC_BASE64, text), data);
        EXPECT_EQ(decode(K_BINCODEC_HEX, encode(K_BINCODEC_HEX, data)), data);
    }
}

TEST(kstd_core_codec, buffer_forms_and_errors)
{
    K_buf_t *b = K_buf_create(0);
    K_buf_add_str(b, "x=");
    EXPECT_EQ(K_bincodec_encode_buf(K_BINCODEC_BASE64, "foob", 4, 0, b), K_OK);
    EXPECT_STREQ(K_buf_str(b), "x=Zm9vYg==");
    EXPECT_EQ(K_bincodec_encode_buf(K_BINCODEC_HEX, "\x01", 1, 0, b), K_OK);
    EXPECT_STREQ(K_buf_str(b), "x=Zm9vYg==01");
    K_buf_clear(b);
    K_buf_add_str(b, ">");
    // The first four characters are valid by themselves, but the bad fifth must keep the whole
    // result out of the buffer.
    EXPECT_EQ(K_bincodec_decode_buf(K_BINCODEC_BASE64, "Zm9v!", 5, b), K_EPARSE);
    EXPECT_STREQ(K_buf_str(b), ">");
    EXPECT_EQ(K_bincodec_decode_buf(K_BINCODEC_HEX, "414243", 6, b), K_OK);
    EXPECT_STREQ(K_buf_str(b), ">ABC");
    EXPECT_EQ(K_bincodec_decode_buf(99, "41", 2, b), K_EINVAL);
    K_buf_destroy(b);

    int err = 0;
    EXPECT_EQ(K_bincodec_decode_str_alloc(99, "41", nullptr, &err), nullptr);
    EXPECT_EQ(err, K_EINVAL);
    // Null text is a bad argument, unlike the empty text tested next.
    EXPECT_EQ(K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, K_EINVAL);
    size_t n = 5;
    uint8_t *empty = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, "", &n, &err);
    ASSERT_NE(empty, nullptr); // empty text is valid: zero bytes, not an error
    EXPECT_EQ(n, 0u);
    K_free(empty);
    // The error output is optional and may be null, as may the length output in the calls below.
    uint8_t *mac = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, "Zm9vYmFy", &n, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mac), n), "foobar");
    K_free(mac);
    EXPECT_EQ(K_bincodec_encode_alloc(99, "a", 1, 0, nullptr), nullptr);
    EXPECT_EQ(K_bincodec_encode_alloc(K_BINCODEC_HEX, nullptr, 1, 0, nullptr), nullptr);
}

} // namespace
