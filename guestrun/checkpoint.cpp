// Checkpoint and progress files; see checkpoint.h.

#include "guestrun/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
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

// The progress file, read every second, is kept open between reads for as
// long as its name still leads to it: a read then costs a stat of the name
// and one read, not a walk beneath the slot and an open. The name's last
// step is looked at without following a link, so a link put in the file's
// place never matches; and the descriptor held open pins the file's inode,
// so a name that shows the same device and inode shows this very file,
// whichever way it now leads there. Main thread only, as the reads.
struct HELD_PROGRESS_FILE {
    std::string name;
    int fd = -1;  // ours; close-on-exec, as open_beneath opens every file
    dev_t dev = 0;
    ino_t ino = 0;
    // The bytes read last and the progress they gave: the file changes far
    // less often than it is read, and the same bytes give the same number.
    char last_window[FRACTION_DONE_WINDOW];
    size_t last_size = 0;
    double last_value = 0;
    bool have_last = false;
};
HELD_PROGRESS_FILE held_progress;

// The last write_checkpoint() failed. Main thread only, as the writes.
bool checkpoint_file_lags = false;

void release_progress_file() {
    if (held_progress.fd >= 0) close(held_progress.fd);
    held_progress = HELD_PROGRESS_FILE();
}

// A descriptor of the progress file `name` beneath the working directory
// (the slot) and the file's size now; -1 when there is none that may be read.
// The descriptor stays held_progress's.
int progress_file(const std::string& name, off_t& size) {
    struct stat st;
    if (held_progress.fd >= 0 && held_progress.name == name &&
        fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held_progress.dev &&
        st.st_ino == held_progress.ino) {
        size = st.st_size;
        return held_progress.fd;
    }
    release_progress_file();
    int fd = -1;
    if (open_beneath(".", name, O_RDONLY, fd, &st)) return -1;
    held_progress.name = name;
    held_progress.fd = fd;
    held_progress.dev = st.st_dev;
    held_progress.ino = st.st_ino;
    size = st.st_size;
    return fd;
}

// The progress the `size` bytes of `window` (one byte more of room) give,
// clamped to 0..1; the held file's last window is reused when they are the
// same bytes.
double progress_of_window(char* window, size_t size) {
    HELD_PROGRESS_FILE& h = held_progress;
    if (h.have_last && size == h.last_size && memcmp(window, h.last_window, size) == 0) return h.last_value;
    memcpy(h.last_window, window, size);
    window[size] = '\0';
    double value = last_number_of_lines(window, size);
    if (value > 1) value = 1;
    if (value < 0) value = 0;
    h.last_size = size;
    h.last_value = value;
    h.have_last = true;
    return value;
}

// The four fields of a checkpoint line, each after optional blanks (line
// breaks too), whatever follows the last. False when one is missing or a
// port is not 0 to 65535.
struct CHECKPOINT_FIELDS {
    double elapsed = 0;
    double cpu = 0;
    int pf_host_port = 0;
    int rd_host_port = 0;
};

bool read_port_field(const char*& p, int& port) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno || v < 0 || v > MAX_PORT_NUMBER) return false;
    port = static_cast<int>(v);
    p = end;
    return true;
}

bool read_time_field(const char*& p, double& t) {
    char* end = nullptr;
    t = strtod(p, &end);
    if (end == p) return false;
    p = end;
    return true;
}

bool parse_checkpoint_line(const char* line, CHECKPOINT_FIELDS& f) {
    const char* p = line;
    return read_time_field(p, f.elapsed) && read_time_field(p, f.cpu) && read_port_field(p, f.pf_host_port) &&
           read_port_field(p, f.rd_host_port);
}

}  // namespace

int write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
    char line[CHECKPOINT_LINE_LEN];
    snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.rd_host_port);
    int rc = write_file_durably(CHECKPOINT_FILENAME, line);
    checkpoint_file_lags = rc != 0;
    if (rc) log_msg("%s could not be written: %s\n", CHECKPOINT_FILENAME, quernerror(rc));
    return rc;
}

bool checkpoint_file_current() {
    return !checkpoint_file_lags;
}

bool is_task_time(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= MAX_TASK_SECONDS;
}

void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm) {
    elapsed = 0;
    cpu = 0;
    vm.pf_host_port = 0;
    vm.rd_host_port = 0;
    FILE* f = nullptr;
    int rc = fopen_beneath(".", CHECKPOINT_FILENAME, f);
    if (rc == ERR_OPEN) log_msg("%s is not a regular file; the task starts as new.\n", CHECKPOINT_FILENAME);
    if (rc) return;
    char line[CHECKPOINT_LINE_LEN];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = '\0';
    CHECKPOINT_FIELDS fields;
    // Times that are no task times (nan, inf, negative, 1e300) would poison
    // every later sum and comparison and overflow every conversion to an
    // integer: such a file is as good as none.
    if (!parse_checkpoint_line(line, fields) || !is_task_time(fields.elapsed) || !is_task_time(fields.cpu)) return;
    elapsed = fields.elapsed;
    cpu = fields.cpu;
    vm.pf_host_port = fields.pf_host_port;
    vm.rd_host_port = fields.rd_host_port;
}

void read_fraction_done(double& fraction, VBOX_VM& vm) {
    // The guest writes this file, typically through the shared directory:
    // anything but a regular file beneath the slot directory, reached
    // without a link (which could show it any host file; a FIFO would block
    // the open and every read), counts as missing.
    off_t file_size = 0;
    int fd = progress_file(vm.fraction_done_filename, file_size);
    if (fd < 0) return;
    // Read every second: one read of the file's end, no stream around it.
    off_t start = file_size > FRACTION_DONE_WINDOW ? file_size - FRACTION_DONE_WINDOW : 0;
    char window[FRACTION_DONE_WINDOW + 1];
    ssize_t n = pread(fd, window, FRACTION_DONE_WINDOW, start);
    size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    fraction = progress_of_window(window, size);
}
