// File reading and crash-safe file replacement for the format modules, and
// the small text helpers they share.
#include "fmt_internal.h"

#include "kstd/common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kfmt {

// Does nothing without a buffer. At most errlen - 1 bytes are copied, so "abcdef" with errlen 4
// becomes "abc".
void set_err(char *err, size_t errlen, std::string_view msg)
{
    if (!err || errlen == 0)
        return;
    size_t n = msg.size() < errlen - 1 ? msg.size() : errlen - 1;
    std::memcpy(err, msg.data(), n);
    err[n] = '\0';
}

// The extra byte makes even an empty string a real allocation, so null means out of memory only.
// Embedded NULs are copied, and then only *len tells the true length.
char *dup_out(std::string_view s, size_t *len)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p)
        return nullptr;
    if (!s.empty())
        std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    if (len)
        *len = s.size();
    return p;
}

// ENOTDIR counts as not found, since a path that leads through a plain file names nothing. Codes
// not listed become K_EIO.
int code_from_errno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR: return K_ENOENT;
    case EACCES:
    case EPERM:
    case EROFS: return K_EPERM;
    case ENOMEM: return K_ENOMEM;
    case EFBIG: return K_ETOOBIG;
    case EEXIST: return K_EEXIST;
    default: return K_EIO;
    }
}

// Folds only A to Z, byte by byte, so the result does not depend on the locale and non-ASCII bytes
// must match exactly.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string to_lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into s, so the underlying text must outlive it. Text made only of blanks gives
// an empty view.
std::string_view trim_blanks(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        b++;
    while (e > b && is_blank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// Takes the error as a value because the string work here may change errno. A null what leaves out
// the middle part of the message.
static std::string errno_text(const char *path, const char *what, int e)
{
    std::string msg = path;
    msg += ": ";
    if (what) {
        msg += what;
        msg += ": ";
    }
    msg += std::strerror(e);
    return msg;
}

// Use out only after K_OK: a failure partway leaves the chunks read so far in it. The limit is
// inclusive, so with limit 10 a file of 10 bytes passes and one of 11 fails.
int read_file(const char *path, size_t limit, std::string &out, std::string &err)
{
    out.clear();
    if (!path || !*path) {
        err = "no file name given";
        return K_EINVAL;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        err = errno_text(path, nullptr, e);
        return code_from_errno(e);
    }
    struct stat st;
    // Checks the open descriptor rather than the path, so the answer concerns the very file being
    // read. Opening a directory for reading succeeds, hence the test here.
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            err = errno_text(path, nullptr, EISDIR);
            return K_EIO;
        }
        // Refuses a regular file that is too large before reading it; st_size says nothing useful
        // about a pipe or device.
        if (S_ISREG(st.st_mode) && limit && static_cast<unsigned long long>(st.st_size) > limit) {
            ::close(fd);
            err = std::string(path) + ": larger than the limit of " + std::to_string(limit) + " bytes";
            return K_ETOOBIG;
        }
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            out.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            err = errno_text(path, "read", e);
            return code_from_errno(e);
        }
        if (n == 0)
            break;
        // Still needed after the size check: the file may have grown since, and pipes announce no
        // size.
        if (limit && out.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            err = std::string(path) + ": larger than the limit of " + std::to_string(limit) + " bytes";
            return K_ETOOBIG;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return K_OK;
}

// Everything up to the rename works on the temporary file, so a failure leaves the old content in
// place and removes the temporary file. Error texts name the path as given, even when a link led
// elsewhere.
int write_file_atomic(const char *path, std::string_view data, unsigned new_mode, std::string &err)
{
    if (!path || !*path) {
        err = "no file name given";
        return K_EINVAL;
    }
    std::string target = path;
    struct stat st;
    // A configuration file reached through a symbolic link stays a link: the
    // file it points to is the one replaced.
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link whose target does not exist fails here with K_ENOENT; the target is not created.
        // With a null buffer realpath allocates the result, hence the free.
        char *real = ::realpath(path, nullptr);
        if (!real) {
            int e = errno;
            err = errno_text(path, "cannot follow link", e);
            return code_from_errno(e);
        }
        target = real;
        std::free(real);
    }
    bool exists = false;
    if (::stat(target.c_str(), &st) == 0) {
        // A rename would put a plain file in place of a device or pipe, so these are refused.
        if (!S_ISREG(st.st_mode)) {
            err = std::string(path) + ": not a regular file";
            return K_EINVAL;
        }
        exists = true;
    } else if (errno != ENOENT) {
        int e = errno;
        err = errno_text(path, nullptr, e);
        return code_from_errno(e);
    }

    // "/etc/a.ini" gives dir "/etc" and the template "/etc/.a.ini.tmpXXXXXX"; "a.ini" gives "."
    // and ".a.ini.tmpXXXXXX". Sharing the directory matters because rename cannot cross file
    // systems.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base + ".tmpXXXXXX";

    // Overwrites the X characters in tmp, which from here on holds the real name for unlink and
    // rename.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        err = errno_text(path, "cannot create a temporary file", e);
        return code_from_errno(e);
    }
    // Callers pass errno as an argument, so it is saved before close and unlink can change it.
    auto fail = [&](const char *what, int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        err = errno_text(path, what, e);
        return code_from_errno(e);
    };
    const char *p = data.data();
    size_t left = data.size();
    // One write may take only part of the data, so the loop continues from where it stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // mkostemp creates the file readable and writable by its owner only, so the mode has to be
    // set. The mask drops the file type: 0100644 becomes 0644. Unlike open, fchmod ignores the
    // umask.
    mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(new_mode & 07777);
    if (::fchmod(fd, mode) != 0)
        return fail("chmod", errno);
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Only root may hand a file to another owner; for anyone else the new
        // file simply belongs to the writer, as any editor's would.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        return fail("fsync", errno);
    // close can report a late write error. The descriptor must not be closed twice, so this path
    // does not use fail.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        err = errno_text(path, "close", e);
        return code_from_errno(e);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        err = errno_text(path, "rename", e);
        return code_from_errno(e);
    }
    // The rename itself must reach the disk too, or a crash can bring back
    // the old file.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file is already replaced, so a failure here does not change the result.
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return K_OK;
}

} // namespace kfmt
