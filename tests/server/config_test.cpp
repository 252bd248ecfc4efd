// Configuration store: file search, checks and texts, the key table, and
// saving by re-read and three-way merge.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "codec_test_util.h"
#include "pravine/config.h"
#include "pravine/names.h"

using namespace test;
namespace fs = std::filesystem;

namespace {

// Drives the configuration store through real INI files in a throwaway directory: which file it
// picks, what it refuses, how its keys are named and how a set reaches the disk. The fixture
// points the user's and the program's directories at two subfolders, so the search sees just what
// a test writes there. The store is global, so SetUp has to redirect it before a load and TearDown
// empties it. Tests that change settings start with load_good and then check both the store and
// the text of the file, because the two can differ while saving is off or the file cannot be
// parsed.
const char kGood[] = "; hand-written\n[pravine]\nport = 18123\nidle_message=Old\n\n[kalvex]\nhost=127.0.0.1\nport=19443\n";

// cfg stands for the user's configuration directory and bin for the program's. Both exist but hold
// no INI file until a test writes one, so the untouched fixture is the case where nothing is
// found.
class Config : public testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        root_ = fs::path(testing::TempDir()) /
                ("pravine_cfg_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "cfg" / "Pravine");
        fs::create_directories(root_ / "bin");
        // The variable is not restored after the test. The next SetUp overwrites it, which is why
        // the last argument is 1.
        setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
        config_set_program_dir((root_ / "bin").c_str());
    }
    void TearDown() override
    {
        // The store outlives the fixture, so without this the next test would start with the
        // settings of this one.
        config_free();
        config_set_program_dir(nullptr);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }

    std::string user_ini() const { return (root_ / "cfg" / "Pravine" / "pravine.ini").string(); }
    std::string bin_ini() const { return (root_ / "bin" / "pravine.ini").string(); }
    std::string other(const char *name) const { return (root_ / name).string(); }

    static void write(const std::string &path, const std::string &text)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A usable configuration at path, loaded.
    void load_good(const std::string &path, const char *text = kGood)
    {
        // There is no port override, so the port comes from the text. A failed ASSERT leaves just
        // this helper, and the calling test goes on.
        write(path, text);
        ASSERT_EQ(config_load(path.c_str(), 0, 0), (uint32_t)CONFIG_USABLE) << config_error_text();
    }

    fs::path root_;
};

} // namespace

TEST_F(Config, SearchOrder)
{
    // Nothing anywhere: the last candidate is named.
    EXPECT_EQ(config_load(nullptr, 0, 0), (uint32_t)CONFIG_CANNOT_FIND);
    EXPECT_EQ(std::string(config_error_text()),
              "INI FILE: does not exist, '" + bin_ini() + "'. Correct and restart Pravine.");
    EXPECT_EQ(config_port(), CONFIG_DEFAULT_PORT);

    // Beside the program when the user's is missing.
    write(bin_ini(), kGood);
    EXPECT_EQ(config_load("", 0, 0), (uint32_t)CONFIG_USABLE) << config_error_text();
    EXPECT_EQ(std::string(config_path()), bin_ini());
    EXPECT_EQ(config_port(), 18123u);
    EXPECT_EQ(config_kalvex_port(), 19443u);

    // The user's wins when both exist.
    write(user_ini(), "[pravine]\nport=18200\n[kalvex]\nhost=h\nport=1\n");
    EXPECT_EQ(config_load(nullptr, 0, 0), (uint32_t)CONFIG_USABLE);
    EXPECT_EQ(std::string(config_path()), user_ini());
    EXPECT_EQ(config_port(), 18200u);

    // -c names the file; %APPDATA% is the user's configuration directory.
    write(other("given.ini"), "[pravine]\nport=18300\n[kalvex]\nhost=h\nport=2\n");
    EXPECT_EQ(config_load(other("given.ini").c_str(), 0, 0), (uint32_t)CONFIG_USABLE);
    EXPECT_EQ(config_port(), 18300u);
    EXPECT_EQ(config_load("%APPDATA%/Pravine/pravine.ini", 0, 0), (uint32_t)CONFIG_USABLE);
    EXPECT_EQ(std::string(config_path()), user_ini());

    // Both searched files exist by now, so the failure shows that a named file with an unknown
    // variable does not fall back to the search.
    EXPECT_EQ(config_load("%PRAVINE_NO_SUCH_VAR%/x.ini", 0, 0), (uint32_t)CONFIG_CANNOT_FIND);
    EXPECT_STREQ(config_error_text(),
                 "INI FILE: Failed to get absolute path '%PRAVINE_NO_SUCH_VAR%/x.ini'. Correct and restart Pravine.");
    // config_check_file refuses the empty name that config_load takes as a request to search.
    EXPECT_EQ(config_check_file("", nullptr), (uint32_t)CONFIG_CANNOT_FIND);
    EXPECT_STREQ(config_error_text(), "INI FILE: no file specified.");
}

