// Replacing a small state file (a checkpoint, a marker, a message for the
// client) so that neither a crash nor a power cut can leave it empty or cut
// short: afterwards the file holds either its old contents or all of the
// new ones.
//
// The new contents go to a temporary file in the same folder, which is
// written, synced and renamed over the file; then the folder is synced, so
// that the rename is on disk too and never reaches it before the data.
// Readers never see a partial file. The temporary name is the path followed
// by ".tmp-" and the process id: one writer per path at a time in a
// process. Any thread may call it.
#ifndef QUERN_LIB_DURABLE_FILE_H
#define QUERN_LIB_DURABLE_FILE_H

#include <sys/types.h>

#include <string>

// Replaces the file at `path` with `contents` (a new file gets mode 0666
// less the umask). 0; ERR_FOPEN when the temporary file cannot be created,
// ERR_WRITE when it cannot be written, ERR_FSYNC when it cannot be synced,
// ERR_RENAME when it cannot replace the file: in all of these the old file
// is untouched and the temporary file removed. ERR_FSYNC also when the
// folder cannot be synced after the rename: the new contents are then in
// place, but a power cut may still bring back the old ones.
int write_file_durably(const char* path, const std::string& contents);

// Test seam: the system calls write_file_durably makes, so that a test can
// make any of them fail. set_durable_file_calls(nullptr) restores the
// system's own. Not for use while another thread writes a file.
struct DURABLE_FILE_CALLS {
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*fsync)(int fd);
    int (*rename)(const char* old_path, const char* new_path);
};
void set_durable_file_calls(const DURABLE_FILE_CALLS* calls);

#endif
