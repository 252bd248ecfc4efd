// USB HID devices of the fake HID directory (KSTD_FAKEHID_DIR), played here
// by a small player of the test's own (raw sockets and files, no kstd code):
// the description reader, what enumeration lists and skips and why, the
// rules of the variable and of the directory, the wire format both ways,
// the lock that makes a second open busy, unplugging, and the limit of a
// socket address.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/hid_devices.h"
#include "io/hid_dir.h"
#include "io/serial_devutil.h"
#include "iodev_util.h"
#include "kstd/io_dev.h"
#include "kstd/log.h"

using namespace kstd::io;
using iodev_test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using EnumPtr = std::unique_ptr<K_io_hid_enum_t, decltype(&K_io_hid_enum_destroy)>;

// Joins the text without escaping, so a quote or backslash in an argument would break the JSON.
// Numbers are written in decimal: 0x0ACD becomes 2765. The length counts the report id byte even
// when the id is 0, so 65 means 64 bytes on the socket.
std::string desc_json(uint16_t vendor, uint16_t product, const std::string &serial, int report_id, int length,
                      const std::string &product_string = "Reader")
{
    return "{\"vendor\": " + std::to_string(vendor) + ", \"product\": " + std::to_string(product) +
           ", \"product_string\": \"" + product_string + "\", \"manufacturer\": \"Maker\", \"serial\": \"" + serial +
           "\", \"report_id\": " + std::to_string(report_id) + ", \"report_length\": " + std::to_string(length) +
           "}";
}

// One device in the directory, played the way another process would: built
// under a dot name, renamed into place, one connection taken at a time.
class Player {
public:
    // Description and listening socket are both in place before the rename, so an enumeration
    // meets either no device or a complete one. The checks are EXPECT because gtest's ASSERT
    // returns from the function, which a constructor does not allow.
    Player(const std::string &dir, const std::string &name, const std::string &json) : d_(dir + "/" + name)
    {
        const std::string build = dir + "/.build-" + name;
        EXPECT_EQ(::mkdir(build.c_str(), 0700), 0);
        // The temporary stream is closed at the end of this statement, so the whole description is
        // on disk before the directory gets its final name.
        std::ofstream(build + "/device.json") << json;
        // Bound through the directory's descriptor: the building name is
        // longer than the final one.
        const int dfd = ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // A sequenced-packet socket keeps message boundaries: one send is one report, and one
        // receive returns exactly that report.
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address stays short however deep the directory lies. Spelled out, the building path
        // is seven characters longer than the final one, so a final path of 107 bytes would need
        // 114 here. The socket file moves along with the directory at the rename.
        std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/socket", dfd);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        // The backlog lets a connect succeed before accept() runs. The tests need that, since they
        // open the device and play it on the same thread.
        EXPECT_EQ(::listen(listen_, 4), 0);
        ::close(dfd);
        EXPECT_EQ(::rename(build.c_str(), d_.c_str()), 0);
    }
    // Closes the sockets only; the directory stays. After unplug() or die() both descriptors are
    // -1, so nothing is closed twice.
    ~Player()
    {
        close_conn();
        if (listen_ >= 0)
            ::close(listen_);
    }
    const std::string &dir() const { return d_; }
    // The form in which enumeration and failure texts name the device, so tests compare against it
    // directly. It keeps the old place after unplug().
    std::string path() const { return "fakehiddir:" + d_; }