TEST_F(Config, RequiredSettings)
{
    struct row {
        const char *name;
        std::string text;
        // Kept apart from port so that an override of 0, which is refused, differs from no
        // override at all, where the file decides.
        int port_given;
        uint32_t port;
        uint32_t status;
        std::string error; // "<path>" stands for the file's absolute path
        uint32_t listen;
    };
    const std::string kalvex = "[kalvex]\nhost=h\nport=19443\n";
    // listen shows how far a load got. When Pravine's own port is bad the default 8123 is in
    // force, but a problem in the kalvex section leaves the 18123 already read. 81x counts as 0,
    // not as 81, while 99999999999 is quoted in full and so is not cut to 32 bits on the way.
    // 65536 is one above the highest port.
    const row rows[] = {
        {"override wins", std::string(kGood), 1, 9000, CONFIG_USABLE, "", 9000},
        {"override 70000", std::string(kGood), 1, 70000, CONFIG_INVALID_PARAM, "Pravine port (70000) is invalid", 8123},
        {"override 0", std::string(kGood), 1, 0, CONFIG_INVALID_PARAM, "Pravine port (0) is invalid", 8123},
        {"port missing", kalvex, 0, 0, CONFIG_INVALID_PARAM, "Pravine port (0) is invalid", 8123},
        {"port not a number", "[pravine]\nport=81x\n" + kalvex, 0, 0, CONFIG_INVALID_PARAM,
         "Pravine port (0) is invalid", 8123},
        {"port too large", "[pravine]\nport=99999999999\n" + kalvex, 0, 0, CONFIG_INVALID_PARAM,
         "Pravine port (99999999999) is invalid", 8123},
        {"kalvex port missing", "[pravine]\nport=18123\n[kalvex]\nhost=h\n", 0, 0, CONFIG_INVALID_PARAM,
         "kalvex/port missing from '<path>'", 18123},
        {"kalvex host missing", "[pravine]\nport=18123\n[kalvex]\nport=1\n", 0, 0, CONFIG_INVALID_PARAM,
         "kalvex/host missing from '<path>'", 18123},
        {"kalvex host empty", "[pravine]\nport=18123\n[kalvex]\nhost=\nport=1\n", 0, 0, CONFIG_INVALID_PARAM,
         "kalvex/host missing from '<path>'", 18123},
        {"kalvex port 0", "[pravine]\nport=18123\n[kalvex]\nhost=h\nport=0\n", 0, 0, CONFIG_INVALID_PARAM,
         "Kalvex port (0) is invalid", 18123},
        {"kalvex port 65536", "[pravine]\nport=18123\n[kalvex]\nhost=h\nport=65536\n", 0, 0, CONFIG_INVALID_PARAM,
         "Kalvex port (65536) is invalid", 18123},
        {"unparsable", "[pravine\nport=1\n", 0, 0, CONFIG_CANNOT_PARSE, "Could not parse pravine config file at '<path>'",
         8123},
    };
    const std::string path = other("p.ini");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        write(path, r.text);
        // The rows share one store and the first one loads, so the null results below also show
        // that a refused load drops the earlier configuration.
        EXPECT_EQ(config_load(path.c_str(), r.port_given, r.port), r.status);
        std::string want = r.error;
        if (size_t at = want.find("<path>"); at != std::string::npos)
            want.replace(at, 6, path);
        EXPECT_EQ(std::string(config_error_text()), want);
        EXPECT_EQ(config_port(), r.listen);
        if (r.status != CONFIG_USABLE) {
            // No INI is left loaded: gets yield nothing, sets do nothing.
            EXPECT_EQ(config_get(CONFIG_KALVEX_HOST), nullptr);
            EXPECT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "x"), 0);
            EXPECT_EQ(config_path(), nullptr);
        }
    }
}

