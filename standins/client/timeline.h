// The task's timeline, and its picture for --report.
//
// TIMELINE collects, while the task runs, what the picture shows: the
// fraction done and the CPU time of every status report, the intervals in
// which the client held the task suspended, the checkpoints, the collected
// trickle-ups, the restarts of the application and the ends of its runs. Every time is
// the "t" of the matching event in the events file (seconds since the
// client started), so that the picture and the events can be checked
// against each other. timeline_svg draws it as one self-contained SVG
// file: wall time across (in seconds, or in minutes for a long task, one
// unit along the whole axis), fraction done on the left axis, CPU time on
// the right, one line per run, suspensions shaded and every mark carrying
// its time in `data-t`.
//
// The task runner owns the one TIMELINE of a client run. Main thread only.
#ifndef QUERN_STANDINS_CLIENT_TIMELINE_H
#define QUERN_STANDINS_CLIENT_TIMELINE_H

#include <string>
#include <vector>

struct TIMELINE_POINT {
    double t;
    double value;
    int run = 1;  // the run that reported it: a curve is not drawn across a restart
};

struct TIMELINE_MARK {
    double t;
    int run;
    std::string text;  // shown when the mark is pointed at
};

struct TIMELINE_SPAN {
    double from;
    double to;  // < 0: still open
};

struct TIMELINE {
    std::vector<TIMELINE_POINT> fraction_done;  // 0..1
    std::vector<TIMELINE_POINT> cpu_time;       // seconds
    std::vector<TIMELINE_SPAN> suspensions;
    std::vector<TIMELINE_MARK> checkpoints;
    std::vector<TIMELINE_MARK> trickles;
    std::vector<TIMELINE_MARK> restarts;  // starts after the first
    std::vector<TIMELINE_MARK> exits;
    double end = 0;  // the client's last moment, the right edge

    void suspend(double t);
    void resume(double t);
    // Closes an open suspension and sets the right edge.
    void close(double t);
};

// The picture, titled `title`.
std::string timeline_svg(const TIMELINE& timeline, const std::string& title);

#endif
