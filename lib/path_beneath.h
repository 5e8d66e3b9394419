// Files named by someone who does not own the folder they are in: a name
// from a job file, a file the guest dropped into the shared directory.
//
// A name is taken relative to a folder and must stay beneath it. It is
// refused when it is empty, absolute or has a ".." component (or is too long
// to be a path at all), and it is resolved without following a symbolic link
// in any of its components, so that neither a name nor a link planted in the
// folder can reach a file outside it. On Linux the components on the way are
// resolved by openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the
// kernel lacks that call, by a walk from the folder's descriptor that opens
// one directory at a time with O_NOFOLLOW. The last component is then
// tested or removed relative to its own directory, again without following
// a link; a file to open is opened by that one openat2 call, the whole name
// at once.
//
// The folder itself (`dir`) is trusted: it is opened as given. Every
// descriptor is close-on-exec, and a file is opened without blocking, so a
// FIFO at the name never stalls the caller. Any thread may call these.
#ifndef QUERN_LIB_PATH_BENEATH_H
#define QUERN_LIB_PATH_BENEATH_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>

// True when `name` can name something beneath a folder: not empty, not
// absolute, and no component is "..".
bool is_name_beneath(const std::string& name);

// What is at a name beneath a folder, links not followed.
enum class BENEATH_KIND {
    NONE,       // nothing, or only reachable through a link or a non-directory
    FILE,       // a regular file
    DIRECTORY,  // a directory
    LINK,       // a symbolic link, dangling or not
    OTHER,      // a FIFO, socket or device
};

// The kind of the entry at `name` beneath `dir`. A refused name, or a folder
// that cannot be opened, gives NONE.
BENEATH_KIND kind_beneath(const char* dir, const std::string& name);

// Opens the regular file at `name` beneath `dir` with `flags` (O_RDONLY,
// O_WRONLY | O_CREAT | O_EXCL, ...; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added, a new file gets mode 0666 less the umask). Anything but a regular
// file at the name is refused. On success `fd` is the caller's to close and
// `file_stat`, when given, holds what fstat said of the open file.
// 0; ERR_BAD_FILENAME for a refused name; ERR_OPENDIR when `dir` cannot be
// opened; ERR_NOT_FOUND when the name or a directory on its way is missing;
// ERR_OPEN otherwise (a link on the way or at the end, not a regular file).
int open_beneath(const char* dir, const std::string& name, int flags, int& fd, struct stat* file_stat = nullptr);

// Opens the directory that holds the last component of `name` beneath `dir`
// (itself for a name of one component), no link followed on the way, and
// gives that component in `leaf`: for calls relative to the directory
// (openat, renameat2, linkat, fsync of the directory). `fd` is the caller's
// to close. Returns what open_beneath does.
int open_parent_beneath(const char* dir, const std::string& name, int& fd, std::string& leaf);

// open_beneath for reading, as a stream: `f` is the caller's to fclose.
// Returns what open_beneath does (ERR_FOPEN when the stream cannot be made).
int fopen_beneath(const char* dir, const std::string& name, FILE*& f);

// Removes the entry at `name` beneath `dir`: a file, link, FIFO or socket is
// unlinked (a link itself, never its target), a directory removed when it is
// empty. 0, also when nothing is at the name beneath `dir`; ERR_BAD_FILENAME;
// ERR_OPENDIR; ERR_RMDIR for a directory that is not empty; ERR_UNLINK.
int delete_beneath(const char* dir, const std::string& name);

// Test seam: the call that resolves a path beneath a folder in one step
// (openat2; `how` is its struct open_how), so that a test can serve the
// calls as on a kernel without it (a call that fails with ENOSYS) and test
// both ways of resolving on one machine. set_path_beneath_calls(nullptr)
// restores the system's own. Not for use while another thread opens a path.
struct PATH_BENEATH_CALLS {
    long (*openat2)(int dir_fd, const char* path, void* how, size_t size);
};
void set_path_beneath_calls(const PATH_BENEATH_CALLS* calls);

#endif
