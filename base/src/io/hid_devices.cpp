// HID device lookup: hidraw nodes from sysfs (HID_ID, HID_NAME and
// HID_UNIQ of the HID device, which uhid and Bluetooth devices have too;
// the USB strings from the USB device above it when there is one), merged
// with the fake devices of this process and of the fake HID directory.
#include "io/hid_devices.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/hid_dir.h"
#include "io/serial_devutil.h"

namespace kstd::io {

namespace {

// Lists HID devices from several sources in one form and opens them as transports.
// hid_open_first() drives the search: it walks the list from hid_scan_all(), filters it with
// hid_matches() and the serial number, and hands each match to hid_open() until one opens. The
// path in an entry tells its source, and hid_open() picks the opener by the prefix. For real
// devices, hid_scan_hidraw() gathers the ids and strings from sysfs, and hid_open_hidraw() derives
// the report layout from the descriptor the kernel returns.
bool parse_hex(std::string_view text, uint32_t *value)
{
    // Eight hex digits fill 32 bits exactly, so v cannot overflow below. For "1F" it goes from 1
    // to 1 * 16 + 15 = 31.
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

}  // namespace

// "0003:00001234:0000ABCD" gives bus 3, vendor 0x1234 and product 0xABCD. The outputs are written
// only after all three fields have passed, and a third colon fails because parse_hex() takes only
// hex digits.
bool hid_parse_id(std::string_view text, uint32_t *bus, uint16_t *vendor, uint16_t *product)
{
    size_t a = text.find(':');
    if (a == std::string_view::npos)
        return false;
    size_t b = text.find(':', a + 1);
    if (b == std::string_view::npos)
        return false;
    uint32_t vb, vv, vp;
    if (!parse_hex(text.substr(0, a), &vb) || !parse_hex(text.substr(a + 1, b - a - 1), &vv) ||
        !parse_hex(text.substr(b + 1), &vp) || vv > 0xFFFF || vp > 0xFFFF)
        return false;
    *bus = vb;
    *vendor = static_cast<uint16_t>(vv);
    *product = static_cast<uint16_t>(vp);
    return true;
}

std::vector<HidDeviceInfo> hid_scan_hidraw()
{
    std::vector<HidDeviceInfo> out;
    const dev::Roots r = dev::roots();
    const std::string classdir = r.sys + "/class/hidraw";
    std::vector<std::string> names = dev::list_dir(classdir);
    // The order matters to callers: hid_open_first() takes the first match that opens.
    std::sort(names.begin(), names.end(), dev::natural_less);
    for (const std::string &name : names) {
        const std::string entry = classdir + "/" + name;
        std::string text;
        std::string hiddir = dev::real_path(entry + "/device");
        // The resolved path is needed because the search for the USB device below climbs by
        // cutting off path components, which would go wrong on a symbolic link. An entry that
        // vanishes during the scan is skipped here.
        if (hiddir.empty() || !dev::read_file(hiddir + "/uevent", text))
            continue;
        auto ev = dev::parse_uevent(text);
        HidDeviceInfo info;
        uint32_t bus;
        if (!hid_parse_id(ev["HID_ID"], &bus, &info.vendor, &info.product))
            continue;
        info.product_string = dev::printable(ev["HID_NAME"]);
        info.serial = dev::printable(ev["HID_UNIQ"]);

        // A USB device two or three levels up (interface, then device) has
        // the strings as the device reported them.
        std::string dir = hiddir;
        // The climb stops at the first parent with an idVendor file. From
        // ".../1-2/1-2:1.0/0003:1234:ABCD.0001" the first step reaches the interface "1-2:1.0" and
        // the second the device "1-2". Without such a parent the HID strings stay.
        for (int up = 0; up < 4 && dir.size() > 1; ++up) {
            dir = dir.substr(0, dir.find_last_of('/'));
            if (dev::exists(dir + "/idVendor")) {
                // An empty USB string does not replace the name taken from HID_NAME; the serial
                // number below is handled the same way.
                if (std::string p = dev::printable(dev::read_attr(dir, "product")); !p.empty())
                    info.product_string = p;
                info.manufacturer = dev::printable(dev::read_attr(dir, "manufacturer"));
                if (std::string s = dev::printable(dev::read_attr(dir, "serial")); !s.empty())
                    info.serial = s;
                break;
            }
        }

        std::string node = name;
        if (dev::read_file(entry + "/uevent", text)) {
            auto nev = dev::parse_uevent(text);
            // DEVNAME is relative to the device directory and may differ from the sysfs name. A
            // value with ".." is refused, so the path does not climb out of that directory; the
            // sysfs name is used instead.
            if (auto it = nev.find("DEVNAME"); it != nev.end() && !it->second.empty() &&
                                               it->second.find("..") == std::string::npos)
                node = it->second;
        }
        info.path = r.dev + "/" + node;
        out.push_back(std::move(info));
    }
    return out;
}

int hid_open_hidraw(const std::string &path, std::unique_ptr<HidTransport> *out)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        return dev::fail(dev::code_from_errno(err), "cannot open HID device " + path + ": " + dev::errno_text(err));
    }
    int size = 0;
    struct hidraw_report_descriptor desc {};
    // The size is checked against the maximum because desc.value is a fixed array of that many
    // bytes.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
        int err = errno;
        ::close(fd);
        return dev::fail(K_EIO, "cannot read the report descriptor of HID device " + path + ": " + dev::errno_text(err));
    }
    // The kernel reads this field to learn how many bytes to copy, so it must be set before the
    // second ioctl.
    desc.size = static_cast<uint32_t>(size);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) != 0) {
        // close() may change errno, so it is saved first.
        int err = errno;
        ::close(fd);
        return dev::fail(K_EIO, "cannot read the report descriptor of HID device " + path + ": " + dev::errno_text(err));
    }
    HidReportLayout layout;
    std::string why;
    // Until the transport is made, this function owns fd and has to close it on each failure.
    if (int rc = hid_parse_report_descriptor(desc.value, desc.size, &layout, &why); rc != K_OK) {
        ::close(fd);
        return dev::fail(K_EIO, "HID device " + path + " has a report descriptor we cannot use: " + why);
    }
    *out = std::make_unique<HidTransport>(fd, path, layout, HidTransport::Node::hidraw);
    return K_OK;
}

