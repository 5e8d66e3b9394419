// Waits on processes in process tests, with a deadline instead of a sleep.

#ifndef TESTS_GUESTRUN_PROCESS_WAIT_H
#define TESTS_GUESTRUN_PROCESS_WAIT_H

#include <signal.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

// True once `pid` is gone or only a zombie waiting to be reaped by init;
// waits up to `seconds` for that.
inline bool process_ends(int pid, double seconds = 5) {
    for (double deadline = dtime() + seconds; dtime() < deadline; usleep(20000)) {
        if (kill(pid, 0) != 0) return true;
        std::string stat = fake_vbox::read_text("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    }
    return false;
}

#endif
