// Starting a program in a child process without copying the caller.
//
// A fork copies the caller's page tables and turns every writable page of
// it copy-on-write, so each thread of the caller then takes a page fault (and
// the machine a TLB shootdown) on the first write to every page it touches
// again; for a supervisor that starts a short command every second, that was
// most of its own CPU time. Here the child borrows the caller's memory until
// it executes the program (clone with CLONE_VM and CLONE_VFORK, on a stack of
// its own): the calling thread is held until the program runs or the child
// ends, and nothing is copied.
//
// Before the program runs, the child
//   - leads a process group of its own, so that the caller can end it with
//     everything it started;
//   - is sent SIGKILL when the calling thread ends (PR_SET_PDEATHSIG), and
//     ends at once if the caller is already gone by then, so that no command
//     outlives a supervisor that was killed;
//   - has every caught signal back at its default action and an empty signal
//     mask, whatever the caller blocks;
//   - has `stdout_fd` (when not -1) as its standard output. Every other
//     descriptor is inherited as it is: descriptors that must not reach the
//     program are opened close-on-exec.
// The child runs only system calls on its borrowed memory; it never returns
// into the caller's code.
#ifndef QUERN_LIB_CHILD_START_H
#define QUERN_LIB_CHILD_START_H

#include <sys/types.h>

// Exit status of a child that could not be set up or could not execute the
// program, as a shell gives for a command it cannot run.
constexpr int CHILD_START_FAILED = 127;

// Starts `path` with `argv` (null-terminated) in a child set up as above and
// returns its pid once the program runs (or the child has ended with
// CHILD_START_FAILED); -1 with errno set when no child could be made. The
// caller reaps the child. Safe to call from several threads: the child's
// stack is shared, so the starts are taken one at a time.
pid_t start_child(const char* path, char* const argv[], int stdout_fd);

#endif
