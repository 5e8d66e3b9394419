// Event lines, the live status line and single-key input.
#include "standins/client/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

// Negative, infinite and NaN input becomes zero before the cast to long, which is undefined for
// values a long cannot hold. Fractions are dropped, so 59.9 gives "00:00:59", and hours run past
// 99 instead of turning into days: 360000 gives "100:00:00".
std::string format_duration(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds)) seconds = 0;
    long s = static_cast<long>(seconds);
    char buf[32];
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

std::string format_bytes(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // Stops at the last unit, so u never runs past the table: 1536 becomes 1.5 KB, while 2048 TB
    // stays "2048.0 TB".
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        u++;
    }
    char buf[32];
    if (u == 0) {
        snprintf(buf, sizeof buf, "%.0f B", bytes);
    } else {
        snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    }
    return buf;
}

std::string format_status_line(const STATUS_VIEW& v, int width) {
    constexpr int BAR = 20;
    std::string bar(BAR, '-');
    // As wide as the "%5.1f%%" text that replaces it, so the rest of the line does not shift when
    // the first fraction arrives.
    char pct[16] = "   --%";
    if (v.has_fraction) {
        double f = v.fraction_done < 0 ? 0 : v.fraction_done > 1 ? 1 : v.fraction_done;
        // Adding 0.5 rounds to the nearest cell: 0.33 gives 7.1, so 7 of 20. The clamp on f keeps
        // the count within the bar's length.
        int filled = static_cast<int>(f * BAR + 0.5);
        for (int i = 0; i < filled; i++) bar[i] = '#';
        snprintf(pct, sizeof pct, "%5.1f%%", f * 100);
    }
    // What the client holds the task in comes first, so that a narrow
    // terminal never cuts it off.
    std::string state;
    auto add_state = [&state](const std::string& s) { state += (state.empty() ? " " : ", ") + s; };
    if (v.suspended) add_state("suspended");
    if (v.network_suspended) add_state("network off");
    if (v.heartbeat_stopped) add_state("no heartbeat");
    if (!v.note.empty()) add_state(v.note);
    char buf[512];
    snprintf(buf, sizeof buf, "[%s] %s%s | run %d | %s | cpu %.1fs | ckpt %.1fs", bar.c_str(), pct, state.c_str(),
             v.run, format_duration(v.elapsed).c_str(), v.cpu_time, v.checkpoint_cpu_time);
    std::string line = buf;
    if (v.vm_pid) line += " | vm " + std::to_string(v.vm_pid);
    if (v.bytes_sent || v.bytes_received) {
        line += " | net up " + format_bytes(v.bytes_sent) + " down " + format_bytes(v.bytes_received);
    }
    if (width > 0 && static_cast<int>(line.size()) > width) line.resize(width);
    return line;
}

DISPLAY::DISPLAY(bool live, bool quiet) : live_(live), quiet_(quiet) {}

// Returns to column 0 and erases to the end of the row. It does nothing unless a status line is on
// screen, so event lines already printed are not erased.
void DISPLAY::clear_line() {
    if (live_ && drawn_) {
        fputs("\r\033[K", stdout);
        drawn_ = false;
    }
}

void DISPLAY::event(double t, const std::string& text) {
    if (quiet_) return;
    clear_line();
    printf("[%7.1fs] %s\n", t, text.c_str());
    // The event took the row of the status line, so the last one is drawn again below it, without
    // waiting for the next status().
    if (live_ && !last_.empty()) {
        fputs(last_.c_str(), stdout);
        drawn_ = true;
    }
    fflush(stdout);
}

void DISPLAY::status(const STATUS_VIEW& v) {
    if (!live_) return;
    winsize ws;
    int width = 100;
    // One column is left free so that the text never fills the row; a wrapped line could not be
    // erased by clear_line(), which clears a single row. The default of 100 serves when the size
    // is unknown.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col - 1;
    std::string line = format_status_line(v, width);
    // An unchanged line that is still on screen is not redrawn, which avoids flicker.
    if (drawn_ && line == last_) return;
    clear_line();
    fputs(line.c_str(), stdout);
    fflush(stdout);
    last_ = line;
    drawn_ = true;
}

void DISPLAY::finish() {
    if (live_ && drawn_) {
        fputs("\n", stdout);
        fflush(stdout);
        drawn_ = false;
    }
}

// active_ is set only once the new mode is in force, so the destructor restores saved_ only when
// it holds settings that were really replaced.
TERMINAL_KEYS::TERMINAL_KEYS() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    // With both VMIN and VTIME at zero, read() returns at once even when no key is waiting;
    // poll_key() depends on this.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
}

TERMINAL_KEYS::~TERMINAL_KEYS() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

int TERMINAL_KEYS::poll_key() {
    if (!active_) return -1;
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    return n == 1 ? c : -1;
}