// Permission checks run as an unprivileged user (root may write anything).
TEST_F(Config, UnreadableOrUnwritableFiles)
{
    write(user_ini(), kGood);
    // This second file is usable, so falling back to it would give CONFIG_USABLE. The refusals
    // below show that a bad user file ends the search.
    write(bin_ini(), kGood);
    fs::permissions(root_, fs::perms::all);
    for (const auto &d : {root_ / "cfg", root_ / "cfg" / "Pravine", root_ / "bin"})
        fs::permissions(d, fs::perms::all);
    fs::permissions(bin_ini(), fs::perms::all);
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups. Exit code 99 marks a failed switch. When the tests do not run as root, nothing is
    // switched.
    auto run_as_nobody = [] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            std::_Exit(99);
    };
    // A read-only file in the user's directory stops the search there.
    fs::permissions(user_ini(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // EXPECT_EXIT runs the block in a child process, so the switch of user does not reach this
    // one. The exit code carries the verdict out: 0 when both status and text match.
    EXPECT_EXIT(
        {
            run_as_nobody();
            uint32_t st = config_load(nullptr, 0, 0);
            std::_Exit(st == CONFIG_CANNOT_WRITE && std::string(config_error_text()) ==
                                                        "INI FILE: cannot be written, '" + user_ini() +
                                                            "'. Correct and restart Pravine."
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::permissions(user_ini(), fs::perms::owner_write);
    EXPECT_EXIT(
        {
            run_as_nobody();
            std::_Exit(config_load(nullptr, 0, 0) == CONFIG_CANNOT_READ ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A writable file in a directory that takes no new files cannot be replaced.
    fs::permissions(user_ini(), fs::perms::all);
    fs::permissions(root_ / "cfg" / "Pravine", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EXIT(
        {
            run_as_nobody();
            std::_Exit(static_cast<int>(config_load(nullptr, 0, 0)));
        },
        testing::ExitedWithCode(CONFIG_CANNOT_WRITE), "");
}

TEST_F(Config, GetHasSet)
{
    load_good(user_ini());
    EXPECT_STREQ(config_get(CONFIG_KALVEX_HOST), "127.0.0.1");
    EXPECT_STREQ(config_get_key("KALVEX/HOST"), "127.0.0.1");
    EXPECT_EQ(config_get_key(""), nullptr);
    EXPECT_EQ(config_get(999), nullptr);
    EXPECT_EQ(config_has(CONFIG_PRAVINE_SHAREDSECRET), 0);

    ASSERT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "Hello"), 1);
    EXPECT_NE(read(user_ini()).find("idle_message=Hello"), std::string::npos);
    // A change of letter case is a change.
    ASSERT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "HELLO"), 1);
    EXPECT_NE(read(user_ini()).find("idle_message=HELLO"), std::string::npos);
    // Setting the empty text removes the key; removing an absent key is fine.
    ASSERT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, ""), 1);
    EXPECT_EQ(read(user_ini()).find("idle_message"), std::string::npos);
    EXPECT_EQ(config_has_key("pravine/idle_message"), 0);
    EXPECT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, nullptr), 1);

    // Entries the server writes by name; a device name may hold '/'.
    ASSERT_EQ(config_set_key("idle_message/SER:/dev/ttyUSB0:ingenico_rba", "Welcome"), 1);
    EXPECT_STREQ(config_get_key("idle_message/SER:/dev/ttyUSB0:ingenico_rba"), "Welcome");
    EXPECT_NE(read(user_ini()).find("[idle_message]\nSER:/dev/ttyUSB0:ingenico_rba=Welcome"), std::string::npos);
    // The comment and layout of the file survive.
    EXPECT_EQ(read(user_ini()).rfind("; hand-written\n[pravine]\nport = 18123\n", 0), 0u);
}

TEST_F(Config, RequestTextCannotInjectLines)
{
    load_good(user_ini());
    const std::string before = read(user_ini());
    // Written as it stands, this value would become three lines: idle_message=hi, a section header
    // and a sharedsecret setting.
    EXPECT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "hi\n[pravine]\nsharedsecret=x"), 0);
    EXPECT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "hi\rsharedsecret=x"), 0);
    EXPECT_EQ(config_set_key("idle_message/a]\n[pravine", "x"), 0);
    // As a line this would be a=b=x, which reads back as key a with value b=x.
    EXPECT_EQ(config_set_key("idle_message/a=b", "x"), 0);
    EXPECT_EQ(config_set_key("pra[vine/key", "x"), 0);
    EXPECT_EQ(read(user_ini()), before);
    EXPECT_STREQ(config_get(CONFIG_PRAVINE_IDLE_MESSAGE), "Old");
}

