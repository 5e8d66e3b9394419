// The supervisor's checkpoint file and the job's progress file.
//
// The VM's own state is kept by VirtualBox snapshots; "vbox_checkpoint.txt"
// in the slot directory holds the few numbers a restarted supervisor needs
// besides it, one line "%f %f %d %d\n":
//     elapsed seconds, CPU seconds, pf_host_port, rd_host_port
// A CPU time above 0 tells the next run to restore the snapshot.
//
// The progress file, named by the job's fraction_done_filename, is written
// by the guest: one decimal number a line, the last one counts.
//
// Main thread only.

#ifndef GUESTRUN_CHECKPOINT_H
#define GUESTRUN_CHECKPOINT_H

#include "guestrun/vbox_vm.h"

const char* const CHECKPOINT_FILENAME = "vbox_checkpoint.txt";

// Replaces the checkpoint file durably (write_file_durably): after a crash
// or a power cut it holds the old line or the new one, never a part or
// nothing. 0, or the writer's error, which is logged: the file then lags
// behind, and the caller must not count on it (a snapshot taken meanwhile
// is not a checkpoint the client may be told of).
int write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);

// False from a write_checkpoint() that failed until one succeeds: the file
// holds older times than the last ones given to it.
bool checkpoint_file_current();

// Reads the checkpoint file into `elapsed`, `cpu` and the record's host
// ports. Everything is 0 first; a missing or malformed file leaves it so.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// Reads the last number of the progress file, clamped to 0..1, into
// `fraction`; only the file's last 32 bytes are examined. A missing file
// leaves `fraction` as it was; a file without a number gives 0.
void read_fraction_done(double& fraction, VBOX_VM& vm);

#endif
