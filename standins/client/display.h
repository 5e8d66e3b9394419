// What a person sees of the client stand-in on the terminal.
//
// DISPLAY prints one line per event and, when standard output is a
// terminal, keeps a live status line below them that is redrawn in place.
// TERMINAL_KEYS puts the terminal into single-key mode (no echo, no line
// buffering; Ctrl-C still raises SIGINT) for as long as it lives and
// restores it in its destructor. Main thread only.
#ifndef QUERN_STANDINS_CLIENT_DISPLAY_H
#define QUERN_STANDINS_CLIENT_DISPLAY_H

#include <termios.h>

#include <string>

// The figures of the status line.
struct STATUS_VIEW {
    int run = 0;  // 1 for the first start
    bool has_fraction = false;
    double fraction_done = 0;
    double elapsed = 0;   // seconds of this run, suspensions excluded
    double cpu_time = 0;  // seconds, as reported
    double checkpoint_cpu_time = 0;
    int vm_pid = 0;  // 0: not reported
    double bytes_sent = 0;
    double bytes_received = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool heartbeat_stopped = false;
    std::string note;  // e.g. "restarting in 5 s"
};

// The status line for `v`, cut to `width` columns.
std::string format_status_line(const STATUS_VIEW& v, int width);

// "01:02:03" for 3723 seconds.
std::string format_duration(double seconds);

// "512 B", "1.5 KB", "3.2 MB" (powers of 1024).
std::string format_bytes(double bytes);

class DISPLAY {
public:
    // `live`: draw the status line (standard output is a terminal).
    // `quiet`: no event lines.
    DISPLAY(bool live, bool quiet);
    // Prints "[  12.3s] text" above the status line.
    void event(double t, const std::string& text);
    void status(const STATUS_VIEW& v);
    // Leaves the status line in place and moves below it.
    void finish();

private:
    void clear_line();
    bool live_;
    bool quiet_;
    bool drawn_ = false;
    std::string last_;
};

class TERMINAL_KEYS {
public:
    TERMINAL_KEYS();
    ~TERMINAL_KEYS();
    TERMINAL_KEYS(const TERMINAL_KEYS&) = delete;
    TERMINAL_KEYS& operator=(const TERMINAL_KEYS&) = delete;

    // True when standard input is a terminal now in single-key mode.
    bool active() const { return active_; }
    // The next key pressed, or -1 when none is waiting. Never blocks.
    int poll_key();

private:
    bool active_ = false;
    termios saved_;
};

#endif