TEST_F(Config, HandEditsSurviveTheServersWrite)
{
    load_good(user_ini());
    // While the server runs, someone edits the file: a new key, a changed
    // key the server leaves alone, and a key the server is about to change.
    write(user_ini(), "; hand-written\n[pravine]\nport = 18123\nidle_message=Hand\ntippercent=15\n\n"
                      "[kalvex]\nhost=10.0.0.1\nport=19443\n");
    ASSERT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "Server"), 1);
    const std::string text = read(user_ini());
    EXPECT_NE(text.find("idle_message=Server"), std::string::npos) << text;
    EXPECT_NE(text.find("tippercent=15"), std::string::npos) << text;
    EXPECT_NE(text.find("host=10.0.0.1"), std::string::npos) << text;
    // The store now sees the hand edits too.
    EXPECT_STREQ(config_get(CONFIG_PRAVINE_TIPPERCENT), "15");
    EXPECT_STREQ(config_get(CONFIG_KALVEX_HOST), "10.0.0.1");
    // A key removed by hand stays removed on the next write.
    write(user_ini(), "[pravine]\nport = 18123\nidle_message=Server\n[kalvex]\nhost=10.0.0.1\nport=19443\n");
    // tippercent came into the store with the last merge, so its absence on disk counts as a
    // removal. Were the store's copy treated as new, this write of cardwait would bring it back.
    ASSERT_EQ(config_set(CONFIG_PRAVINE_CARDWAIT, "30"), 1);
    EXPECT_EQ(read(user_ini()).find("tippercent"), std::string::npos);
    EXPECT_EQ(config_get(CONFIG_PRAVINE_TIPPERCENT), nullptr);
}

TEST_F(Config, NoWriteWhenTheFileCannotBeReadAgain)
{
    load_good(user_ini());
    write(user_ini(), "[pravine\nbroken by hand\n");
    // 1 means that the store took the value, not that it reached the disk: the file cannot be
    // parsed, so there is nothing to merge with and it is left alone.
    EXPECT_EQ(config_set(CONFIG_PRAVINE_IDLE_MESSAGE, "Server"), 1);
    EXPECT_EQ(read(user_ini()), "[pravine\nbroken by hand\n");
    // Once repaired, the change held in memory goes out with the repair merged in.
    write(user_ini(), "[pravine]\nport=18123\nidle_message=Old\nextra=1\n[kalvex]\nhost=h\nport=1\n");
    // Old on disk equals the text of the first load, so the pending Server still counts as the
    // store's own change and wins, while extra comes from the file.
    EXPECT_EQ(config_save(), 1);
    const std::string text = read(user_ini());
    EXPECT_NE(text.find("idle_message=Server"), std::string::npos) << text;
    EXPECT_NE(text.find("extra=1"), std::string::npos) << text;
    // A vanished file is not recreated with a partial configuration.
    fs::remove(user_ini());
    EXPECT_EQ(config_set(CONFIG_PRAVINE_CARDWAIT, "5"), 1);
    EXPECT_FALSE(fs::exists(user_ini()));
}

