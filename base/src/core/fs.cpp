// File system calls: bounded reads, crash-safe writes, paths.
#include "kstd/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "kstd/random.h"

using kstd::Fd;

namespace {

// Folds system errors into a few result codes. A path with a file in the middle (ENOTDIR) counts
// as not found, and a read-only file system as a permission error.
int map_errno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return K_ENOENT;
    case EACCES:
    case EPERM:
    case EROFS:
        return K_EPERM;
    default:
        return K_EIO;
    }
}

char *dup_string(const std::string &s) { return K_strndup(s.c_str(), s.size()); }

bool write_all(int fd, const uint8_t *p, size_t len)
{
    while (len > 0) {
        // write may take part of the data. With 10 bytes to go and 4 taken, p moves on by 4 and
        // the loop tries the other 6.
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            // A signal arrived before any byte was written, so the same piece is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string dirname_of(const std::string &path)
{
    // Trailing slashes do not count as an empty last part: for "/a/b//" end drops from 6 to 4, the
    // slash at 2 is found and the result is "/a".
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t slash = path.rfind('/', end ? end - 1 : 0);
    if (slash == std::string::npos)
        return ".";
    // Drops a run of slashes before the last part, so "a//b" gives "a". Reaching 0 means the
    // parent is the root.
    while (slash > 0 && path[slash - 1] == '/')
        slash--;
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Expands %VAR%, ${VAR} and $VAR; false when a variable is not set.
bool expand_env(const char *p, std::string &out)
{
    while (*p) {
        const char *name = nullptr;
        size_t nlen = 0, skip = 0;
        bool percent = false;
        if (*p == '%' && is_name_start(p[1])) {
            const char *e = p + 1;
            while (is_name_char(*e))
                e++;
            // Without a closing percent sign name stays null and the text is copied as it stands.
            if (*e == '%') {
                name = p + 1;
                nlen = static_cast<size_t>(e - name);
                // The name plus both percent signs: %HOME% skips 4 + 2 = 6 characters. The braced
                // form below adds 3 for its dollar sign and two braces.
                skip = nlen + 2;
                percent = true;
            }
        } else if (*p == '$' && p[1] == '{' && is_name_start(p[2])) {
            const char *e = p + 2;
            while (is_name_char(*e))
                e++;
            if (*e == '}') {
                name = p + 2;
                nlen = static_cast<size_t>(e - name);
                skip = nlen + 3;
            }
        } else if (*p == '$' && is_name_start(p[1])) {
            const char *e = p + 1;
            while (is_name_char(*e))
                e++;
            name = p + 1;
            nlen = static_cast<size_t>(e - name);
            skip = nlen + 1;
        }
        // Nothing at this position is a variable reference, so one character is copied and the
        // scan moves on by one.
        if (!name) {
            out += *p++;
            continue;
        }
        std::string var(name, nlen);
        // Just the percent form is treated this way; $APPDATA and ${APPDATA} are looked up in the
        // environment like other names.
        if (percent && var == "APPDATA") {
            // The configuration directory stands where the other system keeps
            // per-user application data.
            char *conf = K_fs_path_user_confdir();
            if (!conf)
                return false;
            out += conf;
            std::free(conf);
        } else {
            const char *val = std::getenv(var.c_str());
            if (!val)
                return false;
            out += val;
        }
        p += skip;
    }
    return true;
}

// Tidies a path by its text alone, without asking the file system, so ".." removes the part
// written before it even where that part is a symbolic link.
std::string collapse(const std::string &path)
{
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // i may equal the size, as after a trailing slash; that yields one empty part, which is
    // skipped, and then i passes the size and the loop ends.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." cancels the named part before it. With none left it is dropped at the root
            // but kept in a relative path: "/../b" becomes "/b", while "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k)
            out += '/';
        out += parts[k];
    }
    // Everything cancelled out, as in "a/..", which means the current directory.
    return out.empty() ? "." : out;
}

} // namespace

extern "C" {

// Reads to the end of the file into a malloc'd buffer that the caller frees. The outputs are reset
// first, so each error return leaves null and 0 behind.
K_API int K_fs_file_read_bytes(const char *path, size_t limit, char **data, size_t *len)
{
    if (data)
        *data = nullptr;
    if (len)
        *len = 0;
    if (!path || !data)
        return K_EINVAL;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return map_errno(errno);
    struct stat st;
    if (fstat(fd.fd, &st) != 0)
        return K_EIO;
    if (S_ISDIR(st.st_mode))
        return K_EIO;
    // Refuses a regular file that is already too large before allocating for it. The check inside
    // the loop covers other file types and growth. A limit of 0 means no limit.
    if (limit && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit)
        return K_ETOOBIG;
    // The size is a hint only: files under /proc report 0, and a file may grow.
    size_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    size_t n = 0;
    // One byte beyond cap is kept for the terminator. Since cap is itself size + 1, a 100-byte
    // file leaves room for a last read that returns 0, so the buffer need not grow just to see the
    // end.
    char *buf = static_cast<char *>(std::malloc(cap + 1));
    if (!buf)
        return K_ENOMEM;
    for (;;) {
        // A full buffer must grow before the next read, because a read of 0 bytes would return 0
        // and look like the end of the file.
        if (n == cap) {
            size_t ncap = cap * 2;
            char *nb = static_cast<char *>(std::realloc(buf, ncap + 1));
            if (!nb) {
                std::free(buf);
                return K_ENOMEM;
            }
            buf = nb;
            cap = ncap;
        }
        ssize_t r = ::read(fd.fd, buf + n, cap - n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            std::free(buf);
            return errno == EISDIR ? K_EIO : map_errno(errno);
        }
        if (r == 0)
            break;
        n += static_cast<size_t>(r);
        if (limit && n > limit) {
            std::free(buf);
            return K_ETOOBIG;
        }
    }
    // The terminator lets text callers use the buffer as a string; it is not counted in len.
    buf[n] = 0;
    *data = buf;
    if (len)
        *len = n;
    return K_OK;
}

// Writes a temporary file, syncs it and renames it over the target, so a reader opening the path
// finds the old contents or the complete new ones.
K_API int K_fs_file_write_atomic(const char *path, const void *data, size_t len, unsigned mode)
{
    if (!path || !*path || (len && !data))
        return K_EINVAL;
    std::string target = path;
    // Write through a symbolic link to the file it names, so the link stays.
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real) {
            target = real;
            std::free(real);
        }
    }
    struct stat old;
    bool have_old = stat(target.c_str(), &old) == 0;
    // Renaming over a device, pipe or other special file would replace it with a plain file, so
    // those are refused.
    if (have_old && !S_ISREG(old.st_mode))
        return K_EIO;

    uint64_t tag = K_random_u64();
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(tag));
    // The temporary file sits in the target's own directory, because rename does not work across
    // file systems.
    std::string tmp = target + suffix;
    // O_EXCL makes the open fail if the name is already taken. When replacing a file, the mode
    // starts at 0600 so others cannot read the new contents before the old owner and mode are
    // applied. A new file gets the given mode, less the umask.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, have_old ? 0600 : (mode & 07777)));
    if (fd.fd < 0)
        return map_errno(errno);
    // For failures while the descriptor is still open. The code argument is worked out before the
    // body runs, so errno is read before close or unlink can change it.
    auto fail = [&](int code) {
        ::close(fd.release());
        ::unlink(tmp.c_str());
        return code;
    };
    if (have_old) {
        // Owner first (only root may change it; a failure is not an error),
        // then the mode, which chown may have cleared set-id bits of.
        if (fchown(fd.fd, old.st_uid, old.st_gid) != 0) {
        }
        if (fchmod(fd.fd, old.st_mode & 07777) != 0)
            return fail(map_errno(errno));
    }
    if (!write_all(fd.fd, static_cast<const uint8_t *>(data), len))
        return fail(errno == ENOSPC ? K_EIO : map_errno(errno));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (fsync(fd.fd) != 0)
        return fail(K_EIO);
    // Closed by hand to see the result, since some file systems report a write error only at this
    // point.
    if (::close(fd.release()) != 0) {
        ::unlink(tmp.c_str());
        return K_EIO;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Saved because unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return map_errno(e);
    }
    // Make the rename itself durable.
    Fd dir(::open(dirname_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dir.fd >= 0)
        fsync(dir.fd);
    return K_OK;
}

