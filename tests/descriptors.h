// Open descriptors in process tests. A test process may itself hold
// descriptors it inherited from whatever started it (the test driver's log,
// a shell's saved streams), and would pass them on to every program it
// runs: keep_descriptors_to_self() makes them close-on-exec, so that a
// descriptor found in a child of the programs under test was opened, or
// passed on, by those programs.

#ifndef TESTS_DESCRIPTORS_H
#define TESTS_DESCRIPTORS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The descriptors above standard error that process `pid` holds, in the
// order /proc lists them, each as "NUMBER=TARGET".
inline std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        if (fd <= STDERR_FILENO || (pid == getpid() && fd == dirfd(d))) continue;
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        found.push_back(std::string(e->d_name) + "=" + target);
    }
    closedir(d);
    return found;
}

// Marks every descriptor of this process above standard error close-on-exec.
inline void keep_descriptors_to_self() {
    for (const std::string& entry : descriptors_of(getpid())) {
        int fd = atoi(entry.c_str());
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

#endif
