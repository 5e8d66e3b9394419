// Log redirection, rotation, fatal signals and the init_data.xml scan.
//
// Each case runs in a forked child inside its own temporary directory, so
// that the redirections and handlers never touch the test process itself.
// The child reports through its exit status, the files it leaves, and a
// pipe.
#include "lib/diagnostics.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "lib/exit_status.h"

namespace {

struct ChildResult {
    int status = -1;  // raw waitpid status
    std::string out;  // what the child put into its report
    // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal, so a
    // crash never passes for an expected code.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Gives each test a new temporary directory. The parent puts input files there, in_child runs the
// code under test with that directory as its working directory, and the parent then compares the
// exit status, the report and the files left behind.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/diagnostics_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;  // the child's working directory

    // The parent never changes its own working directory, so it reaches the files by their full
    // path while the child uses bare names.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    void write_file(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a child is forked.
        std::ofstream(path(name), std::ios::binary) << text;
    }

    // A missing file reads as an empty string, so a comparison with "" alone does not show that
    // the file was made; exists() tells the two apart.
    std::string read_file(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // Runs body(report) in a child whose working directory is `dir`; the
    // child ends with body's result as exit status.
    template <class F>
    ChildResult in_child(F body) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        // Empties the stdio buffers before the fork. Otherwise the child would inherit pending
        // test output and write it a second time, possibly into a redirected log.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // 100 and 101 mark failures of the harness itself, apart from the small numbers the
            // bodies return for their own steps.
            if (chdir(dir.c_str())) _exit(100);
            std::string report;
            int rc = body(report);
            // _exit does not flush stdio, and stdout redirected to a file is normally buffered, so
            // without this a body's printf output would be lost.
            fflush(stdout);
            // The report is sent only once the body has returned. A body that ends through a
            // signal handler therefore leaves an empty report, and those tests rely on the exit
            // code and the log file.
            if (write(fds[1], report.data(), report.size()) != (ssize_t)report.size()) _exit(101);
            _exit(rc);
        }
        // The parent must drop its own write end, or the read loop below would never see the end
        // of the pipe.
        close(fds[1]);
        ChildResult r;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.out.append(buf, n);
        close(fds[0]);
        // Waits only after reading to the end: a child blocked on a full pipe could not exit, and
        // both sides would wait for each other.
        EXPECT_EQ(pid, waitpid(pid, &r.status, 0));
        return r;
    }
};

// ---------------------------------------------------------------------------
// Redirection and rotation.

TEST_F(Diagnostics, DefaultFlagsAppendToStderrAndCountFromItsSize) {
    // The count starts at these 5000 bytes. The "hello" line makes the file 5006 bytes long but
    // leaves the count at 5000, so a limit of 5000 keeps the file and 4999 rotates it. Had the
    // line been counted, the first cycle would already have rotated.
    write_file("stderr.txt", std::string(5000, 'x'));
    ChildResult r = in_child([](std::string& report) {
        if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
        fprintf(stderr, "hello\n");  // not counted: only traces are
        // A word is added only for an archive that should not be there yet, so the empty report
        // expected below covers both the start and the first cycle.
        report += access("stderr.old", F_OK) == 0 ? "archived " : "";
        diagnostics_set_max_file_sizes(0, 5000);
        if (diagnostics_cycle_logs()) return 2;  // 5000 is not above 5000
        report += access("stderr.old", F_OK) == 0 ? "rotated-early " : "";
        // The second argument is the limit for stderr, the first the one for stdout.
        diagnostics_set_max_file_sizes(0, 4999);
        if (diagnostics_cycle_logs()) return 3;
        fprintf(stderr, "after\n");
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string(5000, 'x') + "hello\n", read_file("stderr.old"));
    EXPECT_EQ("after\n", read_file("stderr.txt"));
    EXPECT_FALSE(exists("stdout.txt"));  // stdout is left as inherited
}

TEST_F(Diagnostics, TraceLinesAreStampedAndCounted) {
    ChildResult r = in_child([](std::string& report) {
        if (diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR, "stdout", "stderr")) {
            return 1;
        }
        quern_trace("step %d of %s", 3, "five");
        // The log is new, so the position after one line is that line's length: 1 + 24 + 24 = 49
        // bytes. The limit set below is then 48, the highest that a count of 49 still exceeds, so
        // rotation shows that the whole line, stamp included, was counted.
        long size = ftell(stderr);
        report = std::to_string(size);
        diagnostics_set_max_file_sizes(0, (int)size - 1);
        return diagnostics_cycle_logs() ? 2 : 0;
    });
    ASSERT_EQ(0, r.exit_code());
    std::string line = read_file("stderr.old");
    // "[Tue Dec 22 12:12:57 2026] TRACE: ...": the local time without its newline.
    const std::string message = "] TRACE: step 3 of five\n";
    // One bracket, then 24 characters of time such as "Tue Dec 22 12:12:57 2026", then the
    // message, which therefore starts at index 25. The check has to stop the test on failure, as
    // substr(25) throws on a shorter line.
    ASSERT_EQ(1 + 24 + message.size(), line.size()) << line;
    EXPECT_EQ('[', line[0]);
    EXPECT_EQ(message, line.substr(25));
    // Three letters and the terminating NUL, matching the %3s in the format.
    char day[4], month[4];
    int mday, hour, minute, second, year;
    EXPECT_EQ(7, sscanf(line.c_str() + 1, "%3s %3s %d %d:%d:%d %d", day, month, &mday, &hour, &minute, &second, &year))
        << line;
    EXPECT_EQ(std::to_string(line.size()), r.out);
    EXPECT_EQ("", read_file("stderr.txt"));
}

