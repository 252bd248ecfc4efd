// File system: bounded reads, crash-safe writes, directories, paths.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kstd/fs.h"

namespace {

// Gives each test its own fresh directory, removed with everything in it afterwards, so tests can
// leave files behind without affecting one another. The helpers build on that directory: path()
// makes names inside it, write_file() plants a file with an exact mode, read() calls the function
// under test and checks what it promises about its outputs, and names() shows what is left.
// as_nobody() moves a call into a child process, so that permission failures can be seen even when
// the tests run as root.
class kstd_core_fs_files : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // An unset and an empty TMPDIR both fall back to /tmp. Without the second test an empty
        // value would put the directory directly under the root.
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kstd_core_fs_XXXXXX";
        // mkdtemp writes the real name over the six X characters, so it needs the string's own
        // writable buffer. dir is set only after it has succeeded.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        chmod(dir.c_str(), 0755); // reachable by the unprivileged child below
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Creates the file or truncates an existing one, then sets the mode. It returns void because
    // the ASSERT macros can only be used in such functions.
    void write_file(const std::string &name, const std::string &data, mode_t mode = 0644)
    {
        FILE *f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        // The mode is set last: fopen's creation mode is cut by the umask, and a file that already
        // had mode 0000 could not be opened for writing by an ordinary user.
        chmod(path(name).c_str(), mode);
    }

    // Returns the content, or nullopt with the error code in rc. Every call also checks that a
    // failed read leaves the data pointer null, so a caller has nothing to free then.
    std::optional<std::string> read(const std::string &p, size_t limit, int *rc)
    {
        char *data = nullptr;
        size_t len = 0;
        *rc = K_fs_file_read_bytes(p.c_str(), limit, &data, &len);
        if (*rc != K_OK) {
            EXPECT_EQ(data, nullptr);
            return std::nullopt;
        }
        // The terminator lies just past the reported length, so the buffer has to be one byte
        // longer than the content, also for an empty file.
        EXPECT_EQ(data[len], '\0');
        std::string out(data, len);
        K_free(data);
        return out;
    }

    // Leaves out each name that starts with a dot, which covers "." and "..". The order of readdir
    // is unspecified, so callers sort the result or just count it.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
        return out;
    }

    // Runs fn in a child process, as the unprivileged user 65534 when the
    // tests run as root (root passes every permission check), and returns
    // its result.
    int as_nobody(const std::function<int()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first, because after setuid the process may no longer have the right
            // to change it. Exit code 100 tells a failed switch apart from a result of fn.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(100);
            // _exit ends the child here: returning would carry on with the test there, and
            // TearDown would delete the directory the parent still uses. Only the low eight bits
            // of the result reach the parent, so fn must return 0 to 255. Failures recorded by
            // test macros inside the child would be lost, which is why fn reports by its return
            // value.
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    }
};

TEST_F(kstd_core_fs_files, read_limits_and_errors)
{
    write_file("ten", "0123456789");
    write_file("empty", "");
    // The limit is inclusive: the ten-byte file passes with 10 and is too big for 9. A row with
    // null data compares just the code, since failures have no content and the text of
    // /proc/self/status differs between runs.
    struct {
        std::string p;
        size_t limit;
        int rc;
        const char *data;
    } cases[] = {
        {path("ten"), 10, K_OK, "0123456789"},
        {path("ten"), 9, K_ETOOBIG, nullptr},
        {path("ten"), 0, K_OK, "0123456789"}, // 0: no limit
        {path("empty"), 1, K_OK, ""},
        {path("missing"), 10, K_ENOENT, nullptr},
        {path("ten/below-a-file"), 10, K_ENOENT, nullptr},
        {dir, 10, K_EIO, nullptr},
        {"/proc/self/status", 1 << 20, K_OK, nullptr}, // size 0 in stat, read anyway
        {"/proc/self/status", 5, K_ETOOBIG, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.p + std::string(" limit ").append(std::to_string(c.limit)));
        int rc = -1;
        auto got = read(c.p, c.limit, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.data) {
            EXPECT_EQ(got, std::optional<std::string>(c.data));
        }
    }
    int rc = -1;
    // The table checked only the code for this file. A reader that relied on the size from stat
    // would return K_OK with an empty string, so some real content is looked for here.
    auto status = read("/proc/self/status", 1 << 20, &rc);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    EXPECT_EQ(K_fs_file_read_bytes(nullptr, 0, nullptr, nullptr), K_EINVAL);
}

