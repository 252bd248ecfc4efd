/* File system: whole-file reads with a size limit, crash-safe whole-file
 * writes, the user's configuration directory, path normalisation with
 * environment variables, tests on paths, directories, and the program's own
 * path.
 *
 * Results follow common.h; file calls map the system's errors to K_ENOENT
 * (9, missing), K_EPERM (11, permission), K_ETOOBIG (12, over the limit) and
 * K_EIO (3, any other failure). Paths handed out are new memory (K_free). */
#ifndef KSTD_FS_H
#define KSTD_FS_H

#include <stdio.h>

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole file at path. limit is the largest size accepted (0: no
 * limit). On K_OK *data is new memory holding the bytes followed by a NUL
 * (not counted in *len; *len may be NULL), released with K_free. Otherwise
 * *data is NULL and the result is K_ENOENT, K_ETOOBIG, K_EPERM or K_EIO (a
 * directory, a read error). */
K_API int K_fs_file_read_bytes(const char *path, size_t limit, char **data, size_t *len);

/* Replaces the file at path with len bytes so that a crash or power loss
 * leaves either the old or the new content, never a mix: the bytes go to a
 * new file beside it, are flushed to disk, and the new file is renamed over
 * the old one, then the directory is flushed. The file keeps the mode of the
 * file it replaces; a new file gets mode (subject to the umask). On failure
 * the old file is unchanged and no temporary file is left. K_OK, K_ENOENT
 * (the directory does not exist), K_EPERM or K_EIO. */
K_API int K_fs_file_write_atomic(const char *path, const void *data, size_t len, unsigned mode);

/* Opens the file at path for writing from its start, readable and writable
 * by its owner only: a new file gets mode 0600 whatever the umask, and an
 * existing one is emptied and set to 0600 before anything is written (for
 * files that hold card data or keys, such as a simulator's record). NULL
 * (errno set) on failure; close it with fclose. */
K_API FILE *K_fs_file_open_private(const char *path);

/* Removes a file. K_OK (also when it did not exist), K_EPERM or K_EIO. */
K_API int K_fs_file_remove(const char *path);

/* 1 when the path exists / is a regular file (after symlinks) / is a
 * directory / may be read / may be written by this process, else 0. */
K_API int K_fs_exists(const char *path);
K_API int K_fs_is_file(const char *path);
K_API int K_fs_is_dir(const char *path);
K_API int K_fs_readable(const char *path);
K_API int K_fs_writable(const char *path);

/* Creates the directory and any missing parents with mode (subject to the
 * umask). An existing directory is fine. K_OK, K_EEXIST (a part of the path
 * is a file), K_EPERM or K_EIO. */
K_API int K_fs_mkdir_p(const char *path, unsigned mode);

/* The user's configuration directory: $XDG_CONFIG_HOME when it is set to an
 * absolute path, else $HOME/.config (the home directory from the password
 * database when HOME is unset). New memory; NULL when there is none. */
K_API char *K_fs_path_user_confdir(void);

/* Flags of K_fs_path_norm. */
enum {
    K_FS_NORM_EXPAND_ENV = 1, /* expand %VAR%, $VAR and ${VAR}; %APPDATA% is the
                               * user's configuration directory                 */
    K_FS_NORM_ABSOLUTE = 2,   /* a relative path is taken from the current directory */
};
/* Normalised path as new memory: variables expanded (flag 1), made absolute
 * (flag 2), then duplicate slashes, "." and ".." collapsed ("a/b/../c" ->
 * "a/c", "/.." -> "/", leading ".." of a relative path kept) and a trailing
 * slash removed; an empty result is ".". A variable name is a letter or '_'
 * followed by letters, digits and '_'; a '%' or '$' not starting such a
 * reference is kept as it is. NULL when a referenced variable is not set,
 * for NULL or when out of memory. */
K_API char *K_fs_path_norm(const char *path, unsigned flags);

/* a joined with b by one slash; b when b is absolute or a is empty. */
K_API char *K_fs_path_join(const char *a, const char *b);
/* Directory part ("/a/b" -> "/a", "b" -> ".", "/b" -> "/") and last part
 * ("/a/b/" -> "b", "/" -> "/"), as new memory. */
K_API char *K_fs_path_dirname(const char *path);
K_API char *K_fs_path_basename(const char *path);

/* The running program's absolute path (/proc/self/exe) and the current
 * working directory, as new memory; NULL when they cannot be read. */
K_API char *K_fs_self_path(void);
K_API char *K_fs_cwd(void);

#ifdef __cplusplus
}
#endif

#endif
