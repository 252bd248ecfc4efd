// CSV rows of the device lists and capability names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"
#include "kdevices/kd_types.h"
#include "pravine/csvrow.h"

using namespace test;

namespace {

// Cells borrow their bytes: the texts must outlive the row call.
csvcell_t text(const std::string &s) { return csvcell_t{CSVCELL_TEXT, s.data(), s.size(), 0}; }
// Measured with strlen, so this text ends at its first NUL; a cell that holds NUL bytes has to
// come through the std::string overload, which passes the size along.
csvcell_t text(const char *s) { return csvcell_t{CSVCELL_TEXT, s, std::strlen(s), 0}; }

// A quote of 0 selects the form without quoting. The result is copied by the length csvrow_escape
// reports, not up to a NUL, and kstr releases the buffer once the copy is made.
std::string escaped(const std::string &s, char quote)
{
    size_t n = 0;
    kstr out(csvrow_escape(s.data(), s.size(), quote, &n));
    return std::string(out.get(), n);
}

} // namespace

TEST(CsvRow, Escaping)
{
    struct row {
        std::string cell;
        std::string quoted, plain;
    };
    // Without quoting, a separator is replaced so that the cell stays one cell: a comma becomes a
    // semicolon, a double quote is dropped, and CR and LF become one space each, hence the two
    // spaces in "a  b".
    const row rows[] = {
        {"a,b", "\"a,b\"", "a;b"},
        {"a\"b", "\"a\"\"b\"", "ab"},
        {"a\r\nb", "\"a\r\nb\"", "a  b"},
        {"ab", "ab", "ab"},
        {"", "", ""},
        {"x\"y,z", "\"x\"\"y,z\"", "xy;z"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cell);
        EXPECT_EQ(escaped(r.cell, '"'), r.quoted);
        EXPECT_EQ(escaped(r.cell, 0), r.plain);
    }
}

TEST(CsvRow, Rows)
{
    buf_ptr b(K_buf_create(0));
    const std::string model = "Ingenico RBA 14+", conns = "HID|SERIAL";
    // The model and connection texts are named strings because a cell only points at its bytes;
    // the literals live as long as the program anyway.
    csvcell_t cells[] = {text("ingenico_rba"), csvcell_t{CSVCELL_EMPTY, nullptr, 0, 0}, text(model),
                         csvcell_t{CSVCELL_INT, nullptr, 0, -42}, text(conns)};
    ASSERT_EQ(csvrow_add(b.get(), '"', cells, 5), K_OK);
    EXPECT_EQ(buf_string(b.get()), "ingenico_rba,,Ingenico RBA 14+,-42,HID|SERIAL\r\n");

    // A row far longer than any stack buffer comes out whole; bytes stay bytes.
    std::string big(5000, 'x');
    // The comma alone makes the cell quoted. The NUL shows that the cell's length counts and not a
    // terminator.
    big[100] = ',';
    big[200] = '\0';
    big[300] = '\xff';
    K_buf_clear(b.get());
    const std::string tail = "tail";
    csvcell_t one[] = {text(big), text(tail)};
    ASSERT_EQ(csvrow_add(b.get(), '"', one, 2), K_OK);
    EXPECT_EQ(buf_string(b.get()), "\"" + big + "\",tail\r\n");
}

TEST(CsvRow, CapabilityNames)
{
    struct row {
        uint32_t caps;
        const char *names;
    };
    // Both amount bits share one name, printed once even when both are set. A bit without a name,
    // such as KD_CAP_CONTACTLESS, adds nothing, not even a separator. The last row gives its bits
    // as numbers, so it also pins their values.
    const row rows[] = {
        {KD_CAP_EMV | KD_CAP_SIGNATURE | KD_CAP_REBOOT, "EMV|SIGNATURE|REBOOT"},
        {KD_CAP_AMOUNT_SELECT, "AMOUNTPROMPT"},
        {KD_CAP_AMOUNT_ENTRY, "AMOUNTPROMPT"},
        {KD_CAP_AMOUNT_SELECT | KD_CAP_AMOUNT_ENTRY, "AMOUNTPROMPT"},
        {KD_CAP_CONTACTLESS, ""},
        {0, ""},
        {0xFFFFFFFF, "EMV|MAC|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|UPLOAD|PRINT|REBOOT|CONFIRM|FREEFORM|POLEDISPLAY"},
        {0x1 | 0x8 | 0x20 | 0x40 | 0x80 | 0x10 | 0x400 | 0x8000 | 0x10000 | 0x20000 | 0x1000 | 0x2000 | 0x80000,
         "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|UPLOAD|PRINT|REBOOT|CONFIRM|FREEFORM|POLEDISPLAY"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.names);
        kstr s(devcaps_to_str(r.caps));
        EXPECT_STREQ(s.get(), r.names);
    }
}