TEST_F(kstd_core_fs_files, read_permission_denied)
{
    write_file("secret", "key", 0000);
    // The missing data pointer has to be reported before the file is opened, or the answer would
    // be K_EPERM. The comparison is turned into 0 or 1 to fit an exit code.
    int rc = as_nobody([&] { return K_fs_file_read_bytes(path("secret").c_str(), 100, nullptr, nullptr) == K_EINVAL ? 0 : 1; });
    ASSERT_EQ(rc, 0);
    // With a data pointer given, the call gets as far as the file and fails on its mode. The
    // length pointer is still null, so that one is optional.
    rc = as_nobody([&] {
        char *d = nullptr;
        return K_fs_file_read_bytes(path("secret").c_str(), 100, &d, nullptr);
    });
    EXPECT_EQ(rc, K_EPERM);
    EXPECT_EQ(as_nobody([&] { return K_fs_readable(path("secret").c_str()); }), 0);
}

TEST_F(kstd_core_fs_files, atomic_write_new_and_replace)
{
    // The umask is fixed for a predictable mode. 022 removes no bit of 0640, so the check below
    // holds whether or not the umask is applied.
    mode_t old_umask = umask(022);
    EXPECT_EQ(K_fs_file_write_atomic(path("new.ini").c_str(), "a=1\n", 4, 0640), K_OK);
    struct stat st;
    ASSERT_EQ(stat(path("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // 0604 differs both from the 0600 passed to the write and from the usual 0644, so finding it
    // afterwards shows that it was carried over from the old file.
    write_file("conf.ini", "old content", 0604);
    std::string big(100000, 'n');
    EXPECT_EQ(K_fs_file_write_atomic(path("conf.ini").c_str(), big.data(), big.size(), 0600), K_OK);
    ASSERT_EQ(stat(path("conf.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u); // the old file's mode is kept
    int rc;
    EXPECT_EQ(read(path("conf.ini"), 0, &rc), std::optional<std::string>(big));
    // Zero bytes is a valid new content: the file is replaced by an empty one, not left alone or
    // refused.
    EXPECT_EQ(K_fs_file_write_atomic(path("conf.ini").c_str(), "", 0, 0600), K_OK);
    EXPECT_EQ(read(path("conf.ini"), 0, &rc), std::optional<std::string>(""));

    // Through a symbolic link: the link stays and the file it names changes.
    ASSERT_EQ(symlink("conf.ini", path("link.ini").c_str()), 0);
    EXPECT_EQ(K_fs_file_write_atomic(path("link.ini").c_str(), "via link", 8, 0600), K_OK);
    struct stat lst;
    // lstat looks at the link itself. stat would follow it to conf.ini and could not show that the
    // link had been replaced by a regular file.
    ASSERT_EQ(lstat(path("link.ini").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(read(path("conf.ini"), 0, &rc), std::optional<std::string>("via link"));
    // The umask belongs to the whole process, so it is put back for the tests that run after this
    // one.
    umask(old_umask);
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"conf.ini", "link.ini", "new.ini"})); // no temporary files
}

// Files that hold card data or keys: owner only, whatever the umask, also
// when the file was there before with a wider mode.
TEST_F(kstd_core_fs_files, private_file_is_for_its_owner_only)
{
    // With a umask of 0 nothing is masked away, so the 0600 found below must come from the
    // function itself.
    mode_t old_umask = umask(0);
    struct stat st;
    FILE *f = K_fs_file_open_private(path("record.jsonl").c_str());
    ASSERT_NE(f, nullptr);
    // Checked while the stream is open and before anything is written: the mode must already be
    // narrow when the first byte arrives.
    ASSERT_EQ(stat(path("record.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::fputs("line\n", f), 1);
    EXPECT_EQ(std::fclose(f), 0);
    int rc;
    EXPECT_EQ(read(path("record.jsonl"), 0, &rc), std::optional<std::string>("line\n"));

    // Opening an existing file has two effects: its mode shrinks from 0644 to 0600, and its old
    // content is dropped, as the empty read after closing shows.
    write_file("old.jsonl", "an earlier run's card data", 0644);
    f = K_fs_file_open_private(path("old.jsonl").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(stat(path("old.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read(path("old.jsonl"), 0, &rc), std::optional<std::string>(""));
    umask(old_umask);

    // The function returns a stream, not a K_ code, so the reason for a failure is found in errno.
    EXPECT_EQ(K_fs_file_open_private(path("no/such/dir/x").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(K_fs_file_open_private(""), nullptr);
    EXPECT_EQ(K_fs_file_open_private(nullptr), nullptr);
}

TEST_F(kstd_core_fs_files, failed_atomic_write_keeps_old_content)
{
    // A name so long that the temporary name beside it cannot be created.
    std::string name(250, 'f');
    // With the usual limit of 255 bytes for a name, 250 still fits, so this file can be created,
    // while a temporary name with more than five extra characters cannot.
    write_file(name, "precious");
    EXPECT_EQ(K_fs_file_write_atomic(path(name).c_str(), "new", 3, 0600), K_EIO);
    int rc;
    EXPECT_EQ(read(path(name), 0, &rc), std::optional<std::string>("precious"));

    // A writer without permission on the directory.
    write_file("conf.ini", "old", 0666);
    // The file's own mode 0666 lets anyone write to it, so the refusal must come from the
    // directory, where a new file cannot be made. Falling back to writing in place would succeed
    // here and lose the all-or-nothing replacement.
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(as_nobody([&] { return K_fs_file_write_atomic(path("conf.ini").c_str(), "new", 3, 0600); }), K_EPERM);
    // Write permission must return before the test ends, or an ordinary user's TearDown could not
    // remove the files.
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(read(path("conf.ini"), 0, &rc), std::optional<std::string>("old"));
    // The two names are the long one and conf.ini, so neither failed write left a file behind.
    EXPECT_EQ(names().size(), 2u);

    EXPECT_EQ(K_fs_file_write_atomic(path("no/such/dir/x").c_str(), "x", 1, 0600), K_ENOENT);
    EXPECT_EQ(K_fs_file_write_atomic(dir.c_str(), "x", 1, 0600), K_EIO);
}

TEST_F(kstd_core_fs_files, directories_and_tests)
{
    // Doubled and trailing slashes add no path component: the result is the same directory as
    // a/b/c.
    EXPECT_EQ(K_fs_mkdir_p(path("a/b//c/").c_str(), 0700), K_OK);
    EXPECT_TRUE(K_fs_is_dir(path("a/b/c").c_str()));
    EXPECT_EQ(K_fs_mkdir_p(path("a/b/c").c_str(), 0700), K_OK); // existing is fine
    write_file("file", "x");
    // A regular file in the way gives K_EEXIST both in the middle of the path and at its end; only
    // an existing directory counts as success.
    EXPECT_EQ(K_fs_mkdir_p(path("file/sub").c_str(), 0700), K_EEXIST);
    EXPECT_EQ(K_fs_mkdir_p(path("file").c_str(), 0700), K_EEXIST);
    EXPECT_EQ(K_fs_exists(path("file").c_str()), 1);
    EXPECT_EQ(K_fs_is_file(path("file").c_str()), 1);
    EXPECT_EQ(K_fs_is_dir(path("file").c_str()), 0);
    EXPECT_EQ(K_fs_is_file(dir.c_str()), 0);
    EXPECT_EQ(K_fs_exists(path("nothing").c_str()), 0);
    EXPECT_EQ(K_fs_readable(path("file").c_str()), 1);
    EXPECT_EQ(K_fs_writable(path("file").c_str()), 1);
    // A missing file counts as not writable, even though its directory would allow creating it.
    EXPECT_EQ(K_fs_writable(path("nothing").c_str()), 0);
    EXPECT_EQ(K_fs_file_remove(path("file").c_str()), K_OK);
    // Removing a file that is already gone succeeds, so callers need no existence check first.
    EXPECT_EQ(K_fs_file_remove(path("file").c_str()), K_OK);
    EXPECT_EQ(K_fs_exists(path("file").c_str()), 0);
}

// Sets an environment variable for one scope.
struct Env {
    std::string name;
    // nullopt means the variable was not set, which is different from set but empty. The
    // destructor needs this to choose between setenv and unsetenv.
    std::optional<std::string> old;
    Env(const char *n, const char *value) : name(n)
    {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char *o = std::getenv(n))
            old = o;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~Env()
    {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Takes over a string from the library, copies it and frees it, so results can be compared inline.
// A null result becomes "<null>", which lets a table expect failure as plain text.
std::string take(char *s)
{
    std::string out = s ? s : "<null>";
    K_free(s);
    return out;
}

TEST(kstd_core_fs, user_confdir)
{
    {
        Env x("XDG_CONFIG_HOME", "/xdg/conf");
        EXPECT_EQ(take(K_fs_path_user_confdir()), "/xdg/conf");
    }
    {
        Env x("XDG_CONFIG_HOME", "relative/conf"); // not absolute: ignored
        // The trailing slash in HOME must not show up as a double slash before .config.
        Env h("HOME", "/home/tester/");
        EXPECT_EQ(take(K_fs_path_user_confdir()), "/home/tester/.config");
    }
    {
        Env x("XDG_CONFIG_HOME", nullptr);
        Env h("HOME", "/home/tester");
        EXPECT_EQ(take(K_fs_path_user_confdir()), "/home/tester/.config");
    }
}

TEST(kstd_core_fs, path_norm)
{
    // %APPDATA% in the first row resolves to this value, so that name is mapped to the user's
    // configuration directory.
    Env x("XDG_CONFIG_HOME", "/conf");
    Env v("KSTD_TEST_DIR", "/base/dir");
    Env u("KSTD_TEST_UNSET", nullptr);
    char *cwd = K_fs_cwd();
    ASSERT_NE(cwd, nullptr);
    std::string here = take(cwd);
    // Flag 1 expands variables, flag 2 puts the current directory before a relative path, and 0
    // just tidies. An unset variable makes the whole result null, while a $ or % that forms no
    // complete reference stays as text. In "../a/../../b" the second ".." cancels a and the third
    // has nothing left to cancel, giving "../../b"; at the root a surplus ".." is dropped, so
    // "/a/../../b" becomes "/b".
    struct {
        const char *path;
        unsigned flags;
        std::string expect;
    } cases[] = {
        {"%APPDATA%/Pravine/ct", 1, "/conf/Pravine/ct"},
        {"$KSTD_TEST_DIR/a//b/./c/../d/", 1, "/base/dir/a/b/d"},
        {"${KSTD_TEST_DIR}x/y", 1, "/base/dirx/y"},
        {"%KSTD_TEST_DIR%/z", 1, "/base/dir/z"},
        {"%KSTD_TEST_UNSET%/z", 1, "<null>"},
        {"$KSTD_TEST_UNSET", 1, "<null>"},
        {"100%/x", 1, "100%/x"},
        {"a$/b$", 1, "a$/b$"},
        {"$1x/${", 1, "$1x/${"},
        {"$KSTD_TEST_DIR/x", 0, "$KSTD_TEST_DIR/x"},
        {"/..", 0, "/"},
        {"/a/../../b", 0, "/b"},
        {"../a/../../b", 0, "../../b"},
        {"./", 0, "."},
        {"", 0, "."},
        {"a/", 0, "a"},
        {"//a///b", 0, "/a/b"},
        {"x/../y", 2, here + "/y"},
        {"/abs/./p", 2, "/abs/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(take(K_fs_path_norm(c.path, c.flags)), c.expect);
    }
    EXPECT_EQ(K_fs_path_norm(nullptr, 0), nullptr);
}

TEST(kstd_core_fs, path_parts)
{
    // A trailing slash is ignored, so "/a/b/" splits like "/a/b". The root is its own parent and
    // its own name, a name without a slash has the parent ".", and an empty path gives "." for
    // both.
    struct {
        const char *path, *dirname, *basename;
    } cases[] = {
        {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"a", ".", "a"}, {"/a", "/", "a"},
        {"/", "/", "/"},     {"a//b", "a", "b"},   {"", ".", "."},  {"a/b/c.ini", "a/b", "c.ini"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(take(K_fs_path_dirname(c.path)), c.dirname);
        EXPECT_EQ(take(K_fs_path_basename(c.path)), c.basename);
    }
    EXPECT_EQ(take(K_fs_path_join("/opt/app", "pravine.ini")), "/opt/app/pravine.ini");
    EXPECT_EQ(take(K_fs_path_join("/opt/app/", "x")), "/opt/app/x");
    // An absolute second part replaces the first instead of being appended.
    EXPECT_EQ(take(K_fs_path_join("/opt", "/etc/x")), "/etc/x");
    EXPECT_EQ(take(K_fs_path_join("", "x")), "x");
    EXPECT_EQ(take(K_fs_path_join("a", "")), "a");
    std::string self = take(K_fs_self_path());
    // Ties the test to the name of its executable: renaming the build target means changing this
    // string.
    EXPECT_EQ(take(K_fs_path_basename(self.c_str())), "kstd_core_tests");
    EXPECT_EQ(self[0], '/');
}

} // namespace
