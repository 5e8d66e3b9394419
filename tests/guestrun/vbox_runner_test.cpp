// The runner on its own, with no VM record: the abandon hook its caller
// passes in ends a child and its group, and the pause between attempts goes
// through the table of calls, cut into short waits only under a hook.

#include "guestrun/vbox_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/process_wait.h"

using fake_vbox::recorded_pauses;

namespace {

// A hook that says "abandon" from its `abandon_from`th question on (never
// when 0), counting the questions.
int questions = 0;
int abandon_from = 0;
bool abandon_from_nth_question() {
    ++questions;
    return abandon_from && questions >= abandon_from;
}

class RunnerSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        questions = 0;
        abandon_from = 0;
        recorded_pauses().clear();
        set_vbox_runner_calls(&fake_vbox::RECORDING_PAUSES);
    }
    void TearDown() override { set_vbox_runner_calls(nullptr); }
};

TEST_F(RunnerSeamTest, HookPassedInEndsTheChildAndItsGroup) {
    struct Case {
        const char* name;
        bool (*hook)();
        int abandon_from;
        unsigned timeout;
        int expected;
    };
    const Case cases[] = {
        {"no hook, the deadline ends it", nullptr, 0, 1, ERR_TIMEOUT},
        {"hook that never abandons, the deadline ends it", abandon_from_nth_question, 0, 1, ERR_TIMEOUT},
        {"hook that abandons at once", abandon_from_nth_question, 1, 10, VBM_CALL_ABANDONED},
        {"hook that abandons while the child runs", abandon_from_nth_question, 3, 10, VBM_CALL_ABANDONED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        questions = 0;
        abandon_from = c.abandon_from;
        // The shell prints the id of a sleeper it leaves in its group. A
        // deadline bounds the abandoned calls too, so that a hook the
        // runner ignores fails the case instead of hanging it.
        std::string output;
        int exit_status = -1;
        EXPECT_EQ(c.expected,
                  run_shell_capture("sh -c 'sleep 30 & echo $!; wait'", output, c.timeout, exit_status, c.hook));
        EXPECT_EQ(0, exit_status);
        if (c.abandon_from) {
            EXPECT_EQ(c.abandon_from, questions);
        }
        // A call abandoned at once may end the shell before it printed.
        int sleeper = atoi(output.c_str());
        if (c.abandon_from != 1) {
            ASSERT_GT(sleeper, 0) << output;
        }
        if (sleeper > 0) {
            EXPECT_TRUE(process_ends(sleeper)) << "sleeper " << sleeper << " outlived the call";
        }
    }
}

TEST_F(RunnerSeamTest, ChildThatEndsIsNotAbandonedByAQuietHook) {
    std::string output;
    int exit_status = -1;
    EXPECT_EQ(0, run_shell_capture("sh -c 'echo done; exit 3'", output, 0, exit_status, abandon_from_nth_question));
    EXPECT_EQ("done\n", output);
    EXPECT_EQ(3, exit_status);
    EXPECT_GT(questions, 0);
}

TEST_F(RunnerSeamTest, PauseBetweenAttempts) {
    struct Case {
        const char* name;
        double delay;
        bool (*hook)();
        int abandon_from;
        bool expected;
        std::vector<double> pauses;
    };
    const Case cases[] = {
        {"no hook: one pause of the whole delay", 1.0, nullptr, 0, true, {1.0}},
        {"quiet hook: quarter-second pieces", 0.6, abandon_from_nth_question, 0, true, {0.25, 0.25, 0.1}},
        {"hook abandons before the third piece", 1.0, abandon_from_nth_question, 3, false, {0.25, 0.25}},
        {"hook abandons after the last piece", 0.25, abandon_from_nth_question, 2, false, {0.25}},
        {"hook abandons before any pause", 4.0, abandon_from_nth_question, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        questions = 0;
        abandon_from = c.abandon_from;
        recorded_pauses().clear();
        EXPECT_EQ(c.expected, wait_between_attempts(c.delay, c.hook));
        const std::vector<double>& made = recorded_pauses();
        ASSERT_EQ(c.pauses.size(), made.size());
        for (size_t i = 0; i < made.size(); ++i) EXPECT_NEAR(c.pauses[i], made[i], 1e-9) << "pause " << i;
    }
}

TEST_F(RunnerSeamTest, NullTableRestoresTheSystemPause) {
    set_vbox_runner_calls(nullptr);
    EXPECT_TRUE(wait_between_attempts(0.01, nullptr));
    EXPECT_TRUE(recorded_pauses().empty());
}

}  // namespace