    // Takes the pending connection (the open made it).
    bool accept()
    {
        // A listening socket becomes readable once a connection is pending, so a missing open ends
        // in false instead of a blocked accept.
        if (!iodev_test::wait_readable(listen_))
            return false;
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // A report that fails to arrive ends recv() after ten seconds with an empty result instead
        // of hanging the test.
        struct timeval tv = {10, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return conn_ >= 0;
    }
    // Returns one message as sent. End of connection, error and timeout all give an empty result.
    Bytes recv()
    {
        // Larger than the longest report a description may declare (16385), so a message within
        // that limit is not cut off.
        Bytes b(70000);
        const ssize_t n = ::recv(conn_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into a failed assertion; without it SIGPIPE would
    // end the whole test program.
    void send(const Bytes &r) { ASSERT_EQ(::send(conn_, r.data(), r.size(), MSG_NOSIGNAL), ssize_t(r.size())); }
    void close_conn()
    {
        if (conn_ >= 0)
            ::close(conn_);
        // Makes a repeated call harmless: unplug(), die() and the destructor all come through
        // here.
        conn_ = -1;
    }
    // Unplugs: the directory is renamed away, then the connection closed.
    void unplug()
    {
        // "/x/reader" becomes "/x/.gone", a dot name that enumeration passes over. Since the
        // rename comes first, a client that notices the lost connection and looks again no longer
        // finds the device. A directory can hold one unplugged device: renaming onto a non-empty
        // ".gone" fails.
        const std::string gone = d_.substr(0, d_.rfind('/')) + "/.gone";
        ASSERT_EQ(::rename(d_.c_str(), gone.c_str()), 0);
        ::close(listen_);
        listen_ = -1;
        close_conn();
    }
    // Stops listening but leaves the directory, as a player that crashed.
    void die()
    {
        ::close(listen_);
        // Description and socket file remain, so the device is still listed, but connecting to the
        // socket is refused.
        listen_ = -1;
        close_conn();
    }

private:
    std::string d_;
    // -1 means not open; the closing methods and the destructor test for it.
    int listen_ = -1, conn_ = -1;
};

// Sets or removes the variable for one test; collects the device log.
class HidDir : public ::testing::Test {
protected:
    // The log is attached before the variable is set, so whatever the first enumeration reports is
    // already captured. Mode 0700 gives the directory an owner and permissions the library
    // accepts.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ::chmod(dir.path().c_str(), 0700);
        log = K_log_create();
        // Without a time each line begins with its level, which the listing test relies on when it
        // checks for "DEBUG" at the start of a line.
        buffer = K_log_add_buffer(log, 0, 0, K_LOG_NO_TIME);
        K_log_module_set_mask(log, buffer, K_LOG_WARN | K_LOG_DEBUG);
        K_io_dev_set_log(log);
        set(dir.path().c_str());
    }
    // The log is detached before it is destroyed, so the library keeps no pointer to it, and the
    // variable is removed so that it does not leak into the next test.
    void TearDown() override
    {
        ::unsetenv(hid_dir_variable);
        K_io_dev_set_log(nullptr);
        K_log_destroy(log);
    }
    // nullptr removes the variable, while "" sets it to an empty value; the variable test needs
    // both.
    static void set(const char *value)
    {
        if (value)
            ::setenv(hid_dir_variable, value, 1);
        else
            ::unsetenv(hid_dir_variable);
    }
    // Returns everything logged since SetUp(). Callers depend on a read leaving the buffer as it
    // was: they remember the length and cut it off a later read to get only the new lines.
    std::string log_text()
    {
        char *text = K_log_buffer_read(log, buffer, nullptr);
        std::string s = text ? text : "";
        // The text read from the buffer belongs to the caller, so it is copied into the string
        // first and then freed.
        K_free(text);
        return s;
    }
    static size_t count(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // Runs a fresh enumeration at every call and gives the serials in listing order. Vendor 0 with
    // no product list matches any device.
    static std::vector<std::string> serials(uint16_t vendor = 0)
    {
        EnumPtr e(K_io_hid_enum(vendor, nullptr, 0), &K_io_hid_enum_destroy);
        std::vector<std::string> out;
        for (size_t i = 0; i < K_io_hid_enum_count(e.get()); ++i)
            out.push_back(K_io_hid_enum_serial(e.get(), i));
        return out;
    }
    // Goes the way a program does, by ids and serial through the enumeration; a null serial takes
    // any. On failure the result is empty and *rc holds the reason. The name hides the system call
    // in the tests, which therefore write ::open for it.
    std::unique_ptr<HidTransport> open(uint16_t vendor, uint16_t product, const char *serial, int *rc)
    {
        std::unique_ptr<HidTransport> t;
        *rc = hid_open_first(vendor, &product, 1, serial, &t);
        return t;
    }
    // Collects up to n bytes over as many reads as it takes. A failure ends it early with what has
    // arrived, so callers see it in the size.
    static Bytes read_n(HidTransport &t, size_t n)
    {
        Bytes out(n);
        size_t have = 0;
        while (have < n) {
            size_t got = 0;
            const int rc = t.read(out.data() + have, n - have, &got);
            // If the wait gives up, the code is still K_EWOULDBLOCK, which the next check treats
            // as the end, so a silent peer cannot loop forever.
            if (rc == K_EWOULDBLOCK && iodev_test::wait_readable(t.fd()))
                continue;
            if (rc != K_OK)
                break;
            have += got;
        }
        out.resize(have);
        return out;
    }

    TempDir dir;
    K_log_t *log = nullptr;
    K_log_module_t *buffer = nullptr;
};

}  // namespace

using kstd_iodev_hiddir = HidDir;

// Needs no fixture: the parser works on memory alone, without directory or variable. The accepted
// cases sit on the limits, with 65535, 255 and 16385 at the top and a length of 2 at the bottom;
// the refused ones step just past them.
TEST(kstd_iodev_hiddir_desc, ReaderAcceptsTheDescriptionAndNamesWhatIsWrong)
{
    const std::string good = desc_json(0x0ACD, 0x3820, "A1", 0, 65);
    struct Case {
        std::string json;
        // Only a part of the reason is compared, so an entry may stop early, as "\"vendor\" is -1"
        // does before the range.
        const char *why; // nullptr: accepted
    } cases[] = {
        {good, nullptr},
        {R"({"vendor": 65535, "product": 0, "product_string": "", "manufacturer": "", "serial": "",
             "report_id": 255, "report_length": 16385, "comment": "other members are ignored"})",
         nullptr},
        {R"({"vendor": 1, "product": 2, "product_string": "caf\u00e9", "manufacturer": "M", "serial": "S",
             "report_id": 0, "report_length": 2})",
         nullptr},
        {"", "not JSON"},
        {"{\"vendor\": 1", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"\"text\"", "not a JSON object"},
        {R"({"product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "no \"vendor\""},
        {R"({"vendor": 65536, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"vendor\" is 65536, not in 0-65535"},
        {R"({"vendor": -1, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"vendor\" is -1"},
        {R"({"vendor": "2765", "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"vendor\" is not an integer"},
        {R"({"vendor": 1.0, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"vendor\" is not an integer"},
        {R"({"vendor": 1, "product": true, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"product\" is not an integer"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 256, "report_length": 9})",
         "\"report_id\" is 256, not in 0-255"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 1})",
         "\"report_length\" is 1, not in 2-16385"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 16386})",
         "\"report_length\" is 16386"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": "", "report_id": 0})",
         "no \"report_length\""},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "report_id": 0, "report_length": 9})",
         "no \"serial\""},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": 7, "report_id": 0, "report_length": 9})",
         "\"serial\" is not a string"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": null, "serial": "", "report_id": 0, "report_length": 9})",
         "\"manufacturer\" is not a string"},
        {R"({"vendor": 1, "product": 2, "product_string": "a\nb", "manufacturer": "", "serial": "", "report_id": 0, "report_length": 9})",
         "\"product_string\" holds a control character"},
        {R"({"vendor": 1, "product": 2, "product_string": "", "manufacturer": "", "serial": ")" + std::string(256, 'x') +
             R"(", "report_id": 0, "report_length": 9})",
         "\"serial\" is longer than 255 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // Both are new for each case, so a reason left by an earlier one cannot satisfy a later
        // one.
        HidDirDesc d;
        std::string why;
        const int rc = hid_dir_parse_desc(c.json.data(), c.json.size(), &d, &why);
        if (!c.why) {
            EXPECT_EQ(rc, K_OK) << why;
            continue;
        }
        EXPECT_EQ(rc, K_EPARSE);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    HidDirDesc d;
    std::string why;
    // The loop looked only at codes and reasons; this second parse checks that the values land in
    // their fields.
    ASSERT_EQ(hid_dir_parse_desc(good.data(), good.size(), &d, &why), K_OK);
    EXPECT_EQ(d.vendor, 0x0ACD);
    EXPECT_EQ(d.product, 0x3820);
    EXPECT_EQ(d.product_string, "Reader");
    EXPECT_EQ(d.manufacturer, "Maker");
    EXPECT_EQ(d.serial, "A1");
    EXPECT_EQ(d.report_id, 0);
    EXPECT_EQ(d.report_length, 65u);
}

