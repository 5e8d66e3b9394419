// guestrun --check-host: can this host run a VM job? A volunteer's (or a
// project scientist's) question before any task: which VBoxManage a run
// would start and whether its VirtualBox is one guestrun works with, the
// kernel driver, hardware virtualization (the processor, VirtualBox's view
// of it and the failures the last VM log of the folder names), the
// extension pack with the remote desktop, and free memory and disk against
// what the job in the folder needs. Each finding is printed with its fix.
//
// VirtualBox is asked through the VM class's own operations, each call
// through the runner with its deadline; the calls run in a scratch folder
// of their own, so that their trace files land nowhere a person or a task
// keeps files. Nothing in the checked folder is written.
//
// Main thread only.

#ifndef GUESTRUN_HOST_CHECK_H
#define GUESTRUN_HOST_CHECK_H

#include <cstdio>
#include <string>

// What to check against.
struct HOST_CHECK {
    std::string cpu_flags;  // the processor's flags, as host_cpu_flags() gives them
    std::string dir;        // the slot or job folder; "" for the working directory
};

// Prints each finding and a closing line on `out`. The exit status: 0 when
// a VM job can run here (warnings allowed), 1 when not.
int check_host(const HOST_CHECK& request, FILE* out);

// The processor flags of this host: the "flags" line of the first
// processor in /proc/cpuinfo, lower case; "" when there is none.
std::string host_cpu_flags();

// The flags of the first processor in the text of /proc/cpuinfo.
std::string cpu_flags_from_cpuinfo(const std::string& cpuinfo);

// Why a run on a processor with `flags` switches VirtualBox's hardware
// acceleration off, as a phrase ("the processor offers neither VT-x nor
// AMD-V"); "" when it keeps it on.
std::string acceleration_missing(const std::string& flags);

#endif
