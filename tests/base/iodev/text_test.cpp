// Small text readers of device data: uevent files, HID_ID values, udev
// escapes, natural port order, and the clean-up of device strings.
#include <gtest/gtest.h>

#include "io/hid_devices.h"
#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// Feeds fixed strings to parsing, clean-up and ordering functions and compares what comes back, so
// no device is needed. Refused, cut and malformed input is pinned as closely as valid input. The
// last test alone works with recorded state: dev::fail stores a text for one code, and
// K_io_dev_strerror hands it out until dev::clear_failure.
TEST(kstd_iodev_text_uevent, Lines)
{
    // Four keys survive: the second A replaces the first, D splits at its first '=', and C keeps
    // an empty value. The lines with no key or no '=' are skipped.
    auto ev = dev::parse_uevent("A=1\nB=two words\r\n=nokey\nnoequals\nA=3\nC=\nD=x=y");
    EXPECT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev["A"], "3");
    EXPECT_EQ(ev["B"], "two words");
    EXPECT_EQ(ev["C"], "");
    EXPECT_EQ(ev["D"], "x=y");

    std::string many;
    // 300 distinct keys go in, but the result stops at 256 entries.
    for (int i = 0; i < 300; ++i) {
        many += 'K';
        many += std::to_string(i);
        many += "=v\n";
    }
    many += std::string(65, 'L') + "=long key\nV=" + std::string(5000, 'v') + "\n";
    ev = dev::parse_uevent(many);
    EXPECT_EQ(ev.size(), 256u);
    EXPECT_EQ(ev.count("V"), 0u);
}

TEST(kstd_iodev_text_hid_id, Values)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t bus;
        uint16_t vendor, product;
    };
    // Fields are hex of any width up to a limit. 00010ACD exceeds 16 bits and is refused, not cut
    // to 0ACD; a nine-digit bus is refused although its value is 3.
    const Case cases[] = {
        {"0003:00000ACD:00003820", true, 3, 0x0ACD, 0x3820},
        {"0005:0000046D:0000B01A", true, 5, 0x046D, 0xB01A},
        {"3:acd:3820", true, 3, 0x0ACD, 0x3820},
        {"0003:00010ACD:00003820", false, 0, 0, 0},
        {"0003:00000ACD", false, 0, 0, 0},
        {"0003:00000ACD:", false, 0, 0, 0},
        {"0003:0000XACD:00003820", false, 0, 0, 0},
        {"000000003:00000ACD:00003820", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t bus = 0;
        uint16_t vendor = 0, product = 0;
        ASSERT_EQ(hid_parse_id(c.text, &bus, &vendor, &product), c.ok);
        if (c.ok) {
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(vendor, c.vendor);
            EXPECT_EQ(product, c.product);
        }
    }
}

TEST(kstd_iodev_text, UnescapeAndPrintable)
{
    EXPECT_EQ(dev::udev_unescape("FT232R\\x20USB\\x20UART"), "FT232R USB UART");
    // An escape takes exactly two hex digits, so the b after \x0a stays text. The decoded newline
    // becomes a space, and the incomplete \x2 is kept as written.
    EXPECT_EQ(dev::udev_unescape("a\\x0ab\\x2"), "a b\\x2");
    EXPECT_EQ(dev::printable("  \tname\x01\x7f  "), "name");
    EXPECT_EQ(dev::printable("abcdef", 3), "abc");
    // A cut never splits a UTF-8 sequence ("é" is two bytes).
    EXPECT_EQ(dev::printable("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(dev::printable("ab\xc3\xa9", 4), "ab\xc3\xa9");
    EXPECT_EQ(dev::printable("a\xe2\x82\xac", 3), "a");
}

TEST(kstd_iodev_text, NaturalOrder)
{
    std::vector<std::string> names = {"ttyS10", "ttyUSB0", "ttyS2", "ttyACM0", "ttyS02", "ttyS1", "tty"};
    // Digit runs compare by value, so ttyS2 precedes ttyS10. ttyS02 and ttyS2 have equal values
    // and need a fixed tie-break, because std::sort is not stable.
    std::sort(names.begin(), names.end(), dev::natural_less);
    const std::vector<std::string> expect = {"tty", "ttyACM0", "ttyS1", "ttyS02", "ttyS2", "ttyS10", "ttyUSB0"};
    EXPECT_EQ(names, expect);
}

TEST(kstd_iodev_text, StrerrorFallsBackToTheCodeText)
{
    dev::fail(K_ENOENT, "cannot open serial port /dev/ttyX: No such file or directory");
    EXPECT_STREQ(K_io_dev_strerror(K_ENOENT), "cannot open serial port /dev/ttyX: No such file or directory");
    // Another code: the general text.
    EXPECT_STREQ(K_io_dev_strerror(K_EBUSY), K_strerror(K_EBUSY));
    dev::clear_failure();
    EXPECT_STREQ(K_io_dev_strerror(K_ENOENT), K_strerror(K_ENOENT));
}