TEST_F(Config, WriteKeepsModeAndBatches)
{
    load_good(user_ini());
    fs::permissions(user_ini(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // From here sets collect in memory, and even an explicit config_save writes nothing and
    // returns 0. config_save_enable then writes both pending changes and returns 1.
    config_save_disable();
    ASSERT_EQ(config_set(CONFIG_PRAVINE_CARDWAIT, "20"), 1);
    ASSERT_EQ(config_set(CONFIG_PRAVINE_TIPPERCENT, "10"), 1);
    EXPECT_EQ(read(user_ini()), kGood);
    EXPECT_EQ(config_save(), 0);
    EXPECT_EQ(config_save_enable(), 1);
    const std::string text = read(user_ini());
    EXPECT_NE(text.find("cardwait=20"), std::string::npos);
    EXPECT_NE(text.find("tippercent=10"), std::string::npos);
    EXPECT_EQ(fs::status(user_ini()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(root_ / "cfg" / "Pravine")) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(Config, KeyTable)
{
    // Ids run without gaps from 1 to 32. 0 is no id but the answer for an unknown name, as the
    // last check shows.
    ASSERT_EQ(config_key_row_count, 32u);
    for (uint32_t id = 1; id <= 32; id++) {
        SCOPED_TRACE(id);
        const char *name = config_key_name(id);
        const char *dot = config_key_dotname(id);
        ASSERT_TRUE(name && dot);
        std::string expect_dot(name);
        // Only the slash changes, so device_server/ssl_cadir becomes device_server.ssl_cadir. A
        // name in the table must hold a slash, or find would return npos and the index would be
        // out of range.
        expect_dot[expect_dot.find('/')] = '.';
        EXPECT_EQ(expect_dot, dot);
        EXPECT_EQ(config_key_id(name), id);
        EXPECT_EQ(config_key_id(dot), id);
    }
    EXPECT_STREQ(config_key_name(CONFIG_PRAVINE_SERIALQUIRKS), "pravine/serialquirks");
    EXPECT_STREQ(config_key_dotname(CONFIG_DEVICE_SERVER_SSL_CADIR), "device_server.ssl_cadir");
    EXPECT_EQ(config_key_id("Kalvex.Host"), (uint32_t)CONFIG_KALVEX_HOST);
    EXPECT_EQ(config_key_name(0), nullptr);
    EXPECT_EQ(config_key_name(33), nullptr);
    EXPECT_EQ(config_key_id("pravine/nosuchkey"), 0u);
}

TEST_F(Config, ListsOfTheIni)
{
    struct row {
        const char *unsupported, *quirks, *guimode;
        uint32_t card, quirk_bits, gui_bits;
    };
    // The lists become bits, ignoring letter case and unknown words such as nonsense. true gives
    // 3, the same as txnreq and cardreq together; CardReq alone is 2, which leaves 1 for txnreq.
    // Likewise fullscreen is 2 and touchscreen with it 3, so touchscreen is 1, and normal gives 0.
    const row rows[] = {
        {"true", "ignore_termios_failure|BUSY_POLLING", "touchscreen|fullscreen", 3, 0x11, 3},
        {"CardReq", "nonsense|async_timeout", "normal", 2, 0x8, 0},
        {"txnreq|cardreq|other", "", "", 3, 0, 0},
        {"no", "no_flush_on_close|no_restore_on_close", "FullScreen", 0, 0x6, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.unsupported);
        // kGood already has a pravine section. The second one must add to it, not replace it, or
        // the port would be missing and load_good would fail.
        std::string text = std::string(kGood) + "[pravine]\nunsupportedcard=" + r.unsupported +
                           "\nserialquirks=" + r.quirks + "\nguimode=" + r.guimode + "\n";
        load_good(user_ini(), text.c_str());
        EXPECT_EQ(config_unsupported_card(), r.card);
        EXPECT_EQ(config_serial_quirks(), r.quirk_bits);
        EXPECT_EQ(config_gui_mode(), r.gui_bits);
    }
    load_good(user_ini());
    EXPECT_EQ(config_unsupported_card(), 0u);
}

TEST_F(Config, ApplyDictionary)
{
    load_good(user_ini());
    char err[256];
    int changed = -1;
    dict_ptr bad = make_dict({{"kalvex.port", "70000"}});
    EXPECT_EQ(config_apply_dict(bad.get(), err, sizeof err, &changed), 0);
    EXPECT_STREQ(err, "Kalvex port (70000) is invalid");
    EXPECT_EQ(config_kalvex_port(), 19443u);

    dict_ptr good = make_dict({{"kalvex.port", "20000"}, {"pravine/tippercent", "12"}, {"pravine.cardwait", ""}});
    EXPECT_EQ(config_apply_dict(good.get(), err, sizeof err, &changed), 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(config_kalvex_port(), 20000u);
    const std::string text = read(user_ini());
    EXPECT_NE(text.find("tippercent=12"), std::string::npos);
    EXPECT_NE(text.find("port=19443"), std::string::npos); // the running port only
    EXPECT_EQ(text.find("cardwait"), std::string::npos);

    dict_ptr host = make_dict({{"kalvex.host", "127.0.0.1"}, {"pravine.idle_message", "x"}});
    EXPECT_EQ(config_apply_dict(host.get(), err, sizeof err, &changed), 1);
    // changed follows the Kalvex address, not the other keys: it was 1 when the port moved from
    // 19443 to 20000 and is 0 here, although idle_message goes from Old to x.
    EXPECT_EQ(changed, 0); // the host did not change
}
