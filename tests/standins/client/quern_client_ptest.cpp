// quern-client end to end with quern-example-app: what the application
// reports reaches the client, the client's requests reach the application,
// the task ends as the markers and exit statuses say, and bad input fails
// with one line and leaves nothing that trips a second run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/standins/client/client_process.h"

namespace {

using namespace client_process;

// The attributes of every element of `svg` whose class is `cls`, in order.
std::vector<std::map<std::string, std::string>> elements_of_class(const std::string& svg, const std::string& cls) {
    std::vector<std::map<std::string, std::string>> out;
    // The closing quote belongs to the needle, so asking for "exit" does not match a class such as
    // "exit-label". An element that lists several classes in one attribute is not found either.
    const std::string needle = "class=\"" + cls + "\"";
    for (size_t at = svg.find(needle); at != std::string::npos; at = svg.find(needle, at + 1)) {
        // From the class attribute, step back to the '<' that opens the tag and forward to the
        // first '>', which is left out. This relies on attribute values holding neither character.
        size_t open = svg.rfind('<', at);
        std::string tag = svg.substr(open, svg.find('>', at) - open);
        std::map<std::string, std::string> attributes;
        // At the top of each round p is the space before an attribute name. In `<g class="exit"
        // data-t="3.2"`, p is 2, eq is 8 and end is 14, giving "class" and "exit", and the next p
        // is 15. Looking for the next space from end on lets a value hold spaces itself, as a list
        // of points does. A trailing " /" has no `="` after it and ends the loop.
        for (size_t p = tag.find(' '); p != std::string::npos;) {
            size_t eq = tag.find("=\"", p);
            if (eq == std::string::npos) break;
            size_t end = tag.find('"', eq + 2);
            attributes[tag.substr(p + 1, eq - p - 1)] = tag.substr(eq + 2, end - eq - 2);
            p = tag.find(' ', end);
        }
        out.push_back(attributes);
    }
    return out;
}

// An element without the attribute yields "(none)" instead of being skipped, so the result stays
// as long as `elements` and a comparison fails at the right position.
std::vector<std::string> values_of(const std::vector<std::map<std::string, std::string>>& elements,
                                   const std::string& attribute) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(e.count(attribute) ? e.at(attribute) : "(none)");
    return out;
}

// The "t" of every event of `kind` whose line holds `with`, as written.
std::vector<std::string> event_times(const CLIENT_RUN& r, const std::string& kind, const std::string& with = "") {
    // The times stay text, so they can be compared with attributes of the picture for exact
    // equality, without rounding. Both sides must therefore write a time the same way.
    std::vector<std::string> out;
    for (const std::string& e : r.all(kind, with)) out.push_back(field(e, "t"));
    return out;
}

struct TERMINAL_RUN {
    // Stays -1 if no process could be started. A death by signal gives 128 plus the signal number,
    // so 137 after SIGKILL.
    int exit_code = -1;
    std::string screen;  // everything written to the terminal
};

