// The VirtualBox stand-in for a test in this process and its children: its
// folder first on PATH and a VirtualBox user home of the test's own, both
// put back as they were when the object goes.

#ifndef TESTS_GUESTRUN_STANDIN_PATH_H
#define TESTS_GUESTRUN_STANDIN_PATH_H

#include <stdlib.h>

#include <filesystem>
#include <string>

class StandinOnPath {
public:
    // `vbox_home` is created if missing.
    explicit StandinOnPath(const std::string& vbox_home) {
        std::filesystem::create_directories(vbox_home);
        setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
        const char* path = getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + old_path_).c_str(), 1);
    }
    ~StandinOnPath() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("VBOX_USER_HOME");
    }
    StandinOnPath(const StandinOnPath&) = delete;
    StandinOnPath& operator=(const StandinOnPath&) = delete;

private:
    std::string old_path_;
};

#endif
