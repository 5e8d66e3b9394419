// Client runtime behaviour that takes the real waits: the busy lock file
// (35 s) and the two ways of noticing a dead client (10 s and 30 s).
// Each test is its own CTest case, so they run side by side.
#include "runtime/quern_api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/runtime/runtime_slot.h"

namespace {

using runtime_test::CHILD_FAILED;
using runtime_test::file_exists;
using runtime_test::RuntimeSlot;
using runtime_test::start_supervisor_runtime;
using runtime_test::supervisor_options;
using runtime_test::touch;
using runtime_test::wait_status;
using runtime_test::wait_until;

TEST_F(RuntimeSlot, SecondProcessInTheSlotWaitsThenExitsTemporarily) {
    prepare_client();
    pid_t holder = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        touch("holder_ready");
        CHILD_CHECK(wait_until([] { return file_exists("release"); }, 120));
        quern_exit(0);
        return CHILD_FAILED;
    });
    ASSERT_TRUE(wait_until([&] { return exists("holder_ready"); }, 10)) << child_report();

    auto start = std::chrono::steady_clock::now();
    pid_t second = start_app([] {
        start_supervisor_runtime();
        return CHILD_FAILED + 5;  // must have left through the temporary exit
    });
    EXPECT_EQ(0, wait_app(second, 60)) << child_report();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 34.0) << "the second attempt comes after 35 s";
    EXPECT_EQ("600\nWaiting to acquire lock\n", read("quern_temporary_exit"));
    std::string log = read("stderr.txt");
    EXPECT_NE(std::string::npos, log.find(" Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" Can't acquire lockfile (-154) - exiting\n")) << log;

    EXPECT_TRUE(exists("quern_lockfile")) << "the loser must not remove the holder's lock file";
    write("release", "");
    EXPECT_EQ(0, wait_app(holder, 10)) << child_report();
    EXPECT_FALSE(exists("quern_lockfile"));
}

// The client gave its pid, and that process is gone: noticed at the next
// 10-second check, heartbeats or not.
TEST_F(RuntimeSlot, ClientWhosePidIsGoneIsDead) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    prepare_client("", gone);

    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(wait_status(&QUERN_STATUS::no_heartbeat, 1, 20));
        CHILD_CHECK(interrupt_count >= 100);
        return 0;
    });
    EXPECT_EQ(0, wait_app(pid, 30)) << child_report();
    std::string log = read("stderr.txt");
    size_t gone_line = log.find(" QUERN client no longer exists - exiting\n");
    size_t dead_line = log.find(" timer handler: client dead, exiting\n");
    EXPECT_NE(std::string::npos, gone_line) << log;
    EXPECT_NE(std::string::npos, dead_line) << log;
    EXPECT_LT(gone_line, dead_line);
}

// Without a client pid, heartbeats prove life: the limit of 30 s counts
// from the last heartbeat, not from the start.
TEST_F(RuntimeSlot, ClientSilentFor30SecondsIsDead) {
    prepare_client("", 0);
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(wait_status(&QUERN_STATUS::no_heartbeat, 1, 60));
        touch("dead_seen");
        return 0;
    });
    for (int i = 0; i < 8; i++) {
        deliver(&SHARED_SEGMENT::heartbeat, "<heartbeat/>");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto last_heartbeat = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return exists("dead_seen"); }, 60)) << child_report();
    double silent = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_heartbeat).count();
    EXPECT_GE(silent, 29.0);
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    std::string log = read("stderr.txt");
    EXPECT_NE(std::string::npos, log.find(" No heartbeat from client for 30 sec - exiting\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" timer handler: client dead, exiting\n")) << log;
}

}  // namespace
