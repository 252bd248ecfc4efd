// Enumeration: the device types with and without TCPX, and the USB HID scan
// over kstd's fake devices (only the payment devices of the types with HID
// ids are listed, grouped by type in the order RBA, Spectrum Pro, Augusta).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/hid_fake.h"
#include "kd_framework.h"

namespace {

// Runs one table against the list twice, first without and then with TCPX. Rows are compared by
// index, so the order of the table is checked along with its contents.
TEST(EnumTypes, WithAndWithoutTcpx)
{
    struct expected {
        KD_dev_type_t type;
        const char *model, *manuf;
        uint32_t caps, conns;
    };
    const expected all[] = {
        {KD_DEV_INGENICO_RBA, "Ingenico RBA 14+", "Ingenico", 0xFFFFB, 31},
        {KD_DEV_VERIFONE_VX, "Verifone XPI", "Verifone", 0x27FFB, 2},
        {KD_DEV_IDTECH_SPECTRUM_PRO, "ID TECH Spectrum Pro", "ID TECH", 0x2F640, 3},
        {KD_DEV_IDTECH_AUGUSTA, "ID TECH Augusta", "ID TECH", 0x28000, 1},
        {KD_DEV_INGENICO_TCPX, "Ingenico TCPX", "Ingenico", 0x65241, 2},
    };
    for (int tcpx = 0; tcpx <= 1; ++tcpx) {
        KD_enumerate_types_t *list = KD_enumerate_types_create(tcpx);
        ASSERT_NE(list, nullptr);
        // The TCPX row is last in the table, so cutting n from 5 to 4 leaves it out and index i
        // means the same type in both passes.
        const size_t n = tcpx ? 5 : 4;
        ASSERT_EQ(KD_enumerate_types_len(list), n);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(KD_enumerate_types_type(list, i), all[i].type);
            EXPECT_STREQ(KD_enumerate_types_model(list, i), all[i].model);
            EXPECT_STREQ(KD_enumerate_types_manuf(list, i), all[i].manuf);
            EXPECT_EQ(KD_enumerate_types_generic_caps(list, i), all[i].caps);
            EXPECT_EQ(KD_enumerate_types_conns(list, i), all[i].conns);
        }
        // Index n is the first one past the end. In the pass without TCPX that is 4, where the
        // TCPX row would stand, so this also shows that the type cannot be reached by index.
        EXPECT_EQ(KD_enumerate_types_type(list, n), KD_DEV_NONE);
        EXPECT_STREQ(KD_enumerate_types_model(list, n), "Unknown");
        EXPECT_STREQ(KD_enumerate_types_manuf(list, n + 100), "Unknown");
        EXPECT_EQ(KD_enumerate_types_generic_caps(list, n), 0u);
        EXPECT_EQ(KD_enumerate_types_conns(list, n), 0u);
        KD_enumerate_types_destroy(list);
    }
    // A null list reads as an empty one, and destroying it is allowed.
    EXPECT_EQ(KD_enumerate_types_len(nullptr), 0u);
    EXPECT_STREQ(KD_enumerate_types_model(nullptr, 0), "Unknown");
    KD_enumerate_types_destroy(nullptr);
}

// Ties the fake devices to a test's scope. A failed ASSERT returns from the test early, and the
// destructor still removes the fakes and resets the mode, so later tests do not inherit them.
struct fakes {
    std::vector<K_io_hid_fake_t *> all;
    fakes() { K_io_hid_fake_only(1); }
    ~fakes()
    {
        for (K_io_hid_fake_t *f : all)
            K_io_hid_fake_remove(f);
        K_io_hid_fake_only(0);
    }
    void add(uint16_t vendor, uint16_t product, const char *serial, const char *text)
    {
        // Value-initialised, so fields not set below do not hold stray data.
        K_io_hid_fake_desc_t d{};
        d.vendor = vendor;
        d.product = product;
        d.serial = serial;
        d.product_string = text;
        d.report_length = 65;
        all.push_back(K_io_hid_fake_add(&d));
    }
};

