// Creating, attaching, detaching and destroying the shared-memory segment.
//
// Two kinds of segment: a memory-mapped file in the slot directory, or a
// System V segment named by an integer key. Each function returns 0 or an
// error code of lib/error_numbers.h; on failure the out-pointer is null.
// The client (the owner) creates and destroys; the application only
// attaches. System-call failures are reported on stderr in perror form.
//
// Attaching refuses a segment shorter than SHARED_SEGMENT_SIZE: the
// channels are read at fixed offsets, and a short mapping would fault on
// first access.
//
// Any thread may call these; they keep no state of their own.
#ifndef QUERN_RUNTIME_SHMEM_H
#define QUERN_RUNTIME_SHMEM_H

// Memory-mapped file. attach never creates the file; it maps the whole
// file at its current size. create makes or extends the file to at least
// `size` bytes (a longer file keeps its length) and maps `size` bytes.
int attach_shmem_mmap(const char* path, void** pp);
int create_shmem_mmap(const char* path, unsigned long size, void** pp);
// Unmaps `size` bytes at p; returns munmap's result.
int detach_shmem_mmap(void* p, unsigned long size);
// The file stays; nothing to do. Returns 0.
int destroy_shmem_mmap(int key);

// System V segment with `key`. create uses permissions 0666, falling back
// to 0600, and hands the segment to group `gid` when gid is non-zero.
int attach_shmem(int key, void** pp);
int create_shmem(int key, int size, unsigned gid, void** pp);
// Removes the segment; 0 when there is none.
int destroy_shmem(int key);
// Detaches the mapping at p; returns shmdt's result.
int detach_shmem(void* p);
// Writes key, id, size and attach count of the segment to stderr.
int print_shmem_info(int key);

#endif
