// The names of the files in the slot directory that the client and the
// application exchange: the task description, the lock, the shared memory,
// the markers an application leaves at its exit, the trickle messages and
// the upload files. The runtime (the application's side) and the client
// stand-in both take them from here. The log files "stdout.txt" and
// "stderr.txt" are named by the diagnostics, which create them
// (quern_init_diagnostics, lib/diagnostics.h).
#ifndef QUERN_RUNTIME_SLOT_FILES_H
#define QUERN_RUNTIME_SLOT_FILES_H

// The client's task description, read at start and on a reread.
constexpr char INIT_DATA_FILENAME[] = "init_data.xml";
// Locked by the application for as long as it runs in the slot.
constexpr char LOCKFILE_NAME[] = "quern_lockfile";
// The shared-memory segment, when it is a mapped file.
constexpr char MMAP_FILENAME[] = "quern_mmap_file";
// Left by quern_finish(0): the job is done.
constexpr char FINISH_MARKER[] = "quern_finish_called";
// Left by quern_temporary_exit: restart the task after the delay it holds.
constexpr char TEMPORARY_EXIT_MARKER[] = "quern_temporary_exit";
// One trickle-up message, until the client has taken it.
constexpr char TRICKLE_UP_FILENAME[] = "trickle_up.xml";
// Part of the name of every trickle-down file the client leaves.
constexpr char TRICKLE_DOWN_MARK[] = "trickle_down";
// Followed by a logical file name: the application asks for its upload...
constexpr char UPLOAD_REQUEST_PREFIX[] = "quern_ufr_";
// ...and the client reports the upload's result.
constexpr char UPLOAD_STATUS_PREFIX[] = "quern_ufs_";

#endif
