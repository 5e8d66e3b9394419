// Memory-mapped and System V shared-memory segments.
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error_numbers.h"
#include "runtime/app_ipc.h"

// Offers two ways to share one block of memory between processes: a file mapped MAP_SHARED, or a
// System V segment looked up by key. The attach functions need something that already exists and
// check its length against SHARED_SEGMENT_SIZE, while the create functions make it when it is
// absent. All four set the out-pointer to null first and store an address only after the last step
// has succeeded. Both System V paths end in attach_id.
int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd, &sbuf) != 0 || sbuf.st_size < SHARED_SEGMENT_SIZE) {
        close(fd);
        return ERR_SHMGET;
    }
    // The mapped length is the file's own, which may exceed SHARED_SEGMENT_SIZE. It is not handed
    // back, yet detach_shmem_mmap needs it from the caller.
    void* p = mmap(nullptr, static_cast<size_t>(sbuf.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);  // the mapping outlives the descriptor
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int create_shmem_mmap(const char* path, unsigned long size, void** pp) {
    *pp = nullptr;
    // With size 0, the offset size - 1 below would wrap around to the largest unsigned long.
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd, &sbuf) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // A 1000-byte file with size 4096 gets one byte at offset 4095 and so becomes 4096 bytes long.
    // Bytes already in the file are kept, so a reused file does not start out zeroed.
    if (static_cast<unsigned long>(sbuf.st_size) < size) {
        // Writing the last byte extends the file with zeros.
        char zero = 0;
        if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, unsigned long size) {
    return munmap(p, size);
}

int destroy_shmem_mmap(int) {
    return 0;
}

namespace {

// Maps the segment `id` at an address the system chooses.
int attach_id(int id, void** pp) {
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, so a test for null would miss it.
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

}  // namespace

int attach_shmem(int key, void** pp) {
    *pp = nullptr;
    // Size 0 without IPC_CREAT makes this a pure lookup that matches a segment of whatever size,
    // which is why the size is checked separately below.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT in attach_shmem");
        return ERR_SHMGET;
    }
    if (buf.shm_segsz < static_cast<size_t>(SHARED_SEGMENT_SIZE)) {
        fprintf(stderr, "attach_shmem: segment of %lu bytes is too small\n", static_cast<unsigned long>(buf.shm_segsz));
        return ERR_SHMGET;
    }
    return attach_id(id, pp);
}

int create_shmem(int key, int size, unsigned gid, void** pp) {
    *pp = nullptr;
    // Without IPC_EXCL this also returns a segment that already has the key, with its contents and
    // mode as they were.
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        // IPC_SET writes owner, group and mode together, so the record just read is changed in
        // this one field and the others go back unaltered.
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_id(id, pp);
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;  // nothing to destroy
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // Removal only marks the segment: processes still attached keep using it until the last one
    // detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", key, id, static_cast<int>(buf.shm_segsz),
            static_cast<int>(buf.shm_nattch));
    return 0;
}