// Reports failure by null and errno, not by a K_ code, so errno is saved around each close on the
// error paths.
K_API FILE *K_fs_file_open_private(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // The mode given to open applies to a new file only, and through the
    // umask: set it on whatever file this is.
    if (::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

K_API int K_fs_file_remove(const char *path)
{
    if (!path)
        return K_EINVAL;
    // A file that is already gone counts as removed, so calling this twice is harmless.
    if (::unlink(path) == 0 || errno == ENOENT)
        return K_OK;
    return map_errno(errno);
}

K_API int K_fs_exists(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as not existing.
    return path && stat(path, &st) == 0;
}

K_API int K_fs_is_file(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

K_API int K_fs_is_dir(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

K_API int K_fs_readable(const char *path) { return path && access(path, R_OK) == 0; }

K_API int K_fs_writable(const char *path) { return path && access(path, W_OK) == 0; }

K_API int K_fs_mkdir_p(const char *path, unsigned mode)
{
    if (!path || !*path)
        return K_EINVAL;
    std::string p = path;
    // Starts at 1 so a leading slash is not taken as a directory of its own, and runs to the size
    // so the last part is made too. For "/a/b", i = 2 makes "/a" and i = 4 makes "/a/b".
    for (size_t i = 1; i <= p.size(); i++) {
        if (i != p.size() && p[i] != '/')
            continue;
        if (p[i - 1] == '/')
            continue; // duplicate slash
        std::string part = p.substr(0, i);
        if (::mkdir(part.c_str(), mode & 07777) == 0)
            continue;
        int e = errno;
        struct stat st;
        // What is on disk decides, not the error: mkdir can fail for an existing directory with
        // codes other than EEXIST, for example on a read-only file system. This also covers
        // another process making it first.
        if (stat(part.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return K_EEXIST;
        }
        return map_errno(e);
    }
    return K_OK;
}

K_API char *K_fs_path_user_confdir(void)
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty setting is ignored and the home directory is used instead.
    if (xdg && xdg[0] == '/')
        return K_strdup(xdg);
    std::string home;
    const char *h = std::getenv("HOME");
    if (h && *h) {
        home = h;
    } else {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        // getpwuid_r returns 0 with res left null when the user has no entry, so both are tested.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir || !*pw.pw_dir)
            return nullptr;
        home = pw.pw_dir;
    }
    // Turns "/home/u/" into "/home/u" but keeps a lone "/", which the return below handles so that
    // the result is not "//.config".
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return dup_string(home == "/" ? "/.config" : home + "/.config");
}

// Order matters: variables are expanded first, as their values may make the path absolute or bring
// in "..", and collapsing comes last. Exceptions end here as null and do not cross the C
// interface.
K_API char *K_fs_path_norm(const char *path, unsigned flags)
{
    if (!path)
        return nullptr;
    try {
        std::string p;
        if (flags & K_FS_NORM_EXPAND_ENV) {
            if (!expand_env(path, p))
                return nullptr;
        } else {
            p = path;
        }
        if ((flags & K_FS_NORM_ABSOLUTE) && (p.empty() || p[0] != '/')) {
            char *cwd = K_fs_cwd();
            if (!cwd)
                return nullptr;
            p = std::string(cwd) + "/" + p;
            std::free(cwd);
        }
        return dup_string(collapse(p));
    } catch (...) {
        return nullptr;
    }
}

K_API char *K_fs_path_join(const char *a, const char *b)
{
    if (!a || !b)
        return nullptr;
    // An absolute b stands on its own, and an empty a adds nothing. Past these checks a is not
    // empty, so a[n - 1] below is valid.
    if (b[0] == '/' || !a[0])
        return K_strdup(b);
    if (!b[0])
        return K_strdup(a);
    size_t n = std::strlen(a);
    return K_str_printf("%s%s%s", a, a[n - 1] == '/' ? "" : "/", b);
}

K_API char *K_fs_path_dirname(const char *path)
{
    if (!path)
        return nullptr;
    try {
        return dup_string(dirname_of(path));
    } catch (...) {
        return nullptr;
    }
}

K_API char *K_fs_path_basename(const char *path)
{
    if (!path)
        return nullptr;
    size_t end = std::strlen(path);
    if (end == 0)
        return K_strdup(".");
    // Trailing slashes are ignored: "/a/b//" gives "b". A path of slashes alone shrinks to one
    // character and gives "/".
    while (end > 1 && path[end - 1] == '/')
        end--;
    if (end == 1 && path[0] == '/')
        return K_strdup("/");
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    return K_strndup(path + start, end - start);
}

K_API char *K_fs_self_path(void)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return nullptr;
        // readlink adds no terminator and cuts a long result silently. A completely full buffer
        // may therefore be a cut one, so it is doubled and read again.
        if (static_cast<size_t>(n) < buf.size())
            return K_strndup(buf.data(), static_cast<size_t>(n));
        if (buf.size() > 65536)
            return nullptr;
        buf.resize(buf.size() * 2);
    }
}

// Given a null buffer, the C library allocates one of the needed size, which the caller frees.
K_API char *K_fs_cwd(void) { return getcwd(nullptr, 0); }

} // extern "C"