TEST(EnumHid, PaymentDevicesByTypeTable)
{
    fakes f;
    // Plugged in an order of their own; listed by the type tables' order.
    f.add(0x0ACD, 0x3820, "A1", "Augusta SRED");
    f.add(0x11CA, 0x0219, "V1", "Verifone"); // no HID ids for XPI: never listed
    f.add(0x0B00, 0x0071, "R1", "iPP320");
    f.add(0x0ACD, 0x3920, "A2", "Augusta KB");
    f.add(0x046D, 0xC077, "M1", "Mouse");
    KD_enumerate_hid_t *scan = KD_enumerate_hid_create();
    ASSERT_NE(scan, nullptr);
    // Five fakes go in; V1 and M1 drop out, which leaves three. The loop below relies on this
    // count.
    ASSERT_EQ(KD_enumerate_hid_len(scan), 3u);
    // The two Augusta rows differ only in serial, so the checks by index hold whichever of the two
    // devices comes first.
    const struct {
        KD_dev_type_t type;
        const char *serial, *model, *manuf;
    } rows[] = {{KD_DEV_INGENICO_RBA, "R1", "Ingenico RBA 14+", "Ingenico"},
                {KD_DEV_IDTECH_AUGUSTA, "A1", "ID TECH Augusta", "ID TECH"},
                {KD_DEV_IDTECH_AUGUSTA, "A2", "ID TECH Augusta", "ID TECH"}};
    std::vector<std::string> augusta_serials;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(KD_enumerate_hid_type(scan, i), rows[i].type);
        EXPECT_STREQ(KD_enumerate_hid_model(scan, i), rows[i].model);
        EXPECT_STREQ(KD_enumerate_hid_manuf(scan, i), rows[i].manuf);
        // Must stop the test on null, because a std::string is built from this pointer further
        // down.
        ASSERT_NE(KD_enumerate_hid_serialnum(scan, i), nullptr);
        if (i == 0) {
            EXPECT_STREQ(KD_enumerate_hid_serialnum(scan, i), "R1");
            EXPECT_STREQ(KD_enumerate_hid_product(scan, i), "iPP320");
        } else {
            augusta_serials.push_back(KD_enumerate_hid_serialnum(scan, i));
        }
    }
    // Sorting takes the order of the two Augustas out of the comparison; only the set of serials
    // counts.
    std::sort(augusta_serials.begin(), augusta_serials.end());
    EXPECT_EQ(augusta_serials, (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(KD_enumerate_hid_type(scan, 3), KD_DEV_NONE);
    EXPECT_STREQ(KD_enumerate_hid_model(scan, 3), "Unknown");
    EXPECT_STREQ(KD_enumerate_hid_manuf(scan, 99), "Unknown");
    // Past the end, product and serial are null, unlike model and manufacturer, which give
    // "Unknown".
    EXPECT_EQ(KD_enumerate_hid_product(scan, 3), nullptr);
    EXPECT_EQ(KD_enumerate_hid_serialnum(scan, 3), nullptr);
    KD_enumerate_hid_destroy(scan);
}

// A mouse is attached, yet the scan finds no payment device and returns null instead of an empty
// list. The accessors accept that null, so a caller can ask for the length without checking first.
TEST(EnumHid, NothingAttached)
{
    fakes f;
    f.add(0x046D, 0xC077, "M1", "Mouse");
    EXPECT_EQ(KD_enumerate_hid_create(), nullptr);
    EXPECT_EQ(KD_enumerate_hid_len(nullptr), 0u);
    EXPECT_EQ(KD_enumerate_hid_type(nullptr, 0), KD_DEV_NONE);
    EXPECT_STREQ(KD_enumerate_hid_model(nullptr, 0), "Unknown");
    EXPECT_EQ(KD_enumerate_hid_serialnum(nullptr, 0), nullptr);
    KD_enumerate_hid_destroy(nullptr);
}

} // namespace
