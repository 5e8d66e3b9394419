// See child_start.h.
#include "lib/child_start.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <mutex>

namespace {

// The child's stack. Its frames hold only the setup below and the system
// calls' wrappers; sanitizer builds need room for their redzones.
constexpr size_t CHILD_STACK_BYTES = 64 * 1024;

struct CHILD_PLAN {
    const char* path;
    char* const* argv;
    int stdout_fd;
    pid_t parent;
};

// Runs in the child, on the borrowed memory, with every signal blocked: no
// handler of the caller can run here. Only async-signal-safe calls.
__attribute__((no_sanitize_address)) int child_main(void* arg) {
    const CHILD_PLAN* plan = static_cast<const CHILD_PLAN*>(arg);
    if (setpgid(0, 0) != 0) _exit(CHILD_START_FAILED);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(CHILD_START_FAILED);
    // The caller may have been killed before the line above took effect;
    // the child was then handed to another parent and nobody would end it.
    if (getppid() != plan->parent) _exit(CHILD_START_FAILED);

    // A signal that arrives once the mask is cleared must take its default
    // action, not run a handler of the caller on the caller's memory.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0) continue;  // reserved by the C library
        if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
    if (plan->stdout_fd >= 0 && plan->stdout_fd != STDOUT_FILENO) {
        if (dup2(plan->stdout_fd, STDOUT_FILENO) < 0) _exit(CHILD_START_FAILED);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(plan->path, plan->argv);
    _exit(CHILD_START_FAILED);
}

}  // namespace

pid_t start_child(const char* path, char* const argv[], int stdout_fd) {
    alignas(64) static char stack[CHILD_STACK_BYTES];
    static std::mutex stack_in_use;
    std::lock_guard<std::mutex> lock(stack_in_use);

    CHILD_PLAN plan = {path, argv, stdout_fd, getpid()};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // The stack grows down: the child starts at its top.
    pid_t pid = clone(child_main, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = clone_errno;
    return pid;
}
