// The client's side of one task: start, the 0.1 s tick, the end and the
// restarts.
#include "standins/client/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "lib/soft_link.h"
#include "standins/client/app_log.h"
#include "standins/client/exit_status.h"

namespace {

constexpr double TICK = 0.1;                 // seconds between channel reads
constexpr double HEARTBEAT_PERIOD = 1.0;     // seconds between heartbeats
constexpr double STOP_GRACE = 10.0;          // seconds from "<quit/>" to SIGKILL
constexpr size_t MAX_TRICKLE_BYTES = 65536;  // read into the event; the file keeps all
constexpr size_t MAX_LOG_BYTES = 4 << 20;    // of one run's part of stderr.txt, read at its end
constexpr size_t MAX_LOG_LINES = 8;          // error, warning and note lines under the summary

// A count rather than a flag, so that the waiting loops can compare it with the value they last
// saw and tell a new signal from one already handled. It never goes back to zero. The handler
// writes it, hence volatile sig_atomic_t.
volatile sig_atomic_t signals_caught = 0;

// Only counts: very little else is allowed inside a signal handler. wait_for_exit and
// wait_before_restart notice the change on their next pass and do the real work there.
void on_stop_signal(int) {
    signals_caught = signals_caught + 1;
}

void install_stop_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // System calls such as a blocking read carry on after the handler instead of failing with
    // EINTR. nanosleep is not among them, so a signal still cuts a sleep short.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Splits the time into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000. Zero or a
// negative value returns at once, which wait_for_exit relies on when a tick took longer than TICK.
void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    // nanosleep puts the time still left back into ts, so the loop sleeps only the rest after an
    // interruption. Once a stop signal has been counted it gives up early instead, so the caller
    // can react.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        if (signals_caught) return;
    }
}

// Resident set of one process in bytes, 0 when unreadable.
double resident_bytes(pid_t pid) {
    // statm counts in pages, total size first and resident size second, hence the page size below:
    // 2560 resident pages of 4096 bytes make 10485760 bytes.
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * sysconf(_SC_PAGESIZE);
}

// Reads at most max_bytes from the start of the file. `ok` tells a file that cannot be opened
// (false) from an empty one (true, with empty text); the final resize cuts the buffer to the bytes
// actually read.
std::string read_text(const std::string& path, size_t max_bytes, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string text;
    if (!ok) return text;
    text.resize(max_bytes);
    in.read(&text[0], static_cast<std::streamsize>(max_bytes));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// stat follows symbolic links, so a link whose target is gone counts as missing, while a directory
// counts as existing.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// RUN_END.status has two meanings: the exit code when `exited` is set, otherwise the signal
// number. Check `exited` before reading it, as here: 3 gives "exit status 3" in one case and names
// signal 3 in the other.
std::string describe_exit(const RUN_END& end) {
    if (!end.exited) {
        return std::string("killed by signal ") + std::to_string(end.status) + " (" + strsignal(end.status) + ")";
    }
    return "exit status " + std::to_string(end.status);
}

// Gives finished JSON, "[]" for no items, so it has to go into a log line through add_raw.
std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) out += (i ? ",\"" : "\"") + json_escape(items[i]) + "\"";
    return out + "]";
}

}  // namespace

// Follows the shell's rule: a name with a slash is a path from the client's current directory, any
// other name is looked up in PATH. The result is made absolute because the child changes to the
// slot directory before execv, where a relative path would point somewhere else. With a slash,
// `path` is set even when the result is false.
bool find_program(const std::string& name, std::string& path) {
    // The regular-file test is needed because access with X_OK also succeeds on directories that
    // may be searched.
    auto executable = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    auto absolute = [](const std::string& p) {
        char cwd[4096];
        if (p[0] == '/' || !getcwd(cwd, sizeof cwd)) return p;
        return std::string(cwd) + "/" + p;
    };
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        path = absolute(name);
        return executable(path);
    }
    const char* env = getenv("PATH");
    std::stringstream dirs(env ? env : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory, so "/bin::/opt" tries /bin, then
        // ".", then /opt.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable(candidate)) {
            path = absolute(candidate);
            return true;
        }
    }
    return false;
}

// The marker has up to three lines: the delay in seconds, the reason, and the word "notice". Its
// mere presence makes the exit temporary, so an empty file means delay 0 and no notice. "30",
// "waiting", "notice" gives a delay of 30 s, that reason and notice set. Without the file `end`
// stays untouched.
bool read_temporary_exit_marker(const std::string& dir, RUN_END& end) {
    std::ifstream in(dir + "/" + TEMPORARY_EXIT_MARKER);
    if (!in) return false;
    end.temporary_exit = true;
    std::string line;
    end.delay = 0;
    if (std::getline(in, line)) end.delay = atoi(line.c_str());
    if (std::getline(in, line)) end.reason = line;
    if (std::getline(in, line)) end.notice = line == "notice";
    return true;
}

TASK_RUNNER::TASK_RUNNER(CLIENT_OPTIONS& opt, SLOT& slot, CLIENT_SHM& shm, EVENT_LOG& log, DISPLAY& display)
    : opt_(opt), slot_(slot), shm_(shm), log_(log), display_(display) {}