// Runs quern-client on a terminal of `columns` columns (its standard input,
// output and error), and collects what it writes until it has ended.
TERMINAL_RUN run_on_terminal(const std::vector<std::string>& args, int columns) {
    TERMINAL_RUN t;
    // The pointers refer to the strings in `client` and `args`, which must stay unchanged until
    // execv. The list is built before the fork, so the child has nothing left to do but exec, and
    // execv needs the null at its end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(client.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The size is handed to forkpty, so the terminal has its width before the client first asks
    // for it.
    winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error and as its
    // controlling terminal. The parent holds the other end in `terminal`.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, &ws);
    if (pid == 0) {
        execv(client.c_str(), argv.data());
        // Reached if exec failed. _exit skips the exit handlers and buffered output that the child
        // inherited from the test process, and 127 is what a shell reports for a command it cannot
        // run.
        _exit(127);
    }
    if (pid < 0) return t;
    int status = 0;
    bool ended = false;
    // Reading and waiting take turns: a client whose terminal nobody reads would block once the
    // buffer is full and never end. The deadline of 120 s bounds a client that hangs.
    for (time_t deadline = time(nullptr) + 120; time(nullptr) < deadline;) {
        pollfd p = {terminal, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(terminal, buf, sizeof buf);
            if (n > 0) {
                t.screen.append(buf, static_cast<size_t>(n));
                // While there is output, keep reading and leave the wait for later.
                continue;
            }
            if (ended) break;  // nothing left to read and no writer
            // Once the far side is closed, poll returns at once and read fails, possibly before
            // the child can be reaped. The short sleep keeps that interval from becoming a busy
            // loop.
            usleep(10000);
        } else if (ended) {
            // The client has been reaped and the terminal was silent for 100 ms. This ends the
            // loop even if some other process still holds the terminal open.
            break;
        }
        // Having ended does not leave the loop, because output written just before the exit may
        // still be waiting. The check of `ended` keeps a reaped pid from being waited for again.
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    close(terminal);
    // The deadline passed with the client still running. Kill it and reap it, which also fills in
    // `status` for the line that computes the exit code.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

// The live status lines among what a terminal was sent, as drawn.
std::vector<std::string> status_lines(const std::string& screen) {
    std::vector<std::string> out;
    std::string line;
    // Ends the current line: drops each three-byte "erase to end of line" sequence, keeps the line
    // if it starts with "[" and names a run, and starts afresh. Ordinary messages and the empty
    // line between '\r' and '\n' fall through the filter.
    auto flush = [&]() {
        for (size_t at; (at = line.find("\033[K")) != std::string::npos;) line.erase(at, 3);
        if (line.rfind("[", 0) == 0 && line.find("| run ") != std::string::npos) out.push_back(line);
        line.clear();
    };
    for (char c : screen) {
        // A carriage return ends a line too, since a status line redrawn in place is followed by
        // '\r' and not by a newline. Each redraw thus becomes an entry of its own.
        if (c == '\r' || c == '\n') {
            flush();
        } else {
            line += c;
        }
    }
    // The last line may have no terminator.
    flush();
    return out;
}

TEST_F(ClientProcessTest, FinishedTaskReportsThroughTheChannelsInOrder) {
    // The project needs a real file under the name given to --link, so that the link in the slot
    // has something to lead to.
    ASSERT_EQ(system(("mkdir -p " + root + "/proj && echo data > " + root + "/proj/result.txt").c_str()), 0);
    const std::string url = "http://127.0.0.1:8080/";
    // The upload goes through a soft-link file into the project.
    CLIENT_RUN r = run({"--project-dir", root + "/proj", "--link", "result.txt", "--checkpoint-period", "1"},
                       {"--duration", "2", "--step", "0.2", "--upload", "result.txt", "--graphics-url", url});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("task finished"), std::string::npos) << r.out;

    // What happened, in the order it happened.
    const char* order[] = {"slot_prepared",     "shmem_created",   "app_started",  "received",
                           "trickle_collected", "upload_answered", "app_exited",   "marker",
                           "lockfile",          "summary",         "shmem_removed"};
    // Each search starts behind the previous hit, so other events may lie between the listed ones.
    // A missing kind gives -1, which fails the comparison and leaves `last` alone, so the
    // remaining kinds are still checked from the last good position.
    int last = -1;
    for (const char* kind : order) {
        int at = r.find(kind, "", last + 1);
        EXPECT_GT(at, last) << kind << " missing or out of order";
        if (at > last) last = at;
    }

    // Status reports parsed from the channel: progress only grows, to 1.
    std::vector<std::string> reports = r.all("received", "\"channel\":\"app_status\"");
    ASSERT_GE(reports.size(), 5u);
    // Below any valid fraction, so a first report of 0 passes. Equal neighbours pass as well; a
    // step back does not.
    double previous = -1;
    for (const std::string& e : reports) {
        double f = number(e, "fraction_done");
        EXPECT_GE(f, previous) << e;
        previous = f;
        EXPECT_GE(number(e, "current_cpu_time"), 0);
        EXPECT_NE(field(e, "raw").find("<fraction_done>"), std::string::npos);
    }
    EXPECT_DOUBLE_EQ(previous, 1.0);

    std::vector<std::string> trickles = r.all("trickle_collected");
    ASSERT_EQ(trickles.size(), 1u);
    EXPECT_EQ(field(trickles[0], "variety"), "example");
    EXPECT_NE(read_all(slot + "/collected/trickle_up_1.xml").find("<variety>example</variety>"), std::string::npos);
    // The message was moved out of the slot, not just copied: the collected file exists and the
    // original is gone.
    EXPECT_FALSE(exists(slot + "/trickle_up.xml"));

    // The same answer is checked at three points: the client's decision, the message it sent, and
    // what the application wrote to its own stderr on reading it.
    ASSERT_NE(r.find("upload_answered", "\"name\":\"result.txt\",\"status\":0"), -1);
    EXPECT_NE(r.find("sent", "<upload_file_status/>"), -1);
    EXPECT_NE(read_all(slot + "/stderr.txt").find("upload status of result.txt: 0"), std::string::npos);

    int ann = r.find("announcement", "web_graphics_url");
    ASSERT_NE(ann, -1);
    EXPECT_EQ(field(r.events[ann], "value"), url);

    EXPECT_NE(r.find("sent", "<heartbeat/>"), -1);
    EXPECT_NE(r.find("app_exited", "\"exit_status\":0"), -1);
    EXPECT_NE(r.find("marker", "quern_finish_called"), -1);
    EXPECT_NE(r.find("lockfile", "\"exists\":false,\"locked\":false"), -1);
    // The task ended through the finish marker alone, without asking to be run again.
    EXPECT_EQ(r.find("marker", "quern_temporary_exit"), -1);
    EXPECT_FALSE(exists(slot + "/quern_mmap_file"));
    // The removal names what it removed, as the creation did.
    int removed = r.find("shmem_removed");
    ASSERT_NE(removed, -1);
    EXPECT_EQ(field(r.events[removed], "kind"), "mmap");
    // A mapped file has no System V key, so the event carries -1 and names the file instead. The
    // System V test expects the reverse, a key and an empty path.
    EXPECT_EQ(field(r.events[removed], "key"), "-1");
    EXPECT_EQ(field(r.events[removed], "path"), slot + "/quern_mmap_file");
}

// A file that is not there, and a soft-link file that points at nothing.
TEST_F(ClientProcessTest, UploadOfAMissingFileIsAnsweredWithAnError) {
    struct CASE {
        const char* name;
        const char* contents;  // of the logical file in the slot; null: none
    } cases[] = {{"absent.txt", nullptr}, {"empty_link.txt", "<soft_link></soft_link>\n"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        if (c.contents) {
            // The client has not run yet in this case's turn, so the slot is made here to hold the
            // link file from the start. The first case plants nothing.
            ASSERT_EQ(system(("mkdir -p " + slot).c_str()), 0);
            write_all(slot + "/" + name, c.contents);
        }
        CLIENT_RUN r = run({}, {"--duration", "1", "--step", "0.2", "--upload", name});
        // A failed upload is reported to the application but does not fail the task.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.find("upload_answered", "\"name\":\"" + name + "\",\"status\":-163"), -1);
        EXPECT_NE(read_all(slot + "/stderr.txt").find("upload status of " + name + ": -163"), std::string::npos);
        // The request is cleared away even when its answer is an error.
        EXPECT_FALSE(exists(slot + "/quern_ufr_" + name));
    }
}

TEST_F(ClientProcessTest, SuspendStopsElapsedTime) {
    CLIENT_RUN r = run({"--at", "0.5:suspend", "--at", "3.5:resume"}, {"--duration", "2", "--step", "0.2"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    int suspend = r.find("action", "\"action\":\"suspend\"");
    int resume = r.find("action", "\"action\":\"resume\"");
    int exited = r.find("app_exited");
    ASSERT_TRUE(suspend >= 0 && resume > suspend && exited > resume);
    // Two seconds of work took the three seconds of suspension longer.
    EXPECT_GE(number(r.events[exited], "run_time"), 4.5);

    // The application's elapsed time stood still while it was suspended.
    std::string log = read_all(slot + "/stderr.txt");
    double at_suspend = -1, at_resume = -1;
    for (const std::string& line : lines_of(log)) {
        size_t p;
        // 21 and 19 are the lengths of the two phrases searched for, so atof starts right at the
        // number. If a phrase occurs more than once, the last one counts.
        if ((p = line.find("suspended at elapsed ")) != std::string::npos) at_suspend = atof(line.c_str() + p + 21);
        if ((p = line.find("resumed at elapsed ")) != std::string::npos) at_resume = atof(line.c_str() + p + 19);
    }
    ASSERT_GE(at_suspend, 0) << log;
    ASSERT_GE(at_resume, 0) << log;
    // The limit is less than two steps of 0.2 s, while a clock that ran on through the suspension
    // would show about 3 s.
    EXPECT_LT(at_resume - at_suspend, 0.35) << log;

    // And it reported nothing while suspended.
    double t_suspend = number(r.events[suspend], "t"), t_resume = number(r.events[resume], "t");
    for (const std::string& e : r.all("received", "app_status")) {
        double t = number(e, "t");
        // Reports in the first half second after the request are accepted, as the application
        // needs a moment to receive it.
        EXPECT_FALSE(t > t_suspend + 0.5 && t < t_resume) << e;
    }
}

TEST_F(ClientProcessTest, QuitGivesATemporaryExitThatARestartResumes) {
    // The delay of 0 on the command line takes the place of the 60 s the application asks for in
    // its marker, so the test need not wait a minute. Both figures are checked below, the marker's
    // and the one scheduled.
    CLIENT_RUN r = run({"--checkpoint-period", "1", "--at", "1.5:quit", "--restarts", "1", "--restart-delay", "0"},
                       {"--duration", "3", "--step", "0.2"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.all("app_started").size(), 2u);
    int marker = r.find("marker", "quern_temporary_exit");
    ASSERT_NE(marker, -1);
    EXPECT_EQ(number(r.events[marker], "delay"), 60);
    EXPECT_EQ(field(r.events[marker], "reason"), "Quit requested");
    int restart = r.find("restart_scheduled", "", marker);
    ASSERT_NE(restart, -1);
    EXPECT_EQ(number(r.events[restart], "delay"), 0);

    // The second run starts from the first run's checkpoint, not from 0.
    int second = r.find("app_started", "\"run\":2");
    int report = r.find("received", "app_status", second);
    ASSERT_NE(report, -1);
    // With a checkpoint each second and the quit at 1.5 s, about 1 of 3 s should be saved, a
    // fraction near 0.33. A start from nothing would first report a value near 0.
    EXPECT_GT(number(r.events[report], "fraction_done"), 0.2);
    EXPECT_NE(r.find("marker", "quern_finish_called", second), -1);
}

// The picture tells what the events tell: each suspension, checkpoint,
// trickle-up, restart and end sits at its event's moment, and each curve
// has one point per status report that carried its figure.
TEST_F(ClientProcessTest, ReportDrawsTheRunAsItsEventsTellIt) {
    const std::string report = root + "/run.svg";
    CLIENT_RUN r = run({"--report", report, "--checkpoint-period", "1", "--at", "0.8:suspend", "--at", "1.8:resume",
                        "--at", "3.5:quit", "--restarts", "1", "--restart-delay", "0"},
                       {"--duration", "4", "--step", "0.2", "--trickle-at", "0.2", "--busy"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("timeline drawn in " + report), std::string::npos) << r.out;
    std::string svg = read_all(report);
    ASSERT_EQ(svg.rfind("<?xml", 0), 0u) << svg;
    // The closing tag shows that the picture was written to its end.
    ASSERT_NE(svg.find("</svg>"), std::string::npos);

    auto suspended = elements_of_class(svg, "suspended");
    // Comparing whole lists checks number, order and moment at once: one suspension too many or
    // too few fails just as a shifted one does.
    EXPECT_EQ(values_of(suspended, "data-from"), event_times(r, "action", "\"action\":\"suspend\""));
    EXPECT_EQ(values_of(suspended, "data-to"), event_times(r, "action", "\"action\":\"resume\""));

    auto checkpoints = elements_of_class(svg, "checkpoint");
    // Without a minimum, the comparison on the next line would also pass on two empty lists. The
    // trickles get the same guard below.
    EXPECT_GE(checkpoints.size(), 2u);
    EXPECT_EQ(values_of(checkpoints, "data-t"), event_times(r, "checkpoint"));
    int summary = r.find("summary");
    ASSERT_NE(summary, -1);
    EXPECT_EQ(number(r.events[summary], "checkpoints"), static_cast<double>(checkpoints.size()));

    auto trickles = elements_of_class(svg, "trickle");
    EXPECT_FALSE(trickles.empty());
    EXPECT_EQ(values_of(trickles, "data-t"), event_times(r, "trickle_collected"));

    auto restarts = elements_of_class(svg, "restart");
    EXPECT_EQ(values_of(restarts, "data-t"), event_times(r, "app_started", "\"run\":2"));
    // The first start is not drawn as a restart; the single mark belongs to run 2.
    EXPECT_EQ(values_of(restarts, "data-run"), std::vector<std::string>{"2"});
    EXPECT_EQ(values_of(elements_of_class(svg, "exit"), "data-t"), event_times(r, "app_exited"));

    // One point per report, left to right, one line per run (none across
    // the restart's gap); the progress ends highest.
    struct CURVE {
        const char* cls;
        const char* value;
    } curves[] = {{"fraction-done", "\"fraction_done\":"}, {"cpu-time", "\"current_cpu_time\":"}};
    for (const CURVE& c : curves) {
        auto lines = elements_of_class(svg, c.cls);
        ASSERT_EQ(lines.size(), 2u) << c.cls;
        EXPECT_EQ(values_of(lines, "data-run"), (std::vector<std::string>{"1", "2"})) << c.cls;
        std::vector<std::pair<double, double>> xy;
        for (auto& line : lines) {
            // The attribute holds "x,y" pairs separated by spaces. For "12.5,80" the first atof
            // stops at the comma with 12.5 and the second starts behind it with 80. Points of both
            // runs go into one list, run 1 first.
            std::stringstream points(line["points"]);
            for (std::string p; points >> p;) xy.push_back({atof(p.c_str()), atof(p.c_str() + p.find(',') + 1)});
        }
        // The search text includes the colon of the field, so a status report that lacks this
        // figure is not counted and must not have a point.
        EXPECT_EQ(xy.size(), r.all("received", c.value).size()) << c.cls;
        for (size_t i = 1; i < xy.size(); i++) EXPECT_GE(xy[i].first, xy[i - 1].first) << c.cls;
        if (std::string(c.cls) == "fraction-done" && !xy.empty()) {
            // In SVG y grows downwards, so the highest progress has the smallest y: no point may
            // have a smaller one than the last. The CPU curve is not held to this.
            for (const auto& p : xy) EXPECT_GE(p.second, xy.back().second);
        }
    }
}

// On an 80-column terminal the live status line keeps in view what the
// client holds the task in, and the CPU time last reported: a restarted run
// shows the old figure until it reports its own, never a zero.
TEST_F(ClientProcessTest, StatusLineOnATerminalShowsTheStateAndTheLastCpuTime) {
    TERMINAL_RUN t = run_on_terminal(usual({"--checkpoint-period", "1", "--at", "1:suspend", "--at", "2.5:resume",
                                            "--at", "4:quit", "--restarts", "1", "--restart-delay", "0"},
                                           {"--duration", "5", "--step", "0.2", "--busy"}),
                                     80);
    ASSERT_EQ(t.exit_code, 0) << t.screen;
    std::vector<std::string> lines = status_lines(t.screen);
    bool suspended = false;
    int second_run = 0;
    for (const std::string& l : lines) {
        // Staying below 80 keeps the line from filling the last column, where a terminal may wrap
        // and a carriage return would no longer reach the start of the line.
        EXPECT_LT(l.size(), 80u) << l;
        if (l.find("% suspended | run 1 |") != std::string::npos) suspended = true;
        // A CPU time of zero is legitimate early in run 1, so the check below it applies to lines
        // of run 2 alone.
        if (l.find("| run 2 |") == std::string::npos) continue;
        second_run++;
        EXPECT_EQ(l.find("| cpu 0.0s"), std::string::npos) << l;
    }
    EXPECT_TRUE(suspended) << t.screen;
    // Had no line of run 2 been drawn, the loop would have checked nothing about the restart.
    EXPECT_GT(second_run, 0) << t.screen;
}

TEST_F(ClientProcessTest, StoppedHeartbeatMakesTheApplicationNoticeADeadClient) {
    // A duration of 100 s ensures that the work cannot finish before the application misses its
    // heartbeats.
    CLIENT_RUN r = run({"--at", "0.5:stop-heartbeat"}, {"--duration", "100", "--step", "0.5"});
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    int stop = r.find("action", "stop-heartbeat");
    int exited = r.find("app_exited");
    ASSERT_TRUE(stop >= 0 && exited > stop);
    double waited = number(r.events[exited], "t") - number(r.events[stop], "t");
    // 30 s without a heartbeat, noticed within the next second or two.
    EXPECT_GE(waited, 28.5);
    EXPECT_LE(waited, 33.5);
    // Searched from the stop onwards: no heartbeat went out after the action, so the silence the
    // application noticed was real.
    EXPECT_EQ(r.find("sent", "<heartbeat/>", stop), -1);
    int marker = r.find("marker", "quern_temporary_exit");
    ASSERT_NE(marker, -1);
    EXPECT_EQ(field(r.events[marker], "reason"), "Client gone");
}

TEST_F(ClientProcessTest, NetworkAndRereadRequestsReachTheApplication) {
    CLIENT_RUN r = run({"--at", "0.5:network-off", "--at", "1:reread:cpu_usage_limit=40", "--at", "2:network-on"},
                       {"--duration", "3", "--step", "0.2"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    int off = r.find("action", "network-off");
    int on = r.find("action", "network-on");
    ASSERT_TRUE(off >= 0 && on > off);
    EXPECT_NE(r.find("sent", "<suspend_network>1</suspend_network>", off), -1);
    for (const std::string& e : r.all("sent", "<heartbeat/>")) {
        double t = number(e, "t");
        // Before the action a heartbeat must not mention the network at all. Later ones are left
        // unchecked here, since the line above the loop already finds the request.
        if (t < number(r.events[off], "t")) {
            EXPECT_EQ(e.find("suspend_network"), std::string::npos) << e;
        }
    }
    EXPECT_NE(r.find("sent", "<network_available/>", on), -1);
    EXPECT_NE(r.find("sent", "<reread_app_info/>"), -1);
    // The application prints the limit it read back, which shows that the new value arrived and
    // not merely the request to reread.
    EXPECT_NE(read_all(slot + "/stderr.txt").find("reread init data, cpu_usage_limit 40.0"), std::string::npos);
}

TEST_F(ClientProcessTest, SystemVSegmentIsCreatedAndRemoved) {
    // The key combines a fixed top byte, the low 16 bits of the process id and the low 8 bits of
    // the time. Process 0x1234 at a time ending in 0x56 gives 0x51123456. Tests running side by
    // side or one after another thus rarely meet on a key, and the result is never 0, which is
    // IPC_PRIVATE.
    int key = static_cast<int>(0x51000000u | ((static_cast<unsigned>(getpid()) << 8) & 0x00ffff00u) |
                               (static_cast<unsigned>(time(nullptr)) & 0xff));
    // With size 0 and no flags shmget just looks the key up and creates nothing, so a negative
    // result means that no segment has it. The same call after the run shows that the client
    // removed its own.
    ASSERT_LT(shmget(key, 0, 0), 0) << "key taken by someone else";
    CLIENT_RUN r = run({"--shm-key", std::to_string(key)}, {"--duration", "1", "--step", "0.2"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.find("shmem_created", "\"kind\":\"sysv\""), -1);
    EXPECT_NE(r.find("shmem_removed", "\"kind\":\"sysv\",\"key\":" + std::to_string(key) + ",\"path\":\"\""), -1);
    EXPECT_GE(r.all("received", "app_status").size(), 2u);
    EXPECT_LT(shmget(key, 0, 0), 0) << "segment left behind";
    EXPECT_FALSE(exists(slot + "/quern_mmap_file"));
}

TEST_F(ClientProcessTest, InterruptAsksTheApplicationToQuit) {
    // Started without waiting for the end, because the test must send a signal while the client
    // runs.
    pid_t pid = start(usual({}, {"--duration", "30", "--step", "0.2"}));
    ASSERT_GT(pid, 0);
    // Wait (bounded) until the application reports, then interrupt.
    bool reporting = false;
    // At most 100 rounds of 0.1 s, about 10 s. An interrupt sent earlier could arrive before the
    // application is able to take a quit request.
    for (int i = 0; i < 100 && !reporting; i++) {
        reporting = read_all(events).find("\"channel\":\"app_status\"") != std::string::npos;
        if (!reporting) usleep(100000);
    }
    // An EXPECT and not an ASSERT: even if no report came, the test must go on to interrupt the
    // client and wait for it, or the process would be left running.
    EXPECT_TRUE(reporting);
    kill(pid, SIGINT);
    CLIENT_RUN r = wait_for(pid);
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
    int stopping = r.find("stopping", "interrupted");
    ASSERT_NE(stopping, -1);
    EXPECT_NE(r.find("sent", "<quit/>", stopping), -1);
    EXPECT_NE(r.find("marker", "quern_temporary_exit", stopping), -1);
    // The application left on its own after the request, within the time the client grants before
    // it kills.
    EXPECT_EQ(r.find("killed"), -1);
}

// How a task ends decides the client's exit status.
struct ENDING {
    const char* name;
    std::vector<std::string> client_args;
    std::vector<std::string> app_args;
    int exit_code;
    const char* exit_event;  // part of the app_exited line
    const char* program;     // null: the example application
};

// GoogleTest finds this by argument type and uses it to show the parameter; without it a failure
// would print the raw bytes of the struct.
void PrintTo(const ENDING& e, std::ostream* os) {
    *os << e.name;
}

class ClientEndingTest : public ClientProcessTest, public ::testing::WithParamInterface<ENDING> {};

TEST_P(ClientEndingTest, ExitStatusTellsHowTheTaskEnded) {
    const ENDING& c = GetParam();
    // Some endings cannot be had from the example application, so a row may name another program.
    CLIENT_RUN r = run(c.client_args, c.app_args, c.program ? c.program : example_app);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.find("app_exited", c.exit_event), -1) << r.out;
    EXPECT_NE(r.find("summary", "\"exit_code\":" + std::to_string(c.exit_code)), -1);
    // Holds for each ending in the table, also where the program was killed and could not clean up
    // after itself.
    EXPECT_FALSE(exists(slot + "/quern_lockfile"));
}

// The exit status gives the reason before the means. "Timeout" and "QuitWithoutRestarts" both see
// the application exit with 0, yet give 8 and 4; the unresponsive program dies by signal 9 as
// "KilledBySignal" does, yet gives 8 and not 6. The function at the end turns each row's name into
// part of the test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, ClientEndingTest,
    ::testing::Values(
        ENDING{"QuitWithoutRestarts", {"--at", "1:quit"}, {"--duration", "30"}, 4, "\"exit_status\":0", nullptr},
        ENDING{"Abort", {"--at", "1:abort"}, {"--duration", "30"}, 3, "\"exit_status\":194", nullptr},
        ENDING{"FailingApplication",
               {},
               {"--duration", "0.5", "--step", "0.1", "--exit-status", "3"},
               3,
               "\"exit_status\":3",
               nullptr},
        ENDING{"Timeout", {"--timeout", "2"}, {"--duration", "30"}, 8, "\"exit_status\":0", nullptr},
        ENDING{"ExitWithoutMarker", {}, {}, 5, "\"exit_status\":0", "/bin/true"},
        ENDING{"KilledBySignal", {}, {"-c", "kill -9 $$"}, 6, "\"signal\":9", "/bin/sh"},
        // An application that never reads its quit is killed after the grace.
        ENDING{"UnresponsiveApplicationIsKilled", {"--timeout", "1"}, {"30"}, 8, "\"signal\":9", "/bin/sleep"}),
    [](const ::testing::TestParamInfo<ENDING>& info) { return std::string(info.param.name); });

TEST_F(ClientProcessTest, BadInputFailsWithOneLineAndLeavesNothingBehind) {
    // A path below a plain file cannot be created by anyone, root included, which file permissions
    // alone would not ensure.
    ASSERT_EQ(system(("mkdir -p " + root + "/proj && echo x > " + root + "/plainfile").c_str()), 0);
    // An executable that exec refuses: it passes the lookup, fails later.
    std::string not_a_program = root + "/garbage";
    ASSERT_EQ(system(("printf 'garbage' > " + not_a_program + " && chmod 755 " + not_a_program).c_str()), 0);
    int key = static_cast<int>(0x52000000u | ((static_cast<unsigned>(getpid()) << 8) & 0x00ffff00u));
    // The test takes the key itself, so the client is sure to find it in use. IPC_EXCL makes this
    // fail if the key already exists, so the segment removed at the end is the test's own.
    int segment = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(segment, 0);

    struct CASE {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        const char* message;
        // Whether the failure comes after the slot was made: options, files and the program are
        // checked before, the shared-memory key and the exec itself come later.
        bool slot_created;
    };
    const std::string app = example_app;
    const CASE cases[] = {
        {"unknown option", {"--slot-dir", slot, "--frobnicate", "--", app}, 1, "unknown option --frobnicate", false},
        {"missing project file",
         {"--slot-dir", slot, "--project-dir", root + "/proj", "--file", "disk.vdi", "--", app},
         2,
         "disk.vdi is missing",
         false},
        {"unwritable slot", {"--slot-dir", root + "/plainfile/slot", "--", app}, 2, "cannot create the slot", false},
        {"application not found", {"--slot-dir", slot, "--", root + "/no-such-app"}, 2, "cannot start", false},
        {"shared-memory key in use",
         {"--slot-dir", slot, "--shm-key", std::to_string(key), "--", app},
         2,
         "is already in use",
         true},
        {"application exec fails", {"--slot-dir", slot, "--", not_a_program}, 2, "cannot start", true},
    };
    for (const CASE& c : cases) {
        // Each case starts without a slot, so its presence afterwards tells about this case and
        // not an earlier one.
        ASSERT_EQ(system(("rm -rf " + slot).c_str()), 0);
        CLIENT_RUN r = run_raw(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        std::vector<std::string> err_lines = lines_of(r.err);
        // An ASSERT, because the lines below read the first element.
        ASSERT_EQ(err_lines.size(), 1u) << c.what << ": " << r.err;
        EXPECT_EQ(err_lines[0].rfind("quern-client: error: ", 0), 0u) << err_lines[0];
        EXPECT_NE(err_lines[0].find(c.message), std::string::npos) << c.what << ": " << err_lines[0];
        EXPECT_EQ(exists(slot), c.slot_created) << c.what;
        EXPECT_FALSE(exists(slot + "/quern_mmap_file")) << c.what;
        EXPECT_FALSE(exists(slot + "/quern_lockfile")) << c.what;
    }
    // The segment that was in use belongs to someone else: still there.
    EXPECT_EQ(shmget(key, 0, 0), segment);
    // A System V segment outlives the process that made it, so it has to be removed explicitly.
    shmctl(segment, IPC_RMID, nullptr);

    // After the failures a good run in the same slot goes through.
    CLIENT_RUN r = run({}, {"--duration", "0.5", "--step", "0.1"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

namespace {

// The example application answers --help itself, on its own, with no slot,
// runtime or client: before, it took --help for an option without its value.
TEST_F(ClientProcessTest, ExampleAppAnswersHelp) {
    for (const char* form : {"--help", "-h"}) {
        std::string out = root + "/help.txt";
        // Both output streams go to one file, so anything printed ahead of the usage text, errors
        // included, would fail the check that the text begins with it.
        int status = system((example_app + " " + form + " > " + out + " 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << form;
        EXPECT_EQ(WEXITSTATUS(status), 0) << form;
        std::string text = read_all(out);
        EXPECT_EQ(text.rfind("Usage: quern-example-app [--duration SEC]", 0), 0u) << form << ": " << text;
        EXPECT_FALSE(exists(root + "/stderr.txt")) << form << ": the runtime was started";
    }
}

}  // namespace
