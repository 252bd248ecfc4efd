// Report descriptor reader: report numbering and lengths of real-world and
// made-up descriptors, and the malformed ones it must refuse.
#include <gtest/gtest.h>

#include "io/hid_rdesc.h"
#include "kstd/common.h"

using kstd::io::HidReportLayout;
using kstd::io::hid_make_report_descriptor;
using kstd::io::hid_parse_report_descriptor;

namespace {

using Bytes = std::vector<uint8_t>;

// The boot keyboard of the USB HID 1.11 class definition (Appendix E.6):
// 8 input bytes (modifiers, reserved, 6 keys) and 1 output byte (LEDs).
const Bytes boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// Two numbered input reports of different size and a feature report.
const Bytes two_reports = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,       // vendor page, application collection
    0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, // id 1: 8 input bytes
    0x85, 0x02, 0x95, 0x14, 0x81, 0x02,             // id 2: 20 input bytes
    0x85, 0x03, 0x95, 0x03, 0xB1, 0x02,             // id 3: 3 feature bytes
    0xC0,
};

// Bit fields: 3 one-bit buttons and 5 bits of padding, then 12 bits.
const Bytes bit_fields = {
    0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x01,
    0x75, 0x0C, 0x95, 0x01, 0x81, 0x02, 0xC0,
};

// Push and Pop: the report size pushed (8) comes back after a 1-bit field.
const Bytes push_pop = {
    0xA1, 0x01, 0x75, 0x08, 0xA4, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, // 8 bits
    0xB4, 0x95, 0x04, 0x81, 0x02,                                     // 4 x 8 bits
    0xC0,
};

// A long item (prefix 0xFE, 2 data bytes) between the short ones.
const Bytes long_item = {0xA1, 0x01, 0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0};

// A 4-byte Report Count (prefix 0x97) of 0x00010000 bytes of 8 bits: 64 KiB.
const Bytes huge_report = {0x75, 0x08, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02};

}  // namespace

TEST(kstd_iodev_hid_rdesc, Layouts)
{
    struct Case {
        const char *name;
        Bytes desc;
        bool numbered;
        uint32_t in, out, feature;
    };
    const Case cases[] = {
        {"ID TECH layout", hid_make_report_descriptor(0, 64), false, 65, 65, 0},
        {"Ingenico layout", hid_make_report_descriptor(2, 31), true, 32, 32, 0},
        {"boot keyboard", boot_keyboard, false, 9, 2, 0},
        {"two reports", two_reports, true, 21, 0, 4},
        {"bit fields", bit_fields, false, 4, 0, 0},
        {"push pop", push_pop, false, 6, 0, 0},
        {"long item", long_item, false, 3, 0, 0},
        {"empty", {}, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HidReportLayout l;
        std::string why;
        ASSERT_EQ(hid_parse_report_descriptor(c.desc.data(), c.desc.size(), &l, &why), K_OK) << why;
        EXPECT_EQ(l.numbered, c.numbered);
        EXPECT_EQ(l.input_length, c.in);
        EXPECT_EQ(l.output_length, c.out);
        EXPECT_EQ(l.feature_length, c.feature);
    }
}

TEST(kstd_iodev_hid_rdesc, Refused)
{
    Bytes nested;
    for (int i = 0; i < 65; ++i)
        nested.insert(nested.end(), {0xA1, 0x01});
    Bytes pushes;
    for (int i = 0; i < 17; ++i)
        pushes.push_back(0xA4);
    struct Case {
        const char *name;
        Bytes desc;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"truncated short item", {0xA1, 0x01, 0x95}, K_EPARSE, "truncated item at offset 2"},
        {"truncated 4-byte item", {0x97, 0x01, 0x02}, K_EPARSE, "truncated item"},
        {"truncated long item", {0xFE, 0x05, 0x10, 0x01}, K_EPARSE, "truncated long item"},
        {"report id 0", {0x85, 0x00}, K_EPARSE, "invalid report id 0"},
        {"report id 256", {0x86, 0x00, 0x01}, K_EPARSE, "invalid report id 256"},
        {"pop without push", {0xB4}, K_EPARSE, "Pop without Push"},
        {"end without collection", {0xC0}, K_EPARSE, "End Collection without Collection"},
        {"unclosed collection", {0xA1, 0x01}, K_EPARSE, "unclosed collection"},
        {"collections too deep", nested, K_EPARSE, "too deep"},
        {"pushes too deep", pushes, K_EPARSE, "too deep"},
        {"report too long", huge_report, K_ETOOBIG, "longer than 16384 bytes"},
        {"descriptor too long", Bytes(4097, 0x00), K_ETOOBIG, "too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HidReportLayout l;
        l.input_length = 77;
        std::string why;
        EXPECT_EQ(hid_parse_report_descriptor(c.desc.data(), c.desc.size(), &l, &why), c.code);
        EXPECT_NE(why.find(c.text), std::string::npos) << why;
        EXPECT_EQ(l.input_length, 0u); // nothing half-filled is left behind
    }
}

TEST(kstd_iodev_hid_rdesc, LargestReportAllowed)
{
    // 16384 data bytes are the kernel's limit and still fine.
    Bytes d = hid_make_report_descriptor(0, 16384);
    HidReportLayout l;
    std::string why;
    ASSERT_EQ(hid_parse_report_descriptor(d.data(), d.size(), &l, &why), K_OK) << why;
    EXPECT_EQ(l.input_length, 16385u);
}
