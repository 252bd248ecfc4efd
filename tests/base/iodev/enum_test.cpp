// Enumeration of serial ports, hidraw devices and paired Bluetooth devices
// over made-up /sys, /dev and BlueZ state trees laid out as the kernel and
// BlueZ lay them out; and the empty lists of an empty machine.
#include <gtest/gtest.h>

#include <memory>

#include "io/hid_devices.h"
#include "io/hid_fake.h"
#include "io/serial_devutil.h"
#include "iodev_util.h"
#include "kstd/io_dev.h"

using namespace kstd::io;
using iodev_test::TempDir;

namespace {

// Points enumeration at a temporary tree for the test's duration.
class FakeRoots : public ::testing::Test {
protected:
    void SetUp() override
    {
        K_io_dev_test_set_roots((tree / "sys").c_str(), (tree / "dev").c_str(), (tree / "bt").c_str());
        tree.mkdir("sys/class");
        tree.mkdir("dev");
    }
    void TearDown() override { K_io_dev_test_set_roots(nullptr, nullptr, nullptr); }

    // A tty in the class directory with its device link and /dev node.
    void tty(const std::string &name, const std::string &device_dir, bool node = true)
    {
        tree.mkdir("sys/" + device_dir + "/tty/" + name);
        tree.write("sys/" + device_dir + "/tty/" + name + "/uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name + "\n");
        tree.link("../../" + device_dir + "/tty/" + name, "sys/class/tty/" + name);
        tree.link("../..", "sys/" + device_dir + "/tty/" + name + "/device");
        if (node)
            tree.write("dev/" + name, "");
    }

    TempDir tree;
};

using SerialEnumPtr = std::unique_ptr<K_io_serial_enum_t, decltype(&K_io_serial_enum_destroy)>;

}  // namespace

using kstd_iodev_enum = FakeRoots;

TEST_F(kstd_iodev_enum, SerialPorts)
{
    // An on-board UART (type 4 = 16550A) behind the serial core's port and
    // controller devices, a placeholder UART (type 0), an FTDI adapter, two
    // CDC-ACM devices, a virtual console (no device) and a port whose /dev
    // node is missing.
    tree.link("../../../../bus/platform/drivers/serial8250", "sys/devices/platform/serial8250/driver");
    tree.link("../../../../../bus/serial-base/drivers/port", "sys/devices/platform/serial8250/ctrl.0/port.0/driver");
    tty("ttyS0", "devices/platform/serial8250/ctrl.0/port.0");
    tree.write("sys/devices/platform/serial8250/ctrl.0/port.0/tty/ttyS0/type", "4\n");
    tty("ttyS1", "devices/platform/serial8250/ctrl.0/port.1");
    tree.write("sys/devices/platform/serial8250/ctrl.0/port.1/tty/ttyS1/type", "0\n");

    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    tree.write("sys/" + usb + "/idVendor", "0403\n");
    tree.write("sys/" + usb + "/manufacturer", "FTDI\n");
    tree.write("sys/" + usb + "/product", "FT232R USB UART\n");
    tty("ttyUSB0", usb + "/1-2:1.0/ttyUSB0");

    const std::string acm = "devices/pci0000:00/0000:00:14.0/usb1/1-3";
    tree.write("sys/" + acm + "/idVendor", "0b00\n");
    tree.write("sys/" + acm + "/manufacturer", "Ingenico\n");
    tree.write("sys/" + acm + "/product", "Ingenico iPP320\n"); // the maker is not repeated
    tty("ttyACM10", acm + "/1-3:1.0");
    tty("ttyACM2", acm + "/1-3:1.2");
    tty("ttyUSB9", usb + "/1-2:1.1/ttyUSB9", false);
    tree.mkdir("sys/devices/virtual/tty/tty1");
    tree.link("../../devices/virtual/tty/tty1", "sys/class/tty/tty1");
    tree.write("dev/tty1", "");

    struct Row {
        const char *node;
        const char *name;
    };
    const Row expect[] = {
        {"ttyACM2", "Ingenico iPP320"},
        {"ttyACM10", "Ingenico iPP320"},
        {"ttyS0", "serial8250"},
        {"ttyUSB0", "FTDI FT232R USB UART"},
    };
    SerialEnumPtr e(K_io_serial_enum(0), &K_io_serial_enum_destroy);
    ASSERT_TRUE(e);
    ASSERT_EQ(K_io_serial_enum_count(e.get()), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].node);
        EXPECT_EQ(K_io_serial_enum_path(e.get(), i), tree / (std::string("dev/") + expect[i].node));
        EXPECT_STREQ(K_io_serial_enum_name(e.get(), i), expect[i].name);
    }
    EXPECT_EQ(K_io_serial_enum_path(e.get(), 4), nullptr);
    EXPECT_EQ(K_io_serial_enum_name(e.get(), 4), nullptr);

    SerialEnumPtr all(K_io_serial_enum(K_IO_SERIAL_ENUM_ALL), &K_io_serial_enum_destroy);
    ASSERT_EQ(K_io_serial_enum_count(all.get()), 5u);
    EXPECT_EQ(K_io_serial_enum_path(all.get(), 3), tree / "dev/ttyS1");
}

