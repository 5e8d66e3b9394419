// Creating and removing the client's segment.
#include "standins/client/client_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "runtime/shmem.h"
#include "standins/client/slot.h"

// Creates the segment as a memory-mapped file in the slot directory or, for a key other than -1,
// as a System V segment, and removes it again. create records the key and path that destroy later
// uses to choose the matching release, and the destructor calls destroy.
CLIENT_SHM::~CLIENT_SHM() {
    destroy();
}

int CLIENT_SHM::create(const std::string& slot_dir, int shm_key, std::string& error) {
    // Must run before `key` changes, because destroy releases the old segment by the old key.
    destroy();
    key = shm_key;
    void* p = nullptr;
    if (key == -1) {
        mmap_path = slot_dir + "/" + MMAP_FILENAME;
        int rc = create_shmem_mmap(mmap_path.c_str(), SHARED_SEGMENT_SIZE, &p);
        if (rc) {
            error = "cannot create the shared-memory file " + mmap_path + " (" + quernerror(rc) + ")";
            mmap_path.clear();
            return rc;
        }
    } else {
        // Size 0 without flags only looks a segment up, so an existing one is reported and not
        // reused.
        if (shmget(key, 0, 0) >= 0) {
            char hex[32];
            snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(key));
            error = std::string("shared-memory key ") + hex + " is already in use";
            return ERR_SHMGET;
        }
        int rc = create_shmem(key, SHARED_SEGMENT_SIZE, 0, &p);
        if (rc) {
            error = "cannot create the shared-memory segment (" + std::string(quernerror(rc)) + ")";
            destroy_shmem(key);
            return rc;
        }
    }
    segment = static_cast<SHARED_SEGMENT*>(p);
    reset();
    return 0;
}

void CLIENT_SHM::reset() {
    if (segment) memset(segment, 0, SHARED_SEGMENT_SIZE);
}

void CLIENT_SHM::destroy() {
    // After a failed create `segment` is null, so a segment found under an occupied key is left
    // alone.
    if (segment) {
        if (key == -1) {
            detach_shmem_mmap(segment, SHARED_SEGMENT_SIZE);
        } else {
            detach_shmem(segment);
        }
        segment = nullptr;
        if (key == -1) {
            if (!mmap_path.empty()) unlink(mmap_path.c_str());
        } else {
            destroy_shmem(key);
        }
    }
    mmap_path.clear();
}
