// guestrun --check: a job folder tried before a run. The job file is read
// by the run's own reader (job_file.h) with a report instead of the log;
// then what the reader takes but the run would trip over is looked for:
// a memory size left out (VirtualBox refuses the empty one), names the
// guest and the run would read in different places (triggers, the progress
// file, copies into the shared folder), a port the run replaces, a 64-bit
// guest on a host without hardware virtualization; then the media the run would
// attach from the folder (the disk image, and the cache disk and context
// image when the job enables them) and the files it would copy into the
// shared directory. Every finding is printed with the file and the line
// where there is one, what is wrong, what the run would do and the fix.
// Nothing is written: no log, no lock, no trace, no runtime started.
//
// Main thread only.

#ifndef GUESTRUN_JOB_CHECK_H
#define GUESTRUN_JOB_CHECK_H

#include <cstdio>
#include <string>

// What to check.
struct JOB_CHECK {
    // The job file, or the folder that holds it as vbox_job.xml (after
    // soft-link resolution); "" for the one the run reads. The media and
    // the files to copy are looked for in the job file's folder.
    std::string file;
    // The disk image's name in that folder; "" for the one a run under the
    // client boots, which `vmimage` selects (vm_image_N.vdi for N,
    // vm_image.vdi for 0).
    std::string image;
    int vmimage = 0;
    // The processor flags of the host the run would be on (host_check.h).
    std::string cpu_flags;
};

// Prints each finding, then a closing line, on `out`. Findings are errors
// (the run would stop, or ignore, refuse or cut something of the job) or
// warnings (printed with "warning:", the run goes on but likely not as
// meant). The exit status: 0 when there is no error, 1 otherwise.
int check_job(const JOB_CHECK& request, FILE* out);

// The known element name closest to `name` (a misspelling of it), or ""
// when none is close.
std::string closest_element_name(const std::string& name);

#endif
