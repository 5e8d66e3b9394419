// guestrun --check: a job folder tried before a run. The job file is read
// by the run's own reader (job_file.h) with a report instead of the log;
// then the media the run would attach from the folder are looked for (the
// disk image, and the cache disk and context image when the job enables
// them), and the files it would copy into the shared directory. Every
// problem is printed with the file, and the line where there is one, and
// what the run would do about it. Nothing is written: no log, no lock, no
// trace, no runtime started.
//
// Main thread only.

#ifndef GUESTRUN_JOB_CHECK_H
#define GUESTRUN_JOB_CHECK_H

#include <cstdio>
#include <string>

// Checks the job file `file` ("" for the one the run reads, after soft-link
// resolution) and the working directory as the slot of a run under the
// client, which boots the image `vmimage` selects (vm_image_N.vdi for N,
// vm_image.vdi for 0). Prints each problem, then a closing line, on `out`.
// The exit status: 0 when the run would take the job as written, 1 when it
// would stop, or ignore, refuse or cut anything in it.
int check_job(const std::string& file, int vmimage, FILE* out);

#endif
