// Checkpoint and progress files; see checkpoint.h.

#include "guestrun/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/durable_file.h"
#include "lib/filesys.h"
#include "lib/path_beneath.h"

namespace {

// Room for the checkpoint line: two times of up to 308 digits before the
// point, two ports.
const int CHECKPOINT_LINE_LEN = 768;

// How much of the end of the progress file is read, in bytes.
const long FRACTION_DONE_WINDOW = 32;

// The last finite number that begins a line of `text` (the first line may be
// the end of a longer one), or 0. `text` is cut at every newline.
double last_number_of_lines(char* text, size_t size) {
    double value = 0;
    char* end = text + size;
    for (char* line = text; line < end;) {
        char* nl = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        char* next = nl ? nl + 1 : end;
        if (nl) *nl = '\0';
        double v;
        // "nan" and "inf" scan as numbers but are no progress.
        if (sscanf(line, "%lf", &v) == 1 && std::isfinite(v)) value = v;
        line = next;
    }
    return value;
}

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
    struct stat st;
    if (open_beneath(".", vm.fraction_done_filename, O_RDONLY, fd, &st)) return;
    // Read every second: one read of the file's end, no stream around it.
    off_t start = st.st_size > FRACTION_DONE_WINDOW ? st.st_size - FRACTION_DONE_WINDOW : 0;
    char window[FRACTION_DONE_WINDOW + 1];
    ssize_t n = pread(fd, window, FRACTION_DONE_WINDOW, start);
    close(fd);
    size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    window[size] = '\0';
    double value = last_number_of_lines(window, size);
    if (value > 1) value = 1;
    if (value < 0) value = 0;
    fraction = value;
}
