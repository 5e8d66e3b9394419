// Running one task in a prepared slot, as the client does.
//
// TASK_RUNNER starts the application in the slot (its own process group,
// standard input from /dev/null, standard output and error inherited),
// then ticks every 0.1 s: it reads the application's channels and clears
// them, collects trickle-up files, answers upload requests, sends a
// heartbeat once a second and the scripted or keyed control messages. When
// the application has exited it reads the exit status, the marker files
// and the lock file, and restarts the task after a temporary exit while
// restarts are left. run() returns the client's exit status (CLIENT_EXIT).
// A task that does not finish is explained under the summary: its exit
// status decoded and the last error, warning and note lines of the
// application's log. With --report the timeline is drawn at the end.
//
// The runner borrows the options, the slot, the segment, the event log and
// the display; the caller owns them and keeps them alive during run().
// Main thread only; SIGINT and SIGTERM are caught while run() is active.
#ifndef QUERN_STANDINS_CLIENT_TASK_H
#define QUERN_STANDINS_CLIENT_TASK_H

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "standins/client/client_messages.h"
#include "standins/client/client_options.h"
#include "standins/client/client_shm.h"
#include "standins/client/display.h"
#include "standins/client/event_log.h"
#include "standins/client/slot.h"
#include "standins/client/timeline.h"

// How one run of the application ended.
struct RUN_END {
    bool exited = false;  // normal exit (else killed by a signal)
    int status = 0;       // exit status, or the signal number
    bool finish_marker = false;
    bool temporary_exit = false;
    int delay = 0;  // seconds, from the temporary-exit marker
    std::string reason;
    bool notice = false;
    bool lockfile_exists = false;
    int lock_holder = 0;                 // process still holding the lock, 0 none
    std::string why;                     // the exit status or signal explained
    bool log_written = false;            // the run added to stderr.txt
    std::vector<std::string> log_lines;  // its last error, warning and note lines
};

// Reads "quern_temporary_exit" in `dir`: delay, optional reason, optional
// "notice" line. False when the file is missing.
bool read_temporary_exit_marker(const std::string& dir, RUN_END& end);

// Finds the program the way exec does: a name with a slash as a path (made
// absolute, since the application starts in the slot), otherwise the first
// executable file of that name on PATH. False when there is none.
bool find_program(const std::string& name, std::string& path);

class TASK_RUNNER {
public:
    TASK_RUNNER(CLIENT_OPTIONS& opt, SLOT& slot, CLIENT_SHM& shm, EVENT_LOG& log, DISPLAY& display);
    int run();

private:
    enum OUTCOME { RUN_FINISHED, RUN_RESTARTABLE, RUN_FAILED, RUN_NO_FINISH, RUN_SIGNALED };

    // Starts the application for the next run; ERR_EXEC with `error`.
    int start_app(std::string& error);
    // The bookkeeping of a run that has just started, and its event.
    void begin_run(pid_t pid);
    void announce_start(const std::string& program);
    // Ticks until the application has exited; its wait status.
    int wait_for_exit(TERMINAL_KEYS& keys);
    // "quit", or the temporary exit with its delay and reason.
    std::string describe_stop(const RUN_END& end) const;
    // What changes in the slot and the segment between two runs.
    void prepare_restart();
    void tick(double now);
    void read_channels();
    void handle_app_status(const char* msg);
    void handle_trickle_up(const char* msg);
    void handle_graphics_info(const char* msg);
    void collect_trickle();
    void answer_uploads();
    void perform(CLIENT_ACTION_KIND kind, const std::vector<INIT_DATA_CHANGE>& changes, const char* source);
    void send_pending();
    void send_heartbeat();
    void handle_key(int key);
    void update_display(double now);
    void note_checkpoint(const APP_STATUS_REPORT& r);
    void read_run_log(RUN_END& end);
    RUN_END examine_end(int wait_status);
    OUTCOME classify(const RUN_END& end) const;
    bool wait_before_restart(double delay);
    void stop_app(const char* why);
    void note(const std::string& text);
    void sent(const char* channel, const std::string& msg);
    double run_elapsed(double now) const;
    int summary(int code, const std::string& text, const RUN_END* end);
    void write_report(const std::string& result);

    CLIENT_OPTIONS& opt_;
    SLOT& slot_;
    CLIENT_SHM& shm_;
    EVENT_LOG& log_;
    DISPLAY& display_;

    // Per run.
    pid_t pid_ = -1;
    int run_ = 0;
    double run_start_ = 0;
    double suspended_since_ = -1;  // < 0: not suspended
    double suspended_total_ = 0;
    bool quit_sent_ = false;
    double last_heartbeat_ = -1e9;
    std::deque<std::string> pending_control_;
    std::deque<std::string> pending_trickle_down_;
    bool network_available_sent_ = false;
    long long log_size_at_start_ = 0;  // bytes of stderr.txt when the run started
    double last_checkpoint_cpu_ = -1;  // of this run's previous report; < 0: none yet

    // Whole client run.
    STATUS_VIEW view_;         // the last figures reported, whichever run sent them
    double first_start_ = -1;  // time of the first start, for --at
    bool network_suspended_ = false;
    bool heartbeat_stopped_ = false;
    double max_wss_ = 0;
    int trickles_collected_ = 0;
    int uploads_answered_ = 0;
    int checkpoints_seen_ = 0;
    TIMELINE timeline_;
    double stop_deadline_ = -1;  // kill the application's group after this
    int seen_signals_ = 0;       // SIGINT/SIGTERM count already acted on
    int stop_code_ = 0;          // CLIENT_EXIT when the client stops the task
};

#endif