TEST_F(kstd_iodev_enum, HidrawDevices)
{
    // A USB reader: the strings come from the USB device above the HID
    // device, which the hidraw node's device link points at.
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-4";
    tree.write("sys/" + usb + "/idVendor", "0acd\n");
    tree.write("sys/" + usb + "/manufacturer", "ID TECH\n");
    tree.write("sys/" + usb + "/product", "Augusta\n");
    tree.write("sys/" + usb + "/serial", "A9\n");
    const std::string hid1 = usb + "/1-4:1.0/0003:0ACD:3820.0001";
    tree.write("sys/" + hid1 + "/uevent",
               "DRIVER=hid-generic\nHID_ID=0003:00000ACD:00003820\nHID_NAME=ID TECH Augusta\nHID_UNIQ=A9\n");
    tree.write("sys/" + hid1 + "/hidraw/hidraw1/uevent", "MAJOR=243\nMINOR=1\nDEVNAME=hidraw1\n");
    tree.link("../..", "sys/" + hid1 + "/hidraw/hidraw1/device");
    tree.link("../../" + hid1 + "/hidraw/hidraw1", "sys/class/hidraw/hidraw1");

    // A uhid device: no USB parent, the HID device's own name and unique id.
    const std::string hid2 = "devices/virtual/misc/uhid/0003:0B00:0071.0002";
    tree.write("sys/" + hid2 + "/uevent", "HID_ID=0003:00000B00:00000071\nHID_NAME=RBA sim\nHID_UNIQ=R7\n");
    tree.write("sys/" + hid2 + "/hidraw/hidraw0/uevent", "DEVNAME=hidraw0\n");
    tree.link("../..", "sys/" + hid2 + "/hidraw/hidraw0/device");
    tree.link("../../" + hid2 + "/hidraw/hidraw0", "sys/class/hidraw/hidraw0");

    // A node whose HID device has a broken id is left out.
    const std::string hid3 = "devices/virtual/misc/uhid/0003:FFFF:FFFF.0003";
    tree.write("sys/" + hid3 + "/uevent", "HID_ID=0003:0001FFFF:00000001\n");
    tree.write("sys/" + hid3 + "/hidraw/hidraw2/uevent", "DEVNAME=hidraw2\n");
    tree.link("../..", "sys/" + hid3 + "/hidraw/hidraw2/device");
    tree.link("../../" + hid3 + "/hidraw/hidraw2", "sys/class/hidraw/hidraw2");

    std::vector<HidDeviceInfo> found = hid_scan_hidraw();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, tree / "dev/hidraw0");
    EXPECT_EQ(found[0].vendor, 0x0B00);
    EXPECT_EQ(found[0].product, 0x0071);
    EXPECT_EQ(found[0].product_string, "RBA sim");
    EXPECT_EQ(found[0].manufacturer, "");
    EXPECT_EQ(found[0].serial, "R7");
    EXPECT_EQ(found[1].path, tree / "dev/hidraw1");
    EXPECT_EQ(found[1].vendor, 0x0ACD);
    EXPECT_EQ(found[1].product, 0x3820);
    EXPECT_EQ(found[1].product_string, "Augusta");
    EXPECT_EQ(found[1].manufacturer, "ID TECH");
    EXPECT_EQ(found[1].serial, "A9");

    // The public list filters them like the fakes; opening one that is no
    // hidraw node (here a plain file) fails with the reason.
    const uint16_t augusta[] = {0x3820, 0x3920};
    std::unique_ptr<K_io_hid_enum_t, decltype(&K_io_hid_enum_destroy)> e(K_io_hid_enum(0x0ACD, augusta, 2),
                                                                        &K_io_hid_enum_destroy);
    ASSERT_EQ(K_io_hid_enum_count(e.get()), 1u);
    EXPECT_STREQ(K_io_hid_enum_serial(e.get(), 0), "A9");
    tree.write("dev/hidraw1", "");
    std::unique_ptr<HidTransport> t;
    EXPECT_EQ(hid_open_first(0x0ACD, augusta, 2, "A9", &t), K_EIO);
    EXPECT_NE(std::string(dev::failure_text(K_EIO)).find("report descriptor"), std::string::npos);
}

