// Small helpers of the device tests: temporary directory trees, pseudo-
// terminal pairs, and waiting for a descriptor with a generous time-out.
#ifndef KSTD_TESTS_IODEV_UTIL_H
#define KSTD_TESTS_IODEV_UTIL_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace iodev_test {

// Generous: CI machines are slow and loaded; a pass never waits this long.
constexpr int wait_ms = 10000;

// Waits until fd is readable (or hung up). False on time-out.
inline bool wait_readable(int fd, int ms = wait_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A directory under TMPDIR removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kstd_iodev_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

    // Writes a file, creating its directories.
    void write(const std::string &rel, const std::string &text) const
    {
        std::filesystem::path p = path_ + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void mkdir(const std::string &rel) const { std::filesystem::create_directories(path_ + "/" + rel); }
    // A symbolic link at rel pointing to target (as given, relative or not).
    void link(const std::string &target, const std::string &rel) const
    {
        std::filesystem::path p = path_ + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

private:
    std::string path_;
};

// A pseudo-terminal: the master stays here, the slave path is opened by
// the code under test.
class Pty {
public:
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            char name[128];
            if (::ptsname_r(master_, name, sizeof name) == 0)
                slave_ = name;
        }
    }
    ~Pty() { close_master(); }
    int master() const { return master_; }
    const std::string &slave() const { return slave_; }
    void close_master()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Reads exactly n bytes from the master (false on time-out or error).
    bool read_master(std::string *out, size_t n) const
    {
        out->clear();
        char buf[512];
        while (out->size() < n) {
            if (!wait_readable(master_))
                return false;
            ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out->size()));
            if (got <= 0)
                return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    bool write_master(const std::string &data) const
    {
        return ::write(master_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

private:
    int master_ = -1;
    std::string slave_;
};

inline std::string all_bytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

}  // namespace iodev_test

#endif
