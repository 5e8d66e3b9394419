// The slot's shared directory ("shared"), which the guest sees as a shared
// folder, and the files the job copies into it at start (copy_to_shared).
//
// The guest writes that directory at will, and a run may be killed at any
// moment, so a copy is made in steps that neither can mislead:
//   1. the source is opened beneath the slot with no link followed (a link
//      there would hand the guest any host file);
//   2. it is copied to a temporary name at the top of shared/ (the prefix
//      SHARED_COPY_PREFIX), which is synced;
//   3. the temporary is renamed to its name beneath shared/ only if nothing
//      is at that name (no link or file of the guest's is ever replaced or
//      written through), and the folder is synced.
// A file at a copy's name is therefore always a whole copy: a kill or a
// failed write leaves at most a temporary, which the next start removes
// before it copies anything.
//
// Main thread only, during start-up.

#ifndef GUESTRUN_SHARED_DIRECTORY_H
#define GUESTRUN_SHARED_DIRECTORY_H

#include <sys/types.h>

#include <string>

#include "guestrun/vbox_vm.h"

// Names in shared/ that begin with this are the supervisor's unfinished
// copies.
const char* const SHARED_COPY_PREFIX = ".quern_copy.";

// Creates the shared directory when it is missing, removes the temporaries
// of unfinished copies and copies each of the job's copy_to_shared files
// that is not there yet, in job-file order. Problems are logged; none stops
// the start-up.
void prepare_shared_directory(const VBOX_VM& vm);

// Copies the slot's file `name` to the same name beneath the shared
// directory (steps above). 0; ERR_NOT_FOUND when there is no such file;
// ERR_OPEN when the source is not a regular file reached without a link;
// ERR_OPENDIR, ERR_FOPEN, ERR_READ, ERR_WRITE, ERR_FSYNC; ERR_RENAME when
// something is at the name already or the rename failed. On every failure
// the temporary is removed and nothing is at the name that was not there.
int copy_into_shared(const std::string& name);

// Removes what SHARED_COPY_PREFIX names at the top of the shared directory.
void remove_unfinished_copies();

// Test seam: the calls a copy makes that a test may make fail (a full disk,
// a file system without RENAME_NOREPLACE, a kill in the middle).
// set_shared_copy_calls(nullptr) restores the system's own.
struct SHARED_COPY_CALLS {
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*renameat2)(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags);
};
void set_shared_copy_calls(const SHARED_COPY_CALLS* calls);

#endif