TEST_F(kstd_iodev_enum, BluetoothPairedDevices)
{
    const std::string spp = "00001101-0000-1000-8000-00805f9b34fb";
    tree.write("bt/00:1A:7D:DA:71:13/00:11:22:33:44:55/info",
               "[General]\nName=iCMP 1234\nServices=0000110a-0000-1000-8000-00805f9b34fb;" + spp +
                   ";\n[LinkKey]\nKey=00\n");
    tree.write("bt/00:1A:7D:DA:71:13/66:77:88:99:AA:BB/info",
               "[General]\nName=Headset\nServices=0000110b-0000-1000-8000-00805f9b34fb;\n[LinkKey]\nKey=00\n");
    tree.write("bt/00:1A:7D:DA:71:13/CC:CC:CC:CC:CC:CC/info", "[General]\nName=Seen, not paired\n");
    tree.write("bt/00:1A:7D:DA:71:13/cache/11:11:11:11:11:11", "[General]\nName=x\n");
    tree.write("bt/00:1A:7D:DA:71:13/settings", "[General]\nDiscoverable=false\n");
    // The same device paired with a second adapter is listed once.
    tree.write("bt/00:1A:7D:DA:71:14/00:11:22:33:44:55/info", "[General]\nName=again\n[LinkKey]\nKey=00\n");
    tree.write("bt/00:1A:7D:DA:71:14/DD:DD:DD:DD:DD:DD/info", "[General]\n[LongTermKey]\nKey=00\n");

    // No adapter present: nothing, whatever the state directory remembers.
    std::unique_ptr<K_io_bluetooth_enum_t, decltype(&K_io_bluetooth_enum_destroy)> none(K_io_bluetooth_enum(0),
                                                                                        &K_io_bluetooth_enum_destroy);
    ASSERT_TRUE(none);
    EXPECT_EQ(K_io_bluetooth_enum_count(none.get()), 0u);

    tree.mkdir("sys/class/bluetooth/hci0");
    std::unique_ptr<K_io_bluetooth_enum_t, decltype(&K_io_bluetooth_enum_destroy)> e(K_io_bluetooth_enum(0),
                                                                                     &K_io_bluetooth_enum_destroy);
    struct Row {
        const char *name, *mac, *uuid;
    };
    const Row expect[] = {
        {"iCMP 1234", "00:11:22:33:44:55", "00001101-0000-1000-8000-00805F9B34FB"}, // SPP preferred
        {"Headset", "66:77:88:99:AA:BB", "0000110B-0000-1000-8000-00805F9B34FB"},
        {"", "DD:DD:DD:DD:DD:DD", ""},
    };
    ASSERT_EQ(K_io_bluetooth_enum_count(e.get()), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].mac);
        EXPECT_STREQ(K_io_bluetooth_enum_name(e.get(), i), expect[i].name);
        EXPECT_STREQ(K_io_bluetooth_enum_mac(e.get(), i), expect[i].mac);
        EXPECT_STREQ(K_io_bluetooth_enum_uuid(e.get(), i), expect[i].uuid);
    }
    EXPECT_EQ(K_io_bluetooth_enum_mac(e.get(), 3), nullptr);
}

TEST_F(kstd_iodev_enum, EmptyMachine)
{
    SerialEnumPtr s(K_io_serial_enum(K_IO_SERIAL_ENUM_ALL), &K_io_serial_enum_destroy);
    ASSERT_TRUE(s);
    EXPECT_EQ(K_io_serial_enum_count(s.get()), 0u);
    EXPECT_EQ(K_io_serial_enum_path(s.get(), 0), nullptr);

    K_io_hid_fake_only(0);
    std::unique_ptr<K_io_hid_enum_t, decltype(&K_io_hid_enum_destroy)> h(K_io_hid_enum(0, nullptr, 0),
                                                                        &K_io_hid_enum_destroy);
    ASSERT_TRUE(h);
    EXPECT_EQ(K_io_hid_enum_count(h.get()), 0u);
    const uint16_t product = 0x0071;
    std::unique_ptr<HidTransport> t;
    EXPECT_EQ(hid_open_first(0x0B00, &product, 1, nullptr, &t), K_ENOTFOUND);

    std::unique_ptr<K_io_bluetooth_enum_t, decltype(&K_io_bluetooth_enum_destroy)> b(K_io_bluetooth_enum(0),
                                                                                    &K_io_bluetooth_enum_destroy);
    ASSERT_TRUE(b);
    EXPECT_EQ(K_io_bluetooth_enum_count(b.get()), 0u);
}

TEST(kstd_iodev_enum_real, SerialPortsExist)
{
    // Whatever this machine has: every listed port has its node.
    SerialEnumPtr e(K_io_serial_enum(0), &K_io_serial_enum_destroy);
    ASSERT_TRUE(e);
    for (size_t i = 0; i < K_io_serial_enum_count(e.get()); ++i) {
        EXPECT_TRUE(dev::exists(K_io_serial_enum_path(e.get(), i))) << K_io_serial_enum_path(e.get(), i);
        EXPECT_NE(K_io_serial_enum_name(e.get(), i), nullptr);
    }
}
