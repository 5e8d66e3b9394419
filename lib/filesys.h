// File and directory helpers over the POSIX calls.
//
// Failures come back as the ERR_ codes of lib/error_numbers.h. Opening,
// deleting and renaming retry for a short while with random pauses (drawn
// from the C library's rand() generator, which the process shares), because
// a virus scanner or an indexer may hold a file for a moment. Every stream
// opened through quern_fopen is closed on exec, so the VBoxManage children
// and other processes never inherit it.
//
// Paths are NUL-terminated byte strings; fixed path buffers hold
// QUERN_MAXPATHLEN (1024) bytes. The retry loops sleep on the calling
// thread. quern_failed_file is written without a lock (files are deleted
// from the main thread only).
#ifndef QUERN_LIB_FILESYS_H
#define QUERN_LIB_FILESYS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

constexpr int QUERN_MAXPATHLEN = 1024;

// Path of the last file that quern_delete_file failed to remove.
extern char quern_failed_file[QUERN_MAXPATHLEN];

// Tests: true or false, never an error. Without _follow_symlinks a symbolic
// link is neither a file nor a directory.
bool is_file(const char* path);
bool is_dir(const char* path);
bool is_symlink(const char* path);
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);
bool quern_file_exists(const char* path);             // stat succeeds
bool quern_file_or_symlink_exists(const char* path);  // lstat succeeds

// Size in bytes (links followed); ERR_NOT_FOUND when stat fails.
int file_size(const char* path, double& size);

// Total and unprivileged-free bytes of the file system holding `path`;
// ERR_STATFS on failure.
int get_filesystem_info(double& total, double& free, char* path);

// The working directory into `path` (QUERN_MAXPATHLEN bytes).
// 0, or ERR_BUFFER_OVERFLOW / ERR_NOT_FOUND when getcwd fails.
int quern_getcwd(char* path);

// The working directory, then "/" and `relname` unless it is empty, into
// `path` (QUERN_MAXPATHLEN bytes). ERR_BUFFER_OVERFLOW when it does not fit.
int relative_to_absolute(const char* relname, char* path);

// Plain directory reading. dir_scan skips only "." and ".."; it copies at
// most len-1 characters of the name into `name` unless `name` is null, and
// returns ERR_READDIR when no entry is left.
DIR* dir_open(const char* path);
int dir_scan(char* name, DIR* dir, int len);
void dir_close(DIR* dir);

// True when the directory cannot be opened or holds nothing but . and ..
bool is_dir_empty(const char* path);

// Yields the entries of one directory, skipping every name that begins with
// "." (unlike dir_scan). Owns its handle; one thread at a time.
class DirScanner {
public:
    DIR* dir_handle;  // null when the directory failed to open

    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // Next visible entry name; false at the end or when the open failed.
    bool scan(std::string& name);
};

// Sum of the regular files' sizes in `path`, and of its subdirectories when
// `recurse` is set (links are not followed). ERR_OPENDIR with size 0 when
// `path` cannot be opened.
int dir_size(const char* path, double& size, bool recurse);

// Removes everything inside `path`; the directory itself stays. 0 when it
// cannot be opened; else the first failure of quern_delete_file.
int clean_out_dir(const char* path);

// mkdir with mode 0771 exactly (umask 0 during the call); nothing when the
// directory exists. ERR_MKDIR on failure. The umask is process-wide, so the
// call must not race another thread that creates files.
int quern_mkdir(const char* path);
int quern_rmdir(const char* path);  // ERR_RMDIR

// Creates under `base` the directories of every component of `path` except
// the last (a file name). ERR_BUFFER_OVERFLOW when base and path together
// are QUERN_MAXPATHLEN bytes or longer; else the first quern_mkdir failure.
int quern_make_dirs(const char* base, const char* path);

// fopen that retries interrupted calls and marks the stream close-on-exec.
// A missing file opened for reading gives null at once. The caller owns the
// stream and closes it with fclose.
FILE* quern_fopen(const char* path, const char* mode);

// Opens `path` (links followed) for reading as a stream, only when it is a
// regular file: a FIFO or a device at the path is refused without waiting
// for a writer, so that a file someone replaced cannot hang the reader.
// Null when missing or refused (errno EINVAL for a file that is not a
// regular one). Close-on-exec; the caller closes it.
FILE* quern_fopen_regular(const char* path);

// unlink, retried for about 5 s; 0 when nothing is at the path. A link is
// removed itself (a dangling one too), never its target. On final failure
// the path goes into quern_failed_file and the result is ERR_UNLINK.
int quern_delete_file(const char* path);

// rename, falling back to running mv (no shell) across file systems,
// retried for about 5 s. ERR_RENAME.
int quern_rename(const char* old_path, const char* new_path);

// Copies `src` to `dst` and gives `dst` the owner, group and mode of `src`.
// ERR_FOPEN when either cannot be opened, ERR_FWRITE on a short write.
int quern_copy(const char* src, const char* dst);
// The same into the open stream `out`, which the caller owns, has opened
// (wherever it had to) and closes; it is flushed here.
int quern_copy_to_stream(const char* src, FILE* out);

int quern_truncate(const char* path, double size);  // ERR_TRUNCATE

// Creates an empty file if missing; an existing one is left untouched
// (times included). -1 when it cannot be created.
int quern_touch_file(const char* path);

// Sets the file's group when `gid` is nonzero; ERR_CHOWN.
int quern_chown(const char* path, gid_t gid);

// Reads the whole file into a new heap buffer with a NUL behind the data;
// the caller frees `buf` with free(). With a nonzero `max_len`, a longer
// file gives only its first (or, with `tail`, its last) max_len bytes.
// 0; ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);

// The same into `s` (emptied first), cut at the first NUL byte.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0, bool tail = false);

#endif