// Vendor 0 and an empty product list act as wildcards, so with both set this way each device
// matches.
bool hid_matches(const HidDeviceInfo &d, uint16_t vendor, const uint16_t *products, size_t count)
{
    if (vendor != 0 && d.vendor != vendor)
        return false;
    if (!products || count == 0)
        return true;
    return std::find(products, products + count, d.product) != products + count;
}

std::vector<HidDeviceInfo> hid_scan_all()
{
    // In-process fakes lead the list, so they win over other devices that match equally.
    std::vector<HidDeviceInfo> all = hid_fake_scan();
    // While the variable names a directory, its devices stand in for the
    // machine's: a test or an emulator never meets a real reader.
    if (const HidDirChoice dir = hid_dir_choose(); dir.set) {
        // A directory that is named but unusable still ends the scan here: the result is then the
        // in-process fakes alone, not the machine's hidraw nodes.
        if (dir.usable) {
            std::vector<HidDeviceInfo> played = hid_dir_scan(dir.dir);
            all.insert(all.end(), std::make_move_iterator(played.begin()), std::make_move_iterator(played.end()));
        }
        return all;
    }
    if (!hid_fake_only()) {
        std::vector<HidDeviceInfo> real = hid_scan_hidraw();
        all.insert(all.end(), std::make_move_iterator(real.begin()), std::make_move_iterator(real.end()));
    }
    return all;
}

int hid_open(const HidDeviceInfo &info, std::unique_ptr<HidTransport> *out)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (info.path.rfind("fakehid:", 0) == 0)
        return hid_fake_open(info.path, out);
    if (info.path.rfind(hid_dir_prefix, 0) == 0)
        return hid_dir_open(info, out);
    return hid_open_hidraw(info.path, out);
}

namespace {

// Vendor 0x1234 with products 1 and 2 gives "no HID device 1234:0001/0002 found"; the shifts 12,
// 8, 4 and 0 yield four digits for each id.
std::string describe(uint16_t vendor, const uint16_t *products, size_t count, const char *serial)
{
    static const char hex[] = "0123456789ABCDEF";
    auto id = [](uint16_t v) {
        std::string s;
        for (int shift = 12; shift >= 0; shift -= 4)
            s.push_back(hex[(v >> shift) & 15]);
        return s;
    };
    std::string text = "no HID device " + id(vendor);
    for (size_t i = 0; products && i < count; ++i) {
        text += i ? '/' : ':';
        text += id(products[i]);
    }
    if (serial)
        text += " with serial number \"" + dev::printable(serial, 64) + "\"";
    return text + " found";
}

}  // namespace

int hid_open_first(uint16_t vendor, const uint16_t *products, size_t count, const char *serial,
                   std::unique_ptr<HidTransport> *out)
{
    // The not-found failure is recorded up front and stands if nothing matches. Each failed open
    // replaces it, so the last one decides the code returned.
    int rc = dev::fail(K_ENOTFOUND, describe(vendor, products, count, serial));
    for (const HidDeviceInfo &d : hid_scan_all()) {
        // The serial number has to be equal in full, including case.
        if (!hid_matches(d, vendor, products, count) || (serial && d.serial != serial))
            continue;
        // A matching device that cannot be opened (in use, no access)
        // leaves its reason; the next one may still do.
        rc = hid_open(d, out);
        if (rc == K_OK)
            return K_OK;
    }
    return rc;
}

}  // namespace kstd::io
