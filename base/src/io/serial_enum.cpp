// Serial port enumeration from /sys/class/tty, named with udev's or the USB
// device's maker and model.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

struct K_io_serial_enum {
    struct Port {
        std::string path;
        std::string name;
    };
    std::vector<Port> ports;
};

namespace kstd::io {

namespace {

std::string underscores_to_blanks(std::string text)
{
    std::replace(text.begin(), text.end(), '_', ' ');
    return dev::printable(text);
}

// First non-empty of the database name, the encoded name and the plain one.
std::string udev_name(const std::map<std::string, std::string> &props, const char *base)
{
    auto get = [&](const std::string &key) {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    std::string text = dev::printable(get(std::string(base) + "_FROM_DATABASE"));
    if (text.empty())
        text = dev::udev_unescape(get(std::string(base) + "_ENC"));
    if (text.empty())
        text = underscores_to_blanks(get(base));
    return text;
}

std::string join_maker_model(const std::string &maker, const std::string &model)
{
    if (maker.empty())
        return model;
    if (model.empty())
        return maker;
    // Many adapters repeat the maker in the model string.
    if (model.compare(0, maker.size(), maker) == 0)
        return model;
    return maker + " " + model;
}

std::string port_description(const std::string &entry, const std::string &sysname)
{
    auto props = dev::udev_properties("tty", sysname);
    std::string name = join_maker_model(udev_name(props, "ID_VENDOR"), udev_name(props, "ID_MODEL"));
    if (!name.empty())
        return name;

    // No udev data (no udev daemon, or a test tree): the USB device above
    // the port has the strings itself.
    std::string dir = dev::real_path(entry + "/device");
    for (int up = 0; up < 5 && dir.size() > 1; ++up) {
        if (dev::exists(dir + "/idVendor")) {
            name = join_maker_model(dev::printable(dev::read_attr(dir, "manufacturer")),
                                    dev::printable(dev::read_attr(dir, "product")));
            if (!name.empty())
                return name;
            break;
        }
        dir = dir.substr(0, dir.find_last_of('/'));
    }

    // Otherwise the kernel driver that serves the port, skipping the
    // generic port and controller layers of the serial core.
    dir = dev::real_path(entry + "/device");
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        std::string driver = dev::link_basename(dir + "/driver");
        if (!driver.empty() && driver != "port" && driver != "ctrl")
            return dev::printable(driver);
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return {};
}

}  // namespace

}  // namespace kstd::io

using namespace kstd::io;

extern "C" K_API K_io_serial_enum_t *K_io_serial_enum(uint32_t flags)
{
    try {
        auto e = std::make_unique<K_io_serial_enum_t>();
        const dev::Roots r = dev::roots();
        const std::string classdir = r.sys + "/class/tty";
        for (const std::string &sysname : dev::list_dir(classdir)) {
            const std::string entry = classdir + "/" + sysname;
            // Virtual consoles, ptmx and the like have no device behind them.
            if (!dev::exists(entry + "/device"))
                continue;
            // A UART the driver found no chip for reports type 0.
            if (!(flags & K_IO_SERIAL_ENUM_ALL) && dev::read_attr(entry, "type") == "0")
                continue;
            std::string text;
            std::string node = sysname;
            if (dev::read_file(entry + "/uevent", text)) {
                auto ev = dev::parse_uevent(text);
                if (auto it = ev.find("DEVNAME"); it != ev.end() && !it->second.empty() &&
                                                  it->second.find("..") == std::string::npos)
                    node = it->second;
            }
            std::string path = r.dev + "/" + node;
            if (!dev::exists(path))
                continue;
            e->ports.push_back({path, port_description(entry, sysname)});
        }
        std::sort(e->ports.begin(), e->ports.end(),
                  [](const auto &a, const auto &b) { return dev::natural_less(a.path, b.path); });
        return e.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" K_API void K_io_serial_enum_destroy(K_io_serial_enum_t *e) { delete e; }

extern "C" K_API size_t K_io_serial_enum_count(const K_io_serial_enum_t *e) { return e ? e->ports.size() : 0; }

extern "C" K_API const char *K_io_serial_enum_path(const K_io_serial_enum_t *e, size_t index)
{
    return e && index < e->ports.size() ? e->ports[index].path.c_str() : nullptr;
}

extern "C" K_API const char *K_io_serial_enum_name(const K_io_serial_enum_t *e, size_t index)
{
    return e && index < e->ports.size() ? e->ports[index].name.c_str() : nullptr;
}
