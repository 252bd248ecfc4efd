/* Lookup tables of the Group 4 encoder and decoder, derived at compile time
 * from the code tables in g4_codes.h. Building them checks the code tables:
 * a code that is not made of 0s and 1s, or that is a prefix of another code
 * of the same colour, stops the compilation. */
#ifndef KD_SIGIMAGE_G4_TABLES_H
#define KD_SIGIMAGE_G4_TABLES_H

#include "g4_codes.h"

#include <array>
#include <cstdint>

namespace sig::g4 {

/* ------------------------------------------------------------ encoding */

/* A code word right-aligned in bits, and its length. */
struct code_word {
    uint32_t bits;
    uint32_t len;
};

constexpr code_word parse_code(const char *text)
{
    code_word c{0, 0};
    for (; *text; ++text) {
        if (*text != '0' && *text != '1')
            throw "code table holds a character other than 0 and 1";
        c.bits = (c.bits << 1) | uint32_t(*text - '0');
        ++c.len;
    }
    if (c.len == 0 || c.len > 13)
        throw "code table holds a code of impossible length";
    return c;
}

/* Terminating codes by run length, [colour][run], colour 0 white, 1 black. */
struct terminating_table {
    code_word code[2][64];
};

constexpr terminating_table build_terminating()
{
    terminating_table t{};
    for (unsigned i = 0; i < 64; ++i) {
        if (terminating_codes[i].run != i)
            throw "terminating codes out of order";
        t.code[0][i] = parse_code(terminating_codes[i].white);
        t.code[1][i] = parse_code(terminating_codes[i].black);
    }
    return t;
}

/* Make-up codes by run length / 64 (1 .. 40, that is 64 .. 2560). */
struct makeup_table {
    code_word code[2][41];
};

constexpr makeup_table build_makeup()
{
    makeup_table t{};
    for (const auto &row : makeup_codes) {
        if (row.run % 64 != 0)
            throw "make-up run not a multiple of 64";
        t.code[0][row.run / 64] = parse_code(row.white);
        t.code[1][row.run / 64] = parse_code(row.black);
    }
    for (const auto &row : extended_makeup_codes) {
        if (row.run % 64 != 0)
            throw "make-up run not a multiple of 64";
        t.code[0][row.run / 64] = t.code[1][row.run / 64] = parse_code(row.code);
    }
    for (unsigned i = 1; i <= 40; ++i)
        if (t.code[0][i].len == 0)
            throw "make-up code missing";
    return t;
}

/* Mode codes by mode. */
struct mode_table {
    code_word code[10];
};

constexpr mode_table build_mode_codes()
{
    mode_table t{};
    for (const auto &row : mode_codes)
        t.code[row.m] = parse_code(row.code);
    return t;
}

inline constexpr terminating_table enc_terminating = build_terminating();
inline constexpr makeup_table enc_makeup = build_makeup();
inline constexpr mode_table enc_mode = build_mode_codes();
inline constexpr code_word enc_eol = parse_code(eol_code);

/* ------------------------------------------------------------ decoding */

/* Kinds of a decoder table entry. */
enum entry_kind : uint8_t {
    ENTRY_INVALID = 0,  /* no code starts with these bits                     */
    ENTRY_TERMINATING,  /* a terminating code: the run ends                    */
    ENTRY_MAKEUP,       /* a make-up code: a further code follows              */
    ENTRY_SUBTABLE,     /* a longer code: look up the next bits in a subtable */
};

/* One decoder table entry: the run it codes (or the subtable's first index)
 * and the code's whole length in bits (or the subtable's index width). */
struct run_entry {
    uint16_t value;
    uint8_t len;
    uint8_t kind;
};

/* A two-level run table: the first 2^L1 entries are indexed by the next L1
 * bits; codes longer than L1 bits continue in subtables of 2^L2 entries
 * indexed by the L2 bits after those. L1 + L2 is the longest code's length. */
template <unsigned L1, unsigned L2, unsigned SUBTABLES>
struct run_table {
    static constexpr unsigned first_bits = L1;
    static constexpr unsigned second_bits = L2;
    std::array<run_entry, (1u << L1) + SUBTABLES * (1u << L2)> e{};
    unsigned used_subtables = 0;

    constexpr void add(code_word c, uint16_t run, entry_kind kind)
    {
        if (c.len > L1 + L2)
            throw "code longer than the table";
        if (c.len <= L1) {
            unsigned base = c.bits << (L1 - c.len);
            for (unsigned i = 0; i < (1u << (L1 - c.len)); ++i) {
                if (e[base + i].kind != ENTRY_INVALID)
                    throw "code is a prefix of another code";
                e[base + i] = run_entry{run, uint8_t(c.len), kind};
            }
            return;
        }
        unsigned top = c.bits >> (c.len - L1);
        if (e[top].kind == ENTRY_INVALID) {
            if (used_subtables == SUBTABLES)
                throw "too few subtables";
            e[top] = run_entry{uint16_t((1u << L1) + used_subtables * (1u << L2)), uint8_t(L2),
                               ENTRY_SUBTABLE};
            ++used_subtables;
        } else if (e[top].kind != ENTRY_SUBTABLE) {
            throw "code is a prefix of another code";
        }
        unsigned rest_len = c.len - L1;
        unsigned rest = c.bits & ((1u << rest_len) - 1);
        unsigned base = e[top].value + (rest << (L2 - rest_len));
        for (unsigned i = 0; i < (1u << (L2 - rest_len)); ++i) {
            if (e[base + i].kind != ENTRY_INVALID)
                throw "code is a prefix of another code";
            e[base + i] = run_entry{run, uint8_t(c.len), kind};
        }
    }
};

/* White codes are 4 to 12 bits; only the extended make-up codes (all
 * starting 0000 0001) are longer than 9. Black codes are 2 to 13 bits; the
 * ones longer than 8 all start 0000. */
using white_table_t = run_table<9, 3, 2>;
using black_table_t = run_table<8, 5, 16>;

template <typename T>
constexpr T build_run_table(int colour)
{
    T t{};
    for (const auto &row : terminating_codes)
        t.add(parse_code(colour ? row.black : row.white), row.run, ENTRY_TERMINATING);
    for (const auto &row : makeup_codes)
        t.add(parse_code(colour ? row.black : row.white), row.run, ENTRY_MAKEUP);
    for (const auto &row : extended_makeup_codes)
        t.add(parse_code(row.code), row.run, ENTRY_MAKEUP);
    return t;
}

inline constexpr white_table_t dec_white = build_run_table<white_table_t>(0);
inline constexpr black_table_t dec_black = build_run_table<black_table_t>(1);

/* Mode lookup by the next 7 bits (the longest mode code). Entries for
 * 0000000 and 0000001 stay invalid: there only an EOL (or the uncompressed
 * mode extension, which is not supported) can start. */
struct mode_entry {
    uint8_t m;
    uint8_t len;
};

struct mode_lookup {
    mode_entry e[128];
};

constexpr mode_lookup build_mode_lookup()
{
    mode_lookup t{};
    for (const auto &row : mode_codes) {
        code_word c = parse_code(row.code);
        if (c.len > 7)
            throw "mode code longer than 7 bits";
        unsigned base = c.bits << (7 - c.len);
        for (unsigned i = 0; i < (1u << (7 - c.len)); ++i) {
            if (t.e[base + i].m != MODE_INVALID)
                throw "mode code is a prefix of another";
            t.e[base + i] = mode_entry{uint8_t(row.m), uint8_t(c.len)};
        }
    }
    return t;
}

inline constexpr mode_lookup dec_mode = build_mode_lookup();

} // namespace sig::g4

#endif
