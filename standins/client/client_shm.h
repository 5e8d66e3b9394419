// The shared-memory segment the client stand-in owns for one task.
//
// The client creates the segment before the application starts, empties
// it between runs and removes it at the end: the memory-mapped file
// "quern_mmap_file" in the slot when the key is -1, else the System V
// segment with that key. A key that already names a segment is refused,
// so two clients never share one. Main thread only.
#ifndef QUERN_STANDINS_CLIENT_SHM_H
#define QUERN_STANDINS_CLIENT_SHM_H

#include <string>

#include "runtime/app_ipc.h"

class CLIENT_SHM {
public:
    CLIENT_SHM() = default;
    ~CLIENT_SHM();
    CLIENT_SHM(const CLIENT_SHM&) = delete;
    CLIENT_SHM& operator=(const CLIENT_SHM&) = delete;

    // Creates and zeroes the segment. 0, or an error code with `error`.
    int create(const std::string& slot_dir, int key, std::string& error);
    // Every channel empty again.
    void reset();
    // Detaches and removes the segment (the file, or the System V
    // segment). Safe to call twice.
    void destroy();

    SHARED_SEGMENT* segment = nullptr;  // the mapping, or null
    int key = -1;
    std::string mmap_path;  // set for the memory-mapped kind
};

#endif
