// A registration query that never answers: run() gives up at the runner's
// time limit with -1000, so the start-up can clean up and exit temporarily,
// and nothing of the hung tool is left running. Slow by nature (the limit is
// 45 seconds), hence a process test.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/process_wait.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;

TEST(RegistrationTimeout, RunReturnsMinusThousandAndLeavesNothingBehind) {
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    fake.set_hang(true);  // ignores SIGTERM too: only the SIGKILL ends it
    StderrCapture capture{slot.file("stderr.log")};
    VBOX_VM vm;
    vm.job_vm_name = "hung_vm";
    EXPECT_EQ(-1000, vm.run(false));
    capture.finish();
    // One attempt only: a query without retries.
    EXPECT_EQ(1u, fake.call_count());
    for (const char* file : {"hang.pid", "hang.child"}) {
        int pid = std::stoi(read_text(fake.state_file(file)));
        EXPECT_TRUE(process_ends(pid)) << file << " " << pid << " still runs";
    }
}
