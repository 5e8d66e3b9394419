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

// Longest time, in seconds, the supervisor takes from a file: a job's
// duration or checkpoint interval, an elapsed or CPU time of the task
// (about 31 years). A larger one, or one that is not a finite number, is
// refused where it is read, so that every time held converts to an integer
// (a snapshot's name, a report to the client) without overflow.
const double MAX_TASK_SECONDS = 1e9;

// A time of the task as read from a file: finite, 0 to MAX_TASK_SECONDS.
bool is_task_time(double seconds);

// Port numbers a job file may name (the checkpoint file's host ports are
// 0 to MAX_PORT_NUMBER); 0 means "none" (pf_guest_port), "let the system
// choose" (pf_host_port) or "not given" (in a <port_forward>).
const int MIN_PORT_NUMBER = 1;
const int MAX_PORT_NUMBER = 65535;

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
// ports. Everything is 0 first; a missing or malformed file leaves it so,
// as does one whose times are not task times (is_task_time) or whose ports
// are not 0 to 65535, and anything but a regular file (opened without
// blocking, so that a FIFO in its place cannot hang the start-up).
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// Reads the last number of the progress file, clamped to 0..1, into
// `fraction`; only the file's last 32 bytes are examined. A missing file
// leaves `fraction` as it was; a file without a number gives 0.
void read_fraction_done(double& fraction, VBOX_VM& vm);

#endif
