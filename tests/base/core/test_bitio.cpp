// Bit buffers and bit parsers in both bit orders, opaque and inline forms.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "kstd/bitio.h"

namespace {

// Mirrors the bits of one byte: bit i moves to position 7 - i, so 0x01 becomes 0x80 and 0xB0
// becomes 0x0D. The round trip uses it to turn MSB-first data into LSB-first data.
uint8_t reverse8(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r |= static_cast<uint8_t>(0x80 >> i);
    return r;
}

TEST(kstd_core_bitio, bitbuf_packs_msb_first)
{
    K_bitbuf_t *b = K_bitbuf_create(0);
    EXPECT_EQ(K_bitbuf_add_bits(b, 0x5, 3), K_OK);   // 101
    EXPECT_EQ(K_bitbuf_add_run(b, 1, 7), K_OK);      // 1111111
    EXPECT_EQ(K_bitbuf_add_bits(b, 0x0, 2), K_OK);   // 00
    // 3 + 7 + 2 bits make 12, and the byte length rounds up to 2.
    EXPECT_EQ(K_bitbuf_len_bits(b), 12u);
    EXPECT_EQ(K_bitbuf_len_bytes(b), 2u);
    const uint8_t *d = K_bitbuf_data(b);
    EXPECT_EQ(d[0], 0xBF);                           // 1011 1111
    EXPECT_EQ(d[1], 0xC0);                           // 11(00) then zero padding
    // More bits after a look at the data continue the partial byte.
    EXPECT_EQ(K_bitbuf_add_bits(b, 0xF, 4), K_OK);
    EXPECT_EQ(K_bitbuf_len_bits(b), 16u);
    EXPECT_EQ(K_bitbuf_data(b)[1], 0xCF);
    // 32 bits is the most one call takes. The refused call must add nothing: the buffer goes on
    // from 16 bits to 17 and is then aligned to 24, which the length check below would not show
    // otherwise.
    EXPECT_EQ(K_bitbuf_add_bits(b, 1, 33), K_EINVAL);
    EXPECT_EQ(K_bitbuf_add_bits(b, 1, 1), K_OK);
    K_bitbuf_align(b);
    EXPECT_EQ(K_bitbuf_len_bits(b), 24u);
    // The runs start at bit 24, so 20 zeros fill bytes 3 and 4 and the high half of byte 5. The
    // 100 ones after them reach bit 144, the end of byte 17.
    EXPECT_EQ(K_bitbuf_add_run(b, 0, 20), K_OK);
    EXPECT_EQ(K_bitbuf_add_run(b, 1, 100), K_OK);
    EXPECT_EQ(K_bitbuf_len_bits(b), 144u);
    size_t n = 0;
    // Detaching hands the bytes to the caller, who releases them with K_free. The buffer object is
    // left empty and still needs its own destroy.
    uint8_t *out = K_bitbuf_detach(b, &n);
    ASSERT_EQ(n, 18u);
    EXPECT_EQ(out[2], 0x80);
    EXPECT_EQ(out[3], 0x00);
    EXPECT_EQ(out[4], 0x00);
    EXPECT_EQ(out[5], 0x0F); // 4 zero bits, then ones
    EXPECT_EQ(out[17], 0xFF);
    K_free(out);
    EXPECT_EQ(K_bitbuf_len_bits(b), 0u);
    K_bitbuf_destroy(b);
}

TEST(kstd_core_bitio, parser_bit_orders)
{
    // Both orders read the same bytes, and the first bit read becomes the top bit of the value.
    // The first four bits of 0x01 are 0000 from the high end, but 1000 from the low end, hence 0x0
    // and 0x8.
    const uint8_t data[] = {0x01, 0x80, 0xF0};
    struct Case {
        int lsb_first;
        unsigned counts[4];
        uint32_t values[4];
    } cases[] = {
        {0, {4, 4, 1, 15}, {0x0, 0x1, 0x1, 0x0F0}},
        {1, {4, 4, 1, 15}, {0x8, 0x0, 0x0, 0x10F}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lsb_first);
        K_bitparser_t *p = K_bitparser_create(data, sizeof data, c.lsb_first);
        for (int i = 0; i < 4; i++) {
            // Starts from a value that no case expects, so a read that returns K_OK without
            // storing a result is caught.
            uint32_t v = 0xDEAD;
            EXPECT_EQ(K_bitparser_read(p, c.counts[i], &v), K_OK);
            EXPECT_EQ(v, c.values[i]) << "read " << i;
        }
        // The counts 4 + 4 + 1 + 15 use up the 24 bits of the three bytes exactly.
        EXPECT_EQ(K_bitparser_bits_left(p), 0u);
        K_bitparser_destroy(p);
    }
}

TEST(kstd_core_bitio, parser_end_of_data)
{
    const uint8_t data[] = {0xAB, 0xCD};
    K_bitparser_t *p = K_bitparser_create(data, sizeof data, 0);
    uint32_t v;
    // Skipping 3 bits stops inside the first byte; aligning then drops its other 5, leaving only
    // 0xCD.
    EXPECT_EQ(K_bitparser_skip(p, 3), K_OK);
    K_bitparser_align(p);
    EXPECT_EQ(K_bitparser_bits_left(p), 8u);
    // Past the end: zero bits supplied, K_EINCOMPLETE, nothing consumed.
    EXPECT_EQ(K_bitparser_peek(p, 12, &v), K_EINCOMPLETE);
    EXPECT_EQ(v, 0xCD0u);
    EXPECT_EQ(K_bitparser_read(p, 12, &v), K_EINCOMPLETE);
    EXPECT_EQ(K_bitparser_bits_left(p), 8u);
    // A skip of 9 with 8 bits left is refused as a whole, not carried out as far as the data goes.
    EXPECT_EQ(K_bitparser_skip(p, 9), K_EINCOMPLETE);
    EXPECT_EQ(K_bitparser_bits_left(p), 8u);
    EXPECT_EQ(K_bitparser_peek(p, 33, &v), K_EINVAL);
    EXPECT_EQ(K_bitparser_read(p, 8, &v), K_OK);
    EXPECT_EQ(v, 0xCDu);
    // With nothing left, asking for 0 bits still succeeds, while asking for a single bit is
    // incomplete.
    EXPECT_EQ(K_bitparser_peek(p, 0, &v), K_OK);
    EXPECT_EQ(K_bitparser_read(p, 1, &v), K_EINCOMPLETE);
    K_bitparser_destroy(p);

    // No data at all is valid input: the parser is created, holds 0 bits, and a peek supplies
    // zeros as it does at the end of real data.
    K_bitparser_t *empty = K_bitparser_create(nullptr, 0, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(K_bitparser_bits_left(empty), 0u);
    EXPECT_EQ(K_bitparser_peek(empty, 5, &v), K_EINCOMPLETE);
    EXPECT_EQ(v, 0u);
    K_bitparser_destroy(empty);
}

// Random codes written with the bit buffer and with the inline writer must
// read back identically with the opaque parser and the inline reader, in
// MSB-first order and, with every byte reversed, in LSB-first order.
TEST(kstd_core_bitio, random_round_trip)
{
    // The fixed seed gives the same codes on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        std::vector<std::pair<uint32_t, unsigned>> codes;
        K_bitbuf_t *bb = K_bitbuf_create(16);
        K_buf_t *wb = K_buf_create(0);
        K_bitwriter_t w;
        K_bitwriter_init(&w, wb);
        size_t total = 0;
        int ncodes = 1 + static_cast<int>(rng() % 3000);
        for (int i = 0; i < ncodes; i++) {
            unsigned count = rng() % 33;
            // Keeps the top count bits of the random number, so the value fits its count: a count
            // of 5 shifts by 27. A count of 0 is handled apart because shifting a 32-bit value by
            // 32 is undefined.
            uint32_t value = count ? static_cast<uint32_t>(rng()) >> (32 - count) : 0;
            // A run takes the place of the code just drawn. It is recorded as that many one-bit
            // codes, since the loops below read code by code; a run of 0 adds nothing.
            if (rng() % 10 == 0) { // a run, as a Group 4 encoder writes them
                size_t run = rng() % 200;
                int bit = static_cast<int>(rng() & 1);
                ASSERT_EQ(K_bitbuf_add_run(bb, bit, run), K_OK);
                K_bitwriter_put_run(&w, bit, run);
                for (size_t k = 0; k < run; k++)
                    codes.emplace_back(static_cast<uint32_t>(bit), 1);
                total += run;
                continue;
            }
            codes.emplace_back(value, count);
            ASSERT_EQ(K_bitbuf_add_bits(bb, value, count), K_OK);
            K_bitwriter_put(&w, value, count);
            total += count;
        }
        // The writer must be flushed before its buffer is compared, so that the last partial byte
        // is there too, padded with zeros as in the bit buffer.
        ASSERT_EQ(K_bitwriter_flush(&w), K_OK);
        ASSERT_EQ(K_bitbuf_len_bits(bb), total);
        std::vector<uint8_t> msb(K_bitbuf_data(bb), K_bitbuf_data(bb) + K_bitbuf_len_bytes(bb));
        ASSERT_EQ(std::vector<uint8_t>(K_buf_data(wb), K_buf_data(wb) + K_buf_len(wb)), msb);
        std::vector<uint8_t> lsb(msb);
        for (uint8_t &b : lsb)
            b = reverse8(b);

        for (int order = 0; order < 2; order++) {
            const std::vector<uint8_t> &data = order ? lsb : msb;
            K_bitparser_t *p = K_bitparser_create(data.data(), data.size(), order);
            K_bitreader_t r;
            K_bitreader_init(&r, data.data(), data.size(), order);
            for (size_t i = 0; i < codes.size(); i++) {
                auto [value, count] = codes[i];
                uint32_t v = 0;
                ASSERT_EQ(K_bitparser_read(p, count, &v), K_OK);
                ASSERT_EQ(v, value) << "order " << order << " code " << i;
                // Peeking first and then reading the same value shows that a peek consumes
                // nothing.
                ASSERT_EQ(K_bitreader_peek(&r, count), value);
                ASSERT_EQ(K_bitreader_read(&r, count), value);
            }
            EXPECT_EQ(K_bitreader_overrun(&r), 0u);
            // What remains is the padding of the last byte, 0 to 7 bits: a total of 21 bits takes
            // 3 bytes and leaves 3.
            EXPECT_EQ(K_bitreader_bits_left(&r), data.size() * 8 - total);
            EXPECT_EQ(K_bitparser_bits_left(p), data.size() * 8 - total);
            K_bitparser_destroy(p);
        }
        K_bitbuf_destroy(bb);
        K_buf_destroy(wb);
    }
}

TEST(kstd_core_bitio, inline_reader_skips_and_overrun)
{
    // Each byte holds its own index, so a value read back tells the position it came from.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    K_bitreader_t r;
    K_bitreader_init(&r, data.data(), data.size(), 0);
    K_bitreader_skip(&r, 3);
    // 3 + 397 bits make 400, which is exactly 50 bytes.
    K_bitreader_skip_long(&r, 8 * 50 - 3); // to byte 50
    EXPECT_EQ(K_bitreader_read(&r, 8), 50u);
    // The reader stands at byte 51 now. Skipping one bit into it and aligning moves on to byte 52.
    K_bitreader_skip(&r, 1);
    K_bitreader_align(&r);
    EXPECT_EQ(K_bitreader_read(&r, 16), (52u << 8) | 53u);
    K_bitreader_skip_long(&r, K_bitreader_bits_left(&r) - 4);
    EXPECT_EQ(K_bitreader_peek(&r, 8), 0x30u); // 99 = 0x63: low nibble 3, then zeros
    // Only 4 bits are left, so skipping 8 overruns by 4. Unlike the opaque parser, the inline
    // reader does not refuse: it moves on and counts the bits taken past the end.
    K_bitreader_skip(&r, 8);
    EXPECT_EQ(K_bitreader_overrun(&r), 4u);
    EXPECT_EQ(K_bitreader_bits_left(&r), 0u);
    // With the data used up, the whole skip is added to the overrun: 4 + 100 = 104.
    K_bitreader_skip_long(&r, 100);
    EXPECT_EQ(K_bitreader_overrun(&r), 104u);
}

} // namespace