TEST_F(kstd_iodev_hiddir, ListsDevicesInNameOrderAndSkipsTheBrokenOnes)
{
    // dev10 is made before dev2, and plain text order would also put it first, so neither creation
    // order nor string comparison can give the expected list.
    Player d10(dir.path(), "dev10", desc_json(0x0ACD, 0x3820, "S10", 0, 65, "Augusta"));
    Player d2(dir.path(), "dev2", desc_json(0x0B00, 0x0071, "S2", 2, 32, "iPP320"));
    // Not devices: a dot name (a device being built), a plain file, a
    // directory without a description, and broken descriptions.
    dir.write(".building/device.json", desc_json(0x0ACD, 0x3820, "HIDDEN", 0, 65));
    dir.write("plainfile", "x");
    dir.mkdir("empty");
    dir.write("badjson/device.json", "{\"vendor\": ");
    // Well-formed JSON with a length of 1, just under the smallest allowed 2, so it is the value
    // check that refuses it.
    dir.write("badvalue/device.json", desc_json(0x0ACD, 0x3820, "V", 0, 1));
    // One byte over the limit. Blanks would also fail as JSON, so getting the size as the reason
    // shows that the length is checked before parsing.
    dir.write("huge/device.json", std::string(hid_dir_max_desc + 1, ' '));
    // Opening a directory for reading succeeds on Linux, so this case reaches the check of the
    // file type and not the failed open.
    dir.mkdir("dirdesc/device.json");

    EnumPtr e(K_io_hid_enum(0, nullptr, 0), &K_io_hid_enum_destroy);
    ASSERT_EQ(K_io_hid_enum_count(e.get()), 2u);
    // Natural order: dev2 before dev10.
    EXPECT_EQ(K_io_hid_enum_path(e.get(), 0), d2.path());
    EXPECT_EQ(K_io_hid_enum_vendor(e.get(), 0), 0x0B00);
    EXPECT_EQ(K_io_hid_enum_product(e.get(), 0), 0x0071);
    EXPECT_STREQ(K_io_hid_enum_product_string(e.get(), 0), "iPP320");
    EXPECT_STREQ(K_io_hid_enum_manufacturer(e.get(), 0), "Maker");
    EXPECT_STREQ(K_io_hid_enum_serial(e.get(), 0), "S2");
    EXPECT_EQ(K_io_hid_enum_path(e.get(), 1), "fakehiddir:" + dir.path() + "/dev10");
    EXPECT_STREQ(K_io_hid_enum_serial(e.get(), 1), "S10");

    // Filters work as for any device.
    const uint16_t augusta[] = {0x3820, 0x3920};
    // The vendor filter drops dev2. The product list names two ids of which one is present, and a
    // match with either is enough.
    EnumPtr f(K_io_hid_enum(0x0ACD, augusta, 2), &K_io_hid_enum_destroy);
    ASSERT_EQ(K_io_hid_enum_count(f.get()), 1u);
    EXPECT_STREQ(K_io_hid_enum_serial(f.get(), 0), "S10");

    // Each broken one has its debug line with the reason; the dot name none.
    const std::string text = log_text();
    struct Why {
        const char *name, *reason;
    } whys[] = {
        {"plainfile", "not a directory"},
        {"empty", "cannot open device.json"},
        {"badjson", "device.json: not JSON"},
        {"badvalue", "\"report_length\" is 1"},
        {"huge", "larger than 65536 bytes"},
        {"dirdesc", "not a regular file"},
    };
    for (const Why &w : whys) {
        SCOPED_TRACE(w.name);
        const std::string line = "fake HID device " + dir.path() + "/" + w.name + " skipped: ";
        // Two enumerations have run by now, so a line may appear more than once; the first one is
        // examined.
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts the text at the end of this line, so that a reason logged for another device cannot
        // match.
        EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(w.reason), std::string::npos) << text;
        // The last "DEBUG" before the match must stand right after the last newline. On the very
        // first line rfind finds no newline and gives npos, and npos + 1 wraps to 0, the start of
        // the text.
        EXPECT_EQ(text.rfind("DEBUG", at), text.rfind('\n', at) + 1) << "a debug line: " << text;
    }
    EXPECT_EQ(text.find("building"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
}

TEST_F(kstd_iodev_hiddir, VariableRulesAndUnsafeDirectories)
{
    // A machine with one hidraw reader (a made-up sysfs tree).
    TempDir tree;
    K_io_dev_test_set_roots((tree / "sys").c_str(), (tree / "dev").c_str(), (tree / "bt").c_str());
    const std::string hid = "devices/virtual/misc/uhid/0003:0ACD:3820.0001";
    tree.write("sys/" + hid + "/uevent", "HID_ID=0003:00000ACD:00003820\nHID_NAME=Real reader\nHID_UNIQ=REAL\n");
    tree.write("sys/" + hid + "/hidraw/hidraw0/uevent", "DEVNAME=hidraw0\n");
    // The target is resolved from the directory holding the link, hidraw/hidraw0, so two steps up
    // is the HID device whose uevent carries the id, name and serial.
    tree.link("../..", "sys/" + hid + "/hidraw/hidraw0/device");
    tree.link("../../" + hid + "/hidraw/hidraw0", "sys/class/hidraw/hidraw0");
    // Restores the real roots even when an ASSERT leaves the test early. It is declared after tree
    // and so destroyed before it, and the roots never point at a tree that is gone.
    struct Reset {
        ~Reset() { K_io_dev_test_set_roots(nullptr, nullptr, nullptr); }
    } reset;

    Player played(dir.path(), "reader", desc_json(0x0ACD, 0x3820, "PLAYED", 0, 65));
    TempDir empty;
    ::chmod(empty.path().c_str(), 0700);
    TempDir open_to_all;
    ::chmod(open_to_all.path().c_str(), 0777);
    open_to_all.write("reader/device.json", desc_json(0x0ACD, 0x3820, "OTHERS", 0, 65));
    TempDir group_writable;
    ::chmod(group_writable.path().c_str(), 0770);
    // The serials differ from directory to directory, so the listed one tells which directory was
    // really read.
    group_writable.write("reader/device.json", desc_json(0x0ACD, 0x3820, "GROUP", 0, 65));
    // A directory of another user: made so when we may, else one of root's.
    TempDir foreign;
    std::string foreign_path = "/";
    // Only root may give a directory away. Other users test with "/", which belongs to root and is
    // therefore foreign to them. Mode 0755 keeps others from writing, so ownership is the one
    // thing wrong.
    if (::geteuid() == 0) {
        foreign.write("reader/device.json", desc_json(0x0ACD, 0x3820, "FOREIGN", 0, 65));
        ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
        ::chmod(foreign.path().c_str(), 0755);
        foreign_path = foreign.path();
    }
    // Relative to the current working directory, which must stay the same until the last use of
    // this path.
    const std::string relative = std::filesystem::relative(dir.path()).string();
    const std::string file = dir / "reader/device.json";

    struct Case {
        const char *name;
        // Points into strings and directories declared above, which have to outlive the table.
        const char *value; // nullptr: unset
        std::vector<std::string> listed;
        const char *warning; // nullptr: none
    } cases[] = {
        {"unset: the machine's devices", nullptr, {"REAL"}, nullptr},
        {"empty: as unset", "", {"REAL"}, nullptr},
        {"the directory: its devices only", dir.path().c_str(), {"PLAYED"}, nullptr},
        {"a relative path", relative.c_str(), {"PLAYED"}, nullptr},
        {"an empty directory: nothing", empty.path().c_str(), {}, nullptr},
        {"group-writable: used", group_writable.path().c_str(), {"GROUP"}, nullptr},
        {"writable by others", open_to_all.path().c_str(), {}, "which is writable by others: its devices are ignored"},
        {"another user's", foreign_path.c_str(), {}, "which belongs to another user"},
        {"missing", "/nonexistent/kstd-fakehid", {}, "which cannot be used (No such file or directory)"},
        {"a file", file.c_str(), {}, "which is no directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.value);
        const std::string before = log_text();
        // Read at every enumeration: three in a row, one warning at most.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(serials(), c.listed);
        // Only what this case logged: the buffer keeps growing, so the length read before is cut
        // off the front.
        const std::string added = log_text().substr(before.size());
        if (!c.warning) {
            EXPECT_EQ(added.find("WARN"), std::string::npos) << added;
            continue;
        }
        // Three enumerations give one warning, so an unchanged problem is not reported again. Each
        // of the four refused values expects its own, so a changed one is.
        EXPECT_EQ(count(added, "WARN"), 1u) << added;
        EXPECT_NE(added.find(c.warning), std::string::npos) << added;
        EXPECT_NE(added.find(hid_dir_variable), std::string::npos) << added;
    }

    // The relative path is listed under its absolute name.
    set(relative.c_str());
    EnumPtr e(K_io_hid_enum(0, nullptr, 0), &K_io_hid_enum_destroy);
    ASSERT_EQ(K_io_hid_enum_count(e.get()), 1u);
    EXPECT_EQ(K_io_hid_enum_path(e.get(), 0), played.path());

    // Never cached: a device that appears is seen by the next enumeration.
    set(dir.path().c_str());
    Player second(dir.path(), "second", desc_json(0x0ACD, 0x3920, "SECOND", 0, 65));
    // "reader" sorts before "second", hence this order.
    EXPECT_EQ(serials(), (std::vector<std::string>{"PLAYED", "SECOND"}));
}

TEST_F(kstd_iodev_hiddir, ReportsTravelAsOnTheWireBothWays)
{
    Player augusta(dir.path(), "augusta", desc_json(0x0ACD, 0x3820, "A1", 0, 65));
    Player rba(dir.path(), "rba", desc_json(0x0B00, 0x0071, "R1", 2, 32));
    int rc = 0;

    // Unnumbered: no id byte on the wire, id 0 in front for the reader.
    auto ta = open(0x0ACD, 0x3820, "A1", &rc);
    ASSERT_EQ(rc, K_OK) << dev::failure_text(rc);
    ASSERT_TRUE(augusta.accept());
    EXPECT_EQ(ta->path(), augusta.path());
    EXPECT_FALSE(ta->layout().numbered);
    EXPECT_EQ(ta->layout().input_length, 65u);
    // Id 0 in front, then 1 to 64. With all values different, a shifted or dropped byte would show
    // in the comparison.
    Bytes out(65, 0);
    for (size_t i = 1; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i);
    size_t written = 0;
    ASSERT_EQ(ta->write(out.data(), out.size(), &written), K_OK);
    // The count includes the id byte, although only 64 bytes went over the socket.
    EXPECT_EQ(written, 65u);
    EXPECT_EQ(augusta.recv(), Bytes(out.begin() + 1, out.end()));
    augusta.send({0x06, 0x41});
    // The two bytes come back as a full report of 65: the id 0, then 0x06 and 0x41, then 62 zeros.
    Bytes in = read_n(*ta, 65);
    Bytes want(65, 0);
    want[1] = 0x06;
    want[2] = 0x41;
    EXPECT_EQ(in, want);

    // Numbered: the id travels first, both ways.
    auto tr = open(0x0B00, 0x0071, "R1", &rc);
    ASSERT_EQ(rc, K_OK) << dev::failure_text(rc);
    ASSERT_TRUE(rba.accept());
    EXPECT_TRUE(tr->layout().numbered);
    Bytes report(32, 0);
    // The id from the description. It is part of the 32 bytes, so the report crosses unchanged in
    // both directions.
    report[0] = 2;
    report[1] = 3;
    report[2] = '1';
    ASSERT_EQ(tr->write(report.data(), report.size(), &written), K_OK);
    EXPECT_EQ(rba.recv(), report);
    rba.send(report);
    EXPECT_EQ(read_n(*tr, 32), report);
}

TEST_F(kstd_iodev_hiddir, AnOpenHoldsTheLockSoASecondIsBusy)
{
    Player p(dir.path(), "reader", desc_json(0x0ACD, 0x3820, "A1", 0, 65));
    const std::string desc = p.dir() + "/device.json";
    // Tries the lock as another program would. A flock belongs to the open file and not to the
    // process, so a second ::open conflicts with a lock held in this same process. If the lock was
    // free the close drops it again, and the errno test keeps other failures from counting as
    // busy.
    auto locked_elsewhere = [&] {
        const int fd = ::open(desc.c_str(), O_RDONLY | O_CLOEXEC);
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return busy;
    };
    EXPECT_FALSE(locked_elsewhere());
    int rc = 0;
    auto first = open(0x0ACD, 0x3820, "A1", &rc);
    ASSERT_EQ(rc, K_OK);
    EXPECT_TRUE(locked_elsewhere());

    auto second = open(0x0ACD, 0x3820, "A1", &rc);
    EXPECT_FALSE(second);
    EXPECT_EQ(rc, K_EBUSY);
    EXPECT_STREQ(dev::failure_text(K_EBUSY), ("HID device " + p.path() + " is in use").c_str());
    // Without a serial filter the same: the only device is busy.
    second = open(0x0ACD, 0x3820, nullptr, &rc);
    EXPECT_EQ(rc, K_EBUSY);

    // Someone else's lock (another program) makes this open busy too.
    first->close();
    // Closing the transport releases the lock at once, while the object itself is still alive.
    EXPECT_FALSE(locked_elsewhere());
    const int fd = ::open(desc.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    second = open(0x0ACD, 0x3820, "A1", &rc);
    EXPECT_EQ(rc, K_EBUSY);
    ::close(fd);
    second = open(0x0ACD, 0x3820, "A1", &rc);
    EXPECT_EQ(rc, K_OK);
}

TEST_F(kstd_iodev_hiddir, UnplugIsADisconnectAndTheDeviceIsGone)
{
    // Held by pointer so that the test can replace the player with another one midway.
    auto p = std::make_unique<Player>(dir.path(), "reader", desc_json(0x0ACD, 0x3820, "A1", 0, 65));
    int rc = 0;
    auto t = open(0x0ACD, 0x3820, "A1", &rc);
    ASSERT_EQ(rc, K_OK);
    ASSERT_TRUE(p->accept());
    p->send({0x11});
    // Kept from before the unplug, as a program would hold it from an earlier listing.
    const HidDeviceInfo info{p->path(), 0x0ACD, 0x3820, "Reader", "Maker", "A1"};
    p->unplug();
    // The report sent before the unplug still arrives, then the end.
    EXPECT_EQ(read_n(*t, 65).size(), 65u);
    uint8_t buf[65];
    size_t got = 0;
    // A closed connection also makes the descriptor readable, so a reader that waits on it wakes
    // up to learn of the end.
    ASSERT_TRUE(iodev_test::wait_readable(t->fd()));
    EXPECT_EQ(t->read(buf, sizeof buf, &got), K_ECLOSED);

    // Not listed; an open of the path it had finds it gone.
    EXPECT_TRUE(serials().empty());
    t = open(0x0ACD, 0x3820, "A1", &rc);
    EXPECT_EQ(rc, K_ENOTFOUND);
    std::unique_ptr<HidTransport> direct;
    // Skips the enumeration and opens the remembered path, as happens when a device vanishes
    // between listing and opening.
    EXPECT_EQ(hid_dir_open(info, &direct), K_ENOTFOUND);
    EXPECT_STREQ(dev::failure_text(K_ENOTFOUND), ("HID device " + info.path + " is gone").c_str());

    // A player that died without unplugging: listed, but gone when opened.
    p = std::make_unique<Player>(dir.path(), "reader", desc_json(0x0ACD, 0x3820, "A1", 0, 65));
    p->die();
    t = open(0x0ACD, 0x3820, "A1", &rc);
    EXPECT_EQ(rc, K_ENOTFOUND);
    EXPECT_STREQ(dev::failure_text(K_ENOTFOUND), ("HID device " + info.path + " is gone").c_str());

    // The same place under another identity (a bootloader) is another device.
    p = std::make_unique<Player>(dir.path(), "boot", desc_json(0x0ACD, 0x3820, "Bootloader0001", 0, 65));
    HidDeviceInfo stale = info;
    stale.path = p->path();
    // The path exists and is being played, but its description says "Bootloader0001" where the
    // caller expects "A1", so identity decides and not the path alone.
    EXPECT_EQ(hid_dir_open(stale, &direct), K_ENOTFOUND);
    t = open(0x0ACD, 0x3820, "Bootloader0001", &rc);
    // The dead "reader" is still in the directory, but its serial does not match and so it does
    // not get in the way.
    EXPECT_EQ(rc, K_OK);
}

TEST_F(kstd_iodev_hiddir, ASocketPathLongerThanAnAddressHoldsFailsTheOpen)
{
    // Listed (its description is fine), but its socket path cannot be reached.
    const std::string name(std::max<size_t>(1, 110 - dir.path().size()), 'n');
    // A description is enough here: the open has to fail on the length of the path before any
    // socket matters.
    dir.write(name + "/device.json", desc_json(0x0ACD, 0x3820, "LONG", 0, 65));
    // With a directory path of 20 bytes the name gets 90, and 20 + 1 + 90 + 7 makes 118.
    const std::string sock = dir.path() + "/" + name + "/socket";
    ASSERT_GT(sock.size(), 107u);
    EXPECT_EQ(serials(), std::vector<std::string>{"LONG"});
    int rc = 0;
    auto t = open(0x0ACD, 0x3820, "LONG", &rc);
    EXPECT_FALSE(t);
    EXPECT_EQ(rc, K_EINVAL);
    const std::string text = dev::failure_text(K_EINVAL);
    EXPECT_NE(text.find("socket path is " + std::to_string(sock.size()) + " bytes long, more than the 107"),
              std::string::npos)
        << text;

    // 107 bytes exactly still fit.
    TempDir other;
    ::chmod(other.path().c_str(), 0700);
    set(other.path().c_str());
    // For a directory path of 20 bytes this leaves 107 - 20 - 1 - 7 = 79 characters. The 107 bytes
    // and the closing zero fill the 108 of a Linux socket address.
    const std::string fit(107 - other.path().size() - std::strlen("/") - std::strlen("/socket"), 'f');
    ASSERT_GT(fit.size(), 0u);
    Player p(other.path(), fit, desc_json(0x0ACD, 0x3820, "FIT", 0, 65));
    ASSERT_EQ((p.dir() + "/socket").size(), 107u);
    t = open(0x0ACD, 0x3820, "FIT", &rc);
    // Here the client connects by the full path, so success shows that the limit itself is still
    // allowed.
    EXPECT_EQ(rc, K_OK) << dev::failure_text(rc);
}
