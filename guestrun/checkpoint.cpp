// Checkpoint and progress files; see checkpoint.h.

#include "guestrun/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "lib/durable_file.h"
#include "lib/filesys.h"
#include "lib/path_beneath.h"

namespace {

// Room for the checkpoint line: two times of up to 308 digits before the
// point, two ports.
const int CHECKPOINT_LINE_LEN = 768;

// How much of the end of the progress file is read, in bytes.
const long FRACTION_DONE_WINDOW = 32;

// Longest progress line read, plus its terminator.
const int FRACTION_DONE_LINE_LEN = 256;

}  // namespace

void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
    char line[CHECKPOINT_LINE_LEN];
    snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.rd_host_port);
    write_file_durably(CHECKPOINT_FILENAME, line);
}

void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm) {
    elapsed = 0;
    cpu = 0;
    vm.pf_host_port = 0;
    vm.rd_host_port = 0;
    FILE* f = quern_fopen(CHECKPOINT_FILENAME, "r");
    if (!f) return;
    double e = 0, c = 0;
    int pf = 0, rd = 0;
    int n = fscanf(f, "%lf %lf %d %d", &e, &c, &pf, &rd);
    fclose(f);
    // Times that are no times (nan, inf, negative) would poison every later
    // sum and comparison: such a file is as good as none.
    if (n != 4 || !std::isfinite(e) || !std::isfinite(c) || e < 0 || c < 0) return;
    elapsed = e;
    cpu = c;
    vm.pf_host_port = pf;
    vm.rd_host_port = rd;
}

void read_fraction_done(double& fraction, VBOX_VM& vm) {
    // The guest writes this file, typically through the shared directory:
    // anything but a regular file beneath the slot directory, reached
    // without a link (which could show it any host file; a FIFO would block
    // the open and every read), counts as missing.
    int fd = -1;
    if (open_beneath(".", vm.fraction_done_filename, O_RDONLY, fd)) return;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return;
    }
    // A file shorter than the window cannot be positioned before its start;
    // it is then read from the beginning.
    if (fseek(f, -FRACTION_DONE_WINDOW, SEEK_END) != 0) rewind(f);
    double value = 0;
    char line[FRACTION_DONE_LINE_LEN];
    while (fgets(line, sizeof(line), f)) {
        double v;
        // "nan" and "inf" scan as numbers but are no progress.
        if (sscanf(line, "%lf", &v) == 1 && std::isfinite(v)) value = v;
    }
    fclose(f);
    if (value > 1) value = 1;
    if (value < 0) value = 0;
    fraction = value;
}