TEST_F(Diagnostics, TraceNeedsATraceFlag) {
    ChildResult r = in_child([](std::string&) {
        if (diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT, "stdout", "stderr")) {
            return 1;
        }
        quern_trace("invisible");
        // With limits of one byte, a single counted trace line would be enough to rotate.
        diagnostics_set_max_file_sizes(1, 1);
        return diagnostics_cycle_logs();  // nothing counted: no rotation
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("", read_file("stderr.txt"));
    EXPECT_EQ("", read_file("stdout.txt"));
    EXPECT_FALSE(exists("stderr.old"));
}

TEST_F(Diagnostics, RedirectionModesAndArchives) {
    // Both logs start with old text, so each result tells appending from overwriting. An archive
    // is a copy, not a move: with archive and append together, "olderr" ends up in stderr.old and
    // also stays at the head of stderr.txt.
    struct Case {
        int flags;
        const char* stderr_txt;
        const char* stderr_old;  // nullptr: no archive made
        const char* stdout_txt;  // nullptr: stdout not redirected
        const char* stdout_old;
    } cases[] = {
        {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT, "olderr\nE\n", nullptr, "oldout\nO\n", nullptr},
        {DIAG_REDIRECT_STDERR_OVERWRITE | DIAG_REDIRECT_STDOUT_OVERWRITE, "E\n", nullptr, "O\n", nullptr},
        {DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT | DIAG_REDIRECT_STDERR_OVERWRITE | DIAG_REDIRECT_STDOUT, "E\n",
         "olderr\n", "oldout\nO\n", "oldout\n"},
        {DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR, "olderr\nE\n", "olderr\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Archives from the case before have to go, or the cases that expect none would find them.
        std::filesystem::remove(path("stderr.old"));
        std::filesystem::remove(path("stdout.old"));
        write_file("stderr.txt", "olderr\n");
        write_file("stdout.txt", "oldout\n");
        const int flags = c.flags;
        ChildResult r = in_child([flags](std::string&) {
            if (diagnostics_init(flags, "stdout", "stderr")) return 1;
            fprintf(stderr, "E\n");
            printf("O\n");
            return 0;
        });
        SCOPED_TRACE(flags);
        ASSERT_EQ(0, r.exit_code());
        EXPECT_EQ(c.stderr_txt, read_file("stderr.txt"));
        // Without redirection the file must still hold exactly what the parent wrote; the child's
        // "O" then goes to the inherited stdout.
        EXPECT_EQ(c.stdout_txt ? c.stdout_txt : "oldout\n", read_file("stdout.txt"));
        if (c.stderr_old) {
            EXPECT_EQ(c.stderr_old, read_file("stderr.old"));
        } else {
            EXPECT_FALSE(exists("stderr.old"));
        }
        if (c.stdout_old) {
            EXPECT_EQ(c.stdout_old, read_file("stdout.old"));
        } else {
            EXPECT_FALSE(exists("stdout.old"));
        }
    }
}

TEST_F(Diagnostics, GraphicsAndPerUserLogFiles) {
    ChildResult r = in_child([](std::string&) {
        // The result is 0 only if the start succeeds and the write does too; after a failed start
        // the write is not tried.
        return quern_init_graphics_diagnostics(DIAG_REDIRECT_STDERR) || fprintf(stderr, "g\n") < 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("g\n", read_file("stderrgfx.txt"));

    const std::string home = dir + "/home";
    std::filesystem::create_directory(home);  // its Library folders are made on demand
    r = in_child([&home](std::string&) {
        // Set inside the child, so the test process keeps its own HOME. With the per-user flag the
        // log goes below this directory and not into the working directory.
        setenv("HOME", home.c_str(), 1);
        if (diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_PER_USER_LOG_DIR, "stdout", "stderr")) {
            return 1;
        }
        fprintf(stderr, "u\n");
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("u\n", read_file("home/Library/Application Support/QUERN/stderr.txt"));
}

TEST_F(Diagnostics, SecondInitFailsAndKeepsTheFirstRedirection) {
    ChildResult r = in_child([](std::string& report) {
        if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
        // Asks for overwriting, unlike the first call. It must return an error and leave stderr
        // where it was, which the line written next shows by arriving in stderr.txt.
        report += std::to_string(quern_init_diagnostics(DIAG_REDIRECT_STDERR_OVERWRITE)) + " ";
        fprintf(stderr, "still here\n");
        quern_finish_diag();
        report += diagnostics_is_initialized() ? "init " : "finished ";
        report += std::to_string(diagnostics_init(0, "o", "e"));  // may start again
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ(std::to_string(ERR_INVALID_PARAM) + " finished 0", r.out);
    EXPECT_EQ("still here\n", read_file("stderr.txt"));
}

// A rejected combination still leaves the library marked as initialized, so the valid call that
// follows fails with the same error. Both calls fail without creating a log file.
TEST_F(Diagnostics, ConflictingRedirectionsAreRejected) {
    for (int flags : {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE,
                      DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE}) {
        ChildResult r = in_child([flags](std::string& report) {
            report += std::to_string(diagnostics_init(flags, "stdout", "stderr")) + " ";
            report += diagnostics_is_initialized() ? "init " : "none ";
            report += std::to_string(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr"));
            return 0;
        });
        ASSERT_EQ(0, r.exit_code());
        const std::string e = std::to_string(ERR_INVALID_PARAM);
        EXPECT_EQ(e + " init " + e, r.out) << flags;
        EXPECT_FALSE(exists("stderr.txt"));
        EXPECT_FALSE(exists("stdout.txt"));
    }
}

TEST_F(Diagnostics, UnopenableLogFileStopsTheLaterSteps) {
    // Present and readable, so that if the scan ran in spite of the failed redirection, its
    // directory would show up in the report.
    write_file("init_data.xml", "<quern_dir>/q</quern_dir>\n");
    // "missing" does not exist, so the stderr log cannot be opened.
    ChildResult r = in_child([](std::string& report) {
        report += std::to_string(diagnostics_init(DIAG_READ_INIT_DATA | DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT,
                                                  "stdout", "missing/stderr")) +
                  " ";
        // The stdout log is asked for in the same call but comes after stderr, so the failure must
        // keep it from being created.
        report += access("stdout.txt", F_OK) == 0 ? "stdout " : "";
        struct sigaction action;
        // A null new action only queries: this reads the current handler without changing it.
        sigaction(SIGSEGV, nullptr, &action);
        // Not SIG_DFL under the sanitizers, which keep their own handler.
        report += action.sa_handler == quern_catch_signal ? "handled" : "untouched";
        // Adds nothing when the scan was skipped; had it run, the report would end in
        // "untouched/q".
        report += diagnostics_get_quern_dir();
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ(std::to_string(ERR_FOPEN) + " untouched", r.out);
}

// ---------------------------------------------------------------------------
// Signals.

TEST_F(Diagnostics, FatalSignalsWriteTheirLineAndExitWith193) {
    struct Case {
        int sig;
        std::string line;
        // False for signals that the default flags leave alone; the test then installs the handler
        // itself before raising them.
        bool installed_by_init;
    } cases[] = {
        {SIGSEGV, "SIGSEGV: segmentation violation\n", true},
        {SIGILL, "SIGILL: illegal instruction\n", true},
        {SIGABRT, "SIGABRT: abort called\n", true},
        {SIGBUS, "SIGBUS: bus error\n", true},
        {SIGSYS, "SIGSYS: system call given invalid argument\n", true},
        {SIGINT, "SIGINT: interrupt program\n", false},
        {SIGUSR1, "unknown signal " + std::to_string(SIGUSR1) + "\n", false},
    };

    for (const Case& c : cases) {
        // The default flags append, so the log of the case before would otherwise stay in front
        // and this signal's line would not be at position 0.
        std::filesystem::remove(path("stderr.txt"));
        ChildResult r = in_child([&c](std::string&) {
            if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
            if (!c.installed_by_init) quern_set_signal_handler(c.sig, quern_catch_signal);
            // raise delivers the signal to this thread before it returns, so the handler ends the
            // process here and the return below is reached only if it does not.
            raise(c.sig);
            return 2;  // not reached
        });
        SCOPED_TRACE(c.line);
        EXPECT_EQ(EXIT_FATAL_SIGNAL, r.exit_code());
        std::string log = read_file("stderr.txt");
        // Position 0 means that the signal's own line comes before everything else the handler
        // writes.
        EXPECT_EQ(0u, log.find(c.line)) << log;
        EXPECT_NE(std::string::npos, log.find("Runtime version: 7.5.0\n")) << log;
        EXPECT_NE(std::string::npos, log.find("diagnostics_test")) << log;
        const std::string tail = "\nExiting...\n";
        // Guards the subtraction below, which is unsigned and would wrap on a log shorter than the
        // tail.
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(tail, log.substr(log.size() - tail.size()));
    }
}

TEST_F(Diagnostics, SignalExitCodeCanBeChanged) {
    ChildResult r = in_child([](std::string&) {
        if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
        // Set after the start, so it must replace the code that the handler would otherwise exit
        // with.
        set_signal_exit_code(42);
        raise(SIGSEGV);
        return 2;
    });
    EXPECT_EQ(42, r.exit_code());
}

TEST_F(Diagnostics, PipeAndHangupSignalsLetTheProcessGoOn) {
    ChildResult r = in_child([](std::string& report) {
        if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
        int fds[2];
        if (pipe(fds)) return 2;
        // With the read end closed, the write below raises SIGPIPE. Its default action would kill
        // the child; here the handler returns and the write fails with EPIPE.
        close(fds[0]);
        errno = 0;
        ssize_t n = write(fds[1], "x", 1);  // no reader: SIGPIPE
        report += n < 0 && errno == EPIPE ? "EPIPE " : "no-error ";
        // SIGHUP gets the handler by hand, while SIGPIPE above already had it from the start with
        // default flags.
        quern_set_signal_handler(SIGHUP, quern_catch_signal);
        raise(SIGHUP);
        report += "alive";
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("EPIPE alive", r.out);
    // The whole file is compared, so these two signals write one line each, without the version
    // and the closing text of the fatal ones.
    EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nSIGHUP: terminal line hangup\n", read_file("stderr.txt"));
}

TEST_F(Diagnostics, IgnoredSignalStaysIgnoredUnlessForced) {
    ChildResult r = in_child([](std::string& report) {
        // Has to come before the start, which looks at the disposition it finds and leaves an
        // ignored signal alone.
        signal(SIGPIPE, SIG_IGN);
        if (quern_init_diagnostics(DIAG_DEFAULT_FLAGS)) return 1;
        // Must pass without a trace: a handler installed by the start would have written its line
        // to stderr.txt, which is expected to be empty. The signal is not raised again after the
        // forced change.
        raise(SIGPIPE);
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        report += action.sa_handler == SIG_IGN ? "ignored " : "replaced ";
        quern_set_signal_handler_force(SIGPIPE, quern_catch_signal);
        sigaction(SIGPIPE, nullptr, &action);
        report += action.sa_handler == quern_catch_signal ? "forced" : "not-forced";
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("ignored forced", r.out);
    EXPECT_EQ("", read_file("stderr.txt"));
}

TEST_F(Diagnostics, HandlerReplacementKeepsMaskAndFlags) {
    ChildResult r = in_child([](std::string& report) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        // A different signal from the one handled, because SIGUSR1 is blocked during its own
        // handler anyway and would prove nothing about the mask.
        sigaddset(&action.sa_mask, SIGUSR2);
        sigaction(SIGUSR1, &action, nullptr);

        quern_set_signal_handler(SIGUSR1, quern_catch_signal);
        // Overwrites the structure with what is now installed, so the report does not merely read
        // back the values filled in above.
        sigaction(SIGUSR1, nullptr, &action);
        report += action.sa_handler == quern_catch_signal ? "handler " : "no-handler ";
        report += (action.sa_flags & SA_RESTART) ? "restart " : "";
        report += sigismember(&action.sa_mask, SIGUSR2) ? "mask" : "";
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("handler restart mask", r.out);
}

// ---------------------------------------------------------------------------
// The init_data.xml scan.

TEST_F(Diagnostics, InitDataScan) {
    // Ports follow C's number prefixes: 010 is octal and gives 8, 0x1F90 gives 4096 + 3840 + 144 =
    // 8080, and a number too large to hold leaves the 3128 read before it. The host and port come
    // out as a proxy only if use_http_proxy was seen. Text values lose their surrounding blanks,
    // and &amp; becomes &.
    struct Case {
        const char* name;
        const char* init_data;  // nullptr: no file
        const char* expected;   // quern_dir|symstore|proxy enabled|proxy
    } cases[] = {
        {"proxy",
         "<app_init_data>\n<proxy_info>\n<use_http_proxy/>\n"
         "<http_server_name>proxy</http_server_name>\n<http_server_port>8080</http_server_port>\n"
         "</proxy_info>\n</app_init_data>\n",
         "||1|proxy:8080"},
        {"octal port",
         "<use_http_proxy/>\n<http_server_name>proxy</http_server_name>\n"
         "<http_server_port>010</http_server_port>\n",
         "||1|proxy:8"},
        {"hexadecimal port",
         "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n",
         "||1|p:8080"},
        {"port out of range keeps the last one",
         "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
         "<http_server_port>3128</http_server_port>\n"
         "<http_server_port>99999999999999999999999</http_server_port>\n",
         "||1|p:3128"},
        {"host without use_http_proxy",
         "<http_server_name>p</http_server_name>\n<http_server_port>1</http_server_port>\n", "||0|"},
        {"directories",
         "<app_init_data>\n  <quern_dir> /var/lib/quern </quern_dir>\n"
         "  <symstore>http://sym&amp;store</symstore>\n</app_init_data>\n",
         "/var/lib/quern|http://sym&store|0|"},
        {"first rule of a line wins", "<quern_dir>/a</quern_dir><symstore>s</symstore><use_http_proxy/>\n", "/a||0|"},
        {"lines after the end tag are not read",
         "<app_init_data>\n<quern_dir>/in</quern_dir>\n</app_init_data>\n"
         "<use_http_proxy/>\n<symstore>late</symstore>\n",
         "/in||0|"},
        {"missing file", nullptr, "||0|"},
    };
    for (const Case& c : cases) {
        // Needed for the last case, which expects no file and would otherwise scan the one left by
        // the case before.
        std::filesystem::remove(path("init_data.xml"));
        if (c.init_data) write_file("init_data.xml", c.init_data);
        ChildResult r = in_child([](std::string& report) {
            if (diagnostics_init(DIAG_READ_INIT_DATA, "stdout", "stderr")) return 1;
            report = std::string(diagnostics_get_quern_dir()) + "|" + diagnostics_get_symstore() + "|" +
                     (diagnostics_is_proxy_enabled() ? "1" : "0") + "|" + diagnostics_get_proxy();
            return 0;
        });
        // Does not stop the test on a mismatch, so the remaining cases still run and each names
        // itself.
        EXPECT_EQ(0, r.exit_code()) << c.name;
        EXPECT_EQ(c.expected, r.out) << c.name;
    }
}

TEST_F(Diagnostics, InitDataIsReadOnlyWhenAsked) {
    write_file("init_data.xml", "<quern_dir>/q</quern_dir>\n");
    ChildResult r = in_child([](std::string& report) {
        if (diagnostics_init(0, "stdout", "stderr")) return 1;
        // The file is valid and holds "/q", so an empty answer can only come from the flag not
        // being given.
        report = diagnostics_get_quern_dir();
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ("", r.out);
}

TEST_F(Diagnostics, Accessors) {
    ChildResult r = in_child([](std::string& report) {
        if (diagnostics_init(DIAG_TRACE_TO_STDOUT | 0x0001, "stdout", "stderr")) return 1;
        // The result is the set of bits common to both masks, not 0 or 1. Started with the trace
        // flag and 0x0001 and asked for the trace flag and 0x0002, it returns the trace flag's own
        // value.
        report += std::to_string(diagnostics_is_flag_set(DIAG_TRACE_TO_STDOUT | 0x0002)) + " ";
        // Longer than what is kept: 300 characters are cut to 255. Had the second call replaced
        // them, the length reported would be 6.
        diagnostics_set_symstore(std::string(300, 's').c_str());
        diagnostics_set_symstore("second");  // one already stored
        report += std::to_string(strlen(diagnostics_get_symstore())) + " ";
        report += diagnostics_is_aborted_via_gui() ? "aborted " : "running ";
        // The state is read before and after this call, so the report shows that it starts unset
        // and that the call changes it.
        diagnostics_set_aborted_via_gui();
        report += diagnostics_is_aborted_via_gui() ? "aborted " : "running ";
        report += std::to_string(diagnostics_trace_to_debugger()) + " ";
        report += diagnostics_get_quern_install_dir();
        return 0;
    });
    ASSERT_EQ(0, r.exit_code());
    EXPECT_EQ(std::to_string(DIAG_TRACE_TO_STDOUT) + " 255 running aborted 0 ", r.out);
}

}  // namespace