void TASK_RUNNER::note(const std::string& text) {
    display_.event(log_.now(), text);
}

// Called only after send_msg has accepted the message, so the log shows what went into a channel
// and not what is still queued.
void TASK_RUNNER::sent(const char* channel, const std::string& msg) {
    log_.write(JSON_LINE("sent").add("run", run_).add("channel", channel).add("raw", msg));
}

// Time since the start of this run without its suspended parts, both the finished ones and one
// still going on. Started at 10, 5 s suspended earlier, suspended again since 40: at 50 this gives
// 50 - 10 - 5 - 10 = 25. A negative suspended_since_ means not suspended.
double TASK_RUNNER::run_elapsed(double now) const {
    double e = now - run_start_ - suspended_total_;
    if (suspended_since_ >= 0) e -= now - suspended_since_;
    return e < 0 ? 0 : e;
}

namespace {

// Starts `program` with `argv` in `dir`, in its own process group (a Ctrl-C
// on the terminal reaches the client, which then asks the application to
// quit, as a client does) and with standard input from /dev/null. 0 and
// `pid`, or ERR_EXEC with `error` saying why (a failed exec included: the
// child reports it through a close-on-exec pipe that a successful exec
// closes, so the parent reads end of file).
int spawn_in_slot(const std::string& program, const std::vector<std::string>& args, const std::string& dir, pid_t& pid,
                  std::string& error) {
    // Built before the fork, so the child has nothing to allocate. The pointers borrow from
    // `program` and `args`; execv does not write through them, which makes the casts acceptable.
    // argv[0] is the resolved path, not the name as it was typed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < args.size(); i++) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return ERR_EXEC;
    }
    pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return ERR_EXEC;
    }
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever of them runs first.
        // wait_for_exit kills by group and needs it there. The parent's call may fail once the
        // child has passed its exec, but by then the child has done it.
        setpgid(0, 0);
        // Until the exec the child still has the client's handlers, which would merely count a
        // signal in the child's own copy of the counter. With the default action a signal ends it.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int err = 0;
        if (chdir(dir.c_str()) != 0) {
            err = errno;
        } else {
            // The descriptor itself closes at the exec, but the copy dup2 makes on standard input
            // does not inherit that flag and stays open for the application.
            int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv failed, as a successful one does not return.
            err = errno;
        }
        ssize_t n = write(fds[1], &err, sizeof err);
        (void)n;
        // _exit and not exit: the child holds copies of the client's unwritten stdio buffers, and
        // exit would flush them a second time.
        _exit(127);
    }
    setpgid(pid, pid);
    // The parent must drop its own write end before reading. While it is open the pipe still has a
    // writer, and after a successful exec the read would wait forever.
    close(fds[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(fds[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    // A whole int arrived, so the child reported a failure and is about to end; waitpid collects
    // it so that no zombie remains. After a successful exec the read returns 0 bytes.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        waitpid(pid, nullptr, 0);
        error = "cannot start " + args[0] + ": " + strerror(child_errno);
        return ERR_EXEC;
    }
    return 0;
}

}  // namespace

// Order matters: begin_run sets run_ and pid_, which announce_start then logs. When the program
// cannot be found or started, neither is called, so a failed start does not count as a run.
int TASK_RUNNER::start_app(std::string& error) {
    std::string program;
    if (!find_program(opt_.app_argv[0], program)) {
        error = "cannot start " + opt_.app_argv[0] + ": no such executable program";
        return ERR_EXEC;
    }
    pid_t pid;
    if (spawn_in_slot(program, opt_.app_argv, slot_.dir, pid, error)) return ERR_EXEC;
    begin_run(pid);
    announce_start(program);
    return 0;
}

// Resets what belongs to one run. The totals for the summary, the network setting and the largest
// memory size are left alone and carry on over restarts.
void TASK_RUNNER::begin_run(pid_t pid) {
    pid_ = pid;
    run_++;
    double now = log_.now();
    run_start_ = now;
    // Set by the first run only. tick measures the times of scripted actions from here, so a
    // restart does not make the script begin again.
    if (first_start_ < 0) first_start_ = now;
    suspended_since_ = -1;
    suspended_total_ = 0;
    quit_sent_ = false;
    network_available_sent_ = false;
    // Far enough in the past that the first tick of the run sends a heartbeat at once instead of
    // waiting a full period.
    last_heartbeat_ = -1e9;
    // Messages queued for the previous run are dropped: a leftover "<quit/>" would stop the new
    // run right away.
    pending_control_.clear();
    pending_trickle_down_.clear();
    // read_run_log starts reading at this offset, so error lines of earlier runs are not used to
    // explain the end of this one.
    log_size_at_start_ = file_size(slot_.dir + "/" + APP_LOG_FILENAME);
    // Negative means that no checkpoint time has been reported in this run; note_checkpoint then
    // takes the first one as its baseline.
    last_checkpoint_cpu_ = -1;
    // The figures the application reported last stay on show until the new
    // run reports its own; what belonged to the old run goes.
    view_.run = run_;
    view_.vm_pid = 0;
    view_.suspended = false;
    view_.note.clear();
}

void TASK_RUNNER::announce_start(const std::string& program) {
    std::string args = "[";
    for (size_t i = 0; i < opt_.app_argv.size(); i++) {
        args += (i ? ",\"" : "\"") + json_escape(opt_.app_argv[i]) + "\"";
    }
    args += "]";
    // The time log_.write returns is used for the timeline entry too, so the drawing and the log
    // agree. The other handlers do the same.
    double t =
        log_.write(JSON_LINE("app_started").add("run", run_).add("pid", static_cast<int>(pid_)).add_raw("argv", args));
    if (run_ > 1) timeline_.restarts.push_back({t, run_, "restart: run " + std::to_string(run_)});
    note("started " + program + " (run " + std::to_string(run_) + ", pid " + std::to_string(pid_) + ")");
}

void TASK_RUNNER::handle_app_status(const char* msg) {
    APP_STATUS_REPORT r;
    parse_app_status(msg, r);
    JSON_LINE values("");
    if (r.has_current_cpu_time) values.add("current_cpu_time", r.current_cpu_time);
    if (r.has_checkpoint_cpu_time) values.add("checkpoint_cpu_time", r.checkpoint_cpu_time);
    if (r.has_fraction_done) values.add("fraction_done", r.fraction_done);
    if (r.has_other_pid) values.add("other_pid", r.other_pid);
    if (r.has_bytes_sent) values.add("bytes_sent", r.bytes_sent);
    if (r.has_bytes_received) values.add("bytes_received", r.bytes_received);
    if (r.want_network) values.add("want_network", true);
    double t = log_.write(JSON_LINE("received")
                              .add("run", run_)
                              .add("channel", "app_status")
                              .add("raw", msg)
                              .add_raw("values", values.str()));
    if (r.has_fraction_done) timeline_.fraction_done.push_back({t, r.fraction_done, run_});
    if (r.has_current_cpu_time) timeline_.cpu_time.push_back({t, r.current_cpu_time, run_});
    note_checkpoint(r);

    if (r.has_current_cpu_time) view_.cpu_time = r.current_cpu_time;
    if (r.has_checkpoint_cpu_time) view_.checkpoint_cpu_time = r.checkpoint_cpu_time;
    if (r.has_fraction_done) {
        view_.has_fraction = true;
        view_.fraction_done = r.fraction_done;
    }
    if (r.has_other_pid) view_.vm_pid = r.other_pid;
    if (r.has_bytes_sent) view_.bytes_sent = r.bytes_sent;
    if (r.has_bytes_received) view_.bytes_received = r.bytes_received;
    if (r.want_network && !network_suspended_ && !network_available_sent_) {
        pending_control_.push_back("<network_available/>");
        network_available_sent_ = true;
    }
}

// The client sees a checkpoint as a rise of the checkpoint CPU time from
// one report of a run to the next; the first report of a run only carries
// what the run started from.
void TASK_RUNNER::note_checkpoint(const APP_STATUS_REPORT& r) {
    if (!r.has_checkpoint_cpu_time) return;
    double previous = last_checkpoint_cpu_;
    // Stored before the test, so each report is compared with the one just before it, even after a
    // fall. Reports of 50, 50 and 62.5 count one checkpoint, at 62.5; a drop to 40 counts none,
    // but 45 after it does.
    last_checkpoint_cpu_ = r.checkpoint_cpu_time;
    if (previous < 0 || r.checkpoint_cpu_time <= previous) return;
    checkpoints_seen_++;
    double t = log_.write(JSON_LINE("checkpoint").add("run", run_).add("checkpoint_cpu_time", r.checkpoint_cpu_time));
    char text[96];
    snprintf(text, sizeof text, "checkpoint at %.1f s (run %d, checkpoint CPU %.1f s)", t, run_, r.checkpoint_cpu_time);
    timeline_.checkpoints.push_back({t, run_, text});
    note(text);
}

// Moves the announced file out of the slot under the next number. trickles_collected_ is not reset
// between runs, so trickle_up_3.xml may come from a later run than trickle_up_2.xml. The number is
// used up only when the move succeeds.
void TASK_RUNNER::collect_trickle() {
    std::string src = slot_.dir + "/" + TRICKLE_UP_FILENAME;
    bool ok;
    // Read before the move, while the file is still at its known place. The variety is searched in
    // this part only, so it has to stand within the first MAX_TRICKLE_BYTES.
    std::string text = read_text(src, MAX_TRICKLE_BYTES, ok);
    if (!ok) {
        log_.write(JSON_LINE("trickle_missing").add("run", run_).add("file", src));
        note("trickle-up announced but " + std::string(TRICKLE_UP_FILENAME) + " is missing");
        return;
    }
    std::string variety;
    element_text(text.c_str(), "variety", variety);
    char name[64];
    snprintf(name, sizeof name, "trickle_up_%d.xml", trickles_collected_ + 1);
    std::string dst = slot_.trickle_dir + "/" + name;
    // A move and not a copy: it takes the file out of the slot, so a later announcement cannot
    // collect the same one again.
    int rc = quern_rename(src.c_str(), dst.c_str());
    if (rc) {
        log_.write(JSON_LINE("trickle_missing").add("run", run_).add("file", src).add("error", quernerror(rc)));
        note("cannot move " + src + " to " + dst + " (" + quernerror(rc) + ")");
        return;
    }
    trickles_collected_++;
    double t = log_.write(
        JSON_LINE("trickle_collected").add("run", run_).add("file", dst).add("variety", variety).add("text", text));
    timeline_.trickles.push_back({t, run_, "trickle-up '" + variety + "' at " + std::to_string(int(t)) + " s"});
    note("trickle-up collected: variety '" + variety + "' -> " + dst);
}

// Each upload request is a file in the slot whose name is a prefix plus the logical name. For each
// one a status file is written and the request removed, then a single message tells the
// application to look.
void TASK_RUNNER::answer_uploads() {
    DIR* d = opendir(slot_.dir.c_str());
    if (!d) return;
    // The names are collected first because the loop below creates and deletes files in this same
    // directory, and readdir does not promise consistent results while that happens.
    std::vector<std::string> requests;
    size_t prefix = strlen(UPLOAD_REQUEST_PREFIX);
    while (dirent* e = readdir(d)) {
        // The second test skips a file named exactly like the prefix, which would give an empty
        // logical name.
        if (strncmp(e->d_name, UPLOAD_REQUEST_PREFIX, prefix) == 0 && e->d_name[prefix]) {
            requests.push_back(e->d_name + prefix);
        }
    }
    closedir(d);
    for (const std::string& name : requests) {
        // A status given in the options answers every request as it is. Otherwise the answer
        // depends on the file: 0 when it exists, ERR_FILE_MISSING when it does not.
        int status = opt_.upload_status;
        if (!opt_.upload_status_given) {
            // The logical name may be a soft-link file; the upload needs the
            // file it points at (relative paths are relative to the slot).
            // An empty link points at nothing.
            std::string logical = slot_.dir + "/" + name;
            std::string path;
            quern_resolve_filename_s(logical.c_str(), path);
            if (path != logical && !path.empty() && path[0] != '/') path = slot_.dir + "/" + path;
            status = !path.empty() && file_exists(path) ? 0 : ERR_FILE_MISSING;
        }
        std::string status_file = slot_.dir + "/" + UPLOAD_STATUS_PREFIX + name;
        // The status goes to disk before the request is deleted. If the write fails the request
        // stays, and as every call scans the whole directory, the next announcement tries it
        // again.
        int rc = write_file_durably(status_file.c_str(), upload_status_text(status));
        if (rc) {
            note("cannot write " + status_file + " (" + quernerror(rc) + ")");
            continue;
        }
        unlink((slot_.dir + "/" + UPLOAD_REQUEST_PREFIX + name).c_str());
        uploads_answered_++;
        log_.write(JSON_LINE("upload_answered").add("run", run_).add("name", name).add("status", status));
        note("upload of '" + name + "' answered with status " + std::to_string(status));
    }
    // One message covers the whole batch: three requests found together queue one
    // "<upload_file_status/>".
    if (!requests.empty()) pending_trickle_down_.push_back("<upload_file_status/>");
}

void TASK_RUNNER::handle_trickle_up(const char* msg) {
    log_.write(JSON_LINE("received").add("run", run_).add("channel", "trickle_up").add("raw", msg));
    // Two separate tests, since one message may carry both elements.
    if (strstr(msg, "<have_new_trickle_up/>")) collect_trickle();
    if (strstr(msg, "<have_new_upload_file/>")) answer_uploads();
}

void TASK_RUNNER::handle_graphics_info(const char* msg) {
    log_.write(JSON_LINE("received").add("run", run_).add("channel", "graphics_info").add("raw", msg));
    const char* kinds[] = {"web_graphics_url", "remote_desktop_addr"};
    for (const char* kind : kinds) {
        std::string value;
        if (!element_text(msg, kind, value)) continue;
        log_.write(JSON_LINE("announcement").add("run", run_).add("kind", kind).add("value", value));
        note(std::string(kind) + ": " + value);
    }
}

// Takes at most one message from each channel per call, in step with an application that is served
// once per tick. Handlers may queue replies, which send_pending delivers later. Does nothing
// without a shared memory segment.
void TASK_RUNNER::read_channels() {
    if (!shm_.segment) return;
    char buf[MSG_CHANNEL_SIZE];
    if (shm_.segment->app_status.get_msg(buf)) handle_app_status(buf);
    if (shm_.segment->trickle_up.get_msg(buf)) handle_trickle_up(buf);
    if (shm_.segment->graphics_info.get_msg(buf)) handle_graphics_info(buf);
}

// The common path for keys and scripted actions. It logs the action, updates the state at once and
// only queues the message; send_pending delivers it when the channel is free. `changes` matters
// for ACTION_REREAD alone.
void TASK_RUNNER::perform(CLIENT_ACTION_KIND kind, const std::vector<INIT_DATA_CHANGE>& changes, const char* source) {
    double now =
        log_.write(JSON_LINE("action").add("run", run_).add("action", action_name(kind)).add("source", source));
    note(std::string(action_name(kind)) + " (" + source + ")");
    switch (kind) {
        case ACTION_SUSPEND:
            // A second suspend keeps the first start time; overwriting it would count the time
            // already spent suspended as running time.
            if (suspended_since_ < 0) suspended_since_ = now;
            view_.suspended = true;
            timeline_.suspend(now);
            pending_control_.push_back("<suspend/>");
            break;
        case ACTION_RESUME:
            // Suspended at 20 and resumed at 35 adds 15 s. A resume without a suspend adds
            // nothing, though the message is still queued.
            if (suspended_since_ >= 0) suspended_total_ += now - suspended_since_;
            suspended_since_ = -1;
            view_.suspended = false;
            timeline_.resume(now);
            pending_control_.push_back("<resume/>");
            break;
        case ACTION_QUIT:
            // classify looks at this later: an exit with status 0 and no marker then counts as a
            // restartable stop and not as a missing finish. An abort does not set it.
            quit_sent_ = true;
            pending_control_.push_back("<quit/>");
            break;
        case ACTION_ABORT:
            pending_control_.push_back("<abort/>");
            break;
        case ACTION_REREAD: {
            // The file is written before the message is queued, so the application finds the new
            // contents when it rereads. The changes stay in slot_.aid and so are part of later
            // rewrites as well. The R key passes no changes and just writes the current
            // description again.
            apply_init_data_changes(slot_.aid, changes);
            std::string error;
            if (write_slot_init_data(slot_, error)) {
                log_.write(JSON_LINE("error").add("run", run_).add("message", error));
                note(error);
            }
            pending_control_.push_back("<reread_app_info/>");
            break;
        }
        case ACTION_NETWORK_OFF:
            // No control message here: the application learns of it from the next heartbeat, which
            // carries the network state.
            network_suspended_ = true;
            break;
        case ACTION_NETWORK_ON:
            network_suspended_ = false;
            pending_control_.push_back("<network_available/>");
            break;
        case ACTION_STOP_HEARTBEAT:
            // Stays in force until prepare_restart clears it.
            heartbeat_stopped_ = true;
            if (slot_.aid.client_pid != 0) {
                note("note: client_pid is set, so the application watches that process, not heartbeats");
            }
            break;
    }
    view_.network_suspended = network_suspended_;
    view_.heartbeat_stopped = heartbeat_stopped_;
}

void TASK_RUNNER::send_pending() {
    // A message leaves its queue only when send_msg has taken it. While the channel is occupied
    // the rest wait, so nothing is lost and the order holds: a "<suspend/>" and "<resume/>" queued
    // together need at least two ticks.
    if (!shm_.segment) return;
    // One message per channel and tick: the application takes one per tick.
    if (!pending_control_.empty() && shm_.segment->control_request.send_msg(pending_control_.front().c_str())) {
        sent("control_request", pending_control_.front());
        pending_control_.pop_front();
    }
    if (!pending_trickle_down_.empty() && shm_.segment->trickle_down.send_msg(pending_trickle_down_.front().c_str())) {
        sent("trickle_down", pending_trickle_down_.front());
        pending_trickle_down_.pop_front();
    }
}

void TASK_RUNNER::send_heartbeat() {
    if (!shm_.segment) return;
    double wss = resident_bytes(pid_);
    // The maximum is kept over restarts. An unreadable size counts as 0 and cannot lower it.
    if (wss > max_wss_) max_wss_ = wss;
    std::string msg = heartbeat_message(wss, max_wss_, network_suspended_);
    // An unread heartbeat means the application has stopped reading; the
    // next one waits rather than overwriting it.
    if (shm_.segment->heartbeat.send_msg(msg.c_str())) sent("heartbeat", msg);
}

void TASK_RUNNER::handle_key(int key) {
    // A shared empty list: no key carries init data changes. Static, so that it is not built anew
    // for each key.
    static const std::vector<INIT_DATA_CHANGE> none;
    switch (key) {
        case 's':
            perform(ACTION_SUSPEND, none, "key");
            break;
        case 'r':
            perform(ACTION_RESUME, none, "key");
            break;
        case 'q':
            perform(ACTION_QUIT, none, "key");
            break;
        case 'a':
            perform(ACTION_ABORT, none, "key");
            break;
        case 'n':
            perform(network_suspended_ ? ACTION_NETWORK_ON : ACTION_NETWORK_OFF, none, "key");
            break;
        case 'h':
            perform(ACTION_STOP_HEARTBEAT, none, "key");
            break;
        case 'R':
            perform(ACTION_REREAD, none, "key");
            break;
        default:
            break;
    }
}

void TASK_RUNNER::update_display(double now) {
    view_.elapsed = run_elapsed(now);
    display_.status(view_);
}

// Reading comes first and sending after the script, so that replies and actions of this tick can
// go out in the same tick if the channel is free.
void TASK_RUNNER::tick(double now) {
    read_channels();
    for (SCRIPTED_ACTION& a : opt_.actions) {
        // Each action runs once, timed from the first start: with that at 2 s, an action at 30 is
        // due when the clock reads 32. No ticks happen between two runs, so one that falls due in
        // the pause is performed in the first tick of the next run.
        if (!a.done && now - first_start_ >= a.at) {
            a.done = true;
            perform(a.kind, a.changes, "script");
        }
    }
    send_pending();
    if (!heartbeat_stopped_ && now - last_heartbeat_ >= HEARTBEAT_PERIOD) {
        send_heartbeat();
        // Set even when the channel was still full, so the next attempt comes after a full period
        // and not on the next tick.
        last_heartbeat_ = now;
    }
    update_display(now);
}

// Only prepares the stop: the next tick sends the quit, and wait_for_exit kills the application if
// it is still there at the deadline. Called at 100 s, the deadline is 110 s. The caller sets
// stop_code_ beforehand, which later decides the result.
void TASK_RUNNER::stop_app(const char* why) {
    log_.write(JSON_LINE("stopping").add("run", run_).add("reason", why));
    note(std::string("stopping the application (") + why + "): quit, then kill after " +
         std::to_string(static_cast<int>(STOP_GRACE)) + " s");
    // The quit goes first; anything still queued is moot now.
    pending_control_.clear();
    pending_control_.push_back("<quit/>");
    quit_sent_ = true;
    stop_deadline_ = log_.now() + STOP_GRACE;
}

// What this run wrote to stderr.txt decides how its exit status reads.
void TASK_RUNNER::read_run_log(RUN_END& end) {
    std::string path = slot_.dir + "/" + APP_LOG_FILENAME;
    std::string text = read_log_since(path, log_size_at_start_, MAX_LOG_BYTES);
    end.log_written = !text.empty();
    APP_LOG_DIGEST digest = digest_app_log(text, MAX_LOG_LINES);
    end.log_lines = digest.lines;
    if (!end.exited) {
        end.why = describe_exit(end);
        return;
    }
    const FAILED_COMMAND& failed = digest.failed_command;
    // The run ended with the code of a command VirtualBox refused: the
    // command and its answer say why, not what the code means elsewhere.
    if (failed.found && digest.has_finish_value && failed.code == digest.finish_value &&
        (digest.finish_value & 0xff) == end.status && !failed.command.empty()) {
        end.why = explain_failed_command(end.status, digest.finish_value, failed.command, failed.telling_line);
        return;
    }
    end.why = explain_exit_status(end.status, digest.has_finish_value ? &digest.finish_value : nullptr);
}

// Collects the facts about the end of a run, logs them and leaves the decision to classify. It
// uses pid_ and run_, so run() clears pid_ only afterwards.
RUN_END TASK_RUNNER::examine_end(int wait_status) {
    RUN_END end;
    double now = log_.now();
    JSON_LINE exited("app_exited");
    exited.add("run", run_).add("pid", static_cast<int>(pid_));
    if (WIFEXITED(wait_status)) {
        end.exited = true;
        end.status = WEXITSTATUS(wait_status);
        exited.add("exit_status", end.status);
    } else {
        end.status = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
        exited.add("signal", end.status);
    }
    // run_time includes the time spent suspended, elapsed does not.
    exited.add("run_time", now - run_start_).add("elapsed", run_elapsed(now));
    double t = log_.write(exited);
    // Has to come before the timeline entry below, which uses the end.why it fills in.
    read_run_log(end);
    note("application exited: " + describe_exit(end));
    timeline_.exits.push_back({t, run_, "run " + std::to_string(run_) + " ended: " + end.why});

    if (file_exists(slot_.dir + "/" + FINISH_MARKER)) {
        end.finish_marker = true;
        log_.write(JSON_LINE("marker").add("run", run_).add("name", FINISH_MARKER));
        note(std::string("marker ") + FINISH_MARKER);
    }
    if (read_temporary_exit_marker(slot_.dir, end)) {
        log_.write(JSON_LINE("marker")
                       .add("run", run_)
                       .add("name", TEMPORARY_EXIT_MARKER)
                       .add("delay", end.delay)
                       .add("reason", end.reason)
                       .add("notice", end.notice));
        note(std::string("marker ") + TEMPORARY_EXIT_MARKER + ": delay " + std::to_string(end.delay) + " s" +
             (end.reason.empty() ? "" : ", reason '" + end.reason + "'") + (end.notice ? ", notice" : ""));
    }
    std::string lock = slot_.dir + "/" + LOCKFILE_NAME;
    end.lockfile_exists = file_exists(lock);
    // The application has ended by now, so a positive holder points to another process that still
    // uses the slot.
    end.lock_holder = lock_holder(lock);
    log_.write(JSON_LINE("lockfile")
                   .add("run", run_)
                   .add("exists", end.lockfile_exists)
                   .add("locked", end.lock_holder != 0)
                   .add("holder", end.lock_holder));
    if (end.lock_holder > 0) {
        note("warning: " + std::string(LOCKFILE_NAME) + " is still locked by process " +
             std::to_string(end.lock_holder));
    } else if (end.lock_holder < 0) {
        note("warning: cannot test " + std::string(LOCKFILE_NAME));
    }
    return end;
}

// The order of the tests is the rule. A signal comes first, since status is then a signal number.
// A nonzero status outweighs both markers. A temporary exit wins over a finish marker, so a run
// that left both is restarted. Only an exit with 0 and no marker depends on whether a quit was
// sent.
TASK_RUNNER::OUTCOME TASK_RUNNER::classify(const RUN_END& end) const {
    if (!end.exited) return RUN_SIGNALED;
    if (end.status != 0) return RUN_FAILED;
    if (end.temporary_exit) return RUN_RESTARTABLE;
    if (end.finish_marker) return RUN_FINISHED;
    // An application told to quit may just exit; the client restarts it.
    if (quit_sent_) return RUN_RESTARTABLE;
    return RUN_NO_FINISH;
}

// Returns true when the delay has passed. On a signal or the timeout it sets stop_code_ and
// returns false, and run() ends with a summary. No application is running here, so there is
// nothing to ask to quit.
bool TASK_RUNNER::wait_before_restart(double delay) {
    log_.write(JSON_LINE("restart_scheduled").add("run", run_).add("delay", delay));
    note("restarting in " + std::to_string(static_cast<int>(std::ceil(delay))) + " s");
    double until = log_.now() + delay;
    int seen = signals_caught;
    while (true) {
        double now = log_.now();
        if (signals_caught != seen) {
            stop_code_ = CLIENT_EXIT_INTERRUPTED;
            return false;
        }
        // The limit is compared with the log's clock and thus covers all runs and pauses together,
        // not each run. Zero or less means no limit.
        if (opt_.timeout > 0 && now >= opt_.timeout) {
            stop_code_ = CLIENT_EXIT_TIMEOUT;
            return false;
        }
        if (now >= until) return true;
        char buf[64];
        // Rounded up, so 2.3 s left reads "3 s" and the display does not show 0 while time
        // remains.
        snprintf(buf, sizeof buf, "restarting in %.0f s", std::ceil(until - now));
        view_.note = buf;
        display_.status(view_);
        // The last sleep is cut to the time left, so the restart is not late by up to a tick.
        sleep_seconds(std::min(TICK, until - now));
    }
}

// The end of each path on which the application was started at least once. It closes the timeline,
// logs and prints the result, draws the report if asked, and returns `code` unchanged for run() to
// pass on. The explanation of the last run is added only when the task did not finish.
int TASK_RUNNER::summary(int code, const std::string& text, const RUN_END* end) {
    display_.finish();
    double t = log_.now();
    timeline_.close(t);
    bool explain = end && code != CLIENT_EXIT_FINISHED;
    JSON_LINE line("summary");
    line.add("exit_code", code)
        .add("result", text)
        .add("runs", run_)
        .add("trickles", trickles_collected_)
        .add("uploads", uploads_answered_)
        .add("checkpoints", checkpoints_seen_)
        .add("fraction_done", view_.fraction_done)
        .add("cpu_time", view_.cpu_time);
    if (explain) line.add("why", end->why).add_raw("log_lines", json_array(end->log_lines));
    log_.write(line);
    printf(
        "quern-client: %s after %d run%s; fraction done %.1f%%, CPU %.1f s, %d checkpoint%s, %d trickle%s, "
        "%d upload%s; exit %d\n",
        text.c_str(), run_, run_ == 1 ? "" : "s", view_.fraction_done * 100, view_.cpu_time, checkpoints_seen_,
        checkpoints_seen_ == 1 ? "" : "s", trickles_collected_, trickles_collected_ == 1 ? "" : "s", uploads_answered_,
        uploads_answered_ == 1 ? "" : "s", code);
    if (explain) {
        std::string log_path = slot_.dir + "/" + APP_LOG_FILENAME;
        // "exit status 0" or a signal's name tell no more than the line above.
        if (end->why != describe_exit(*end)) printf("  %s\n", end->why.c_str());
        if (!end->log_lines.empty()) {
            printf("  last error, warning and note lines of %s:\n", log_path.c_str());
            for (const std::string& l : end->log_lines) printf("    %s\n", l.c_str());
        } else if (end->log_written) {
            printf("  %s holds no error, warning or note line of this run\n", log_path.c_str());
        } else {
            printf("  the application wrote nothing to %s\n", log_path.c_str());
        }
    }
    fflush(stdout);
    // Comes after timeline_.close above. A failure to write the report is logged and printed but
    // does not change the exit code.
    if (!opt_.report_file.empty()) write_report(text);
    return code;
}

void TASK_RUNNER::write_report(const std::string& result) {
    std::string title = std::string(slot_.aid.result_name) + ": " + result;
    int rc = write_file_durably(opt_.report_file.c_str(), timeline_svg(timeline_, title));
    if (rc) {
        log_.write(JSON_LINE("error").add("message", "cannot write the report " + opt_.report_file));
        fprintf(stderr, "quern-client: error: cannot write the report %s (%s)\n", opt_.report_file.c_str(),
                quernerror(rc));
        return;
    }
    log_.write(JSON_LINE("report_written").add("file", opt_.report_file));
    printf("quern-client: timeline drawn in %s\n", opt_.report_file.c_str());
    fflush(stdout);
}

int TASK_RUNNER::run() {
    install_stop_handlers();
    TERMINAL_KEYS keys;
    if (keys.active()) {
        note("keys: s suspend, r resume, q quit, a abort, n network, h stop heartbeat, R reread");
    }
    int restarts_left = opt_.restarts;
    seen_signals_ = signals_caught;
    while (true) {
        std::string error;
        if (start_app(error)) {
            display_.finish();
            log_.write(JSON_LINE("error").add("message", error));
            fprintf(stderr, "quern-client: error: %s\n", error.c_str());
            return CLIENT_EXIT_SETUP;
        }
        int wait_status = wait_for_exit(keys);
        read_channels();  // what the application said last
        RUN_END end = examine_end(wait_status);
        pid_ = -1;
        stop_deadline_ = -1;
        if (stop_code_) {
            return summary(stop_code_, stop_code_ == CLIENT_EXIT_TIMEOUT ? "timeout" : "interrupted", &end);
        }
        switch (classify(end)) {
            case RUN_FINISHED:
                return summary(CLIENT_EXIT_FINISHED, "task finished", &end);
            case RUN_FAILED:
                return summary(CLIENT_EXIT_TASK_FAILED, "task failed with " + describe_exit(end), &end);
            case RUN_SIGNALED:
                return summary(CLIENT_EXIT_SIGNALED, "application " + describe_exit(end), &end);
            case RUN_NO_FINISH:
                // As a real client does: a task that left without either
                // marker is started again while restarts are left.
                if (restarts_left <= 0) {
                    return summary(CLIENT_EXIT_NO_FINISH, "application exited with 0 but left no finish marker", &end);
                }
                break;
            case RUN_RESTARTABLE:
                break;
        }
        if (restarts_left <= 0) return summary(CLIENT_EXIT_TEMPORARY, describe_stop(end) + ", no restarts left", &end);
        restarts_left--;
        double delay = opt_.restart_delay >= 0 ? opt_.restart_delay : end.delay;
        if (!wait_before_restart(delay)) {
            return summary(stop_code_, stop_code_ == CLIENT_EXIT_TIMEOUT ? "timeout" : "interrupted", &end);
        }
        prepare_restart();
    }
}

// The main loop while the application runs, one pass per TICK. Each pass checks for the exit, then
// signals, the timeout and the kill deadline, then handles keys and the channels. It returns the
// raw status for examine_end.
int TASK_RUNNER::wait_for_exit(TERMINAL_KEYS& keys) {
    int wait_status = 0;
    while (true) {
        double now = log_.now();
        // WNOHANG keeps the loop going while the application runs. ECHILD means there is no such
        // child to wait for, and without that test the loop would never end.
        pid_t r = waitpid(pid_, &wait_status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) return wait_status;
        if (signals_caught != seen_signals_) {
            seen_signals_ = signals_caught;
            // The first signal starts an orderly stop. If a stop is already under way, also one
            // caused by the timeout, the deadline moves to now and the test below kills in this
            // same pass.
            if (!stop_code_) {
                stop_code_ = CLIENT_EXIT_INTERRUPTED;
                stop_app("interrupted");
            } else {
                stop_deadline_ = now;  // second signal: no more grace
            }
        }
        if (opt_.timeout > 0 && now >= opt_.timeout && !stop_code_) {
            stop_code_ = CLIENT_EXIT_TIMEOUT;
            stop_app("timeout");
        }
        if (stop_deadline_ >= 0 && now >= stop_deadline_) {
            log_.write(JSON_LINE("killed").add("run", run_).add("pid", static_cast<int>(pid_)));
            note("killing the application's process group");
            // The negative pid addresses the whole process group set up in spawn_in_slot, so
            // children the application started in it are killed too.
            kill(-pid_, SIGKILL);
            // Cleared so that the kill is not repeated on every pass; the loop goes on until
            // waitpid reports the end.
            stop_deadline_ = -1;
        }
        for (int key; (key = keys.poll_key()) >= 0;) handle_key(key);
        tick(now);
        // Sleeps only what is left of the tick: after 0.03 s of work 0.07 s remain, which keeps
        // the passes about TICK apart.
        double spent = log_.now() - now;
        sleep_seconds(TICK - spent);
    }
}

// Called only for a restartable end. classify gives that for a temporary exit or a sent quit, so
// without the marker it was a quit.
std::string TASK_RUNNER::describe_stop(const RUN_END& end) const {
    if (!end.temporary_exit) return "quit";
    return "temporary exit (delay " + std::to_string(end.delay) + " s" +
           (end.reason.empty() ? "" : ", reason '" + end.reason + "'") + ")";
}

void TASK_RUNNER::prepare_restart() {
    // Left in place, the marker would make the next run's exit with status 0 look temporary again.
    unlink((slot_.dir + "/" + TEMPORARY_EXIT_MARKER).c_str());
    // Only a generated description is updated here; one taken from a file keeps its CPU time. The
    // comparison lets the value only grow: from 0 with a checkpoint at 120 it becomes 120, and a
    // lower checkpoint changes nothing.
    if (slot_.init_data_generated && view_.checkpoint_cpu_time > slot_.aid.wu_cpu_time) {
        // As the client does: the next run starts from the CPU time of the
        // last checkpoint.
        slot_.aid.wu_cpu_time = view_.checkpoint_cpu_time;
        std::string werr;
        // A failed write is only shown; the restart goes ahead.
        if (write_slot_init_data(slot_, werr)) note(werr);
    }
    // A live client again (a stopped heartbeat played a dead one).
    heartbeat_stopped_ = false;
    shm_.reset();
}
